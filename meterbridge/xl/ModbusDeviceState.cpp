/*
 * Keeps one record per device ID in a process-wide table, with lookups, inserts and removals made
 * under one lock. The lock covers the table only: callers use the returned pointer after it is
 * released, so records stay allocated.
 */
#include "meterbridge/xl/ModbusDeviceState.h"

#include <unordered_map>

namespace
{

CriticalSectionDR& TableLock()
{
    // Allocated and never deleted, so threads still running during process exit find a live lock.
    static CriticalSectionDR* lock = new CriticalSectionDR();
    return *lock;
}

// Records live until the process ends: translators of other threads may hold them.
std::unordered_map<uint32_t, ModbusDeviceState*>& Table()
{
    static auto* table = new std::unordered_map<uint32_t, ModbusDeviceState*>(503);
    return *table;
}

} // namespace

ModbusDeviceState::~ModbusDeviceState() = default;

ModbusDeviceState* DeviceStateRegistry::Find(uint32_t deviceId)
{
    CriticalSectionDR::Acquire held(TableLock());
    const auto found = Table().find(deviceId);
    return found != Table().end() ? found->second : nullptr;
}

ModbusDeviceState* DeviceStateRegistry::FindOrInsert(uint32_t deviceId, const Factory& make)
{
    CriticalSectionDR::Acquire held(TableLock());
    const auto found = Table().find(deviceId);
    if (found != Table().end()) {
        return found->second;
    }
    // Runs with the table locked, so a slow factory holds up lookups for every device.
    std::unique_ptr<ModbusDeviceState> made = make();
    if (!made) {
        return nullptr;
    }
    ModbusDeviceState* state = made.release();
    Table().emplace(deviceId, state);
    return state;
}

void DeviceStateRegistry::ForgetForTesting(uint32_t deviceId)
{
    CriticalSectionDR::Acquire held(TableLock());
    const auto found = Table().find(deviceId);
    if (found != Table().end()) {
        delete found->second;
        Table().erase(found);
    }
}
