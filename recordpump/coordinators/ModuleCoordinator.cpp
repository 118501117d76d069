/*
 * Remembers the setup count of a module and whether its description must be read again. The dirty
 * flag is atomic and can be set without the node lock, while the count is guarded by that lock.
 */
#include "ModuleCoordinator.h"

#include <string>

#include "kyr/objects/KYRObj.h"

ModuleCoordinator::ModuleCoordinator(uint32_t handle, KYRCoordinator* parent) : KYRCoordinator(handle, parent)
{
}

ModuleCoordinator::~ModuleCoordinator() = default;

bool ModuleCoordinator::IsSetupUnchanged(uint32_t setupCount)
{
    const CriticalSectionDR::Acquire node(GetLock());
    // Dirty overrides an equal count: with 7 stored and clean, 7 is unchanged and 8 is not; after
    // MarkDirty, 7 is not either.
    return !dirty_.load() && setupCount == setupCount_;
}

bool ModuleCoordinator::IsDirty()
{
    return dirty_.load();
}

void ModuleCoordinator::MarkDirty()
{
    dirty_.store(true);
}

void ModuleCoordinator::MarkClean()
{
    dirty_.store(false);
}

const ModuleObj* ModuleCoordinator::FindModule(const ObjList* objects)
{
    // The cast gives null for a missing object and for one of another class, so both end in the
    // same exception.
    const ModuleObj* description = dynamic_cast<const ModuleObj*>(FindObject(objects));
    if (description == nullptr) {
        throw DefnException(QOString((std::to_string(GetHandle()) + " is not a module in tree.").c_str()));
    }
    return description;
}

void ModuleCoordinator::SetSetupCount(uint32_t setupCount)
{
    const CriticalSectionDR::Acquire node(GetLock());
    setupCount_ = setupCount;
}

uint32_t ModuleCoordinator::GetSetupCount()
{
    const CriticalSectionDR::Acquire node(GetLock());
    return setupCount_;
}
