/*
 * Shared ground for the device families' translators: it sets the device clock, caches feature
 * registers, reads time stamps from a device file and turns raw words into typed values. Requests
 * are queued over several calls, and the replies are stored in a CorvexDeviceState from which
 * later value queries answer. ReadStamp relies on HandleStampResponse having accepted a header
 * before it asks for a record. The reply helpers near the top check status and length before words
 * are used. The log helpers at the end work out record numbers with wraparound and build the
 * sag/swell records that the disturbance upload appends.
 */
#include "meterbridge/devices/CorvexTranslator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sstream>
#include <unordered_map>

#include <windows.h>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/ModbusFormatter.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/TimeConversion.h"

namespace XLKYR
{

namespace
{

struct FixedRegister
{
    uint32_t number;
    int field; // -1 present word, -2 mask, else the value word
};

// Maps register numbers to the place in the device state where StoreFixedRegister puts them. Rows
// with a field of 0 or more must use the same field as the matching row in kFeatureValues: 3917
// and "403917" both use 5.
constexpr FixedRegister kFixedRegisters[] = {
    {3900, -1}, {3910, -2}, {3920, 0}, {3918, 1}, {3919, 2}, {3930, 3}, {3940, 4}, {3917, 5},
};

struct FeatureValue
{
    uint32_t handle;
    const char* address;
    int field;
};

constexpr FeatureValue kFeatureValues[] = {
    {0x0A800204, "403917", 5}, {0x0A800206, "403920", 0}, {0x0A800207, "403918", 1},
    {0x0A800208, "403919", 2}, {0x0A800209, "403930", 3}, {0x0A80020A, "403940", 4},
};

// The register number of a holding-register request; 0 for others.
uint32_t HoldingNumber(const ModbusRequest& request)
{
    // The offset counts from 0 and register numbers from 1, so offset 3909 is register 3910.
    return request.IsFileRecord() || request.table != 4 ? 0 : uint32_t(request.offset) + 1;
}

// UTC in whole seconds; PerformTimeSync applies the time zone itself.
int64_t Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>(std::floor(SecondsFromFileTime(now)));
}

} // namespace

CorvexDeviceState::~CorvexDeviceState() = default;

void CorvexDeviceState::StoreFixedRegister(const ModbusRequest& request, const ModbusResponse& response)
{
    const uint32_t number = HoldingNumber(request);
    // Going through int64_t keeps the low 16 bits, so -1 is stored as 65535.
    const auto value = static_cast<uint16_t>(static_cast<int64_t>(response.GetValue(0)));
    for (const FixedRegister& fixed : kFixedRegisters) {
        if (fixed.number != number) {
            continue;
        }
        if (fixed.field == -1) {
            featurePresent = value;
        } else if (fixed.field == -2) {
            featureMask = value;
        } else {
            featureValues[fixed.field] = value;
        }
    }
}

// Register 3910 becomes "403910", the form used both in requests and as a name in the map's
// address dictionary.
QOString HoldingRegisterAddress(uint32_t n)
{
    return QOString(std::to_string(400000u + n));
}

bool IsFixedRegisterRead(const ModbusRequest& request)
{
    if (request.IsWrite()) {
        return false;
    }
    const uint32_t number = HoldingNumber(request);
    // The reply is stored as the complete feature mask, so a read that selects only some of its
    // bits must not count.
    if (number == 3910) {
        return (request.registers.mask & 0xFFFF) == 0xFFFF;
    }
    for (const FixedRegister& fixed : kFixedRegisters) {
        if (fixed.number == number) {
            return true;
        }
    }
    return false;
}

// Counts the 16-bit words in a reply that carries them as raw bytes; other kinds of reply count as
// 0. An odd last byte is dropped, so 5 bytes hold 2 words.
uint32_t ReplyWordCount(const ModbusResponse& response)
{
    if (response.valueKind != 1 || response.format < ModbusFormat::ASCII ||
        response.format > ModbusFormat::U16_12_ARRAY) {
        return 0;
    }
    return response.text.Length() / 2;
}

// The low byte comes first: bytes 0x34 0x12 give 0x1234. There is no bounds check, so i must be
// below ReplyWordCount.
uint16_t ReplyWord(const ModbusResponse& response, uint32_t i)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(response.text.Data());
    return uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

bool ReplyWords(const ModbusResponse& response, uint32_t first, uint32_t count, uint16_t* out)
{
    const uint32_t have = ReplyWordCount(response);
    // Testing first before subtracting keeps have - first from wrapping. With 20 words, first 18
    // and count 4 the test is 4 > 2, and out stays untouched.
    if (first > have || count > have - first) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = ReplyWord(response, first + i);
    }
    return true;
}

bool IsGoodReply(const XL::Response* response)
{
    // The cast also turns a null response, or one that is not Modbus, into false.
    const auto* answer = dynamic_cast<const ModbusResponse*>(response);
    return answer != nullptr && answer->status == XL::ResponseOkay && answer->modbusStatus == 0;
}

CorvexTranslator::SagSwellTransientState::~SagSwellTransientState() = default;

CorvexTranslator::CorvexTranslator(uint32_t deviceId, const StampLayout& stamps, const AlarmLayout& alarms)
    : ModbusTranslator(deviceId), stamps_(stamps), alarms_(alarms)
{
}

// Leaves the transactionLock of the device state, so an object with a corvex_ must have entered
// it. The upload state is released first, while the lock is still held.
CorvexTranslator::~CorvexTranslator()
{
    sagSwell_.Reset();
    if (corvex_ != nullptr) {
        corvex_->transactionLock.Leave();
    }
}

CorvexDeviceState* CorvexTranslator::Replacement(uint32_t deviceId, CorvexDeviceState::Kind kind,
                                                 const std::function<CorvexDeviceState*()>& make)
{
    // Never freed: translator objects of other threads may still point at them.
    static auto* lock = new CriticalSectionDR();
    static auto* table = new std::unordered_map<uint64_t, CorvexDeviceState*>();
    CriticalSectionDR::Acquire held(lock);
    // The key is the device id above an 8-bit kind, so id 5 with kind 2 is 0x502; widening first
    // keeps the id's top bits. The table lock is held while make runs, so two threads cannot
    // create two states for one key.
    CorvexDeviceState*& slot = (*table)[(uint64_t(deviceId) << 8) | uint64_t(kind)];
    if (slot == nullptr) {
        slot = make();
    }
    return slot;
}

// ---------------------------------------------------------------------------------------
// Time sync

bool CorvexTranslator::PerformTimeSync(const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>& subRef)
{
    ModbusTransaction& sub = RequireModbusTransaction(subRef);
    bool done = false;
    // A sync takes two calls: the first writes the six time words, the second writes the command
    // to register 408000 and reports done. timeSyncPhase_ remembers between them which one is
    // next.
    if (timeSyncPhase_ == 0) {
        int64_t t = Now();
        TIME_ZONE_INFORMATION zone{};
        const DWORD id = GetTimeZoneInformation(&zone);
        int64_t bias = 0;
        // Windows gives the bias in minutes to add to local time to reach UTC, so it is subtracted
        // here. With a Bias of 300 and a DaylightBias of -60, 12:00 UTC in summer is sent as
        // 08:00, or as 07:00 when the map does not use daylight saving.
        if (id == TIME_ZONE_ID_UNKNOWN || id == TIME_ZONE_ID_STANDARD) {
            bias = int64_t(zone.Bias) + zone.StandardBias;
        } else if (id == TIME_ZONE_ID_DAYLIGHT) {
            bias = int64_t(zone.Bias) + (TimeSyncWithDst() ? zone.DaylightBias : 0);
        }
        t -= bias * 60;
        const std::tm* fields = BreakDownTime(0, t);
        uint16_t words[6] = {};
        if (fields != nullptr) {
            words[0] = uint16_t(fields->tm_mon + 1);
            words[1] = uint16_t(fields->tm_mday);
            words[2] = uint16_t(fields->tm_year + 1900);
            words[3] = uint16_t(fields->tm_hour);
            words[4] = uint16_t(fields->tm_min);
            words[5] = uint16_t(fields->tm_sec);
        }
        sub.AddRequest(IRefPtr<XL::Request>(
            sub.CreateValueWriteRequest("408001", ModbusFormat::U16_21_ARRAY, words, 6, false).Get()));
        timeSyncPhase_ = 1;
    } else {
        sub.AddRequest(IRefPtr<XL::Request>(
            sub.CreateScaledWriteRequest("408000", ModbusFormat::U16_21, 1310.0, 1, 0xFFFFFFFF, false).Get()));
        timeSyncPhase_ = 0;
        done = true;
    }
    if (sub.RequestCount() != 0) {
        sub.MarkClosed();
    }
    return done;
}

bool CorvexTranslator::TimeSyncSucceeded(XL::Request*, XL::Response* response)
{
    if (IsGoodReply(response)) {
        return true;
    }
    // After a failed write the next sync starts again with fresh time words, not with the command.
    timeSyncPhase_ = 0;
    return false;
}

// One setting governs both the time written to the device and the decoding of times read from it,
// so the two agree. Without a map it is false.
bool CorvexTranslator::TimeSyncWithDst()
{
    IRefPtr<TranslationMap> map = GetMap();
    return map && map->DaylightSaving();
}

uint32_t CorvexTranslator::SetupChangeCount()
{
    // Either counter moving changes the sum, so callers need to watch one number only.
    return corvex_ == nullptr ? ModbusTranslator::SetupChangeCount()
                              : corvex_->setupChangeCount.load() + corvex_->familySetupChangeCount.load();
}

// ---------------------------------------------------------------------------------------
// Map lookups

bool CorvexTranslator::FindNamedHandle(uint32_t kind, const QOString& address, uint32_t& handle)
{
    IRefPtr<TranslationMap> map = GetMap();
    if (!map) {
        return false;
    }
    RefPtr<AddressDictionary> names = map->GetAddressDictionary(kind == 0);
    // A missing dictionary and an unknown address both give false and leave handle unchanged.
    const unsigned long* found = names ? names->Find(address) : nullptr;
    if (found == nullptr) {
        return false;
    }
    handle = static_cast<uint32_t>(*found);
    return true;
}

// The log registers are not contiguous: n = 3 gives 1122, n = 4 gives 1124 and n = 8 gives 1100.
// The answer is 0 when the map does not name the register.
uint32_t CorvexTranslator::DataLogHandle(uint32_t n)
{
    const uint32_t number = n <= 3 ? 1119 + n : n <= 7 ? 1120 + n : 1092 + n;
    uint32_t handle = 0;
    return FindNamedHandle(1, HoldingRegisterAddress(number), handle) ? handle : 0;
}

// The exception and its parts are placed in the caller's blob. Callers tell it from a real value
// by the failing cast to NumericType.
PICType* CorvexTranslator::NotAvailable(RegisteredMemoryBlob* blob)
{
    return new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
}

// ---------------------------------------------------------------------------------------
// Feature registers

const char* CorvexTranslator::FeatureValueRegister(uint32_t handle)
{
    for (const FeatureValue& feature : kFeatureValues) {
        if (feature.handle == handle) {
            return feature.address;
        }
    }
    return nullptr;
}

void CorvexTranslator::AddFeatureMaskReads(uint32_t handle, ModbusTransaction& sub)
{
    if (!IsFeatureHandle(handle)) {
        return;
    }
    sub.AddReadRequest("403900", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
    sub.AddReadRequest("403910", ModbusFormat::U16_21, 1, 0xFFFFFFFF);
}

void CorvexTranslator::AddFeatureValueRead(uint32_t handle, ModbusTransaction& sub)
{
    if (const char* address = FeatureValueRegister(handle)) {
        sub.AddReadRequest(address, ModbusFormat::U16_21, 1, 0xFFFFFFFF);
    }
}

// Null means that the feature can be used and the caller goes on to the normal value. Otherwise
// the stored present word, the handle's mask bit or the stored value rules it out, so those
// registers have to be read first.
PICType* CorvexTranslator::FeatureUnavailableValue(uint32_t handle, PICType* invocation)
{
    if (!IsFeatureHandle(handle) || corvex_ == nullptr) {
        return nullptr;
    }
    uint16_t value = 0;
    for (const FeatureValue& feature : kFeatureValues) {
        if (feature.handle == handle) {
            value = corvex_->featureValues[feature.field];
        }
    }
    const bool available = corvex_->featurePresent != 0 && (corvex_->featureMask & FeatureMaskBit(handle)) != 0 &&
                           value != CorvexDeviceState::kNoValue;
    return available ? nullptr : NotAvailable(invocation->Blob());
}

// ---------------------------------------------------------------------------------------
// Stamp file

bool CorvexTranslator::IsStampHandle(uint32_t handle) const
{
    // The upper 24 bits must match and the low byte is the stamp's index. With a maxIndex of 20,
    // 0x08000014 is a stamp handle and 0x08000015 is not.
    return (handle & 0xFFFFFF00u) == 0x08000000u && (handle & 0xFF) <= stamps_.maxIndex;
}

bool CorvexTranslator::IsStampResponse(const ModbusRequest& request) const
{
    if (request.IsFileRecord()) {
        return request.registers.fileNumber == stamps_.fileNumber;
    }
    return !request.IsWrite() &&
           request.registers.address == HoldingRegisterAddress(FileHeaderRegister(stamps_.fileNumber));
}

// Works in two calls. The first refreshes the file header if it was never read or is too old, and
// returns false; the second asks for the handle's record if the header was accepted, and returns
// true.
bool CorvexTranslator::ReadStamp(uint32_t handle, ModbusTransaction& sub)
{
    CorvexDeviceState& state = *corvex_;
    if (!stampStepDone_) {
        stampStepDone_ = true;
        const uint32_t now = GetTickCount();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFFB to 5 is
        // 10 ticks.
        if (!state.stampHeaderRead || uint32_t(now - state.stampHeaderTick) > kStampHeaderInterval) {
            sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(stamps_.fileNumber)),
                               ModbusFormat::U16_21_ARRAY, 20, 0xFFFFFFFF);
            if (sub.RequestCount() != 0) {
                sub.MarkClosed();
            }
            // No record may be asked for until the new header has been accepted, since it can move
            // the first record or change the record length.
            state.stampValid = 0;
        }
        return false;
    }
    const uint32_t index = handle & 0xFF;
    StampEntry& entry = state.stamps[index];
    if (state.stampValid != 0 && entry.requested == 0) {
        // Without a first-record word the index is the record number itself. Otherwise index 1 is
        // the first record: with a first record of 100, index 3 is record 102. HandleStampResponse
        // does the reverse.
        const uint32_t record = stamps_.firstRecordWord < 0 ? index : uint32_t(state.stampFirstRecord) + index - 1;
        sub.AddSpecialRequest(stamps_.fileNumber, record, state.stampRecordLength);
        // Keeps the record from being asked for again until a new header clears the entries.
        entry.requested = 1;
    }
    return true;
}

void CorvexTranslator::HandleStampResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    CorvexDeviceState& state = *corvex_;
    if (!IsGoodReply(&response)) {
        return;
    }
    if (!request.IsFileRecord()) {
        uint16_t header[20];
        if (!ReplyWords(response, 0, 20, header)) {
            state.stampValid = 0;
            return;
        }
        const uint16_t length = header[stamps_.lengthWord];
        // A record length that would read past what the decoding needs or a PDU holds
        // makes the header unusable.
        if (header[stamps_.goodWord] != 0 || length < stamps_.recordWords || length > 124) {
            state.stampValid = 0;
            return;
        }
        state.stampValid = 1;
        if (stamps_.firstRecordWord >= 0) {
            state.stampFirstRecord = header[stamps_.firstRecordWord];
        }
        state.stampRecordLength = length;
        // Drops the values together with their requested flags, so records are read again under
        // the new header.
        state.stamps.clear();
        state.stampHeaderTick = GetTickCount();
        state.stampHeaderRead = true;
        return;
    }
    // Without an accepted header the record number cannot be matched to an index.
    if (state.stampValid == 0) {
        return;
    }
    const uint32_t record = request.registers.recordNumber;
    uint32_t index = record;
    if (stamps_.firstRecordWord >= 0) {
        if (record < state.stampFirstRecord) {
            return;
        }
        index = record - state.stampFirstRecord + 1;
    }
    if (index > stamps_.maxIndex) {
        return;
    }
    // recordWords, and timeWord plus the number of time words, must stay within these 6 words.
    uint16_t words[6] = {};
    if (!ReplyWords(response, 0, stamps_.recordWords, words)) {
        return;
    }
    double time = 0.0;
    // Adding 1 selects the daylight-saving variant, so that format must directly follow the local
    // one.
    const uint32_t format = stamps_.timeFormat + (TimeSyncWithDst() ? 1 : 0);
    const uint16_t timeCount = stamps_.timeFormat == ModbusFormat::DateTime4_LOCAL ? 4 : 3;
    if (!DecodeTimeWords(words + stamps_.timeWord, timeCount, format, time)) {
        return;
    }
    uint32_t value = words[0];
    if (stamps_.longValue) {
        // The high word comes first: 0x0001 and 0x86A0 give 100000. For indexes 7 and 8 the
        // division comes before the narrowing to 16 bits, so 10000 is stored.
        value = (uint32_t(words[0]) << 16) | words[1];
        if (index == 7 || index == 8) {
            value /= 10;
        }
    }
    StampEntry& entry = state.stamps[index];
    entry.value = static_cast<uint16_t>(value);
    entry.time = time;
    entry.valid = 1;
}

PICType* CorvexTranslator::StampValue(uint32_t handle, uint32_t method, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const uint32_t index = handle & 0xFF;
    // find is used because operator[] would add an empty entry for a stamp that was merely asked
    // about.
    const auto found = corvex_->stamps.find(index);
    if (found == corvex_->stamps.end() || found->second.valid == 0) {
        return NotAvailable(blob);
    }
    const StampEntry& entry = found->second;
    // Index 1 answers with its time for every method; the others give their value to
    // Register_read_value and their time to the rest.
    const double answer = method == Method::Register_read_value && index != 1 ? double(entry.value) : entry.time;
    return new (blob) Float64Type(blob, answer);
}

// ---------------------------------------------------------------------------------------
// Log helpers

uint32_t CorvexTranslator::ResolveEventRegister(uint32_t code, uint32_t number, uint16_t raw, double& value)
{
    uint32_t handle = 0;
    if (!FindNamedHandle(1, HoldingRegisterAddress(number), handle)) {
        // A register that the map does not name gets a number derived from the code: code 10 gives
        // 2509.
        return code + 2499;
    }
    // 0x8000 marks a missing value. value is left as the caller set it, so it must be initialised
    // before the call.
    if (raw == 0x8000) {
        return handle;
    }
    TranslationInfo* entry = FindTranslationInfo(handle);
    if (entry == nullptr) {
        return handle;
    }
    RegisteredMemoryBlob blob(4096);
    auto* converted = dynamic_cast<NumericType*>(ConvertWord(entry, raw, &blob));
    // The number is copied out here because the converted object lives in the local blob.
    value = converted != nullptr ? converted->AsDouble() : 0.0;
    return handle;
}

PICType* CorvexTranslator::ConvertWord(const TranslationInfo* entry, uint16_t raw, RegisteredMemoryBlob* blob)
{
    return ConvertWords(entry, &raw, 1, blob);
}

// Decodes and scales raw words by the map entry's format, mask and register count. The result is
// either a NumericType or the not-available value, which spares callers any other case.
PICType* CorvexTranslator::ConvertWords(const TranslationInfo* entry, const uint16_t* given, uint32_t givenCount,
                                        RegisteredMemoryBlob* blob)
{
    if (entry == nullptr) {
        return NotAvailable(blob);
    }
    ModbusDecodeRecord record;
    record.format = entry->Format;
    record.mask = entry->Mask;
    // The words a wider format would take beyond those given are 0.
    uint16_t words[kModbusWorkWords] = {};
    std::copy(given, given + std::min<uint32_t>(givenCount, kModbusWorkWords), words);
    const uint16_t count = uint16_t(std::min<uint32_t>(entry->NumberOfRegisters, kModbusWorkWords));
    if (!GetModbusFormatter()->Decode(words, count, record) || !record.hasValue || record.valueKind != 0) {
        return NotAvailable(blob);
    }
    PICType* value = ScaleValue(*entry, blob, record.number);
    return dynamic_cast<NumericType*>(value) != nullptr ? value : NotAvailable(blob);
}

bool CorvexTranslator::DecodeTimeWords(const uint16_t* words, uint16_t count, uint32_t format, double& time)
{
    // On failure time keeps its old value, so callers must check the result before using it.
    ModbusDecodeRecord record;
    record.format = format;
    if (!GetModbusFormatter()->Decode(words, count, record) || !record.hasValue || record.valueKind != 0) {
        return false;
    }
    time = record.number;
    return true;
}

bool CorvexTranslator::DecodeDeviceTime(const ModbusResponse& response, uint32_t first, bool dst, double& time)
{
    uint16_t words[4];
    return ReplyWords(response, first, 4, words) &&
           DecodeTimeWords(words, 4, dst ? ModbusFormat::DateTime4_DST : ModbusFormat::DateTime4_LOCAL, time);
}

bool CorvexTranslator::IsEmptyEntry(const ModbusResponse& response, uint32_t first)
{
    uint16_t w[3];
    // A reply too short to hold the entry counts as empty too. One or two words of 0x8000 are not
    // enough to make it empty.
    return !ReplyWords(response, first, 3, w) || (w[0] == 0x8000 && w[1] == 0x8000 && w[2] == 0x8000);
}

// Returns the divisor for a power of ten: exponent -1 gives 10, so a raw 1234 becomes 123.4 when
// divided by it. An exponent of 0 or outside -2 to 2 leaves values unscaled.
double CorvexTranslator::ScaleMultiplier(int32_t exponent)
{
    switch (exponent) {
    case -2:
        return 100.0;
    case -1:
        return 10.0;
    case 1:
        return 0.1;
    case 2:
        return 0.01;
    default:
        return 1.0;
    }
}

bool CorvexTranslator::InRecordRange(uint32_t n, uint32_t oldest, uint32_t newest)
{
    // An oldest above newest means that the numbers have wrapped. With oldest 31990 and newest 10,
    // records 31995 and 5 are in range and 500 is not.
    return oldest <= newest ? (oldest <= n && n <= newest) : (n <= newest || n >= oldest);
}

// Takes the last record number from the top 16 bits of the position and steps past it, with 1
// after the maximum. If that record is gone, reading resumes at the oldest: last 50 with a range
// of 200 to 900 gives 200. A last record equal to the newest also gives the oldest, so the answer
// does not show that nothing is new.
uint32_t CorvexTranslator::NextRecordNumber(uint64_t stored, uint32_t oldest, uint32_t newest)
{
    uint32_t n = uint32_t(stored >> 48) + 1;
    if (n > kMaxRecordNumber) {
        n = 1;
    }
    return InRecordRange(n, oldest, newest) ? n : oldest;
}

void CorvexTranslator::CollectRecordNumbers(std::vector<uint16_t>& list, uint32_t limit, uint32_t start,
                                            uint32_t oldest, uint32_t newest)
{
    // start is added without a check, so the caller must pass one that is in range. Starting at
    // 31999 with oldest 31990, newest 2 and limit 10, the list gets 31999, 32000, 1 and 2.
    list.push_back(uint16_t(start));
    uint32_t n = start;
    // Bounded by the limit and by the 32000 record numbers.
    for (uint32_t steps = 0; list.size() < limit && steps < kMaxRecordNumber; ++steps) {
        n = n >= kMaxRecordNumber ? 1 : n + 1;
        if (!InRecordRange(n, oldest, newest)) {
            break;
        }
        list.push_back(uint16_t(n));
    }
}

QOString CorvexTranslator::FormatEventValue(uint16_t raw, double value)
{
    if (raw == 0x8000) {
        return QOString();
    }
    std::ostringstream text;
    // The stream's default precision keeps six significant digits, so 1234567 becomes 1.23457e+06.
    text << value;
    return QOString(text.str().c_str());
}

// Builds the 16 columns of one record: duration in seconds in column 0, the base voltage in column
// 13 and the magnitude in percent in a column picked by channel and event type. An unknown event
// type or channel gives an empty vector, which RecordSagSwell takes as nothing to record.
std::vector<PICType*> CorvexTranslator::SagSwellValues(const SagSwellTransientState& state, uint32_t channel,
                                                       uint32_t eventType, double magnitude, double durationMs,
                                                       RegisteredMemoryBlob* blob)
{
    if ((eventType != 80 && eventType != 90) || channel < 1 || channel > 7) {
        return {};
    }
    double base = state.nominalVoltage;
    if (channel >= 4) {
        // Channels from 4 up use the nominal voltage divided by the square root of 3: 480 becomes
        // about 277.1.
        base *= 0.5773502691896;
    }
    base /= state.voltageScale;
    static constexpr uint32_t kColumns[8] = {0, 2, 6, 10, 2, 6, 10, 15};
    // Type 80 uses the listed column and type 90 the one before it, so channel 1 fills column 2 or
    // 1. Channels 4 to 6 share the columns of 1 to 3.
    const uint32_t column = kColumns[channel] - (eventType == 90 ? 1 : 0);
    const double scale = channel == 7 ? state.currentScale : state.voltageScale;

    std::vector<PICType*> values(16, nullptr);
    for (PICType*& value : values) {
        value = NotAvailable(blob);
    }
    values[0] = new (blob) Float64Type(blob, durationMs / 1000.0);
    if (std::isfinite(base)) {
        values[13] = new (blob) Float64Type(blob, base);
    }
    // A zero base or scale would put infinities into the record.
    const double magnitudePercent = magnitude / scale / base * 100.0;
    if (std::isfinite(base) && base != 0.0 && scale != 0.0 && std::isfinite(magnitudePercent)) {
        values[column] = new (blob) Float64Type(blob, magnitudePercent);
    }
    return values;
}

void CorvexTranslator::RecordSagSwell(uint32_t channel, uint32_t eventType, double magnitude, double durationMs,
                                      uint32_t recordLow, uint32_t recordHigh, uint32_t handle, double time)
{
    // The scales and the nominal voltage come from this state, so without it nothing can be
    // recorded.
    if (!sagSwell_) {
        return;
    }
    RegisteredMemoryBlob blob(4096);
    std::vector<PICType*> values = SagSwellValues(*sagSwell_, channel, eventType, magnitude, durationMs, &blob);
    if (values.empty()) {
        return;
    }
    // The record is filed under the entry's time plus its duration: 1500 ms puts it 1.5 seconds
    // later.
    LogBuffer::Instance()->Append(ProtocolName(), DeviceID(), handle, GetTree(),
                                  (uint64_t(recordHigh) << 32) | recordLow, 1, 1, time + durationMs / 1000.0, values);
}

} // namespace XLKYR
