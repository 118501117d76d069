/*
 * Delivers the node information, node performance and log performance tables row by row, as
 * separated text or as typed PIC values. MakeTableCursor picks the cursor for a table name. Rewind
 * has to come before the rows, as it fills the list that the row methods then use up. Each row is
 * first built as cells that carry both forms, so the two outputs share one column order. The
 * performance cursors read sums gathered by their statistics builder, while node information comes
 * from the node managers and the polling control. The polling queries and the manager identities
 * are shared by all cursors and guarded by locks.
 */
#include "recordpump/diag/TableCursors.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <ostream>
#include <sstream>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/KYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/PollingControl.h"

namespace RH_DiagMod
{
namespace
{
using DiagnosticStatistics::AggregatePerformance;

// One column value in both output forms: kind selects the member for the typed row, field is what
// the text row prints. The two may differ on purpose, for example a rate typed per minute but
// printed per second.
struct Cell
{
    enum Kind
    {
        Text,
        Integer,
        Real,
        // Has no typed value, but still takes up its column, and may still have a text for the
        // text row.
        None
    };
    Kind kind;
    QOString text;
    uint32_t number = 0;
    double real = 0.0;
    // The text row's field.
    std::string field;
};

Cell TextCell(const QOString& text)
{
    // The text is stored twice so that the printed field can be changed, as BlankedText does,
    // while the typed value stays as it was.
    return {Cell::Text, text, 0, 0.0, std::string(text.View())};
}
Cell YesNo(bool yes)
{
    return TextCell(yes ? "Yes" : "No");
}
Cell IntegerCell(uint32_t value)
{
    return {Cell::Integer, QOString(), value, 0.0, std::to_string(value)};
}

std::string DoubleText(double value)
{
    // The default stream format keeps six significant digits, so 0.5 prints as 0.5 and 1234567.0
    // as 1.23457e+06. The typed row has the full double.
    std::ostringstream text;
    text << value;
    return text.str();
}

// Typed as a rate per minute, written as measured per second.
Cell RateCell(double perSecond)
{
    // 0.5 records per second becomes 30.0 in the typed row and 0.5 in the text row.
    return {Cell::Real, QOString(), 0, perSecond * 60.0, DoubleText(perSecond)};
}

// A mean over the processed records; none without any.
Cell MeanCell(double total, uint32_t records)
{
    // Guards the division. The column stays in place as a void value, or as a single blank in the
    // text.
    if (records == 0) {
        return {Cell::None, QOString(), 0, 0.0, " "};
    }
    // The total is a double, so the fraction survives: 9.0 seconds over 4 records give 2.25.
    const double mean = total / records;
    return {Cell::Real, QOString(), 0, mean, DoubleText(mean)};
}

// Converts all cells, including the record id at the end that TextRow leaves out. The row and its
// values are all created through the blob, so nothing is deleted here.
PICTypeList* TypedRow(const std::vector<Cell>& cells, RegisteredMemoryBlob* blob)
{
    auto* row = new (blob) PICTypeList(blob);
    for (const Cell& cell : cells) {
        // There is no default case: a new kind without a branch here would append nothing and move
        // all later columns one place to the left.
        switch (cell.kind) {
        case Cell::Text:
            row->Append(MakeStringValue(blob, cell.text));
            break;
        case Cell::Integer:
            row->Append(new (blob) UnsignedType(cell.number, blob));
            break;
        case Cell::Real:
            row->Append(new (blob) Float64Type(blob, cell.real));
            break;
        case Cell::None:
            // Holds the place of the missing value, since the columns are matched by position.
            row->Append(new (blob) VoidType(blob));
            break;
        }
    }
    return row;
}

// Every field but the last (the record id); trailing: a separator after the last one.
void TextRow(const std::vector<Cell>& cells, std::ostream& out, char separator, bool trailing)
{
    // Needs at least one cell, because the unsigned subtraction would wrap to a huge count for an
    // empty vector. The record id must be the last cell, as that is the one left out.
    const size_t fields = cells.size() - 1;
    for (size_t i = 0; i < fields; ++i) {
        out << cells[i].field;
        // With cells a, b and an id, and a comma as the separator, trailing gives "a,b," and
        // otherwise "a,b".
        if (trailing || i + 1 < fields) {
            out << separator;
        }
    }
}

// The cells shared by both tables, after the first ones of each.
void AppendMeasures(std::vector<Cell>& cells, const AggregatePerformance& sums)
{
    // These seven cells must keep the order of the columns PendingRecords to AvgProcessingTime,
    // which stand in the same order in both performance tables.
    cells.push_back(IntegerCell(sums.PendingRecords()));
    cells.push_back(IntegerCell(sums.OutstandingRecords()));
    cells.push_back(IntegerCell(sums.ProcessedRecords()));
    cells.push_back(RateCell(sums.GenerationRate()));
    cells.push_back(RateCell(sums.RetrievalRate()));
    cells.push_back(MeanCell(sums.RetrievalTime(), sums.ProcessedRecords()));
    cells.push_back(MeanCell(sums.ProcessingTime(), sums.ProcessedRecords()));
}

std::vector<Cell> NodePerfCells(const QOString& node, const AggregatePerformance& sums, uint32_t id)
{
    // A copy taken once per row, so a concurrent SetPollingQueries cannot swap the query between
    // the test and the call below.
    const PollingQueries polling = CurrentPollingQueries();
    std::vector<Cell> cells;
    cells.push_back(TextCell(node));
    // One answering log is enough: 4 of 5 not responding gives Yes, 5 of 5 gives No. A node
    // without logs gives No, because 0 equals 0.
    cells.push_back(YesNo(sums.NotRespondingLogs() != sums.TotalLogs()));
    // An unset query reads as No and is not called.
    cells.push_back(YesNo(polling.nodeDisabled && polling.nodeDisabled(node)));
    cells.push_back(IntegerCell(sums.TotalLogs()));
    AppendMeasures(cells, sums);
    cells.push_back(IntegerCell(sums.RestoredLogs()));
    cells.push_back(IntegerCell(sums.ManagedLogs()));
    cells.push_back(IntegerCell(sums.ConfiguredLogs()));
    // Confirmed logs are not counted themselves but derived: 8 logs with 3 unconfirmed give 5. The
    // subtraction is unsigned, so it relies on each unconfirmed log having been noted as well.
    cells.push_back(IntegerCell(sums.TotalLogs() - sums.UnconfirmedLogs()));
    cells.push_back(IntegerCell(sums.CaughtUpLogs()));
    cells.push_back(IntegerCell(id));
    return cells;
}

// Builds the row of a single log. If the walk reached the log more than once, the counters are
// above 1, so the flags compare counts with TotalLogs() instead of testing for exactly 1.
std::vector<Cell> LogPerfCells(const CompleteObjectHandle& log, const AggregatePerformance& sums, uint32_t id)
{
    const PollingQueries polling = CurrentPollingQueries();
    std::ostringstream handle;
    // Only the bare handle is passed on, without the node, which has a column of its own.
    CompleteObjectHandle(log.handle).Write(handle);
    std::vector<Cell> cells;
    cells.push_back(TextCell(log.node));
    cells.push_back(TextCell(QOString(handle.str())));
    cells.push_back(YesNo(sums.NotRespondingLogs() != sums.TotalLogs()));
    cells.push_back(YesNo(polling.recorderDisabled && polling.recorderDisabled(log.node, log.handle)));
    AppendMeasures(cells, sums);
    // Restored and Configured need every report of the log, Managed needs just one, and Confirmed
    // needs that none was unconfirmed. With two reports of which one is restored and one managed,
    // Restored is No and Managed is Yes.
    cells.push_back(YesNo(sums.RestoredLogs() == sums.TotalLogs()));
    cells.push_back(YesNo(sums.ManagedLogs() != 0));
    cells.push_back(YesNo(sums.ConfiguredLogs() == sums.TotalLogs()));
    cells.push_back(YesNo(sums.UnconfirmedLogs() == 0));
    cells.push_back(YesNo(sums.AllCaughtUp()));
    cells.push_back(IntegerCell(sums.MissedRecords()));
    cells.push_back(IntegerCell(id));
    return cells;
}

// Splits the pairs into two parallel lists in which the same index means the same column. Writing
// name and type side by side in the tables keeps the lists equally long.
ColumnSet Columns(std::initializer_list<std::pair<const char*, uint32_t>> columns)
{
    ColumnSet set;
    for (const auto& [name, type] : columns) {
        set.names.emplace_back(name);
        set.types.push_back(type);
    }
    return set;
}

Cell NoneCell(const char* field)
{
    // The typed value is void whatever the field says, so even a printed "0" is no number in the
    // typed row.
    return {Cell::None, QOString(), 0, 0.0, field};
}

// A text that the text row shows as a blank when empty.
Cell BlankedText(const QOString& text)
{
    Cell cell = TextCell(text);
    if (text.IsEmpty()) {
        cell.field = " ";
    }
    return cell;
}

// Typed to the nearest unit, written to the nearest tenth; none when negative.
Cell IntervalCell(double value)
{
    // A negative value means that there is no measurement, and it must not reach the unsigned
    // conversions below.
    if (value < 0.0) {
        return NoneCell("n/a");
    }
    // The casts cut off the fraction, so adding 0.5 first rounds to the nearest. For 2.36 the text
    // gets 23.6 + 0.5, cut to 24, hence 2.4, and the typed value gets 2.86, cut to 2.
    const double tenths = static_cast<double>(static_cast<uint64_t>(value * 10.0 + 0.5)) / 10.0;
    return {Cell::Integer, QOString(), static_cast<uint32_t>(value + 0.5), 0.0, DoubleText(tenths)};
}

int32_t EffectivePollingInterval(const QOString& node)
{
    IRefPtr<IPollingControl> control = CurrentPollingControl();
    // Without a polling control the interval is 0, which the next test treats like a node that has
    // no interval of its own.
    int32_t interval = control ? control->GetPollingInterval(node) : 0;
    if (interval < 1) {
        interval = RP_PollingPeriod_s.load();
    }
    // The maximum limits the default as well as the node's own interval: with a default of 60 and
    // a maximum of 30, a node without its own setting gets 30.
    return std::min(interval, RP_MaxPollingPeriod_s.load());
}

QOString RequestedText(int32_t count)
{
    // Only 0 and -1 have words; any other count is written as a number, a negative one with its
    // sign.
    if (count == 0) {
        return "None";
    }
    if (count == -1) {
        return "Cache";
    }
    return QOString(std::to_string(count));
}

// Both branches must yield the 14 cells that NodeInfoCursor::GetColumns names. A null manager is a
// regular case: the node is listed but has no manager at the moment.
std::vector<Cell> NodeInfoCells(const QOString& node, NodeManager* manager)
{
    const QOString interval(std::to_string(EffectivePollingInterval(node)));
    std::vector<Cell> cells;
    cells.push_back(TextCell(node));
    if (!manager) {
        for (const char* field : {"n/a", "n/a"}) {
            cells.push_back(NoneCell(field));
        }
        // The typed row still gets the configured interval here, while the text row says that
        // polling is disabled.
        cells.push_back({Cell::Text, interval, 0, 0.0, "Polling Disabled"});
        // Ten placeholders bring the row to 14 cells. The last, empty one stands at the record id,
        // which TextRow leaves out, so a row without a manager carries no id.
        for (const char* field : {"0", "0", "n/a", "n/a", "0", "n/a", "n/a", "0", "0", ""}) {
            cells.push_back(NoneCell(field));
        }
        return cells;
    }
    cells.push_back(BlankedText(manager->GetDeviceType()));
    cells.push_back(BlankedText(manager->GetSerialNumber()));
    cells.push_back(TextCell(interval));
    cells.push_back(IntervalCell(manager->GetAverageUpdateInterval()));
    cells.push_back(IntervalCell(manager->GetTimeSinceUpdate()));
    cells.push_back(TextCell(KYRRequest::StatusName(manager->GetCommStatus())));
    cells.push_back(BlankedText(manager->GetComments()));
    cells.push_back(IntegerCell(static_cast<uint32_t>(manager->GetAggregateSetupCount())));
    cells.push_back(TextCell(RequestedText(manager->GetRequestedObjectCount())));
    cells.push_back(TextCell(NodeManager::RequestStatusName(manager->GetRequestStatus())));
    // Only the magnitude counts, so -5.0 is shown as 5.
    const double update = std::abs(manager->GetRequestUpdateTime());
    // Keeps the value within the range of uint32_t, since converting a double outside it is
    // undefined. Zero, too large values and NaN, which fails both comparisons, all end up as a
    // blank.
    if (update > 0.0 && update < 4294967295.0) {
        // The typed value is rounded and the text cut: 7.6 gives 8 and "7".
        cells.push_back({Cell::Integer, QOString(), static_cast<uint32_t>(update + 0.5), 0.0,
                         std::to_string(static_cast<uint32_t>(update))});
    } else {
        cells.push_back(NoneCell(" "));
    }
    KYRRequest* request = manager->GetLockOwner();
    // 0 tells that no request holds the lock.
    cells.push_back(IntegerCell(request ? request->GetRequestId() : 0));
    // Numbered across all cursors, unlike the ids of the performance tables, so a manager has the
    // same id in every query.
    cells.push_back(IntegerCell(NodeManagerIdentity(manager, node)));
    return cells;
}

struct Identities
{
    std::mutex lock;
    // The address serves only as a key and is not dereferenced, so an entry may outlast its
    // manager. The node beside the number shows whether the address has been taken over by another
    // manager.
    std::unordered_map<const void*, std::pair<QOString, uint32_t>> ids;
    // Starts at 1 because 0 marks an entry that has no number yet.
    uint32_t next = 1;
};

Identities& TheIdentities()
{
    // Created on first use and deliberately not destroyed, so it can still be used while other
    // static objects are torn down at exit. The language makes the initialization happen once even
    // with several threads.
    static Identities* const identities = new Identities;
    return *identities;
}

struct PollingCell
{
    std::mutex lock;
    PollingQueries queries;
};

PollingCell& ThePolling()
{
    // Kept for the life of the process, like the identities above.
    static PollingCell* const cell = new PollingCell;
    return *cell;
}
} // namespace

void SetPollingQueries(const PollingQueries& queries)
{
    PollingCell& cell = ThePolling();
    const std::lock_guard hold(cell.lock);
    // Both queries are replaced under one lock, so a reader gets either the old pair or the new
    // one, not a mixture.
    cell.queries = queries;
}

PollingQueries CurrentPollingQueries()
{
    PollingCell& cell = ThePolling();
    const std::lock_guard hold(cell.lock);
    // The copy is made before the lock is released, and callers run the queries on it without
    // holding the lock. A query may therefore call SetPollingQueries without blocking itself.
    return cell.queries;
}

NodePerfCursor::NodePerfCursor(std::optional<QOStringSet> nodes, StatisticsBuilder builder)
    : PerformanceCursor(std::move(nodes), builder)
{
}

NodePerfCursor::~NodePerfCursor() = default;

void NodePerfCursor::Rewind()
{
    // The builder has to run first, since the names below are taken from the page it fills.
    builder_(statistics_);
    page_.clear();
    for (const auto& entry : statistics_.Page()) {
        // Copies the names to fix an order for this pass; Advance looks up the sums again by name.
        page_.push_back(entry.first);
    }
    position_ = 0;
}

const ColumnSet& NodePerfCursor::GetColumns()
{
    // Made once, also when the first uses come together.
    static const ColumnSet columns = Columns({
        {"Node", kTextColumn},
        {"Responding", kTextColumn},
        {"AllLogsPollingDisabled", kTextColumn},
        {"TotalLogs", kIntegerColumn},
        {"PendingRecords", kIntegerColumn},
        {"OutstandingRecords", kIntegerColumn},
        {"ProcessedRecords", kIntegerColumn},
        {"RecGenerationRate", kDoubleColumn},
        {"RecRetrievalRate", kDoubleColumn},
        {"AvgRetrievalTime", kDoubleColumn},
        {"AvgProcessingTime", kDoubleColumn},
        {"RestoredLogs", kIntegerColumn},
        {"ManagedLogs", kIntegerColumn},
        {"ConfiguredLogs", kIntegerColumn},
        {"ConfirmedLogs", kIntegerColumn},
        {"NumCaughtUp", kIntegerColumn},
        {"recordID", kIntegerColumn},
    });
    return columns;
}

uint32_t NodePerfCursor::RecordId(const QOString& node)
{
    // The size is read before the insertion, so the first node gets 1 and the second 2. A known
    // node keeps its number, also after a Rewind, which leaves this map alone.
    auto [it, added] = recordIds_.try_emplace(node, static_cast<uint32_t>(recordIds_.size() + 1));
    return it->second;
}

const std::pair<const QOString, std::unique_ptr<AggregatePerformance>>* NodePerfCursor::Advance()
{
    while (position_ < page_.size()) {
        // The position moves on even when the name is no longer on the page, so such a node is
        // skipped and the loop comes to an end.
        auto it = statistics_.Page().find(page_[position_++]);
        if (it != statistics_.Page().end()) {
            // Points into the page of the statistics, so the row has to be built before the next
            // Rewind replaces it.
            return &*it;
        }
    }
    return nullptr;
}

bool NodePerfCursor::WriteRow(std::ostream& out, char separator)
{
    const auto* entry = Advance();
    if (!entry) {
        return false;
    }
    // Rows of this table end with a separator, in contrast to those of LogPerfCursor.
    TextRow(NodePerfCells(entry->first, *entry->second, RecordId(entry->first)), out, separator, true);
    return true;
}

PICTypeList* NodePerfCursor::NextRow(RegisteredMemoryBlob* blob)
{
    const auto* entry = Advance();
    if (!entry) {
        return nullptr;
    }
    return TypedRow(NodePerfCells(entry->first, *entry->second, RecordId(entry->first)), blob);
}

uint32_t NodePerfCursor::PageRowCount()
{
    // The size of the whole page, not the number of rows still to come.
    return static_cast<uint32_t>(statistics_.Page().size());
}

LogPerfCursor::LogPerfCursor(std::optional<QOStringSet> nodes, StatisticsBuilder builder)
    : PerformanceCursor(std::move(nodes), builder)
{
}

LogPerfCursor::~LogPerfCursor() = default;

void LogPerfCursor::Rewind()
{
    delivered_ = 0;
    // Logs left over from the last page go out before anything new is gathered. Building now would
    // replace the sums that their rows still need. With 14 logs listed and a page size of 10, the
    // first pass delivers 10, the pass after the next Rewind 4, and only the Rewind after that
    // builds again.
    if (!toDeliver_.empty()) {
        return;
    }
    builder_(statistics_);
    for (const auto& [node, logs] : statistics_.Page()) {
        for (const auto& entry : logs) {
            toDeliver_.emplace_back(entry.first, node);
        }
    }
}

const ColumnSet& LogPerfCursor::GetColumns()
{
    // The order must match the cells made by LogPerfCells, as nothing but the position ties a
    // value to its name.
    static const ColumnSet columns = Columns({
        {"Node", kTextColumn},
        {"LogHandle", kTextColumn},
        {"Responding", kTextColumn},
        {"PollingDisabled", kTextColumn},
        {"PendingRecords", kIntegerColumn},
        {"OutstandingRecords", kIntegerColumn},
        {"ProcessedRecords", kIntegerColumn},
        {"RecGenerationRate", kDoubleColumn},
        {"RecRetrievalRate", kDoubleColumn},
        {"AvgRetrievalTime", kDoubleColumn},
        {"AvgProcessingTime", kDoubleColumn},
        {"Restored", kTextColumn},
        {"Managed", kTextColumn},
        {"Configured", kTextColumn},
        {"Confirmed", kTextColumn},
        {"CaughtUp", kTextColumn},
        {"MissedRecords", kIntegerColumn},
        {"recordID", kIntegerColumn},
    });
    return columns;
}

uint32_t LogPerfCursor::RecordId(const CompleteObjectHandle& log)
{
    // Works like the node ids, but the key is the node together with the handle, so equal handles
    // on two nodes get different ids.
    auto [it, added] = recordIds_.try_emplace(log, static_cast<uint32_t>(recordIds_.size() + 1));
    return it->second;
}

bool LogPerfCursor::Take(CompleteObjectHandle& log)
{
    // Ends the pass either because nothing is left or because the page is full; in the second case
    // the rest waits for the next Rewind.
    if (toDeliver_.empty() || delivered_ >= PageSize()) {
        return false;
    }
    // Taken from the back, where removal is cheap. The list came from unordered maps, so no
    // meaningful order is lost.
    log = toDeliver_.back();
    toDeliver_.pop_back();
    ++delivered_;
    return true;
}

bool LogPerfCursor::WriteRow(std::ostream& out, char separator)
{
    CompleteObjectHandle log;
    if (!Take(log)) {
        return false;
    }
    // The aggregate is used without a null check. This rests on Take handing out only logs of the
    // current page, and on Rewind not rebuilding the page while any of them is still listed.
    TextRow(LogPerfCells(log, *statistics_.GetAggregate(log), RecordId(log)), out, separator, false);
    return true;
}

PICTypeList* LogPerfCursor::NextRow(RegisteredMemoryBlob* blob)
{
    CompleteObjectHandle log;
    if (!Take(log)) {
        return nullptr;
    }
    return TypedRow(LogPerfCells(log, *statistics_.GetAggregate(log), RecordId(log)), blob);
}

uint32_t LogPerfCursor::PageRowCount()
{
    // Counts all logs of the page, including those already taken, and may exceed what one pass
    // delivers.
    return statistics_.PageLogs();
}

uint32_t NodeManagerIdentity(const void* manager, const QOString& node)
{
    Identities& identities = TheIdentities();
    const std::lock_guard hold(identities.lock);
    // An unknown address gets a new entry with number 0, which the test below takes as not yet
    // numbered.
    auto& entry = identities.ids[manager];
    // A manager of another node at a freed manager's address is another manager.
    if (entry.second == 0 || entry.first != node) {
        entry = {node, identities.next++};
        // After 4294967295 the counter wraps, and 0 is skipped: a manager numbered 0 would look
        // unnumbered and get a new id on every call.
        if (identities.next == 0) {
            identities.next = 1;
        }
    }
    return entry.second;
}

NodeInfoCursor::NodeInfoCursor(std::optional<QOStringSet> nodes) : filter_(std::move(nodes))
{
}

NodeInfoCursor::~NodeInfoCursor() = default;

void NodeInfoCursor::Rewind()
{
    // Opens a new page even when nodes are left over; those are then delivered before the lists
    // are read again.
    delivered_ = 0;
    if (!toDeliver_.empty()) {
        return;
    }
    auto admits = [this](const QOString& node) { return !filter_ || filter_->Contains(node); };
    QOStringSet listed;
    for (const QOString& node : NodeManager::ListNodeNames()) {
        // Insert succeeds only for a name not seen before, which keeps out duplicates. The filter
        // is tested first, so rejected nodes do not enter the set.
        if (admits(node) && listed.Insert(node)) {
            toDeliver_.push_back(node);
        }
    }
    // Adds nodes whose polling is disabled, which may have no manager and would otherwise be
    // absent from the table. The set is shared with the loop above, so a node found in both lists
    // gives one row.
    if (IRefPtr<IPollingControl> control = CurrentPollingControl()) {
        for (const QOString& node : control->PollingDisabledNodes()) {
            if (admits(node) && listed.Insert(node)) {
                toDeliver_.push_back(node);
            }
        }
    }
}

const ColumnSet& NodeInfoCursor::GetColumns()
{
    // Names 14 columns, which both branches of NodeInfoCells have to fill in this order.
    static const ColumnSet columns = Columns({
        {"Node", kTextColumn},
        {"DeviceType", kTextColumn},
        {"SerialNumber", kTextColumn},
        {"ConfiguredPollingInterval", kTextColumn},
        {"AverageUpdateInterval", kIntegerColumn},
        {"TimeSinceUpdate", kIntegerColumn},
        {"CommStatus", kTextColumn},
        {"Comments", kTextColumn},
        {"AggregateSetupCount", kIntegerColumn},
        {"RequestedKYRs", kTextColumn},
        {"RequestStatus", kTextColumn},
        {"RequestUpdateTime", kIntegerColumn},
        {"pID", kIntegerColumn},
        {"recordID", kIntegerColumn},
    });
    return columns;
}

bool NodeInfoCursor::Take(QOString& node)
{
    if (toDeliver_.empty() || delivered_ >= PageSize()) {
        return false;
    }
    ++delivered_;
    node = toDeliver_.back();
    toDeliver_.pop_back();
    return true;
}

bool NodeInfoCursor::WriteRow(std::ostream& out, char separator)
{
    QOString node;
    if (!Take(node)) {
        return false;
    }
    // The reference stays in a local until the row is written, because NodeInfoCells works on the
    // bare pointer taken from it.
    NodeManager::Reference manager = NodeManager::Lookup(node, nullptr);
    // A row without a manager ends with a separator, one with a manager without.
    TextRow(NodeInfoCells(node, manager.Get()), out, separator, !manager);
    return true;
}

PICTypeList* NodeInfoCursor::NextRow(RegisteredMemoryBlob* blob)
{
    QOString node;
    if (!Take(node)) {
        return nullptr;
    }
    NodeManager::Reference manager = NodeManager::Lookup(node, nullptr);
    // Without a manager most columns of the typed row are void; only the node and the polling
    // interval have values.
    return TypedRow(NodeInfoCells(node, manager.Get()), blob);
}

CursorReference MakeTableCursor(const DiagnosticQuery& query)
{
    Cursor* cursor = nullptr;
    if (query.table == "nodeinfo") {
        cursor = new NodeInfoCursor(query.nodes);
    } else if (query.table == "nodeperf") {
        cursor = new NodePerfCursor(query.nodes);
    } else if (query.table == "logperf") {
        cursor = new LogPerfCursor(query.nodes);
    }
    // Stays empty for a table name not listed above, so the caller has to check it before use.
    // Otherwise the new cursor is handed to the reference and is not deleted here.
    CursorReference reference;
    if (cursor) {
        ReferenceCount<Cursor>::Create(reference, cursor);
    }
    return reference;
}
} // namespace RH_DiagMod
