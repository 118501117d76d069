#include "recordpump/diag/DiagnosticsHooks.h"

#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/PollingControl.h"
#include "recordpump/diag/ClientOptions.h"
#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagnosticsModule.h"
#include "recordpump/diag/LogMonitor.h"
#include "recordpump/diag/TableCursors.h"
#include "recordpump/node/FeatureManager.h"

namespace
{
bool NodePollingDisabled(const QOString& node)
{
    IRefPtr<IPollingControl> control = CurrentPollingControl();
    return control && control->PollingDisabledNodes().Contains(node);
}
} // namespace

void InstallDiagnosticsHooks()
{
    RH_DiagMod::SetCursorMaker(RH_DiagMod::MakeTableCursor);
    RH_DiagMod::PollingQueries polling;
    polling.nodeDisabled = NodePollingDisabled;
    RH_DiagMod::SetPollingQueries(polling);
    RH_FeatureManager::SetManagerMaker(RH_DiagnosticsModule::kClass, MakeDiagnosticsManager);
    RH_FeatureManager::SetManagerMaker(RH_DiagMod::LogMonitorModule::kClass, RH_DiagMod::MakeLogMonitorManager);
    SetClientDiagnosticOptionsHook(AddClientDiagnosticOptions);
}
