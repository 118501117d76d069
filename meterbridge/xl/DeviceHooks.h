// What the device families' library lends the translator core: the value caches'
// files and their background saves, and the log buffer. Set by its registration while
// the plug-in loads, before any host call. Unset, the core serves every device as one
// with no cache file and no logs.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class ObjList;
class PICType;
class TranslationTree;

namespace XLKYR
{

class Cache;

struct DeviceHooks
{
    // <base>/translators/cache/<protocol>.<device ID>.cache.kyr
    QOString (*cacheFileName)(const Cache& cache) = nullptr;
    // Replaces the cache's file with the registers given, each holding its value as text.
    void (*writeCacheFile)(const Cache& cache, const ObjList& registers) = nullptr;
    // The registers of the cache's file; null, or a throw, when it is missing or unreadable.
    ObjList* (*readCacheFile)(const Cache& cache) = nullptr;
    // Queues the cache for its next save in the background.
    void (*scheduleCacheSave)(const IRefPtr<Cache>& cache) = nullptr;
    // Ends the background saves before the library goes away, saving what is queued.
    void (*stopBackgroundSaves)() = nullptr;

    // A data-log or event-log register of the tree.
    bool (*isLogRegister)(uint32_t handle, const IRefPtr<TranslationTree>& tree) = nullptr;
    // Methods 21 and 40 of a log register, made in the request's blob.
    PICType* (*readLogs)(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                         const IRefPtr<TranslationTree>& tree, PICType* request) = nullptr;
    PICType* (*readLogPosition)(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                                const IRefPtr<TranslationTree>& tree, PICType* request) = nullptr;
    // An event record; record ID 0 or channel 0: no ID.
    bool (*appendLogRecord)(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                            const IRefPtr<TranslationTree>& tree, PICType* value, uint64_t recordId, uint32_t channel,
                            double time) = nullptr;
};

// Not locked: called before any host call.
void SetDeviceHooks(const DeviceHooks& hooks);
const DeviceHooks& GetDeviceHooks();

} // namespace XLKYR
