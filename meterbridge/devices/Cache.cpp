/*
 * Keeps the latest value of each handle of a device, stored in a memory blob that the handle's
 * entry owns. AddHandle makes the entry with a placeholder error value, Find looks it up, and
 * SetValue takes the found entry and swaps in a fresh blob when the value is to be replaced. These
 * methods take no lock; the caller holds it across the lookup and the use of the entry.
 */
#include "meterbridge/devices/Cache.h"

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

constexpr uint32_t kFirstBlobSize = 128;

double SecondsSince1970()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100-nanosecond steps from 1601; the constant is the distance to 1970, and
    // 1e7 steps make a second.
    return double(int64_t(ticks) - 116444736000000000LL) / 1e7;
}

// The bytes in use in the blob and every blob chained to it.
uint64_t BytesInChain(const MemoryBlob* blob)
{
    uint64_t total = 0;
    for (const MemoryBlob* b = blob; b != nullptr; b = b->NextBlob()) {
        total += b->BytesInUse();
    }
    return total;
}

} // namespace

namespace XLKYR
{

// Defined here because the header merely declares RegisteredMemoryBlob, and unique_ptr needs the
// full type to delete it.
CacheValue::CacheValue() = default;

CacheValue::~CacheValue() = default;

Cache::Cache()
{
    InitializeCriticalSection(&lock_);
    entries_.reserve(251);
    scanList.reserve(11);
    refreshQueue.reserve(11);
    pendingList.reserve(11);
}

Cache::~Cache()
{
    entries_.clear();
    DeleteCriticalSection(&lock_);
}

CacheValue* Cache::Find(uint32_t handle)
{
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second.get();
}

bool Cache::AddHandle(uint32_t handle, uint32_t flags, uint32_t interval)
{
    bool added = false;
    CacheValue* entry = Find(handle);
    if (entry == nullptr) {
        auto fresh = std::make_unique<CacheValue>();
        fresh->blob = std::make_unique<RegisteredMemoryBlob>(kFirstBlobSize);
        RegisteredMemoryBlob* blob = fresh->blob.get();
        fresh->value = new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob),
                                                MakeStringValue(blob, "No value received from device."), blob);
        entry = fresh.get();
        entries_.emplace(handle, std::move(fresh));
        added = true;
    }
    entry->flags |= flags;
    if (interval != 0) {
        // The shorter interval wins, then the floor applies: 10000 with a request for 7000 gives
        // 7000, and with a request for 2000 gives 5000.
        uint32_t chosen = entry->refreshInterval != 0 && entry->refreshInterval < interval ? entry->refreshInterval
                                                                                           : interval;
        entry->refreshInterval = chosen < kMinimumInterval ? kMinimumInterval : chosen;
    }
    return added;
}

bool Cache::SetValue(uint32_t handle, CacheValue* entry, PICType* value, uint32_t ticks)
{
    const double now = SecondsSince1970();
    bool replace = true;
    bool result = true;
    if (entry->valueFilter != nullptr) {
        const uint8_t verdict = entry->valueFilter->Filter(deviceId, handle, entry->value, value);
        replace = verdict != 0;
        result = verdict != 0;
    } else if (entry->value != nullptr && value != nullptr && !entry->value->NotEquals(*value)) {
        replace = false;
        result = false;
    }
    if (replace && value != nullptr) {
        uint64_t size = kFirstBlobSize;
        if (entry->value != nullptr && entry->blob) {
            const uint64_t used = BytesInChain(entry->blob.get());
            // Goes past the bytes in use to the next multiple of 128: 300 used bytes ask for 384,
            // and so do 256.
            size = (used / kFirstBlobSize + 1) * kFirstBlobSize;
        }
        auto blob = std::make_unique<RegisteredMemoryBlob>(size_t(size));
        PICType* copied = value->CopyToBlob(blob.get());
        // The reference value lives in the old blob, so it has to be copied before the move below
        // frees that blob.
        PICType* reference = entry->referenceValue ? entry->referenceValue->CopyToBlob(blob.get()) : nullptr;
        entry->value = copied;
        entry->referenceValue = reference;
        entry->blob = std::move(blob);
        if (entry->flags & kPersistent) {
            ScheduleSave();
        }
    }
    // Also runs when the value was equal or refused, so the time tells when a value last came in,
    // not when it changed.
    entry->ticks = ticks;
    entry->time = now;
    return result;
}

void Cache::ScheduleSave()
{
    // The save thread comes with the cache file; until then only the requests count.
    ++savesScheduled_;
}

} // namespace XLKYR
