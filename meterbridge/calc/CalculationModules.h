// A device's calculation modules, their factory and the engine whose threads evaluate
// them. Until the modules exist no tree object makes one and nothing is started.
#pragma once

#include <cstdint>
#include <vector>

#include "meterbridge/devices/Cache.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/RefBase.h"

class TranslationMap;

class HYPP_ModuleBase : public RefBase
{
public:
    ~HYPP_ModuleBase() override;
    virtual uint32_t Handle() const = 0;
};

class HYPP_ModuleList : public RefBase
{
public:
    ~HYPP_ModuleList() override;

    // Replaces a module of the same handle.
    void AddModule(const IRefPtr<HYPP_ModuleBase>& module);
    // Orders the modules for evaluation; false when no order exists.
    bool BuildSequence(const IRefPtr<TranslationTree>& tree);
    uint32_t Count() const noexcept { return static_cast<uint32_t>(modules_.size()); }

private:
    std::vector<IRefPtr<HYPP_ModuleBase>> modules_;
};

// The module for the handle's tree object, or null.
IRefPtr<HYPP_ModuleBase> CreateHYPPModule(uint32_t handle, const IRefPtr<XLKYR::Cache>& cache,
                                          const IRefPtr<TranslationTree>& tree);

class CalculationEngine
{
public:
    // Hands the device's modules to a calculation thread.
    static bool RegisterDevice(uint32_t deviceId, const IRefPtr<TranslationMap>& map,
                               const IRefPtr<XLKYR::Cache>& cache, const IRefPtr<TranslationTree>& tree,
                               const IRefPtr<HYPP_ModuleList>& modules);
};
