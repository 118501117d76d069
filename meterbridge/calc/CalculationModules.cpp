/*
 * Accepts a device registration by answering true, without reading the map, cache, tree or
 * modules.
 */
#include "meterbridge/calc/CalculationModules.h"

bool CalculationEngine::RegisterDevice(uint32_t, const IRefPtr<TranslationMap>&, const IRefPtr<XLKYR::Cache>&,
                                       const IRefPtr<TranslationTree>&, const IRefPtr<HYPP_ModuleList>&)
{
    return true;
}
