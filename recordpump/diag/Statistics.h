// Visitors of the log acquisition walk: what they sum decides what is measured, over
// everything, per communication port, per node or per log (a page at a time), or
// over chosen nodes or logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "recordpump/node/DiagnosticStatistics.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

namespace DiagnosticStatistics
{
// What every statistics object adds to the walk's interface: its reset and the
// duration of its last traversal.
class Statistics : public LogPerformance
{
public:
    ~Statistics() override;

    virtual void Reset();
    // Starts again with the first page.
    virtual void Restart();
    // Each call replaces the previous duration rather than adding to it, and the getter reads 0.0
    // until a first one has been set.
    virtual void SetTraversalTime(double seconds) { traversal_ = seconds; }
    virtual double GetTraversalTime() { return traversal_; }

private:
    double traversal_ = 0.0;
};

// Complete handles with duplicates kept.
class CompleteHandleBag
{
public:
    void Insert(const CompleteObjectHandle& handle);
    bool Contains(const CompleteObjectHandle& handle) const;
    // Counts insertions, not distinct handles: one handle put in twice makes 2 entries but a
    // single key in the map.
    uint32_t Entries() const noexcept { return entries_; }
    void Clear();

private:
    std::unordered_map<CompleteObjectHandle, uint32_t, CompleteObjectHandleHash> counts_;
    // Kept beside the map because the map's size gives only the number of distinct handles.
    uint32_t entries_ = 0;
};

// One running total over whatever is reported to it. Most reports ignore their handle, so the
// scope of the sums is set elsewhere: by the accept methods of the subclasses, or by a
// PerPerformance that picks one aggregate per port, node or log. Rates and times are summed as
// doubles, counts and records as 32-bit unsigned numbers.
class AggregatePerformance : public Statistics
{
public:
    AggregatePerformance() = default;
    ~AggregatePerformance() override;

    bool AcceptLog(uint32_t log, const QOString& node) override;
    bool AcceptNode(const QOString& node) override;
    // A sum over many logs has no single text or number to show, so these six reports are dropped
    // here. LogStats, which stands for one log, overrides them and keeps the values.
    void SetLogText1(const CompleteObjectHandle&, const QOString&) override {}
    void SetLogNumber1(const CompleteObjectHandle&, uint32_t) override {}
    void SetLogText2(const CompleteObjectHandle&, const QOString&) override {}
    void SetLogNumber2(const CompleteObjectHandle&, uint32_t) override {}
    void SetLogText3(const CompleteObjectHandle&, const QOString&) override {}
    void SetLogNumber3(const CompleteObjectHandle&, uint32_t) override {}
    // The log counters go up by one per report without looking at the handle. A log reached twice
    // therefore counts twice here and twice in TotalLogs(), which keeps comparisons between the
    // two meaningful: 2 not responding of 2 in total still means that none responds.
    void CountRestoredLog(const CompleteObjectHandle&) override { ++restored_; }
    void CountConfiguredLog(const CompleteObjectHandle&) override { ++configured_; }
    void CountUnconfirmedLog(const CompleteObjectHandle&) override { ++unconfirmed_; }
    void CountNotRespondingLog(const CompleteObjectHandle&) override { ++notResponding_; }
    void CountManagedLog(const CompleteObjectHandle&) override { ++managed_; }
    void CountCaughtUpLog(const CompleteObjectHandle&) override { ++caughtUp_; }
    // Counts only for a log not yet noted, so a log reached twice adds its rate once.
    void AddGenerationRate(const CompleteObjectHandle& log, double rate) override;
    // Unlike the generation rate, this is added on every report, also for a log that has already
    // been noted.
    void AddRetrievalRate(const CompleteObjectHandle&, double rate) override { retrievalRate_ += rate; }
    // A total in seconds, not a mean. The table cursors divide it by ProcessedRecords() when they
    // build a row, so the times and the processed records must cover the same logs.
    void AddRetrievalTime(const CompleteObjectHandle&, double seconds) override { retrievalTime_ += seconds; }
    void AddProcessingTime(const CompleteObjectHandle&, double seconds) override { processingTime_ += seconds; }
    void AddProcessedRecords(const CompleteObjectHandle&, uint32_t records) override { processed_ += records; }
    void AddPendingRecords(const CompleteObjectHandle&, uint32_t records) override { pending_ += records; }
    void AddOutstandingRecords(const CompleteObjectHandle&, uint32_t records) override { outstanding_ += records; }
    void AddMissedRecords(const CompleteObjectHandle&, uint32_t records) override { missed_ += records; }
    void AddLowerRateEstimate(const CompleteObjectHandle&, uint32_t estimate) override { lowerEstimates_ += estimate; }
    // Negative estimates are none; the smallest of the others is kept.
    void NoteUpperRateEstimate(const CompleteObjectHandle& log, double estimate) override;
    // AddGenerationRate ignores a log that is already noted, so the rate of a log has to be
    // reported before this call. Noting the log first would leave its rate out of the sum.
    void NoteLog(const CompleteObjectHandle& log) override { logs_.Insert(log); }
    void Reset() override;
    // A plain aggregate has no pages to go back over, so starting again is the same as clearing
    // the sums.
    void Restart() override { Reset(); }

    uint32_t RestoredLogs() const { return restored_; }
    uint32_t UnconfirmedLogs() const { return unconfirmed_; }
    uint32_t ConfiguredLogs() const { return configured_; }
    uint32_t NotRespondingLogs() const { return notResponding_; }
    uint32_t ManagedLogs() const { return managed_; }
    uint32_t CaughtUpLogs() const { return caughtUp_; }
    double GenerationRate() const { return generationRate_; }
    double RetrievalRate() const { return retrievalRate_; }
    double RetrievalTime() const { return retrievalTime_; }
    double ProcessingTime() const { return processingTime_; }
    uint32_t ProcessedRecords() const { return processed_; }
    uint32_t PendingRecords() const { return pending_; }
    uint32_t OutstandingRecords() const { return outstanding_; }
    uint32_t MissedRecords() const { return missed_; }
    // Every report of NoteLog, a log reached twice counted twice.
    uint32_t TotalLogs() const { return logs_.Entries(); }
    // Negative as long as no usable estimate has been noted, so test the sign before using it as a
    // rate.
    double LowestUpperEstimate() const { return lowestUpper_; }
    // Compares two counts, not the handles behind them. It is also true when nothing was noted,
    // because 0 equals 0.
    bool AllCaughtUp() const { return TotalLogs() == CaughtUpLogs(); }

private:
    // Serves two purposes: it tells AddGenerationRate whether a log is already noted, and its
    // entry count is TotalLogs(). A plain set would do for the first but would lose the repeats
    // that the second needs.
    CompleteHandleBag logs_;
    uint32_t notResponding_ = 0;
    uint32_t restored_ = 0;
    uint32_t unconfirmed_ = 0;
    uint32_t configured_ = 0;
    uint32_t managed_ = 0;
    uint32_t caughtUp_ = 0;
    double generationRate_ = 0.0;
    double retrievalRate_ = 0.0;
    double retrievalTime_ = 0.0;
    double processingTime_ = 0.0;
    uint32_t processed_ = 0;
    uint32_t pending_ = 0;
    uint32_t outstanding_ = 0;
    uint32_t missed_ = 0;
    uint32_t lowerEstimates_ = 0;
    // -1.0 marks that there is no estimate yet. Estimates that are kept are 0 or more, so the mark
    // cannot be mistaken for one, but a plain minimum against it would keep -1.0 for good.
    double lowestUpper_ = -1.0;
};

// Sums over the logs named.
class AggregateLogPerformance : public AggregatePerformance
{
public:
    explicit AggregateLogPerformance(const CompleteHandleSet& logs);
    ~AggregateLogPerformance() override;
    bool AcceptLog(uint32_t log, const QOString& node) override;
    bool AcceptNode(const QOString& node) override;

private:
    // Grouped by node to suit the two questions of the walk: a node is found by its name alone, a
    // log by its number within that node. The same log number under two nodes stays two separate
    // logs.
    std::unordered_map<QOString, std::unordered_set<uint32_t>> logs_;
};

// Sums over the nodes named.
class AggregateNodePerformance : public AggregatePerformance
{
public:
    // The set is held as a member and not by reference, so the caller's set need not outlive the
    // visitor.
    explicit AggregateNodePerformance(const QOStringSet& nodes) : nodes_(nodes) {}
    ~AggregateNodePerformance() override;
    bool AcceptLog(uint32_t log, const QOString& node) override;
    bool AcceptNode(const QOString& node) override;

private:
    QOStringSet nodes_;
};

// One log's sums with the three text and number pairs the walk may set.
class LogStats : public AggregatePerformance
{
public:
    ~LogStats() override;
    // The handle is ignored because the whole object belongs to one log. When a value is set more
    // than once, the last one stays.
    void SetLogText1(const CompleteObjectHandle&, const QOString& text) override { text1 = text; }
    void SetLogNumber1(const CompleteObjectHandle&, uint32_t number) override { number1 = number; }
    void SetLogText2(const CompleteObjectHandle&, const QOString& text) override { text2 = text; }
    void SetLogNumber2(const CompleteObjectHandle&, uint32_t number) override { number2 = number; }
    void SetLogText3(const CompleteObjectHandle&, const QOString& text) override { text3 = text; }
    void SetLogNumber3(const CompleteObjectHandle&, uint32_t number) override { number3 = number; }

    // Empty texts and zero numbers remain for whatever the walk does not set, so a reader cannot
    // tell a number reported as 0 from one not reported.
    QOString text1;
    uint32_t number1 = 0;
    QOString text2;
    uint32_t number2 = 0;
    QOString text3;
    uint32_t number3 = 0;
};

// Passes every report to the aggregate of its handle.
class PerPerformance : public Statistics
{
public:
    // The unit depends on the subclass: a page is measured in nodes for PerNodePerformance and in
    // logs for PerLogPerformance.
    static constexpr uint32_t kPageSize = 10;

    explicit PerPerformance(std::optional<QOStringSet> filter = std::nullopt) : filter_(std::move(filter)) {}
    ~PerPerformance() override;

    // The choice a subclass makes: which sums a report belongs to. The subclasses own the
    // aggregates through unique_ptr, so the pointer is only lent and must not be deleted or kept
    // beyond the entry that holds it.
    virtual AggregatePerformance* GetAggregate(const CompleteObjectHandle& log) = 0;

    bool AcceptNode(const QOString& node) override;
    // The texts and numbers are routed like the sums, although a plain AggregatePerformance drops
    // them, because the aggregates of PerLogPerformance are LogStats objects that keep them.
    void SetLogText1(const CompleteObjectHandle& log, const QOString& text) override;
    void SetLogNumber1(const CompleteObjectHandle& log, uint32_t number) override;
    void SetLogText2(const CompleteObjectHandle& log, const QOString& text) override;
    void SetLogNumber2(const CompleteObjectHandle& log, uint32_t number) override;
    void SetLogText3(const CompleteObjectHandle& log, const QOString& text) override;
    void SetLogNumber3(const CompleteObjectHandle& log, uint32_t number) override;
    void CountRestoredLog(const CompleteObjectHandle& log) override;
    void CountConfiguredLog(const CompleteObjectHandle& log) override;
    void CountUnconfirmedLog(const CompleteObjectHandle& log) override;
    void CountNotRespondingLog(const CompleteObjectHandle& log) override;
    void CountManagedLog(const CompleteObjectHandle& log) override;
    void CountCaughtUpLog(const CompleteObjectHandle& log) override;
    void AddGenerationRate(const CompleteObjectHandle& log, double rate) override;
    void AddRetrievalRate(const CompleteObjectHandle& log, double rate) override;
    void AddRetrievalTime(const CompleteObjectHandle& log, double seconds) override;
    void AddProcessingTime(const CompleteObjectHandle& log, double seconds) override;
    void AddProcessedRecords(const CompleteObjectHandle& log, uint32_t records) override;
    void AddPendingRecords(const CompleteObjectHandle& log, uint32_t records) override;
    void AddOutstandingRecords(const CompleteObjectHandle& log, uint32_t records) override;
    void AddMissedRecords(const CompleteObjectHandle& log, uint32_t records) override;
    void AddLowerRateEstimate(const CompleteObjectHandle& log, uint32_t estimate) override;
    void NoteUpperRateEstimate(const CompleteObjectHandle& log, double estimate) override;
    // Every aggregate has its own bag of noted logs, so whether a log is already noted is decided
    // per port, node or log and not across the whole visitor.
    void NoteLog(const CompleteObjectHandle& log) override;

protected:
    // No filter admits every node, whereas a filter that is an empty set admits none. Callers must
    // therefore pass nullopt, not an empty set, to mean all nodes.
    bool Admits(const QOString& node) const { return !filter_ || filter_->Contains(node); }

private:
    std::optional<QOStringSet> filter_;
};

// Sums per communication port (site) of the node's device; port 0 for a node that is
// no device.
class PerPortPerformance : public PerPerformance
{
public:
    // Passes no filter on, so Admits() holds for every node and the ports cover all devices.
    PerPortPerformance() = default;
    ~PerPortPerformance() override;

    // The handle's node decides the port, so single logs are not selected here.
    bool AcceptLog(uint32_t, const QOString&) override { return true; }
    AggregatePerformance* GetAggregate(const CompleteObjectHandle& log) override;
    void Reset() override;

    const std::map<int32_t, std::unique_ptr<AggregatePerformance>>& Ports() const { return ports_; }

private:
    // An ordered map, so going through Ports() yields the ports in ascending signed order, in
    // contrast to the unordered pages of the node and log visitors.
    std::map<int32_t, std::unique_ptr<AggregatePerformance>> ports_;
};

// A page of up to ten nodes not delivered before.
class PerNodePerformance : public PerPerformance
{
public:
    using PerPerformance::PerPerformance;
    ~PerNodePerformance() override;

    // The choice is made for whole nodes in AcceptNode; once a node is on the page, all its logs
    // go into its sums.
    bool AcceptLog(uint32_t, const QOString&) override { return true; }
    bool AcceptNode(const QOString& node) override;
    AggregatePerformance* GetAggregate(const CompleteObjectHandle& log) override;
    // The page's nodes count as delivered.
    void Reset() override;
    // Differs from Reset, which moves on to the nodes not yet delivered: this goes back to the
    // beginning.
    void Restart() override;

    // Gives access to the live map, so pointers and iterators taken from it hold only until the
    // page is replaced.
    const std::unordered_map<QOString, std::unique_ptr<AggregatePerformance>>& Page() const { return page_; }

private:
    // Remembers nodes across pages, which keeps a node from turning up on a second page before a
    // Restart.
    QOStringSet delivered_;
    std::unordered_map<QOString, std::unique_ptr<AggregatePerformance>> page_;
};

// A page of whole nodes holding up to ten logs, not delivered before.
class PerLogPerformance : public PerPerformance
{
public:
    using Logs = std::unordered_map<uint32_t, std::unique_ptr<LogStats>>;

    using PerPerformance::PerPerformance;
    ~PerLogPerformance() override;

    bool AcceptLog(uint32_t, const QOString&) override { return true; }
    bool AcceptNode(const QOString& node) override;
    AggregatePerformance* GetAggregate(const CompleteObjectHandle& log) override;
    void Reset() override;
    void Restart() override;

    const std::unordered_map<QOString, Logs>& Page() const { return page_; }
    uint32_t PageLogs() const;

private:
    // Holds nodes and not single logs, since the logs of a node are not split over two pages.
    QOStringSet delivered_;
    // Keyed by node and then by log number, so equal log numbers under different nodes have
    // separate sums.
    std::unordered_map<QOString, Logs> page_;
};

// Fills the visitor from every log acquisition module of the own tree.
void BuildStatistics(Statistics& visitor);

// The per-port sums, rebuilt when older than ten whole seconds.
RefPtr<PerPortPerformance> CurrentPortPerformance();
} // namespace DiagnosticStatistics
