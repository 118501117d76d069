/*
 * Builds a ready module from its description in the translation tree. The handle is looked up
 * there, its class code selects the concrete class, and the description's input, setup and output
 * lists are handed over before the module checks its configuration and reads its setup. A failure
 * at any step gives a null pointer, so a caller must test the result before using it.
 */
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "meterbridge/calc/ModuleClasses.h"

namespace
{

// Returns a bare object with no handle, cache or lists yet; a class code without a case gives
// null, which the caller turns into its own null result.
HYPP_ModuleBase* NewModule(uint32_t classCode)
{
    switch (classCode) {
    case ClassId::Minimum_Module:
        return new HYPP_MinModule;
    case ClassId::Maximum_Module:
        return new HYPP_MaxModule;
    case ClassId::Setpoint_Module:
        return new HYPP_SetpointModule;
    case ClassId::PeriodicTimer_Module:
        return new HYPP_PerModule;
    case ClassId::Counter_Module:
        return new HYPP_CounterModule;
    case ClassId::AndOr_Module:
        return new HYPP_AndModule;
    case ClassId::Diagnostics_Module:
        return new HYPP_DiaModule;
    case ClassId::DataRecorder_Module:
        return new HYPP_DreModule;
    case ClassId::ExternalPulse_Module:
        return new HYPP_EPuModule;
    case ClassId::ExternalBoolean_Module:
        return new HYPP_EBvModule;
    case ClassId::ExternalNumeric_Module:
        return new HYPP_ENvModule;
    case ClassId::Feedback_Module:
        return new HYPP_FbkModule;
    case ClassId::Averaging_Module:
        return new HYPP_AvgModule;
    case ClassId::ChangeOfValue_Module:
        return new HYPP_ChangeOfValueModule;
    default:
        return nullptr;
    }
}

} // namespace

IRefPtr<HYPP_ModuleBase> CreateHYPPModule(uint32_t handle, const IRefPtr<XLKYR::Cache>& cache,
                                          const IRefPtr<TranslationTree>& tree)
{
    KYRObj* object = nullptr;
    if (!tree || !cache || !tree->Find(handle, object)) {
        return nullptr;
    }
    auto* described = dynamic_cast<ModuleObj*>(object);
    if (described == nullptr) {
        return nullptr;
    }
    IRefPtr<HYPP_ModuleBase> module(NewModule(described->classId));
    if (!module) {
        return nullptr;
    }
    module->handle = handle;
    module->cache = cache;
    // A list missing from the description leaves the module's own member as constructed.
    if (described->inputs) {
        module->inputs = *described->inputs;
    }
    if (described->setups) {
        module->setups = *described->setups;
    }
    if (described->outputs) {
        module->outputs = *described->outputs;
    }
    // Validation comes first and short-circuits, so ReadSetup never runs on a refused
    // configuration.
    if (!module->ValidateConfiguration(tree) || !module->ReadSetup(tree)) {
        return nullptr;
    }
    return module;
}
