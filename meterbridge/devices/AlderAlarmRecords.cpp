// The Alder alarm records (file 26) as event-log entries, their texts, and the SER
// log (header 407600, records of file 31) stored at once into the event log.
#include <string>

#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/LogBuffer.h"

namespace XLKYR
{

namespace
{

// Upper limit of SER records selected per cycle, separate from the alarm limit.
constexpr uint32_t kSerRecords = 10;
// The SER header must report exactly this length, and it also sizes the decode buffer.
constexpr uint16_t kSerRecordSize = 10;
// Stays below the minimum record length that ProcessAlarmLogHeader accepts, so every accepted
// record is long enough for the decoder.
constexpr uint16_t kAlarmWords = 13; // words 0 to 12 are read

// Indexed directly by diagnostic code. The null entry keeps code 1 at index 1, and
// DiagnosticCodeText must keep its range check equal to the last index, 24.
const char* const kDiagnosticTexts[] = {
    nullptr,
    "Impulsive Transient Alarm - Disabled",
    "Impulsive Transient Threshold Invalid",
    "Waveshape Alarm - Disabled",
    "Waveshape Alarm Learning Done",
    "Normal Alarm Learning Done",
    "Demo Firmware Installed",
    "EN50160 - Summary bit-at least one EN50160 evaluation has failed",
    "EN50160 - Frequency Exception",
    "EN50160 - Supply voltage variations Exception",
    "EN50160 - Magnitude of rapid voltage changes Exception",
    "EN50160 - Flicker Exception",
    "EN50160 - Supply voltage dips Exception",
    "EN50160 - Short interruptions of the supply voltage Exception",
    "EN50160 - Long interruptions of the supply voltage Exception",
    "EN50160 - Temporary power frequency overvoltages Exception",
    "EN50160 - Transient overvoltages Exception",
    "EN50160 - Supply voltage unbalance Exception",
    "EN50160 - Harmonic voltage Exception",
    "EN50160 - THD Exception",
    "EN50160 - Not used Exception",
    "EN50160 - Not used Exception",
    "EN50160 - Not used Exception",
    "Not Enough Disk Space to Enlarge Web Pages",
    "File Disabled Due to Lack of Disk Space",
};

struct StatusBit
{
    uint16_t bit;
    const char* text;
};

// The order is a ranking, since SerStatusText reports the first matching bit only.
constexpr StatusBit kSerStatusBits[] = {
    {0x0002, "Lost"},
    {0x0008, "Data value out of range"},
    {0x0010, "Parity error for minute"},
    {0x0020, "Parity error for hour"},
    {0x0040, "Parity error for month/day/year"},
    {0x0080, "Bit20 not=1"},
    {0x0100, "Framing error occurred in last minute"},
    {0x1000, "Good time sync signal received"},
    {0x2000, "Reserve antenna in use"},
    {0x4000, "DST warning"},
    {0x8000, "DST ON"},
};

QOString Decimal(uint32_t value)
{
    return QOString(std::to_string(value).c_str());
}

} // namespace

// Codes 1 to 24 come from the table and 30 stands alone. Zero, negative and other codes get the
// unknown text, so the null entry is never returned.
QOString AlderTranslator::DiagnosticCodeText(int64_t code)
{
    if (code >= 1 && code <= 24) {
        return kDiagnosticTexts[code];
    }
    if (code == 30) {
        return "Email Failure";
    }
    return "Unknown diagnostic error code.";
}

// Finds the handle of the quantity or input that caused an alarm; 0 means none is known.
// scaledValue is both input and output: the caller presets it, and some branches replace it with a
// better reading of the raw word.
uint32_t AlderTranslator::AlarmCauseHandle(uint32_t typeCode, uint32_t code, uint32_t number, uint32_t byteCode,
                                           uint16_t raw, double& scaledValue)
{
    // For types 0x06 and 0x09 the number is split into a top nibble n and a low part s. Type 0x06
    // with number 0x2001 has n = 2 and s = 1 and gives 0xAAF + 2 = 0xAB1.
    const uint32_t n = (number >> 12) & 0x0F;
    const uint32_t s = number & 0x0FFF;
    // Numbers 1 to 5 map to 0xA64 to 0xA68; anything else falls back to 0xA69.
    auto inputNumber = [&]() -> uint32_t { return number >= 1 && number <= 5 ? number + 0xA63 : 0xA69; };
    switch (typeCode) {
    case 0x06:
        return s == 1 ? 0xAAF + n : s == 2 ? 0xAB3 : s == 3 ? 0xAB3 + n : s == 4 ? 0xAB7 : 0;
    case 0x09:
        return 0xAB7 + n;
    case 0x11:
    case 0x12:
    case 0x21:
    case 0x22: {
        // The unmapped answer of the register lookup is code + 2499 (0x9C3).
        return ResolveEventRegister(code, number, raw, scaledValue);
    }
    case 0x15:
    case 0x25:
        // Only these three byte codes are mapped, to 0xA69, 0xA6A and 0xA6B.
        return byteCode == 0x33 || byteCode == 0x34 || byteCode == 0x35 ? byteCode + 0xA36 : 0;
    case 0x16:
    case 0x26:
        if (number >= 1 && number <= 66) {
            // Here the raw word is taken as unsigned, so 0xFFFF becomes 65535 instead of the
            // caller's -1. The marker 0x8000 leaves the preset value alone.
            if (raw != 0x8000) {
                scaledValue = double(raw);
            }
            return number + 0xA6D;
        }
        return code + 0x9C3;
    case 0x17:
    case 0x27:
        return inputNumber();
    case 0x18:
    case 0x19:
    case 0x28:
    case 0x29:
        return DataLogHandle(number);
    case 0x40:
        // Must be tested before the wider range below, which also contains 101 to 120.
        if (code >= 101 && code <= 120) {
            return DataLogHandle(number);
        }
        if (code >= 1 && code <= 184) {
            return ResolveEventRegister(code, number, raw, scaledValue);
        }
        return inputNumber();
    case 0x50:
        return 0xABB;
    default:
        return 0;
    }
}

// Builds the event text from type and direction, and sets active for the types that begin an
// event. DecodeAlarmRecord adds its capture suffixes only to active ones.
QOString AlderTranslator::AlarmEventText(uint32_t typeCode, uint32_t direction, uint8_t& active, double scaledValue)
{
    QOString text;
    active = 0;
    switch (typeCode) {
    case 0x06:
        text = "Waveshape";
        active = 1;
        break;
    case 0x09:
        text = "Transient Detected";
        active = 1;
        break;
    case 0x11:
    case 0x12:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x1A:
        text = "Active";
        active = 1;
        break;
    case 0x18:
    case 0x19:
        text = "Disturbance Start";
        active = 1;
        break;
    case 0x21:
    case 0x22:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x2A:
        text = "Inactive";
        break;
    case 0x28:
    case 0x29:
        text = "Disturbance End";
        break;
    case 0x30:
        text = "Startup";
        break;
    case 0x40:
        text = "Reinitializing";
        break;
    case 0x50: {
        // Bounded before the conversion: a huge value is simply an unknown code.
        const double clamped = scaledValue > 1e9 ? 1e9 : scaledValue < -1e9 ? -1e9 : scaledValue;
        text = QOString("Diagnostic record") + " - " + DiagnosticCodeText(static_cast<int64_t>(clamped));
        break;
    }
    default:
        text = "Unknown event entry type";
        break;
    }
    // Steps 0x10 to 0x50 are upstream and 0x60 to 0xA0 downstream, each with five confidence
    // levels. For 0x80 the index is (8 - 1) % 5 = 2, giving " - Downstream - Medium Confidence".
    // The caller masks off the low nibble, which would otherwise upset the range limits.
    if (direction >= 0x10 && direction <= 0xA0) {
        text += direction <= 0x50 ? " - Upstream" : " - Downstream";
        static const char* const kConfidence[] = {" - Very Low Confidence", " - Low Confidence", " - Medium Confidence",
                                                  " - High Confidence", " - Very High Confidence"};
        text += kConfidence[((direction >> 4) - 1) % 5];
    }
    return text;
}

// Turns one alarm record reply into an entry that waits in the state until FlushEventLogEntries.
// Short replies, codes 176 to 180 and undecodable times add no entry.
void AlderTranslator::DecodeAlarmRecord(const ModbusRequest& request, const ModbusResponse& response)
{
    EventLogTransientState& state = *eventState_;
    uint16_t w[kAlarmWords];
    if (!ReplyWords(response, 0, kAlarmWords, w)) {
        return;
    }
    const uint32_t code = w[0];
    if (code >= 176 && code <= 180) {
        return;
    }
    // The type joins the low nibbles of both bytes of word 3, and bits 4 to 7 carry the direction.
    // Word 0x0211 gives type 0x21 with direction 0x10.
    uint32_t typeCode = ((w[3] >> 8) & 0x0F) * 16 + (w[3] & 0x0F);
    uint32_t number = w[1];
    // These two types are rewritten to 0x09 and 0x06, and the top nibble of word 3 goes into the
    // number, where AlarmCauseHandle expects it. Word 0x210B has type 0x1B, becomes type 9 with n
    // = 2, and ends as cause 0xAB9.
    if (typeCode == 0x1B || typeCode == 0x1D) {
        typeCode = typeCode == 0x1B ? 9 : 6;
        number = w[1] | (w[3] & 0xF000);
    }
    double time = 0.0;
    if (!DecodeDeviceTime(response, 5, TimeSyncWithDst(), time)) {
        return;
    }
    const uint32_t r = request.registers.recordNumber;
    // Same layout as the position in SelectNewRecords, so once the newest record is stored the
    // unchanged header no longer counts as new.
    const uint64_t id = state.alarmStamp + (uint64_t(r) << 48);
    // Preset as a signed value. The cause lookup may change it, so the value text and the event
    // text have to be made afterwards.
    double scaled = double(int16_t(w[4]));
    const uint32_t cause = AlarmCauseHandle(typeCode, code, number, w[2] >> 8, w[4], scaled);
    const QOString value = FormatEventValue(w[4], scaled);
    uint32_t alarm = 0;
    // The order of the tests matters: a diagnostic record gets 3 even when its code is 0x8000,
    // while a startup record (0x30) with that code gets 0. Ordinary codes are offset by 0x67F, so
    // code 1 becomes 0x680.
    if (typeCode == 0x50) {
        alarm = 3;
    } else if (code == 0x8000) {
        alarm = 0;
    } else if (typeCode == 0x30) {
        alarm = 3;
    } else if (typeCode == 0x40) {
        alarm = code >= 1 && code <= kAlderAlarms.positions ? code + 0x67F : 3;
    } else {
        alarm = code + 0x67F;
    }
    uint8_t active = 0;
    QOString text = AlarmEventText(typeCode, w[3] & 0xF0, active, scaled);
    if (active != 0) {
        if ((w[12] & 0xF000) != 0) {
            text += " - WFC";
        }
        if ((w[10] & 0x1000) != 0) {
            text += " - 100ms";
        }
    }
    state.entries.push_back(std::make_unique<EventLogEntry>(uint16_t(code), active, typeCode, cause, alarm, value, text,
                                                            uint32_t(id), uint32_t(id >> 32), time));
    ApplyUploadOnEvent(code);
}

// ---------------------------------------------------------------------------------------
// SER log

bool AlderTranslator::IsSerHeaderResponse(const ModbusRequest& request, uint32_t number) const
{
    return eventState_ && eventState_->step == 1 && number == FileHeaderRegister(kSerFile) &&
           request.registers.count == 20 && !request.IsWrite();
}

// Sends file record replies to the record decoder and the rest to the header handler. Both
// dereference the state, so its check has to come first.
void AlderTranslator::HandleSerResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!eventState_ || !IsGoodReply(&response)) {
        return;
    }
    if (request.IsFileRecord()) {
        DecodeSerRecord(request, response);
    } else {
        ProcessSerLogHeader(response);
    }
}

// SER counterpart of ProcessAlarmLogHeader. A header with unavailable sizes or a nonzero status is
// passed over quietly, whereas an available but wrong record length throws.
void AlderTranslator::ProcessSerLogHeader(const ModbusResponse& response)
{
    EventLogTransientState& state = *eventState_;
    state.serRecords.clear();
    uint16_t w[20];
    constexpr LogHeaderWords kWords = kAlderHeaderWords;
    // The 0x8000 test on the record length must precede the length comparison below, or an
    // unavailable header would raise an exception.
    if (!ReplyWords(response, 0, 20, w) || w[kWords.fileRecords] == 0x8000 || w[kWords.recordLength] == 0x8000 ||
        w[kWords.status] != 0) {
        return;
    }
    const uint32_t count = w[kWords.recordsHeld];
    if (count == 0) {
        return;
    }
    if (count > kMaxRecordNumber) {
        throw QOXmsg("Unexpected high count of SER records");
    }
    if (w[kWords.recordLength] != kSerRecordSize) {
        throw QOXmsg("Unexpected SER record size " + Decimal(w[kWords.recordLength]) + ". Expected " + "10" +
                     " registers.");
    }
    state.serRecordSize = kSerRecordSize;
    // SER records set no upload position, so the resume point is asked of the log buffer through
    // GetLastChannelKey.
    const uint64_t stored = LogBuffer::Instance()->GetLastChannelKey(ProtocolName(), DeviceID(), GetTree());
    state.serNew = SelectNewRecords(w, stored, kSerRecords, state.serStamp, state.serRecords);
}

// Gives the text of the first matching status bit, then the accuracy unless it is 0x8000. Status
// 0x3000 yields only "Good time sync signal received". The result is empty when no bit matches and
// the accuracy is unavailable.
QOString AlderTranslator::SerStatusText(uint16_t status, uint16_t accuracy)
{
    QOString text;
    for (const StatusBit& bit : kSerStatusBits) {
        if ((status & bit.bit) != 0) {
            text = bit.text;
            break;
        }
    }
    if (accuracy != 0x8000) {
        text += "GPS timesync accuracy: {0}|" + Decimal(accuracy);
    }
    return text;
}

// Stores one SER record as soon as its reply arrives, without waiting for the flush. The id
// combines stamp and record number as for alarms.
void AlderTranslator::DecodeSerRecord(const ModbusRequest& request, const ModbusResponse& response)
{
    EventLogTransientState& state = *eventState_;
    uint16_t w[kSerRecordSize];
    double time = 0.0;
    if (!ReplyWords(response, 0, kSerRecordSize, w) || !DecodeDeviceTime(response, 0, TimeSyncWithDst(), time)) {
        return;
    }
    // Same base as the input alarms of types 0x16 and 0x26, so an input has one handle in both
    // logs: input 3 is 0xA70.
    const uint32_t handle = uint32_t(w[4]) + 0xA6D;
    const QOString value = w[5] != 0 ? "ON" : "OFF";
    const uint64_t id = state.serStamp + (uint64_t(request.registers.recordNumber) << 48);
    QOString text = "SER";
    // With a zero status word the text stays plain "SER" and the accuracy in word 7 is ignored.
    if (w[6] != 0) {
        const QOString status = SerStatusText(w[6], w[7]);
        if (!status.IsEmpty()) {
            text = "SER - Timesync signal status - " + status;
        }
    }
    RecordLogEntry(32, 0, handle, handle, value, text, uint32_t(id), uint32_t(id >> 32), 2, time);
}

} // namespace XLKYR
