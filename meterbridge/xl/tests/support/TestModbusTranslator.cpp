/*
 * Keeps the default sync interval and clock register in function-local statics that tests change
 * through the returned references. PerformTimeSync reads the register when it queues the clock
 * write, so a change affects later syncs.
 */
#include "support/TestModbusTranslator.h"

#include <cmath>
#include <memory>

#include <windows.h>

#include "tools/utils/TimeConversion.h"

namespace XLKYR
{

TestModbusTranslator::TestModbusTranslator(uint32_t deviceId) : ModbusTranslator(deviceId)
{
    SetDeviceState(DeviceStateRegistry::FindOrInsert(deviceId, [] { return std::make_unique<ModbusDeviceState>(); }));
}

TestModbusTranslator::~TestModbusTranslator() = default;

uint32_t& TestModbusTranslator::Interval()
{
    static uint32_t interval = 3600;
    return interval;
}

QOString& TestModbusTranslator::ClockRegister()
{
    // The string is allocated once and not freed, so the reference stays valid until the process
    // ends.
    static QOString* address = new QOString("400100");
    return *address;
}

bool TestModbusTranslator::PerformTimeSync(const IRefPtr<XL::Transaction>&, IRefPtr<XL::Transaction>& sub)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const auto seconds = static_cast<uint32_t>(std::floor(SecondsFromFileTime(now)));
    // High word first: 0x12345678 seconds become 0x1234, then 0x5678. The casts drop the upper
    // bits.
    const uint16_t words[2] = {static_cast<uint16_t>(seconds >> 16), static_cast<uint16_t>(seconds)};
    RequireModbusTransaction(sub).AddValueWriteRequest(ClockRegister(), 36, words, 2, false);
    return true;
}

bool TestModbusTranslator::TimeSyncSucceeded(XL::Request* request, XL::Response* response)
{
    return ModbusTranslator::TimeSyncSucceeded(request, response);
}

bool TestModbusTranslator::TimeSyncWithDst()
{
    IRefPtr<TranslationMap> map = GetMap();
    return map && map->DaylightSaving();
}

} // namespace XLKYR
