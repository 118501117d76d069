// The value caches' files and the thread that saves them in the background: what
// this library lends the translator core's caches (XLKYR::DeviceHooks).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "meterbridge/devices/SaveThread.h"
#include "meterbridge/xl/Cache.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class ObjList;

namespace XLKYR
{

// Saves the queued caches in the background, each device at most once a pass.
class CacheSaveThread : public devices_detail::BatchSaveThread
{
public:
    // The process's thread, made on first use; null once stopped.
    static IRefPtr<CacheSaveThread> Instance();
    // Queues the cache; after the stop the cache is saved at once.
    static void Schedule(const IRefPtr<Cache>& cache);
    // Before the library goes away: one last pass at once, then the thread ends
    // (waited for at most 5000 ms). Later queueings save inline.
    static void Stop();
    // Tests only: after Stop, the next use makes a new thread.
    static void AllowRestartForTesting();

    // The newer queueing of a device replaces the older.
    void Queue(const IRefPtr<Cache>& cache);

    CacheSaveThread() = default;

protected:
    void Pass() override;

private:
    std::unordered_map<uint32_t, IRefPtr<Cache>> pending_;
};

// Ends the background save threads before the library is unloaded.
void StopBackgroundSaves();

// <base>/translators/cache/<protocol>.<device ID>.cache.kyr
QOString CacheFileName(const Cache& cache);
// The registers as a tree file, through a temporary file; a file that cannot be
// written costs only the persistence.
void WriteCacheFile(const Cache& cache, const ObjList& registers);
// The registers of the cache's file; null or a throw when it is missing or unreadable.
ObjList* ReadCacheFile(const Cache& cache);

} // namespace XLKYR
