#include "meterbridge/calc/CalculationModules.h"

HYPP_ModuleBase::~HYPP_ModuleBase() = default;
HYPP_ModuleList::~HYPP_ModuleList() = default;

void HYPP_ModuleList::AddModule(const IRefPtr<HYPP_ModuleBase>& module)
{
    if (!module) {
        return;
    }
    for (IRefPtr<HYPP_ModuleBase>& held : modules_) {
        if (held->Handle() == module->Handle()) {
            held = module;
            return;
        }
    }
    modules_.push_back(module);
}

bool HYPP_ModuleList::BuildSequence(const IRefPtr<TranslationTree>&)
{
    return modules_.empty();
}

IRefPtr<HYPP_ModuleBase> CreateHYPPModule(uint32_t, const IRefPtr<XLKYR::Cache>&, const IRefPtr<TranslationTree>&)
{
    return nullptr;
}

bool CalculationEngine::RegisterDevice(uint32_t, const IRefPtr<TranslationMap>&, const IRefPtr<XLKYR::Cache>&,
                                       const IRefPtr<TranslationTree>&, const IRefPtr<HYPP_ModuleList>&)
{
    return true;
}
