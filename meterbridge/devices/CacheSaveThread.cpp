#include "meterbridge/devices/CacheSaveThread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kyr/objects/ObjList.h"
#include "meterbridge/devices/DeviceFiles.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/XMLKYRTree.h"

namespace XLKYR
{

QOString CacheFileName(const Cache& cache)
{
    static const std::string folder = devices_detail::PluginFolder("translators/cache/");
    char name[32];
    std::snprintf(name, sizeof(name), ".%u.cache.kyr", cache.deviceId);
    return QOString(folder.c_str()) + cache.protocolName + name;
}

void WriteCacheFile(const Cache& cache, const ObjList& registers)
{
    IXMLDOMDocument2Ptr document = WriteXMLKYRTree(registers);
    if (!document) {
        return;
    }
    const std::string path(CacheFileName(cache).View());
    devices_detail::ReplaceFile(
        path, [&](const std::string& temporary) { return SUCCEEDED(document->save(_variant_t(temporary.c_str()))); });
}

ObjList* ReadCacheFile(const Cache& cache)
{
    return LoadXMLKYRTree(CacheFileName(cache));
}

namespace
{

devices_detail::SaveThreadSlot<CacheSaveThread>& Slot()
{
    static auto* slot = new devices_detail::SaveThreadSlot<CacheSaveThread>;
    return *slot;
}

} // namespace

IRefPtr<CacheSaveThread> CacheSaveThread::Instance()
{
    return Slot().Get();
}

void CacheSaveThread::Schedule(const IRefPtr<Cache>& cache)
{
    IRefPtr<CacheSaveThread> thread = Instance();
    if (thread) {
        thread->Queue(cache);
        return;
    }
    // After the stop the save runs here, and fails as quietly as on the thread.
    try {
        cache->Save();
    } catch (...) {
        // The values stay in memory; only their persistence is lost.
    }
}

void CacheSaveThread::Queue(const IRefPtr<Cache>& cache)
{
    EnterCriticalSection(&lock_);
    pending_[cache->deviceId] = cache;
    LeaveCriticalSection(&lock_);
    Wake();
}

void CacheSaveThread::Stop()
{
    Slot().Stop("cache");
}

void CacheSaveThread::AllowRestartForTesting()
{
    Slot().AllowRestart();
}

void CacheSaveThread::Pass()
{
    std::unordered_map<uint32_t, IRefPtr<Cache>> local;
    EnterCriticalSection(&lock_);
    local.swap(pending_);
    LeaveCriticalSection(&lock_);
    for (auto& [id, cache] : local) {
        try {
            // Save holds the cache lock for its snapshot only, so the write does not
            // stall the translator or the calculation thread.
            cache->Save();
        } catch (...) {
            // The values stay in memory and the next change queues the cache again;
            // the other caches of the pass are still saved.
        }
    }
}

void StopBackgroundSaves()
{
    CacheSaveThread::Stop();
    StopLogBufferSaves();
}

} // namespace XLKYR

void devices_detail::StopSavesAtExit()
{
    static const bool registered = (std::atexit([] { XLKYR::StopBackgroundSaves(); }), true);
    (void)registered;
}
