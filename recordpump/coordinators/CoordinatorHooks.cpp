/*
 * Connects the LAM hook table to this library's coordinators through small captureless functions.
 * The lookups give out schemas and tree coordinators as LAM interfaces; the hooks that take such
 * an interface back cast it to this library's class and throw when it is another. The assignments
 * work on a local copy, so they take effect when the table is set at the end.
 */
#include "CoordinatorHooks.h"

#include "AutoNodeCoordinator.h"
#include "InputNodeCoordinator.h"
#include "KYRTreeCoordinator.h"
#include "LogSchema.h"
#include "PollingControl.h"
#include "recordpump/node/LamHooks.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// The node coordinators need this library's own tree coordinator.
IRefPtr<KYRTreeCoordinator> OwnTree(const IRefPtr<LAM::ITreeCoordinator>& tree)
{
    // The cast gives null both for an empty reference and for another implementation, so one test
    // covers the two.
    auto* own = dynamic_cast<KYRTreeCoordinator*>(tree.Get());
    if (own == nullptr) {
        throw QOXmsg("No tree coordinator for the node");
    }
    return IRefPtr<KYRTreeCoordinator>(own);
}

} // namespace

void InstallCoordinatorHooks()
{
    // Starts from the installed table so that entries not assigned below keep their values.
    LAM::CoordinatorHooks hooks = LAM::InstalledCoordinatorHooks();
    hooks.lookupLogSchema = [](const QOString& text) -> IRefPtr<LAM::ILogSchema> {
        return LogSchemaReference::Lookup(text);
    };
    hooks.lookupLogSchemaOpenedLater = [](const QOString& text, QOString& reason) -> IRefPtr<LAM::ILogSchema> {
        return LogSchemaReference::LookupOpenedLater(text, reason);
    };
    hooks.lookupTreeCoordinator = [](const IRefPtr<LAM::ILogSchema>& schema,
                                     const NodeManager::Reference& node) -> IRefPtr<LAM::ITreeCoordinator> {
        // An empty schema and one of a foreign class both end in the throw below, before the
        // lookup is reached.
        const IRefPtr<LogSchemaReference> reference(dynamic_cast<LogSchemaReference*>(schema.Get()));
        if (!reference) {
            throw QOXmsg("Tree coordinator without an open data source");
        }
        return KYRTreeCoordinatorReference::Lookup(reference, node);
    };
    hooks.makeAutoNodeCoordinator = [](uint32_t, const IRefPtr<LAM::ITreeCoordinator>& tree) {
        return IRefPtr<LAM::INodeCoordinator>(new AutoNodeCoordinator(OwnTree(tree)));
    };
    hooks.makeInputNodeCoordinator = [](uint32_t, const IRefPtr<LAM::ITreeCoordinator>& tree) {
        return IRefPtr<LAM::INodeCoordinator>(new InputNodeCoordinator(OwnTree(tree)));
    };
    hooks.checkPollingDefinition = [] { return PollingControlDefinition::CheckUpdate(); };
    hooks.updatePolling = [](bool deviceChanged, bool definitionChanged, const RefPtr<NOMDeviceMap>& devices) {
        return PollingControl::Update(deviceChanged, definitionChanged, devices);
    };
    LAM::SetCoordinatorHooks(hooks);
    SetPollingControlSource(&PollingControl::Source);
}
