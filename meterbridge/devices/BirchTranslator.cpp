/*
 * Routes reads, replies and value queries for the meter's logs, stamps, labels and status
 * registers, and passes other work to CorvexTranslator. A log read first brings the file headers
 * up to date; their replies set the record range and the stamp that the upload steps in the other
 * files depend on. A changed stamp makes the columns of a data log be read again. TranslateRead
 * adds the requests, HandleSubResponse stores the replies in the device state behind birch_, and
 * TranslateInvocation then answers from that state.
 */
#include "meterbridge/devices/BirchTranslator.h"

#include <algorithm>
#include <string>

#include <windows.h>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/maps/PluginOutput.h"

namespace XLKYR
{

namespace
{

// Request offsets count from 0 and register numbers from 1, so offset 9550 gives 9551. File
// records and tables other than 4 give 0.
uint32_t HoldingNumber(const ModbusRequest& request)
{
    return request.IsFileRecord() || request.table != 4 ? 0 : uint32_t(request.offset) + 1;
}

// Bits 20 to 27 hold the class and bits 8 to 19 the module index. For 0x8100401 these are 0x81 and
// 4, and the low byte, 1, is left for the callers to test.
bool IsClassHandle(uint32_t handle, uint32_t classByte, uint32_t modules)
{
    return ((handle >> 20) & 0xFF) == classByte && ((handle >> 8) & 0xFFF) < modules;
}

// FILETIME counts steps of 100 nanoseconds from 1601. Subtracting the offset to 1970 and dividing
// by ten million gives Unix seconds.
uint32_t NowSeconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return uint32_t((ticks - 116444736000000000ull) / 10000000ull);
}

// The index in this array is the slot number, so file 9 lies in slot 3 and file 4 in slot 4.
// Reordering it would detach the files from the slots in kDataLogTable.
constexpr uint32_t kFiles[BirchDeviceState::kSlots] = {1, 2, 3, 9, 4};

} // namespace

// Two stretches of the header are kept: words 0 to 9, and 12 to 15 in a second array, so word 13
// is later[1]. Other indexes read as 0.
uint16_t BirchFileHeader::Word(uint32_t n) const
{
    if (n <= 9) {
        return words[n];
    }
    if (n >= 12 && n <= 15) {
        return later[n - 12];
    }
    return 0;
}

BirchDeviceState::BirchDeviceState(uint32_t id) : CorvexDeviceState(kKind), deviceId(id)
{
}

BirchDeviceState::~BirchDeviceState() = default;

BirchTranslator::BirchTranslator(uint32_t deviceId)
    : CorvexTranslator(deviceId, kBirchStamps, kBirchAlarms), birch_(AttachState<BirchDeviceState>(deviceId))
{
}

BirchTranslator::~BirchTranslator()
{
    ReleaseLogState();
}

CedarXTranslator::CedarXTranslator(uint32_t deviceId) : BirchTranslator(deviceId)
{
}

CedarXTranslator::~CedarXTranslator() = default;

Diagnostic::Trace& BirchTranslator::GetTrace()
{
    return Diagnostic::Birch();
}

uint32_t BirchTranslator::SetupChangeCount()
{
    return CorvexTranslator::SetupChangeCount();
}

// Headers lie 20 registers apart, and only the first register of one is accepted. An offset of 80
// from the base gives file 4 and so slot 4, while 85 gives -1.
int32_t BirchTranslator::FileHeaderSlot(uint32_t number)
{
    if (number < FileHeaderRegister(0) || (number - FileHeaderRegister(0)) % 20 != 0) {
        return -1;
    }
    const uint32_t file = (number - FileHeaderRegister(0)) / 20;
    return file == kWaveformFile ? kWaveformSlot : FileSlot(file);
}

int32_t BirchTranslator::FileSlot(uint32_t file)
{
    for (int32_t i = 0; i < int32_t(BirchDeviceState::kSlots); ++i) {
        if (kFiles[i] == file) {
            return i;
        }
    }
    return -1;
}

bool BirchTranslator::IsDataLogHandle(uint32_t handle, uint32_t method)
{
    return (method == Method::LogReg_read_position || method == Method::Register_read_value) &&
           IsClassHandle(handle, 0x81, 7) && (handle & 0xFF) == 1;
}

// Low bytes 2 to 4 are the kinds that FileStatus answers.
bool BirchTranslator::IsDataLogStatusHandle(uint32_t handle)
{
    const uint32_t low = handle & 0xFF;
    return IsClassHandle(handle, 0x81, 7) && low >= 2 && low <= 4;
}

bool BirchTranslator::IsDataLogModuleHandle(uint32_t handle)
{
    return IsClassHandle(handle, 0x81, 7) && (handle & 0xFF) == 0;
}

bool BirchTranslator::IsWaveformLogHandle(uint32_t handle)
{
    return IsClassHandle(handle, 0x85, 11) && (handle & 0xFF) == 1;
}

bool BirchTranslator::IsWaveformStatusHandle(uint32_t handle)
{
    const uint32_t low = handle & 0xFF;
    return IsClassHandle(handle, 0x85, 11) && low >= 2 && low <= 4;
}

// ---------------------------------------------------------------------------------------
// File headers

bool BirchTranslator::RefreshFileHeaders(ModbusTransaction& sub)
{
    // Once all headers have been settled, later calls on this translator return at once and the
    // refresh interval is not looked at again.
    if (fileHeadersKnown_) {
        return true;
    }
    bool all = true;
    for (uint32_t file : kFiles) {
        // The call stands before the && so that it runs even after an earlier file returned false.
        // The requests for all files are thus added in the same pass.
        all = GenerateDataLogFileHeaderRequest(file, sub) && all;
    }
    all = RefreshWaveformFileHeader(sub) && all;
    if (all) {
        fileHeadersKnown_ = true;
    }
    return all;
}

// There are three outcomes. True means nothing is left to do; false with requested set means a
// read was added; false without it means the reply has arrived and the caller may do its follow-up
// work. The caller ends the refresh by setting retries to 0.
bool BirchTranslator::RefreshHeader(BirchFileHeader& header, const QOString& address, ModbusTransaction& sub,
                                    const std::function<void()>& settings, bool& requested)
{
    requested = false;
    const uint32_t now = GetTickCount();
    // Unsigned subtraction gives the right age even when the tick count wraps. A nonzero retry
    // count means a refresh is under way, and it must not be cut short by the tick its own reply
    // has just set.
    if (header.tickSet && now - header.readTick <= birch_->headerRefreshInterval && header.retries == 0) {
        return true;
    }
    // The flag is dropped on the first pass alone. Clearing it on later passes would discard the
    // reply and request the header forever.
    if (header.retries == 0) {
        header.valid = 0;
    }
    // The sixth pass gives up and sets the tick, so the next attempt waits for the refresh
    // interval. It returns true although the header may still be invalid, which is why users of a
    // header test its valid flag.
    if (++header.retries > 5) {
        header.retries = 0;
        header.readTick = now;
        header.tickSet = true;
        return true;
    }
    if (header.valid == 0) {
        // The upload settings are loaded together with a header request, so they are as recent as
        // the header.
        if (settings) {
            settings();
        }
        sub.AddReadRequest(address, ModbusFormat::U16_21_ARRAY, 20, 0xFFFFFFFF);
        sub.MarkClosed();
        requested = true;
        return false;
    }
    return false;
}

// Works in two stages: the header first, then the column description if the stamp shows that the
// setup has changed. Returns false while a request is outstanding.
bool BirchTranslator::GenerateDataLogFileHeaderRequest(uint32_t file, ModbusTransaction& sub)
{
    const int32_t slot = FileSlot(file);
    if (slot < 0) {
        throw QOXmsg("Invalid file number argument to GenerateDataLogFileHeaderRequest");
    }
    BirchFileRecord& record = birch_->files[slot];
    bool requested = false;
    const QOString address = HoldingRegisterAddress(FileHeaderRegister(file));
    if (RefreshHeader(
            record.header, address, sub, [this, slot] { RetrieveDataLogUploadSettingsFromTree(slot); }, requested) ||
        requested) {
        return !requested;
    }
    const uint16_t size = record.header.Word(kBirchHeaderWords.recordLength);
    RegisteredMemoryBlob blob(4096);
    // A differing stamp means the known columns belong to another setup. A module whose tree value
    // is zero is left out, so its columns are not requested.
    if (size >= 4 && size <= 100 && record.header.stamp != record.columnStamp &&
        !IsTreeValueZero(0x8100000 + 0x100 * uint32_t(slot), &blob)) {
        // The description has one word for each data word, which is the record without its three
        // time words: a record of 13 words asks for 10.
        sub.AddSpecialRequest(uint16_t(file), 32700, uint16_t(size - 3));
        // Blocks step 1 of DataLogStep until InsertColumns has stored the new columns.
        record.columnsValid = 0;
        sub.MarkClosed();
        return false;
    }
    record.header.retries = 0;
    return true;
}

void BirchTranslator::RetrieveDataLogUploadSettingsFromTree(uint32_t slot)
{
    try {
        RegisteredMemoryBlob blob(4096);
        // A register that is absent or not numeric leaves the value untouched, so the presets
        // below act as defaults.
        auto setting = [&](uint32_t handle, uint32_t& value) {
            auto* number = dynamic_cast<NumericType*>(FindRegisterObject(handle, &blob));
            if (number == nullptr) {
                return false;
            }
            value = number->AsUnsigned();
            return true;
        };
        BirchDeviceState& state = *birch_;
        // The record limit and the refresh interval apply to the whole device. They are loaded
        // with slot 0, which stands first in kFiles. The interval is set in seconds and kept in
        // milliseconds, with two minutes as the default.
        if (slot == 0) {
            state.recordLimit = 30;
            setting(0x8100085, state.recordLimit);
            uint32_t seconds = 0;
            state.headerRefreshInterval = setting(0x8100086, seconds) ? seconds * 1000 : 120000;
        }
        const uint32_t module = 0x8100000 + 0x100 * slot;
        BirchFileRecord& record = state.files[slot];
        uint32_t batch = 10;
        if (setting(module + 0x0C, batch)) {
            // The batch is held within 5 to 100 and then to a third of the log's depth. A setting
            // of 50 with a depth of 60 gives 20. If the batch register is absent, the default of
            // 10 stays as it is.
            batch = batch < 5 ? 5 : batch > 100 ? 100 : batch;
            uint32_t depth = 100;
            setting(module + 5, depth);
            if (batch > depth / 3) {
                batch = depth / 3;
            }
            // A log of fewer than three records would otherwise never be uploaded.
            batch = std::max<uint32_t>(batch, 1);
        }
        record.batchSize = batch;
    } catch (const QOXmsg&) {
        throw;
    } catch (...) {
        throw QOXmsg("Unknown error in BirchTranslator::RetrieveDataLogUploadSettingsFromTree index=" +
                     QOString(std::to_string(slot).c_str()));
    }
}

bool BirchTranslator::RefreshWaveformFileHeader(ModbusTransaction& sub)
{
    BirchWaveformRecord& record = birch_->waveform;
    // An upload in progress works from this header, so it is not refreshed until the step is back
    // at 0.
    if (record.step != 0) {
        return true;
    }
    bool requested = false;
    if (RefreshHeader(record.header, HoldingRegisterAddress(FileHeaderRegister(kWaveformFile)), sub, nullptr,
                      requested) ||
        requested) {
        return !requested;
    }
    record.header.retries = 0;
    return true;
}

void BirchTranslator::InsertFileHeaderResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response)) {
        return;
    }
    BirchFileHeader* header = nullptr;
    const int32_t slot = FileHeaderSlot(HoldingNumber(request));
    if (slot < 0) {
        throw QOXmsg("BirchTranslator::InsertFileHeaderResponse: invalid file request");
    }
    header = slot == kWaveformSlot ? &birch_->waveform.header : &birch_->files[slot].header;
    uint16_t words[20];
    // A reply that cannot supply the 20 words leaves the header as it was. Its valid flag is then
    // still 0, and RefreshHeader asks again on the next pass.
    if (!ReplyWords(response, 0, 20, words)) {
        return;
    }
    for (uint32_t i = 0; i < 10; ++i) {
        header->words[i] = words[i];
    }
    for (uint32_t i = 0; i < 4; ++i) {
        header->later[i] = words[12 + i];
    }
    double stamp = 0.0;
    // Words 16 to 18 hold the setup time. One that cannot be decoded or is not positive becomes
    // stamp 0.
    const uint32_t fresh = DecodeTimeWords(words + 16, 3, ModbusFormat::DateTime3_UTC, stamp) && stamp > 0.0
                               ? uint32_t(stamp)
                               : 0;
    header->valid = 1;
    header->readTime = NowSeconds();
    header->readTick = GetTickCount();
    header->tickSet = true;
    // The first stamp read is not counted as a change, since the stamp before it is 0.
    if (header->stamp != 0 && header->stamp != fresh) {
        ++birch_->familySetupChangeCount;
    }
    header->stamp = fresh;
}

// ---------------------------------------------------------------------------------------
// Routing

bool BirchTranslator::TranslateRead(uint32_t handle, uint32_t method, PICType* argument,
                                    const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& subRef)
{
    ModbusTransaction& sub = RequireModbusTransaction(subRef);
    // The upload steps take their record range and stamp from the headers, so no log is read
    // before those are settled.
    if (method == Method::LogReg_read_position && !RefreshFileHeaders(sub)) {
        return false;
    }
    if (IsStampHandle(handle) && (method == Method::Register_read_time || method == Method::Register_read_value)) {
        return ReadStamp(handle, sub);
    }
    if (IsDataLogHandle(handle, method)) {
        const bool done = GetDataLogRequests(handle, method, sub);
        // A value read passes through the upload steps without requesting records, and then needs
        // the ordinary register read of the base class.
        if (method == Method::Register_read_value && done) {
            return CorvexTranslator::TranslateRead(handle, method, argument, origin, subRef);
        }
        return done;
    }
    if (method == Method::LogReg_read_position && IsWaveformLogHandle(handle)) {
        return GetWaveformLogRequests(handle, method, sub);
    }
    if (method == Method::LogReg_read_position && handle == kEventLog) {
        return TranslateAlarmLogRead(sub);
    }
    if (method == Method::KYR_read_label && IsLabelHandle(handle)) {
        RequestAlarmLabel(handle, sub);
        return true;
    }
    if (method == Method::LogReg_read_position && handle == kDisturbanceLog) {
        return ReadDisturbanceStep(kSagSwellLayout, SagSwellSlot(), sub);
    }
    if (method == Method::Register_read_value && AddDisturbanceStatusRead(kSagSwellLayout, handle, sub)) {
        return true;
    }
    if (method == Method::Module_read_input_handles && IsDataLogModuleHandle(handle)) {
        return RefreshFileHeaders(sub);
    }
    // Status answers are computed from the stored headers, so current headers are all that has to
    // be requested.
    if (method == Method::Register_read_value && (IsDataLogStatusHandle(handle) || IsWaveformStatusHandle(handle))) {
        return RefreshFileHeaders(sub);
    }
    if (method == Method::Register_read_value) {
        // These reads come on top of the ordinary one, which the base class still adds below.
        AddFeatureMaskReads(handle, sub);
        AddFeatureValueRead(handle, sub);
    }
    return CorvexTranslator::TranslateRead(handle, method, argument, origin, subRef);
}

void BirchTranslator::HandleSubResponse(XL::Request* request, XL::Response* response)
{
    auto* modbus = dynamic_cast<ModbusRequest*>(request);
    if (modbus == nullptr) {
        throw QOXmsg("Wrong translator");
    }
    auto* answer = dynamic_cast<ModbusResponse*>(response);
    if (answer == nullptr) {
        throw QOXmsg("Invalid response");
    }
    if (modbus->IsFileRecord()) {
        // File records are routed by file number, and those of an unlisted file are dropped
        // without reaching the base class.
        switch (modbus->registers.fileNumber) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 9:
            InsertDataLogResponse(*modbus, *answer);
            break;
        case kBirchAlarms.file:
            HandleAlarmLogResponse(*modbus, *answer);
            break;
        case kBirchStamps.fileNumber:
            HandleStampResponse(*modbus, *answer);
            break;
        case kWaveformFile:
            InsertWaveformLogResponse(*modbus, *answer);
            break;
        default:
            break;
        }
        return;
    }
    const uint32_t number = HoldingNumber(*modbus);
    // Writes skip the header tests, because their replies carry no header contents to store.
    if (!modbus->IsWrite()) {
        if (number == FileHeaderRegister(kBirchStamps.fileNumber)) {
            HandleStampResponse(*modbus, *answer);
            return;
        }
        if (FileHeaderSlot(number) >= 0) {
            InsertFileHeaderResponse(*modbus, *answer);
            return;
        }
    }
    if (IsAlarmLogResponse(*modbus, number)) {
        HandleAlarmLogResponse(*modbus, *answer);
        return;
    }
    // The same registers can be read outside a log upload. With step 0 the reply goes on to the
    // later branches as an ordinary one.
    if (SagSwell() && SagSwell()->step != 0 && IsDisturbanceReply(kSagSwellLayout, number)) {
        HandleDisturbanceReply(
            kSagSwellLayout, SagSwellSlot(), *modbus, *answer,
            [this](const uint16_t* w, uint64_t id, double time) { RecordSagSwellEntry(kSagSwellLayout, w, id, time); });
        // Setup registers also serve as normal values, so the base class gets this reply as well.
        if (IsDisturbanceSetupReply(kSagSwellLayout, number)) {
            CorvexTranslator::HandleSubResponse(request, response);
        }
        return;
    }
    if (answer->format == ModbusFormat::ASCII && number >= 10201 && number <= 11679) {
        StoreAlarmLabel(*modbus, *answer);
        // Label text is stored for the alarm log and still handed to the base class, which handles
        // the same reply as a register value.
        CorvexTranslator::HandleSubResponse(request, response);
        return;
    }
    if (IsFixedRegisterRead(*modbus) && IsGoodReply(answer)) {
        birch_->StoreFixedRegister(*modbus, *answer);
    }
    CorvexTranslator::HandleSubResponse(request, response);
}

PICType* BirchTranslator::TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    // A null answer means that no branch applied or that the chosen one had no value, and the base
    // class then answers. FileStatus relies on this for kinds it does not know.
    PICType* answer = nullptr;
    if (IsStampHandle(handle) && (method == Method::Register_read_time || method == Method::Register_read_value)) {
        answer = StampValue(handle, method, argument);
    } else if (method == Method::Register_read_value && IsDataLogStatusHandle(handle)) {
        answer = DataLogStatus(handle, argument);
    } else if (method == Method::Register_read_value && IsWaveformStatusHandle(handle)) {
        answer = WaveformLogStatus(handle, argument);
    } else if (method == Method::Module_read_input_handles && IsDataLogModuleHandle(handle)) {
        answer = DataLogInputHandles(handle, argument);
    } else if (method == Method::KYR_read_label && IsLabelHandle(handle)) {
        answer = ReadAlarmLabel(handle, argument);
    } else if (method == Method::Register_read_value && handle >= kDisturbanceLog + 1 &&
               handle <= kDisturbanceLog + 3) {
        answer = DisturbanceStatus(kSagSwellLayout, handle, argument);
    } else if (method == Method::Register_read_value) {
        answer = FeatureUnavailableValue(handle, argument);
    }
    return answer != nullptr ? answer : CorvexTranslator::TranslateInvocation(handle, method, argument);
}

} // namespace XLKYR
