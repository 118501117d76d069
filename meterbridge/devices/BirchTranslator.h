// The translator of the Birch meters and of the CedarX meters, which are Birch meters
// under another protocol name: the device state with the log file records, the file
// header refresh, the routing of the Birch tree to the log uploads or the base, the
// alarm and disturbance logs and the billing record locators.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "meterbridge/devices/CorvexTranslator.h"

namespace XLKYR
{

// The header part of a Birch log file record.
struct BirchFileHeader
{
    // Beside the words all families have: the record numbers the file runs from and to.
    static constexpr uint32_t kFileFirstWord = 0;
    static constexpr uint32_t kFileLastWord = 1;

    uint16_t words[10] = {}; // header words 0 to 9
    uint16_t later[4] = {}; // header words 12 to 15
    uint32_t stamp = 0;
    uint8_t valid = 0;
    uint32_t readTime = 0;
    uint32_t readTick = 0;
    // The tick has been set: a header never read is due at once.
    bool tickSet = false;
    uint32_t retries = 0;

    // Header word n (0 to 9 or 12 to 15); 0 for the others.
    uint16_t Word(uint32_t n) const;
};

struct BirchColumn
{
    uint32_t handle = 0;
    uint16_t count = 0;
};

struct BirchFileRecord
{
    static constexpr uint32_t kMaxColumns = 96;
    static constexpr uint32_t kRecordWords = 125;

    BirchFileHeader header;
    uint16_t columnRegisters[kMaxColumns] = {};
    BirchColumn columns[kMaxColumns];
    uint32_t columnCount = 0;
    uint32_t columnStamp = 0;
    uint8_t columnsValid = 0;
    IRefPtr<TranslationTree> treeInForce;
    IRefPtr<TranslationTree> dataLogTree;
    uint32_t step = 0;
    uint16_t processedEnd = 0;
    uint32_t processedStamp = 0;
    uint16_t billing[3] = {};
    uint32_t batchSize = 10;
    std::vector<uint32_t> pending;
    std::map<uint32_t, std::vector<uint16_t>> cache;
};

struct BirchWaveformRecord
{
    struct DirectoryEntry
    {
        uint16_t first = 0;
        uint16_t second = 0;
    };

    BirchFileHeader header;
    DirectoryEntry directory[5];
    uint8_t directoryValid = 0;
    uint32_t step = 0;
    uint16_t startRecord = 0;
    uint16_t processedEnd = 0;
    uint32_t processedStamp = 0;
    uint16_t failedReplies = 0;
    uint16_t span = 0; // records of the capture being fetched
    std::vector<uint16_t> fetch;
    std::map<uint32_t, std::vector<uint16_t>> cache;
};

class BirchDeviceState : public CorvexDeviceState
{
public:
    static constexpr Kind kKind = Kind::Birch;
    static constexpr uint32_t kSlots = 5;

    explicit BirchDeviceState(uint32_t deviceId);
    ~BirchDeviceState() override;

    uint32_t recordLimit = 30;
    uint32_t headerRefreshInterval = 60000; // ms
    BirchFileRecord files[kSlots]; // files 1, 2, 3, 9, 4
    BirchWaveformRecord waveform; // file 8
    uint32_t deviceId;
};

// Where one billing log's records lie in file 4 and which position holds the next
// record to upload. All arithmetic is 16-bit, as the meter counts.
class BillingLogRecordLocator : public RefBase
{
public:
    ~BillingLogRecordLocator() override;

    virtual uint16_t LatestRecord() const = 0;
    virtual uint16_t FirstRecord() const = 0;
    virtual uint16_t LastRecord() const;
    virtual uint16_t RecordCount() const = 0;

    uint16_t Oldest() const noexcept { return oldest_; }
    uint16_t Newest() const noexcept { return newest_; }
    uint16_t LastUploaded() const noexcept { return lastUploaded_; }
    uint16_t NextPosition() const noexcept { return next_; }

protected:
    BillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded);
    // Runs once the derived class is in place.
    void Initialise();

    const BirchFileHeader* header_;

private:
    uint16_t oldest_ = 0;
    uint16_t newest_ = 0;
    [[maybe_unused]] uint16_t unused_[2] = {};
    uint16_t lastUploaded_;
    uint16_t next_ = 0;
};

class MonthlyBillingLogRecordLocator : public BillingLogRecordLocator
{
public:
    MonthlyBillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded);
    uint16_t LatestRecord() const override { return header_->Word(12); }
    uint16_t FirstRecord() const override { return header_->Word(0); }
    uint16_t RecordCount() const override { return 24; }
};

class DailyBillingLogRecordLocator : public BillingLogRecordLocator
{
public:
    DailyBillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded);
    uint16_t LatestRecord() const override { return header_->Word(13); }
    uint16_t FirstRecord() const override { return uint16_t(header_->Word(0) + 24); }
    uint16_t RecordCount() const override { return 32; }
};

class MinuteBillingLogRecordLocator : public BillingLogRecordLocator
{
public:
    MinuteBillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded);
    uint16_t LatestRecord() const override { return header_->Word(14); }
    uint16_t FirstRecord() const override { return uint16_t(header_->Word(0) + 56); }
    uint16_t LastRecord() const override;
    uint16_t RecordCount() const override { return uint16_t(header_->Word(7) - 56); }
};

class BirchTranslator : public CorvexTranslator
{
public:
    static constexpr const char* Name = "Birch";
    static constexpr const char* TcpName = "BirchMODTCP";

    explicit BirchTranslator(uint32_t deviceId);
    ~BirchTranslator() override;

    Diagnostic::Trace& GetTrace() override;
    bool TranslateRead(uint32_t handle, uint32_t method, PICType* argument, const IRefPtr<XL::Transaction>& origin,
                       IRefPtr<XL::Transaction>& sub) override;
    PICType* TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument) override;
    void HandleSubResponse(XL::Request* request, XL::Response* response) override;
    uint32_t SetupChangeCount() override;
    QOString ProtocolName() override { return Name; }

    // File headers.
    bool RefreshFileHeaders(ModbusTransaction& sub);
    void InsertFileHeaderResponse(const ModbusRequest& request, const ModbusResponse& response);
    // The slot of a data-log file (1, 2, 3, 9, 4), -1 for others.
    static int32_t FileSlot(uint32_t file);
    // The slot of the data-log file, or kWaveformSlot, of a file header register; -1
    // for other registers.
    static constexpr int32_t kWaveformSlot = int32_t(BirchDeviceState::kSlots);
    static int32_t FileHeaderSlot(uint32_t number);
    bool GenerateDataLogFileHeaderRequest(uint32_t file, ModbusTransaction& sub);
    void RetrieveDataLogUploadSettingsFromTree(uint32_t slot);
    bool RefreshWaveformFileHeader(ModbusTransaction& sub);
    static bool IsDataLogHandle(uint32_t handle, uint32_t method);
    static bool IsDataLogStatusHandle(uint32_t handle);
    static bool IsDataLogModuleHandle(uint32_t handle);
    static bool IsWaveformLogHandle(uint32_t handle);
    static bool IsWaveformStatusHandle(uint32_t handle);

    // Alarm log, the event log 0x1000.
    class AlarmLogState : public RefBase
    {
    public:
        ~AlarmLogState() override;

        uint32_t step = 0;
        std::vector<uint16_t> records;
        std::vector<std::unique_ptr<EventLogEntry>> entries;
        int32_t recordSize = 0;
        uint8_t newRecords = 0;
        uint64_t stamp = 0;
    };
    static constexpr uint32_t kEventLog = 0x1000;
    static bool IsLabelHandle(uint32_t handle) { return handle >= 0x680 && handle <= 0x6C9; }
    bool TranslateAlarmLogRead(ModbusTransaction& sub);
    bool IsAlarmLogResponse(const ModbusRequest& request, uint32_t number) const;
    void HandleAlarmLogResponse(const ModbusRequest& request, const ModbusResponse& response);
    static QOString AlarmEventText(uint32_t typeCode, uint8_t& active);
    uint32_t AlarmCauseHandle(uint32_t typeCode, uint32_t code, uint32_t number, uint32_t byteCode, uint16_t value,
                              double& scaledValue);
    void ClearAlarmLogState();
    void ReleaseLogState();
    const IRefPtr<AlarmLogState>& AlarmState() const noexcept { return alarm_; }

    // Disturbance log.
    static constexpr uint32_t kDisturbanceLog = 0x08100701;
    static const DisturbanceLayout kSagSwellLayout;

    // Data logs of files 1, 2, 3 and 9 and the billing logs of file 4.
    struct DataLogRow
    {
        uint32_t file;
        uint32_t slot;
        uint32_t logRegister;
        uint32_t module;
    };
    static constexpr uint32_t kDataLogRows = 7;
    static const DataLogRow kDataLogTable[kDataLogRows];
    static const DataLogRow* DataLogRowOfRegister(uint32_t handle);
    static bool IsBillingRegister(uint32_t handle)
    {
        return handle == 0x8100401 || handle == 0x8100501 || handle == 0x8100601;
    }
    void InsertDataLogResponse(const ModbusRequest& request, const ModbusResponse& response);
    IRefPtr<TranslationTree> BuildDataLogTree(uint32_t slot, const IRefPtr<TranslationTree>& deviceTree);
    void ResetDataLogRecorder(uint32_t slot, const IRefPtr<TranslationTree>& dataLogTree);
    bool GetDataLogRequests(uint32_t handle, uint32_t method, ModbusTransaction& sub);
    bool RequestDataLogRecords(uint32_t handle, ModbusTransaction& sub);
    bool RequestBillingLogRecords(uint32_t handle, ModbusTransaction& sub);
    void ProcessDataLogs(uint32_t handle);
    PICType* DataLogStatus(uint32_t handle, PICType* invocation);
    // Status answer kind (2 full, 3 free entries of recordsPerEntry records, 4 caught up)
    // of a data-log or waveform file; null for other kinds.
    PICType* FileStatus(uint32_t kind, const BirchFileHeader& header, uint16_t processedEnd, uint32_t processedStamp,
                        uint32_t recordsPerEntry, RegisteredMemoryBlob* blob);
    PICType* DataLogInputHandles(uint32_t handle, PICType* invocation);
    uint32_t RecordsRequested() const noexcept { return recordsRequested_; }
    bool DataLogUploadDone() const noexcept { return dataLogUploadDone_; }

    // Waveform captures.
    static constexpr uint16_t kWaveformFile = 8;
    struct WaveformChannel
    {
        uint32_t logRegister;
        uint16_t maskBit;
        uint32_t scaleIndex;
    };
    static constexpr uint32_t kWaveformChannels = 10;
    static const WaveformChannel kWaveformTable[kWaveformChannels];
    bool GetWaveformLogRequests(uint32_t handle, uint32_t method, ModbusTransaction& sub);
    void InsertWaveformLogResponse(const ModbusRequest& request, const ModbusResponse& response);
    // False when the capture is not (or cannot be) assembled.
    bool AssembleWaveformCapture();
    void RecordControlActionCapture(double time);
    PICType* WaveformLogStatus(uint32_t handle, PICType* invocation);
    bool WaveformUploadDone() const noexcept { return waveformUploadDone_; }

    BirchDeviceState& State() const noexcept { return *birch_; }

private:
    void DecodeAlarmHeader(const ModbusResponse& response);
    void DecodeAlarmRecord(const ModbusRequest& request, const ModbusResponse& response);
    void RecordAlarmEntries();
    bool DataLogStep(const DataLogRow& row, uint32_t method, ModbusTransaction& sub);
    bool WaveformStep(ModbusTransaction& sub);
    void InsertColumns(uint32_t slot, const ModbusResponse& response);
    // The tree the slot's recorders are made against.
    IRefPtr<TranslationTree> RecorderTree(uint32_t slot);
    // Refreshes one header part; the settings and column steps are the caller's.
    bool RefreshHeader(BirchFileHeader& header, const QOString& address, ModbusTransaction& sub,
                       const std::function<void()>& settings, bool& requested);

    BirchDeviceState* birch_;
    bool fileHeadersKnown_ = false;
    bool waveformUploadDone_ = false;
    uint32_t recordsRequested_ = 0;
    bool dataLogUploadDone_ = false;
    IRefPtr<AlarmLogState> alarm_;
};

class CedarXTranslator : public BirchTranslator
{
public:
    static constexpr const char* Name = "Cedar";
    static constexpr const char* TcpName = "CedarMODTCP";

    explicit CedarXTranslator(uint32_t deviceId);
    ~CedarXTranslator() override;

    QOString ProtocolName() override { return Name; }
};

} // namespace XLKYR
