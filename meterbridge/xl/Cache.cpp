/*
 * Keeps the last value of each handle in an entry, and saves and restores the persistent ones
 * through device hooks. A new entry starts with an exception value; SetValue then swaps in a fresh
 * blob when a value differs or a filter accepts it. Save copies under the lock and formats after
 * releasing it, while Load reads first and locks only to apply. An entry pointer stays good until
 * that entry is replaced or the cache goes. A separate process-wide registry hands out one record
 * for each device.
 */
#include "meterbridge/xl/Cache.h"

#include <unordered_map>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/xl/DeviceHooks.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

constexpr uint32_t kFirstBlobSize = 128;
constexpr size_t kScratchBlobSize = 4096;
constexpr uint32_t kFormatFlags = 8192;
constexpr int32_t kFormatPrecision = 16;
constexpr uint32_t kWriteMethod = Method::Register_write_value;

// FILETIME counts 100-nanosecond ticks from 1601, so the offset to 1970 is subtracted first;
// 116444736010000000 ticks give 1.0. The subtraction is signed, so a clock set before 1970 gives a
// negative time, not a huge one.
double SecondsSince1970()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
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

Cache::WriteOffer Cache::writeOffer = nullptr;
void (*Cache::saveHook)(Cache&) = nullptr;

Cache::~Cache()
{
    // Each entry frees only the blob it owns; a module's blobs go after the entries
    // that point into them.
    entries_.clear();
    // Cleared by hand because members are destroyed in reverse order of declaration, and adopted_
    // is declared after entries_, so its blobs would otherwise go first.
    adopted_.clear();
    DeleteCriticalSection(&lock_);
}

// Takes ownership of the blob. Null is ignored, and so is a blob already held, since several
// entries may point into one blob and a second owner would free it twice.
void Cache::AdoptBlob(RegisteredMemoryBlob* blob)
{
    if (blob == nullptr) {
        return;
    }
    for (const auto& held : adopted_) {
        if (held.get() == blob) {
            return;
        }
    }
    adopted_.emplace_back(blob);
}

CacheValue* Cache::ReplaceEntry(uint32_t handle, std::unique_ptr<CacheValue> entry)
{
    CacheValue* placed = entry.get();
    entries_[handle] = std::move(entry);
    return placed;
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
        // The shortest interval asked for wins, but not below 5000 ms: holding 20000 and asked for
        // 8000 gives 8000, and asked for 3000 gives 5000. Zero means no request and leaves the
        // interval alone.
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
        // The filter gets value by reference and can swap in another or clear it, which is why
        // null is checked again before copying.
        const uint8_t verdict = entry->valueFilter->Filter(deviceId, handle, entry->value, value);
        replace = verdict != 0;
        result = verdict != 0;
    } else if (entry->value != nullptr && value != nullptr && !entry->value->NotEquals(*value)) {
        replace = false;
        result = false;
    }
    if (replace && value != nullptr) {
        uint64_t size = kFirstBlobSize;
        const MemoryBlob* old = entry->blob ? entry->blob.get() : (entry->value ? entry->value->Blob() : nullptr);
        if (entry->value != nullptr && old != nullptr) {
            const uint64_t used = BytesInChain(old);
            // Rounds up to the next multiple of 128 above the bytes in use: 300 gives 384, and an
            // exact 256 also gives 384.
            size = (used / kFirstBlobSize + 1) * kFirstBlobSize;
        }
        auto blob = std::make_unique<RegisteredMemoryBlob>(size_t(size));
        // An entry pointing into a module's blob leaves that blob to the module.
        PICType* copied = value->CopyToBlob(blob.get());
        PICType* reference = entry->referenceValue ? entry->referenceValue->CopyToBlob(blob.get()) : nullptr;
        entry->value = copied;
        entry->referenceValue = reference;
        // Must come after both copies: the assignment frees the entry's old blob, where
        // referenceValue, and possibly the incoming value, may still live.
        entry->blob = std::move(blob);
        if (entry->flags & kPersistent) {
            ScheduleSave();
        }
    }
    // Updated even when the value was equal or refused, so the stamps tell when a value last
    // arrived, not when it last changed.
    entry->ticks = ticks;
    entry->time = now;
    return result;
}

void Cache::ScheduleSave()
{
    ++savesScheduled_;
    if (GetDeviceHooks().scheduleCacheSave != nullptr) {
        GetDeviceHooks().scheduleCacheSave(IRefPtr<Cache>(this));
    }
}

QOString Cache::FileName() const
{
    return GetDeviceHooks().cacheFileName != nullptr ? GetDeviceHooks().cacheFileName(*this) : QOString();
}

void Cache::Save()
{
    const auto write = GetDeviceHooks().writeCacheFile;
    if (write == nullptr) {
        return;
    }
    struct Snapshot
    {
        uint32_t handle;
        std::unique_ptr<RegisteredMemoryBlob> blob;
        PICType* value;
    };
    std::vector<Snapshot> taken;
    IRefPtr<TranslationTree> treeNow;
    // Only the copying happens under the lock. Each copy gets a blob of its own, so later changes
    // to the entries cannot touch it during the work below.
    Lock();
    try {
        treeNow = tree;
        for (const auto& [handle, entry] : entries_) {
            if (!(entry->flags & kPersistent) || entry->value == nullptr) {
                continue;
            }
            if (entry->referenceValue != nullptr && !entry->value->NotEquals(*entry->referenceValue)) {
                continue;
            }
            auto blob = std::make_unique<RegisteredMemoryBlob>(kScratchBlobSize);
            PICType* copy = entry->value->CopyToBlob(blob.get());
            taken.push_back({handle, std::move(blob), copy});
        }
    } catch (...) {
        // Lock and Unlock are plain calls, so a throwing copy has to release the lock here before
        // the exception goes on.
        Unlock();
        throw;
    }
    Unlock();
    if (saveHook != nullptr) {
        saveHook(*this);
    }
    if (!treeNow) {
        return;
    }
    ObjList list;
    for (const Snapshot& s : taken) {
        KYRObj* object = nullptr;
        if (!treeNow->Find(s.handle, object)) {
            continue;
        }
        auto* reg = dynamic_cast<RegisterObj*>(object);
        if (reg == nullptr) {
            continue;
        }
        // Text is set on a clone so the tree's own register is unchanged. The unique_ptr frees the
        // clone if formatting throws, until release hands it to the list.
        std::unique_ptr<KYRObj> clone(reg->Clone());
        auto* cloned = static_cast<RegisterObj*>(clone.get());
        cloned->SetValueText(s.value->FormatText(kFormatFlags, kFormatPrecision, false));
        list.Insert(s.handle, clone.release());
    }
    write(*this, list);
}

void Cache::Load()
{
    const auto read = GetDeviceHooks().readCacheFile;
    if (read == nullptr) {
        return;
    }
    std::unique_ptr<ObjList> list;
    try {
        list.reset(read(*this));
    } catch (...) {
        // A file that does not read leaves the entries at their defaults, as a missing one does.
        return;
    }
    if (!list) {
        return;
    }
    const uint32_t ticksNow = GetTickCount();
    Lock();
    try {
        for (const auto& [handle, object] : *list) {
            auto* reg = dynamic_cast<RegisterObj*>(object.get());
            CacheValue* entry = Find(handle);
            if (reg == nullptr || entry == nullptr || !(entry->flags & kPersistent)) {
                continue;
            }
            // SetValue copies what it stores, so this blob may die with each pass.
            RegisteredMemoryBlob scratch(kScratchBlobSize);
            PICType* value = nullptr;
            try {
                value = reg->MakeValue(&scratch);
            } catch (const QOXmsg&) {
                // A value the register's type no longer takes (the map changed) keeps the default.
                continue;
            }
            if (value == nullptr) {
                continue;
            }
            // A module with a write hook is offered the value first; a non-null reply is a
            // refusal, and the entry keeps what it has. An accepted value goes on to SetValue as
            // well.
            if (entry->writeHook != nullptr && writeOffer != nullptr &&
                writeOffer(entry->writeHook, handle, kWriteMethod, value, false) != nullptr) {
                continue;
            }
            SetValue(handle, entry, value, ticksNow);
        }
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
}

} // namespace XLKYR

DeviceTranslationData* GetDeviceTranslationData(uint32_t deviceId)
{
    struct Registry
    {
        CriticalSectionDR lock;
        std::unordered_map<uint32_t, DeviceTranslationData*> records;
    };
    static Registry* registry = new Registry;
    CriticalSectionDR::Acquire guard(registry->lock);
    if (registry->records.empty()) {
        registry->records.reserve(503);
    }
    // An unknown device gets a null slot, which is filled in place through the reference. The
    // guard covers this lookup only, not later use of the record's fields.
    DeviceTranslationData*& record = registry->records[deviceId];
    if (record == nullptr) {
        record = new DeviceTranslationData;
    }
    return record;
}
