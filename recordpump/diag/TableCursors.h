// The cursors of the "nodeperf" and "logperf" tables over the performance statistics,
// and the cursor maker the query register uses.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagCursor.h"
#include "recordpump/diag/Statistics.h"

namespace RH_DiagMod
{
// What the tables ask of the polling control.
struct PollingQueries
{
    bool (*nodeDisabled)(const QOString& node) = nullptr;
    bool (*recorderDisabled)(const QOString& node, uint32_t log) = nullptr;
};
// Without them nothing counts as disabled.
void SetPollingQueries(const PollingQueries& queries);
PollingQueries CurrentPollingQueries();

// Fills a statistics object; the live walk unless a test gives another.
using StatisticsBuilder = void (*)(DiagnosticStatistics::Statistics& statistics);

// What the two performance cursors share: their statistics, which also keep the last
// fetch time, and a page that is full while more may follow.
template <class S>
class PerformanceCursor : public Cursor
{
public:
    PerformanceCursor(std::optional<QOStringSet> nodes, StatisticsBuilder builder)
        : statistics_(std::move(nodes)), builder_(builder)
    {
    }

    uint32_t GetLastFetchTime() override { return static_cast<uint32_t>(statistics_.GetTraversalTime()); }
    void SetLastFetchTime(double seconds) override { statistics_.SetTraversalTime(seconds); }
    bool MoreToCome() override { return PageRowCount() >= PageSize(); }
    void Restart() override { statistics_.Restart(); }

protected:
    S statistics_;
    StatisticsBuilder builder_;
};

class NodePerfCursor : public PerformanceCursor<DiagnosticStatistics::PerNodePerformance>
{
public:
    explicit NodePerfCursor(std::optional<QOStringSet> nodes = std::nullopt,
                            StatisticsBuilder builder = DiagnosticStatistics::BuildStatistics);
    ~NodePerfCursor() override;

    void Rewind() override;
    const ColumnSet& GetColumns() override;
    bool WriteRow(std::ostream& out, char separator) override;
    PICTypeList* NextRow(RegisteredMemoryBlob* blob) override;
    uint32_t PageRowCount() override;

private:
    // The next node of the page, or null.
    const std::pair<const QOString, std::unique_ptr<DiagnosticStatistics::AggregatePerformance>>* Advance();
    uint32_t RecordId(const QOString& node);

    std::unordered_map<QOString, uint32_t> recordIds_;
    std::vector<QOString> page_;
    size_t position_ = 0;
};

class LogPerfCursor : public PerformanceCursor<DiagnosticStatistics::PerLogPerformance>
{
public:
    explicit LogPerfCursor(std::optional<QOStringSet> nodes = std::nullopt,
                           StatisticsBuilder builder = DiagnosticStatistics::BuildStatistics);
    ~LogPerfCursor() override;

    void Rewind() override;
    const ColumnSet& GetColumns() override;
    bool WriteRow(std::ostream& out, char separator) override;
    PICTypeList* NextRow(RegisteredMemoryBlob* blob) override;
    uint32_t PageRowCount() override;

private:
    // The next log to deliver, or false.
    bool Take(CompleteObjectHandle& log);
    uint32_t RecordId(const CompleteObjectHandle& log);

    uint32_t delivered_ = 0;
    std::vector<CompleteObjectHandle> toDeliver_;
    std::unordered_map<CompleteObjectHandle, uint32_t, CompleteObjectHandleHash> recordIds_;
};

// One row per node of the node managers or switched off by the polling control.
class NodeInfoCursor : public Cursor
{
public:
    explicit NodeInfoCursor(std::optional<QOStringSet> nodes = std::nullopt);
    ~NodeInfoCursor() override;

    uint32_t GetLastFetchTime() override { return static_cast<uint32_t>(lastFetch_); }
    void SetLastFetchTime(double seconds) override { lastFetch_ = seconds; }
    void Rewind() override;
    const ColumnSet& GetColumns() override;
    bool MoreToCome() override { return !toDeliver_.empty(); }
    bool WriteRow(std::ostream& out, char separator) override;
    PICTypeList* NextRow(RegisteredMemoryBlob* blob) override;
    void Restart() override {}
    uint32_t PageRowCount() override { return static_cast<uint32_t>(toDeliver_.size()) + delivered_; }

private:
    bool Take(QOString& node);

    double lastFetch_ = 0.0;
    uint32_t delivered_ = 0;
    std::vector<QOString> toDeliver_;
    std::optional<QOStringSet> filter_;
};

// The identity of a node manager in the "nodeinfo" rows: one number per manager,
// never given to another.
uint32_t NodeManagerIdentity(const void* manager, const QOString& node);

// The three tables; null for any other.
CursorReference MakeTableCursor(const DiagnosticQuery& query);
} // namespace RH_DiagMod
