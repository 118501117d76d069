/*
 * Lets the server's modules call coordinator and polling code that sits above this library,
 * through function objects held in one process-wide table. A call first copies the installed table
 * under its lock and then runs the chosen hook outside it, so a slow hook does not hold up other
 * callers and a hook may itself call back in here. Replacing the table does not disturb a call
 * already under way, which works on its own copy.
 */
#include "LamHooks.h"

#include <mutex>

#include "tools/utils/QOXmsg.h"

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
    // Allocated once and not freed, so a call made during static destruction still finds the lock
    // and the hooks.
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

IRefPtr<ILogSchema> LookupLogSchema(const QOString& dataSourceText)
{
    const auto hook = InstalledCoordinatorHooks().lookupLogSchema;
    return hook ? hook(dataSourceText) : IRefPtr<ILogSchema>();
}

IRefPtr<ILogSchema> LookupLogSchemaOpenedLater(const QOString& dataSourceText, QOString& reason)
{
    // Cleared first, because the fallback reports no reason and the caller may pass in a string it
    // has used before.
    reason = QOString();
    const auto hook = InstalledCoordinatorHooks().lookupLogSchemaOpenedLater;
    return hook ? hook(dataSourceText, reason) : LookupLogSchema(dataSourceText);
}

IRefPtr<ITreeCoordinator> LookupTreeCoordinator(const IRefPtr<ILogSchema>& schema, const NodeManager::Reference& node)
{
    const auto hook = InstalledCoordinatorHooks().lookupTreeCoordinator;
    if (!hook) {
        throw QOXmsg("Log coordinators are not available");
    }
    return hook(schema, node);
}

IRefPtr<INodeCoordinator> MakeNodeCoordinator(bool automatic, uint32_t module, const IRefPtr<ITreeCoordinator>& tree)
{
    const CoordinatorHooks hooks = InstalledCoordinatorHooks();
    const auto& hook = automatic ? hooks.makeAutoNodeCoordinator : hooks.makeInputNodeCoordinator;
    if (!hook) {
        throw QOXmsg("Log coordinators are not available");
    }
    return hook(module, tree);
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
