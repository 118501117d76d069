/*
 * Shares one input per complete handle through a process-wide registry and relays request events
 * to the input's views. Lookup finds or makes the input and hangs its read on the node's polling
 * request; the last Release takes it out again. Requests of the input's own wait in a pending list
 * under the field lock until ReceiveMessage sees their end or failure, or the start of a poll
 * finds them too old. Lookup takes the model lock before the registry lock, and views are notified
 * with the field lock left. The watch switches fall back from register to node to default.
 */
#include "RegisterInput.h"

#include <map>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "ClientDiagnostics.h"
#include "ClientLog.h"
#include "ClientSettings.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/TimeConversion.h"

const char RegisterInput::kValueChanged[] = "RegisterInput::ValueChanged";
const char RegisterInput::kResponseStart[] = "RegisterInput::Start";
const char RegisterInput::kResponseComplete[] = "RegisterInput::ResponseComplete";
const char RegisterInput::kRequestFailed[] = "RegisterInput::RequestFailed";

namespace
{

constexpr const char* kFile = "reginp";
// An own request older than this when a poll starts is given up.
constexpr double kRequestTimeoutSeconds = 600.0;

using HandleMap = std::unordered_map<CompleteObjectHandle, uint32_t, CompleteObjectHandleHash>;

// The registry and the watch tables, under one re-entrant lock.
struct InputRegistry
{
    // Re-entrant because the watch setters call the getters and one another while holding it.
    CriticalSectionDR lock;
    // These pointers carry no count of their own; Release erases the entry before deleting it.
    std::unordered_map<CompleteObjectHandle, RegisterInputReference*, CompleteObjectHandleHash> entries;
    uint64_t nextSerial = 1;
    uint32_t defaultWatch = 0;
    // Both tables are null while they have no entries, so the readers test the pointer first.
    std::unique_ptr<std::map<std::string, uint32_t>> nodeWatch;
    std::unique_ptr<HandleMap> registerWatch;
    // Atomic because Lookup reads it before it takes the registry lock.
    std::atomic<RegisterInput::ManagerFinder> finder{&NodeManager::FindRemote};
};

InputRegistry& Registry()
{
    static InputRegistry* registry = new InputRegistry; // outlives threads ending at exit
    return *registry;
}

std::string Key(const QOString& text)
{
    return std::string(text.Data(), text.Length());
}

// Touches just the bits of the mask: flags 5 with mask 4 switched off gives 1.
uint32_t Switched(uint32_t flags, uint32_t mask, bool on)
{
    return on ? (flags | mask) : (flags & ~mask);
}

void WriteIdentity(std::ostream& os, const KYRRequest* request)
{
    os << static_cast<const void*>(request) << std::dec;
}

} // namespace

// Null reads "(none)"; a text of nothing but blanks, tabs and line breaks becomes empty, since
// both ends are trimmed of these.
std::string ResultText(const PICType* value)
{
    if (value == nullptr) {
        return "(none)";
    }
    QOString text;
    value->ToString(text, PIC_FIXED, 3, true);
    const std::string all(text.Data(), text.Length());
    const size_t first = all.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return all.substr(first, all.find_last_not_of(" \t\n") - first + 1);
}

// References.

void RegisterInputReference::Release(RegisterInputReference* entry)
{
    if (entry == nullptr) {
        return;
    }
    // While others hold the entry, the count drops without the registry lock. A failed exchange
    // reloads count, so the loop tests the fresh value and leaves a count of 1 to the locked path
    // below.
    uint32_t count = entry->count.load();
    while (count > 1) {
        if (entry->count.compare_exchange_weak(count, count - 1)) {
            return;
        }
    }
    // Lookups raise counts under the registry lock, so the last count drops under it.
    InputRegistry& registry = Registry();
    {
        CriticalSectionDR::Acquire guard(registry.lock);
        // A lookup may have raised the count between the load above and this lock. The old value
        // is then 2 or more, and the entry stays for the new holder.
        if (entry->count.fetch_sub(1) != 1) {
            return;
        }
        auto it = registry.entries.find(entry->handle);
        if (it != registry.entries.end() && it->second == entry) {
            registry.entries.erase(it);
        }
    }
    // Runs with the registry lock left: Lookup takes the model lock first, so taking that lock
    // from inside the registry lock would reverse the order. The entry is already out of the
    // table, so a lookup meanwhile makes a new input. Exceptions stop here because Release is
    // reached from the destructor of a reference.
    try {
        entry->input->Unregister();
    } catch (...) {
        // The input goes anyway.
    }
    delete entry;
}

RegisterInput::Message::~Message() = default;

const char* RegisterInput::ValueChanged::Name() const
{
    return kValueChanged;
}

const char* RegisterInput::ResponseStart::Name() const
{
    return kResponseStart;
}

const char* RegisterInput::ResponseComplete::Name() const
{
    return kResponseComplete;
}

const char* RegisterInput::RequestFailed::Name() const
{
    return kRequestFailed;
}

// Registry.

void RegisterInput::SetManagerFinder(ManagerFinder finder)
{
    // Null brings back the remote managers' lookup.
    Registry().finder = finder != nullptr ? finder : &NodeManager::FindRemote;
}

RegisterInput::Reference RegisterInput::Lookup(const CompleteObjectHandle& handle, Factory factory, void* extra)
{
    InputRegistry& registry = Registry();
    // Declared first, so it is released after both locks are left.
    const NodeManager::Reference manager = registry.finder.load()(handle.node);
    if (!manager) {
        return Reference();
    }
    // Model lock first, then the registry lock. Both stay held through the factory and Register,
    // so two threads asking for the same missing handle cannot make two inputs.
    CriticalSectionDR::Acquire modelGuard(manager->GetLockOwner()->GetLock());
    CriticalSectionDR::Acquire guard(registry.lock);
    RegisterInputReference* entry = nullptr;
    auto it = registry.entries.find(handle);
    if (it != registry.entries.end()) {
        entry = it->second;
    } else if (factory != nullptr) {
        std::unique_ptr<RegisterInput> input(factory(manager, handle.handle, extra));
        if (!input) {
            return Reference();
        }
        // Register may fail after it has added the view. Unregister takes that back before the
        // input is deleted, or the polling request would keep a pointer to a dead view. The
        // registry has no entry yet at this point.
        try {
            input->Register();
        } catch (...) {
            input->Unregister();
            throw;
        }
        auto made = std::make_unique<RegisterInputReference>();
        made->serial = registry.nextSerial++;
        made->handle = handle;
        made->input = std::move(input);
        entry = made.release();
        registry.entries.emplace(handle, entry);
    } else {
        return Reference();
    }
    // A new entry starts at 0 and gets its first count here. Raising it under the registry lock is
    // what lets Release trust a count that reaches zero under the same lock.
    entry->count.fetch_add(1);
    return Reference(entry, entry->input.get());
}

// A copy of the handles at this moment, without holds: an input may be gone by the time its handle
// is looked up.
RegisterInputHandleSet::RegisterInputHandleSet()
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    for (const auto& [handle, entry] : registry.entries) {
        Insert(handle);
    }
}

RegisterInputHandleSet::RegisterInputHandleSet(const QOString& node)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    for (const auto& [handle, entry] : registry.entries) {
        if (handle.node == node) {
            Insert(handle);
        }
    }
}

// Construction, attach and detach.

RegisterInput::RegisterInput(const NodeManager::Reference& manager, uint32_t handle)
    : handle_(handle), manager_(manager)
{
}

RegisterInput::~RegisterInput() = default;

CriticalSectionDR* RegisterInput::GetLock()
{
    return manager_->GetLockOwner()->GetLock();
}

void RegisterInput::Register()
{
    // The view is added first, so the input hears of the polling request's events once its read is
    // part of it. Because ReadValue is given a request, it adds the statement and sends nothing.
    KYRRequest* poll = manager_->GetLockOwner();
    poll->AddView(this);
    ReadValue(poll);
}

void RegisterInput::Unregister()
{
    // Leaves the polling request first, then the input's own requests. The list is moved out under
    // the field lock and worked through after leaving it; the moved references keep the requests
    // alive until their views are removed.
    manager_->GetLockOwner()->RemoveView(this);
    std::unique_ptr<std::deque<KYRRequestRef>> taken;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        taken = std::move(pending_);
    }
    if (taken) {
        for (const KYRRequestRef& request : *taken) {
            request->RemoveView(this);
        }
    }
}

// Reading.

KYRRequest* RegisterInput::ReadValue(KYRRequest* request)
{
    // An own request is made, filled and sent here in that order. The pointer returned for it
    // carries no hold: the pending list keeps the request, and drops it when the request ends,
    // fails or times out.
    const bool own = request == nullptr;
    if (own) {
        request = NewRequest();
    }
    if (Watching(1)) {
        RHCSTimeStampedDiagStream line;
        line << HandleText() << ": read_value request ";
        WriteIdentity(line, request);
    }
    AddReadStatement(handle_, request);
    if (own) {
        SendRequest(request);
    }
    return request;
}

void RegisterInput::AddReadStatement(uint32_t handle, KYRRequest* request)
{
    // The statement names ReceiveStateResponse as the receiver of its answer, so a derived class
    // gets the value there, whether the read rode on the poll or on another request.
    request->AddStatement(std::make_unique<TClientStatement<RegisterInput>>(this, &RegisterInput::ReceiveStateResponse,
                                                                            handle, Method::Register_read_value),
                          this);
}

// The view is in place and the request is listed before the caller can send it, so its start
// already finds it pending. The list's reference outlives the local one, which makes the plain
// pointer usable after the return.
KYRRequest* RegisterInput::NewRequest()
{
    KYRRequestRef request = manager_->NewAttachedRequest();
    request->AddView(this);
    CriticalSectionDR::Acquire guard(FieldLock());
    if (!pending_) {
        pending_ = std::make_unique<std::deque<KYRRequestRef>>();
    }
    pending_->push_back(request);
    return request.Get();
}

void RegisterInput::SendRequest(KYRRequest* request)
{
    if (request == nullptr) {
        return;
    }
    if (Watching(1)) {
        RHCSTimeStampedDiagStream line;
        line << HandleText() << ": send request (" << request->StatementCount() << " statements) ";
        WriteIdentity(line, request);
    }
    // The priority is asked for at each sending, so a derived class can vary it from one request
    // to the next.
    request->SetAttributes(ProgramAttributes(0, 1, 2, 0, 2, GetProgramPriority(), 1, 2, nullptr, nullptr));
    manager_->QueueRequest(request);
}

// Accessors.

QOString RegisterInput::GetNodeName() const
{
    return manager_->GetNodeName();
}

CompleteObjectHandle RegisterInput::GetCompleteHandle() const
{
    return CompleteObjectHandle(handle_, GetNodeName());
}

std::string RegisterInput::HandleText() const
{
    std::ostringstream os;
    GetCompleteHandle().Write(os);
    return os.str();
}

// The pointer carries no hold. It is null between requests, and also while a request runs that is
// neither the poll nor in the pending list.
KYRRequest* RegisterInput::GetCurrentRequest()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return current_;
}

uint32_t RegisterInput::GetValueState()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return valueState_;
}

void RegisterInput::MarkStale()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    // State 0 stays 0: without a value there is nothing to grow stale.
    if (valueState_ == 1) {
        valueState_ = 2;
    }
}

uint32_t RegisterInput::WatchFlags() const
{
    return RegisterWatchFlags(GetCompleteHandle());
}

size_t RegisterInput::PendingRequestCount()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return pending_ ? pending_->size() : 0;
}

void RegisterInput::DiagPendingRequests(std::ostream& os)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (!pending_ || pending_->empty()) {
        return;
    }
    os << "\n" << HandleText() << ": pending requests";
    for (const KYRRequestRef& request : *pending_) {
        os << " ";
        WriteIdentity(os, request.Get());
    }
}

void RegisterInput::PostValueChanged()
{
    // The message lives on the stack, so a view must not keep the pointer after Notify returns.
    ValueChanged message(this);
    Notify(&message);
}

void RegisterInput::PostRequestFailed(KYRRequest* request, uint32_t status, double seconds)
{
    RequestFailed message(this, request, status, seconds);
    Notify(&message);
}

// Request messages.

void RegisterInput::ReceiveMessage(PTModel*, PTModel::Message* message)
{
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        const char* name = message->Name();
        // Names are compared by address, not by text. This test must stay ahead of the casts
        // below, which hold just for these three messages.
        if (name != KYRRequest::kStartOfRequest && name != KYRRequest::kEndOfRequest && name != KYRRequest::kFailure) {
            return;
        }
        const auto* carried = static_cast<KYRRequest::Message*>(message);
        KYRRequest* request = carried->Request();
        KYRRequest* poll = manager_->GetLockOwner();
        if (name == KYRRequest::kStartOfRequest) {
            {
                CriticalSectionDR::Acquire guard(FieldLock());
                // IsPending needs the field lock, which is held here. A request that is neither
                // the poll nor the input's own leaves no current request.
                current_ = request == poll || IsPending(request) ? request : nullptr;
            }
            // The poll's start is not relayed but serves as the clock for timeouts: an overdue
            // request is found when the next poll starts, not at the moment it passes its limit.
            if (request == poll) {
                SweepTimedOut();
            } else {
                ResponseStart started(this, request, carried->Duration());
                Notify(&started);
            }
            return;
        }
        if (name == KYRRequest::kEndOfRequest) {
            if (request != poll) {
                // Views are told before the removal, so during this message the request is still
                // listed and can still be the current one.
                ResponseComplete completed(this, request, carried->Duration());
                Notify(&completed);
            }
            RemovePendingRequest(request);
            return;
        }
        const auto* failure = static_cast<KYRRequest::Failure*>(message);
        if (Watching(1)) {
            RHCSTimeStampedDiagStream line;
            line << HandleText() << ": request ";
            WriteIdentity(line, request);
            line << " error " << failure->Code() << " (" << failure->Detail() << ")";
        }
        // Marked before the views are told, so one that asks for the state during the message sees
        // 2. A failed poll has no other effect here than this mark and the removal below.
        MarkStale();
        if (request != poll) {
            PostRequestFailed(request, KYRRequest::StatusOfProgramError(failure->Code()), failure->Duration());
        }
        RemovePendingRequest(request);
    });
}

// The caller holds the field lock; the list is read here without taking it.
bool RegisterInput::IsPending(KYRRequest* request)
{
    if (!pending_) {
        return false;
    }
    for (const KYRRequestRef& r : *pending_) {
        if (r.Get() == request) {
            return true;
        }
    }
    return false;
}

void RegisterInput::SweepTimedOut()
{
    // Works on a copy because RemovePendingRequest erases from the list itself, and because views
    // should not be called under the field lock. The copied references keep the requests alive
    // meanwhile.
    std::vector<KYRRequestRef> copy;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        if (pending_) {
            copy.assign(pending_->begin(), pending_->end());
        }
    }
    for (const KYRRequestRef& request : copy) {
        const double age = TickSeconds() - request->GetTime();
        // Strictly greater: an age of exactly 600 s is still waited for, 601 s is given up and
        // reported as a timeout.
        if (age > kRequestTimeoutSeconds) {
            MarkStale();
            PostRequestFailed(request.Get(), RequestStatus::Timeout, age);
            RemovePendingRequest(request.Get());
        }
    }
}

void RegisterInput::RemovePendingRequest(KYRRequest* request)
{
    // The list may own the last reference; without this hold the erase could delete the request
    // before RemoveView is called on it.
    const KYRRequestRef hold(request);
    bool found = false;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        if (pending_) {
            for (auto it = pending_->begin(); it != pending_->end(); ++it) {
                if (it->Get() == request) {
                    pending_->erase(it);
                    found = true;
                    break;
                }
            }
            if (pending_->empty()) {
                pending_.reset();
            }
        }
        // Cleared even if the request was not listed, which is how the end of a poll resets it.
        current_ = nullptr;
    }
    // The poll is not in the list, so its view stays and the input keeps hearing of later polls.
    // The field lock is left before the request is called.
    if (found) {
        request->RemoveView(this);
    }
}

// Watch switches.

uint32_t RegisterInput::NodeWatchFlags(const QOString& node)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    if (registry.nodeWatch) {
        auto it = registry.nodeWatch->find(Key(node));
        if (it != registry.nodeWatch->end()) {
            return it->second;
        }
    }
    return registry.defaultWatch;
}

// The register's own entry wins, then the node's, then the default. An entry replaces the wider
// flags as a whole; the bits are not combined.
uint32_t RegisterInput::RegisterWatchFlags(const CompleteObjectHandle& handle)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    if (registry.registerWatch) {
        auto it = registry.registerWatch->find(handle);
        if (it != registry.registerWatch->end()) {
            return it->second;
        }
    }
    return NodeWatchFlags(handle.node);
}

void RegisterInput::SetNodeWatchFlags(const QOString& node, uint32_t mask, bool on)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    // Starts from the flags in force, so a new entry takes over the default's other bits. An entry
    // equal to the default is dropped, and the node follows the default again: with default 0,
    // switching 1 on stores 1, and switching it off erases the entry.
    const uint32_t flags = Switched(NodeWatchFlags(node), mask, on);
    if (flags == registry.defaultWatch) {
        if (registry.nodeWatch) {
            registry.nodeWatch->erase(Key(node));
            if (registry.nodeWatch->empty()) {
                registry.nodeWatch.reset();
            }
        }
    } else {
        if (!registry.nodeWatch) {
            registry.nodeWatch = std::make_unique<std::map<std::string, uint32_t>>();
        }
        (*registry.nodeWatch)[Key(node)] = flags;
    }
    // Registers with entries of their own would hide the node's change, so the same switch is
    // applied to them. Their handles are copied first because SetRegisterWatchFlags may erase from
    // the table or free it. The node comes first, since registers are compared with its new flags:
    // node 1 and register 3, with 2 switched on, become 3 and 3, and the register's entry goes.
    CompleteHandleSet handles;
    if (registry.registerWatch) {
        for (const auto& [handle, value] : *registry.registerWatch) {
            if (handle.node == node) {
                handles.Insert(handle);
            }
        }
    }
    for (const CompleteObjectHandle& handle : handles) {
        SetRegisterWatchFlags(handle, mask, on);
    }
}

void RegisterInput::SetRegisterWatchFlags(const CompleteObjectHandle& handle, uint32_t mask, bool on)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    // With node flags 1, switching 4 on stores 5 for the register; switching it off gives 1 again,
    // equal to the node, and the entry is erased.
    const uint32_t flags = Switched(RegisterWatchFlags(handle), mask, on);
    if (flags == NodeWatchFlags(handle.node)) {
        if (registry.registerWatch) {
            registry.registerWatch->erase(handle);
            if (registry.registerWatch->empty()) {
                registry.registerWatch.reset();
            }
        }
    } else {
        if (!registry.registerWatch) {
            registry.registerWatch = std::make_unique<HandleMap>();
        }
        (*registry.registerWatch)[handle] = flags;
    }
}

void RegisterInput::SetAllWatchFlags(uint32_t mask, bool on)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    // The default changes before the nodes, which are compared with it: default 0 and a node at 1,
    // with 1 switched on, both end at 1, and the node's entry goes.
    registry.defaultWatch = Switched(registry.defaultWatch, mask, on);
    // Names are copied because SetNodeWatchFlags may erase entries or free the table during the
    // loop.
    std::vector<QOString> nodes;
    if (registry.nodeWatch) {
        for (const auto& [name, flags] : *registry.nodeWatch) {
            nodes.emplace_back(name.data(), name.size());
        }
    }
    for (const QOString& node : nodes) {
        SetNodeWatchFlags(node, mask, on);
    }
}

uint32_t RegisterInput::DefaultWatchFlags()
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    return registry.defaultWatch;
}

bool RegisterInput::HasNodeWatchEntry(const QOString& node)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    return registry.nodeWatch && registry.nodeWatch->count(Key(node)) != 0;
}

// Asks the table alone: a register that takes its flags from its node gives false, whatever those
// flags are.
bool RegisterInput::HasRegisterWatchEntry(const CompleteObjectHandle& handle)
{
    InputRegistry& registry = Registry();
    CriticalSectionDR::Acquire guard(registry.lock);
    return registry.registerWatch && registry.registerWatch->count(handle) != 0;
}
