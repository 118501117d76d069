// The client's model of one node: its setup, the state of its object tree, its
// communication status, polling statistics, the objects coordinators asked for and
// the requests on their way to it. One per node name, through the registry; its
// views are coordinators, register inputs and the diagnostics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <suite/DataSelector.h>
#include <suite/ServerConfiguration.h>

#include "KYRRequest.h"
#include "nodes/ptmodel.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"

class TreeRetrievalThread;
class ObjList;

// A table of requested objects: handle -> level, with an identifier for listings.
struct RequestedObjects
{
    RequestedObjects();
    uint32_t id;
    std::unordered_map<uint32_t, uint32_t> levels;
};

// What the client keeps per site, under the client-wide lock.
struct SiteRecord
{
    double lastAliveTime = -1.0;
    double averageUpdateInterval = -1.0;
    int32_t runningTreeRequests = 0;
};

// A node's tree state (NodeManager's treeState).
namespace TreeState
{
constexpr uint16_t SetupUnknown = 0;
constexpr uint16_t Dirty = 1;
constexpr uint16_t DirtyScheduled = 2; // dirty, a tree request is scheduled
constexpr uint16_t Clean = 3; // polling
constexpr uint16_t SetupLearned = 4; // the first poll is pending
} // namespace TreeState

// The status of a node's tree request (NodeManager::GetRequestStatus):
// STATUS(code, name, text), the text NodeManager::RequestStatusName gives.
// clang-format off
#define QEL_TREE_REQUEST_STATUSES(STATUS) \
    STATUS(0, Ready, "ready") \
    STATUS(1, Requesting, "requesting") \
    STATUS(2, Abandoned, "abandoned") \
    STATUS(3, Processing, "processing") \
    STATUS(4, Retrying, "retrying") \
    STATUS(5, Blocked, "blocked")
// clang-format on

namespace TreeRequestStatus
{
#define QEL_TREE_REQUEST_STATUS_CONSTANT(code, name, text) constexpr uint32_t name = code;
QEL_TREE_REQUEST_STATUSES(QEL_TREE_REQUEST_STATUS_CONSTANT)
#undef QEL_TREE_REQUEST_STATUS_CONSTANT
// No retry is due ever; named "unknown".
constexpr uint32_t NeverRetried = 65535;
} // namespace TreeRequestStatus

class NodeManager : public PTModel, public PTView
{
public:
    class CleanTree : public PTModel::Message
    {
    public:
        CleanTree(NodeManager* manager, const ObjList* objects, const RequestedObjects* requested, const QOString& node)
            : PTModel::Message(manager), objects_(objects), requested_(requested), node_(node)
        {
        }
        const char* Name() const override;
        const ObjList* Objects() const { return objects_; }
        const RequestedObjects* Requested() const { return requested_; }
        QOString GetNodeName() const { return node_; }

    private:
        const ObjList* objects_;
        const RequestedObjects* requested_;
        QOString node_;
    };
    class DirtyTree : public PTModel::Message
    {
    public:
        using PTModel::Message::Message;
        const char* Name() const override;
    };
    class Refresh : public PTModel::Message
    {
    public:
        Refresh(NodeManager* manager, const QOString& node) : PTModel::Message(manager), node_(node) {}
        const char* Name() const override;
        QOString GetNodeName() const { return node_; }

    private:
        QOString node_;
    };
    static const char kCleanTree[]; // "NodeManager::CleanTree", compared by identity
    static const char kDirtyTree[]; // "NodeManager::DirtyTree", compared by identity
    static const char kRefresh[]; // "NodeManager::Refresh", compared by identity

    // A counted registry entry; the last release takes the entry out (unless a lookup
    // raised the count again meanwhile), stops and deletes the manager.
    class Reference
    {
    public:
        Reference() = default;
        Reference(const Reference& other);
        Reference(Reference&& other) noexcept;
        Reference& operator=(Reference other) noexcept;
        ~Reference();
        NodeManager* Get() const { return manager_; }
        NodeManager* operator->() const { return manager_; }
        explicit operator bool() const { return manager_ != nullptr; }
        void Reset();

        struct Entry;

    private:
        friend class NodeManager;
        explicit Reference(Entry* entry);
        Entry* entry_ = nullptr;
        NodeManager* manager_ = nullptr;
    };

    using Factory = NodeManager* (*)(const QOString& node);

    // The node's manager; with a factory a missing one is made and started first.
    // Empty without entry and factory. A factory's or Start's exception passes on and
    // leaves no entry.
    static Reference Lookup(const QOString& node, Factory factory);
    // The server's own node, and every other node.
    static Reference FindLocal(const QOString& node);
    static Reference FindRemote(const QOString& node);
    static NodeManager* CreateLocal(const QOString& node);
    static NodeManager* CreateRemote(const QOString& node);
    static QOStringSet ListNodeNames();

    // Settings all node managers obey.
    static HRESULT CreateSettingsObject(IServerSettingsPtr& holder);
    static void RefreshSettings();

    // One pass over every registered manager, with no lock held while one updates.
    static void RunNodePass(bool fullPass);
    // Updates the nodes asked for objects since their last update, then, while slots are
    // free, the nodes the retrieval limits held: the first held of the sites with a free
    // slot. Stops early when a held node given a slot keeps waiting.
    static void ServeWaitingNodes();
    // Nodes that ServeWaitingNodes would visit, had their sites slots.
    static size_t WaitingNodeCount();

    // Watch switches: 1 tree requests, 2 requested and received objects, 4 setup.
    static uint32_t WatchFlagsOfNode(const QOString& node);
    static void SetWatchFlags(const QOString& node, uint32_t mask, bool on);
    static void SetWatchFlagsForAll(uint32_t mask, bool on);
    static uint32_t DefaultWatchFlags();
    // Runs the function for the manager of each named node (words split at blanks),
    // or, without names, of every registered node; a node without manager gets null.
    // Without names true when every call was; with names the last call's result.
    static bool ForEachDiagTarget(const QOString& targets, const std::function<bool(NodeManager* manager)>& function);

    // Client-wide, under the client-wide lock.
    static SiteRecord& SiteRecordFor(const QOString& site);
    static SiteRecord* FindTreeRequest(const TreeRetrievalThread* thread);
    static bool ReleaseTreeRequest(const TreeRetrievalThread* thread);
    // Tree requests running in the process.
    static size_t RunningTreeRequests();

    explicit NodeManager(const QOString& node);
    ~NodeManager() override;

    virtual void Start();
    virtual void Stop();
    virtual void Update(bool fullPass);
    // Tell whoever watches the network's trees that this node's tree is dirty.
    virtual void NotifyTreeDirty() = 0;
    // The node's polling request, whose lock is the manager's field lock.
    virtual KYRRequest* GetLockOwner() = 0;
    virtual KYRRequest* NewRequest() = 0;
    virtual TreeRetrievalThread* NewTreeRetrieval() = 0;

    // The request notifications of the node's requests.
    void Update(PTModel* model, PTModel::Message* message) final { ReceiveMessage(model, message); }
    void ReceiveMessage(PTModel* model, PTModel::Message* message);

    // A new request for the node with this manager attached as a view.
    KYRRequestRef NewAttachedRequest();
    // Into the pending list, then to the request manager; re-enters the field lock.
    void QueueRequest(KYRRequest* request);
    bool RetireRequest(KYRRequest* request);
    void SetCommStatus(uint16_t status);
    void NoteUpdateCompleted();
    bool IsPollDue(int32_t thresholdSeconds);
    static int32_t PollingIntervalFor(const QOString& node);
    // The polling request with the overdue attributes, or null when not overdue.
    KYRRequest* SendOverdueRequest();
    // The poll frequency and program priority of a poll; the caller's defaults stay
    // for setting 0.
    static void PollAttributesFor(uint32_t& frequency, uint32_t& priority, bool overdue);
    static ProgramAttributes PollAttributes(bool overdue);

    // Reports of the tree retrieval; each does nothing unless the thread is the
    // current one (null matches when none runs).
    RequestedObjects* TakeRequestedObjects(TreeRetrievalThread* thread);
    void TreeRequestTimedOut(uint32_t seconds, const QOString& comment, TreeRetrievalThread* thread);
    void TreeRequestAbandoned(const QOString& comment, TreeRetrievalThread* thread);
    // A retrieved batch: the setup is read from the list (null when the node has no
    // tree), CleanTree posted and the batch freed.
    void TreeRetrieved(const ObjList* objects, RequestedObjects* table, TreeRetrievalThread* thread);

    // Reads the setup values from a retrieved list, moves the tree state and keeps the
    // setup reads of the polling request in step with the setup handles.
    void ProcessSetup(const ObjList* objects);
    // The aggregate setup count read (handle 2, method 100) for this manager's view.
    void AddSetupCountRead(KYRRequest* request);
    void OnSetupCountResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* value);
    void OnDeviceTypeResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* value);
    void OnSerialNumberResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* value);

    // Whether the node's tree retrievals are traced: the "arbwatch interactions"
    // option exists and is on, and the node's manager, if any, has watch bit 1.
    static bool IsTreeTraceOn(const QOString& node);

    // Whether the receive queue is too long to send anything: 100 messages or more.
    static bool IsReceiveQueueFull();
    // Tests: the receive queue's count instead of the connection's.
    static void SetReceiveQueueCountForTesting(int64_t count);
    // Pings outstanding in the process.
    static size_t PingCount();

    CriticalSectionDR& FieldLock() { return GetLockOwner()->RequestLock(); }

    QOString GetNodeName();
    QOString GetDeviceType();
    QOString GetSerialNumber();
    int32_t GetAggregateSetupCount();
    uint32_t GetDeviceTypeHandle();
    uint32_t GetSerialNumberHandle();
    uint16_t GetCommStatus();
    double GetAverageUpdateInterval();
    double GetTimeSinceUpdate();
    double GetTimeSincePollSent();
    uint32_t GetRequestStatus();
    double GetRequestUpdateTime();
    int32_t GetRequestedObjectCount();
    uint16_t GetTreeState();
    QOString GetComments();
    void SetComments(const QOString& text);
    uint32_t WatchFlags() { return WatchFlagsOfNode(nodeName_); }
    // The node's group in the network directory, kept as IsNodeKnown's answer is.
    virtual QOString GetSiteName();

    // The names of the request-status codes.
    static const char* RequestStatusName(uint32_t code);

    // The tree state becomes 1 (dirty) unless a request for it is already scheduled.
    void MarkTreeDirty();
    // Makes the table exist and enters the handles not yet in it at level 1.
    RequestedObjects* RequestObjects(const Uint32Set* handles);
    // Raises stored levels, never lowers them.
    void RequestHandleSet(const std::unordered_map<uint32_t, uint32_t>& levels);

    // The retrieval now running for the node, with its identifier for listings, and
    // the time of the next tree request (seconds since 1970).
    void AttachTreeRetrieval(TreeRetrievalThread* thread, uint32_t identifier);
    void SetTreeRetryTime(uint32_t seconds);
    // Counts a running tree request of the site.
    static void EnterTreeRequest(const TreeRetrievalThread* thread, const QOString& site);

    // Tests: runs between a last release and its recheck; called at each yield of a
    // node pass.
    static void SetReleaseLatchForTesting(std::function<void()> latch);
    static void SetPassYieldHookForTesting(void (*hook)());

    void DiagSetup(std::ostream& os);
    void DiagTreeRequest(std::ostream& os);
    void DiagRequestedObjects(std::ostream& os);

protected:
    // From the network directory, kept until it exchanges a map (NOM::Generation).
    virtual bool IsNodeKnown();
    void WatchLine(uint32_t bit, const std::string& text);

    // Under the field lock.
    struct Fields
    {
        uint16_t treeState = TreeState::SetupUnknown;
        uint16_t commStatus = RequestStatus::Pending;
        QOString serialNumber;
        QOString deviceType;
        int32_t aggregateSetupCount = 0;
        uint32_t serialNumberHandle = 0;
        uint32_t deviceTypeHandle = 0;
        double averageUpdateInterval = -1.0;
        double lastUpdateTime = -1.0;
        double lastAliveTime = -1.0;
        TreeRetrievalThread* treeRetrieval = nullptr;
        uint32_t treeRetrievalId = 0;
        uint32_t treeRetryTime = 0; // seconds since 1970; 4294967295 never
        uint32_t selectorCheckTick = 0;
        std::deque<KYRRequestRef> pending;
        std::unique_ptr<RequestedObjects> requested;
        std::unique_ptr<RequestedObjects> retry;
        std::unique_ptr<RequestedObjects> inProgress;
        uint32_t selectorNumber = 0;
        double selectorValue = 0.0;
        // The poll carries the setup reads of the last retrieved tree.
        bool setupReads = false;
        // Why no retrieval started, as last told (0 none, 1 site, 2 client).
        uint8_t heldReason = 0;
    };
    Fields fields_;
    const QOString nodeName_;
    IDataSelectorPtr dataSelector_;

private:
    // What the directory said of the node at a generation (0: never asked).
    struct DirectoryAnswers
    {
        uint64_t generation = 0;
        bool known = false;
        QOString site;
    };
    // Asks the directory and keeps the answers for the generation.
    DirectoryAnswers AskDirectory(uint64_t generation);
    // The site's record, kept while the site's name stays; under the client-wide lock.
    SiteRecord& SiteRecordOfSite(const QOString& site);
    // Into the nodes to serve, asked (null) or held for a slot of the site; a held node
    // keeps its place. Under the client-wide lock.
    void NoteWaiting(const SiteRecord* site);
    static void ForgetWaiting(const std::string& name);
    // IsPollDue and SendOverdueRequest at a time read under the field lock, held.
    bool IsPollDueAt(int32_t thresholdSeconds, double now);
    KYRRequest* SendOverdueRequestAt(double now);

    // Generation and known in one word, so that IsNodeKnown needs no lock.
    std::atomic<uint64_t> knownAt_{0};
    // Taken alone: nothing is called while it is held.
    std::mutex answersLock_;
    DirectoryAnswers answers_;
    // Under the client-wide lock.
    QOString recordSite_;
    SiteRecord* siteRecord_ = nullptr;

    static std::function<void()> releaseLatch_;
    static void (*yieldHook_)();
    static void WriteHandles(std::ostream& os, const RequestedObjects& table);
};

// Seconds since 1970 of the platform's clock.
uint32_t ClientSecondsSince1970();
