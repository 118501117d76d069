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

// What the alarm upload asks of a data log through the upload-on-event file.
struct AlderDataLogState
{
    AlderFileHeader header;
    uint8_t uploadRequested = 0;
    uint32_t requestedRecords = 0;
    uint8_t forcedRefresh = 0;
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
    uint32_t dataLogRecordLimit = 0;
    AlderDataLogState dataLogs[16];
    uint32_t dataLogHeaderPeriod = 0;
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
    static bool IsLabelHandle(uint32_t handle) { return handle >= 0x680 && handle <= 0x72E; }
    bool ReadEventLog(ModbusTransaction& sub);
    bool IsEventLogResponse(const ModbusRequest& request, uint32_t number) const;
    void HandleEventLogResponse(const ModbusRequest& request, const ModbusResponse& response);
    void RequestAlarmLabel(uint32_t handle, ModbusTransaction& sub);
    void StoreAlarmLabel(const ModbusRequest& request, const ModbusResponse& response);
    PICType* ReadAlarmLabel(uint32_t handle, PICType* invocation);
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
    void StoreAlarmPriority(uint32_t number, const ModbusResponse& response);
    void FlushEventLogEntries();
    void ProcessSerLogHeader(const ModbusResponse& response);
    void DecodeSerRecord(const ModbusRequest& request, const ModbusResponse& response);
    // The reply of this round to the read of count registers at address, or null.
    const ModbusResponse* StatusReply(const char* address, uint16_t count);
    void RecordIntervalGroup(const IntervalGroup& group);

    AlderDeviceState* alder_;
    bool extremeStepDone_ = false;
    IRefPtr<EventLogTransientState> eventState_;
    std::map<uint32_t, QOString> labels_;
};

} // namespace XLKYR
