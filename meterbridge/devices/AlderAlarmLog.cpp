// The Alder alarm log (file 26) behind the event log 0x1000: the upload cycle, the
// record windows, the setup words, the labels and the status answers.
#include <string>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

namespace
{

constexpr uint16_t kAlarmFile = 26;
constexpr uint16_t kSerFile = 31;
constexpr uint32_t kPositions = 185;
constexpr uint32_t kAlarmsPerCycle = 3;
constexpr uint16_t kMinAlarmRecord = 16;

// The first setup register of alarm position i (1 to 185).
uint32_t SetupRegister(uint32_t i)
{
    return 10282 + 20 * i;
}

uint32_t LabelRegister(uint32_t handle)
{
    return 20 * handle - 22977;
}

} // namespace

AlderTranslator::EventLogTransientState::~EventLogTransientState() = default;

bool AlderTranslator::ReadEventLog(ModbusTransaction& sub)
{
    const uint32_t step = eventState_ ? eventState_->step : 0;
    switch (step) {
    case 0:
        sub.AddReadRequest("407500", 36, 20, 0xFFFFFFFF);
        sub.AddReadRequest("407600", 36, 20, 0xFFFFFFFF);
        eventState_ = IRefPtr<EventLogTransientState>(new EventLogTransientState());
        sub.MarkClosed();
        eventState_->step = 1;
        return false;
    case 1: {
        EventLogTransientState& state = *eventState_;
        auto add = [&sub](uint16_t file, const std::vector<uint16_t>& records, int32_t size) {
            if (size <= 0) {
                return;
            }
            for (uint16_t r : records) {
                sub.AddRequest(IRefPtr<XL::Request>(sub.CreateSpecialRequest(file, r, uint16_t(size), 0).Get()));
            }
        };
        add(kAlarmFile, state.alarmRecords, state.alarmRecordSize);
        add(kSerFile, state.serRecords, state.serRecordSize);
        sub.MarkClosed();
        state.step = 2;
        return false;
    }
    case 2: {
        EventLogTransientState& state = *eventState_;
        state.step = 3;
        for (const std::unique_ptr<EventLogEntry>& entry : state.entries) {
            if (entry->index >= 1 && entry->index <= kPositions) {
                sub.AddReadRequest(HoldingRegisterAddress(SetupRegister(entry->index)), 1, 1, 0x00FF);
            }
        }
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

void AlderTranslator::FlushEventLogEntries()
{
    EventLogTransientState& state = *eventState_;
    LogBuffer* buffer = LogBuffer::Instance();
    std::vector<std::unique_ptr<EventLogEntry>> entries;
    entries.swap(state.entries);
    state.step = 0;
    for (const std::unique_ptr<EventLogEntry>& entry : entries) {
        uint32_t priority = 0;
        switch (entry->priorityClass) {
        case 1:
            priority = 200;
            break;
        case 2:
            priority = 128;
            break;
        case 3:
            priority = 64;
            break;
        default:
            break;
        }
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
    if (!eventState_ || request.IsWrite()) {
        return false;
    }
    if (eventState_->step == 1) {
        return number == 7500 && request.registers.count == 20;
    }
    if (eventState_->step == 3 && number >= 10300) {
        const uint32_t k = (number - 10300) % 20;
        return (k == 2 || k == 18) && (number - 10300 - k) / 20 <= 184;
    }
    return false;
}

void AlderTranslator::HandleEventLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!eventState_ || !IsGoodReply(&response)) {
        return;
    }
    if (request.IsFileRecord()) {
        DecodeAlarmRecord(request, response);
    } else if (eventState_->step == 3) {
        StoreAlarmPriority(uint32_t(request.offset) + 1, response);
    } else {
        ProcessAlarmLogHeader(response);
    }
}

void AlderTranslator::ProcessAlarmLogHeader(const ModbusResponse& response)
{
    EventLogTransientState& state = *eventState_;
    state.alarmRecords.clear();
    uint16_t w[20];
    if (!ReplyWords(response, 0, 20, w)) {
        return;
    }
    const uint32_t count = w[6];
    if (count == 0) {
        return;
    }
    if (count > kMaxRecordNumber) {
        throw QOXmsg("Unexpected high count of alarm records");
    }
    const uint32_t size = w[3];
    if (size < kMinAlarmRecord) {
        throw QOXmsg("Unexpected small alarm record size " + QOString(std::to_string(size).c_str()) +
                     ". Expected at least " + "16" + " registers.");
    }
    // A file record reply holds at most 124 words.
    if (size > 124) {
        return;
    }
    state.alarmRecordSize = int32_t(size);
    state.alarmStamp = HeaderStamp(w + 16);
    const uint32_t oldest = w[7];
    const uint32_t newest = w[8];
    const uint64_t current = state.alarmStamp + (uint64_t(newest) << 48);
    const uint64_t stored = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), kEventLog, GetTree());
    state.alarmNew = stored != current ? 1 : 0;
    if (state.alarmNew == 0 || oldest < 1 || oldest > kMaxRecordNumber || newest < 1 || newest > kMaxRecordNumber) {
        return;
    }
    const uint32_t start = (stored & 0xFFFFFFFFFFFFull) == state.alarmStamp ? NextRecordNumber(stored, oldest, newest)
                                                                            : oldest;
    CollectRecordNumbers(state.alarmRecords, kAlarmsPerCycle, start, oldest, newest);
}

void AlderTranslator::StoreAlarmPriority(uint32_t number, const ModbusResponse& response)
{
    if (number < 10300) {
        return;
    }
    const uint32_t k = (number - 10300) % 20;
    const uint32_t i = (number - 10300 - k) / 20 + 1;
    if (i < 1 || i > kPositions) {
        return;
    }
    const auto value = static_cast<int32_t>(response.GetValue(0));
    for (const std::unique_ptr<EventLogEntry>& entry : eventState_->entries) {
        if (entry->index != i) {
            continue;
        }
        if (k == 2) {
            entry->priorityClass = value;
        } else if (k == 18) {
            entry->secondSetting = value;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Labels

void AlderTranslator::RequestAlarmLabel(uint32_t handle, ModbusTransaction& sub)
{
    sub.AddReadRequest(HoldingRegisterAddress(LabelRegister(handle)), 34, 8, 0xFFFFFFFF);
}

void AlderTranslator::StoreAlarmLabel(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response) || response.valueKind != 1) {
        return;
    }
    labels_[uint32_t(request.offset) + 1] = response.GetText();
}

PICType* AlderTranslator::ReadAlarmLabel(uint32_t handle, PICType* invocation)
{
    const auto found = labels_.find(LabelRegister(handle));
    if (found == labels_.end() || found->second.IsEmpty()) {
        return nullptr;
    }
    return MakeStringValue(invocation->Blob(), found->second);
}

// ---------------------------------------------------------------------------------------
// Status answers of the alarm and SER headers

const ModbusResponse* AlderTranslator::StatusReply(const char* address, uint16_t count)
{
    const ModbusResponse* reply = FindResponse(ModbusRegisterSpec::Read(address, 36, 0xFFFFFFFF, count, false, 0));
    return reply != nullptr && IsGoodReply(reply) ? reply : nullptr;
}

PICType* AlderTranslator::AlarmStatus(uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const bool ser = handle >= 154140680;
    const uint32_t kind = handle - (ser ? 154140680 : 154140674);
    if (kind == 2) {
        uint16_t w[13];
        const ModbusResponse* reply = StatusReply(ser ? "407606" : "407506", 13);
        if (reply == nullptr || !ReplyWords(*reply, 0, 13, w) || w[0] == 0x8000) {
            return NotAvailable(blob);
        }
        if (w[0] == 0) {
            return new (blob) BooleanType(1, blob);
        }
        const uint64_t current = HeaderStamp(w + 10) + (uint64_t(w[2]) << 48);
        const uint64_t stored = ser ? LogBuffer::Instance()->GetLastChannelKey(ProtocolName(), DeviceID(), GetTree())
                                    : LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), kEventLog,
                                                                               GetTree());
        return new (blob) BooleanType(current == stored ? 1 : 0, blob);
    }
    uint16_t w[5];
    const ModbusResponse* reply = StatusReply(ser ? "407602" : "407502", 5);
    if (reply == nullptr || !ReplyWords(*reply, 0, 5, w)) {
        return NotAvailable(blob);
    }
    const uint16_t size = w[0];
    const uint16_t mode = w[2];
    const uint16_t held = w[4];
    if (kind == 1) {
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
    RecordLogEntry(15, 0, 0, handle, "Wrote Control Action", text, 0, 0, 0, time);
}

} // namespace XLKYR
