// The Birch alarm log (file 5) behind the event log 0x1000: the upload cycle, the
// record selection by what the log buffer holds, the records and the priorities.
#include <string>

#include "kyr/typescpp/PICText.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

namespace
{

// Limits the records chosen per cycle. The rest are found in later cycles, since those recorded by
// then count as held: seven new alarms take three cycles.
constexpr uint32_t kAlarmsPerCycle = 3;
constexpr uint16_t kRecordSize = 11;
constexpr uint32_t kMaxAlarmRecords = 100;

QOString Decimal(uint32_t n)
{
    return QOString(std::to_string(n).c_str());
}

} // namespace

BirchTranslator::AlarmLogState::~AlarmLogState() = default;

// Runs the upload over several calls: request the header, read the chosen records, read the setups
// the entries need, then record them. Between calls the reply handler fills records and entries in
// alarm_, from which the next step builds its requests. A missing state counts as step 0.
bool BirchTranslator::TranslateAlarmLogRead(ModbusTransaction& sub)
{
    const uint32_t step = alarm_ ? alarm_->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(kBirchAlarms.file)), ModbusFormat::U16_21_ARRAY,
                           20, 0xFFFFFFFF);
        // The old state is emptied before it is replaced, so another holder of the reference keeps
        // no stale records or entries.
        ClearAlarmLogState();
        alarm_ = IRefPtr<AlarmLogState>(new AlarmLogState());
        sub.MarkClosed();
        alarm_->step = 1;
        return false;
    case 1: {
        AlarmLogState& state = *alarm_;
        AddAlarmRecordReads(kBirchAlarms.file, state.records, state.recordSize, sub);
        sub.MarkClosed();
        state.step = 2;
        return false;
    }
    case 2: {
        AlarmLogState& state = *alarm_;
        state.step = 3;
        // The request count shows whether any setup is needed. If none was added, no reply will
        // come to wait for, and the entries are recorded in this same call.
        const uint32_t before = sub.RequestCount();
        AddAlarmSetupReads(state.entries, sub);
        if (sub.RequestCount() != before) {
            sub.MarkClosed();
            return false;
        }
        RecordAlarmEntries();
        return true;
    }
    default:
        RecordAlarmEntries();
        return true;
    }
}

void BirchTranslator::RecordAlarmEntries()
{
    AlarmLogState& state = *alarm_;
    std::vector<std::unique_ptr<EventLogEntry>> entries;
    // Entries are taken out and the step reset before recording starts, so an exception midway
    // neither records them twice nor leaves the cycle stuck.
    entries.swap(state.entries);
    state.step = 0;
    for (const std::unique_ptr<EventLogEntry>& entry : entries) {
        const uint32_t priority = AlarmPriority(entry->priorityClass);
        // The setting is read signed: 0x8000 arrives as -32768 and means none as well.
        const int32_t setting = entry->secondSetting;
        QOString text = entry->description;
        if (entry->flag != 0 && setting != 0 && setting != 32768 && setting != -32768 && setting != -1) {
            text += " - WFC";
        }
        // The 64-bit ID is passed on as a low and a high half.
        const uint64_t id = entry->recordNumber;
        RecordLogEntry(priority, entry->eventType, entry->labelCode, entry->handle, entry->valueText, text,
                       uint32_t(id), uint32_t(id >> 32), 1, entry->time);
    }
}

bool BirchTranslator::IsAlarmLogResponse(const ModbusRequest& request, uint32_t number) const
{
    return alarm_ && IsAlarmLogReply(request, number, alarm_->step);
}

void BirchTranslator::HandleAlarmLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (alarm_) {
        HandleAlarmLogReply(
            request, response, alarm_->step, alarm_->entries, [&] { DecodeAlarmRecord(request, response); },
            [&] { DecodeAlarmHeader(response); });
    }
}

// Checks the header and chooses the oldest records the log buffer does not hold yet. An empty log
// or a short reply leaves the list empty; contradictory figures throw.
void BirchTranslator::DecodeAlarmHeader(const ModbusResponse& response)
{
    AlarmLogState& state = *alarm_;
    state.records.clear();
    uint16_t w[20];
    if (!ReplyWords(response, 0, 20, w)) {
        return;
    }
    const uint32_t count = w[kBirchHeaderWords.recordsHeld];
    if (count == 0) {
        return;
    }
    if (count > kMaxAlarmRecords) {
        throw QOXmsg("Unexpected high count of alarm records");
    }
    if (w[kBirchHeaderWords.recordLength] != kRecordSize) {
        throw QOXmsg("Unexpected alarm record size");
    }
    state.recordSize = kRecordSize;
    state.stamp = HeaderStamp(w + kHeaderStampWord);
    const uint32_t first = w[BirchFileHeader::kFileFirstWord];
    const uint32_t last = w[BirchFileHeader::kFileLastWord];
    const uint32_t start = w[kBirchHeaderWords.oldest];
    const uint32_t end = w[kBirchHeaderWords.newest];
    LogBuffer* buffer = LogBuffer::Instance();
    // The record number goes into the top 16 bits above the stamp. DecodeAlarmRecord must form the
    // ID the same way, or recorded alarms would be fetched again.
    auto held = [&](uint32_t r) {
        return buffer->HasRecord(ProtocolName(), DeviceID(), kEventLog, GetTree(), state.stamp + (uint64_t(r) << 48));
    };
    // If the newest record is held, nothing is new and the walk is skipped.
    state.newRecords = held(end) ? 0 : 1;
    if (state.newRecords == 0) {
        return;
    }
    int64_t n = int64_t(end) - int64_t(start) + 1;
    // A full file that has wrapped ends just before its start: n is 0 there.
    if (n <= 0) {
        n += int64_t(last) - int64_t(first) + 1;
    }
    if (n != int64_t(count)) {
        throw QOXmsg("Invalid data in Alarm Log header. Start end end portal does not match record count. Start:" +
                     Decimal(start) + " end:" + Decimal(end) + " count:" + Decimal(count));
    }
    // n equals the count, so at most 100 numbers are walked.
    uint32_t r = start;
    for (int64_t i = 0; i < n && state.records.size() < kAlarmsPerCycle; ++i) {
        if (!held(r)) {
            state.records.push_back(uint16_t(r));
        }
        // After the file's last record the walk goes on at its first.
        r = r >= last ? first : r + 1;
    }
}

// Builds one event entry from the first nine words of a record. A short reply or a time that can't
// be decoded drops the record.
void BirchTranslator::DecodeAlarmRecord(const ModbusRequest& request, const ModbusResponse& response)
{
    AlarmLogState& state = *alarm_;
    uint16_t w[9];
    if (!ReplyWords(response, 0, 9, w)) {
        return;
    }
    const uint32_t code = w[0];
    // Joins the low nibbles of both bytes: 0x0201 becomes 0x21.
    const uint32_t typeCode = ((w[3] >> 8) & 0x0F) * 16 + (w[3] & 0x0F);
    double time = 0.0;
    if (!DecodeDeviceTime(response, 5, TimeSyncWithDst(), time)) {
        return;
    }
    const uint64_t id = state.stamp + (uint64_t(request.registers.recordNumber & 0xFFFF) << 48);
    // Starts as the raw value; AlarmCauseHandle may replace it through its reference argument, so
    // the text has to be formatted afterwards.
    double scaled = double(w[4]);
    const uint32_t cause = AlarmCauseHandle(typeCode, code, w[1], w[2] >> 8, w[4], scaled);
    const QOString value = FormatEventValue(w[4], scaled);
    uint32_t alarm = 0;
    // Chooses the label: alarm positions start at 0x680, so code 12 gives 0x68B. Code 0x8000 has
    // none, and 3 stands for records not tied to a position.
    if (code == 0x8000) {
        alarm = 0;
    } else if (typeCode == 0x30 || typeCode == 0x50) {
        alarm = 3;
    } else if (typeCode == 0x40) {
        alarm = code >= 1 && code <= kBirchAlarms.positions ? code + 0x67F : 3;
    } else {
        alarm = code + 0x67F;
    }
    uint8_t active = 0;
    // This call sets active, so it must come before the entry is built.
    const QOString text = AlarmEventText(typeCode, active);
    state.entries.push_back(std::make_unique<EventLogEntry>(uint16_t(code), active, typeCode, cause, alarm, value, text,
                                                            uint32_t(id), uint32_t(id >> 32), time));
}

// Finds the register that caused the event. Start and end types such as 0x11 and 0x21 share a
// case, so both events of an alarm name the same cause; 0 means none.
uint32_t BirchTranslator::AlarmCauseHandle(uint32_t typeCode, uint32_t code, uint32_t number, uint32_t byteCode,
                                           uint16_t value, double& scaledValue)
{
    switch (typeCode) {
    case 0x11:
    case 0x12:
    case 0x21:
    case 0x22:
        return ResolveEventRegister(code, number, value, scaledValue);
    case 0x15:
    case 0x25:
        // Codes 0x33 to 0x35 map to 0xA08 to 0xA0A.
        return byteCode >= 0x33 && byteCode <= 0x35 ? byteCode + 0x9D5 : 0;
    case 0x16:
    case 0x26:
        if (number >= 1 && number <= 18) {
            if (value != 0x8000) {
                scaledValue = value;
            }
            return 0xA0C + number;
        }
        return code + 0x9C3;
    case 0x17:
    case 0x27:
        return number + 0xA03;
    case 0x18:
    case 0x19:
    case 0x28:
    case 0x29:
        return CorvexTranslator::DataLogHandle(number);
    case 0x40:
        // Must be tested before the wider range 1 to 73, which contains these codes.
        if (code >= 41 && code <= 52) {
            return CorvexTranslator::DataLogHandle(number);
        }
        if (code >= 1 && code <= 73) {
            return ResolveEventRegister(code, number, value, scaledValue);
        }
        return number + 0xA03;
    default:
        return 0;
    }
}

// Only the types that begin a condition set active to 1; the others, unknown ones included, leave
// it at 0.
QOString BirchTranslator::AlarmEventText(uint32_t typeCode, uint8_t& active)
{
    active = 0;
    switch (typeCode) {
    case 0x11:
    case 0x12:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x1A:
        active = 1;
        return "Active";
    case 0x18:
    case 0x19:
        active = 1;
        return "Disturbance Start";
    case 0x21:
    case 0x22:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x2A:
        return "Inactive";
    case 0x28:
    case 0x29:
        return "Disturbance End";
    case 0x30:
        return "Startup";
    case 0x40:
        return "Reinitializing";
    case 0x50:
        return "Diagnostic record";
    default:
        return QOString();
    }
}

// Empties the lists but leaves the step alone, and does nothing without a state.
void BirchTranslator::ClearAlarmLogState()
{
    if (alarm_) {
        alarm_->records.clear();
        alarm_->entries.clear();
    }
}

// Without a state the next read starts with the header, and replies still on their way are no
// longer taken as alarm replies.
void BirchTranslator::ReleaseLogState()
{
    ClearAlarmLogState();
    alarm_ = IRefPtr<AlarmLogState>();
}

} // namespace XLKYR
