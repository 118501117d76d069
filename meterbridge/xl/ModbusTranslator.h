// The translator of a Modbus meter: a mapped translator whose register accesses become
// Modbus requests, filed by register specification and turned back into values; the
// common base of the device families, with the hooks of device time synchronisation.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "meterbridge/xl/MappedTranslator.h"
#include "meterbridge/xl/ModbusDeviceState.h"
#include "meterbridge/xl/ModbusTransaction.h"

namespace XLKYR
{

struct ModbusSpecHash
{
    size_t operator()(const ModbusRegisterSpec& registers) const noexcept { return registers.address.Hash(); }
};

class ModbusTranslator : public MappedTranslator
{
public:
    static constexpr uint32_t kMaxResetWords = 125;
    static constexpr uint32_t kCheckAttempts = 5;

    ModbusTranslator(uint32_t deviceId, uint32_t unused = 0);
    ~ModbusTranslator() override;

    void BeginTransaction(const IRefPtr<XL::Transaction>& transaction) override;
    void CreateSubTransaction(IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin) override;
    bool TranslateRead(uint32_t handle, uint32_t method, PICType* argument, const IRefPtr<XL::Transaction>& origin,
                       IRefPtr<XL::Transaction>& sub) override;
    PICType* TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument) override;
    void HandleSubResponse(XL::Request* request, XL::Response* response) override;
    uint32_t PendingResponseCount() override { return static_cast<uint32_t>(pendingResponses_.size()); }
    IRefPtr<TranslationTree> LoadTree(uint32_t deviceId) override;
    IRefPtr<TranslationMap> LoadMap(uint32_t deviceId) override;
    bool IsWriteRequest(XL::Request* request) override;
    bool IsConfigWrite(XL::Request* request) override;
    uint32_t SetupChangeCount() override;
    bool TranslateRegisterAccess(TranslationInfo* entry, KYRObj* object, uint32_t method, PICType* argument,
                                 const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub) override;
    QOString ProtocolName() override { return "MODRTU"; }

    virtual bool PerformTimeSync(const IRefPtr<XL::Transaction>& origin, IRefPtr<XL::Transaction>& sub);
    virtual uint32_t DefaultTimeSyncInterval() { return 0; }
    virtual bool TimeSyncSucceeded(XL::Request* request, XL::Response* response);
    virtual bool InTimeSyncBlackout();
    virtual bool ComputeTimeSyncWithDst() { return false; }
    virtual bool IsTimeSyncDue();
    virtual bool TimeSyncWithDst();
    virtual void LogTimeSync();
    // The operations of NextResetValue on the list of reset words.
    enum ResetWordOperation : uint16_t
    {
        kResetWordCurrent = 0,
        kResetWordNext = 1, // -1 past the last, which starts the list over
        kResetWordRewind = 2,
    };
    virtual int32_t NextResetValue(uint16_t operation);
    virtual bool IsStringFormat(const TranslationInfo& entry)
    {
        return entry.Format == ModbusFormat::ASCII || entry.Format == ModbusFormat::ASCII_Reverse;
    }

    int32_t EffectiveTimeSyncInterval();
    void TimeSyncResult(bool succeeded);
    bool GetOrAddUnknownRegister(uint16_t number, uint32_t& handle, uint32_t& count);
    uint32_t AddUnknownRegisterToTree(uint16_t number);
    void AddUnknownRegisterEntry(uint16_t number, uint32_t handle);
    static ModbusTransaction& RequireModbusTransaction(const IRefPtr<XL::Transaction>& sub);
    void ParseResetValues(const QOString& text, uint32_t& count, uint16_t* words);
    static uint32_t ConvertMaskedBooleanWriteValue(const TranslationInfo& entry, double value);
    static uint32_t ConvertMaskedBoolStringValue(const TranslationInfo& entry, double value);
    static void ModbusExceptionText(int16_t status, uint32_t& code, QOString& text);
    static PICType* MakeModbusExceptionValue(int32_t status, PICType* argument);
    static ModbusDeviceState* FindModbusDeviceState(uint32_t deviceId) { return DeviceStateRegistry::Find(deviceId); }

    // "meterbridge/@resetPasswordWords" of the installation: hex words, comma-separated.
    static std::vector<uint16_t> ConfiguredResetWords();

    ModbusDeviceState* DeviceState() const noexcept { return deviceState_; }
    uint32_t TimeSyncState() const noexcept { return timeSyncState_; }

protected:
    // Families that make their own state set it after construction.
    void SetDeviceState(ModbusDeviceState* state) noexcept { deviceState_ = state; }
    // The filed response of a specification; null when none or not good.
    ModbusResponse* FindResponse(const ModbusRegisterSpec& registers);

private:
    const std::vector<uint16_t>& ResetWords();
    ModbusRegisterSpec ReadSpec(const TranslationInfo& entry);
    void ReleasePendingResponses();
    void File(const ModbusRegisterSpec& registers, ModbusResponse* response);
    bool TranslateWrite(TranslationInfo* entry, KYRObj* object, PICType* argument, ModbusTransaction& sub);
    bool TranslateCommandWrite(TranslationInfo* entry, KYRObj* object, PICType* argument, ModbusTransaction& sub);
    PICType* ReadResult(TranslationInfo& entry, uint32_t handle, PICType* argument);
    PICType* WriteResult(TranslationInfo& entry, uint32_t handle, PICType* argument);
    bool AddressIsRegister(const ModbusRequest& request) const;

    uint16_t resetWordIndex_ = 0;
    std::vector<uint16_t> resetWords_; // empty until first needed
    std::unordered_map<ModbusRegisterSpec, IRefPtr<ModbusResponse>, ModbusSpecHash> pendingResponses_;
    bool writeErrorPending_ = false;
    uint32_t writeErrorHandle_ = 0;
    uint32_t writeErrorCode_ = 3;
    QOString writeErrorText_;
    // The steps of a reset whose success a check register tells.
    enum ResetCheck : uint32_t
    {
        kResetWrite = 0, // write the reset words
        kResetReadCheck = 2, // read the check register
        kResetAwaitCheck = 3, // its answer is awaited
        kResetChecked = 4, // it held the expected value
        kResetCheckFailed = 5, // it did not, in all the attempts: the next word is tried
    };
    uint32_t resetCheckState_ = kResetWrite;
    ModbusDeviceState* deviceState_ = nullptr;
    uint32_t timeSyncState_ = 3;
    uint32_t maskedReadSingle_ = 0;
    uint32_t maskedReadValue_ = 0;
    bool maskedReadPending_ = false;
    uint32_t commandWriteStep_ = 0;
    bool timeSyncWithDst_ = false;
    bool timeSyncWithDstKnown_ = false;
};

} // namespace XLKYR
