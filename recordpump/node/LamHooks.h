// What the server's modules call of the log coordinators and the polling control,
// which sit above this library and install themselves at start-up.
#pragma once

#include <functional>

#include "network/NOM.h"

namespace LAM
{

struct CoordinatorHooks
{
    // PollingControlDefinition::CheckUpdate: true when the definition was reloaded.
    std::function<bool()> checkPollingDefinition;
    // PollingControl::Update: true when the polling control changed.
    std::function<bool(bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices)> updatePolling;
};

// Replaces the whole table; an empty entry is a hook not installed.
void SetCoordinatorHooks(const CoordinatorHooks& hooks);
CoordinatorHooks InstalledCoordinatorHooks();

// False without their hook.
bool CheckPollingDefinition();
bool UpdatePollingControl(bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices);

} // namespace LAM
