// How a device's value cache is first filled: every handle its map asks to keep, with
// the references those entries need and the inputs of its calculation modules.
#include <cstdint>

#include "kyr/objects/KYRReg.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/xl/Cache.h"

namespace
{

class CacheBuilder
{
public:
    CacheBuilder(const IRefPtr<TranslationTree>& tree, TranslationMap& map, XLKYR::Cache& cache)
        : tree_(tree), map_(map), cache_(cache)
    {
    }

    void AddReferences(const TranslationInfo& entry)
    {
        const uint32_t references[] = {entry.ScaleReference,     entry.MultiplierReference, entry.OffsetReference,
                                       entry.ModbusMinReference, entry.ModbusMaxReference,  entry.KYRMinReference,
                                       entry.KYRMaxReference,    entry.ConfigValueHandle,   entry.ConfigLabelHandle};
        for (uint32_t handle : references) {
            if (handle != 0) {
                AddHandle(handle, 0x10);
            }
        }
        if (!entry.CacheSpec.IsEmpty() || entry.SetupReg) {
            AddHandle(entry.KYRHandle, 0);
        }
    }

    void AddInput(uint32_t handle)
    {
        if (ParentIsCalculation(handle)) {
            return;
        }
        Locked([&] {
            if (cache_.AddHandle(handle, 0x20, map_.HighSpeedUpdateRate)) {
                cache_.scanList.push_back(handle);
            }
        });
    }

private:
    void AddHandle(uint32_t handle, uint32_t flags)
    {
        flags |= 0x40;
        TranslationInfo* const* found = map_.Entries().Find(handle);
        if (found != nullptr) {
            const TranslationInfo& entry = **found;
            if (entry.CacheSpec.Contains("S") || entry.SetupReg) {
                flags |= 0x111;
            }
            if (entry.CacheSpec.Contains("D")) {
                flags |= 0x4;
                if ((flags & 0x1) == 0) {
                    flags |= 0x8;
                }
            }
            if (entry.CacheSpec.Contains("C")) {
                flags |= 0x14;
            }
        } else {
            KYRObj* object = nullptr;
            if (tree_ && tree_->Find(handle, object)) {
                if (IsCalculation(object->parent)) {
                    return;
                }
                flags |= 0x10;
            }
        }
        bool added = false;
        Locked([&] { added = cache_.AddHandle(handle, flags, map_.LowSpeedUpdateRate); });
        if (added) {
            if (found != nullptr) {
                AddReferences(**found);
            }
            Locked([&] { cache_.scanList.push_back(handle); });
        }
    }

    bool IsCalculation(uint32_t handle) const
    {
        for (uint32_t calculation : map_.calcHandles) {
            if (calculation == handle) {
                return true;
            }
        }
        return false;
    }

    bool ParentIsCalculation(uint32_t handle) const
    {
        KYRObj* object = nullptr;
        return tree_ && tree_->Find(handle, object) && IsCalculation(object->parent);
    }

    template <class Fn>
    void Locked(Fn&& fn)
    {
        cache_.Lock();
        try {
            fn();
        } catch (...) {
            cache_.Unlock();
            throw;
        }
        cache_.Unlock();
    }

    const IRefPtr<TranslationTree>& tree_;
    TranslationMap& map_;
    XLKYR::Cache& cache_;
};

} // namespace

IRefPtr<XLKYR::Cache> BuildDeviceCache(const IRefPtr<TranslationTree>& tree, const IRefPtr<TranslationMap>& map)
{
    IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache);
    ReadHold hold(map->Lock());
    CacheBuilder builder(tree, *map, *cache);
    for (const auto& slot : map->Entries()) {
        builder.AddReferences(*slot.value);
    }
    for (uint32_t calculation : map->calcHandles) {
        KYRObj* object = nullptr;
        if (!tree || !tree->Find(calculation, object)) {
            continue;
        }
        auto* module = dynamic_cast<ModuleObj*>(object);
        if (module == nullptr || !module->inputs) {
            continue;
        }
        for (const CompleteObjectHandle& input : *module->inputs) {
            builder.AddInput(input.handle);
        }
    }
    cache->highSpeedInterval = map->HighSpeedUpdateRate;
    cache->lowSpeedInterval = map->LowSpeedUpdateRate;
    return cache;
}
