/*
 * Reads a device's log range by range, turns each answer into a batch of rows and stores the
 * batches in the data source, oldest first. RequestNext asks for the next range, InsertUploaded
 * builds and queues a batch from the answer and moves the position on, and StoreHeld empties the
 * queue. A batch that can't be stored returns to the front of the queue and waits in memory until
 * a later attempt, or until the limits on held records and bytes push it out. The queue and the
 * storing_ flag change under the node lock, which StoreHeld lets go of before it calls the data
 * source.
 */
#include "LogDataCoordinator.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "LogSchema.h"
#include "StoreNotice.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueWriteBuffer.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamFlags.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/TimeConversion.h"

namespace
{

constexpr size_t kWaveformBuffer = 65536;
// The line a discarded record's entry has always shown.
constexpr int kDiscardedRecordLine = 234;
// A structured exception counts as any other here.
constexpr CaughtStyle kReasonStyle{.kinds = CaughtKinds::NotStructured};

// The nibble-stream encoding of the value as an array of bytes; its length.
size_t WaveformCell(const PICType& value, VARIANT& cell)
{
    // A work area for this one value; the stored array is cut to the length actually written.
    std::vector<uint8_t> area(kWaveformBuffer);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), area.size());
    value.write(buffer);
    const size_t length = buffer.Length();
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(length));
    if (array == nullptr) {
        throw _com_error(E_OUTOFMEMORY);
    }
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        // No cell owns the array yet, so clearing the row would not free it.
        SafeArrayDestroy(array);
        throw _com_error(E_FAIL);
    }
    std::copy(area.begin(), area.begin() + ptrdiff_t(length), static_cast<uint8_t*>(data));
    SafeArrayUnaccessData(array);
    // Filled in last: after a throw above, the cell is still empty and can be cleared like any
    // other. From here the cell owns the array, and VariantClear destroys it.
    cell.vt = VT_ARRAY | VT_UI1;
    cell.parray = array;
    return length;
}

// The cells of one row, empty until filled; cleared when the row is dropped.
struct Cells
{
    // A batch keeps its rows here one after another, one cell per column: with 3 columns, the
    // second row is cells 3 to 5.
    std::vector<VARIANT> values;
    ~Cells() { Truncate(0); }
    void Truncate(size_t size)
    {
        for (size_t i = size; i < values.size(); ++i) {
            VariantClear(&values[i]);
        }
        values.resize(size);
    }
    // The reference holds only until the next Add, which may move the vector's storage.
    VARIANT& Add()
    {
        values.emplace_back();
        VariantInit(&values.back());
        return values.back();
    }
};

QOString Text(const std::string& text)
{
    return QOString(text.c_str(), text.size());
}

// Of every stream's held batches.
std::atomic<uint64_t> g_heldRecords{0};
// Atomic because each stream changes these totals under its own node's lock, which streams of
// other nodes don't share.
std::atomic<uint64_t> g_heldBytes{0};

// A setting of 0 or less gives a limit of 0, not an unlimited one: a single held row is already
// over it.
uint64_t Bound(const std::atomic<int32_t>& setting)
{
    const int32_t value = setting.load();
    return value > 0 ? uint64_t(value) : 0;
}

} // namespace

// One InsertRecords call's arguments, from a batch the device answered.
struct HeldBatch
{
    // One entry per row kept, in step with positions and with the rows of cells.
    std::vector<double> times;
    std::vector<uint32_t> positions;
    Cells cells;
    uint32_t columns = 0;
    uint32_t records = 0; // read, with those not inserted
    // The range read from the device, so it can span records that were not kept as rows.
    uint32_t first = 0;
    uint32_t last = 0;
    // The time of the last row kept, or the stream's earlier last time when no row was.
    double lastTime = 0.0;
    bool firstUpload = false;
    // Worked out once, before the batch is queued, so that Hold and TakeOldest add and subtract
    // the same amount.
    uint64_t bytes = 0;
    double readAt = 0.0; // TickSeconds
    bool waited = false; // held past a failed store: its store is timed alone
};

LogDataCoordinatorOwner::~LogDataCoordinatorOwner() = default;

LogDataCoordinator::LogDataCoordinator(const QOString& stream, LogDataCoordinatorOwner& owner)
    : DataCoordinator(stream, owner), recorder_(owner)
{
}

LogDataCoordinator::~LogDataCoordinator()
{
    // What is held goes unstored: the data source's next position is still before it,
    // so a stream started on it asks the device for these records again.
    g_heldRecords -= heldRecords_;
    g_heldBytes -= heldBytes_;
}

uint32_t LogDataCoordinator::HeldRecords()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return uint32_t(heldRecords_);
}

uint64_t LogDataCoordinator::AllHeldRecords()
{
    return g_heldRecords.load();
}

bool LogDataCoordinator::IsFirstUpload()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return firstUpload_;
}

uint32_t LogDataCoordinator::GetColumnCount()
{
    const CriticalSectionDR::Acquire hold(GetNodeLock());
    return indices_.Entries();
}

void LogDataCoordinator::Start(const Uint32Set& indices, std::optional<uint32_t> position, std::optional<double> time)
{
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        DataCoordinator::Start(indices, position, time);
        indices_ = indices;
        // True only for a named stream started without a position; RequestNext clears it once it
        // finds no more records to ask for.
        firstUpload_ = !position && !GetName().IsEmpty();
    }
    SetLogRegisterInput(LogRegisterInput::Find(Owner().GetOwnerCompleteHandle()));
}

// Returns the request it sent, or null when there is nothing to wait for. The flags are copied
// under the node lock and used after its release, because storing and sending happen outside it.
KYRRequest* LogDataCoordinator::RequestNext(KYRRequest* previous, bool /*retry*/)
{
    uint32_t count = 0;
    KYRRequest* request = nullptr;
    const LogRegisterInput::Reference input = GetLogRegisterInput();
    bool selected = false;
    bool held = false;
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        selected = !indices_.IsEmpty();
        held = !held_.empty();
    }
    // Held batches are stored ahead of newer ones: now when the stream has caught up,
    // else ahead of the answer's batch (a retry reads the device first, so that its
    // newer records are not overwritten while the data source stays away).
    if (held && Owner().IsOwnerActive() && IsCaughtUp() && !StoreHeld()) {
        // The failed store has already suspended the owner, so nothing is asked of the device.
        SetRequestedCount(0);
        return nullptr;
    }
    if (Owner().IsOwnerActive() && input && selected) {
        // An answer has come in and no newer records remain, so this round ends without another
        // request. A recorder that stops when full is re-armed here, after its records were read,
        // if the log is full or the last request asked for records.
        if (previous != nullptr && IsCaughtUp()) {
            if (recorder_.IsStopWhenFull() && (input->IsLogFull() != 0 || GetLastRequestedCount() != 0)) {
                const CompleteObjectHandle reArm = recorder_.GetReArmInput();
                // Handle 0 means there is no re-arm input, and one on another node is left alone
                // because the request goes out through this log's input.
                if (reArm.handle != 0 && reArm.node == Owner().GetOwnerNodeName()) {
                    input->RequestReArm(reArm.handle, nullptr);
                }
            }
        } else {
            uint32_t first = 0;
            uint32_t last = 0;
            count = GetNextRange(first, last);
            const bool stopFull = recorder_.IsStopWhenFull();
            // With a stop-when-full recorder, the first request of a round goes out even when no
            // records are due. It then carries the setup count, the log status if there is a
            // status output, and the position check.
            if (count > 0 || (stopFull && previous == nullptr)) {
                request = input->NewRequest();
                if (request != nullptr) {
                    input->GetNodeManager()->AddSetupCountRead(request);
                }
                if (count > 0) {
                    if (input->QueueRecordRequest(first, last, request) == nullptr) {
                        // The record request could not be queued, so the status and position check
                        // are not sent either.
                        request = nullptr;
                    }
                } else {
                    const CriticalSectionDR::Acquire hold(GetNodeLock());
                    firstUpload_ = false;
                }
            } else {
                const CriticalSectionDR::Acquire hold(GetNodeLock());
                firstUpload_ = false;
            }
            if (request != nullptr) {
                const uint32_t status = recorder_.GetStatusOutputHandle();
                if (stopFull && status != 0) {
                    input->RequestLogStatus(status, request);
                }
                // Everything travels in one request, so each part has to be added before
                // SendRequest.
                input->RequestPositionCheck(request);
                input->SendRequest(request);
            }
        }
    }
    SetRequestedCount(count);
    return request;
}

// Decodes without the node lock, working from settings copied under it. For example, if records
// 100 to 102 arrive and 101 has no time, the batch has rows for 100 and 102, counts 3 records, and
// the position moves to 103. The records pointer is used only when the bounds count at least one
// record, and the list must then hold that many.
void LogDataCoordinator::InsertUploaded(PICStrucArray<LogRecordType>* records, std::optional<RequestedRange> range)
{
    auto batch = std::make_unique<HeldBatch>();
    batch->readAt = TickSeconds();
    const UploadBounds bounds = BoundsOfUpload(records, range);
    const uint32_t n = bounds.count;
    uint32_t first = bounds.first;
    uint32_t last = bounds.last;

    double lastTime = 0.0;
    double threshold = -1.0;
    std::vector<uint32_t> columns;
    bool firstUpload = false;
    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        lastTime = GetLastTime();
        // Old records are dropped by time only until the first batch is stored.
        threshold = GetRetrievedTotal() != 0 ? -1.0 : lastTime;
        columns.assign(indices_.begin(), indices_.end());
        firstUpload = firstUpload_;
    }
    // Columns in the order of the record's values.
    std::sort(columns.begin(), columns.end());
    const uint32_t cols = uint32_t(columns.size());

    std::vector<double>& times = batch->times;
    std::vector<uint32_t>& positions = batch->positions;
    Cells& cells = batch->cells;
    uint64_t waveformBytes = 0;
    std::vector<uint32_t> previouslyUploaded;
    if (n > 0) {
        times.reserve(n);
        positions.reserve(n);
        cells.values.reserve(size_t(cols) * n);
        bool firstRead = false;
        PICTypeContainer::Iterator element = records->List()->begin();
        for (uint32_t i = 0; i < n; ++i, ++element) {
            // Marks where this row begins, so that a failure partway through can take back just
            // its cells.
            const size_t rowStart = cells.values.size();
            // Kept apart from the batch's total so that a discarded row adds no bytes to it.
            uint64_t rowWaveformBytes = 0;
            std::optional<uint32_t> pos;
            std::string reason;
            try {
                // Any element may be something other than a record; it is dropped alone.
                const LogRecordType* record = PICDowncast<LogRecordType>(*element);
                pos = record->RecordNumber();
                // The records' own numbers replace the bounds. A record discarded later still
                // counts, provided its number could be read, so the position moves past it.
                if (!firstRead) {
                    first = *pos;
                    firstRead = true;
                }
                last = *pos;
                const NumericType* time = record->TimeValue();
                if (time == nullptr) {
                    throw QOXmsg("Record has no time");
                }
                const double t = time->AsDouble();
                // Strictly later: with a last time of 500, a record at 500 counts as uploaded
                // before and one at 501 is kept. A threshold of -1 lets through any time from 0
                // up.
                if (t > threshold) {
                    const PICTypeContainer* values = record->Values();
                    // The columns ascend, so one walk over the values finds them all.
                    PICTypeContainer::Iterator value;
                    uint32_t at = 0;
                    if (values != nullptr) {
                        value = values->begin();
                    }
                    for (const uint32_t j : columns) {
                        // Columns count from 0, so a record with 4 values can serve columns 0 to
                        // 3. One missing column discards the whole record.
                        if (values == nullptr || j >= values->Count()) {
                            throw QOXmsg("Record has no value " + QOString(std::to_string(j).c_str()));
                        }
                        // Moves on by the gap between columns: for columns 2 and 5 it steps 2,
                        // then 3.
                        std::advance(value, j - at);
                        at = j;
                        const PICType* cellValue = *value;
                        // Added before the type is known: a value that is neither numeric nor a
                        // waveform leaves an empty cell, which keeps later columns in place.
                        VARIANT& cell = cells.Add();
                        if (const auto* numeric = dynamic_cast<const NumericType*>(cellValue)) {
                            cell.vt = VT_R8;
                            cell.dblVal = numeric->AsDouble();
                        } else if (dynamic_cast<const WaveformType*>(cellValue) != nullptr) {
                            rowWaveformBytes += WaveformCell(*cellValue, cell);
                        }
                    }
                    // Reached only when the row has all its cells, so a discarded record leaves no
                    // time or position behind.
                    times.push_back(t);
                    positions.push_back(*pos);
                    waveformBytes += rowWaveformBytes;
                    lastTime = t;
                } else {
                    previouslyUploaded.push_back(*pos);
                }
                // Both the kept and the previously uploaded record skip the discarding below,
                // which only a caught exception reaches.
                continue;
            } catch (...) {
                // The record is discarded with its reason; the others are still inserted.
                reason = CaughtText(kReasonStyle).Data();
            }
            // Frees the partial row, waveform arrays included; without this, later rows would be
            // shifted against their times and positions.
            cells.Truncate(rowStart);
            std::ostringstream text;
            text << GetLabel().View() << " - discarding record at ";
            if (pos) {
                text << " position " << *pos;
            } else {
                text << " index " << i;
            }
            text << " because '" << reason << "'.";
            ReportCaught(text.str().c_str(), "LogDataCoordinator", kDiscardedRecordLine);
        }
    }
    batch->columns = cols;
    batch->records = n;
    batch->first = first;
    batch->last = last;
    batch->lastTime = lastTime;
    batch->firstUpload = firstUpload;
    // The size the byte limits work with: 10 rows of 3 numeric columns count 120 bytes for
    // positions and times, plus 30 VARIANTs and the batch itself. Even a batch without rows has a
    // size.
    batch->bytes = sizeof(HeldBatch) + positions.size() * (sizeof(uint32_t) + sizeof(double)) +
                   cells.values.size() * sizeof(VARIANT) + waveformBytes;

    {
        const CriticalSectionDR::Acquire hold(GetNodeLock());
        Hold(std::move(batch), false);
    }
    // The position runs ahead of the stored rows: what was read is never asked for again.
    SetPositionWrapped(int64_t(last) + 1);
    // The result isn't needed: after a failure the batch is waiting in the queue or was dropped
    // and reported, and the owner is suspended.
    StoreHeld();

    if (!previouslyUploaded.empty()) {
        std::string joined;
        for (const uint32_t p : previouslyUploaded) {
            if (!joined.empty()) {
                joined += ',';
            }
            joined += std::to_string(p);
        }
        WriteSystemLog(LogPriority::Diagnostic, KyrSubsystemNodeName(), LogEventCode::Storage,
                       SLMessage("Records %s from %s have previously been uploaded.  This could be due to a meter "
                                 "swapout, changes in device time or other logging changes.",
                                 joined.c_str(), GetLabel().Data()),
                       "RECORDPUMP", "");
    }
}

// Call with the node lock held. Adds the batch to the stream's and the process-wide totals,
// counting rows kept rather than records read. Front is for a batch whose store failed, which must
// stay ahead of newer ones.
void LogDataCoordinator::Hold(std::unique_ptr<HeldBatch> batch, bool front)
{
    const uint64_t rows = batch->positions.size();
    heldRecords_ += rows;
    heldBytes_ += batch->bytes;
    g_heldRecords += rows;
    g_heldBytes += batch->bytes;
    if (front) {
        held_.push_front(std::move(batch));
    } else {
        held_.push_back(std::move(batch));
    }
}

// Call with the node lock held and the queue not empty. Undoes what Hold added, so a batch being
// stored counts towards no limit until it is put back.
std::unique_ptr<HeldBatch> LogDataCoordinator::TakeOldest()
{
    std::unique_ptr<HeldBatch> batch = std::move(held_.front());
    held_.pop_front();
    const uint64_t rows = batch->positions.size();
    heldRecords_ -= rows;
    heldBytes_ -= batch->bytes;
    g_heldRecords -= rows;
    g_heldBytes -= batch->bytes;
    return batch;
}

// Call with the node lock held. Drops this stream's oldest batches until all four limits are met
// or the queue is empty. With a limit of 1000 records and three batches of 400, one goes and 800
// records stay. The process-wide limits count other streams' batches too, but only this stream's
// are dropped for them.
LogDataCoordinator::Dropped LogDataCoordinator::DropOverBounds()
{
    Dropped dropped;
    const auto over = [&]() -> const char* {
        if (heldRecords_ > Bound(RP_HeldRecordsPerLog)) {
            return "RP_HeldRecordsPerLog";
        }
        if (heldBytes_ > Bound(RP_HeldBytesPerLog)) {
            return "RP_HeldBytesPerLog";
        }
        if (g_heldRecords.load() > Bound(RP_HeldRecords)) {
            return "RP_HeldRecords";
        }
        if (g_heldBytes.load() > Bound(RP_HeldBytes)) {
            return "RP_HeldBytes";
        }
        return nullptr;
    };
    while (!held_.empty()) {
        const char* bound = over();
        if (bound == nullptr) {
            break;
        }
        const std::unique_ptr<HeldBatch> batch = TakeOldest();
        // The report names the first limit found exceeded, and runs from the first dropped batch's
        // start to the last one's end.
        if (dropped.batches == 0) {
            dropped.first = batch->first;
            dropped.bound = bound;
        }
        dropped.last = batch->last;
        ++dropped.batches;
    }
    return dropped;
}

// Reads the setting again for the text, so the number shown is its value at the time of reporting.
void LogDataCoordinator::ReportDropped(const Dropped& dropped)
{
    std::ostringstream bound;
    bound << dropped.bound.View() << " (";
    if (dropped.bound == "RP_HeldRecordsPerLog") {
        bound << Bound(RP_HeldRecordsPerLog) << " records";
    } else if (dropped.bound == "RP_HeldBytesPerLog") {
        bound << Bound(RP_HeldBytesPerLog) << " bytes";
    } else if (dropped.bound == "RP_HeldRecords") {
        bound << Bound(RP_HeldRecords) << " records";
    } else {
        bound << Bound(RP_HeldBytes) << " bytes";
    }
    bound << ")";
    WriteSystemLog(LogPriority::Error, KyrSubsystemNodeName(), LogEventCode::Storage,
                   SLMessage("Records %u to %u of log 0x%x of %s (stream '%s') were read but could not be stored, "
                             "and are dropped: the records held for their data source reached %s.",
                             dropped.first, dropped.last, Owner().GetOwnerCompleteHandle().handle,
                             Owner().GetOwnerNodeName().Data(), GetName().Data(), bound.str().c_str()),
                   "RECORDPUMP", "");
}

// Stores batches in order until the queue is empty. False means a store failed and the owner was
// suspended; true means the queue is empty or another call is already storing.
bool LogDataCoordinator::StoreHeld()
{
    const QOString node = Owner().GetOwnerNodeName();
    for (;;) {
        std::unique_ptr<HeldBatch> batch;
        {
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            // One call stores at a time, which keeps the batches in order. A batch queued
            // meanwhile is not forgotten: the running call looks at the queue again after each
            // store.
            if (storing_ || held_.empty()) {
                return true;
            }
            batch = TakeOldest();
            storing_ = true;
        }
        // A batch that never waited is timed from the start of its decoding, so the figure covers
        // decoding and storing.
        const double t0 = batch->waited ? TickSeconds() : batch->readAt;
        const uint32_t rows = uint32_t(batch->positions.size());
        const uint32_t cols = batch->columns;
        std::string failure;
        bool inserted = false;
        QOString dataSource;
        try {
            const IRefPtr<LogSchemaReference> schema = Owner().GetOwnerLogSchema();
            ILAMInterop* itf = schema ? schema->Schema().Interface() : nullptr;
            // Noted before the check below can throw, so that the failure text can still name the
            // data source.
            if (schema) {
                dataSource = schema->DataSourceText();
            }
            if (itf == nullptr) {
                throw _com_error(E_POINTER);
            }
            // A batch without rows is sent too, since the call also carries the next position and
            // the last time. Two rows of 3 columns pass 6 cells; empty arrays go as null. After
            // position 4294967295 the next one wraps to 0.
            schema->Schema().Check(
                itf->InsertRecords(node.Data(), Owner().GetOwnerCompleteHandle().handle, GetName().Data(),
                                   batch->firstUpload ? VARIANT_TRUE : VARIANT_FALSE, rows,
                                   batch->positions.empty() ? nullptr : batch->positions.data(),
                                   batch->times.empty() ? nullptr : batch->times.data(), cols, cols * rows,
                                   batch->cells.values.empty() ? nullptr : batch->cells.values.data(),
                                   uint32_t(batch->last + 1), batch->lastTime));
            inserted = true;
        } catch (...) {
            // Reported below, where the owner is suspended for it.
            failure = CaughtText(kReasonStyle).Data();
        }
        if (!inserted) {
            // Copied now because Hold takes the batch away, and it may then be dropped before the
            // message is written.
            const uint32_t first = batch->first;
            const uint32_t last = batch->last;
            Dropped dropped;
            {
                // Putting the batch back, clearing storing_ and applying the limits share one
                // lock, so no other call can store a newer batch in between.
                const CriticalSectionDR::Acquire hold(GetNodeLock());
                Hold(std::move(batch), true);
                for (const std::unique_ptr<HeldBatch>& waiting : held_) {
                    waiting->waited = true;
                }
                storing_ = false;
                dropped = DropOverBounds();
            }
            if (dropped.batches != 0) {
                ReportDropped(dropped);
            }
            NoteStoreFailed(dataSource, Text(failure));
            std::ostringstream text;
            // Which database, as the node-info entry names it.
            const QOString database = QuotedDataSource(dataSource);
            text << GetLabel().View() << " - failed to insert records " << first << " through " << last
                 << (database.IsEmpty() ? "" : " into database") << database.View() << " because '" << failure << "'.";
            Owner().SuspendOwnerFor(Text(text.str()));
            return false;
        }
        NoteStored(dataSource);
        const uint32_t n = batch->records;
        // Also keeps the average below from dividing by zero.
        if (n > 0) {
            const double elapsed = TickSeconds() - t0;
            std::ostringstream text;
            text << CurrentTimeText().View() << " " << GetLabel().View() << " - " << n << " processed: " << batch->first
                 << " to " << batch->last << " in ";
            if (elapsed < 1.0) {
                text << elapsed * 1000 << "ms";
            } else {
                text << elapsed << "s";
            }
            // Judged by the average per record: 10 records in 330 seconds make 33 and are logged
            // as slow.
            if (elapsed / n > 30.0) {
                WriteSystemLog(LogPriority::SlowWork, KyrSubsystemNodeName(), LogEventCode::Storage,
                               SLMessage("Slow insertion - %s", text.str().c_str()), "RECORDPUMP", "");
            }
            std::ostringstream lines;
            lines << "\n" << text.str();
            // Counts both discarded and previously uploaded records: 10 read with 8 rows gives 2.
            if (n - rows > 0) {
                lines << "\n\t" << (n - rows) << " records where not inserted - see system log.";
            }
            WriteOutput(lines.str());
        }
        {
            const CriticalSectionDR::Acquire hold(GetNodeLock());
            // The last time moves only once the rows are stored, unlike the position, which moved
            // when they were read. Clearing storing_ under the same lock lets the next batch
            // start.
            SetLastTime(batch->lastTime);
            storing_ = false;
        }
        // Counts the records read, including those that gave no row.
        RecordRetrieval(n);
        batch->cells.Truncate(0);
    }
}
