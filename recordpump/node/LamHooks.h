// What the server's modules call of the log coordinators and the polling control,
// which sit above this library and install themselves at start-up.
#pragma once

#include <functional>

#include "LamInterfaces.h"
#include "network/NOM.h"

namespace LAM
{

struct CoordinatorHooks
{
    // LogSchemaReference::Lookup: the process-wide schema of the text.
    std::function<IRefPtr<ILogSchema>(const QOString& dataSourceText)> lookupLogSchema;
    // LogSchemaReference::LookupOpenedLater: the schema also when its data source
    // cannot be opened now (reason says why), opened by its first use once it can.
    std::function<IRefPtr<ILogSchema>(const QOString& dataSourceText, QOString& reason)> lookupLogSchemaOpenedLater;
    // KYRTreeCoordinatorReference::Lookup.
    std::function<IRefPtr<ITreeCoordinator>(const IRefPtr<ILogSchema>& schema, const NodeManager::Reference& node)>
        lookupTreeCoordinator;
    // The constructors of the auto and the input node coordinators.
    std::function<IRefPtr<INodeCoordinator>(uint32_t module, const IRefPtr<ITreeCoordinator>& tree)>
        makeAutoNodeCoordinator;
    std::function<IRefPtr<INodeCoordinator>(uint32_t module, const IRefPtr<ITreeCoordinator>& tree)>
        makeInputNodeCoordinator;
    // PollingControlDefinition::CheckUpdate: true when the definition was reloaded.
    std::function<bool()> checkPollingDefinition;
    // PollingControl::Update: true when the polling control changed.
    std::function<bool(bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices)> updatePolling;
};

// Replaces the whole table; an empty entry is a hook not installed.
void SetCoordinatorHooks(const CoordinatorHooks& hooks);
CoordinatorHooks InstalledCoordinatorHooks();

// Without a hook no data source opens (empty), and no tree or node coordinator is
// made (QOXmsg "Log coordinators are not available").
IRefPtr<ILogSchema> LookupLogSchema(const QOString& dataSourceText);
// Without its own hook, LookupLogSchema with an empty reason.
IRefPtr<ILogSchema> LookupLogSchemaOpenedLater(const QOString& dataSourceText, QOString& reason);
IRefPtr<ITreeCoordinator> LookupTreeCoordinator(const IRefPtr<ILogSchema>& schema, const NodeManager::Reference& node);
IRefPtr<INodeCoordinator> MakeNodeCoordinator(bool automatic, uint32_t module, const IRefPtr<ITreeCoordinator>& tree);

// False without their hook.
bool CheckPollingDefinition();
bool UpdatePollingControl(bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices);

} // namespace LAM
