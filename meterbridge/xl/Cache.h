// The last known value of every handle a device's map or modules supply, with the
// time it was set. Every entry is read and changed under the cache's recursive lock.
// Also the per-device translation record that holds a device's tree, map and cache.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <windows.h>

#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class HYPP_ModuleBase;
class PICType;
class RegisteredMemoryBlob;

namespace XLKYR
{

// Decides whether a new value replaces the current one: non-zero replaces.
class CacheValueFilter
{
public:
    virtual ~CacheValueFilter() = default;
    virtual uint8_t Filter(uint32_t deviceId, uint32_t handle, PICType* current, PICType*& newValue) = 0;
};

struct CacheValue
{
    CacheValue();
    ~CacheValue();
    CacheValue(const CacheValue&) = delete;
    CacheValue& operator=(const CacheValue&) = delete;

    // value and referenceValue live in blob when the entry owns it; an entry a module
    // points into a blob of its own has no blob.
    bool OwnsBlob() const noexcept { return blob != nullptr; }

    PICType* value = nullptr;
    PICType* referenceValue = nullptr;
    std::unique_ptr<RegisteredMemoryBlob> blob;
    HYPP_ModuleBase* writeHook = nullptr;
    CacheValueFilter* valueFilter = nullptr;
    double time = 0.0; // seconds since 1970
    uint32_t ticks = 0;
    uint32_t refreshInterval = 0; // ms, never below 5000; 0 none
    uint32_t userCount = 0;
    uint32_t flags = 0;
};

// Kept by the calculation engine, published by the diagnostics module.
struct CalculationStatistics
{
    // The start of the engine's current tick, seconds since 1970: the modules' clock.
    double LastCalcTimeStampThread = 0.0;
    uint32_t CalcThreadID = 0;
    uint32_t NumCalcThreads = 0;
    uint32_t NumDevicesThisThread = 0;
    double LastCalcPeriodThread = 0.0;
    uint32_t NumCalcSecThread = 0;
    double CalcPeriodSumThread = 0.0;
    double LastCPUTimeThread = 0.0;
    double CPUTimeTotalThread = 0.0;
    uint32_t NumSecOverflowThread = 0;
    double SecOverflowSumThread = 0.0;
    uint32_t NumWaitOverflowThread = 0;
    uint32_t NumCritEntersThread = 0;
    uint32_t NumTryEnterFailsThread = 0;
    uint32_t NumCritBlocksThread = 0;
    uint32_t DeviceID = 0;
    double LastCalcPeriodDevice = 0.0;
    double CalcPeriodSumDevice = 0.0;
    uint32_t NumCalcSecDevice = 0;
    uint32_t NumCritEntersDevice = 0;
    uint32_t NumTryEnterFailsDevice = 0;
};

// One refresh speed's completed cycles: times in seconds since 1970, periods in seconds.
struct RefreshCycleStatistics
{
    double lastTime = 0.0;
    double lastPeriod = 0.0;
    double periodSum = 0.0;
    uint32_t periodCount = 0;
    // Since the current clock hour began (reset by the diagnostics module).
    double hourPeriodSum = 0.0;
    uint32_t hourPeriodCount = 0;
};

struct RefreshStatistics
{
    RefreshCycleStatistics highSpeed;
    RefreshCycleStatistics lowSpeed;
};

class Cache : public RefBase
{
public:
    static constexpr uint32_t kPersistent = 0x100;
    static constexpr uint32_t kMinimumInterval = 5000;

    Cache();
    ~Cache() override;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }
    bool TryLock() { return TryEnterCriticalSection(&lock_) != FALSE; }
    // Entries of the lock that had to wait.
    uint32_t LockContention() const { return GetCriticalSectionContentionCount(&lock_); }

    // The caller holds the lock. True when the entry is new; the flags are ORed in
    // and a non-zero interval lowers the refresh interval.
    bool AddHandle(uint32_t handle, uint32_t flags, uint32_t interval);
    // The caller holds the lock; null when the handle has no entry.
    CacheValue* Find(uint32_t handle);
    // The caller holds the lock and looked the entry up. With a filter its byte;
    // else false when the value was equal (nothing stored), true when stored.
    bool SetValue(uint32_t handle, CacheValue* entry, PICType* value, uint32_t ticks);
    // Queues the cache for the next save of its persistent entries.
    virtual void ScheduleSave();

    // The cache's file, through the device hooks (DeviceHooks.h); without them the
    // cache has none: the name is empty, a save writes nothing, a load restores nothing.
    QOString FileName() const;
    // Writes the persistent entries; the lock is held only for the snapshot. A file
    // that cannot be written costs only the persistence.
    void Save();
    // Reads the file back into the existing persistent entries, under the lock. A
    // missing or unreadable file restores nothing.
    void Load();

    // A module's blob, freed once with the cache after the entries.
    void AdoptBlob(RegisteredMemoryBlob* blob);
    // Destroys the entry held under the handle and the blob it owned.
    CacheValue* ReplaceEntry(uint32_t handle, std::unique_ptr<CacheValue> entry);

    // How a restored value is offered to an entry's write hook as a register write
    // (method 22); the reply value, or null when the module takes the value. Set by
    // the modules' library; without it restored values are stored directly.
    using WriteOffer = PICType* (*)(HYPP_ModuleBase* module, uint32_t handle, uint32_t method, PICType* value,
                                    bool fromClient);
    static WriteOffer writeOffer;
    // Tests only: called by Save between the snapshot and the write.
    static void (*saveHook)(Cache& cache);

    size_t Entries() const noexcept { return entries_.size(); }
    uint32_t SavesScheduled() const noexcept { return savesScheduled_; }

    IRefPtr<TranslationTree> tree;
    QOString protocolName;
    uint32_t deviceId = 0;

    // Refresh bookkeeping of the translator core.
    uint32_t highSpeedDeadline = 0;
    uint32_t lowSpeedDeadline = 0;
    uint16_t workPending = 1;
    uint8_t highCycleCompleted = 0;
    uint8_t lowCycleCompleted = 0;
    uint32_t highSpeedInterval = 0;
    uint32_t lowSpeedInterval = 0;
    std::vector<uint32_t> scanList;
    std::vector<uint32_t> refreshQueue;
    std::vector<uint32_t> pendingList;

    CalculationStatistics calculationStatistics;
    RefreshStatistics refreshStatistics;

    // The event-log state of the device's modules.
    bool eventLogLocated = false;
    uint32_t eventLogHandle = 0;
    uint8_t eventCutoff = 0;

private:
    std::unordered_map<uint32_t, std::unique_ptr<CacheValue>> entries_;
    CRITICAL_SECTION lock_;
    uint32_t savesScheduled_ = 0;
    std::vector<std::unique_ptr<RegisteredMemoryBlob>> adopted_;
};

} // namespace XLKYR

// A new cache of every handle the map asks to keep, with the map's update rates.
IRefPtr<XLKYR::Cache> BuildDeviceCache(const IRefPtr<TranslationTree>& tree, const IRefPtr<TranslationMap>& map);

// The per-device translation record that outlives one host call.
struct DeviceTranslationData
{
    IRefPtr<TranslationTree> tree;
    IRefPtr<TranslationMap> map;
    IRefPtr<XLKYR::Cache> cache;
    double setupStamp = -1.0; // seconds since 1970; never taken
    uint32_t lastResponseTick = 0;
    uint32_t setupChangeCount = 0;
};

// Made on first request and kept for the life of the process.
DeviceTranslationData* GetDeviceTranslationData(uint32_t deviceId);
