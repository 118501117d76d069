/*
 * Receives programs from other nodes, queues them for one worker thread and sends the replies
 * back. HandleRequest records the session and granted level of the sender, then QueueProgram hands
 * the program to the manager's queue; the worker files and executes it, and PostMessage queues the
 * reply for SendToNode. Sender records, local identity and write access are shared through OwnNode
 * under its lock, while a second lock guards the manager instance. CreateInstance must have run
 * before a request arrives, since QueueProgram throws without a manager.
 */
#include "progman.h"

#include <suite.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "messaging/nmm_mesg.h"
#include "network/NOM.h"
#include "nodes/complpgm.h"
#include "nodes/mssngr.h"
#include "suite/PasswordProtection.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"

namespace
{

// The additional data the write password is sealed with.
constexpr const char* kWritePasswordModule = "ownNode";

// What is kept of a node's latest request; a new request overwrites it whole, so a level lasts
// only until the next one.
struct Sender
{
    uint32_t session = 0;
    uint32_t level = 0;
};

struct WriteAccess
{
    // Unset: writes open to every node.
    bool closed = false;
    // Closed without a usable password: no request opens writes.
    std::optional<VSIN_Password> password;
};

// The program-manager lock and what it guards.
struct OwnNode
{
    // Where both locks are needed, the instance lock comes first: CreateInstance holds it while
    // the constructor's LoadWriteAccess takes this one. Calling QueueProgram with this lock held
    // would reverse the order and could deadlock.
    CriticalSectionDR lock;
    uint32_t address = 0;
    QOString name;
    QOString type;
    std::unique_ptr<std::unordered_map<std::string, Sender>> senders;
    WriteAccess access;
};

OwnNode& TheOwnNode()
{
    // Allocated once and never deleted, so threads still running while static objects are
    // destroyed at exit can go on using the lock.
    static OwnNode* const node = new OwnNode;
    return *node;
}

// Held across the use of the instance by other threads, so that it cannot go while
// they queue on it.
struct InstanceCell
{
    CriticalSectionDR lock;
    HYP_ProgramManager* manager = nullptr;
};

InstanceCell& TheInstance()
{
    static InstanceCell* const cell = new InstanceCell;
    return *cell;
}

[[noreturn]] void ThrowNotInitialized()
{
    throw QOXmsg("HYP_ProgramManager::NotInitialized");
}

// Only inside a catch block: the failure to the system log and to the failure hook.
void LogCaught(int line)
{
    const CaughtStyle style{.kinds = CaughtKinds::XmsgOnly, .unknownText = "unknown"};
    const CaughtException caught = CurrentCaught(line, style);
    ReportCaught(HYP_ProgramManager::LocalNodeName(), caught.text.Data(), "progman", caught.line, style);
    if (const ProgramManagerFailureHook hook = g_ProgramManagerFailureHook.load()) {
        hook(caught.text.Data());
    }
}

bool SamePassword(const VSIN_Password& a, const VSIN_Password& b)
{
    return a.GetLength() == b.GetLength() && std::memcmp(a.GetBytes(), b.GetBytes(), a.GetLength()) == 0;
}

// The level a request's header password grants; called under the lock.
uint32_t LevelFor(const WriteAccess& access, const VSIN_Header& header)
{
    if (!access.closed) {
        return HYP_KYR::kModuleLevel;
    }
    // A password counts only when one of the two header flags announces it. With writes closed and
    // no usable password stored, access.password is empty and even an announced password yields
    // the read level.
    const bool announced = (header.flags & (VSIN_Header::TwoBytePassword | VSIN_Header::EightBytePassword)) != 0;
    if (announced && access.password && SamePassword(*access.password, header.password)) {
        return HYP_KYR::kModuleLevel;
    }
    return HYP_KYR::kReadLevel;
}

uint32_t UnknownSenderLevel(const WriteAccess& access)
{
    return access.closed ? HYP_KYR::kReadLevel : HYP_KYR::kModuleLevel;
}

// Under the lock.
const Sender* FindSender(const OwnNode& node, const QOString& name)
{
    if (!node.senders) {
        return nullptr;
    }
    const auto found = node.senders->find(std::string(name.View()));
    // Points into the map, so the caller must finish with it before giving up the lock:
    // HandleRequest may overwrite the entry afterwards.
    return found != node.senders->end() ? &found->second : nullptr;
}

std::string Setting(ISettingsStore* store, const char* name)
{
    return store->GetValue(name).str();
}

// The setting holds the password sealed under the installation's key, as the
// configuration database holds device passwords. Raises _com_error.
std::string DecryptWritePassword(const std::string& stored)
{
    IPasswordProtectionPtr protection;
    const HRESULT hr = protection.CreateInstance(CLSID_PasswordProtection);
    if (FAILED(hr) || !protection) {
        // A creation that succeeds but yields no interface has no failure code of its own, so
        // E_NOINTERFACE stands in; the exception thus carries a failure code in both cases.
        throw _com_error(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    _bstr_t plain = protection->Decrypt(_bstr_t(Suite::ReadPasswordKey().c_str()), _bstr_t(kWritePasswordModule),
                                        _variant_t(stored.c_str()));
    return std::string(static_cast<const char*>(plain), plain.length());
}

PICType* InvokeHook(uint32_t handle, uint32_t method, PICType* argument)
{
    return OwnObjectFrameworkHooks().InvokeOnObject(handle, method, argument);
}

bool DueHook(uint32_t handle, uint32_t method, PICType* argument)
{
    return OwnObjectFrameworkHooks().AskObjectDue(handle, method, argument);
}

uint32_t ReplyBufferSizeHook()
{
    return HYP_ProgramManager::ReplyBufferSize();
}

} // namespace

std::atomic<ProgramManagerFailureHook> g_ProgramManagerFailureHook{nullptr};

// The order matters: the name is set before LoadWriteAccess, whose warnings are logged under it,
// and the hooks and the request handler are in place before NodeMessenger::Instance starts the
// router, so the first request finds both.
void HYP_ProgramManager::Start(const QOString& nodeName, uint32_t connectArgument)
{
    NodeMessenger::CheckLocalNode(nodeName, connectArgument);
    const uint32_t address = NodeMessenger::AddressOfNode(nodeName);
    {
        OwnNode& node = TheOwnNode();
        const CriticalSectionDR::Acquire hold(node.lock);
        node.address = address;
    }
    SetLocalNodeName(nodeName);
    LoadLocalNodeType(nodeName);
    if (LoadWriteAccess()) {
        // Said at every start: an installation left open is then seen, not assumed closed.
        WriteSystemLog(LogPriority::Warning, nodeName, LogEventCode::Common,
                       SLMessage("Remote writes are open: every node may write this server's objects (setup "
                                 "registers, data sources, module states); to close them, set <ownNode "
                                 "writeUser=\"0\" writePassword=\"...\"/> in installation.xml"),
                       QOString("Unknown"), QOString());
    }
    InstallFrameworkHooks();
    {
        const CriticalSectionDR::Acquire hold(NodeMessenger::RouterLock());
        NodeMessenger::SetServerHandler(&HYP_ProgramManager::HandleRequest);
    }
    CloseHandle(NodeMessenger::Instance(nodeName));
}

HYP_ProgramManager::HYP_ProgramManager(const QOString& nodeName) : NodalProgramManager(nodeName)
{
    // Loads the setting again and replaces what Start may have loaded; levels already recorded for
    // senders stay as they are. The result is ignored because the warning about open writes
    // belongs to Start.
    LoadWriteAccess();
}

// The store's part goes first among the bases: the worker must be gone by then.
HYP_ProgramManager::~HYP_ProgramManager()
{
    QueueDrivenThread::Stop();
}

// Creation happens under the lock, so two threads calling at once get the same object; once a
// manager exists, nodeName has no effect.
HYP_ProgramManager& HYP_ProgramManager::CreateInstance(const QOString& nodeName)
{
    InstanceCell& cell = TheInstance();
    const CriticalSectionDR::Acquire hold(cell.lock);
    if (cell.manager == nullptr) {
        cell.manager = new HYP_ProgramManager(nodeName);
    }
    return *cell.manager;
}

// The lock covers only the reading of the pointer, so callers must not use the result across
// DestroyInstance; QueueProgram holds the lock for its whole use instead.
HYP_ProgramManager* HYP_ProgramManager::Instance()
{
    InstanceCell& cell = TheInstance();
    const CriticalSectionDR::Acquire hold(cell.lock);
    if (cell.manager == nullptr) {
        ThrowNotInitialized();
    }
    return cell.manager;
}

void HYP_ProgramManager::DestroyInstance()
{
    HYP_ProgramManager* manager = nullptr;
    {
        InstanceCell& cell = TheInstance();
        const CriticalSectionDR::Acquire hold(cell.lock);
        // Taking the pointer out under the lock waits for a QueueProgram in progress and makes
        // later ones throw. The stop and the delete then run without the lock, so other threads
        // are not held up by them.
        std::swap(manager, cell.manager);
    }
    if (manager != nullptr) {
        manager->QueueDrivenThread::Stop();
        delete manager;
    }
}

QOString HYP_ProgramManager::LocalNodeName()
{
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    return node.name;
}

void HYP_ProgramManager::SetLocalNodeName(const QOString& name)
{
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    node.name = name;
}

QOString HYP_ProgramManager::LocalNodeType()
{
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    return node.type;
}

void HYP_ProgramManager::LoadLocalNodeType(const QOString& nodeName)
{
    try {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        NOMSoftwareNode record;
        if (nom->FindSoftwareNode(nodeName, record)) {
            OwnNode& node = TheOwnNode();
            const CriticalSectionDR::Acquire hold(node.lock);
            node.type = record.Type;
        }
    } catch (...) {
        // Without the directory the type stays as it was.
    }
}

uint32_t HYP_ProgramManager::LocalNodeAddress()
{
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    return node.address;
}

uint32_t HYP_ProgramManager::ReplyBufferSize()
{
    // Evaluated at each call from the current type: 400 KiB for the one named type, 64 KiB
    // otherwise, also while no type has been loaded.
    return LocalNodeType() == QOString("LOOKUPHOST") ? 409600 : 65536;
}

const ObjectFrameworkHooks& HYP_ProgramManager::FrameworkHooks()
{
    static const ObjectFrameworkHooks hooks{&InvokeHook, &DueHook, &ReplyBufferSizeHook};
    return hooks;
}

void HYP_ProgramManager::InstallFrameworkHooks()
{
    InstallObjectFrameworkHooks(&FrameworkHooks());
}

bool HYP_ProgramManager::LoadWriteAccess()
{
    // Built up locally and put in place as a whole under the lock at the end, so a request never
    // meets half-loaded settings. An empty writePassword leaves closed false and makes the result
    // true.
    WriteAccess access;
    try {
        ISettingsStorePtr store;
        const HRESULT hr = store.CreateInstance(CLSID_SettingsStore);
        if (SUCCEEDED(hr) && store) {
            const std::string stored = Setting(store, "ownNode/@writePassword");
            if (!stored.empty()) {
                // Set before the decryption, so a _com_error or QOXmsg caught below leaves writes
                // closed with no password, and LevelFor then grants no request more than the read
                // level.
                access.closed = true;
                const std::string user = Setting(store, "ownNode/@writeUser");
                try {
                    const std::string password = DecryptWritePassword(stored);
                    access.password.emplace(user.empty() ? nullptr : user.c_str(), password.c_str());
                } catch (const _com_error&) {
                    // The setting's text stays out of the log: it is a secret.
                    WriteSystemLog(LogPriority::Warning, LocalNodeName(), LogEventCode::Common,
                                   SLMessage("The own node's write password could not be decrypted; remote "
                                             "writes are closed"),
                                   QOString("Unknown"), QOString());
                } catch (const QOXmsg& e) {
                    // The reason names a rule or the user number, never the password.
                    WriteSystemLog(
                        LogPriority::Warning, LocalNodeName(), LogEventCode::Common,
                        SLMessage("The own node's write password is not valid (%s); remote writes are closed",
                                  e.Text().Data()),
                        QOString("Unknown"), QOString());
                }
            }
        }
    } catch (...) {
        // An unreadable installation keeps writes as they are without the setting: open.
        access = WriteAccess();
    }
    const bool open = !access.closed;
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    node.access = std::move(access);
    return open;
}

void HYP_ProgramManager::HandleRequest(const QOString& senderName, VSIN_Message* request)
{
    PIC_Message* pic = nullptr;
    if (NodeMessage* payload = request->Payload()) {
        if (PIC_MessageIncluded* included = payload->AsPIC_MessageIncluded()) {
            pic = included->GetPIC_Message();
        } else if (PollPIC_Message* poll = payload->AsPollPIC_Message()) {
            pic = poll->GetPIC_Message();
        }
    }
    const VSIN_Header header = request->Header() != nullptr ? *request->Header() : VSIN_Header();
    const uint32_t session = header.sessionId;
    if (pic == nullptr) {
        std::fputs("\nThere is no PIC message in the request ...", stderr);
        return;
    }
    bool changed = false;
    {
        OwnNode& node = TheOwnNode();
        const CriticalSectionDR::Acquire hold(node.lock);
        if (!node.senders) {
            node.senders = std::make_unique<std::unordered_map<std::string, Sender>>();
        }
        const std::string key(senderName.View());
        const auto found = node.senders->find(key);
        // True only for a sender already on record with another session id: a first request gives
        // false, session 7 followed by 9 gives true. It has to be worked out before the next
        // statement overwrites the entry.
        changed = found != node.senders->end() && found->second.session != session;
        (*node.senders)[key] = Sender{session, LevelFor(node.access, header)};
    }
    // The DestroyAllMine program is queued before the new one and at the same priority; the other
    // way round it could also hit the program just received. Both are queued after the node lock
    // is released.
    if (changed) {
        PIC_Message dropAll;
        dropAll.SetActions(PIC_MessageImpl::DestroyAllMine);
        QueueProgram(senderName, dropAll);
    }
    QueueProgram(senderName, *pic);
}

void HYP_ProgramManager::QueueProgram(const QOString& senderName, const PIC_Message& message)
{
    InstanceCell& cell = TheInstance();
    const CriticalSectionDR::Acquire hold(cell.lock);
    if (cell.manager == nullptr) {
        ThrowNotInitialized();
    }
    HYP_ProgramManager* manager = cell.manager;
    auto* program = new CompleteProgram(senderName, message);
    // The unit owns the program until it is invoked; FileProgram then receives it on the worker.
    // If the queue refuses the unit, Queue deletes it and the program with it.
    auto* unit = new Invokable<HYP_ProgramManager, QOProgram>(
        manager, static_cast<void (HYP_ProgramManager::*)(QOProgram*)>(&HYP_ProgramManager::FileProgram), program);
    manager->Queue(kProgramPriority, unit);
}

uint32_t HYP_ProgramManager::GrantedLevel(const QOString& senderName)
{
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    const Sender* sender = FindSender(node, senderName);
    return sender != nullptr ? sender->level : UnknownSenderLevel(node.access);
}

uint32_t HYP_ProgramManager::SessionOf(const QOString& senderName)
{
    OwnNode& node = TheOwnNode();
    const CriticalSectionDR::Acquire hold(node.lock);
    const Sender* sender = FindSender(node, senderName);
    return sender != nullptr ? sender->session : 0;
}

// Takes over the unit in either case, so the caller must not touch it after this call. A refused
// unit is deleted here, and its destructor deletes the argument it never handed over.
bool HYP_ProgramManager::Queue(uint16_t priority, InvokableObject* unit)
{
    if (!Enqueue(priority, unit)) {
        delete unit;
        return false;
    }
    return true;
}

void HYP_ProgramManager::FileProgram(QOProgram* program)
{
    try {
        NodalProgramManager::FileProgram(program);
    } catch (...) {
        // The program is dropped; the thread goes on with the next.
        LogCaught(__LINE__);
    }
}

void HYP_ProgramManager::ExecuteProgram(QOProgram* program, PIC_Message* reply)
{
    const QOString sender = program->NodeName();
    // Makes the sender and its granted level the caller for the duration of the execution; the
    // scope ends with the function, also when the execution throws.
    const RemoteCallerScope caller(GrantedLevel(sender), sender);
    NodalProgramManager::ExecuteProgram(program, reply);
}

void HYP_ProgramManager::PostMessage(const QOString& nodeName, PIC_Message* reply)
{
    auto* message = new QOMessage(nodeName, *reply);
    // A reply with frequency 1 is queued at 40, ahead of waiting programs at 30; any other
    // frequency gives 20, behind them.
    const uint16_t priority = reply->GetFrequency() == 1 ? kOneTimeReplyPriority : kStandingReplyPriority;
    Queue(priority,
          new Invokable<HYP_ProgramManager, QOMessage>(this, &HYP_ProgramManager::SendQueuedMessage, message));
}

void HYP_ProgramManager::SendQueuedMessage(QOMessage* message)
{
    // Invoking the unit gave up its claim to the message, so this pointer deletes it, whether the
    // sending succeeds or throws.
    const std::unique_ptr<QOMessage> discarded(message);
    try {
        SendToNode(message->NodeName(), *message);
    } catch (...) {
        // A reply that cannot be sent is dropped; the queue goes on.
        LogCaught(__LINE__);
    }
}

void HYP_ProgramManager::SendToNode(const QOString& nodeName, const PIC_Message& message)
{
    const VSIN_Address destination = AddressFromValue(NodeMessenger::AddressOfNode(nodeName));
    VSIN_Header header(0, 0, AddressFromValue(LocalNodeAddress()), destination, VSIN_Password());
    // The requester's router takes only replies of its own session.
    header.sessionId = SessionOf(nodeName);
    const PIC_Message copy(message);
    VSIN_Message reply(header, PIC_MessageIncluded(copy));
    NodeMessenger::Send(destination, &reply);
}

bool HYP_ProgramManager::IsBusy()
{
    // Counts queued programs and replies together: 19 is not busy, 20 is.
    return QueuedCount() >= kBusyThreshold;
}
