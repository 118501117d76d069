#include "NodeManager.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "ClientSettings.h"
#include "network/NodeGroups.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/TimeConversion.h"

namespace
{

std::atomic<uint32_t> g_nextIdentifier{1};

// The client-wide tables and the watch switches; the lock is re-entrant.
struct ClientWide
{
    CriticalSectionDR lock;
    std::map<std::string, SiteRecord> sites;
    std::unordered_map<const TreeRetrievalThread*, SiteRecord*> treeRequests;
    std::unique_ptr<std::map<std::string, std::string>> comments;
    std::unique_ptr<std::map<std::string, uint32_t>> watch;
    uint32_t defaultWatch = 0;
};

ClientWide& Client()
{
    static ClientWide* client = new ClientWide; // outlives threads ending at exit
    return *client;
}

std::string Key(const QOString& text)
{
    return std::string(text.Data(), text.Length());
}

} // namespace

RequestedObjects::RequestedObjects() : id(g_nextIdentifier++)
{
}

uint32_t ClientSecondsSince1970()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const double seconds = SecondsFromFileTime(now);
    return seconds < 0.0 ? 0 : uint32_t(seconds);
}

// Registry.

struct NodeManager::Reference::Entry
{
    std::atomic<uint32_t> count{0};
    uint64_t serial = 0;
    std::unique_ptr<NodeManager> manager;
};

namespace
{

struct Registry
{
    std::mutex lock;
    std::map<std::string, NodeManager::Reference::Entry*> entries;
    uint64_t nextSerial = 1;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

NodeManager::Reference::Reference(Entry* entry) : entry_(entry), manager_(entry ? entry->manager.get() : nullptr)
{
}

NodeManager::Reference::Reference(const Reference& other) : entry_(other.entry_), manager_(other.manager_)
{
    if (entry_ != nullptr) {
        entry_->count.fetch_add(1);
    }
}

NodeManager::Reference::Reference(Reference&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), manager_(std::exchange(other.manager_, nullptr))
{
}

NodeManager::Reference& NodeManager::Reference::operator=(Reference other) noexcept
{
    std::swap(entry_, other.entry_);
    std::swap(manager_, other.manager_);
    return *this;
}

NodeManager::Reference::~Reference()
{
    Reset();
}

void NodeManager::Reference::Reset()
{
    Entry* entry = std::exchange(entry_, nullptr);
    NodeManager* manager = std::exchange(manager_, nullptr);
    if (entry == nullptr) {
        return;
    }
    // Read before the count drops: afterwards another releaser may delete the entry.
    const uint64_t serial = entry->serial;
    const std::string name = Key(manager->nodeName_);
    if (entry->count.fetch_sub(1) != 1) {
        return;
    }
    if (const std::function<void()> latch = NodeManager::releaseLatch_) {
        latch();
    }
    Entry* gone = nullptr;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.entries.find(name);
        // A lookup may have raised the count again, or the entry be another's now.
        if (it != registry.entries.end() && it->second->serial == serial && it->second->count.load() == 0) {
            gone = it->second;
            registry.entries.erase(it);
        }
    }
    if (gone != nullptr) {
        try {
            gone->manager->Stop();
        } catch (...) {
        }
        delete gone;
    }
}

std::function<void()> NodeManager::releaseLatch_;

void NodeManager::SetReleaseLatchForTesting(std::function<void()> latch)
{
    releaseLatch_ = std::move(latch);
}

NodeManager::Reference NodeManager::Lookup(const QOString& node, Factory factory)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const std::string name = Key(node);
    auto it = registry.entries.find(name);
    Reference::Entry* entry = nullptr;
    if (it != registry.entries.end()) {
        entry = it->second;
    } else if (factory != nullptr) {
        std::unique_ptr<NodeManager> manager(factory(node));
        manager->Start();
        entry = new Reference::Entry;
        entry->serial = registry.nextSerial++;
        entry->manager = std::move(manager);
        registry.entries.emplace(name, entry);
    } else {
        return Reference();
    }
    entry->count.fetch_add(1);
    return Reference(entry);
}

QOStringSet NodeManager::ListNodeNames()
{
    QOStringSet names;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const auto& [name, entry] : registry.entries) {
        names.Insert(QOString(name.data(), name.size()));
    }
    return names;
}

void (*NodeManager::yieldHook_)() = nullptr;

void NodeManager::SetPassYieldHookForTesting(void (*hook)())
{
    yieldHook_ = hook;
}

void NodeManager::RunNodePass(bool fullPass)
{
    RefreshSettings();
    std::vector<QOString> names;
    for (const QOString& name : ListNodeNames()) {
        names.push_back(name);
    }
    size_t countdown = names.size();
    for (const QOString& name : names) {
        if (IsClientShutdownRequested()) {
            return;
        }
        Reference manager = Lookup(name, nullptr);
        if (manager) {
            manager->Update(fullPass);
        }
        // Let equal-priority threads in during long passes.
        if (countdown % 10 == 0) {
            if (yieldHook_ != nullptr) {
                yieldHook_();
            }
            Sleep(0);
        }
        --countdown;
    }
}

// Watch switches and client-wide tables.

uint32_t NodeManager::WatchFlagsOfNode(const QOString& node)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    if (client.watch) {
        auto it = client.watch->find(Key(node));
        if (it != client.watch->end()) {
            return it->second;
        }
    }
    return client.defaultWatch;
}

void NodeManager::SetWatchFlags(const QOString& node, uint32_t mask, bool on)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    const uint32_t current = WatchFlagsOfNode(node);
    const uint32_t result = on ? (current | mask) : (current & ~mask);
    if (result == client.defaultWatch) {
        if (client.watch) {
            client.watch->erase(Key(node));
            if (client.watch->empty()) {
                client.watch.reset();
            }
        }
        return;
    }
    if (!client.watch) {
        client.watch = std::make_unique<std::map<std::string, uint32_t>>();
    }
    (*client.watch)[Key(node)] = result;
}

void NodeManager::SetWatchFlagsForAll(uint32_t mask, bool on)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    client.defaultWatch = on ? (client.defaultWatch | mask) : (client.defaultWatch & ~mask);
    if (!client.watch) {
        return;
    }
    std::vector<std::string> names;
    for (const auto& [name, flags] : *client.watch) {
        names.push_back(name);
    }
    for (const std::string& name : names) {
        SetWatchFlags(QOString(name.data(), name.size()), mask, on);
    }
}

SiteRecord& NodeManager::SiteRecordFor(const QOString& site)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    return client.sites[Key(site)];
}

SiteRecord* NodeManager::FindTreeRequest(const TreeRetrievalThread* thread)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    auto it = client.treeRequests.find(thread);
    return it == client.treeRequests.end() ? nullptr : it->second;
}

bool NodeManager::ReleaseTreeRequest(const TreeRetrievalThread* thread)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    auto it = client.treeRequests.find(thread);
    if (it == client.treeRequests.end()) {
        return false;
    }
    it->second->runningTreeRequests -= 1;
    client.treeRequests.erase(it);
    return true;
}

void NodeManager::EnterTreeRequest(const TreeRetrievalThread* thread, const QOString& site)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    SiteRecord& record = client.sites[Key(site)];
    record.runningTreeRequests += 1;
    client.treeRequests[thread] = &record;
}

size_t NodeManager::RunningTreeRequests()
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    return client.treeRequests.size();
}

// Construction.

NodeManager::NodeManager(const QOString& node) : nodeName_(node)
{
    CLSID clsid{};
    if (SUCCEEDED(CLSIDFromProgID(kDataSelectorProgId, &clsid))) {
        IDataSelector* selector = nullptr;
        if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IDataSelector::kIID,
                                       reinterpret_cast<void**>(&selector)))) {
            dataSelector_.Attach(selector);
        }
    }
}

NodeManager::~NodeManager() = default;

void NodeManager::Start()
{
    if (IsKnownNode(nodeName_)) {
        NotifyTreeDirty();
    }
}

void NodeManager::Stop()
{
    try {
        TreeRetrievalThread* thread = nullptr;
        {
            CriticalSectionDR::Acquire guard(FieldLock());
            thread = fields_.treeRetrieval;
        }
        ReleaseTreeRequest(thread);
    } catch (...) {
    }
}

// Accessors.

QOString NodeManager::GetNodeName()
{
    return nodeName_;
}

#define QEL_FIELD_READ(type, name, field)                                                                              \
    type NodeManager::name()                                                                                           \
    {                                                                                                                  \
        CriticalSectionDR::Acquire guard(FieldLock());                                                                 \
        return fields_.field;                                                                                          \
    }
QEL_FIELD_READ(QOString, GetDeviceType, deviceType)
QEL_FIELD_READ(QOString, GetSerialNumber, serialNumber)
QEL_FIELD_READ(int32_t, GetAggregateSetupCount, aggregateSetupCount)
QEL_FIELD_READ(uint32_t, GetDeviceTypeHandle, deviceTypeHandle)
QEL_FIELD_READ(uint32_t, GetSerialNumberHandle, serialNumberHandle)
QEL_FIELD_READ(uint16_t, GetCommStatus, commStatus)
QEL_FIELD_READ(double, GetAverageUpdateInterval, averageUpdateInterval)
QEL_FIELD_READ(uint16_t, GetTreeState, treeState)
#undef QEL_FIELD_READ

double NodeManager::GetTimeSinceUpdate()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return fields_.lastAliveTime < 0.0 ? -1.0 : TickSeconds() - fields_.lastAliveTime;
}

double NodeManager::GetTimeSincePollSent()
{
    return TickSeconds() - GetLockOwner()->GetTime();
}

uint32_t NodeManager::GetRequestStatus()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (fields_.treeRetrieval != nullptr) {
        if (fields_.retry) {
            return 2;
        }
        if (!fields_.requested && !fields_.inProgress) {
            return 3;
        }
        return 1;
    }
    if (!fields_.requested && !fields_.retry) {
        return 0;
    }
    if (ClientSecondsSince1970() >= fields_.treeRetryTime) {
        return 5;
    }
    if (fields_.treeRetryTime == 4294967295u) {
        return 65535;
    }
    return 4;
}

const char* NodeManager::RequestStatusName(uint32_t code)
{
    switch (code) {
    case 0:
        return "ready";
    case 1:
        return "requesting";
    case 2:
        return "abandoned";
    case 3:
        return "processing";
    case 4:
        return "retrying";
    case 5:
        return "blocked";
    default:
        return "unknown";
    }
}

double NodeManager::GetRequestUpdateTime()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    const uint32_t retry = fields_.treeRetryTime;
    if (retry != 0 && retry != 4294967295u) {
        return double(ClientSecondsSince1970()) - double(retry);
    }
    return double(retry);
}

int32_t NodeManager::GetRequestedObjectCount()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    size_t total = 0;
    bool any = false;
    for (const auto* table : {fields_.retry.get(), fields_.requested.get(), fields_.inProgress.get()}) {
        if (table != nullptr) {
            any = true;
            total += table->levels.size();
        }
    }
    if (total == 0) {
        return any ? -1 : 0;
    }
    return int32_t(total);
}

QOString NodeManager::GetComments()
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    if (client.comments) {
        auto it = client.comments->find(Key(nodeName_));
        if (it != client.comments->end()) {
            return QOString(it->second.data(), it->second.size());
        }
    }
    return QOString();
}

void NodeManager::SetComments(const QOString& text)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    if (text.Length() != 0) {
        if (!client.comments) {
            client.comments = std::make_unique<std::map<std::string, std::string>>();
        }
        (*client.comments)[Key(nodeName_)] = Key(text);
        return;
    }
    if (client.comments) {
        client.comments->erase(Key(nodeName_));
        if (client.comments->empty()) {
            client.comments.reset();
        }
    }
}

QOString NodeManager::GetSiteName()
{
    return GroupOfNode(nodeName_);
}

void NodeManager::MarkTreeDirty()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (fields_.treeState != 2) {
        fields_.treeState = 1;
    }
}

RequestedObjects* NodeManager::RequestObjects(const Uint32Set* handles)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (!fields_.requested) {
        fields_.requested = std::make_unique<RequestedObjects>();
    }
    if (handles != nullptr) {
        for (const uint32_t handle : *handles) {
            fields_.requested->levels.emplace(handle, 1u);
        }
    }
    return fields_.requested.get();
}

void NodeManager::RequestHandleSet(const std::unordered_map<uint32_t, uint32_t>& levels)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (!fields_.requested) {
        fields_.requested = std::make_unique<RequestedObjects>();
    }
    for (const auto& [handle, level] : levels) {
        uint32_t& stored = fields_.requested->levels[handle];
        stored = std::max(stored, level);
    }
}

void NodeManager::AttachTreeRetrieval(TreeRetrievalThread* thread, uint32_t identifier)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    fields_.treeRetrieval = thread;
    fields_.treeRetrievalId = identifier;
}

void NodeManager::SetTreeRetryTime(uint32_t seconds)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    fields_.treeRetryTime = seconds;
}

// Listings.

void NodeManager::DiagSetup(std::ostream& os)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    os << nodeName_.Data() << ": setup parameters\n device type - " << fields_.deviceType.Data()
       << "\n serial number - " << fields_.serialNumber.Data() << "\n aggregate count - "
       << fields_.aggregateSetupCount;
}

void NodeManager::DiagTreeRequest(std::ostream& os)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    os << nodeName_.Data() << ": ";
    const uint32_t retry = fields_.treeRetryTime;
    if (fields_.treeRetrieval != nullptr) {
        if (retry == 4294967295u) {
            os << " abandoned " << fields_.treeRetrievalId << " (see system log)";
        } else {
            os << " awaiting response from " << fields_.treeRetrievalId;
        }
        return;
    }
    if (!fields_.requested && !fields_.retry) {
        os << "no tree requests pending";
        return;
    }
    const uint32_t now = ClientSecondsSince1970();
    if (now >= retry) {
        os << " awaiting next free request for " << (now - retry) << "s";
    } else if (retry == 4294967295u) {
        os << " tree request abandoned (see system log)";
    } else {
        os << " retry tree request in " << (retry - now) << "s";
    }
}

void NodeManager::WriteHandles(std::ostream& os, const RequestedObjects& table)
{
    std::vector<uint32_t> handles;
    for (const auto& [handle, level] : table.levels) {
        handles.push_back(handle);
    }
    std::sort(handles.begin(), handles.end());
    const auto flags = os.flags();
    os << std::hex;
    for (const uint32_t handle : handles) {
        os << ' ' << handle;
    }
    os.flags(flags);
}

void NodeManager::DiagRequestedObjects(std::ostream& os)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    os << nodeName_.Data() << ": requested kyrs";
    for (const auto* table : {fields_.retry.get(), fields_.requested.get(), fields_.inProgress.get()}) {
        if (table != nullptr) {
            os << "\n requestID:" << table->id;
            WriteHandles(os, *table);
        }
    }
}

const char* NodeManager::CleanTree::Name() const
{
    return kCleanTree;
}

const char* NodeManager::DirtyTree::Name() const
{
    return kDirtyTree;
}

const char* NodeManager::Refresh::Name() const
{
    return kRefresh;
}
