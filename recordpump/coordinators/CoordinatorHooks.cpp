#include "CoordinatorHooks.h"

#include "LogSchema.h"
#include "PollingControl.h"
#include "recordpump/node/LamHooks.h"

void InstallCoordinatorHooks()
{
    LAM::CoordinatorHooks hooks = LAM::InstalledCoordinatorHooks();
    hooks.lookupLogSchema = [](const QOString& text) -> IRefPtr<LAM::ILogSchema> {
        return LogSchemaReference::Lookup(text);
    };
    hooks.checkPollingDefinition = [] { return PollingControlDefinition::CheckUpdate(); };
    hooks.updatePolling = [](bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices) {
        return PollingControl::Update(deviceChanged, definitionChanged, devices);
    };
    LAM::SetCoordinatorHooks(hooks);
    SetPollingControlSource(&PollingControl::Source);
}
