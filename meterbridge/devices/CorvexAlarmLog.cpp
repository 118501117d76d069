// The parts of the families' alarm logs behind the event log 0x1000 that only differ
// by their layout: the record and setup reads, the setup replies, the priorities and
// the labels.
#include "kyr/typescpp/PICText.h"
#include "meterbridge/devices/CorvexTranslator.h"

namespace XLKYR
{

// Asks for one file record per number in records; a size of zero or less adds no request.
void CorvexTranslator::AddAlarmRecordReads(uint16_t file, const std::vector<uint16_t>& records, int32_t size,
                                           ModbusTransaction& sub)
{
    if (size <= 0) {
        return;
    }
    for (uint16_t r : records) {
        sub.AddRequest(IRefPtr<XL::Request>(sub.CreateSpecialRequest(file, r, uint16_t(size), 0).Get()));
    }
}

void CorvexTranslator::AddAlarmSetupReads(const EventLogEntries& entries, ModbusTransaction& sub) const
{
    for (const std::unique_ptr<EventLogEntry>& entry : entries) {
        // Setup positions count from 1, so an index of 0 or past the layout's last position has no
        // setup words to read.
        if (entry->index < 1 || entry->index > alarms_.positions) {
            continue;
        }
        sub.AddReadRequest(HoldingRegisterAddress(AlarmSetupRegister(alarms_, entry->index, kAlarmPriorityWord)), 1, 1,
                           0x00FF);
        if (alarms_.readsSecondSetting && entry->flag != 0) {
            sub.AddReadRequest(
                HoldingRegisterAddress(AlarmSetupRegister(alarms_, entry->index, kAlarmSecondSettingWord)), 1, 1,
                0xFFFFFFFF);
        }
    }
}

// Recognises replies by step: in step 1 the file header, by its register and a count of exactly
// 20, and in step 3 the setup words. Writes and file records are turned away first.
bool CorvexTranslator::IsAlarmLogReply(const ModbusRequest& request, uint32_t number, uint32_t step) const
{
    if (request.IsWrite() || request.IsFileRecord()) {
        return false;
    }
    if (step == 1) {
        return number == FileHeaderRegister(alarms_.file) && request.registers.count == 20;
    }
    return step == 3 && IsAlarmSetupReply(number);
}

void CorvexTranslator::HandleAlarmLogReply(const ModbusRequest& request, const ModbusResponse& response, uint32_t step,
                                           const EventLogEntries& entries, const std::function<void()>& decodeRecord,
                                           const std::function<void()>& decodeHeader) const
{
    if (!IsGoodReply(&response)) {
        return;
    }
    // File records are sorted out before the step is looked at, since they go to decodeRecord in
    // whichever step they arrive.
    if (request.IsFileRecord()) {
        decodeRecord();
    } else if (step == 3) {
        // The request's offset counts from 0 and register numbers from 1, hence the added 1.
        StoreAlarmSetup(uint32_t(request.offset) + 1, response, entries);
    } else {
        decodeHeader();
    }
}

bool CorvexTranslator::IsAlarmSetupReply(uint32_t number) const
{
    if (number < alarms_.setupBase) {
        return false;
    }
    // A position owns a block of kAlarmSetupWords registers, and k is the word within it. The
    // number setupBase + 2 * kAlarmSetupWords + k lies in block 2, the third position. The check
    // above keeps the unsigned subtraction from wrapping.
    const uint32_t k = (number - alarms_.setupBase) % kAlarmSetupWords;
    return (k == kAlarmPriorityWord || k == kAlarmSecondSettingWord) &&
           (number - alarms_.setupBase - k) / kAlarmSetupWords < alarms_.positions;
}

void CorvexTranslator::StoreAlarmSetup(uint32_t number, const ModbusResponse& response,
                                       const EventLogEntries& entries) const
{
    if (number < alarms_.setupBase) {
        return;
    }
    const uint32_t k = (number - alarms_.setupBase) % kAlarmSetupWords;
    // The added 1 turns the block number into the one-based index of the entries. Entries that
    // share an index are all updated by the loop below.
    const uint32_t i = (number - alarms_.setupBase - k) / kAlarmSetupWords + 1;
    if (i < 1 || i > alarms_.positions) {
        return;
    }
    const auto value = static_cast<int32_t>(response.GetValue(0));
    for (const std::unique_ptr<EventLogEntry>& entry : entries) {
        if (entry->index != i) {
            continue;
        }
        if (k == kAlarmPriorityWord) {
            entry->priorityClass = value;
        } else if (k == kAlarmSecondSettingWord) {
            entry->secondSetting = value;
        }
    }
}

// A lower class gives a higher priority, and a class outside 1 to 3 gives 0.
uint32_t CorvexTranslator::AlarmPriority(int32_t priorityClass)
{
    switch (priorityClass) {
    case 1:
        return 200;
    case 2:
        return 128;
    case 3:
        return 64;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------
// Labels

void CorvexTranslator::RequestAlarmLabel(uint32_t handle, ModbusTransaction& sub)
{
    // The first label handle stands for position 1, so handle has to be at least kFirstAlarmLabel.
    const uint32_t reg = AlarmSetupRegister(alarms_, handle - kFirstAlarmLabel + 1, kAlarmLabelWord);
    sub.AddReadRequest(HoldingRegisterAddress(reg), ModbusFormat::ASCII, 8, 0xFFFFFFFF);
}

void CorvexTranslator::StoreAlarmLabel(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response) || response.valueKind != 1) {
        return;
    }
    // Stored under the one-based register number, the key ReadAlarmLabel computes again from the
    // handle; a later reply replaces the text.
    alarmLabels_[uint32_t(request.offset) + 1] = response.GetText();
}

PICType* CorvexTranslator::ReadAlarmLabel(uint32_t handle, PICType* invocation)
{
    const auto found = alarmLabels_.find(AlarmSetupRegister(alarms_, handle - kFirstAlarmLabel + 1, kAlarmLabelWord));
    // A label not yet received and an empty one are treated alike: the caller gets null.
    if (found == alarmLabels_.end() || found->second.IsEmpty()) {
        return nullptr;
    }
    return MakeStringValue(invocation->Blob(), found->second);
}

} // namespace XLKYR
