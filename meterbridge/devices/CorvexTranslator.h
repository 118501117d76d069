// The common part of the Corvex meter families: the device clock set over Modbus, a
// device state that outlives the translator objects, the fixed feature registers, the
// register stamp file and the helpers the families' log uploads share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "meterbridge/maps/ModbusNumbers.h"
#include "meterbridge/xl/ModbusTranslator.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/RefBase.h"

class ModuleObj;
class ObjList;

namespace XLKYR
{

struct StampEntry
{
    uint16_t value = 0;
    double time = 0.0;
    uint8_t valid = 0;
    uint8_t requested = 0;
};

class CorvexDeviceState : public ModbusDeviceState
{
public:
    static constexpr uint16_t kNoValue = 0x8000;

    // Kind of the family state, so a state of another family is never taken as ours.
    enum class Kind
    {
        Alder,
        Birch,
    };

    explicit CorvexDeviceState(Kind kind) : kind(kind) {}
    ~CorvexDeviceState() override;

    // Takes value 0 of a good reply into the field of the request's register.
    void StoreFixedRegister(const ModbusRequest& request, const ModbusResponse& response);

    const Kind kind;
    // Raised when a log file header stamp changes; the family's share of the setup count.
    std::atomic<uint32_t> familySetupChangeCount{0};

    uint16_t featurePresent = 0;
    uint16_t featureMask = 0;
    // 403920, 403918, 403919, 403930, 403940, 403917.
    uint16_t featureValues[6] = {kNoValue, kNoValue, kNoValue, kNoValue, kNoValue, kNoValue};

    uint8_t stampValid = 0;
    uint16_t stampFirstRecord = 0;
    uint16_t stampRecordLength = 0;
    uint32_t stampHeaderTick = 0;
    bool stampHeaderRead = false;
    std::unordered_map<uint32_t, StampEntry> stamps;

    // Held by each translator object of the device for its life: one transaction of a
    // device at a time.
    CriticalSectionDR transactionLock;
};

// The address text of holding register n: "401120" for 1120.
QOString HoldingRegisterAddress(uint32_t n);
// A read of one of the fixed feature registers (403910 only without bit mask).
bool IsFixedRegisterRead(const ModbusRequest& request);
// The words of a reply in an array or text format; none for other replies.
uint32_t ReplyWordCount(const ModbusResponse& response);
// Word i of a reply; the caller checked i against ReplyWordCount.
uint16_t ReplyWord(const ModbusResponse& response, uint32_t i);
// Copies count words from first on; false when the reply holds fewer.
bool ReplyWords(const ModbusResponse& response, uint32_t first, uint32_t count, uint16_t* out);
// A good reply: response status and Modbus status both 0.
bool IsGoodReply(const XL::Response* response);

// Which word of a family's 20-word log file header holds what; words 16 on hold the
// stamp. A Birch header holds each of these one word later than an Alder header.
struct LogHeaderWords
{
    uint16_t fileRecords; // records the file has room for
    uint16_t recordLength; // words a record
    uint16_t mode; // the status answers count free records only when it is set
    uint16_t status; // the header is good when it is 0
    uint16_t recordsHeld;
    uint16_t oldest; // the held records run from oldest to newest
    uint16_t newest;
};
inline constexpr LogHeaderWords kAlderHeaderWords = {2, 3, 4, 5, 6, 7, 8};
inline constexpr LogHeaderWords kBirchHeaderWords = {3, 4, 5, 6, 7, 8, 9};
inline constexpr uint32_t kHeaderStampWord = 16;
// Both families keep the header of file n at holding register 6980 + 20 n.
constexpr uint32_t FileHeaderRegister(uint32_t file)
{
    return 6980 + 20 * file;
}

class CorvexTranslator : public ModbusTranslator
{
public:
    static constexpr uint32_t kFirstFeatureHandle = 0x0A800202;
    static constexpr uint32_t kLastFeatureHandle = 0x0A80020D;
    static constexpr uint32_t kStampHeaderInterval = 300000; // ms

    class SagSwellTransientState : public RefBase
    {
    public:
        ~SagSwellTransientState() override;

        uint32_t step = 0;
        uint8_t newCapture = 0;
        double voltageScale = 1.0;
        double currentScale = 1.0;
        double nominalVoltage = 1.0;
        uint64_t stamp = 0;
        // The first entry block has been decoded.
        uint8_t firstBlockDecoded = 0;
    };

    struct EventLogEntry
    {
        EventLogEntry(uint16_t index, uint8_t flag, uint32_t type, uint32_t label, uint32_t handle,
                      const QOString& value, const QOString& description, uint32_t recordLow, uint32_t recordHigh,
                      double time)
            : time(time), index(index), flag(flag), eventType(type), labelCode(label), handle(handle), valueText(value),
              description(description), recordNumber((uint64_t(recordHigh) << 32) | recordLow)
        {
        }

        double time;
        uint16_t index;
        int32_t priorityClass = -1;
        uint8_t flag;
        int32_t secondSetting = -1;
        uint32_t eventType;
        uint32_t labelCode;
        uint32_t handle;
        QOString valueText;
        QOString description;
        uint64_t recordNumber;
    };

    // Where the families' stamp files differ.
    struct StampLayout
    {
        uint16_t goodWord; // header good when this word is 0
        int32_t firstRecordWord; // -1: records are numbered by index
        uint16_t lengthWord;
        uint16_t fileNumber;
        uint32_t maxIndex;
        bool longValue; // words 0-1 "U32-4321" (indexes 7 and 8 / 10), else word 0
        uint16_t timeWord;
        uint32_t timeFormat; // its daylight-saving variant is one more
        uint16_t recordWords; // words a record must hold
    };
    static constexpr StampLayout kAlderStamps = {5, -1, 3, 33, 73, true, 2, ModbusFormat::DateTime4_LOCAL, 6};
    static constexpr StampLayout kBirchStamps = {6, 0, 4, 6, 40, false, 1, ModbusFormat::DateTime3_LOCAL, 4};

    // Where the families' alarm logs differ. Alarm position i (1 on) has a block of
    // kAlarmSetupWords setup registers from setupBase + kAlarmSetupWords * (i - 1).
    struct AlarmLayout
    {
        uint16_t file; // the alarm records
        uint32_t positions;
        uint32_t setupBase;
        bool readsSecondSetting; // of the entries that went active
    };
    static constexpr uint32_t kAlarmSetupWords = 20;
    static constexpr uint32_t kAlarmPriorityWord = 2; // priority class 1 to 3
    static constexpr uint32_t kAlarmLabelWord = 3;
    static constexpr uint32_t kAlarmSecondSettingWord = 18;
    static constexpr uint32_t kFirstAlarmLabel = 0x680; // the label handle of position 1
    static constexpr AlarmLayout kAlderAlarms = {26, 185, 10300, false};
    static constexpr AlarmLayout kBirchAlarms = {5, 74, 10200, true};

    // Where the families' disturbance uploads differ. A status block announces a capture
    // by a stamp that changes with each; the scale registers are read before the two
    // entry blocks. Registers are holding register numbers.
    struct DisturbanceLayout
    {
        uint32_t log; // the log's handle
        uint32_t status;
        uint16_t statusWords;
        uint16_t stampWords[4]; // of the status block, high first; the first 0 or 0x8000: none
        uint32_t voltageScale;
        uint32_t currentScale; // 0: not read
        uint32_t nominalVoltage;
        uint32_t blocks[2];
        uint16_t blockEntries;
        uint16_t entryWords;
        uint16_t magnitudeWord; // of a sag/swell entry
        uint16_t durationWord;
        // The block of the log's free and full answers (0: none): word 0 its mode,
        // usedWord the entries used of capacity; more than capacity gives no free count.
        uint32_t entriesStatus;
        uint16_t entriesWords;
        uint16_t usedWord;
        uint16_t capacity;
    };

    CorvexTranslator(uint32_t deviceId, const StampLayout& stamps, const AlarmLayout& alarms);
    ~CorvexTranslator() override;

    bool PerformTimeSync(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) override;
    uint32_t DefaultTimeSyncInterval() override { return 3600; }
    bool TimeSyncSucceeded(XL::Request* request, XL::Response* response) override;
    bool TimeSyncWithDst() override;
    uint32_t SetupChangeCount() override;
    virtual uint32_t DataLogHandle(uint32_t n);

    static bool IsFeatureHandle(uint32_t handle)
    {
        return handle >= kFirstFeatureHandle && handle <= kLastFeatureHandle;
    }
    static uint16_t FeatureMaskBit(uint32_t handle) { return uint16_t(1u << (handle - 0x0A800201)); }
    // The feature's value register ("403917" ...), null when it has none.
    static const char* FeatureValueRegister(uint32_t handle);

    void AddFeatureMaskReads(uint32_t handle, ModbusTransaction& sub);
    void AddFeatureValueRead(uint32_t handle, ModbusTransaction& sub);
    PICType* FeatureUnavailableValue(uint32_t handle, PICType* invocation);

    bool IsStampHandle(uint32_t handle) const;
    bool IsStampResponse(const ModbusRequest& request) const;
    // The read side of the stamp file for methods 20 and 21.
    bool ReadStamp(uint32_t handle, ModbusTransaction& sub);
    // Header and record replies of the stamp file.
    void HandleStampResponse(const ModbusRequest& request, const ModbusResponse& response);
    PICType* StampValue(uint32_t handle, uint32_t method, PICType* invocation);

    // The tree handle of a register a device log entry names, code + 2499 when the map
    // has none; value is set when the raw word converts.
    uint32_t ResolveEventRegister(uint32_t code, uint32_t number, uint16_t raw, double& value);
    // The time of words first to first + 3; false when they do not give one.
    bool DecodeDeviceTime(const ModbusResponse& response, uint32_t first, bool dst, double& time);
    static bool DecodeTimeWords(const uint16_t* words, uint16_t count, uint32_t format, double& time);
    // The 16 values of a sag/swell record; none when the entry records nothing.
    static std::vector<PICType*> SagSwellValues(const SagSwellTransientState& state, uint32_t channel,
                                                uint32_t eventType, double magnitude, double durationMs,
                                                RegisteredMemoryBlob* blob);
    void RecordSagSwell(uint32_t channel, uint32_t eventType, double magnitude, double durationMs, uint32_t recordLow,
                        uint32_t recordHigh, uint32_t handle, double time);

    // The disturbance upload of a layout with its state: status block, scale reads when
    // a capture is new, then the two entry blocks. True when the step ends the read.
    bool ReadDisturbanceStep(const DisturbanceLayout& layout, IRefPtr<SagSwellTransientState>& state,
                             ModbusTransaction& sub);
    static bool IsDisturbanceReply(const DisturbanceLayout& layout, uint32_t number);
    // The status and scale replies, which the base handling takes as well.
    static bool IsDisturbanceSetupReply(const DisturbanceLayout& layout, uint32_t number);
    // Records one new entry of an entry block: its words, record ID and time.
    using DisturbanceRecord = std::function<void(const uint16_t* entry, uint64_t id, double time)>;
    void HandleDisturbanceReply(const DisturbanceLayout& layout, IRefPtr<SagSwellTransientState>& state,
                                const ModbusRequest& request, const ModbusResponse& response,
                                const DisturbanceRecord& record);
    // The sag/swell record of an entry, with the state of SagSwell().
    void RecordSagSwellEntry(const DisturbanceLayout& layout, const uint16_t* entry, uint64_t id, double time);
    // The log's status answers: handle log + 1 full, + 2 entries free, + 3 whether the
    // status block's capture is the stored position (true when it holds none).
    PICType* DisturbanceStatus(const DisturbanceLayout& layout, uint32_t handle, PICType* invocation);
    // The status answers' handles (the free and full ones only with an entries block)
    // and the read each answer takes; false for other handles.
    static bool IsDisturbanceStatusRead(const DisturbanceLayout& layout, uint32_t handle);
    static bool AddDisturbanceStatusRead(const DisturbanceLayout& layout, uint32_t handle, ModbusTransaction& sub);
    // The reply of this round to the read of count registers at address, or null.
    const ModbusResponse* StatusReply(const QOString& address, uint16_t count);

    // Waveform uploads. The steps both families number alike; the others are the
    // family's, and a step with no case of its own ends the upload.
    static constexpr uint32_t kWaveformChooseCapture = 2;
    static constexpr uint32_t kWaveformFetchRecords = 3;
    static constexpr uint32_t kWaveformRereadDirectory = 4;
    static constexpr uint32_t kWaveformAssemble = 5;
    static constexpr uint32_t kWaveformEnded = 6;
    // The words of a capture's first record.
    struct WaveformCapture
    {
        double trigger = 0.0; // words 0 to 3
        uint32_t cycles = 0; // word 12
        uint32_t channels = 1; // word 13, 0 taken as 1
        uint16_t mask = 0; // word 14: the channels recorded
        uint32_t preTriggerCycles = 0; // word 15
        uint32_t samplesPerCycle = 0; // word 16
        uint32_t kind = 0; // word 17; 0: the capture goes with a control-action entry
        double scales[5] = {}; // words 18 to 27
        double period = 0.0; // seconds a cycle, from word 28
        double rate = 0.0; // samples a second
        double start = 0.0; // the time of the first sample
    };
    // False when words 0 to 3 give no time.
    bool DecodeWaveformCapture(const std::vector<uint16_t>& record, WaveformCapture& capture);
    // A 32-bit float of two words, high word first; 0 when it is none.
    static double DecodeFloatWords(const uint16_t* words);
    static PICType* MakeWaveformValue(uint32_t count, const int16_t* samples, RegisteredMemoryBlob* blob, double scale,
                                      double start, double rate);

    // Data-log pieces both families run.
    // Clones into list the objects of the handles that the tree holds and list does not.
    static void CloneListedObjects(const std::unique_ptr<std::vector<uint32_t>>& handles,
                                   const IRefPtr<TranslationTree>& tree, ObjList* list);
    // count inputs of a data-log tree's module: knownHandle(i) for the first known, the
    // module's own beyond them, 0 past its list.
    static std::unique_ptr<std::vector<CompleteObjectHandle>>
    DataLogModuleInputs(const ModuleObj& module, uint32_t count, uint32_t known,
                        const std::function<uint32_t(uint32_t)>& knownHandle);
    // The input handles of the tree's module of that handle; not available without one.
    PICType* ModuleInputHandles(const IRefPtr<TranslationTree>& tree, uint32_t handle, RegisteredMemoryBlob* blob);
    // The "StartRecordID" override text as a record number; -1 when it is none.
    static int64_t StartRecordOverride(const QOString& text, uint16_t endRecord);
    // Empties the handle's recorder and takes its start-record override, if any.
    void ResetDataLogRecorderOf(uint32_t handle, const IRefPtr<TranslationTree>& tree, uint16_t newestRecord,
                                uint32_t stamp);
    // The value of the column of count words from word at of a record; the clock
    // register 403037 adds its milliseconds to time.
    PICType* DataLogValue(const IRefPtr<TranslationMap>& map, const uint16_t* words, uint32_t length, uint32_t at,
                          uint32_t handle, uint16_t count, RegisteredMemoryBlob* blob, double& time);

    // Alarm log pieces both families run; the cycle and the header are the family's.
    using EventLogEntries = std::vector<std::unique_ptr<EventLogEntry>>;
    static uint32_t AlarmSetupRegister(const AlarmLayout& alarms, uint32_t position, uint32_t word)
    {
        return alarms.setupBase + kAlarmSetupWords * (position - 1) + word;
    }
    static void AddAlarmRecordReads(uint16_t file, const std::vector<uint16_t>& records, int32_t size,
                                    ModbusTransaction& sub);
    // The setup reads of the entries' positions.
    void AddAlarmSetupReads(const EventLogEntries& entries, ModbusTransaction& sub) const;
    bool IsAlarmSetupReply(uint32_t number) const;
    // A register reply the alarm upload takes at its step: the header at step 1, the
    // setups at step 3.
    bool IsAlarmLogReply(const ModbusRequest& request, uint32_t number, uint32_t step) const;
    // A good reply of the upload to decodeRecord (file records), to the entries' setups
    // at step 3, else to decodeHeader.
    void HandleAlarmLogReply(const ModbusRequest& request, const ModbusResponse& response, uint32_t step,
                             const EventLogEntries& entries, const std::function<void()>& decodeRecord,
                             const std::function<void()>& decodeHeader) const;
    void StoreAlarmSetup(uint32_t number, const ModbusResponse& response, const EventLogEntries& entries) const;
    // The event priority of a position's priority class; 0 for none.
    static uint32_t AlarmPriority(int32_t priorityClass);
    void RequestAlarmLabel(uint32_t handle, ModbusTransaction& sub);
    void StoreAlarmLabel(const ModbusRequest& request, const ModbusResponse& response);
    PICType* ReadAlarmLabel(uint32_t handle, PICType* invocation);

    // Record numbers run 1 to 32000 and wrap.
    static constexpr uint32_t kMaxRecordNumber = 32000;
    static bool InRecordRange(uint32_t n, uint32_t oldest, uint32_t newest);
    // The record after the one in the stored ID's top 16 bits, or oldest when that
    // is not held.
    static uint32_t NextRecordNumber(uint64_t stored, uint32_t oldest, uint32_t newest);
    static void CollectRecordNumbers(std::vector<uint16_t>& list, uint32_t limit, uint32_t start, uint32_t oldest,
                                     uint32_t newest);
    // Empty for 0x8000; else the value as a stream prints it (%g).
    static QOString FormatEventValue(uint16_t raw, double value);
    // The stamp of a log header's three words: (w0 << 32) + (w1 << 16) + w2.
    static uint64_t HeaderStamp(const uint16_t* words)
    {
        return (uint64_t(words[0]) << 32) | (uint64_t(words[1]) << 16) | words[2];
    }
    // The stamp of four words: (a << 48) + (b << 32) + (c << 16) + d.
    static uint64_t LogStamp(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
    {
        return (uint64_t(a) << 48) | (uint64_t(b) << 32) | (uint64_t(c) << 16) | d;
    }
    // Words first to first + 2 all 0x8000; a reply too short counts as empty.
    static bool IsEmptyEntry(const ModbusResponse& response, uint32_t first);
    static double ScaleMultiplier(int32_t exponent);

    // The handle of an address in the map's name dictionary: kind 0 plain addresses,
    // kind 1 addresses with their bit masks. False when the map has none.
    bool FindNamedHandle(uint32_t kind, const QOString& address, uint32_t& handle);
    static PICType* NotAvailable(RegisteredMemoryBlob* blob);
    // A raw word decoded with a map entry's format and mask and scaled; code 5 when
    // there is no entry or no value.
    PICType* ConvertWord(const TranslationInfo* entry, uint16_t raw, RegisteredMemoryBlob* blob);
    // The same for count words (count at most 125).
    PICType* ConvertWords(const TranslationInfo* entry, const uint16_t* words, uint32_t count,
                          RegisteredMemoryBlob* blob);

    CorvexDeviceState* Corvex() const noexcept { return corvex_; }
    uint32_t TimeSyncPhase() const noexcept { return timeSyncPhase_; }
    void SetSagSwell(const IRefPtr<SagSwellTransientState>& state) { sagSwell_ = state; }
    const IRefPtr<SagSwellTransientState>& SagSwell() const noexcept { return sagSwell_; }

protected:
    IRefPtr<SagSwellTransientState>& SagSwellSlot() noexcept { return sagSwell_; }

    // The family's state of this device: made, or found in the registry, or (for a
    // device whose registered state is of another family) kept beside it.
    template <class State>
    State* AttachState(uint32_t deviceId);

private:
    // The device's state of this kind outside the registry, made once and never freed.
    static CorvexDeviceState* Replacement(uint32_t deviceId, CorvexDeviceState::Kind kind,
                                          const std::function<CorvexDeviceState*()>& make);

    const StampLayout& stamps_;
    const AlarmLayout& alarms_;
    // The label texts by register number.
    std::map<uint32_t, QOString> alarmLabels_;
    uint32_t timeSyncPhase_ = 0;
    IRefPtr<SagSwellTransientState> sagSwell_;
    CorvexDeviceState* corvex_ = nullptr;
    bool stampStepDone_ = false;
};

template <class State>
State* CorvexTranslator::AttachState(uint32_t deviceId)
{
    ModbusDeviceState* found = DeviceStateRegistry::FindOrInsert(
        deviceId, [deviceId] { return std::make_unique<State>(deviceId); });
    auto* state = dynamic_cast<State*>(found);
    if (state == nullptr) {
        state = static_cast<State*>(
            Replacement(deviceId, State::kKind, [deviceId]() -> CorvexDeviceState* { return new State(deviceId); }));
    }
    SetDeviceState(state);
    corvex_ = state;
    corvex_->transactionLock.Enter();
    return state;
}

} // namespace XLKYR
