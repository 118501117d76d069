/*
 * Keeps one counted manager per node name and lets passes over the managers, or wake-ups for
 * waiting nodes, decide what goes out next: a poll, a ping or a tree retrieval. Requests report
 * back through ReceiveMessage, which sets the communication status and takes them off the pending
 * list. Objects asked for go from the requested table to inProgress as a retrieval takes them, and
 * to retry when it times out. A manager's own state is under its field lock and the shared tables
 * are under the client lock; code that needs both takes the field lock first.
 */
#include "NodeManager.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "ClientDiagnostics.h"
#include "ClientSettings.h"
#include "ClientSubsystem.h"
#include "KYRRequestManager.h"
#include "PollingControl.h"
#include "kyr/base/ObjectNumbers.h"
#include "network/MessagePasser.h"
#include "network/NOM.h"
#include "network/NodeGroups.h"
#include "nodes/mssngr.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/TimeConversion.h"

const char NodeManager::kCleanTree[] = "NodeManager::CleanTree";
const char NodeManager::kDirtyTree[] = "NodeManager::DirtyTree";
const char NodeManager::kRefresh[] = "NodeManager::Refresh";

namespace
{

// Numbers both the request tables and the tree retrievals, so an id seen in a listing is not
// shared between the two.
std::atomic<uint32_t> g_nextIdentifier{1};

struct WaitingNode
{
    std::string name;
    // When it was first held, for the order across sites.
    uint64_t since = 0;
};

struct WaitingPlace
{
    // The site it is held for; null when asked for objects.
    const SiteRecord* site = nullptr;
    // List iterators stay valid while other nodes come and go, so a node is taken out without a
    // search. The iterator dies with its element, which is why Unlist removes both together.
    std::list<WaitingNode>::iterator at;
};

// The client-wide tables and the watch switches; the lock is re-entrant.
struct ClientWide
{
    CriticalSectionDR lock;
    // Pointers to these records are kept in treeRequests, in the held queues and in the managers.
    // The container must therefore leave its elements where they are when others are added.
    std::map<std::string, SiteRecord> sites;
    // Its size is the number of retrievals running in the process, compared with
    // RP_MaxTreeRequests; runningTreeRequests in the site record is the same count for one site.
    // Both change together in EnterTreeRequest and ReleaseTreeRequest.
    std::unordered_map<const TreeRetrievalThread*, SiteRecord*> treeRequests;
    std::unique_ptr<std::map<std::string, std::string>> comments;
    // Holds just the nodes whose flags differ from defaultWatch; a node without an entry follows
    // the default. The map exists only while it has entries.
    std::unique_ptr<std::map<std::string, uint32_t>> watch;
    uint32_t defaultWatch = 0;
    std::vector<KYRRequestRef> pings;
    // Nodes to update as soon as the client thread can, not at the next pass: those
    // asked for objects, then those the retrieval limits hold, in the order first held.
    // A freed slot so reaches the next held node without a pass over every node.
    std::list<WaitingNode> asked;
    std::unordered_map<const SiteRecord*, std::list<WaitingNode>> held;
    // The sites with held nodes, by when their first one was held.
    std::set<std::pair<uint64_t, const SiteRecord*>> heldSites;
    std::unordered_map<std::string, WaitingPlace> waiting;
    uint64_t heldSerial = 0;
};

// Takes a node out of whichever queue holds it; the caller holds the client lock. The heldSites
// entry carries the serial of the queue's front, so it must change when the front goes. With
// serials 3 and 7 queued for a site, removing 3 replaces {3, site} by {7, site}, while removing 7
// leaves {3, site} alone.
void Unlist(ClientWide& client, std::unordered_map<std::string, WaitingPlace>::iterator place)
{
    const SiteRecord* site = place->second.site;
    if (site == nullptr) {
        client.asked.erase(place->second.at);
    } else {
        std::list<WaitingNode>& queue = client.held[site];
        if (place->second.at == queue.begin()) {
            client.heldSites.erase({queue.front().since, site});
            queue.pop_front();
            if (!queue.empty()) {
                client.heldSites.emplace(queue.front().since, site);
            }
        } else {
            queue.erase(place->second.at);
        }
        if (queue.empty()) {
            client.held.erase(site);
        }
    }
    client.waiting.erase(place);
}

ClientWide& Client()
{
    static ClientWide* client = new ClientWide; // outlives threads ending at exit
    return *client;
}

// Keys compare byte for byte, so names that differ just in case are separate entries in the
// registry and the client tables.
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
    // A clock set before 1970 gives 0, because converting a negative double to an unsigned integer
    // is undefined.
    return seconds < 0.0 ? 0 : uint32_t(seconds);
}

// Registry.

struct NodeManager::Reference::Entry
{
    std::atomic<uint32_t> count{0};
    // Tells this entry from a later one that has the same name or was allocated at the same
    // address.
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
    // Entries taken out so far: while it stays, every entry listed is still in.
    uint64_t removals = 0;
};

Registry& TheRegistry()
{
    // The registry is not destroyed at exit, so a reference released late in the process still
    // finds its lock.
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

// Takes over a count the caller has already raised and adds none itself.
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

// The argument is taken by value: after the swap it holds the old entry and releases it when it
// goes out of scope. Assigning a reference to itself therefore works.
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

// Drops one count. While others hold the entry this needs no lock; the release that brings the
// count to 0 takes the registry lock, checks again and removes the entry. The members are cleared
// first, so a second call does nothing.
void NodeManager::Reference::Reset()
{
    Entry* entry = std::exchange(entry_, nullptr);
    NodeManager* manager = std::exchange(manager_, nullptr);
    if (entry == nullptr) {
        return;
    }
    // Not the last: nothing more of the entry is needed.
    uint32_t count = entry->count.load();
    // A failed exchange reloads count, so the loop works with the current value and ends once it
    // is down to 1.
    while (count > 1) {
        if (entry->count.compare_exchange_weak(count, count - 1)) {
            return;
        }
    }
    // Read before the count drops: afterwards another releaser may delete the entry.
    const uint64_t serial = entry->serial;
    const std::string name = Key(manager->nodeName_);
    // A lookup may have raised the count since the loop ended. If it went from 1 to 2, this drop
    // leaves 1 and the entry now belongs to that other holder.
    if (entry->count.fetch_sub(1) != 1) {
        return;
    }
    // Runs between the count reaching 0 and the registry lock being taken, the gap in which a
    // lookup can still revive the entry.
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
            ++registry.removals;
        }
    }
    // Stopping and deleting happen after the registry lock is released, because Stop takes the
    // field and client locks. The entry is out of the map by now, so no lookup can reach it, and a
    // lookup with a factory makes a new manager for the name.
    if (gone != nullptr) {
        try {
            gone->manager->Stop();
        } catch (...) {
            // The entry goes whether or not its manager stopped cleanly.
        }
        delete gone;
    }
}

std::function<void()> NodeManager::releaseLatch_;

void NodeManager::SetReleaseLatchForTesting(std::function<void()> latch)
{
    releaseLatch_ = std::move(latch);
}

// Finds the node's manager or, given a factory, makes one; without a factory an unknown name gives
// an empty reference. Factory and Start run under the registry lock, so two callers cannot make
// two managers for one name. Neither may call Lookup again, as the mutex is not re-entrant. If one
// of them throws, the registry is unchanged.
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
    // Raised under the registry lock, so a releaser that has just reached 0 sees the new count in
    // its second check and leaves the entry in place.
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

// Lists the entries under the registry lock but updates the managers without it, so managers may
// come and go during a pass. The reference held around Update keeps that manager from being
// deleted meanwhile. A shutdown request ends the pass between two nodes.
void NodeManager::RunNodePass(bool fullPass)
{
    RefreshSettings();
    // The entries as listed; an entry is still the one listed while its serial matches.
    std::vector<std::pair<Reference::Entry*, uint64_t>> listed;
    Registry& registry = TheRegistry();
    uint64_t removals = 0;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        listed.reserve(registry.entries.size());
        for (const auto& [name, entry] : registry.entries) {
            listed.emplace_back(entry, entry->serial);
        }
        removals = registry.removals;
    }
    // Once an entry has gone, the ones still in, made again at each further removal.
    std::unordered_set<const Reference::Entry*> present;
    uint64_t presentAt = removals;
    // Counts down to 1 and gives the yield points below: with 25 entries the values 20 and 10 fall
    // on the sixth and the sixteenth, and no yield follows the last one.
    size_t countdown = listed.size();
    for (const auto& [entry, serial] : listed) {
        if (IsClientShutdownRequested()) {
            return;
        }
        Reference manager;
        {
            std::lock_guard<std::mutex> guard(registry.lock);
            if (registry.removals != presentAt) {
                present.clear();
                for (const auto& [name, in] : registry.entries) {
                    present.insert(in);
                }
                presentAt = registry.removals;
            }
            // Nothing went since the listing, or the entry is still in and not a new one
            // at the same address: a manager made during the pass waits for the next.
            if (registry.removals == removals || (present.count(entry) != 0 && entry->serial == serial)) {
                // The set is asked before the serial is read, because a listed pointer may belong
                // to an entry already deleted. The count is raised here since Reference takes it
                // over; a releaser that had reached 0 and is waiting for the registry lock then
                // finds 1 and keeps the entry.
                entry->count.fetch_add(1);
                manager = Reference(entry);
            }
        }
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

// Starts from the flags in force, the default included: with a default of 1, switching mask 2 on
// stores 3 for the node. Switching 2 off again gives 1, which equals the default, so the entry is
// removed and the node follows later changes of the default.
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
    // The names are copied first because SetWatchFlags may erase entries or free the whole map.
    // With a new default of 2, for example, a node whose flags become 2 loses its entry.
    std::vector<std::string> names;
    for (const auto& [name, flags] : *client.watch) {
        names.push_back(name);
    }
    for (const std::string& name : names) {
        SetWatchFlags(QOString(name.data(), name.size()), mask, on);
    }
}

uint32_t NodeManager::DefaultWatchFlags()
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    return client.defaultWatch;
}

// Makes the record on first use. The lock taken here covers just the search; code that reads or
// changes the record must hold the client lock itself.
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

// Gives back the retrieval's slot in both counts. A thread no longer in the table changes nothing
// and gives false, so the counts cannot drop twice when an abandoned retrieval, which still hangs
// on its manager, is released again by Stop.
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
    // The freed slot may start the next retrieval of the site.
    WakeClientPass();
    return true;
}

// Takes a slot but does not test the limits. Update tests them under the same hold of the client
// lock, so two managers cannot both take the last slot.
void NodeManager::EnterTreeRequest(const TreeRetrievalThread* thread, const QOString& site)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    SiteRecord& record = client.sites[Key(site)];
    record.runningTreeRequests += 1;
    client.treeRequests[thread] = &record;
}

// Lists this node to be updated soon: without a site among those asked for objects, with a site
// among those waiting for one of its slots. A node has one place at a time.
void NodeManager::NoteWaiting(const SiteRecord* site)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    std::string name = Key(nodeName_);
    auto place = client.waiting.find(name);
    if (site == nullptr) {
        // A held node asked for more objects keeps its place.
        if (place == client.waiting.end()) {
            client.asked.push_back(WaitingNode{name});
            client.waiting.emplace(std::move(name), WaitingPlace{nullptr, std::prev(client.asked.end())});
        }
        return;
    }
    // A node already held for this site keeps its position, so repeated updates do not send it to
    // the back. One listed as asked, or for another site, is moved to the end of this site's
    // queue.
    if (place != client.waiting.end()) {
        if (place->second.site == site) {
            return;
        }
        Unlist(client, place);
    }
    std::list<WaitingNode>& queue = client.held[site];
    queue.push_back(WaitingNode{name, ++client.heldSerial});
    if (queue.size() == 1) {
        client.heldSites.emplace(queue.front().since, site);
    }
    client.waiting.emplace(std::move(name), WaitingPlace{site, std::prev(queue.end())});
}

void NodeManager::ForgetWaiting(const std::string& name)
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    auto place = client.waiting.find(name);
    if (place != client.waiting.end()) {
        Unlist(client, place);
    }
}

// Updates waiting nodes one at a time until none is left that can be served. An asked node leaves
// its list before its update. A held node stays listed, and its own update takes it out once it
// gets past the limits.
void NodeManager::ServeWaitingNodes()
{
    ClientWide& client = Client();
    for (;;) {
        if (IsClientShutdownRequested()) {
            return;
        }
        std::string name;
        const SiteRecord* site = nullptr;
        {
            CriticalSectionDR::Acquire guard(client.lock);
            // Asked nodes are served even when no slot is free, since their update lists them as
            // held for their site if the limits stop them.
            if (!client.asked.empty()) {
                name = std::move(client.asked.front().name);
                client.asked.pop_front();
                client.waiting.erase(name);
            } else if (int64_t(client.treeRequests.size()) < RP_MaxTreeRequests) {
                // A site passed over runs its limit of the process's few retrievals: few are.
                for (const auto& [since, heldFor] : client.heldSites) {
                    // Sites come in the order in which their first node was held. If site A waits
                    // since serial 3 but is at its limit, and site B waits since 5 and is not, B's
                    // first node is taken.
                    if (heldFor->runningTreeRequests < RP_MaxTreeRequestsPerSite) {
                        site = heldFor;
                        name = client.held[heldFor].front().name;
                        break;
                    }
                }
            }
        }
        if (name.empty()) {
            return;
        }
        // Without a factory a removed manager is not made again just to be served. Its name must
        // leave the lists, or the loop would pick it over and over.
        const Reference manager = Lookup(QOString(name.data(), name.size()), nullptr);
        if (!manager) {
            ForgetWaiting(name);
            continue;
        }
        // The client lock is not held here: Update takes the field lock first, and the opposite
        // order could deadlock with another thread.
        manager->Update(false);
        if (site != nullptr) {
            CriticalSectionDR::Acquire guard(client.lock);
            auto place = client.waiting.find(name);
            // Still held with a slot free: it could not take one now (its update stopped
            // at the full receive queue); the next wake or pass offers it again.
            if (place != client.waiting.end() && place->second.site == site &&
                site->runningTreeRequests < RP_MaxTreeRequestsPerSite &&
                int64_t(client.treeRequests.size()) < RP_MaxTreeRequests) {
                return;
            }
        }
    }
}

size_t NodeManager::WaitingNodeCount()
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    return client.waiting.size();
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
    // If the class is not registered or cannot be created, the selector stays empty and the
    // manager is built all the same.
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
    // From the start: a poll that a register input has it send before the first tree
    // must still leave the pending list when it is answered.
    GetLockOwner()->AddView(this);
    if (IsNodeKnown()) {
        NotifyTreeDirty();
    }
}

// The pending list is copied and emptied under the locks, while the views are removed after both
// are released. The references in mine keep those requests alive until then.
void NodeManager::Stop()
{
    try {
        TreeRetrievalThread* thread = nullptr;
        std::vector<KYRRequestRef> mine;
        {
            CriticalSectionDR::Acquire guard(FieldLock());
            thread = fields_.treeRetrieval;
            mine.assign(fields_.pending.begin(), fields_.pending.end());
            fields_.pending.clear();
            ClientWide& client = Client();
            CriticalSectionDR::Acquire clientGuard(client.lock);
            auto gone = std::remove_if(client.pings.begin(), client.pings.end(),
                                       [this](const KYRRequestRef& ping) { return ping->HasView(this); });
            mine.insert(mine.end(), gone, client.pings.end());
            client.pings.erase(gone, client.pings.end());
            ForgetWaiting(Key(nodeName_));
        }
        ReleaseTreeRequest(thread);
        // Answers still on their way must not reach a manager that is gone.
        for (const KYRRequestRef& request : mine) {
            request->RemoveView(this);
        }
    } catch (...) {
        // Stop runs on removal and at shutdown and must not fail; what failed is left undone.
    }
}

// Accessors.

QOString NodeManager::GetNodeName()
{
    return nodeName_;
}

// Generates getters that return a copy made under the field lock. Two calls in a row may see
// different moments, so code that needs fields to agree must hold the lock across its reads.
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
    // Gives -1 while lastAliveTime is negative, the mark that no Alive status has been recorded.
    return fields_.lastAliveTime < 0.0 ? -1.0 : TickSeconds() - fields_.lastAliveTime;
}

double NodeManager::GetTimeSincePollSent()
{
    return TickSeconds() - GetLockOwner()->GetTime();
}

// The status is not stored but worked out from the running retrieval, the three tables and the
// retry time. Without a retrieval but with objects waiting, a retry time of 1000 gives Retrying at
// 990 and Blocked from 1000 on, when just a free slot is missing.
uint32_t NodeManager::GetRequestStatus()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (fields_.treeRetrieval != nullptr) {
        if (fields_.retry) {
            return TreeRequestStatus::Abandoned;
        }
        if (!fields_.requested && !fields_.inProgress) {
            return TreeRequestStatus::Processing;
        }
        return TreeRequestStatus::Requesting;
    }
    if (!fields_.requested && !fields_.retry) {
        return TreeRequestStatus::Ready;
    }
    if (ClientSecondsSince1970() >= fields_.treeRetryTime) {
        return TreeRequestStatus::Blocked;
    }
    // The mark is the largest uint32_t, so the comparison above has already failed for it and it
    // must be told apart from a real time here.
    if (fields_.treeRetryTime == 4294967295u) {
        return TreeRequestStatus::NeverRetried;
    }
    return TreeRequestStatus::Retrying;
}

const char* NodeManager::RequestStatusName(uint32_t code)
{
    switch (code) {
// The cases come from the status list, so a status added there gets its text here without a change
// to this function.
#define QEL_TREE_REQUEST_STATUS_CASE(code, name, text)                                                                 \
    case TreeRequestStatus::name:                                                                                      \
        return text;
        QEL_TREE_REQUEST_STATUSES(QEL_TREE_REQUEST_STATUS_CASE)
#undef QEL_TREE_REQUEST_STATUS_CASE
    default:
        return "unknown";
    }
}

// Negative while the retry is still ahead: a retry time of 1000 gives -10 at 990 and 15 at 1015.
// The special values 0 and 4294967295 are returned as they are, not as differences.
double NodeManager::GetRequestUpdateTime()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    const uint32_t retry = fields_.treeRetryTime;
    if (retry != 0 && retry != 4294967295u) {
        return double(ClientSecondsSince1970()) - double(retry);
    }
    return double(retry);
}

// Adds up the three tables, so a handle present in two of them counts twice: 2 in retry and 3 in
// requested give 5. A table without handles, as RequestObjects makes for null, gives -1 to tell it
// from no request at all.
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

// An empty text removes the comment. The table is keyed by node name and Stop does not touch it,
// so a comment outlives its manager and is seen by a later one of the same name.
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

// The kept answer is good while the directory's generation is unchanged; otherwise the directory
// is asked again.
QOString NodeManager::GetSiteName()
{
    const uint64_t generation = NOM::Generation();
    {
        std::lock_guard<std::mutex> guard(answersLock_);
        if (answers_.generation == generation) {
            return answers_.site;
        }
    }
    return AskDirectory(generation).site;
}

NodeManager::DirectoryAnswers NodeManager::AskDirectory(uint64_t generation)
{
    // Asked with no lock held: the directory may load on its first use. Asked after
    // the generation was read, so an answer is never kept longer than its maps.
    DirectoryAnswers fresh{generation, IsKnownNode(nodeName_), GroupOfNode(nodeName_)};
    // Packs the generation and the known flag into one atomic value, so IsNodeKnown can read a
    // matching pair without a lock. Generation 5 with a known node gives 11: shifted right it is 5
    // again, and the low bit is 1.
    knownAt_.store(generation << 1 | (fresh.known ? 1u : 0u), std::memory_order_release);
    std::lock_guard<std::mutex> guard(answersLock_);
    answers_ = fresh;
    return fresh;
}

// Remembers the last record to spare a search of the table on each update. The cached pointer and
// name have no lock of their own; Update calls this with the field and client locks held.
SiteRecord& NodeManager::SiteRecordOfSite(const QOString& site)
{
    if (siteRecord_ == nullptr || site != recordSite_) {
        // Records are never taken out of the table: the address stays good.
        siteRecord_ = &SiteRecordFor(site);
        recordSite_ = site;
    }
    return *siteRecord_;
}

// DirtyScheduled means Update has already acted on the change. Setting Dirty again would make it
// cancel and schedule the retrieval a second time.
void NodeManager::MarkTreeDirty()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (fields_.treeState != TreeState::DirtyScheduled) {
        fields_.treeState = TreeState::Dirty;
    }
}

// A null set still makes the table, and an empty table is enough for Update to start a retrieval.
// Emplacing keeps a level already stored, so a handle asked for at level 3 stays at 3. The
// returned table remains the manager's.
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
        if ((WatchFlags() & 2) != 0) {
            // A table of its own, so the line shows the handles of this call and not those still
            // waiting from earlier ones.
            RequestedObjects asked;
            for (const uint32_t handle : *handles) {
                asked.levels.emplace(handle, 1u);
            }
            RHCSTimeStampedDiagStream stream;
            stream << nodeName_.Data() << ": requesting kyrs:";
            WriteHandles(stream, asked);
        }
    }
    NoteWaiting(nullptr);
    WakeClientPass();
    return fields_.requested.get();
}

// Keeps the highest level asked for: a new handle starts at 0, a request for 3 stores 3, and a
// later one for 2 leaves it at 3.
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
    NoteWaiting(nullptr);
    WakeClientPass();
}

// Does not enter the retrieval in the client's table, so by itself this takes no slot; a caller
// that wants it counted must also call EnterTreeRequest.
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
    // An abandoned retrieval stays attached with the retry time at its largest value, so the
    // pointer alone does not mean that an answer is still awaited.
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

// Sorted because the table has no order of its own. The stream's flags are restored, or the
// request ids that DiagRequestedObjects writes next would come out in hexadecimal.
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

// Update and the request notifications.

bool NodeManager::IsNodeKnown()
{
    const uint64_t generation = NOM::Generation();
    const uint64_t kept = knownAt_.load(std::memory_order_acquire);
    if (kept >> 1 == generation) {
        return (kept & 1u) != 0;
    }
    return AskDirectory(generation).known;
}

void NodeManager::WatchLine(uint32_t bit, const std::string& text)
{
    if ((WatchFlags() & bit) != 0) {
        RHCSTimeStampedDiagStream stream;
        stream << nodeName_.Data() << text;
    }
}

namespace
{

// A negative value means the connection is asked; 0 or more replaces its count.
std::atomic<int64_t> g_receiveQueueForTesting{-1};

// The result is ignored: what matters is that the request ends, which tells that the node answers
// and that whatever was queued before it is not coming.
class PingStatement : public ClientStatement
{
public:
    PingStatement() : ClientStatement(2, Method::KYR_read_class) {}
    void Deliver(uint32_t, uint32_t, PICType*, PICType*) override {}
};

bool InList(const std::deque<KYRRequestRef>& list, const KYRRequest* request)
{
    return std::any_of(list.begin(), list.end(), [request](const KYRRequestRef& r) { return r.Get() == request; });
}

bool InPings(const std::vector<KYRRequestRef>& pings, const KYRRequest* request)
{
    return std::any_of(pings.begin(), pings.end(), [request](const KYRRequestRef& r) { return r.Get() == request; });
}

} // namespace

void NodeManager::SetReceiveQueueCountForTesting(int64_t count)
{
    g_receiveQueueForTesting = count;
}

// Full from 100 messages on, so 99 is not; without a connection the queue counts as not full.
bool NodeManager::IsReceiveQueueFull()
{
    const int64_t forTesting = g_receiveQueueForTesting;
    if (forTesting >= 0) {
        return forTesting >= 100;
    }
    MessagePasser* connection = NodeMessenger::Connection();
    return connection != nullptr && connection->ReceiveQueueCount() >= 100;
}

size_t NodeManager::PingCount()
{
    ClientWide& client = Client();
    CriticalSectionDR::Acquire guard(client.lock);
    return client.pings.size();
}

KYRRequestRef NodeManager::NewAttachedRequest()
{
    KYRRequestRef request(NewRequest());
    request->AddView(this);
    return request;
}

// Null is accepted, since Update passes on whatever the overdue check gave. The request is listed
// before it is sent, so an answer finds it in the pending list.
void NodeManager::QueueRequest(KYRRequest* request)
{
    if (request == nullptr) {
        return;
    }
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        fields_.pending.emplace_back(request);
    }
    KYRRequestManager::Queue(request);
}

// Takes one step for the node, queueing at most one request or starting one retrieval itself. The
// order decides: a running retrieval, then a late pending request, the slot limits, an overdue
// poll, a waiting tree request and last the ordinary poll. A full pass also notifies the views
// with Refresh.
void NodeManager::Update(bool fullPass)
{
    const bool known = IsNodeKnown();
    if (fullPass) {
        if (!known) {
            CriticalSectionDR::Acquire guard(FieldLock());
            fields_.commStatus = RequestStatus::DoesNotExist;
        }
        Refresh message(this, nodeName_);
        Notify(&message);
    }
    bool madeDirty = false;
    if (known) {
        CriticalSectionDR::Acquire guard(FieldLock());
        if (fields_.treeState == TreeState::Dirty) {
            RHCSTimeStampedDiagStream stream;
            stream << nodeName_.Data() << ": TREE IS DIRTY!!! SetupDirty";
            fields_.treeState = TreeState::DirtyScheduled;
            madeDirty = true;
        }
    }
    // The state was changed under the lock, but the views are told after its release, as they run
    // code of their own.
    if (madeDirty) {
        NotifyTreeDirty();
        DirtyTree message(this);
        Notify(&message);
        CriticalSectionDR::Acquire guard(FieldLock());
        TreeRetrievalThread* running = fields_.treeRetrieval;
        // Ends a running retrieval and sets the retry 10 seconds ahead. With none running, null
        // matches the null field, so the delay still takes effect. Reading the pointer under the
        // same lock keeps the two equal.
        TreeRequestTimedOut(10, running != nullptr ? "Configuration changed while uploading tree" : "", running);
        // Makes sure there is a table, since without one no retrieval would start once the delay
        // is over.
        RequestObjects(nullptr);
    }
    // Comes before the calls to ForgetWaiting, so a node held for a slot keeps its place in the
    // queue.
    if (IsReceiveQueueFull()) {
        return;
    }

    CriticalSectionDR::Acquire guard(FieldLock());
    KYRRequest* poll = GetLockOwner();
    // The poll's time cannot move while the field lock, its lock, is held: one reading
    // of the clock serves both of its checks.
    const double pollNow = TickSeconds();
    KYRRequest* toSend = nullptr;
    // A poll whose statements changed while it was pending is dropped from the list. Otherwise the
    // stale entry would count as a poll under way and hold back the new one.
    if (poll->IsChanged() && InList(fields_.pending, poll)) {
        fields_.pending.erase(std::find_if(fields_.pending.begin(), fields_.pending.end(),
                                           [poll](const KYRRequestRef& r) { return r.Get() == poll; }));
        WriteClientOutputLine("\t!!!!! RECREATING POLLING REQUEST ", nodeName_);
    }
    const bool pollPending = InList(fields_.pending, poll);
    // While a retrieval runs, nothing but an overdue poll is sent, and the node gives up its place
    // among the waiting ones.
    if (fields_.treeRetrieval != nullptr) {
        ForgetWaiting(Key(nodeName_));
        if (known && !pollPending) {
            toSend = SendOverdueRequest();
        }
        QueueRequest(toSend);
        return;
    }
    ClientWide& client = Client();
    if (!fields_.pending.empty()) {
        KYRRequest* newest = fields_.pending.back().Get();
        // The newest request decides. An ordinary one past the late threshold is followed by a
        // ping; a ping past the expired threshold sets the status Late and is followed by another.
        // A negative age, when the clock has stepped back, counts as late too.
        const double age = TickSeconds() - newest->GetTime();
        CriticalSectionDR::Acquire clientGuard(client.lock);
        const bool isPing = InPings(client.pings, newest);
        bool ping = false;
        if (isPing) {
            if (age > RP_ExpiredProgramThreshold_s || age < 0.0) {
                SetCommStatus(RequestStatus::Late);
                ping = true;
            }
        } else if (age > RP_LateProgramThreshold_s || age < 0.0) {
            ping = true;
        }
        if (ping || isPing || pollPending) {
            ForgetWaiting(Key(nodeName_));
        }
        if (ping) {
            WriteClientOutputLine("\t!!!!! PINGING ", nodeName_);
            KYRRequestRef request = NewAttachedRequest();
            request->AddStatement(std::make_unique<PingStatement>(), this);
            request->SetAttributes(newest->GetAttributes());
            // Entered before it is queued, because RetireRequest tells a ping from an ordinary
            // request by this list.
            client.pings.push_back(request);
            QueueRequest(request.Get());
            return;
        }
        if (isPing || pollPending) {
            return;
        }
    }
    {
        // The client lock is held from the test of the limits to EnterTreeRequest, so the slot
        // found free is still free when it is taken.
        CriticalSectionDR::Acquire clientGuard(client.lock);
        SiteRecord& site = SiteRecordOfSite(GetSiteName());
        const bool siteBusy = site.runningTreeRequests >= RP_MaxTreeRequestsPerSite;
        if (siteBusy || int64_t(client.treeRequests.size()) >= RP_MaxTreeRequests) {
            // Passes come many a second for every held node: the line tells only of a
            // change of why it is held.
            const uint8_t reason = siteBusy ? 1 : 2;
            if (reason != fields_.heldReason) {
                fields_.heldReason = reason;
                const std::string text = std::string(" \t!!!") + nodeName_.Data() +
                                         (siteBusy ? ": SITE IS BUSY" : ": DEVICE HAS MANY TREE REQUESTS");
                WriteClientOutputLine(text.c_str(), QOString());
            }
            // This return also keeps back both kinds of poll, which come further down.
            NoteWaiting(&site);
            return;
        }
        fields_.heldReason = 0;
        ForgetWaiting(Key(nodeName_));
        if (known) {
            toSend = SendOverdueRequestAt(pollNow);
            if (toSend != nullptr) {
                QueueRequest(toSend);
                return;
            }
        }
        if (fields_.requested || fields_.retry) {
            const uint32_t now = ClientSecondsSince1970();
            // After a timeout at 1000 with 10 seconds the retry time is 1010, and the retrieval
            // starts at 1011. Storing now on a start prevents a second one within the same second.
            // With the retry time at 4294967295 the test fails, so an abandoned request does not
            // restart.
            if (now > fields_.treeRetryTime) {
                fields_.treeRetryTime = now;
                TreeRetrievalThread* thread = NewTreeRetrieval();
                fields_.treeRetrieval = thread;
                fields_.treeRetrievalId = g_nextIdentifier++;
                EnterTreeRequest(thread, GetSiteName());
            }
            return;
        }
    }
    // The ordinary poll waits until nothing is pending, even if what is pending is not yet late.
    if (!known || !fields_.pending.empty()) {
        return;
    }
    if (poll->IsChanged() || IsPollDueAt(PollingIntervalFor(nodeName_), pollNow)) {
        poll->SetAttributes(PollAttributes(false));
        QueueRequest(poll);
    }
}

// Without a polling control, or with an answer below 1, the configured period is used. The upper
// limit applies to both sources.
int32_t NodeManager::PollingIntervalFor(const QOString& node)
{
    int32_t interval = 0;
    if (const IRefPtr<IPollingControl> control = CurrentPollingControl(); control.Get() != nullptr) {
        interval = control->GetPollingInterval(node);
    }
    if (interval < 1) {
        interval = RP_PollingPeriod_s;
    }
    return std::min<int32_t>(interval, RP_MaxPollingPeriod_s);
}

bool NodeManager::IsPollDue(int32_t thresholdSeconds)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return IsPollDueAt(thresholdSeconds, TickSeconds());
}

bool NodeManager::IsPollDueAt(int32_t thresholdSeconds, double now)
{
    KYRRequest* poll = GetLockOwner();
    // Counts the poll's statements beyond one basic one and those for device type and serial
    // number. With 3 statements and both handles set, own is 0 and a threshold of 60 becomes 300;
    // with 5 it is 2 and 60 stands. A node that cannot be sent to also waits at least 300 seconds.
    int64_t own = int64_t(poll->StatementCount()) - 1;
    own -= fields_.deviceTypeHandle != 0 ? 1 : 0;
    own -= fields_.serialNumberHandle != 0 ? 1 : 0;
    double threshold = thresholdSeconds;
    if (own == 0 || fields_.commStatus == RequestStatus::CannotSend) {
        threshold = std::max(threshold, 300.0);
    }
    const double age = now - poll->GetTime();
    return age > threshold || age < 0.0;
}

KYRRequest* NodeManager::SendOverdueRequest()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    return SendOverdueRequestAt(TickSeconds());
}

// Queues nothing itself: it prepares the poll and returns it for the caller to queue, or returns
// null. In state SetupLearned the poll is due whatever its age; in SetupUnknown it is held back.
// The caller holds the field lock.
KYRRequest* NodeManager::SendOverdueRequestAt(double now)
{
    if (fields_.treeState == TreeState::SetupUnknown) {
        return nullptr;
    }
    if (fields_.treeState != TreeState::SetupLearned && !IsPollDueAt(RP_MaxPollingPeriod_s, now)) {
        return nullptr;
    }
    WriteClientOutputLine("\tSENDING OVERDUE POLLING REQUEST ", nodeName_);
    KYRRequest* poll = GetLockOwner();
    poll->SetAttributes(PollAttributes(true));
    return poll;
}

// Changes the caller's values in place, and setting 0 leaves them as passed in. Settings outside
// the range are clamped, so 9 acts as 6. An overdue poll starts from 1 and 3; setting 2 makes that
// 4 and 0.
void NodeManager::PollAttributesFor(uint32_t& frequency, uint32_t& priority, bool overdue)
{
    const int32_t setting = std::clamp<int32_t>(
        overdue ? ProgPriorityPumpHostOverdue_0To6.load() : ProgPriorityPumpHostPoll_0To6.load(), 0, 6);
    switch (setting) {
    case 1:
        frequency = 3;
        priority = 0;
        break;
    case 2:
        frequency = 4;
        priority = 0;
        break;
    case 3:
        frequency = 5;
        priority = 0;
        break;
    case 4:
    case 5:
        frequency = 1;
        priority = 0;
        break;
    case 6:
        frequency = 0;
        priority = 6;
        break;
    default:
        break;
    }
}

ProgramAttributes NodeManager::PollAttributes(bool overdue)
{
    uint32_t frequency = overdue ? 1 : 3;
    uint32_t priority = overdue ? 3 : 1;
    PollAttributesFor(frequency, priority, overdue);
    return ProgramAttributes(0, frequency, 2, 0, 2, priority, 1, 2, nullptr, nullptr);
}

void NodeManager::ReceiveMessage(PTModel*, PTModel::Message* message)
{
    const char* name = message->Name();
    // Names are compared by address, so a message must return the constant itself and not an equal
    // text. This filter is also what makes the cast to a request message below valid.
    if (name != KYRRequest::kStartOfRequest && name != KYRRequest::kCannotSend && name != KYRRequest::kFailure &&
        name != KYRRequest::kEndOfRequest) {
        return;
    }
    KYRRequest* request = static_cast<KYRRequest::Message*>(message)->Request();
    if (name == KYRRequest::kStartOfRequest) {
        const uint16_t status = GetCommStatus();
        if (request == GetLockOwner() &&
            (status == RequestStatus::Alive || status == RequestStatus::Expired || status == RequestStatus::Late)) {
            NoteUpdateCompleted();
        }
    } else if (name == KYRRequest::kCannotSend) {
        SetCommStatus(RequestStatus::CannotSend);
        // SetCommStatus clears this text as soon as a status other than CannotSend arrives.
        SetComments(static_cast<KYRRequest::CannotSend*>(message)->GetText());
        RetireRequest(request);
    } else if (name == KYRRequest::kFailure) {
        SetCommStatus(KYRRequest::StatusOfProgramError(static_cast<KYRRequest::Failure*>(message)->Code()));
        RetireRequest(request);
    } else if (name == KYRRequest::kEndOfRequest) {
        SetCommStatus(RequestStatus::Alive);
        // The poll keeps the view it got in Start, because the same request is sent again and
        // again; other requests are done after one answer.
        if (request != GetLockOwner()) {
            // Keeps the request alive while its views are changed.
            const KYRRequestRef hold(request);
            request->RemoveView(this);
            RetireRequest(request);
        } else {
            if (nodeName_ != KYRProgram::LocalNodeName()) {
                RHCSTimeStampedDiagStream stream;
                stream << "\tPolling Update for " << nodeName_.Data();
            }
            RetireRequest(request);
        }
    }
}

// Takes an answered or failed request off the lists and tells whether it was pending. For a ping,
// requests queued before it go too, as their answers did not come: with poll, A, ping pending, two
// are lost and the status becomes Expired, replacing the Alive that ReceiveMessage has just set.
// An ordinary request removes just itself.
bool NodeManager::RetireRequest(KYRRequest* request)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    ClientWide& client = Client();
    CriticalSectionDR::Acquire clientGuard(client.lock);
    auto ping = std::find_if(client.pings.begin(), client.pings.end(),
                             [request](const KYRRequestRef& r) { return r.Get() == request; });
    if (ping != client.pings.end()) {
        // Keeps the request alive while both lists drop their references to it.
        const KYRRequestRef hold = *ping;
        client.pings.erase(ping);
        bool found = false;
        bool others = false;
        while (!fields_.pending.empty() && !found) {
            found = fields_.pending.front().Get() == request;
            others = others || !found;
            fields_.pending.pop_front();
        }
        if (others) {
            SetCommStatus(RequestStatus::Expired);
        }
        return found;
    }
    auto it = std::find_if(fields_.pending.begin(), fields_.pending.end(),
                           [request](const KYRRequestRef& r) { return r.Get() == request; });
    if (it == fields_.pending.end()) {
        return false;
    }
    fields_.pending.erase(it);
    return true;
}

namespace
{

// A status that says the node cannot be reached, as the communications server reports it.
bool Unreachable(uint16_t status)
{
    return status == RequestStatus::Timeout || status == RequestStatus::SiteNotConnected ||
           status == RequestStatus::CannotSend || status == RequestStatus::SiteNotResponding ||
           status == RequestStatus::DoesNotExist;
}

} // namespace

void NodeManager::SetCommStatus(uint16_t status)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    const uint16_t before = fields_.commStatus;
    if (status == RequestStatus::Alive) {
        ClientWide& client = Client();
        CriticalSectionDR::Acquire clientGuard(client.lock);
        const double now = TickSeconds();
        fields_.lastAliveTime = now;
        SiteRecordFor(GetSiteName()).lastAliveTime = now;
        // An answer does not clear a password problem: the alive times move on, but these two
        // statuses stay until another status than Alive is set.
        if (fields_.commStatus != RequestStatus::InvalidPassword &&
            fields_.commStatus != RequestStatus::PasswordChanged) {
            fields_.commStatus = RequestStatus::Alive;
        }
    } else {
        fields_.commStatus = status;
    }
    if (fields_.commStatus != RequestStatus::CannotSend) {
        SetComments(QOString());
    }
    // The console says a node that stops answering, and one that answers again.
    if (before == RequestStatus::Alive && Unreachable(fields_.commStatus)) {
        const std::string text = std::string("\tOFF LINE (") + KYRRequest::StatusName(fields_.commStatus).Data() + ") ";
        WriteClientOutputLine(text.c_str(), nodeName_);
    } else if (Unreachable(before) && fields_.commStatus == RequestStatus::Alive) {
        WriteClientOutputLine("\tBACK ON LINE ", nodeName_);
    }
}

void NodeManager::NoteUpdateCompleted()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    const double now = TickSeconds();
    // A time of -1 marks that no update has been seen; the first one gives a starting point but no
    // interval.
    if (fields_.lastUpdateTime == -1.0) {
        fields_.lastUpdateTime = now;
        return;
    }
    const double d = now - fields_.lastUpdateTime;
    double& average = fields_.averageUpdateInterval;
    // The old average weighs four parts to one: 60 with a new interval of 70 gives 62. A change of
    // more than 30 seconds starts afresh, so an interval of 100 replaces 60 at once. A negative
    // average means none yet.
    average = (average < 0.0 || std::fabs(average - d) > 30.0) ? d : (4.0 * average + d) / 5.0;
    fields_.lastUpdateTime = now;
    ClientWide& client = Client();
    CriticalSectionDR::Acquire clientGuard(client.lock);
    double& site = SiteRecordFor(GetSiteName()).averageUpdateInterval;
    // The same smoothing for the site, fed with the node's average and with a limit of 10: 60 and
    // 62 give 60.4, while 60 and 100 give 100.
    site = (site < 0.0 || std::fabs(site - average) > 10.0) ? average : (4.0 * site + average) / 5.0;
}

// Hands the retrieval its next table, the one left from a timeout before newer requests. Moving it
// in frees the previous table, so the pointer from the last call is no longer valid. Null means
// the thread is no longer this node's or nothing is left; in the latter case the slot is given
// back and the retrieval detached.
RequestedObjects* NodeManager::TakeRequestedObjects(TreeRetrievalThread* thread)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (thread != fields_.treeRetrieval) {
        return nullptr;
    }
    if (fields_.retry) {
        fields_.inProgress = std::move(fields_.retry);
    } else {
        fields_.inProgress = std::move(fields_.requested);
    }
    if (!fields_.inProgress) {
        WatchLine(1, ": tree request " + std::to_string(fields_.treeRetrievalId) + " complete");
        ReleaseTreeRequest(thread);
        fields_.treeRetrieval = nullptr;
        ClientWide& client = Client();
        CriticalSectionDR::Acquire clientGuard(client.lock);
        fields_.treeRetryTime = ClientSecondsSince1970();
    }
    return fields_.inProgress.get();
}

// Detaches the retrieval and sets the next try: called at 1000 with 10 seconds, it stores 1010.
// Its unfinished table becomes the retry table and is served first next time. A report from a
// thread that is no longer the node's is ignored.
void NodeManager::TreeRequestTimedOut(uint32_t seconds, const QOString& comment, TreeRetrievalThread* thread)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (thread != fields_.treeRetrieval) {
        return;
    }
    WatchLine(1, ": tree request " + std::to_string(fields_.treeRetrievalId) + " timed out. \tRetry in " +
                     std::to_string(seconds) + "s");
    ClientWide& client = Client();
    CriticalSectionDR::Acquire clientGuard(client.lock);
    ReleaseTreeRequest(thread);
    fields_.treeRetrieval = nullptr;
    fields_.treeRetryTime = ClientSecondsSince1970() + seconds;
    if (fields_.inProgress) {
        fields_.retry = std::move(fields_.inProgress);
    }
    SetComments(comment);
}

// Gives back the slot but leaves the retrieval attached, so Update keeps taking its running branch
// and starts no other. A later change that marks the tree dirty ends this, as Update then calls
// TreeRequestTimedOut with the same thread, which detaches it and sets a real retry time.
void NodeManager::TreeRequestAbandoned(const QOString& comment, TreeRetrievalThread* thread)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (thread != fields_.treeRetrieval) {
        return;
    }
    ClientWide& client = Client();
    CriticalSectionDR::Acquire clientGuard(client.lock);
    ReleaseTreeRequest(thread);
    fields_.treeRetryTime = 4294967295u;
    SetComments(comment);
}
