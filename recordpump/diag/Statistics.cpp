/*
 * Gathers performance figures of logs by sending a visitor through the log acquisition modules,
 * and sums them in one total or in totals per port, node or log. BuildStatistics resets the
 * visitor, hands it to each module and records how long the walk took. The Accept methods filter
 * nodes and logs, and the grouping visitors pass each figure on to the aggregate that GetAggregate
 * picks. The node and log groupings work in pages: each Reset marks the present page as delivered,
 * so the next walk collects further nodes until Restart. CurrentPortPerformance shares one cached
 * result per port between callers.
 */
#include "recordpump/diag/Statistics.h"

#include "kyr/objects/KYRObj.h"
#include "network/NOM.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LogAcquisition.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/TimeConversion.h"

namespace DiagnosticStatistics
{
namespace
{
constexpr uint32_t kOwnFeatureManager = 2;
constexpr uint32_t kLogAcquisitionClass = 538;

// The modules of the first log acquisition manager under the feature manager.
std::vector<uint32_t> LogAcquisitionModules()
{
    std::vector<uint32_t> modules;
    // The guard covers the entries reached through raw pointers below, so it must last until the
    // handles are copied out.
    const TimedKyrObjListPtrWithSave tree = KyrSubsystemTree();
    const GuardedKYRObjListPtr guard = tree.Lock();
    const auto* root = dynamic_cast<const ModuleObj*>(guard->Find(kOwnFeatureManager));
    if (!root || !root->setups) {
        return modules;
    }
    // Runs backwards with later matches overwriting earlier ones, so the first in list order wins:
    // if 10 and 11 both match, 11 is stored first and then replaced by 10. A manager without a
    // list of modules is passed over.
    for (auto it = root->setups->rbegin(); it != root->setups->rend(); ++it) {
        const auto* manager = dynamic_cast<const ManagerObj*>(guard->Find(*it));
        if (manager && manager->managedClass == kLogAcquisitionClass && manager->setups) {
            modules = *manager->setups;
        }
    }
    return modules;
}

// The lock covers both other fields, which must change together.
struct Snapshot
{
    CriticalSectionDR lock;
    RefPtr<PerPortPerformance> current;
    double built = 0.0;
};

Snapshot& TheSnapshot()
{
    // Made on first use and deliberately not destroyed, so it stays usable while other statics are
    // torn down at exit.
    static Snapshot* const snapshot = new Snapshot;
    return *snapshot;
}
} // namespace

Statistics::~Statistics() = default;

void Statistics::Reset()
{
    traversal_ = 0.0;
}

// Here the same as Reset; the paged visitors override it to forget what they have delivered as
// well.
void Statistics::Restart()
{
    Reset();
}

// Repeats are counted: the same handle put in twice has a count of 2 and adds 2 to entries_.
void CompleteHandleBag::Insert(const CompleteObjectHandle& handle)
{
    ++counts_[handle];
    ++entries_;
}

bool CompleteHandleBag::Contains(const CompleteObjectHandle& handle) const
{
    return counts_.contains(handle);
}

void CompleteHandleBag::Clear()
{
    counts_.clear();
    entries_ = 0;
}

AggregatePerformance::~AggregatePerformance() = default;

bool AggregatePerformance::AcceptLog(uint32_t, const QOString&)
{
    return true;
}

bool AggregatePerformance::AcceptNode(const QOString&)
{
    return true;
}

// Adds the rate only while the log is not yet in logs_, so a log met again does not count twice.
// To be counted, the rate must arrive before the log is entered there.
void AggregatePerformance::AddGenerationRate(const CompleteObjectHandle& log, double rate)
{
    if (!logs_.Contains(log)) {
        generationRate_ += rate;
    }
}

// Keeps the lowest estimate. A negative one means no estimate, and zero is a valid one: from -1,
// estimates of 5, 3 and 7 leave 3.
void AggregatePerformance::NoteUpperRateEstimate(const CompleteObjectHandle&, double estimate)
{
    if (estimate < 0.0) {
        return;
    }
    if (lowestUpper_ < 0.0 || estimate < lowestUpper_) {
        lowestUpper_ = estimate;
    }
}

void AggregatePerformance::Reset()
{
    Statistics::Reset();
    logs_.Clear();
    notResponding_ = restored_ = unconfirmed_ = configured_ = managed_ = caughtUp_ = 0;
    generationRate_ = retrievalRate_ = retrievalTime_ = processingTime_ = 0.0;
    processed_ = pending_ = outstanding_ = missed_ = lowerEstimates_ = 0;
    // Must be negative, not 0, or no later estimate could be lower and none would be kept.
    lowestUpper_ = -1.0;
}

// Grouped by node so that a whole node can be turned away with one lookup. An empty set accepts
// nothing.
AggregateLogPerformance::AggregateLogPerformance(const CompleteHandleSet& logs)
{
    for (const CompleteObjectHandle& log : logs) {
        logs_[log.node].insert(log.handle);
    }
}

AggregateLogPerformance::~AggregateLogPerformance() = default;

bool AggregateLogPerformance::AcceptLog(uint32_t log, const QOString& node)
{
    // Uses find, not the index operator, which would add an empty entry for the node and make
    // AcceptNode accept it from then on.
    auto it = logs_.find(node);
    return it != logs_.end() && it->second.contains(log);
}

bool AggregateLogPerformance::AcceptNode(const QOString& node)
{
    return logs_.contains(node);
}

AggregateNodePerformance::~AggregateNodePerformance() = default;

bool AggregateNodePerformance::AcceptLog(uint32_t, const QOString& node)
{
    return AcceptNode(node);
}

bool AggregateNodePerformance::AcceptNode(const QOString& node)
{
    return nodes_.Contains(node);
}

LogStats::~LogStats() = default;

PerPerformance::~PerPerformance() = default;

bool PerPerformance::AcceptNode(const QOString& node)
{
    return Admits(node);
}

// clang-format off
void PerPerformance::SetLogText1(const CompleteObjectHandle& log, const QOString& text) { GetAggregate(log)->SetLogText1(log, text); }
// As with the other forwarders, the result of GetAggregate is used unchecked, so an override must
// create a missing aggregate and not return null.
void PerPerformance::SetLogNumber1(const CompleteObjectHandle& log, uint32_t number) { GetAggregate(log)->SetLogNumber1(log, number); }
void PerPerformance::SetLogText2(const CompleteObjectHandle& log, const QOString& text) { GetAggregate(log)->SetLogText2(log, text); }
void PerPerformance::SetLogNumber2(const CompleteObjectHandle& log, uint32_t number) { GetAggregate(log)->SetLogNumber2(log, number); }
void PerPerformance::SetLogText3(const CompleteObjectHandle& log, const QOString& text) { GetAggregate(log)->SetLogText3(log, text); }
void PerPerformance::SetLogNumber3(const CompleteObjectHandle& log, uint32_t number) { GetAggregate(log)->SetLogNumber3(log, number); }
void PerPerformance::CountRestoredLog(const CompleteObjectHandle& log) { GetAggregate(log)->CountRestoredLog(log); }
void PerPerformance::CountConfiguredLog(const CompleteObjectHandle& log) { GetAggregate(log)->CountConfiguredLog(log); }
void PerPerformance::CountUnconfirmedLog(const CompleteObjectHandle& log) { GetAggregate(log)->CountUnconfirmedLog(log); }
void PerPerformance::CountNotRespondingLog(const CompleteObjectHandle& log) { GetAggregate(log)->CountNotRespondingLog(log); }
void PerPerformance::CountManagedLog(const CompleteObjectHandle& log) { GetAggregate(log)->CountManagedLog(log); }
void PerPerformance::CountCaughtUpLog(const CompleteObjectHandle& log) { GetAggregate(log)->CountCaughtUpLog(log); }
void PerPerformance::AddGenerationRate(const CompleteObjectHandle& log, double rate) { GetAggregate(log)->AddGenerationRate(log, rate); }
void PerPerformance::AddRetrievalRate(const CompleteObjectHandle& log, double rate) { GetAggregate(log)->AddRetrievalRate(log, rate); }
void PerPerformance::AddRetrievalTime(const CompleteObjectHandle& log, double seconds) { GetAggregate(log)->AddRetrievalTime(log, seconds); }
void PerPerformance::AddProcessingTime(const CompleteObjectHandle& log, double seconds) { GetAggregate(log)->AddProcessingTime(log, seconds); }
void PerPerformance::AddProcessedRecords(const CompleteObjectHandle& log, uint32_t records) { GetAggregate(log)->AddProcessedRecords(log, records); }
void PerPerformance::AddPendingRecords(const CompleteObjectHandle& log, uint32_t records) { GetAggregate(log)->AddPendingRecords(log, records); }
void PerPerformance::AddOutstandingRecords(const CompleteObjectHandle& log, uint32_t records) { GetAggregate(log)->AddOutstandingRecords(log, records); }
void PerPerformance::AddMissedRecords(const CompleteObjectHandle& log, uint32_t records) { GetAggregate(log)->AddMissedRecords(log, records); }
void PerPerformance::AddLowerRateEstimate(const CompleteObjectHandle& log, uint32_t estimate) { GetAggregate(log)->AddLowerRateEstimate(log, estimate); }
void PerPerformance::NoteUpperRateEstimate(const CompleteObjectHandle& log, double estimate) { GetAggregate(log)->NoteUpperRateEstimate(log, estimate); }
void PerPerformance::NoteLog(const CompleteObjectHandle& log) { GetAggregate(log)->NoteLog(log); }
// clang-format on

PerPortPerformance::~PerPortPerformance() = default;

// Logs of nodes on the same port share one aggregate. A node that the lookup does not find is
// counted under port 0.
AggregatePerformance* PerPortPerformance::GetAggregate(const CompleteObjectHandle& log)
{
    NOMDevice device;
    const int32_t port = NOM::Instance()->FindDevice(log.node, device) ? device.PortID : 0;
    auto& aggregate = ports_[port];
    if (!aggregate) {
        aggregate = std::make_unique<AggregatePerformance>();
    }
    return aggregate.get();
}

// Destroys the aggregates, so pointers from GetAggregate are invalid afterwards.
void PerPortPerformance::Reset()
{
    PerPerformance::Reset();
    ports_.clear();
}

PerNodePerformance::~PerNodePerformance() = default;

// Refuses nodes delivered on earlier pages. A node already on this page is still accepted when the
// page is full; a new one only while there is room. Asking reserves nothing, since the node joins
// the page in GetAggregate.
bool PerNodePerformance::AcceptNode(const QOString& node)
{
    if (!Admits(node) || delivered_.Contains(node)) {
        return false;
    }
    return page_.contains(node) || page_.size() < kPageSize;
}

AggregatePerformance* PerNodePerformance::GetAggregate(const CompleteObjectHandle& log)
{
    auto& aggregate = page_[log.node];
    if (!aggregate) {
        aggregate = std::make_unique<AggregatePerformance>();
    }
    return aggregate.get();
}

// Turns the page. If a page held two nodes and the walk met A, B and C, the first walk would
// collect A and B, and the next, after this marks them delivered, C.
void PerNodePerformance::Reset()
{
    PerPerformance::Reset();
    for (const auto& entry : page_) {
        delivered_.Insert(entry.first);
    }
    page_.clear();
}

void PerNodePerformance::Restart()
{
    Reset();
    // Must follow Reset, which adds the present page to the delivered nodes; the other way round,
    // that page would be missing from the new round.
    delivered_.Clear();
}

PerLogPerformance::~PerLogPerformance() = default;

// Counts logs over all nodes of the page, since here the page limit applies to logs.
uint32_t PerLogPerformance::PageLogs() const
{
    uint32_t logs = 0;
    for (const auto& entry : page_) {
        logs += static_cast<uint32_t>(entry.second.size());
    }
    return logs;
}

bool PerLogPerformance::AcceptNode(const QOString& node)
{
    if (!Admits(node) || delivered_.Contains(node)) {
        return false;
    }
    // The limit is tested before the node's logs are added, so a page may run over it but a node
    // is not split. One log below the limit, a node with 10 logs is taken whole and ends 9 over.
    return page_.contains(node) || PageLogs() < kPageSize;
}

// Keyed by node and then handle, as the same handle can occur on different nodes.
AggregatePerformance* PerLogPerformance::GetAggregate(const CompleteObjectHandle& log)
{
    auto& stats = page_[log.node][log.handle];
    if (!stats) {
        stats = std::make_unique<LogStats>();
    }
    return stats.get();
}

void PerLogPerformance::Reset()
{
    PerPerformance::Reset();
    // Whole nodes are marked, not single logs, which is why AcceptNode lets a started node finish.
    for (const auto& entry : page_) {
        delivered_.Insert(entry.first);
    }
    page_.clear();
}

void PerLogPerformance::Restart()
{
    Reset();
    delivered_.Clear();
}

// Calls Reset and not Restart, so repeated calls with a paged visitor give successive pages. The
// module handles are a copy, so the tree is not locked during the visits, and a handle that no
// longer leads to such a module is skipped.
void BuildStatistics(Statistics& visitor)
{
    const double start = TickSeconds();
    visitor.Reset();
    for (uint32_t handle : LogAcquisitionModules()) {
        HypKyrReference object = FindHypKyrByHandle(handle);
        if (auto* module = dynamic_cast<RH_LogAcquisitionModule*>(object.Get())) {
            module->AcceptStatisticsVisitor(visitor);
        }
    }
    // Set last, because Reset clears the traversal time.
    visitor.SetTraversalTime(TickSeconds() - start);
}

// The lock is held through a rebuild, so callers arriving meanwhile wait and share its result.
RefPtr<PerPortPerformance> CurrentPortPerformance()
{
    Snapshot& snapshot = TheSnapshot();
    const CriticalSectionDR::Acquire hold(snapshot.lock);
    const double now = TickSeconds();
    // The cast drops the fraction: an age of 10.9 seconds counts as 10 and is still served, and
    // the rebuild comes from 11 seconds on.
    if (!snapshot.current || static_cast<int64_t>(now - snapshot.built) > 10) {
        // Fills a new object instead of the cached one, so callers still holding the earlier
        // result do not see it change. If the walk throws, the earlier snapshot stays.
        RefPtr<PerPortPerformance> rebuilt(new PerPortPerformance);
        BuildStatistics(*rebuilt);
        snapshot.built = now;
        snapshot.current = rebuilt;
    }
    return snapshot.current;
}
} // namespace DiagnosticStatistics
