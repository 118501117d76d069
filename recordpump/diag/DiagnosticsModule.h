// The diagnostics module (class 525): no setups, and three outputs: the query register
// and the two insert-cache registers. Its manager makes the debug log's tables.
#pragma once

#include "qodl/QODiagnostic.h"
#include "recordpump/node/RHKyrModule.h"

class RH_DiagnosticsModule : public RH_KYRModule
{
public:
    static constexpr uint32_t kClass = 525;

    explicit RH_DiagnosticsModule(const KYRPtr<ModuleObj*>& entry);
    ~RH_DiagnosticsModule() override;

    void CheckSetups() override;
    void CheckOutputs() override;
    void InputAdded(const CompleteObjectHandle&) override {}
    void InputRemoved(const CompleteObjectHandle&) override {}
    void CreateSetups() override {}
    void CreateOutputs() override;
    void Refresh() override {}

private:
    void BindOutputs(const std::vector<uint32_t>& handles);
};

// Every module, the second too, needs the level of the first to be made.
class RH_DiagnosticsManager : public RH_GenericKYRManager<RH_DiagnosticsModule>
{
public:
    explicit RH_DiagnosticsManager(const KYRPtr<ManagerObj*>& entry);
    ~RH_DiagnosticsManager() override;
};

RH_KYRManager* MakeDiagnosticsManager(const KYRPtr<ManagerObj*>& entry);

// The "diagmod" group, made on first use; its "watch_load" option.
QODiagnosticExt& DiagModDiagnostics();
bool IsWatchLoadOn();
