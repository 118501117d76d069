#include "meterbridge/xl/DeviceHooks.h"

namespace XLKYR
{

namespace
{

DeviceHooks& Hooks()
{
    static DeviceHooks hooks;
    return hooks;
}

} // namespace

void SetDeviceHooks(const DeviceHooks& hooks)
{
    Hooks() = hooks;
}

const DeviceHooks& GetDeviceHooks()
{
    return Hooks();
}

} // namespace XLKYR
