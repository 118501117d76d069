// The translator of the Alder meters: its device state, the routing of the Alder tree
// to the log uploads or the base, the upload-on-event file, the log-file resets, the
// device-restart report and the extra map entries of the extreme values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "meterbridge/devices/CorvexTranslator.h"

namespace XLKYR
{

// The header record of an Alder log file.
struct AlderFileHeader
{
    uint16_t words[8] = {}; // header words 1 to 8
    uint32_t interval = 0; // seconds; data logs only
    uint16_t later[4] = {}; // header words 12 to 15
    uint32_t stamp = 0;
    uint8_t valid = 0;
    uint32_t requestTime = 0;
    uint32_t readTime = 0;
    uint32_t readTick = 0;

    // Header word n (1 to 8 or 12 to 15); 0 for the others.
    uint16_t Word(uint32_t n) const;
};

// The register numbers of a data log's inputs as the meter lists them.
class ModbusAddressList
{
public:
    static constexpr int32_t kCapacity = 96;

    // Throws for an index outside the entries in use.
    uint16_t Address(int32_t index) const;
    // Copies the other list; true when both were equal before.
    bool Assign(const ModbusAddressList& other);
    void Clear();
    // False when the list is full.
    bool Append(uint16_t number);
    int32_t Count() const noexcept { return count_; }

private:
    uint16_t entries_[kCapacity] = {};
    int32_t count_ = 0;
};

struct DataLogInput
{
    uint16_t number = 0;
    uint32_t handle = 0;
    uint16_t count = 0;

    bool operator==(const DataLogInput& other) const
    {
        return number == other.number && handle == other.handle && count == other.count;
    }
};

// One data log's upload, kept across transactions.
struct AlderDataLogState
{
    static constexpr uint32_t kRecordWords = 125;
    static constexpr uint32_t kMaxInputs = 96;

    // The records one request batch asks for, 5 to 100.
    uint32_t BatchSize() const;
    void EndCycle();
    // Header word 3 - 4; throws for 0 or more than 96.
    uint16_t TopicCount() const;
    bool IsInputListStale(const IRefPtr<TranslationTree>& tree, const IRefPtr<TranslationMap>& map) const;

    AlderFileHeader header;
    ModbusAddressList current;
    ModbusAddressList candidate;
    uint8_t candidatesReceived = 0;
    uint8_t forcedRefresh = 0;
    uint8_t forcedInputUpdate = 0;
    uint32_t validationAttempts = 0;
    uint32_t depth = 100;
    uint8_t uploadRequested = 0;
    uint8_t catchUp = 0;
    uint16_t catchUpTarget = 0;
    uint32_t fastThreshold = 60;
    uint32_t requestedRecords = 0;
    DataLogInput inputs[kMaxInputs];
    uint32_t inputCount = 0;
    uint32_t validatedStamp = 0;
    uint8_t inputsValid = 0;
    uint16_t lastRecord = 0;
    uint32_t lastStamp = 0;
    IRefPtr<TranslationMap> mapInForce;
    IRefPtr<TranslationTree> treeInForce;
    IRefPtr<TranslationTree> dataLogTree;
    uint32_t step = 0;
    uint32_t batchSize = 10;
    std::vector<uint32_t> requested;
    std::map<uint32_t, std::vector<uint16_t>> cache;
};

// One group of interval records: the words of each configured position at one time.
struct IntervalGroup
{
    uint32_t time = 0;
    uint8_t present[25] = {};
    uint16_t registers[25] = {};
    uint16_t raw[25][3] = {}; // record words 5, 10 and 15
};

struct AlderIntervalLogState
{
    static constexpr uint32_t kPositions = 25;

    uint8_t accepted = 1;
    uint32_t step = 0;
    AlderFileHeader header;
    bool setupRead = false; // a header reply has been had: its tick counts
    std::vector<uint32_t> pending;
    std::map<uint32_t, IntervalGroup> groups;
    uint16_t lastRecord = 0;
    uint32_t lastStamp = 0;
    uint8_t configurationRead = 0;
    uint32_t count = 0; // at most kPositions
    uint32_t word = 0;
    uint16_t configured[kPositions] = {};
};

struct ExtremeEntry
{
    uint16_t firstValue = 0;
    double firstTime = 0.0;
    uint8_t firstTimeMissing = 0;
    uint16_t secondValue = 0;
    double secondTime = 0.0;
    uint8_t secondTimeMissing = 0;
    uint8_t received = 0;
    uint8_t requested = 0;
};

// One line of the upload-on-event file: alarm position, data log and record count.
struct UploadOnEventLine
{
    uint32_t position = 0;
    uint32_t log = 0;
    uint32_t records = 0;
};

// False for a line that does not fit or does not match.
bool ParseUploadOnEventLine(const char* line, UploadOnEventLine& out);

struct WaveformDirectoryEntry
{
    uint16_t first = 0;
    uint16_t blocks = 0;
    uint16_t third = 0;
};

struct AlderWaveformLogState
{
    AlderFileHeader header;
    WaveformDirectoryEntry directory[96];
    uint8_t directoryRecords[3] = {};
    uint8_t directoryComplete = 0;
    uint32_t step = 0;
    uint16_t current = 0;
    uint32_t currentRecords = 0;
    uint16_t failed = 0;
    uint16_t allowedFailed = 0;
    uint16_t consecutiveFailed = 0;
    uint16_t lastEnd = 0;
    uint32_t lastStamp = 0;
    uint32_t scanTick = 0;
    bool scanned = false; // the scan tick has been set
    uint16_t totalRecords = 0;
    uint16_t captures = 0;
    uint16_t capacity = 0;
    IRefPtr<TranslationTree> reportedTree;
    uint32_t reportedStamp = 0;
    std::vector<uint16_t> pending;
    std::vector<uint64_t> done;
    std::map<uint32_t, std::vector<uint16_t>> cache;
};

struct En50160State
{
    uint16_t words[96] = {};
    uint16_t received = 0;
    uint64_t uploadTime = 0;
    uint32_t step = 0;
};

struct En50160Info
{
    uint8_t valid = 0;
    uint32_t readTick = 0;
    bool read = false; // a read tick has been set
    uint64_t periodStart = 0;
    uint64_t deviceTime = 0;
    uint32_t firstWeekDay = 0;
    uint32_t counterA = 0;
    uint32_t counterB = 0;
};

class AlderDeviceState : public CorvexDeviceState
{
public:
    static constexpr Kind kKind = Kind::Alder;
    using UploadOnEventTable = std::map<uint32_t, std::vector<uint32_t>>;

    explicit AlderDeviceState(uint32_t deviceId);
    ~AlderDeviceState() override;

    // Reads the device's upload-on-event file; a missing file leaves the table empty.
    void ReadUploadOnEventFile();
    static QOString UploadOnEventPath(uint32_t deviceId);

    uint16_t resetSavedValue = 0;
    uint32_t resetRegister = 0;
    uint32_t resetState = 0;
    uint32_t dataLogRecordLimit = 30;
    AlderDataLogState dataLogs[16];
    uint32_t dataLogHeaderPeriod = 60000;
    AlderWaveformLogState waveforms[4];
    En50160Info en50160;
    En50160State en50160States[8];
    std::map<uint32_t, ExtremeEntry> extremes;
    AlderIntervalLogState interval;
    double restartValue = 0.0;
    uint8_t restartFlag = 0;
    uint32_t deviceId;
    std::unique_ptr<UploadOnEventTable> uploadOnEvent;
};

class AlderTranslator : public CorvexTranslator
{
public:
    static constexpr const char* Name = "Alder";
    static constexpr const char* TcpName = "AlderMODTCP";

    explicit AlderTranslator(uint32_t deviceId);
    ~AlderTranslator() override;

    Diagnostic::Trace& GetTrace() override;
    bool TranslateRead(uint32_t handle, uint32_t method, PICType* argument, const IRefPtr<XL::Transaction>& origin,
                       IRefPtr<XL::Transaction>& sub) override;
    PICType* TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument) override;
    // The restart registers are mapped, so the host's answers come from the cache: the
    // restart check follows those answers too.
    PICType* ReadCacheFast(uint32_t handle, uint32_t method, PICType* argument) override;
    void HandleSubResponse(XL::Request* request, XL::Response* response) override;
    QOString ProtocolName() override { return Name; }
    bool RefreshMapAndTree() override;
    uint32_t DataLogHandle(uint32_t n) override;
    virtual bool PerformFileResets(uint32_t handle, uint32_t method, PICType* argument,
                                   const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub);

    // Decodes a 20-register log file header reply; a changed stamp raises the family's
    // setup count.
    void InsertFileHeader(AlderFileHeader& header, const ModbusResponse& response);
    void ApplyUploadOnEvent(uint32_t position);

    // Interval log and extreme values.
    static constexpr uint32_t kIntervalLog = 0x08101101;
    static constexpr uint16_t kIntervalFile = 27;
    static constexpr uint16_t kExtremeFile = 28;
    static constexpr uint32_t kSetupInterval = 300000; // ms
    static const uint16_t kIntervalRegisters[25];
    static bool IsIntervalStatusHandle(uint32_t handle);
    static bool IsExtremeHandle(uint32_t handle);
    bool RefreshIntervalLogSetup(ModbusTransaction& sub);
    bool ReadIntervalLog(ModbusTransaction& sub);
    PICType* IntervalLogStatus(uint32_t handle, PICType* invocation);
    void HandleIntervalLogSetup(const ModbusRequest& request, const ModbusResponse& response);
    void HandleIntervalRecord(const ModbusRequest& request, const ModbusResponse& response);
    bool ReadExtremeValue(uint32_t handle, ModbusTransaction& sub);
    void HandleExtremeRecord(const ModbusRequest& request, const ModbusResponse& response);
    PICType* ExtremeValue(uint32_t handle, uint32_t method, PICType* invocation);

    // Alarm and SER logs, the event log 0x1000.
    class EventLogTransientState : public RefBase
    {
    public:
        ~EventLogTransientState() override;

        uint32_t step = 0;
        std::vector<uint16_t> alarmRecords;
        std::vector<std::unique_ptr<EventLogEntry>> entries;
        int32_t alarmRecordSize = 0;
        uint8_t alarmNew = 0;
        uint64_t alarmStamp = 0;
        std::vector<uint16_t> serRecords;
        int32_t serRecordSize = 0;
        uint8_t serNew = 0;
        uint64_t serStamp = 0;
    };
    static constexpr uint32_t kEventLog = 0x1000;
    // The SER log's records.
    static constexpr uint16_t kSerFile = 31;
    // Three status answers each of the alarm and the SER log: full, free, uploaded.
    static constexpr uint32_t kFirstAlarmStatus = 0x09300002;
    static constexpr uint32_t kFirstSerStatus = 0x09300008;
    static bool IsAlarmStatusHandle(uint32_t handle)
    {
        return (handle >= kFirstAlarmStatus && handle < kFirstAlarmStatus + 3) ||
               (handle >= kFirstSerStatus && handle < kFirstSerStatus + 3);
    }
    // The header words an alarm or SER status answer reads.
    static void AddAlarmStatusRead(uint32_t handle, ModbusTransaction& sub);
    static bool IsLabelHandle(uint32_t handle) { return handle >= 0x680 && handle <= 0x72E; }
    bool ReadEventLog(ModbusTransaction& sub);
    bool IsEventLogResponse(const ModbusRequest& request, uint32_t number) const;
    void HandleEventLogResponse(const ModbusRequest& request, const ModbusResponse& response);
    PICType* AlarmStatus(uint32_t handle, PICType* invocation);
    void RecordControlAction(uint32_t handle, double time);
    void DecodeAlarmRecord(const ModbusRequest& request, const ModbusResponse& response);
    uint32_t AlarmCauseHandle(uint32_t typeCode, uint32_t code, uint32_t number, uint32_t byteCode, uint16_t raw,
                              double& scaledValue);
    static QOString AlarmEventText(uint32_t typeCode, uint32_t direction, uint8_t& active, double scaledValue);
    static QOString DiagnosticCodeText(int64_t code);
    static QOString SerStatusText(uint16_t status, uint16_t accuracy);
    bool IsSerHeaderResponse(const ModbusRequest& request, uint32_t number) const;
    void HandleSerResponse(const ModbusRequest& request, const ModbusResponse& response);
    const IRefPtr<EventLogTransientState>& EventState() const noexcept { return eventState_; }

    // Data logs and their inputs.
    struct DataLogRow
    {
        uint32_t file;
        uint32_t logRegister;
        uint32_t module;
        bool wholeSeconds;
        bool intervalFromHeader;
        uint32_t maxInputs;
    };
    static constexpr uint32_t kDataLogs = 16;
    static const DataLogRow& DataLogEntry(uint32_t index);
    static int32_t DataLogIndexOfFile(uint32_t file);
    static int32_t DataLogIndexOfRegister(uint32_t handle);
    static int32_t DataLogIndexOfModule(uint32_t handle);
    static bool IsDataLogHandle(uint32_t handle, uint32_t method);
    static bool IsDataLogStatusHandle(uint32_t handle, bool withLogRegister);
    static bool IsDataLogModuleHandle(uint32_t handle);
    static uint16_t NextRecordInRange(uint32_t r, uint32_t start, uint32_t end);
    bool TranslateDataLogRead(uint32_t handle, uint32_t method, ModbusTransaction& sub);
    bool RefreshDataLogHeaders(ModbusTransaction& sub);
    // The settings' values go into blob, which the caller keeps for one pass.
    void RefreshDataLogSettings(uint32_t index, RegisteredMemoryBlob& blob);
    void RequestDataLogHeader(uint32_t index, ModbusTransaction& sub);
    static bool IsDataLogHeaderResponse(const ModbusRequest& request);
    void InsertDataLogFileHeaderResponse(const ModbusRequest& request, const ModbusResponse& response);
    void HandleDataLogFileResponse(const ModbusRequest& request, const ModbusResponse& response);
    bool RequestDataLogRecords(uint32_t handle, ModbusTransaction& sub);
    void ProcessDataLogs(uint32_t handle);
    PICType* DataLogStatus(uint32_t handle, PICType* invocation);
    bool RefreshDataLogInputs(uint32_t index, ModbusTransaction& sub);
    void RequestDataLogInputs(uint32_t index, ModbusTransaction& sub);
    void InsertDataLogResponse(uint32_t index);
    IRefPtr<TranslationTree> BuildDataLogTree(uint32_t index, const IRefPtr<TranslationTree>& tree);
    void ResetDataLogRecorder(uint32_t index, const IRefPtr<TranslationTree>& tree);
    PICType* DataLogInputHandles(uint32_t handle, PICType* invocation);
    uint32_t DataLogRecordsRequested() const noexcept { return dataLogRecordsRequested_; }
    bool DataLogUploadDone() const noexcept { return dataLogUploadDone_; }

    // Disturbance and transient logs.
    // A transient upload's state; it reads no current scale.
    using TransientLogState = SagSwellTransientState;
    static constexpr uint32_t kDisturbanceLog = 0x8101001;
    static constexpr uint32_t kTransientLog = 0x8101201;
    static const DisturbanceLayout kSagSwellLayout;
    static const DisturbanceLayout kTransientLayout;
    // The 7 values of a transient record; none when the entry records nothing.
    static std::vector<PICType*> TransientValues(const TransientLogState& state, uint32_t kind, int16_t magnitude,
                                                 uint32_t duration, RegisteredMemoryBlob* blob);
    void RecordTransient(uint32_t kind, int16_t magnitude, uint32_t duration, uint64_t recordId, double time);
    const IRefPtr<TransientLogState>& TransientState() const noexcept { return transient_; }

    // EN50160 evaluation results.
    struct En50160Row
    {
        uint32_t reg;
        uint32_t firstElement;
        uint32_t count;
        uint32_t handle;
        uint32_t state;
        uint32_t offset;
        uint32_t total;
    };
    static constexpr uint32_t kEn50160Rows = 20;
    static const En50160Row kEn50160Table[kEn50160Rows];
    static bool IsEn50160Handle(uint32_t handle);
    static QOString En50160ElementAddress(uint32_t handle, uint32_t i);
    // The start of the evaluation week holding the device time, plus one second, in
    // the host's local calendar; 0 for a first week day outside 1 to 7.
    static uint64_t ComputePeriodStart(uint64_t deviceTime, uint32_t firstWeekDay);
    bool ReadEn50160Log(uint32_t handle, ModbusTransaction& sub);
    bool IsEn50160Enabled();
    void RequestEn50160Info(ModbusTransaction& sub);
    void RequestEn50160Data(uint32_t handle, ModbusTransaction& sub);
    static bool IsEn50160Response(const ModbusRequest& request);
    void StoreEn50160Response(const ModbusRequest& request, const ModbusResponse& response);
    void ProcessEN50160LogData(uint32_t handle);
    bool En50160RepliesExpected() const noexcept { return en50160Replies_; }

    // Waveform logs.
    struct WaveformLogRow
    {
        uint16_t file;
        uint32_t recordsPerBlock;
        uint32_t wordsPerEntry;
        uint32_t recordLimitHandle;
        uint32_t controlAction;
    };
    struct WaveformChannelRow
    {
        uint32_t log;
        uint32_t file;
        uint32_t logRegister;
        uint32_t scaleIndex;
        uint32_t maskBit;
        bool digital;
        uint32_t digitalBit;
        uint32_t enableRegister;
    };
    static constexpr uint32_t kWaveformChannels = 58;
    static bool IsWaveformFile(uint16_t file);
    static const WaveformLogRow& WaveformLog(uint32_t log);
    static const WaveformChannelRow* WaveformChannels();
    static int32_t WaveformLogOfRegister(uint32_t handle);
    static bool IsWaveformLogHandle(uint32_t handle);
    static bool IsWaveformStatusHandle(uint32_t handle);
    static bool IsWaveformHeaderResponse(const ModbusRequest& request);
    bool GetWaveformLogRequests(uint32_t handle, ModbusTransaction& sub);
    bool RefreshWaveformHeaders(ModbusTransaction& sub, bool force);
    void RequestWaveformDirectory(uint32_t log, ModbusTransaction& sub);
    void InsertWaveformLogResponse(const ModbusRequest& request, const ModbusResponse& response);
    void InsertWaveformLogFileHeaderResponse(const ModbusRequest& request, const ModbusResponse& response);
    uint16_t WaveformRecordLimit(uint32_t log);
    void AssembleWaveformCapture(uint32_t log);
    PICType* GetWaveformLogRegResult(uint32_t handle, PICType* invocation);
    bool WaveformRequestsPlaced() const noexcept { return waveformRequestsPlaced_; }

    static bool IsStatusRead(uint32_t handle);
    // Map entries for the extreme-value handles the tree holds.
    static void AddExtremeMapEntries(const IRefPtr<TranslationMap>& map, const IRefPtr<TranslationTree>& tree);
    // Follows the restart value (0x0A002101) and, on a read of the restart text
    // (0x0A000501) after it changed, gives the system-log text once.
    bool CheckRestart(uint32_t handle, PICType* answer, QOString& message);
    AlderDeviceState& State() const noexcept { return *alder_; }

private:
    PICType* ReportRestart(uint32_t handle, PICType* answer);
    bool PlanIntervalRecords();
    void ProcessAlarmLogHeader(const ModbusResponse& response);
    // Of an alarm or SER header: sets the stamp, collects up to limit records after the
    // stored position and gives 1 when the newest is not the stored one.
    static uint8_t SelectNewRecords(const uint16_t* header, uint64_t stored, uint32_t limit, uint64_t& stamp,
                                    std::vector<uint16_t>& records);
    void FlushEventLogEntries();
    void ProcessSerLogHeader(const ModbusResponse& response);
    void DecodeSerRecord(const ModbusRequest& request, const ModbusResponse& response);
    void RecordIntervalGroup(const IntervalGroup& group);

    AlderDeviceState* alder_;
    bool extremeStepDone_ = false;
    uint32_t dataLogRecordsRequested_ = 0;
    bool dataLogUploadDone_ = false;
    IRefPtr<EventLogTransientState> eventState_;
    IRefPtr<TransientLogState> transient_;
    bool en50160Replies_ = false;
    bool waveformRequestsPlaced_ = false;
    bool waveformHeadersRefreshed_ = false;
    void AssembleCapture(uint32_t log, bool highSpeed);
};

} // namespace XLKYR
