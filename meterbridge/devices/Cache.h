// The last known value of every handle a device's map or modules supply, with the
// time it was set. Every entry is read and changed under the cache's recursive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <windows.h>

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

    // value and referenceValue live in blob.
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

struct CalculationStatistics
{
    // The start of the engine's current tick, seconds since 1970: the modules' clock.
    double tickStart = 0.0;
};

struct RefreshStatistics
{
    uint32_t highSpeedCycles = 0;
    uint32_t lowSpeedCycles = 0;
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
};

} // namespace XLKYR
