/*
 * Connects the device families to the translator core. Registration first lends the core a set of
 * function hooks for cache files and logs, then adds table rows that map family names to the maker
 * functions. Each maker returns a new translator for the given device id.
 */
#include "meterbridge/devices/FamilyTranslators.h"

#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/DeviceHooks.h"
#include "meterbridge/xl/TranslatorTable.h"

IRefPtr<XL::Engine> MakeAlderTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::AlderTranslator(deviceId));
}

IRefPtr<XL::Engine> MakeBirchTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::BirchTranslator(deviceId));
}

IRefPtr<XL::Engine> MakeCedarXTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::CedarXTranslator(deviceId));
}

namespace
{

// The log hooks fetch LogBuffer::Instance() on each call instead of binding an object here, so
// lending them creates neither the log buffer nor its folder.
void LendDeviceHooks()
{
    XLKYR::DeviceHooks hooks;
    hooks.cacheFileName = &XLKYR::CacheFileName;
    hooks.writeCacheFile = &XLKYR::WriteCacheFile;
    hooks.readCacheFile = &XLKYR::ReadCacheFile;
    hooks.scheduleCacheSave = &XLKYR::CacheSaveThread::Schedule;
    hooks.stopBackgroundSaves = &XLKYR::StopBackgroundSaves;
    hooks.isLogRegister = &LogBuffer::IsLogRegister;
    hooks.readLogs = [](const QOString& protocol, uint32_t deviceId, uint32_t handle,
                        const IRefPtr<TranslationTree>& tree, PICType* request) {
        return LogBuffer::Instance()->GetLogs(protocol, deviceId, handle, tree, request);
    };
    hooks.readLogPosition = [](const QOString& protocol, uint32_t deviceId, uint32_t handle,
                               const IRefPtr<TranslationTree>& tree, PICType* request) {
        return LogBuffer::Instance()->GetLogPosition(protocol, deviceId, handle, tree, request);
    };
    // Takes the single-value overload of Append; the one for data records takes a flag and a
    // vector of values instead.
    hooks.appendLogRecord = [](const QOString& protocol, uint32_t deviceId, uint32_t handle,
                               const IRefPtr<TranslationTree>& tree, PICType* value, uint64_t recordId,
                               uint32_t channel, double time) {
        return LogBuffer::Instance()->Append(protocol, deviceId, handle, tree, value, recordId, channel, time);
    };
    XLKYR::SetDeviceHooks(hooks);
}

} // namespace

void RegisterDeviceFamilies()
{
    // Once: threads of earlier translators read the hooks while a later fixture registers again.
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    // The hooks go in before the rows, so no translator can be made through a row added here while
    // its hooks are still unset.
    LendDeviceHooks();
    // Each family has two rows, the plain name and the MODTCP name, and both lead to the same
    // maker. A new family needs both if it is to be found under either name.
    XLKYR::AddFamilyRow("Birch", MakeBirchTranslator);
    XLKYR::AddFamilyRow("BirchMODTCP", MakeBirchTranslator);
    XLKYR::AddFamilyRow("Alder", MakeAlderTranslator);
    XLKYR::AddFamilyRow("AlderMODTCP", MakeAlderTranslator);
    XLKYR::AddFamilyRow("Cedar", MakeCedarXTranslator);
    XLKYR::AddFamilyRow("CedarMODTCP", MakeCedarXTranslator);
}
