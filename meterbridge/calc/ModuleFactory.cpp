#include "kyr/objects/KYRObj.h"
#include "meterbridge/calc/ModuleClasses.h"

namespace
{

HYPP_ModuleBase* NewModule(uint32_t classCode)
{
    switch (classCode) {
    case 511:
        return new HYPP_MinModule;
    case 512:
        return new HYPP_MaxModule;
    case 513:
        return new HYPP_SetpointModule;
    case 518:
        return new HYPP_PerModule;
    case 520:
        return new HYPP_CounterModule;
    case 521:
        return new HYPP_AndModule;
    case 525:
        return new HYPP_DiaModule;
    case 537:
        return new HYPP_DreModule;
    case 544:
        return new HYPP_EPuModule;
    case 545:
        return new HYPP_EBvModule;
    case 546:
        return new HYPP_ENvModule;
    case 567:
        return new HYPP_FbkModule;
    case 592:
        return new HYPP_AvgModule;
    case 626:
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
    if (described->inputs) {
        module->inputs = *described->inputs;
    }
    if (described->setups) {
        module->setups = *described->setups;
    }
    if (described->outputs) {
        module->outputs = *described->outputs;
    }
    if (!module->ValidateConfiguration(tree) || !module->ReadSetup(tree)) {
        return nullptr;
    }
    return module;
}
