// The in-memory form of a device's map file: one entry per tree handle saying where
// the handle lies on Modbus registers, and the device-wide settings the translators
// read. Shared by every translator of the device behind a re-entrant lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <windows.h>

#include "meterbridge/maps/DynamicLabel.h"
#include "meterbridge/maps/MapEntries.h"
#include "meterbridge/maps/ReentrantReadersWriters.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

namespace Diagnostic
{
class Trace;
}

class TransactionConfig : public RefBase
{
public:
    // Holding-register offsets. Items with equal first offsets are the same item.
    struct RegisterItem
    {
        uint16_t first = 0;
        uint16_t last = 0;
        uint16_t count = 0;

        bool operator==(const RegisterItem& other) const noexcept { return first == other.first; }
    };

    TransactionConfig();
    ~TransactionConfig() override;

    uint16_t MaxRequestRegisters = 0;
    bool MultiplePresetSupported = true;
    bool ScatteredReadSupported = false;
    uint32_t DiagnosticFlags = 0;
    std::vector<RegisterItem> invalidAddressRanges;
    std::vector<RegisterItem> datasetAddressBlocks;
};

class TranslationInfo
{
public:
    TranslationInfo();
    TranslationInfo(const TranslationInfo& other);
    TranslationInfo& operator=(const TranslationInfo& other);
    virtual ~TranslationInfo();

    uint32_t KYRHandle = 0;
    QOString ModbusAddress; // lower case
    QOString Name;
    QOString RequestType = "R"; // upper case
    uint32_t Format = 0;
    uint32_t Mask = 0xFFFF;
    uint32_t MatchPattern = 0xFFFFFFFF;
    bool scalingGiven = false;
    bool limitsGiven = false;
    double Scale = 1.0;
    double Multiplier = 1.0;
    uint32_t ScaleReference = 0;
    uint32_t MultiplierReference = 0;
    double Offset = 0.0;
    uint32_t OffsetReference = 0;
    double ModbusMin = 0.0;
    uint32_t ModbusMinReference = 0;
    double ModbusMax = 0.0;
    uint32_t ModbusMaxReference = 0;
    double KYRMin = 0.0;
    uint32_t KYRMinReference = 0;
    double KYRMax = 0.0;
    uint32_t KYRMaxReference = 0;
    bool SetupReg = false;
    bool ConfigWrite = true;
    QOString DefaultEnumValue;
    IRefPtr<EnumerationInfo> enumeration;
    double WriteValue = 1.0;
    QOString WriteValueText; // the array formats only
    double CheckRegister = 0.0;
    double CheckRegValue = 0.0;
    uint16_t NumberOfRegisters = 1;
    bool notAvailableCheck = false;
    uint32_t NotAvailableValue = 0xFFFFFFFF;
    bool readTimeGiven = false;
    double ReadTime = 0.0;
    uint32_t ReadTimeReference = 0;
    uint32_t ConfigValueHandle = 0;
    IRefPtr<ConfigValueInfo> configValues;
    uint32_t ConfigLabelHandle = 0;
    IRefPtr<ConfigLabelInfo> configLabels;
    IRefPtr<XLKYR::DynamicLabel> dynamicLabel;
    QOString CacheSpec; // upper case
    QOString Tag;
    bool LabeledByPlugin = false;
};

// The entry a ModbusInfo element makes.
class ModbusInfo : public TranslationInfo
{
public:
    ModbusInfo() = default;
    ModbusInfo(const ModbusInfo& other) = default;
    ModbusInfo& operator=(const ModbusInfo& other) = default;
    ~ModbusInfo() override;
};

class PluginInfo
{
public:
    PluginInfo();

    QOString AssemblyName;
    Uint32Dictionary<QOString> rules; // handle -> Tag
};

class TimeSyncValue : public RefBase
{
public:
    explicit TimeSyncValue(uint32_t format) : Format(format) {}
    ~TimeSyncValue() override;

    uint32_t Format;
};

// The device time written in the value's date-time format.
class TimeSyncTimeValue : public TimeSyncValue
{
public:
    using TimeSyncValue::TimeSyncValue;
    ~TimeSyncTimeValue() override;
};

class TimeSyncConstantValue : public TimeSyncValue
{
public:
    TimeSyncConstantValue(uint32_t format, uint16_t value) : TimeSyncValue(format), Value(value) {}
    ~TimeSyncConstantValue() override;

    uint16_t Value;
};

class TimeSyncStep
{
public:
    TimeSyncStep();

    QOString ModbusAddress;
    std::vector<IRefPtr<TimeSyncValue>> values;
};

class TimeSyncInfo
{
public:
    TimeSyncInfo();

    uint32_t TimeSyncIntervalInMinutes = 0; // holds seconds: the attribute times 60
    bool ObserveBlackouts = false;
    bool UsePlugin = false;
    std::vector<RefPtr<TimeSyncStep>> steps;
};

// Handle -> entry; the map owns the entries.
using TranslationEntries = Uint32Dictionary<TranslationInfo*>;
// Handle -> configuration handle.
using HandleExclusions = Uint32Dictionary<uint32_t>;
using AddressDictionary = QOStringDictionary<unsigned long>;

// Reads an entry table without locking.
class MapReader
{
public:
    explicit MapReader(TranslationEntries* entries) : entries_(entries) {}
    virtual ~MapReader();
    MapReader(const MapReader&) = delete;
    MapReader& operator=(const MapReader&) = delete;

    // Leaves entry untouched when the handle is absent.
    virtual bool Find(uint32_t handle, TranslationInfo*& entry);
    virtual bool Contains(uint32_t handle);
    virtual uint32_t Count();

    // The caller holds the map's lock.
    const TranslationEntries& Entries() const noexcept { return *entries_; }

protected:
    TranslationEntries& Table() const noexcept { return *entries_; }

private:
    TranslationEntries* entries_;
};

class TranslationMap : public RefBase, public MapReader, public TranslatorIdentity
{
public:
    static constexpr int32_t kLocaleNotGiven = -1;
    static constexpr int32_t kLocaleLocal = 0;
    static constexpr int32_t kLocaleLocalNoDst = 1;
    static constexpr int32_t kLocaleUtc = 2;

    TranslationMap();
    // Deletes every entry.
    ~TranslationMap() override;

    // Each holds the read lock for the call.
    bool Find(uint32_t handle, TranslationInfo*& entry) override;
    bool Contains(uint32_t handle) override;
    uint32_t Count() override;

    // True when this call prepared the map against the tree.
    bool Prepare(const IRefPtr<TranslationTree>& tree);
    void SetName(const QOString& name);
    // Merges under this map's write lock; source names the extension in messages. A
    // failure leaves what was merged before it.
    void Combine(const IRefPtr<TranslationMap>& extension, const QOString& source);
    // Address text (with ":mask" unless plain) -> handle, built on first use.
    RefPtr<AddressDictionary> GetAddressDictionary(bool plain);
    // Address text -> number of controlled registers at it.
    RefPtr<AddressDictionary> GetControlledAddressCounts();

    void Trace(const QOString& text);
    void Trace(const QOString& text, uint32_t number);

    // The device clock follows daylight saving.
    bool DaylightSaving() const noexcept;

    bool Prepared() const noexcept { return prepared_; }
    uint32_t PreparedTreeIdentity() const noexcept { return preparedTreeIdentity_; }
    const QOString& TraceName() const noexcept { return traceName_; }
    ReentrantReadersWriters& Lock() noexcept { return lock_; }

    IRefPtr<TransactionConfig> transactionConfig;
    uint32_t LowSpeedUpdateRate = 30000; // ms
    uint32_t HighSpeedUpdateRate = 10000; // ms
    bool EnableTracing = false;
    bool AutoCacheControlHandles = true;
    bool DateTimeValidation = false;
    uint32_t TimeSyncInterval = 1;
    QOString Type;
    std::vector<uint32_t> calcHandles;
    bool globalNotAvailableEnabled = false;
    uint32_t globalNotAvailableValue = 0;
    int32_t DeviceTimeLocale = kLocaleNotGiven;
    bool TimeSyncWithDST = false;
    RefPtr<PluginInfo> pluginInfo;
    RefPtr<TimeSyncInfo> timeSyncInfo;
    QOStringDictionary<IRefPtr<EnumerationInfo>> enumerations;
    QOStringDictionary<IRefPtr<ConfigLabelInfo>> configLabels;
    double fileTime = 0.0; // seconds since 1970
    HandleExclusions exclusions{163};
    HandleExclusions expandedExclusions{163};

private:
    friend class TranslationMapWriter;

    void Initialize();
    void MarkControlHandles();
    void UpdateTreeReferences(const IRefPtr<TranslationTree>& tree);
    void ExpandExclusions(const IRefPtr<TranslationTree>& tree);
    RefPtr<AddressDictionary> BuildAddressDictionary(bool plain);
    void DropAddressDictionaries();

    TranslationEntries entries_{1543};
    ReentrantReadersWriters lock_;
    CRITICAL_SECTION prepareLock_;
    // Guards the three cached references for copying and swapping.
    CRITICAL_SECTION referencesLock_;
    RefPtr<AddressDictionary> maskedAddresses_;
    RefPtr<AddressDictionary> plainAddresses_;
    RefPtr<AddressDictionary> controlledCounts_;
    bool prepared_ = false;
    uint32_t preparedTreeIdentity_ = 0;
    std::unique_ptr<Diagnostic::Trace> trace_;
    QOString traceName_ = "TranslationMap";
};

// Holds the map's write lock for its life; its reader slots do not lock again.
class TranslationMapWriter : public MapReader
{
public:
    explicit TranslationMapWriter(const IRefPtr<TranslationMap>& map);
    ~TranslationMapWriter() override;

    // The map owns the entry from now on; an entry of the same handle is deleted.
    void Insert(uint32_t handle, TranslationInfo* entry);
    // False, changing nothing, when the handle is already excluded.
    bool AddExclusion(uint32_t handle, uint32_t configHandle);

    TranslationMap& Map() const noexcept { return *map_.Get(); }

private:
    IRefPtr<TranslationMap> map_;
};
