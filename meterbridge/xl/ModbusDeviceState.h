// What a Modbus device keeps across host calls: its setup-change counter, the time of
// its last clock setting and the reset being checked; one record per device ID for the
// life of the process, shared by every call for that device. The families derive
// their own records from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "tools/utils/CriticalSectionDR.h"

class ModbusDeviceState
{
public:
    ModbusDeviceState() = default;
    ModbusDeviceState(const ModbusDeviceState&) = delete;
    ModbusDeviceState& operator=(const ModbusDeviceState&) = delete;
    virtual ~ModbusDeviceState();

    std::atomic<uint32_t> setupChangeCount{0};
    // Seconds since 1970 (UTC); 0: never.
    std::atomic<int64_t> lastTimeSync{0};

    // The reset check below is read and written under this lock.
    CriticalSectionDR resetLock;
    int32_t checkAttempts = 0;
    double checkExpectedValue = 0.0;
    // A register address as a number, such as 400123.
    double checkRegister = 0.0;
};

class DeviceStateRegistry
{
public:
    using Factory = std::function<std::unique_ptr<ModbusDeviceState>()>;

    // Null when the device has no record yet.
    static ModbusDeviceState* Find(uint32_t deviceId);
    // The device's record, made by the factory under the table's lock when there is
    // none, so that of two first calls one makes it and both get it. A factory that
    // makes nothing leaves the table unchanged and gives null.
    static ModbusDeviceState* FindOrInsert(uint32_t deviceId, const Factory& make);
    // Tests only: destroys the device's record, so that the device starts again as one
    // never seen; no translator of the device may be alive.
    static void ForgetForTesting(uint32_t deviceId);
};
