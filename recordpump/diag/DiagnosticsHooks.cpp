/*
 * Hands function pointers to the query register, the polling queries, the feature manager and the
 * client diagnostics, so that those parts can call the diagnostics code without naming it.
 */
#include "recordpump/diag/DiagnosticsHooks.h"

#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/coordinators/PollingControl.h"
#include "recordpump/diag/ClientOptions.h"
#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagnosticsModule.h"
#include "recordpump/diag/LogMonitor.h"
#include "recordpump/diag/TableCursors.h"
#include "recordpump/node/FeatureManager.h"

void InstallDiagnosticsHooks()
{
    // Until this is set, DBRegister::Query refuses even a well-formed query as an unknown table.
    RH_DiagMod::SetCursorMaker(RH_DiagMod::MakeTableCursor);
    RH_DiagMod::PollingQueries polling;
    polling.nodeDisabled = PollingControl::IsNodePollingDisabled;
    polling.recorderDisabled = PollingControl::IsRecorderDisabled;
    RH_DiagMod::SetPollingQueries(polling);
    RH_FeatureManager::SetManagerMaker(RH_DiagnosticsModule::kClass, MakeDiagnosticsManager);
    RH_FeatureManager::SetManagerMaker(RH_DiagMod::LogMonitorModule::kClass, RH_DiagMod::MakeLogMonitorManager);
    SetClientDiagnosticOptionsHook(AddClientDiagnosticOptions);
}
