/*
 * Turns register reads, writes and resets into Modbus requests and turns the answers back into
 * typed values, in two passes. In the first pass TranslateRegisterAccess adds requests to a
 * sub-transaction, and HandleSubResponse files the answers in pendingResponses_ under the register
 * specification they were asked with. In the second pass TranslateInvocation builds the same
 * specification again and looks the answer up, so both passes must derive format, mask, text and
 * number alike. Work that needs several exchanges (masked writes, resets, command writes, time
 * sync) keeps its step in members and goes on when the access is translated again. Reset check
 * data and the last sync time live in the device state, under a lock or as atomics.
 */
#include "meterbridge/xl/ModbusTranslator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

#include <suite.h>
#include <windows.h>

#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/maps/FileManager.h"
#include "meterbridge/maps/ModbusAddress.h"
#include "meterbridge/maps/ModbusFormatter.h"
#include "network/NOM.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/TimeConversion.h"

namespace XLKYR
{

namespace
{

// A command value as the bits its registers carry; a value outside 64 bits (or NaN)
// would make the conversion undefined, so it saturates.
uint64_t CommandBits(double v)
{
    // Written as a negated comparison so that NaN, for which every ordering test is false, ends up
    // here together with zero and negative values.
    if (!(v > 0.0)) {
        return 0;
    }
    // The literal has no exact double and rounds to 2^64, so the test must be >=. Any double below
    // it fits in 64 bits and can be cast.
    return v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Ends the list of reset words. A configured word FFFF therefore also ends the list when
// NextResetValue steps onto it.
constexpr uint16_t kEndOfWords = 0xFFFF;
// Lets all bits through as a mask; as an entry's MatchPattern it means that no pattern is to be
// matched.
constexpr uint32_t kNoMask = 0xFFFFFFFFu;
constexpr uint32_t kBooleanRegister = 21;
constexpr uint32_t kNumericRegister = 23;
constexpr uint32_t kBoundedRegister = 24;
constexpr uint32_t kStringRegister = 47;

QOString Decimal(int64_t number)
{
    return QOString(std::to_string(number));
}

// Whole seconds of the system clock, which can be set back or forward while running; IsTimeSyncDue
// has a step for a clock that went back.
int64_t NowSeconds()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>(std::floor(SecondsFromFileTime(now)));
}

// An absent argument can come as a null pointer or as a VoidType, and a register read accepts
// both.
bool IsVoidOrNull(const PICType* value)
{
    return value == nullptr || dynamic_cast<const VoidType*>(value) != nullptr;
}

// Builds the exception value in the given blob. An empty text selects the constructor without a
// text instead of passing on an empty one.
PICType* Failure(uint32_t code, RegisteredMemoryBlob* blob, const PICType& value, const QOString& text = QOString())
{
    if (text.IsEmpty()) {
        return new (blob) ExceptionType(code, value, blob);
    }
    return new (blob) ExceptionType(code, value, text, blob);
}

PICType* FailureWithVoid(uint32_t code, RegisteredMemoryBlob* blob)
{
    return new (blob) ExceptionType(code, *new (blob) VoidType(blob), blob);
}

PICType* FailureWithText(uint32_t code, RegisteredMemoryBlob* blob, const char* text)
{
    return new (blob) ExceptionType(code, *MakeStringValue(blob, text), blob);
}

// One lock for all translators of the process. It is allocated once and not deleted, so it stays
// usable while other static objects are being destroyed.
CriticalSectionDR& UnknownRegisterLock()
{
    static CriticalSectionDR* lock = new CriticalSectionDR();
    return *lock;
}

QOString Fixed2(double value)
{
    std::ostringstream stream;
    stream << std::fixed << std::setprecision(2) << value;
    return QOString(stream.str());
}

} // namespace

// The device state is looked up by device id and may be null; the methods that use it test for
// that and do without it.
ModbusTranslator::ModbusTranslator(uint32_t deviceId, uint32_t)
    : MappedTranslator(deviceId), deviceState_(FindModbusDeviceState(deviceId))
{
}

ModbusTranslator::~ModbusTranslator() = default;

// Reads a comma-separated list of hexadecimal words from the settings. Tokens without hex digits
// or above FFFF are skipped: "1A,,zz,10000,2B" gives 0x001A and 0x002B. The result has at least
// one element, because an empty list is given the end mark.
std::vector<uint16_t> ModbusTranslator::ConfiguredResetWords()
{
    std::vector<uint16_t> words;
    std::string text;
    try {
        ISettingsStorePtr store;
        if (SUCCEEDED(store.CreateInstance(CLSID_SettingsStore)) && store) {
            text = store->GetValue("meterbridge/@resetPasswordWords").str();
        }
    } catch (...) {
        // A settings store that cannot be read counts as an empty setting, so the caller gets the
        // end mark and no exception.
        text.clear();
    }
    size_t start = 0;
    // start may equal the text's size after a trailing comma; that last token is empty, is
    // skipped, and the loop ends at the break.
    while (start <= text.size() && !text.empty()) {
        const size_t comma = text.find(',', start);
        const std::string token = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const unsigned long word = std::strtoul(token.c_str(), &end, 16);
        if (end != token.c_str() && word <= 0xFFFF) {
            words.push_back(static_cast<uint16_t>(word));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (words.empty()) {
        words.push_back(kEndOfWords);
    }
    return words;
}

void ModbusTranslator::ReleasePendingResponses()
{
    pendingResponses_.clear();
}

// The old answers must go before new ones arrive: File keeps the first response under a
// specification, so an answer left from the previous transaction would hide the fresh one.
void ModbusTranslator::BeginTransaction(const IRefPtr<XL::Transaction>& transaction)
{
    ReleasePendingResponses();
    MappedTranslator::BeginTransaction(transaction);
}

// Without a map the transaction gets a null configuration, so the code behind it has to accept
// one.
void ModbusTranslator::CreateSubTransaction(IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin)
{
    IRefPtr<TranslationMap> map = GetMap();
    IRefPtr<TransactionConfig> config = map ? map->transactionConfig : IRefPtr<TransactionConfig>();
    sub = new ModbusTransaction(origin.Get(), config);
}

IRefPtr<TranslationTree> ModbusTranslator::LoadTree(uint32_t deviceId)
{
    return FileManager::LoadDeviceTree(deviceId);
}

IRefPtr<TranslationMap> ModbusTranslator::LoadMap(uint32_t deviceId)
{
    return FileManager::LoadDeviceMap(deviceId);
}

bool ModbusTranslator::IsWriteRequest(XL::Request* request)
{
    auto* modbus = dynamic_cast<ModbusRequest*>(request);
    if (modbus == nullptr) {
        throw QOXmsg("Not modbus request");
    }
    return modbus->IsWrite();
}

// True for writes that are also marked as configuration writes; a plain data write gives false. As
// in IsWriteRequest, a request of another protocol throws.
bool ModbusTranslator::IsConfigWrite(XL::Request* request)
{
    auto* modbus = dynamic_cast<ModbusRequest*>(request);
    if (modbus == nullptr) {
        throw QOXmsg("Not modbus request");
    }
    return modbus->IsWrite() && modbus->configWrite;
}

uint32_t ModbusTranslator::SetupChangeCount()
{
    return deviceState_ != nullptr ? deviceState_->setupChangeCount.load() : 0;
}

ModbusTransaction& ModbusTranslator::RequireModbusTransaction(const IRefPtr<XL::Transaction>& sub)
{
    auto* modbus = dynamic_cast<ModbusTransaction*>(sub.Get());
    if (modbus == nullptr) {
        throw QOXmsg("Not ModbusTransaction");
    }
    return *modbus;
}

// Builds the key of a read. The first pass requests with it and the second pass searches with it,
// so reads must go through here in both. The format depends on TimeSyncWithDst, which is cached so
// that the key cannot change between the passes.
ModbusRegisterSpec ModbusTranslator::ReadSpec(const TranslationInfo& entry)
{
    const uint32_t format = GetModbusFormatter()->AlternateFormat(entry.Format, TimeSyncWithDst());
    return ModbusRegisterSpec::Read(entry.ModbusAddress, format, entry.Mask, entry.NumberOfRegisters,
                                    entry.notAvailableCheck, entry.NotAvailableValue);
}

// ---------------------------------------------------------------------------------------
// First pass

bool ModbusTranslator::TranslateRead(uint32_t handle, uint32_t method, PICType* argument,
                                     const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub)
{
    // State 3 is idle, 1 means a sync is to be sent and 2 that its answer is awaited. A due sync
    // must not share a sub-transaction with reads already collected, so a non-empty one is closed
    // first and the state stays at 3 until a later call finds an empty one.
    if (timeSyncState_ == 3 && IsTimeSyncDue()) {
        if (sub->RequestCount() != 0) {
            sub->MarkClosed();
            return false;
        }
        timeSyncState_ = 1;
    }
    if (timeSyncState_ == 1) {
        // The state moves to 2 when PerformTimeSync reports that it has nothing more to send.
        // Either way false is returned, since the read itself has not been translated yet and has
        // to come again.
        if (PerformTimeSync(origin, sub)) {
            timeSyncState_ = 2;
            LogTimeSync();
        }
        return false;
    }
    return MappedTranslator::TranslateRead(handle, method, argument, origin, sub);
}

// Adds the requests one register access needs. True means the access needs nothing more in this
// pass, also when no request was added; false means it must be translated again, going on from the
// step held in the members.
bool ModbusTranslator::TranslateRegisterAccess(TranslationInfo* entry, KYRObj* object, uint32_t method,
                                               PICType* argument, const IRefPtr<XL::Transaction>&,
                                               IRefPtr<XL::Transaction>& subRef)
{
    ModbusTransaction& sub = RequireModbusTransaction(subRef);
    const QOString& type = entry->RequestType;
    if (method == Method::Register_read_value) {
        // A read that carries an argument, or whose entry is not readable, adds no request and is
        // no error here. ReadResult later answers the argument case with a failure.
        if ((type == "R" || type == "RW") && IsVoidOrNull(argument)) {
            const ModbusRegisterSpec registers = ReadSpec(*entry);
            sub.AddRequest(IRefPtr<XL::Request>(
                sub.CreateReadRequest(registers.address, registers.format, registers.count, registers.mask,
                                      registers.checkNotAvailable != 0, registers.notAvailableValue)
                    .Get()));
        }
        return true;
    }
    if (method == Method::Register_read_time) {
        // A reference of 0 means the map holds a fixed read time, which TranslateInvocation
        // returns without asking the device. Otherwise the time is read from the register the
        // reference names.
        if (!IsVoidOrNull(argument) || !entry->readTimeGiven || entry->ReadTimeReference == 0) {
            return true;
        }
        if (TranslationInfo* timeEntry = FindTranslationInfo(entry->ReadTimeReference)) {
            const ModbusRegisterSpec registers = ReadSpec(*timeEntry);
            sub.AddRequest(IRefPtr<XL::Request>(
                sub.CreateReadRequest(registers.address, registers.format, registers.count, registers.mask,
                                      registers.checkNotAvailable != 0, registers.notAvailableValue)
                    .Get()));
        }
        return true;
    }
    if (method == Method::Register_write_value && (type == "W" || type == "RW")) {
        return TranslateWrite(entry, object, argument, sub);
    }
    if (method == Method::Register_write_value && type == "CW") {
        return TranslateCommandWrite(entry, object, argument, sub);
    }
    return true;
}

// Handles "W" and "RW" entries. The write must be the first request of its sub-transaction, so one
// that already holds requests is closed and the write waits for the next. After adding the write
// the sub-transaction is closed too, which keeps later accesses out of it.
bool ModbusTranslator::TranslateWrite(TranslationInfo* entry, KYRObj* object, PICType* argument, ModbusTransaction& sub)
{
    if (sub.RequestCount() != 0) {
        sub.MarkClosed();
        return false;
    }
    // A value outside the bounds, which themselves are allowed, is not sent. The error is kept
    // with the object's handle until WriteResult is asked for that handle. With bounds 0 and 100,
    // a value of 150 gives "value 150.00 is invalid" and the range from 0.00 to 100.00.
    if (object->classId == kBoundedRegister) {
        auto* bounded = dynamic_cast<BoundedObj*>(object);
        auto* number = dynamic_cast<NumericType*>(argument);
        if (bounded != nullptr && bounded->bounds && bounded->bounds->size() >= 2 && number != nullptr) {
            const double value = number->AsDouble();
            const double lower = (*bounded->bounds)[0];
            const double upper = (*bounded->bounds)[1];
            if (value < lower || value > upper) {
                writeErrorText_ = object->LabelOrName() + " value " + Fixed2(value) +
                                  " is invalid. The values must be in the range from " + Fixed2(lower) + " to " +
                                  Fixed2(upper) + ".";
                writeErrorHandle_ = object->handle;
                writeErrorCode_ = 3;
                writeErrorPending_ = true;
                return true;
            }
        }
    }
    const uint32_t format = entry->Format;
    // The entry's mask covers just some bits of a register, so the write takes two rounds: read
    // the whole register without a mask, then write it back with the masked bits replaced. While
    // maskedReadPending_ is set, HandleSubResponse keeps the value read instead of filing it.
    if (format == ModbusFormat::MaskedBool || format == ModbusFormat::InvertedMaskedBool) {
        if (!maskedReadPending_) {
            sub.AddRequest(
                IRefPtr<XL::Request>(sub.CreateReadRequest(entry->ModbusAddress, format, entry->NumberOfRegisters,
                                                           kNoMask, entry->notAvailableCheck, entry->NotAvailableValue)
                                         .Get()));
            maskedReadPending_ = true;
            sub.MarkClosed();
            return false;
        }
        double v = 0.0;
        // The merge works on 16 bits, so it goes ahead only if the read covered a single register.
        // With 0x00F5 read, mask 0x0008 and a MaskedBool value of 1, the result is 0x00F5 | 0x0008
        // = 0x00FD.
        if (maskedReadSingle_ != 0 && ToRegisterNumber(*entry, object, argument, v)) {
            const uint32_t value = (maskedReadValue_ & ~entry->Mask) |
                                   (entry->Mask & ConvertMaskedBooleanWriteValue(*entry, v));
            sub.AddScaledWriteRequest(entry->ModbusAddress, format, entry->NumberOfRegisters, entry->Mask,
                                      entry->ConfigWrite, static_cast<double>(value));
            sub.MarkClosed();
        }
        // Both flags are reset even when nothing was written, so the next masked write begins with
        // a fresh read. maskedReadValue_ is kept, because WriteResult needs it to work out the
        // same merged number.
        maskedReadSingle_ = 0;
        maskedReadPending_ = false;
        return true;
    }
    if (IsStringFormat(*entry)) {
        QOString text;
        if (ToRegisterText(*entry, object, argument, text)) {
            sub.AddFormattedWriteRequest(entry->ModbusAddress, format, text, entry->NumberOfRegisters,
                                         entry->ConfigWrite);
            sub.MarkClosed();
        }
        return true;
    }
    // The words of an array format come from the map entry's text; the caller's argument plays no
    // part in them.
    if (format == ModbusFormat::U16_21_ARRAY || format == ModbusFormat::U16_12_ARRAY) {
        uint16_t words[kMaxResetWords];
        uint32_t count = 0;
        ParseResetValues(entry->WriteValueText, count, words);
        sub.AddValueWriteRequest(entry->ModbusAddress, format, words, static_cast<uint16_t>(count), entry->ConfigWrite);
        sub.MarkClosed();
        return true;
    }
    if (entry->NumberOfRegisters == 0) {
        throw QOXmsg("Invalid Number Of Registers set in map/tree file.");
    }
    double v = 0.0;
    if (ToRegisterNumber(*entry, object, argument, v)) {
        // WriteResult applies the same format change; a difference between the two would make it
        // search under a key that was not filed.
        const uint32_t alternate = GetModbusFormatter()->AlternateFormat(format, TimeSyncWithDst());
        sub.AddScaledWriteRequest(entry->ModbusAddress, alternate, entry->NumberOfRegisters, entry->Mask,
                                  entry->ConfigWrite, v);
        sub.MarkClosed();
    }
    return true;
}

// Runs the two kinds of "CW" entry. Array formats are resets: write the words, read a check
// register, and on a wrong value try the next configured word. Other formats are commands whose
// registers are written in two separate transactions. Both return false between their steps and
// resume from resetCheckState_ or commandWriteStep_.
bool ModbusTranslator::TranslateCommandWrite(TranslationInfo* entry, KYRObj* object, PICType* argument,
                                             ModbusTransaction& sub)
{
    if (sub.RequestCount() != 0) {
        sub.MarkClosed();
        return false;
    }
    // AddValueWriteRequest would add the request straight away and return nothing; here the
    // request is created first so that it can be marked secret before the transaction gets it.
    auto addSecret = [&sub](const QOString& address, uint32_t format, const uint16_t* words, uint16_t count,
                            bool configWrite) {
        IRefPtr<ModbusRequest> request = sub.CreateValueWriteRequest(address, format, words, count, configWrite);
        request->secretWords = true;
        sub.AddRequest(IRefPtr<XL::Request>(request.Get()));
    };
    if (entry->Format == ModbusFormat::U16_21_ARRAY || entry->Format == ModbusFormat::U16_12_ARRAY) {
        // The states go from kResetWrite to kResetReadCheck to kResetAwaitCheck. From there
        // HandleSubResponse picks kResetChecked, another kResetReadCheck or kResetCheckFailed, and
        // the last two steps here lead back to kResetWrite.
        switch (resetCheckState_) {
        case kResetWrite: {
            uint16_t words[kMaxResetWords];
            uint32_t count = 0;
            ParseResetValues(entry->WriteValueText, count, words);
            // HandleSubResponse sees just a request and a response, not the map entry, so what it
            // must compare is left in the device state. The attempt count starts again with each
            // word written.
            if (deviceState_ != nullptr) {
                CriticalSectionDR::Acquire guard(deviceState_->resetLock);
                deviceState_->checkAttempts = 0;
                deviceState_->checkExpectedValue = entry->CheckRegValue;
                deviceState_->checkRegister = entry->CheckRegister;
            }
            addSecret(entry->ModbusAddress, entry->Format, words, static_cast<uint16_t>(count), entry->ConfigWrite);
            resetCheckState_ = kResetReadCheck;
            sub.MarkClosed();
            return false;
        }
        case kResetReadCheck: {
            // The device state's register is preferred, since AddressIsRegister recognises the
            // answer by that one; the entry's own value serves when there is no device state.
            double checkRegister = entry->CheckRegister;
            if (deviceState_ != nullptr) {
                CriticalSectionDR::Acquire guard(deviceState_->resetLock);
                checkRegister = deviceState_->checkRegister;
            }
            sub.AddReadRequest(Decimal(static_cast<int64_t>(checkRegister)), ModbusFormat::U16_21, 1, kNoMask);
            resetCheckState_ = kResetAwaitCheck;
            sub.MarkClosed();
            return false;
        }
        case kResetChecked:
            // The next reset starts again with the first configured word, whichever word worked
            // this time.
            NextResetValue(kResetWordRewind);
            resetCheckState_ = kResetWrite;
            return true;
        case kResetCheckFailed: {
            // Moves on to the next configured word and returns false so that the write is repeated
            // with it. At the end of the list NextResetValue returns -1, whose low 16 bits are
            // 0xFFFF, and has already gone back to the first word; the reset then gives up.
            const int32_t word = NextResetValue(kResetWordNext);
            resetCheckState_ = kResetWrite;
            if ((static_cast<uint32_t>(word) & 0xFFFF) == 0xFFFF) {
                TraceDevice("Reset failed.");
                return true;
            }
            return false;
        }
        default:
            return true;
        }
    }
    // Two steps: the upper words first, then the lowest register alone.
    if (entry->NumberOfRegisters == 0 || entry->NumberOfRegisters > 5) {
        throw QOXmsg("Invalid Number Of Registers set in map/tree file.");
    }
    double v = 0.0;
    if (commandWriteStep_ == 0) {
        if (!ToRegisterNumber(*entry, object, argument, v)) {
            return true;
        }
        const uint64_t bits = CommandBits(v);
        uint16_t words[4];
        // A five-register command's top word lies above the 64 bits of the value.
        for (int i = 0; i < 4; ++i) {
            const int shift = 16 * (i + 1);
            // Shifting a 64-bit value by 64 is undefined, hence the test. Bits 0x0001000200030004
            // give the words 0x0003, 0x0002, 0x0001 and 0; the lowest word, 0x0004, is left for
            // the second step.
            words[i] = shift < 64 ? static_cast<uint16_t>(bits >> shift) : 0;
        }
        // The upper words start at the register after the entry's address, and the address itself
        // is left for the second step. With an address of 40001 and three registers, 40002 and
        // 40003 are written here. A one-register command adds no request in this step.
        if (entry->NumberOfRegisters != 1) {
            const int64_t next = std::strtoll(entry->ModbusAddress.Data(), nullptr, 10) + 1;
            addSecret(Decimal(next), 36, words, static_cast<uint16_t>(entry->NumberOfRegisters - 1),
                      entry->ConfigWrite);
        }
        // While the step is 1, HandleSubResponse does not file the answer, so the answer to the
        // upper words is not taken for that of the whole command.
        commandWriteStep_ = 1;
        sub.MarkClosed();
        return false;
    }
    if (ToRegisterNumber(*entry, object, argument, v)) {
        const uint16_t word = static_cast<uint16_t>(CommandBits(v));
        addSecret(entry->ModbusAddress, 36, &word, 1, entry->ConfigWrite);
        sub.MarkClosed();
    }
    // Step 2 makes HandleSubResponse file the next ordinary answer as the end of the command and
    // set the step back to 0.
    commandWriteStep_ = 2;
    return true;
}

// ---------------------------------------------------------------------------------------
// Filing

void ModbusTranslator::File(const ModbusRegisterSpec& registers, ModbusResponse* response)
{
    // The first response filed under a specification wins.
    pendingResponses_.emplace(registers, IRefPtr<ModbusResponse>(response));
}

// Tells whether a request reads the register the reset check waits for. The register is kept as a
// number, so it is printed and parsed like a map address before its offset is compared; the table
// is not compared. The lock is held just long enough to copy the number.
bool ModbusTranslator::AddressIsRegister(const ModbusRequest& request) const
{
    if (deviceState_ == nullptr) {
        return false;
    }
    double checkRegister = 0.0;
    {
        CriticalSectionDR::Acquire guard(deviceState_->resetLock);
        checkRegister = deviceState_->checkRegister;
    }
    ModbusAddress address;
    if (!ParseModbusAddress(Decimal(static_cast<int64_t>(checkRegister)).Data(), address)) {
        return false;
    }
    return static_cast<uint32_t>(address.offset) + 1 == static_cast<uint32_t>(request.offset) + 1;
}

// Sends an answer to the one task it belongs to, and the order of the tests matters: a reset check
// comes first, then a running time sync, then ordinary answers to be filed, and last the
// intermediate answers that are kept but not filed.
void ModbusTranslator::HandleSubResponse(XL::Request* request, XL::Response* response)
{
    auto* modbus = dynamic_cast<ModbusRequest*>(request);
    if (modbus == nullptr) {
        throw QOXmsg("Wrong translator");
    }
    auto* answer = dynamic_cast<ModbusResponse*>(response);
    if (answer == nullptr) {
        throw QOXmsg("Invalid response");
    }
    if (resetCheckState_ == kResetAwaitCheck && !modbus->IsWrite() && AddressIsRegister(*modbus)) {
        if (answer->status == XL::ResponseOkay && answer->modbusStatus == 0 && deviceState_ != nullptr) {
            const auto value = static_cast<int64_t>(answer->GetValue(0));
            CriticalSectionDR::Acquire guard(deviceState_->resetLock);
            // A matching value files the answer under the Check key, which is how WriteResult
            // learns that the reset worked. A mismatch asks for another read until the attempts
            // are used up: with a limit of 3, the first and second mismatch read again and the
            // third gives kResetCheckFailed.
            ++deviceState_->checkAttempts;
            if (static_cast<double>(value) == deviceState_->checkExpectedValue) {
                resetCheckState_ = kResetChecked;
                File(ModbusRegisterSpec::Check(deviceState_->checkRegister, deviceState_->checkExpectedValue), answer);
                deviceState_->checkAttempts = 0;
            } else if (deviceState_->checkAttempts < static_cast<int32_t>(kCheckAttempts)) {
                resetCheckState_ = kResetReadCheck;
            } else {
                resetCheckState_ = kResetCheckFailed;
                deviceState_->checkAttempts = 0;
            }
        }
        return;
    }
    // While a sync is under way, answers that are not reset checks count as its result and are not
    // filed.
    if (timeSyncState_ != 3) {
        TimeSyncResult(TimeSyncSucceeded(request, response));
        return;
    }
    if (!maskedReadPending_ && commandWriteStep_ != 1) {
        ModbusRegisterSpec registers = modbus->registers;
        if (commandWriteStep_ == 2) {
            // The answer to a command's last step is filed without the text of its request, so the
            // key does not hold the words written.
            registers.text = QOString();
            commandWriteStep_ = 0;
        }
        File(registers, answer);
        return;
    }
    // Reached by the read of a masked write and by the first step of a command. The count is noted
    // because the merge in TranslateWrite is valid for one register only, and the value is cut to
    // that register's 16 bits.
    maskedReadSingle_ = modbus->registers.count == 1 ? 1 : 0;
    maskedReadValue_ = static_cast<uint32_t>(static_cast<int64_t>(answer->number)) & 0xFFFF;
}

// Null means that nothing was filed or that the exchange itself failed. An answer carrying a
// Modbus exception is still returned, so callers must check modbusStatus before using the number.
// The pointer stays valid until the pending responses are released, as the map holds the
// reference.
ModbusResponse* ModbusTranslator::FindResponse(const ModbusRegisterSpec& registers)
{
    const auto found = pendingResponses_.find(registers);
    if (found == pendingResponses_.end() || found->second->status != XL::ResponseOkay) {
        return nullptr;
    }
    return found->second.Get();
}

// ---------------------------------------------------------------------------------------
// Second pass

PICType* ModbusTranslator::TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    // A result still null at the end means there is no answer here, and the call goes on to
    // MappedTranslator. The branches below rely on that and leave it null when an entry or a
    // response is not found.
    PICType* result = nullptr;
    if (method == Method::Register_read_value || method == Method::Register_write_value ||
        method == Method::Register_read_time || method == Method::KYR_read_label ||
        method == Method::KYR_read_label_system_name) {
        if (TranslationInfo* entry = FindTranslationInfo(handle)) {
            RegisteredMemoryBlob* blob = argument->Blob();
            if (method == Method::Register_read_value) {
                result = ReadResult(*entry, handle, argument);
            } else if (method == Method::Register_write_value) {
                result = WriteResult(*entry, handle, argument);
            } else if (method == Method::Register_read_time) {
                if (!IsVoidOrNull(argument)) {
                    result = FailureWithVoid(3, blob);
                } else if (entry->readTimeGiven && entry->ReadTimeReference == 0) {
                    result = new (blob) Float64Type(blob, entry->ReadTime);
                } else if (entry->readTimeGiven) {
                    if (TranslationInfo* timeEntry = FindTranslationInfo(entry->ReadTimeReference)) {
                        // The time comes from another register, so it is looked up and scaled with
                        // that register's entry, not with the entry being asked about.
                        if (ModbusResponse* response = FindResponse(ReadSpec(*timeEntry))) {
                            result = response->modbusStatus != 0
                                         ? MakeModbusExceptionValue(response->modbusStatus, argument)
                                         : ScaleValue(*timeEntry, blob, response->number);
                        }
                    }
                }
            } else if (entry->ConfigLabelHandle != 0) {
                // The label depends on the device's setup. With a label table, the number read
                // from the referenced register picks the text; without one, the referenced
                // register's value is itself the label and is turned into a string if it is not
                // one already.
                if (entry->configLabels) {
                    const auto n = static_cast<int64_t>(ReadReferenceNumber(entry->ConfigLabelHandle));
                    result = entry->configLabels->GetValue(static_cast<uint32_t>(n), blob, FindTreeObject(handle),
                                                           QOString());
                } else {
                    PICType* value = ReadHandleValue(entry->ConfigLabelHandle, new (blob) VoidType(blob));
                    if (value != nullptr && dynamic_cast<CharArrayBase*>(value) == nullptr) {
                        QOString text;
                        value->ToString(text, 8192, 3, true);
                        value = MakeStringValue(blob, text);
                    }
                    result = value;
                }
            }
        }
    }
    return result != nullptr ? result : MappedTranslator::TranslateInvocation(handle, method, argument);
}

// Turns the filed answer into the value type of the register's class. The tests run from general
// to special: failures first, then a setup table, then an enumeration, and finally the class.
// Returning null leaves the answer to MappedTranslator.
PICType* ModbusTranslator::ReadResult(TranslationInfo& entry, uint32_t handle, PICType* argument)
{
    RegisteredMemoryBlob* blob = argument->Blob();
    if (!IsVoidOrNull(argument)) {
        return FailureWithVoid(3, blob);
    }
    ModbusResponse* response = FindResponse(ReadSpec(entry));
    if (response == nullptr) {
        return nullptr;
    }
    if (response->modbusStatus != 0) {
        return MakeModbusExceptionValue(response->modbusStatus, argument);
    }
    KYRObj* object = FindTreeObject(handle);
    const uint32_t classId = object != nullptr ? object->classId : 1;
    // Text can be delivered by string registers alone; for other classes the number would not be
    // the value read, so the mapping is reported as wrong.
    if (response->valueKind == 1 && !ClassIsA(classId, kStringRegister)) {
        return FailureWithText(3, blob, "Mapping incompatible with the string register type");
    }
    if (entry.ConfigValueHandle != 0 && entry.configValues) {
        const auto n = static_cast<int64_t>(ReadReferenceNumber(entry.ConfigValueHandle));
        // A table without a value for this number is no error: the code goes on and treats the
        // answer as an ordinary number.
        if (PICType* value = entry.configValues->GetValue(static_cast<uint32_t>(n), blob, object, QOString())) {
            return value;
        }
    }
    auto scaled = [&]() { return ScaleValue(entry, blob, response->number); };
    if (entry.enumeration) {
        PICType* s = scaled();
        // ScaleValue may give something other than a number; that is returned as it is, since
        // there is nothing to look up in the enumeration.
        if (auto* number = dynamic_cast<NumericType*>(s)) {
            return entry.enumeration->GetValue(number->AsUnsigned(), blob, object, entry.DefaultEnumValue);
        }
        return s;
    }
    if (ClassIsA(classId, kBooleanRegister)) {
        auto* number = dynamic_cast<NumericType*>(scaled());
        if (number == nullptr) {
            return nullptr;
        }
        const uint32_t n = number->AsUnsigned();
        bool b = n != 0;
        // With a pattern, the value must equal the masked pattern, not merely be non-zero. For
        // mask 0x000C and pattern 0x0004, a value of 4 is true and 12 is false. The inverted
        // format flips the outcome afterwards, with or without a pattern.
        if ((entry.Format == ModbusFormat::MaskedBool || entry.Format == ModbusFormat::InvertedMaskedBool) &&
            entry.MatchPattern != kNoMask) {
            b = n == (entry.Mask & entry.MatchPattern);
        }
        if (entry.Format == ModbusFormat::InvertedMaskedBool) {
            b = !b;
        }
        return new (blob) BooleanType(b ? 1 : 0, blob);
    }
    if (ClassIsA(classId, kNumericRegister)) {
        return scaled();
    }
    if (ClassIsA(classId, kStringRegister)) {
        std::ostringstream stream;
        const double value = response->number;
        if (IsStringFormat(entry)) {
            stream << response->GetText().View();
        } else if (entry.scalingGiven || entry.limitsGiven) {
            PICType* s = scaled();
            // A scaling failure is unwrapped, so the string shows the value it carries instead of
            // an exception.
            if (auto* failure = dynamic_cast<ExceptionType*>(s)) {
                s = failure->Value();
            }
            QOString text;
            if (s != nullptr) {
                s->ToString(text, 8192, 3, true);
            }
            stream << text.View();
        } else {
            // Unscaled numbers are printed as integers of their format's width, because a stream
            // prints a double with six significant digits and 1234567 would come out as
            // 1.23457e+06. Going through int64_t first keeps negative numbers defined: -1 prints
            // as 65535 for U16_21 and -1 for S16_21.
            switch (entry.Format) {
            case ModbusFormat::U16_21:
                stream << (static_cast<uint64_t>(static_cast<int64_t>(value)) & 0xFFFF);
                break;
            case ModbusFormat::S16_21:
            case ModbusFormat::S16_1_15:
                stream << static_cast<int16_t>(static_cast<int64_t>(value) & 0xFFFF);
                break;
            case ModbusFormat::U32_4321:
            case ModbusFormat::U32_2143:
            case ModbusFormat::U32_M10k_4321:
            case ModbusFormat::U32_M10k_2143:
                stream << static_cast<uint32_t>(static_cast<int64_t>(value));
                break;
            case ModbusFormat::S32_4321:
            case ModbusFormat::S32_2143:
            case ModbusFormat::S32_M10k_4321:
            case ModbusFormat::S32_M10k_2143:
                stream << static_cast<int32_t>(static_cast<int64_t>(value));
                break;
            case ModbusFormat::BCD:
            case ModbusFormat::PackedBCD:
                stream << std::fixed << std::setprecision(0) << value;
                break;
            case ModbusFormat::MaskedBool:
            case ModbusFormat::InvertedMaskedBool:
                stream << static_cast<uint16_t>(ConvertMaskedBoolStringValue(entry, value));
                break;
            default:
                stream << value;
                break;
            }
        }
        return MakeStringValue(blob, QOString(stream.str()));
    }
    return FailureWithText(3, blob, "Mapping incompatible with register type");
}

// Finds out how a write ended by rebuilding, from the same argument, the specification
// TranslateWrite sent. Changes to how a number or text is formed there must be made here as well,
// or the answer is not found and null is returned.
PICType* ModbusTranslator::WriteResult(TranslationInfo& entry, uint32_t handle, PICType* argument)
{
    RegisteredMemoryBlob* blob = argument->Blob();
    // The bounds error TranslateWrite left behind is given out once and for its own handle only;
    // no request was sent, so there is no response to look for.
    if (writeErrorPending_ && handle == writeErrorHandle_) {
        writeErrorPending_ = false;
        return Failure(writeErrorCode_, blob, *argument, writeErrorText_);
    }
    if (entry.RequestType == "CW") {
        if (entry.Format != ModbusFormat::U16_21_ARRAY && entry.Format != ModbusFormat::U16_12_ARRAY) {
            return nullptr;
        }
        // A filed check answer is itself the proof of success, since HandleSubResponse files it
        // just when the expected value was read. Its absence covers both a failed write and a
        // check that did not match.
        const auto found = pendingResponses_.find(ModbusRegisterSpec::Check(entry.CheckRegister, entry.CheckRegValue));
        if (found != pendingResponses_.end() && found->second->status == XL::ResponseOkay) {
            return new (blob) BooleanType(1, blob);
        }
        return Failure(3, blob, *argument,
                       "Failure to execute reset or invalid password used in reset.  Please check the device "
                       "instructions.");
    }
    KYRObj* object = FindTreeObject(handle);
    if (object == nullptr) {
        return FailureWithVoid(3, blob);
    }
    ModbusRegisterSpec registers;
    if (IsStringFormat(entry)) {
        QOString text;
        if (!ToRegisterText(entry, object, argument, text)) {
            return FailureWithVoid(3, blob);
        }
        registers = ModbusRegisterSpec::TextWrite(entry.ModbusAddress, entry.Format, text, entry.NumberOfRegisters);
    } else if (entry.Format == ModbusFormat::U16_21_ARRAY || entry.Format == ModbusFormat::U16_12_ARRAY) {
        uint16_t words[kMaxResetWords];
        uint32_t count = 0;
        ParseResetValues(entry.WriteValueText, count, words);
        std::string bytes;
        for (uint32_t i = 0; i < count; ++i) {
            // The key holds the words as text, low byte first: 0x1234 becomes the bytes 34 and 12.
            // Parsing again gives the same words, because reading the current reset word does not
            // move the index. Words beyond the entry's registers are then cut off.
            bytes.push_back(static_cast<char>(words[i] & 0xFF));
            bytes.push_back(static_cast<char>(words[i] >> 8));
        }
        bytes.resize(std::min<size_t>(bytes.size(), 2u * entry.NumberOfRegisters));
        registers = ModbusRegisterSpec::TextWrite(entry.ModbusAddress, entry.Format,
                                                  QOString(bytes.data(), bytes.size()), entry.NumberOfRegisters);
    } else {
        double v = 0.0;
        if (!ToRegisterNumber(entry, object, argument, v)) {
            return FailureWithVoid(3, blob);
        }
        // The number sent was the whole register with the masked bits replaced, so the same merge
        // with the value read earlier is needed to find it.
        if (entry.Format == ModbusFormat::MaskedBool || entry.Format == ModbusFormat::InvertedMaskedBool) {
            v = static_cast<double>((maskedReadValue_ & ~entry.Mask) |
                                    (entry.Mask & ConvertMaskedBooleanWriteValue(entry, v)));
        }
        const uint32_t format = GetModbusFormatter()->AlternateFormat(entry.Format, TimeSyncWithDst());
        registers = ModbusRegisterSpec::NumberWrite(entry.ModbusAddress, format, entry.Mask, v,
                                                    entry.NumberOfRegisters);
    }
    ModbusResponse* response = FindResponse(registers);
    if (response == nullptr) {
        return nullptr;
    }
    if (response->modbusStatus != 0) {
        return MakeModbusExceptionValue(response->modbusStatus, argument);
    }
    return new (blob) BooleanType(response->number != 0.0 ? 1 : 0, blob);
}

// ---------------------------------------------------------------------------------------
// Resets, masks and exceptions

const std::vector<uint16_t>& ModbusTranslator::ResetWords()
{
    // Read when a call first needs them: most calls never do.
    if (resetWords_.empty()) {
        resetWords_ = ConfiguredResetWords();
        // The end mark is added even if the configured list already ends with one. It lets
        // NextResetValue notice the end, and it means the vector is not empty afterwards, so the
        // settings are read once per translator.
        resetWords_.push_back(kEndOfWords);
    }
    return resetWords_;
}

// Moves through the reset words. Current returns the word without moving, next advances, and
// rewind goes back to the start and returns 1. For the words 0x0011 and 0x0022, next gives 0x0022
// and then -1, and with the -1 the index is back at 0x0011.
int32_t ModbusTranslator::NextResetValue(uint16_t operation)
{
    if (operation == kResetWordCurrent || operation == kResetWordNext) {
        ResetWords();
    }
    switch (operation) {
    case kResetWordCurrent:
        return resetWords_[resetWordIndex_];
    case kResetWordNext:
        if (resetWordIndex_ + 1u < resetWords_.size()) {
            ++resetWordIndex_;
        }
        if (resetWords_[resetWordIndex_] == kEndOfWords) {
            resetWordIndex_ = 0;
            return -1;
        }
        return resetWords_[resetWordIndex_];
    case kResetWordRewind:
        resetWordIndex_ = 0;
        return 1;
    default:
        return 0xFFFF;
    }
}

// Fills words from a comma-separated decimal list; the caller's array must hold kMaxResetWords,
// and unused places are zero. A token containing PASS is replaced by the current reset word, empty
// tokens are skipped and numbers are cut to 16 bits. With 0x1234 as current word, "5,,PASS,65537"
// gives 5, 0x1234 and 1, with count 3.
void ModbusTranslator::ParseResetValues(const QOString& text, uint32_t& count, uint16_t* words)
{
    std::fill(words, words + kMaxResetWords, uint16_t{0});
    count = 0;
    const std::string_view all = text.View();
    size_t start = 0;
    while (start <= all.size() && count < kMaxResetWords) {
        const size_t comma = all.find(',', start);
        const std::string_view token = all.substr(start, comma == std::string_view::npos ? all.npos : comma - start);
        if (!token.empty()) {
            if (token.find("PASS") != std::string_view::npos) {
                words[count++] = static_cast<uint16_t>(NextResetValue(kResetWordCurrent) & 0xFFFF);
            } else {
                words[count++] = static_cast<uint16_t>(std::strtoll(std::string(token).c_str(), nullptr, 10) & 0xFFFF);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
}

namespace
{

void RequireMaskedBooleanFormat(const TranslationInfo& entry, const char* caller)
{
    if (entry.Format != ModbusFormat::MaskedBool && entry.Format != ModbusFormat::InvertedMaskedBool) {
        throw QOXmsg(QOString(caller) + " may only be called for masked boolean formats.");
    }
}

} // namespace

// Gives all ones or all zeros, so the caller's AND with the mask sets or clears every masked bit
// at once. The value is truncated first, and anything but 0 or 1 then throws.
uint32_t ModbusTranslator::ConvertMaskedBooleanWriteValue(const TranslationInfo& entry, double value)
{
    RequireMaskedBooleanFormat(entry, "ConvertMaskedBooleanWriteValue");
    const auto n = static_cast<int64_t>(value);
    if (n != 0 && n != 1) {
        throw QOXmsg("ConvertMaskedBooleanWriteValue expects an input value of 1 or 0.");
    }
    // The inequality works as an exclusive or: 1 gives ones for MaskedBool and zeros for
    // InvertedMaskedBool, and 0 the reverse.
    const bool on = (n == 1) != (entry.Format == ModbusFormat::InvertedMaskedBool);
    return on ? 0xFFFFFFFFu : 0u;
}

// The plain format returns the number itself, so a masked value of 4 prints as 4 and not 1. The
// inverted format returns 1 or 0, depending on whether the low 16 bits are zero.
uint32_t ModbusTranslator::ConvertMaskedBoolStringValue(const TranslationInfo& entry, double value)
{
    RequireMaskedBooleanFormat(entry, "ConvertMaskedBoolStringValue");
    const auto n = static_cast<uint32_t>(static_cast<int64_t>(value));
    if (entry.Format == ModbusFormat::InvertedMaskedBool) {
        return (n & 0xFFFF) == 0 ? 1u : 0u;
    }
    return n;
}

void ModbusTranslator::ModbusExceptionText(int16_t status, uint32_t& code, QOString& text)
{
// Makes one case from each row of the exception table, so a new exception needs a row there and no
// change here. A status that has no row falls to the default below.
#define QEL_EXCEPTION_TEXT(number, name, valueCode, printed)                                                           \
    case ModbusException::name:                                                                                        \
        code = valueCode;                                                                                              \
        text = printed;                                                                                                \
        return;
    switch (status) {
        QEL_MODBUS_EXCEPTION_ROWS(QEL_EXCEPTION_TEXT)
    default:
        code = 5;
        text = "Unknown Modbus Exception";
        return;
    }
#undef QEL_EXCEPTION_TEXT
}

PICType* ModbusTranslator::MakeModbusExceptionValue(int32_t status, PICType* argument)
{
    uint32_t code = 5;
    QOString text;
    // The status is the exception code minus 65536, and its low 16 bits are the code again: -65534
    // is 0xFFFF0002, which gives 2.
    ModbusExceptionText(static_cast<int16_t>(static_cast<uint32_t>(status) & 0xFFFF), code, text);
    RegisteredMemoryBlob* blob = argument->Blob();
    return new (blob) ExceptionType(code, *argument, text, blob);
}

// ---------------------------------------------------------------------------------------
// Unknown registers

bool ModbusTranslator::GetOrAddUnknownRegister(uint16_t number, uint32_t& handle, uint32_t& count)
{
    // Unknown registers are addressed as 400000 plus their number, so 123 becomes "400123".
    // AddUnknownRegisterToTree and AddUnknownRegisterEntry use the same sum for the name and the
    // address.
    const QOString address = Decimal(400000 + static_cast<int64_t>(number));
    if (!FindHandleForAddress(address, handle, false)) {
        // The search above runs without the lock, so two threads may both get here for one
        // register. That does no harm, because both steps leave an existing object or entry as it
        // is. The refresh has to follow both, before the entry is looked up below.
        CriticalSectionDR::Acquire guard(UnknownRegisterLock());
        const uint32_t added = AddUnknownRegisterToTree(number);
        AddUnknownRegisterEntry(number, added);
        RefreshMapAndTree();
        handle = added;
    }
    TranslationInfo* entry = FindTranslationInfo(handle);
    if (entry == nullptr) {
        return false;
    }
    count = GetModbusFormatter()->RegistersForFormat(entry->Format);
    return true;
}

uint32_t ModbusTranslator::AddUnknownRegisterToTree(uint16_t number)
{
    IRefPtr<TranslationTree> tree = GetTree();
    if (!tree) {
        throw QOXmsg("Tree missing");
    }
    // The manager and module take the two handles just below 0x100000, where the registers begin,
    // so no register number can collide with them. Register 123 gets the handle 0x10007B.
    constexpr uint32_t kManager = 0xFFFFE;
    constexpr uint32_t kModule = 0xFFFFF;
    const uint32_t registerHandle = 0x100000u + number;
    TranslationTreeWriter writer(tree);
    KYRObj* object = nullptr;
    // Objects are made from the top down, since the module names the manager as its parent and the
    // register names the module. What exists from an earlier call is reused, but an object of
    // another type under one of these handles throws.
    if (writer.Find(kManager, object)) {
        if (dynamic_cast<ManagerObj*>(object) == nullptr) {
            throw QOXmsg("ModbusTranslator::AddUnknownRegisterToTree could not add manager");
        }
    } else {
        auto* manager = new ManagerObj(kManager, 2000, 2, "Unkn Registers");
        manager->managedClass = 1;
        manager->aggregateSetupCounter = 0;
        manager->collectiveState = -1;
        manager->capacity = 1;
        // The manager hangs below the device's root, which need not be a module.
        writer.Holder()->Insert(kManager, manager);
        manager->objectList = writer.Holder().Get();
    }
    if (writer.Find(kModule, object)) {
        // A ManagerObj is turned away even if it also passes the cast to ModuleObj.
        if (dynamic_cast<ModuleObj*>(object) == nullptr || dynamic_cast<ManagerObj*>(object) != nullptr) {
            throw QOXmsg("ModbusTranslator::AddUnknownRegisterToTree could not add module");
        }
    } else {
        writer.Insert(new ModuleObj(kModule, 596, kManager, "Unkn Registers"), true);
    }
    if (writer.Find(registerHandle, object)) {
        if (dynamic_cast<RegisterObj*>(object) == nullptr) {
            throw QOXmsg("ModbusTranslator::AddUnknownRegisterToTree could not add register");
        }
    } else {
        writer.Insert(
            new RegisterObj(registerHandle, 25, kModule, "Unkn Reg " + Decimal(400000 + static_cast<int64_t>(number))),
            true);
    }
    return registerHandle;
}

// Describes the register as a read-only, unsigned 16-bit value, so a write to it adds no request.
// Without a map, or when the handle is already there, nothing changes.
void ModbusTranslator::AddUnknownRegisterEntry(uint16_t number, uint32_t handle)
{
    ModbusInfo entry;
    entry.KYRHandle = handle;
    entry.ModbusAddress = Decimal(400000 + static_cast<int64_t>(number));
    entry.Format = ModbusFormat::U16_21;
    entry.Mask = 0xFFFF;
    entry.RequestType = "R";
    IRefPtr<TranslationMap> map = GetMap();
    if (!map || map->Contains(handle)) {
        return;
    }
    TranslationMapWriter writer(map);
    writer.Insert(handle, new ModbusInfo(entry));
}

// ---------------------------------------------------------------------------------------
// Time synchronisation

bool ModbusTranslator::PerformTimeSync(const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>&)
{
    if (DefaultTimeSyncInterval() == 0) {
        return true;
    }
    throw QOXmsg("PerformTimesync not implemented !");
}

// A null response is a failure. An answer that is not a ModbusResponse has no Modbus status and is
// judged by its transport status alone.
bool ModbusTranslator::TimeSyncSucceeded(XL::Request*, XL::Response* response)
{
    auto* answer = dynamic_cast<ModbusResponse*>(response);
    return response != nullptr && response->status == XL::ResponseOkay &&
           (answer == nullptr || answer->modbusStatus == 0);
}

// Computed on first use and then kept, because the format in a lookup key depends on it.
bool ModbusTranslator::TimeSyncWithDst()
{
    if (!timeSyncWithDstKnown_) {
        timeSyncWithDst_ = ComputeTimeSyncWithDst();
        timeSyncWithDstKnown_ = true;
    }
    return timeSyncWithDst_;
}

// Combines the default interval with the map's, in seconds; 0 turns syncing off. The default's low
// 24 bits are the interval, and a non-zero top byte keeps the map from changing it. For a default
// of 3600 without that byte, a map value of 600 gives 600, 10 is below the minimum of 30 and gives
// 3600, and 0 gives 0.
int32_t ModbusTranslator::EffectiveTimeSyncInterval()
{
    const uint32_t d = DefaultTimeSyncInterval();
    if (d == 0) {
        return 0;
    }
    const auto low = static_cast<int32_t>(d & 0x00FFFFFFu);
    if ((d >> 24) != 0) {
        return low;
    }
    IRefPtr<TranslationMap> map = GetMap();
    const uint32_t m = map ? map->TimeSyncInterval : 1;
    if (m == 0) {
        return 0;
    }
    return m >= 30 ? static_cast<int32_t>(m) : low;
}

// Keeps syncs at least 1.25 minutes away from the five-minute marks of the hour. At 9 minutes past
// it is true, as the span round 10 starts at 8.75; at 7.5 minutes it is false. The full hour has
// its own test because its span wraps from 58.75 to 1.25.
bool ModbusTranslator::InTimeSyncBlackout()
{
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    const double m = utc.wMinute + utc.wSecond / 60.0 + utc.wMilliseconds / 60000.0;
    if (m >= 58.75 || m < 1.25) {
        return true;
    }
    for (int k = 5; k <= 55; k += 5) {
        if (k - 1.25 <= m && m < k + 1.25) {
            return true;
        }
    }
    return false;
}

bool ModbusTranslator::IsTimeSyncDue()
{
    const int32_t interval = EffectiveTimeSyncInterval();
    if (interval <= 0 || deviceState_ == nullptr) {
        return false;
    }
    const int64_t now = NowSeconds();
    std::atomic<int64_t>& last = deviceState_->lastTimeSync;
    if (last.load() == 0) {
        // Zero means no sync time is known yet. Intervals of 300 seconds or more are set up to
        // fall due about 300 seconds from now, shorter ones after a full interval: for 3600, last
        // becomes now - 3300. The exchange keeps a time that another thread stored in the
        // meantime.
        int64_t expected = 0;
        last.compare_exchange_strong(expected, interval < 300 ? now : now - interval + 300);
    }
    // A last sync well in the future means the clock was set back. Without this step no sync would
    // be due until the clock had caught up.
    if (last.load() - now >= interval / 2) {
        last.store(now - interval);
    }
    if (now - last.load() <= interval) {
        return false;
    }
    if (InTimeSyncBlackout()) {
        // Moves the last sync time so that the next try falls due a little over 15 seconds from
        // now, instead of testing the blackout again on each call.
        last.store(now - interval + 15);
        return false;
    }
    return true;
}

void ModbusTranslator::TimeSyncResult(bool succeeded)
{
    if (deviceState_ == nullptr) {
        timeSyncState_ = 3;
        return;
    }
    const int64_t now = NowSeconds();
    if (succeeded) {
        // A success in state 1 belongs to a sync that still has requests to send, so the state is
        // left alone; in state 2 it ends the sync and starts a new interval.
        if (timeSyncState_ == 2) {
            timeSyncState_ = 3;
            deviceState_->lastTimeSync.store(now);
        }
        return;
    }
    timeSyncState_ = 3;
    const int32_t interval = EffectiveTimeSyncInterval();
    // A failed sync is tried again after a quarter of the interval, but not before 30 and not
    // after 300 seconds: 3600 gives 300, 600 gives 150 and 60 gives 30. The last sync time is set
    // back to match.
    const int32_t retry = std::clamp(interval / 4, 30, 300);
    deviceState_->lastTimeSync.store(now - interval + retry);
}

// The names are looked up for the log line alone, so a failed lookup must not stop the sync. If
// the device is found but its site is not, the line has the real device name and the default site
// name.
void ModbusTranslator::LogTimeSync()
{
    QOString deviceName = "DeviceName";
    QOString siteName = "SiteName";
    try {
        NOM* nom = NOM::Instance();
        nom->Refresh(false);
        NOMDevice device;
        if (nom->FindDevice(static_cast<int32_t>(DeviceID()), device)) {
            deviceName = device.Name;
            // A device's site is the port it is reached over.
            NOMSite site;
            if (nom->FindSite(device.PortID, site)) {
                siteName = site.Name;
            }
        }
    } catch (...) {
        // The default names stand.
    }
    WriteSystemLog(LogPriority::Diagnostic, siteName, LogEventCode::Timing,
                   SLMessage("TimeSyncing '%s'", deviceName.Data()), "HUBNODE", "");
}

} // namespace XLKYR
