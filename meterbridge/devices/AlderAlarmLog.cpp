// The Alder alarm log (file 26) behind the event log 0x1000: the upload cycle, the
// record windows, the priorities and the status answers.
#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

namespace
{

// At most this many alarm records are selected per cycle. Since the upload position moves with
// each stored record, a later cycle carries on with the remainder.
constexpr uint32_t kAlarmsPerCycle = 3;
constexpr uint16_t kMinAlarmRecord = 16;

} // namespace

AlderTranslator::EventLogTransientState::~EventLogTransientState() = default;

// Runs one upload cycle as a small state machine, one step per call, with true marking its end.
// Step 0 asks for both file headers, whose replies fill the record lists. Step 1 turns those lists
// into record reads. Step 2 asks for the setups that the decoded alarm entries need, and the flush
// comes at once if no request is held, otherwise on the following call.
bool AlderTranslator::ReadEventLog(ModbusTransaction& sub)
{
    const uint32_t step = eventState_ ? eventState_->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(kAlderAlarms.file)), ModbusFormat::U16_21_ARRAY,
                           20, 0xFFFFFFFF);
        sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(kSerFile)), ModbusFormat::U16_21_ARRAY, 20,
                           0xFFFFFFFF);
        // Each cycle starts with a new state object, so record lists, stamps and entries of an
        // earlier cycle cannot leak into this one.
        eventState_ = IRefPtr<EventLogTransientState>(new EventLogTransientState());
        sub.MarkClosed();
        eventState_->step = 1;
        return false;
    case 1: {
        EventLogTransientState& state = *eventState_;
        AddAlarmRecordReads(kAlderAlarms.file, state.alarmRecords, state.alarmRecordSize, sub);
        AddAlarmRecordReads(kSerFile, state.serRecords, state.serRecordSize, sub);
        sub.MarkClosed();
        state.step = 2;
        return false;
    }
    case 2: {
        EventLogTransientState& state = *eventState_;
        // Set before the setup reads are added, so the next call goes to the default branch and
        // flushes, whatever the replies bring.
        state.step = 3;
        AddAlarmSetupReads(state.entries, sub);
        // Closes on any request the sub holds, those of other reads too.
        if (sub.RequestCount() != 0) {
            sub.MarkClosed();
            return false;
        }
        FlushEventLogEntries();
        return true;
    }
    default:
        FlushEventLogEntries();
        return true;
    }
}

// Writes the collected alarm entries to the event log in the order they were decoded. SER records
// do not pass through here, as DecodeSerRecord stores them directly.
void AlderTranslator::FlushEventLogEntries()
{
    EventLogTransientState& state = *eventState_;
    LogBuffer* buffer = LogBuffer::Instance();
    std::vector<std::unique_ptr<EventLogEntry>> entries;
    // The entries leave the state and the step returns to 0 before anything is stored. If storing
    // throws halfway, the next call begins a new cycle from the last position set instead of
    // repeating this list.
    entries.swap(state.entries);
    state.step = 0;
    for (const std::unique_ptr<EventLogEntry>& entry : entries) {
        uint32_t priority = AlarmPriority(entry->priorityClass);
        // 0xABB is the cause handle that AlarmCauseHandle gives diagnostic records (type 0x50); it
        // overrides the priority looked up from the class.
        if (entry->labelCode == 0xABB) {
            priority = 64;
        }
        const uint64_t id = entry->recordNumber;
        RecordLogEntry(priority, entry->eventType, entry->labelCode, entry->handle, entry->valueText,
                       entry->description, uint32_t(id), uint32_t(id >> 32), 1, entry->time);
        // Only a record that went in (or was there already) moves the position.
        buffer->SetUploadPosition(ProtocolName(), DeviceID(), kEventLog, GetTree(), id);
    }
}

bool AlderTranslator::IsEventLogResponse(const ModbusRequest& request, uint32_t number) const
{
    return eventState_ && IsAlarmLogReply(request, number, eventState_->step);
}

void AlderTranslator::HandleEventLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (eventState_) {
        HandleAlarmLogReply(
            request, response, eventState_->step, eventState_->entries, [&] { DecodeAlarmRecord(request, response); },
            [&] { ProcessAlarmLogHeader(response); });
    }
}

// Checks the alarm header and picks the records to read next. The list is cleared first, so every
// early return leaves nothing selected for step 1.
void AlderTranslator::ProcessAlarmLogHeader(const ModbusResponse& response)
{
    EventLogTransientState& state = *eventState_;
    state.alarmRecords.clear();
    uint16_t w[20];
    if (!ReplyWords(response, 0, 20, w)) {
        return;
    }
    const uint32_t count = w[kAlderHeaderWords.recordsHeld];
    if (count == 0) {
        return;
    }
    if (count > kMaxRecordNumber) {
        throw QOXmsg("Unexpected high count of alarm records");
    }
    const uint32_t size = w[kAlderHeaderWords.recordLength];
    if (size < kMinAlarmRecord) {
        // The 16 in the text is typed out separately from kMinAlarmRecord, so the two have to be
        // changed together.
        throw QOXmsg("Unexpected small alarm record size " + QOString(std::to_string(size).c_str()) +
                     ". Expected at least " + "16" + " registers.");
    }
    // A file record reply holds at most 124 words.
    if (size > 124) {
        return;
    }
    state.alarmRecordSize = int32_t(size);
    const uint64_t stored = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), kEventLog, GetTree());
    state.alarmNew = SelectNewRecords(w, stored, kAlarmsPerCycle, state.alarmStamp, state.alarmRecords);
}

// Compares the header with the stored position and lists the records to fetch. A position holds
// the 48-bit header stamp in its low bits and the record number in the top 16. The result is 1
// when the position differs from the newest record, even if the record numbers are out of range
// and none are listed. The caller must have emptied the list.
uint8_t AlderTranslator::SelectNewRecords(const uint16_t* header, uint64_t stored, uint32_t limit, uint64_t& stamp,
                                          std::vector<uint16_t>& records)
{
    // Filled in before any return, because the decoders build their record ids from it.
    stamp = HeaderStamp(header + kHeaderStampWord);
    const uint32_t oldest = header[kAlderHeaderWords.oldest];
    const uint32_t newest = header[kAlderHeaderWords.newest];
    const uint64_t current = stamp + (uint64_t(newest) << 48);
    const uint8_t fresh = stored != current ? 1 : 0;
    if (fresh == 0 || oldest < 1 || oldest > kMaxRecordNumber || newest < 1 || newest > kMaxRecordNumber) {
        return fresh;
    }
    // With oldest 1, newest 8 and a stored record 5 under the same stamp, the search resumes from
    // the stored position. Under another stamp the stored number says nothing about this log, so
    // reading starts at record 1.
    const uint32_t start = (stored & 0xFFFFFFFFFFFFull) == stamp ? NextRecordNumber(stored, oldest, newest) : oldest;
    CollectRecordNumbers(records, limit, start, oldest, newest);
    return fresh;
}

// ---------------------------------------------------------------------------------------
// Status answers of the alarm and SER headers

namespace
{

constexpr LogHeaderWords kWords = kAlderHeaderWords;

// The header words of a status answer: from the records held to the stamp for
// "uploaded", from the file's records to the records held for the others.
struct StatusBlock
{
    uint32_t first;
    uint16_t count;
    bool uploaded;
};

// Maps a status handle to its header words. The offset from the first handle of its group picks
// the answer: 2 is "uploaded", the others share one block. SER handles must lie above the alarm
// ones for the comparison to work.
StatusBlock AlarmStatusBlock(uint32_t handle)
{
    const bool ser = handle >= AlderTranslator::kFirstSerStatus;
    const uint32_t header = FileHeaderRegister(ser ? AlderTranslator::kSerFile : CorvexTranslator::kAlderAlarms.file);
    if (handle - (ser ? AlderTranslator::kFirstSerStatus : AlderTranslator::kFirstAlarmStatus) == 2) {
        // The stamp takes three words, hence the 3 in the count. The newest record number must lie
        // inside this span, as AlarmStatus reads it from there.
        return {header + kWords.recordsHeld, uint16_t(kHeaderStampWord + 3 - kWords.recordsHeld), true};
    }
    return {header + kWords.fileRecords, uint16_t(kWords.recordsHeld - kWords.fileRecords + 1), false};
}

} // namespace

// Uses the same block as AlarmStatus, which looks its reply up by this address and count; the two
// must stay in step.
void AlderTranslator::AddAlarmStatusRead(uint32_t handle, ModbusTransaction& sub)
{
    const StatusBlock block = AlarmStatusBlock(handle);
    sub.AddReadRequest(HoldingRegisterAddress(block.first), ModbusFormat::U16_21_ARRAY, block.count, 0xFFFFFFFF);
}

// Answers a status handle from the header reply. Indexes into w are relative to the block's first
// word, so w[0] is the records held for "uploaded" and the file's records otherwise. A missing
// reply or the marker 0x8000 in a checked word gives "not available".
PICType* AlderTranslator::AlarmStatus(uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const bool ser = handle >= kFirstSerStatus;
    const StatusBlock block = AlarmStatusBlock(handle);
    const ModbusResponse* reply = StatusReply(HoldingRegisterAddress(block.first), block.count);
    uint16_t w[20];
    if (block.uploaded) {
        if (reply == nullptr || !ReplyWords(*reply, 0, block.count, w) || w[0] == 0x8000) {
            return NotAvailable(blob);
        }
        // An empty log has nothing left to upload and counts as uploaded.
        if (w[0] == 0) {
            return new (blob) BooleanType(1, blob);
        }
        const uint64_t current = HeaderStamp(w + (kHeaderStampWord - kWords.recordsHeld)) +
                                 (uint64_t(w[kWords.newest - kWords.recordsHeld]) << 48);
        // Each log is compared with the same source its header handler resumes from, otherwise the
        // answer would disagree with what the next cycle fetches.
        const uint64_t stored = ser ? LogBuffer::Instance()->GetLastChannelKey(ProtocolName(), DeviceID(), GetTree())
                                    : LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), kEventLog,
                                                                               GetTree());
        return new (blob) BooleanType(current == stored ? 1 : 0, blob);
    }
    if (reply == nullptr || !ReplyWords(*reply, 0, block.count, w)) {
        return NotAvailable(blob);
    }
    const uint16_t size = w[0];
    const uint16_t mode = w[kWords.mode - kWords.fileRecords];
    const uint16_t held = w[kWords.recordsHeld - kWords.fileRecords];
    // Offset 1 is the free space, given only in mode 1: 100 file records with 40 held leave 60.
    // Offset 0 below asks whether the file is full in that mode, which is false for these numbers.
    if (handle - (ser ? kFirstSerStatus : kFirstAlarmStatus) == 1) {
        if (mode != 1 || size == 0x8000 || held == 0x8000) {
            return NotAvailable(blob);
        }
        return new (blob) UnsignedType(uint32_t(size) - uint32_t(held), blob);
    }
    if (size == 0x8000 || mode == 0x8000 || held == 0x8000) {
        return NotAvailable(blob);
    }
    return new (blob) BooleanType(mode == 1 && size == held ? 1 : 0, blob);
}

void AlderTranslator::RecordControlAction(uint32_t handle, double time)
{
    QOString text = "Pulsed";
    if (handle == 26798) {
        text += " - StWFC";
    } else if (handle == 26799) {
        text += " - FxWFC";
    } else if (handle == 26836) {
        text += " - VrWFC";
    }
    // Record id 0 and no SetUploadPosition call: a control action is not a device record and must
    // not disturb the upload position.
    RecordLogEntry(15, 0, 0, handle, "Wrote Control Action", text, 0, 0, 0, time);
}

} // namespace XLKYR
