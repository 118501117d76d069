#include "LamHooks.h"

#include <mutex>

namespace LAM
{

namespace
{

struct HookTable
{
    std::mutex lock;
    CoordinatorHooks hooks;
};

HookTable& Table()
{
    static HookTable* const table = new HookTable;
    return *table;
}

} // namespace

void SetCoordinatorHooks(const CoordinatorHooks& hooks)
{
    HookTable& table = Table();
    const std::lock_guard<std::mutex> hold(table.lock);
    table.hooks = hooks;
}

CoordinatorHooks InstalledCoordinatorHooks()
{
    HookTable& table = Table();
    const std::lock_guard<std::mutex> hold(table.lock);
    return table.hooks;
}

bool CheckPollingDefinition()
{
    const auto hook = InstalledCoordinatorHooks().checkPollingDefinition;
    return hook ? hook() : false;
}

bool UpdatePollingControl(bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices)
{
    const auto hook = InstalledCoordinatorHooks().updatePolling;
    return hook ? hook(deviceChanged, definitionChanged, devices) : false;
}

} // namespace LAM
