/*
 * Turns invocations on a meter's handles into Modbus requests, sorts the replies into the kept
 * device state and builds the answers from that state. TranslateRead queues requests and returns
 * false while it needs another pass; HandleSubResponse stores what comes back; TranslateInvocation
 * forms the result. What no branch claims goes to CorvexTranslator, so special cases have to stand
 * before the general ones. Beside this path the code performs register resets in steps, reports
 * device restarts to the system log, and loads rules that let an alarm position request data log
 * uploads.
 */
#include "meterbridge/devices/AlderTranslator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/LogBuffer.h"
#include "network/NOM.h"
#include "tools/utils/SystemLog.h"

namespace XLKYR
{

namespace
{

// A change of the value under kRestartValue reveals a restart; the text under kRestartText
// supplies the message for it.
constexpr uint32_t kRestartText = 0x0A000501;
constexpr uint32_t kRestartValue = 0x0A002101;

// The register a reset handle saves and restores.
uint32_t ResetRegister(uint32_t handle)
{
    // Handle 26808 gives 7501 and 26813 gives 7461. Other handles give 0, which TranslateRead uses
    // as the test for a reset handle.
    static constexpr uint32_t kRegisters[] = {7501, 7001, 7021, 7041, 7441, 7461};
    return handle >= 26808 && handle <= 26813 ? kRegisters[handle - 26808] : 0;
}

// The register number counted from 1, as in the address texts. File records and other tables give
// 0, which callers take as no holding register.
uint32_t HoldingNumber(const ModbusRequest& request)
{
    return request.IsFileRecord() || request.table != 4 ? 0 : uint32_t(request.offset) + 1;
}

// A whole-word read: the next blank-separated word, at most size - 1 characters.
bool ReadWord(const char*& p, char* out, size_t size)
{
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
        // A word that does not fit fails the whole read instead of being cut, since a shortened
        // keyword or number could pass for a different one.
        if (n + 1 >= size) {
            return false;
        }
        out[n++] = *p++;
    }
    out[n] = '\0';
    return n != 0;
}

// A decimal integer word within 0 to 1000000.
bool ReadNumber(const char*& p, uint32_t& value)
{
    // At most 15 characters fit, which strtoll can hold without overflow.
    char word[16];
    if (!ReadWord(p, word, sizeof(word))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(word, &end, 10);
    // The test of end refuses words such as "12x", where strtoll would stop after the digits and
    // report 12.
    if (end == word || *end != '\0' || errno != 0 || parsed < 0 || parsed > 1000000) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

// True when nothing but blanks and line ends is left, so it accepts a line with or without its
// newline.
bool AtEnd(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
        ++p;
    }
    return *p == '\0';
}

} // namespace

// n is the index of a word in the header reply. InsertFileHeader keeps words 1 to 8 and 12 to 15;
// the others read as 0.
uint16_t AlderFileHeader::Word(uint32_t n) const
{
    if (n >= 1 && n <= 8) {
        return words[n - 1];
    }
    if (n >= 12 && n <= 15) {
        return later[n - 12];
    }
    return 0;
}

// Accepts lines such as "AlarmPosition 12 Log 3 UploadRecords 50". The last pair may be left out
// and then stands for 30 records. On failure out is not touched.
bool ParseUploadOnEventLine(const char* line, UploadOnEventLine& out)
{
    char first[32];
    char second[32];
    // Filled in beforehand so that the keyword comparison below also passes when the optional pair
    // is absent.
    char third[32] = "UploadRecords";
    uint32_t position = 0;
    uint32_t log = 0;
    uint32_t records = 30;
    const char* p = line;
    if (!ReadWord(p, first, sizeof(first)) || !ReadNumber(p, position) || !ReadWord(p, second, sizeof(second)) ||
        !ReadNumber(p, log)) {
        return false;
    }
    // Once anything follows the log number, it must be the complete pair and nothing more.
    if (!AtEnd(p) && (!ReadWord(p, third, sizeof(third)) || !ReadNumber(p, records) || !AtEnd(p))) {
        return false;
    }
    if (std::strcmp(first, "AlarmPosition") != 0 || std::strcmp(second, "Log") != 0 ||
        std::strcmp(third, "UploadRecords") != 0) {
        return false;
    }
    // The keywords are case-sensitive and the limits inclusive: positions 1 to 185, logs 1 to 14
    // and 0 to 100 records.
    if (position < 1 || position > 185 || log < 1 || log > 14 || records > 100) {
        return false;
    }
    out = UploadOnEventLine{position, log, records};
    return true;
}

// The upload rules are loaded with the state, so they are in place before an alarm position can
// ask for them.
AlderDeviceState::AlderDeviceState(uint32_t id) : CorvexDeviceState(kKind), deviceId(id)
{
    ReadUploadOnEventFile();
}

AlderDeviceState::~AlderDeviceState() = default;

// Device 7 gives Alder.7/_uoe.Alder.7.txt below the logs folder.
QOString AlderDeviceState::UploadOnEventPath(uint32_t deviceId)
{
    const std::string id = std::to_string(deviceId);
    return LogBuffer::LogsFolder() + QOString(("Alder." + id + "/_uoe.Alder." + id + ".txt").c_str());
}

// Collects the usable lines by alarm position and passes over those that do not parse. Without a
// file or a usable line the table stays null, which ApplyUploadOnEvent takes as no rules.
void AlderDeviceState::ReadUploadOnEventFile()
{
    const QOString path = UploadOnEventPath(deviceId);
    std::FILE* file = std::fopen(path.Data(), "r");
    if (file == nullptr) {
        return;
    }
    char line[128];
    // A line longer than the buffer is skipped whole.
    bool longLine = false;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        const size_t length = std::strlen(line);
        const bool ended = length != 0 && line[length - 1] == '\n';
        // A full buffer without a newline means the line goes on. Its pieces are skipped up to and
        // including the one that ends in a newline. A short last line without a newline is still
        // parsed.
        const bool skip = longLine || (!ended && length + 1 == sizeof(line));
        longLine = skip && !ended;
        UploadOnEventLine parsed;
        if (skip || !ParseUploadOnEventLine(line, parsed)) {
            continue;
        }
        // Entries pack the record count above the log number: 30 records of log 3 become 30 *
        // 65536 + 3 = 1966083. One position may collect several entries, in file order.
        if (!uploadOnEvent) {
            uploadOnEvent = std::make_unique<UploadOnEventTable>();
        }
        (*uploadOnEvent)[parsed.position].push_back((parsed.records << 16) + parsed.log);
    }
    std::fclose(file);
}

AlderTranslator::AlderTranslator(uint32_t deviceId)
    : CorvexTranslator(deviceId, kAlderStamps, kAlderAlarms), alder_(AttachState<AlderDeviceState>(deviceId))
{
}

AlderTranslator::~AlderTranslator() = default;

Diagnostic::Trace& AlderTranslator::GetTrace()
{
    // Allocated once and not deleted, so it can still be used while static objects are destroyed
    // at exit.
    static auto* trace = new Diagnostic::Trace("Alder", ": ");
    return *trace;
}

// Logs 13 to 15 have handles 2612 to 2614, logs 1 to 12 use the base numbering, and other numbers
// give 2615.
uint32_t AlderTranslator::DataLogHandle(uint32_t n)
{
    if (n >= 13 && n <= 15) {
        return n + 2599;
    }
    if (n >= 1 && n <= 12) {
        return CorvexTranslator::DataLogHandle(n);
    }
    return 2615;
}

bool AlderTranslator::IsStatusRead(uint32_t handle)
{
    return IsAlarmStatusHandle(handle) || IsDisturbanceStatusRead(kSagSwellLayout, handle) ||
           IsDisturbanceStatusRead(kTransientLayout, handle);
}

// Queues the requests an invocation needs. True means that nothing further has to be asked; false
// asks for another call once the queued requests are answered. The branches are tested in order
// and the first match decides.
bool AlderTranslator::TranslateRead(uint32_t handle, uint32_t method, PICType* argument,
                                    const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& subRef)
{
    ModbusTransaction& sub = RequireModbusTransaction(subRef);
    if (IsStampHandle(handle) && (method == Method::Register_read_time || method == Method::Register_read_value)) {
        return ReadStamp(handle, sub);
    }
    if (IsDataLogHandle(handle, method)) {
        const bool done = TranslateDataLogRead(handle, method, sub);
        // When its own steps are finished, a value read of a data log still needs the base class
        // to read the values.
        if (method == Method::Register_read_value && done) {
            return CorvexTranslator::TranslateRead(handle, method, argument, origin, subRef);
        }
        return done;
    }
    if (method == Method::Register_read_value && IsDataLogStatusHandle(handle, false)) {
        RefreshDataLogHeaders(sub);
        return true;
    }
    if (method == Method::Register_read_value && IsWaveformStatusHandle(handle)) {
        return RefreshWaveformHeaders(sub, false);
    }
    if (method == Method::Module_read_input_handles && IsDataLogModuleHandle(handle)) {
        return TranslateDataLogRead(handle, method, sub);
    }
    if (method == Method::LogReg_read_position && IsWaveformLogHandle(handle)) {
        return GetWaveformLogRequests(handle, sub);
    }
    // The result of the refresh is ignored here because a status needs no second pass.
    // ReadIntervalLog, in contrast, has to wait for the replies before it can plan.
    if (method == Method::Register_read_value && (handle == kIntervalLog || IsIntervalStatusHandle(handle))) {
        RefreshIntervalLogSetup(sub);
        return true;
    }
    if (method == Method::LogReg_read_position && handle == kIntervalLog) {
        return ReadIntervalLog(sub);
    }
    // Writes to the six reset handles are wrapped in saving and restoring a register; other writes
    // go to the base class below.
    if (method == Method::Register_write_value && ResetRegister(handle) != 0) {
        return PerformFileResets(handle, method, argument, origin, subRef);
    }
    if ((method == Method::Register_read_time || method == Method::Register_read_value) && IsExtremeHandle(handle)) {
        return ReadExtremeValue(handle, sub);
    }
    if (method == Method::LogReg_read_position && handle == kEventLog) {
        return ReadEventLog(sub);
    }
    if (method == Method::KYR_read_label && IsLabelHandle(handle)) {
        RequestAlarmLabel(handle, sub);
        return true;
    }
    if (method == Method::LogReg_read_position && handle == kDisturbanceLog) {
        return ReadDisturbanceStep(kSagSwellLayout, SagSwellSlot(), sub);
    }
    if (method == Method::LogReg_read_position && handle == kTransientLog) {
        return ReadDisturbanceStep(kTransientLayout, transient_, sub);
    }
    if (method == Method::LogReg_read_position && IsEn50160Handle(handle)) {
        return ReadEn50160Log(handle, sub);
    }
    if (method == Method::Register_read_value) {
        if (IsAlarmStatusHandle(handle)) {
            AddAlarmStatusRead(handle, sub);
            return true;
        }
        if (AddDisturbanceStatusRead(kSagSwellLayout, handle, sub) ||
            AddDisturbanceStatusRead(kTransientLayout, handle, sub)) {
            return true;
        }
        // A clock setting that is due goes first, alone; the feature reads follow in the
        // next pass.
        const bool syncing = TimeSyncState() == 1 || (TimeSyncState() == 3 && IsTimeSyncDue());
        if (!syncing) {
            AddFeatureMaskReads(handle, sub);
            AddFeatureValueRead(handle, sub);
        }
    }
    return CorvexTranslator::TranslateRead(handle, method, argument, origin, subRef);
}

// Sorts a reply by what was asked: file records by file number first, then holding registers from
// the most particular owner to the general handling. Requests or replies of another protocol
// throw.
void AlderTranslator::HandleSubResponse(XL::Request* request, XL::Response* response)
{
    auto* modbus = dynamic_cast<ModbusRequest*>(request);
    if (modbus == nullptr) {
        throw QOXmsg("Wrong translator");
    }
    auto* answer = dynamic_cast<ModbusResponse*>(response);
    if (answer == nullptr) {
        throw QOXmsg("Invalid response");
    }
    AlderDeviceState& state = *alder_;
    if (answer->status == XL::ResponseTimeout || answer->status == XL::ResponseSiteNotConnected ||
        answer->status == XL::ResponseSiteNotResponding) {
        // The link to the meter broke: the meter may have restarted and logged meanwhile.
        // Its headers are read again with its first answer, not a refresh period later.
        for (AlderDataLogState& log : state.dataLogs) {
            // The stamp is left as it is, so InsertFileHeader can still notice that the file
            // changed during the break.
            log.header.valid = 0;
        }
    }
    // File records end in this block even when the file is unknown, so the register tests below
    // see register requests alone.
    if (modbus->IsFileRecord()) {
        if (DataLogIndexOfFile(modbus->registers.fileNumber) >= 0) {
            HandleDataLogFileResponse(*modbus, *answer);
            return;
        }
        const uint16_t file = modbus->registers.fileNumber;
        if (IsWaveformFile(file)) {
            InsertWaveformLogResponse(*modbus, *answer);
            return;
        }
        switch (file) {
        case kIntervalFile:
            HandleIntervalRecord(*modbus, *answer);
            break;
        case kExtremeFile:
            HandleExtremeRecord(*modbus, *answer);
            break;
        case kAlderAlarms.file:
            HandleEventLogResponse(*modbus, *answer);
            break;
        case kSerFile:
            HandleSerResponse(*modbus, *answer);
            break;
        case kAlderStamps.fileNumber:
            HandleStampResponse(*modbus, *answer);
            break;
        default:
            break;
        }
        return;
    }
    const uint32_t number = HoldingNumber(*modbus);
    // Tested before the other registers, so that replies belonging to a running reset are not
    // taken by another owner. resetRegister is 0 while no reset runs, hence the test of number.
    if (number != 0 && number == state.resetRegister) {
        if (answer->status != XL::ResponseOkay || answer->modbusStatus != 0) {
            // State 5 makes the next pass of PerformFileResets end the reset.
            state.resetState = 5;
        } else if (!modbus->IsWrite()) {
            // The reply to the read of step 0. Good replies to the writes need no handling.
            state.resetSavedValue = static_cast<uint16_t>(static_cast<int64_t>(answer->GetValue(0)));
        }
        return;
    }
    if (IsDataLogHeaderResponse(*modbus)) {
        InsertDataLogFileHeaderResponse(*modbus, *answer);
        return;
    }
    if (IsWaveformHeaderResponse(*modbus)) {
        InsertWaveformLogFileHeaderResponse(*modbus, *answer);
        return;
    }
    if ((number == FileHeaderRegister(kIntervalFile) || number == 3299) && !modbus->IsWrite()) {
        HandleIntervalLogSetup(*modbus, *answer);
        return;
    }
    if (number == FileHeaderRegister(kAlderStamps.fileNumber) && !modbus->IsWrite()) {
        HandleStampResponse(*modbus, *answer);
        return;
    }
    if (IsEventLogResponse(*modbus, number)) {
        HandleEventLogResponse(*modbus, *answer);
        return;
    }
    if (IsSerHeaderResponse(*modbus, number)) {
        HandleSerResponse(*modbus, *answer);
        return;
    }
    // A label is kept here and also given to the base class, unlike the replies above, which end
    // in their own handler.
    if (answer->format == ModbusFormat::ASCII && number >= 10301 && number <= 13999) {
        StoreAlarmLabel(*modbus, *answer);
        CorvexTranslator::HandleSubResponse(request, response);
        return;
    }
    // Both twin uploads take the shared setup replies; the base handling runs once.
    const bool disturbance = SagSwell() && SagSwell()->step != 0 && IsDisturbanceReply(kSagSwellLayout, number);
    // An upload takes replies just while it is under way; at step 0 the same registers are left to
    // the handling below.
    const bool transient = TransientState() && TransientState()->step != 0 &&
                           IsDisturbanceReply(kTransientLayout, number);
    if (disturbance || transient) {
        if (disturbance) {
            HandleDisturbanceReply(kSagSwellLayout, SagSwellSlot(), *modbus, *answer,
                                   [this](const uint16_t* w, uint64_t id, double time) {
                                       RecordSagSwellEntry(kSagSwellLayout, w, id, time);
                                   });
        }
        // In a transient entry word 4 is the kind, word 6 the magnitude and word 7 the duration.
        // The magnitude is signed, hence the cast.
        if (transient) {
            HandleDisturbanceReply(kTransientLayout, transient_, *modbus, *answer,
                                   [this](const uint16_t* w, uint64_t id, double time) {
                                       RecordTransient(w[4], int16_t(w[6]), w[7], id, time);
                                   });
        }
        // Setup registers are also ordinary registers that the base class handles. Log entries are
        // not, and end here.
        if (IsDisturbanceSetupReply(kSagSwellLayout, number) || IsDisturbanceSetupReply(kTransientLayout, number)) {
            CorvexTranslator::HandleSubResponse(request, response);
        }
        return;
    }
    // The flag is on while an EN50160 read expects its info or data. At other times replies for
    // these registers take the usual path.
    if (en50160Replies_ && IsEn50160Response(*modbus)) {
        StoreEn50160Response(*modbus, *answer);
        return;
    }
    // Keeps a copy of good replies for fixed registers; the reply then goes on to the base class
    // as well.
    if (IsFixedRegisterRead(*modbus) && IsGoodReply(answer)) {
        state.StoreFixedRegister(*modbus, *answer);
    }
    CorvexTranslator::HandleSubResponse(request, response);
}

// Builds the answer after the requests of TranslateRead are finished, mostly from the kept state.
// Helpers that return null have no answer of their own, and the search goes on towards the base
// class.
PICType* AlderTranslator::TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    if (IsStampHandle(handle) && (method == Method::Register_read_time || method == Method::Register_read_value)) {
        return StampValue(handle, method, argument);
    }
    if (method == Method::Module_read_input_handles && IsDataLogModuleHandle(handle)) {
        return DataLogInputHandles(handle, argument);
    }
    if (method == Method::Register_read_value && IsWaveformStatusHandle(handle)) {
        if (PICType* status = GetWaveformLogRegResult(handle, argument)) {
            return status;
        }
    }
    if (method == Method::Register_read_value && IsDataLogStatusHandle(handle, false)) {
        if (PICType* status = DataLogStatus(handle, argument)) {
            return status;
        }
    }
    if (method == Method::KYR_read_label && IsLabelHandle(handle)) {
        if (PICType* label = ReadAlarmLabel(handle, argument)) {
            return label;
        }
        return CorvexTranslator::TranslateInvocation(handle, method, argument);
    }
    if (method == Method::Register_read_value && IsAlarmStatusHandle(handle)) {
        return AlarmStatus(handle, argument);
    }
    if (method == Method::Register_read_value && IsIntervalStatusHandle(handle)) {
        return IntervalLogStatus(handle, argument);
    }
    if ((method == Method::Register_read_time || method == Method::Register_read_value) && IsExtremeHandle(handle)) {
        return ExtremeValue(handle, method, argument);
    }
    if (method == Method::Register_read_value) {
        // These two are answered as not available whatever the meter has sent.
        if (handle == 0x08101203 || handle == 0x08101202) {
            return NotAvailable(argument->Blob());
        }
        if (handle == kDisturbanceLog + 1 || handle == kDisturbanceLog + 2 || handle == kDisturbanceLog + 3) {
            return DisturbanceStatus(kSagSwellLayout, handle, argument);
        }
        if (handle == kTransientLog + 3) {
            return DisturbanceStatus(kTransientLayout, handle, argument);
        }
        // The base class forms the answer first; ReportRestart inspects it and hands it back
        // unchanged.
        if (handle == kRestartText || handle == kRestartValue) {
            return ReportRestart(handle, CorvexTranslator::TranslateInvocation(handle, method, argument));
        }
        // Comes last among the value reads: a non-null result replaces the value that the base
        // class would give.
        if (PICType* unavailable = FeatureUnavailableValue(handle, argument)) {
            return unavailable;
        }
    }
    return CorvexTranslator::TranslateInvocation(handle, method, argument);
}

// Answers from the cache bypass TranslateInvocation, so the watch for restarts has to be repeated
// here.
PICType* AlderTranslator::ReadCacheFast(uint32_t handle, uint32_t method, PICType* argument)
{
    PICType* answer = CorvexTranslator::ReadCacheFast(handle, method, argument);
    if (answer != nullptr && method == Method::Register_read_value &&
        (handle == kRestartText || handle == kRestartValue)) {
        return ReportRestart(handle, answer);
    }
    return answer;
}

// Works across two handles. A changed value sets restartFlag, and the next read of the text turns
// the flag into a message. True is returned just when there is a message to log.
bool AlderTranslator::CheckRestart(uint32_t handle, PICType* answer, QOString& message)
{
    AlderDeviceState& state = *alder_;
    if (handle == kRestartValue) {
        if (auto* number = dynamic_cast<Float64Type*>(answer)) {
            const double v = number->AsDouble();
            if (v > 0.0) {
                // The first positive value merely sets the baseline. After 100, another 100
                // changes nothing, while 250 sets the flag. Zero and negative values are ignored
                // and leave the baseline alone.
                if (state.restartValue != 0.0 && v != state.restartValue) {
                    state.restartFlag = 1;
                }
                state.restartValue = v;
            }
        }
        return false;
    }
    auto* text = dynamic_cast<CharArrayBase*>(answer);
    if (handle != kRestartText || text == nullptr || state.restartFlag == 0) {
        return false;
    }
    // Cleared with the message, so one restart is reported once, however often the text is read.
    state.restartFlag = 0;
    QOString value;
    text->ToString(value, 0, 3, true);
    message = "Device Restart: " + value;
    return true;
}

// Writes a log entry when CheckRestart has a message. The answer passes through unchanged in
// either case, so callers can wrap any result in this call.
PICType* AlderTranslator::ReportRestart(uint32_t handle, PICType* answer)
{
    QOString message;
    if (!CheckRestart(handle, answer, message)) {
        return answer;
    }
    QOString name;
    // The directory is asked just for the device name; without it the entry is written with an
    // empty name.
    try {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        NOMDevice device;
        if (nom->FindDevice(static_cast<int32_t>(DeviceID()), device)) {
            name = device.Name;
        }
    } catch (...) {
        // The entry goes out without the directory's names.
    }
    // The message contains text from the device, so it is passed as an argument and not as the
    // format.
    WriteSystemLog(LogPriority::Notice, name, LogEventCode::Device, SLMessage("%s", message.Data()), "HUBNODE", name);
    return answer;
}

// Carries out a reset in passes: read the register, write 0 to it, let the base class do the
// actual write, put the old value back, clean up. With 5 in the register the meter sees a write of
// 0, the reset, and a write of 5. The state lives in the device state because each pass is a
// separate call.
bool AlderTranslator::PerformFileResets(uint32_t handle, uint32_t method, PICType* argument,
                                        const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& subRef)
{
    ModbusTransaction& sub = RequireModbusTransaction(subRef);
    AlderDeviceState& state = *alder_;
    bool done = false;
    switch (state.resetState) {
    case 0:
        state.resetRegister = ResetRegister(handle);
        sub.AddReadRequest(HoldingRegisterAddress(state.resetRegister), ModbusFormat::U16_21, 1, 0xFFFFFFFF);
        state.resetState = 1;
        break;
    case 1:
        // A register that already holds 0 needs neither this write nor the restoring one, so those
        // passes queue nothing.
        if (state.resetSavedValue != 0) {
            sub.AddScaledWriteRequest(HoldingRegisterAddress(state.resetRegister), ModbusFormat::U16_21, 1, 0xFFFFFFFF,
                                      true, 0.0);
        }
        state.resetState = 2;
        break;
    case 2:
        // The base class may need several passes of its own, so the step advances when it reports
        // that it is finished.
        if (CorvexTranslator::TranslateRead(handle, method, argument, origin, subRef)) {
            state.resetState = 3;
        }
        break;
    case 3:
        if (state.resetSavedValue != 0) {
            sub.AddScaledWriteRequest(HoldingRegisterAddress(state.resetRegister), ModbusFormat::U16_21, 1, 0xFFFFFFFF,
                                      true, double(state.resetSavedValue));
        }
        state.resetState = 4;
        break;
    // State 4 is the regular end, state 5 the end after a failed reply for the register. Clearing
    // resetRegister matters in both, since HandleSubResponse would go on claiming replies for it.
    case 4:
    case 5:
        state.resetSavedValue = 0;
        state.resetRegister = 0;
        state.resetState = 0;
        done = true;
        break;
    default:
        throw QOXmsg("Unknown reset state value " + QOString(std::to_string(state.resetState).c_str()) +
                     " in AlderTranslator::PerformFileResets.");
    }
    // Closes the transaction for passes that queued something; a pass that merely moved the state
    // has nothing to close.
    if (!done && sub.RequestCount() != 0) {
        sub.MarkClosed();
    }
    return done;
}

// The extra entries are added when the base class reports a change, since it knows nothing of the
// extreme values. Without a change the earlier entries still stand.
bool AlderTranslator::RefreshMapAndTree()
{
    const bool changed = CorvexTranslator::RefreshMapAndTree();
    if (!changed) {
        return changed;
    }
    AddExtremeMapEntries(GetMap(), GetTree());
    return changed;
}

// Gives map entries to the extreme-value handles that exist in the tree, so a device type without
// them gets none.
void AlderTranslator::AddExtremeMapEntries(const IRefPtr<TranslationMap>& map, const IRefPtr<TranslationTree>& tree)
{
    if (!map || !tree) {
        return;
    }
    TranslationMapWriter writer(map);
    auto add = [&writer](uint32_t handle, uint32_t number) {
        auto* entry = new ModbusInfo();
        entry->KYRHandle = handle;
        entry->ModbusAddress = HoldingRegisterAddress(number);
        entry->RequestType = "R";
        writer.Insert(handle, entry);
    };
    for (uint32_t i = 0; i < 200; ++i) {
        KYRObj* object = nullptr;
        // The index sits in bits 8 to 19 of the handle, hence the step of 256. Index 5 maps
        // 0x09E00501 to register 1505 and 0x09F00501 to 1305.
        if (tree->Find(0x09E00001u + 256 * i, object)) {
            add(0x09E00001u + 256 * i, 1500 + i);
        }
        if (tree->Find(0x09F00001u + 256 * i, object)) {
            add(0x09F00001u + 256 * i, 1300 + i);
        }
    }
}

// Fills a header from a reply of 20 words: the fields to keep, then the file stamp in the last
// four words. A short reply makes the header invalid but leaves its old fields and stamp in place.
void AlderTranslator::InsertFileHeader(AlderFileHeader& header, const ModbusResponse& response)
{
    uint16_t words[20];
    if (!ReplyWords(response, 0, 20, words)) {
        header.valid = 0;
        return;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        // Reply word 0 is not kept, so words[0] holds reply word 1. AlderFileHeader::Word undoes
        // this shift.
        header.words[i] = words[1 + i];
    }
    for (uint32_t i = 0; i < 4; ++i) {
        header.later[i] = words[12 + i];
    }
    double stamp = 0.0;
    // A stamp that cannot be decoded or is not positive becomes 0, the mark for unknown.
    const uint32_t fresh = DecodeTimeWords(words + 16, 4, ModbusFormat::DateTime4_UTC, stamp) && stamp > 0.0
                               ? uint32_t(stamp)
                               : 0;
    header.valid = 1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts steps of 100 ns from 1601. The subtraction moves the origin to 1970 and the
    // division gives seconds.
    header.readTime = uint32_t((ticks - 116444736000000000ull) / 10000000ull);
    // Ages are measured with this tick, which does not jump when the system clock is set.
    header.readTick = GetTickCount();
    // Counts a change from a known stamp to a different one. The first header read has 0 before it
    // and does not count. The old stamp has to be compared before it is overwritten below.
    if (header.stamp != 0 && header.stamp != fresh) {
        ++alder_->familySetupChangeCount;
    }
    header.stamp = fresh;
}

// Marks the data logs that the rules name for this alarm position for upload. Without rules, or
// for a position no rule names, nothing happens.
void AlderTranslator::ApplyUploadOnEvent(uint32_t position)
{
    AlderDeviceState& state = *alder_;
    if (!state.uploadOnEvent) {
        return;
    }
    const auto found = state.uploadOnEvent->find(position);
    if (found == state.uploadOnEvent->end()) {
        return;
    }
    const std::vector<uint32_t>& entries = found->second;
    // Walks backwards, so that of several lines for one log the earliest in the file is applied
    // last and wins. With 30 records in the first line and 50 in the second, 30 are requested.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const uint32_t log = *it & 0xFFFF;
        // Keeps log - 1 a valid index into dataLogs.
        if (log < 1 || log > 16) {
            continue;
        }
        AlderDataLogState& data = state.dataLogs[log - 1];
        data.uploadRequested = 1;
        // The upper half of the entry is the record count that ReadUploadOnEventFile packed.
        data.requestedRecords = *it >> 16;
        data.forcedRefresh = 0;
        // Marks the header as out of date, since the event may have added records after it was
        // read.
        data.header.valid = 0;
    }
}

} // namespace XLKYR
