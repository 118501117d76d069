// The coordinator of one module of a node's tree: whether its description must be
// read again, and the setup count it was last taken over at.
#pragma once

#include <atomic>
#include <cstdint>

#include "KYRCoordinator.h"

class ModuleObj;

class ModuleCoordinator : public KYRCoordinator
{
public:
    // Dirty, setup count 0.
    ModuleCoordinator(uint32_t handle, KYRCoordinator* parent);
    ~ModuleCoordinator() override;

    // Under the node lock: not dirty and the count equals the stored one.
    virtual bool IsSetupUnchanged(uint32_t setupCount);
    virtual bool IsDirty();
    virtual void MarkDirty();
    virtual void MarkClean();
    // The module of this handle; DefnException when absent or not a module.
    virtual const ModuleObj* FindModule(const ObjList* objects);

    // Under the node lock.
    void SetSetupCount(uint32_t setupCount);
    uint32_t GetSetupCount();

private:
    std::atomic<bool> dirty_{true};
    uint32_t setupCount_ = 0;
};
