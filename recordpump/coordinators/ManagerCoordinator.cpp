/*
 * Passes tree updates, suspension and dirtiness from a manager down to the coordinators of its
 * modules. The module map is read and changed under the node lock, while updates work from a
 * copied list of handles and look each one up again, so modules may come and go in between.
 * Modules that an update neither delivers nor was asked for are gathered and requested together
 * from the node manager.
 */
#include "ManagerCoordinator.h"

#include <sstream>

#include "KYRTreeCoordinator.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/SystemLog.h"

// The null parent makes this the root of the chain, which is why GetTreeCoordinator is answered
// from tree_ here.
ManagerCoordinator::ManagerCoordinator(uint32_t handle, const IRefPtr<KYRTreeCoordinator>& tree)
    : ModuleCoordinator(handle, nullptr), tree_(tree)
{
}

ManagerCoordinator::~ManagerCoordinator()
{
    // The module coordinators' destructors may still reach the tree through this one.
    modules_.clear();
    tree_.Reset();
}

KYRTreeCoordinator* ManagerCoordinator::GetTreeCoordinator()
{
    if (!tree_) {
        throw Exception("Manager coordinator without a tree coordinator");
    }
    return tree_.Get();
}

void ManagerCoordinator::Update(const ObjList* objects, const RequestedObjects* requested,
                                const RequestedObjects* passThrough)
{
    try {
        if (!IsActive()) {
            return;
        }
        // Throws when the objects do not hold this manager as a module; the handler at the end of
        // the method then gets the exception and no module is updated.
        const ModuleObj* description = FindModule(objects);
        // True when the count differs or this coordinator is dirty. With a stored count of 4, a
        // delivered 5 is a change, and so is a delivered 4 after MarkDirty.
        const bool changed = !IsSetupUnchanged(description->setupCount);
        if (changed) {
            SetSetupCount(description->setupCount);
            MarkClean();
        }
        Uint32Set missing;
        for (const uint32_t handle : GetModuleHandles()) {
            // Asked again for each module, because the coordinator may be suspended by another
            // thread while the loop runs without the node lock.
            if (!IsActive()) {
                break;
            }
            const IRefPtr<ModuleCoordinator> module = FindModuleCoordinator(handle);
            if (!module) {
                continue;
            }
            // Marked before looking whether the module was delivered, so one that arrives only
            // with a later update is still read again.
            if (changed) {
                module->MarkDirty();
            }
            if (objects->Find(handle) != nullptr) {
                // A module that was requested and still did not come is only logged; requesting it
                // again would repeat the same question on every update. For example, of modules 5,
                // 6 and 7 with 5 delivered and 6 requested, 5 is updated, 6 is logged and 7 is
                // requested.
                module->Update(objects, requested, passThrough);
            } else if (requested != nullptr && requested->levels.count(handle) != 0) {
                std::ostringstream text;
                text << "Module ";
                CompleteObjectHandle(handle, GetNodeName()).Write(text);
                text << " does not exist.";
                WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::ObjectTree,
                               SLMessage("%s", text.str().c_str()), "RECORDPUMP", "");
            } else {
                missing.Insert(handle);
            }
        }
        if (!missing.IsEmpty()) {
            GetTreeCoordinator()->GetNodeManager()->RequestObjects(&missing);
        }
    } catch (...) {
        ReportCaught("ManagerCoordinator.cpp", __LINE__);
    }
}

void ManagerCoordinator::Suspend()
{
    const CriticalSectionDR::Acquire node(GetLock());
    ModuleCoordinator::Suspend();
    for (auto& [handle, module] : modules_) {
        module->Suspend();
    }
}

void ManagerCoordinator::Restore()
{
    const CriticalSectionDR::Acquire node(GetLock());
    ModuleCoordinator::Restore();
    for (auto& [handle, module] : modules_) {
        module->Restore();
    }
}

// The node lock is not held across the calls: each module is looked up by handle, and one removed
// meanwhile is skipped.
void ManagerCoordinator::MarkDirty()
{
    ModuleCoordinator::MarkDirty();
    for (const uint32_t handle : GetModuleHandles()) {
        if (const IRefPtr<ModuleCoordinator> module = FindModuleCoordinator(handle)) {
            module->MarkDirty();
        }
    }
}

void ManagerCoordinator::AddModuleCoordinator(const IRefPtr<ModuleCoordinator>& module)
{
    if (!module) {
        return;
    }
    ChildHold<ModuleCoordinator> replaced;
    {
        const CriticalSectionDR::Acquire node(GetLock());
        ChildHold<ModuleCoordinator>& entry = modules_[module->GetHandle()];
        // The old hold is moved out first, since assigning over it would release the replaced
        // coordinator under the lock.
        replaced = std::move(entry);
        entry = ChildHold<ModuleCoordinator>(module.Get());
    }
    // A replaced coordinator goes outside the lock.
}

void ManagerCoordinator::RemoveModuleCoordinator(uint32_t module)
{
    ChildHold<ModuleCoordinator> removed;
    {
        const CriticalSectionDR::Acquire node(GetLock());
        const auto found = modules_.find(module);
        if (found == modules_.end()) {
            return;
        }
        removed = std::move(found->second);
        modules_.erase(found);
    }
}

// The reference is taken under the lock, so the result stays usable even if the module is removed
// right afterwards.
IRefPtr<ModuleCoordinator> ManagerCoordinator::FindModuleCoordinator(uint32_t module)
{
    const CriticalSectionDR::Acquire node(GetLock());
    const auto found = modules_.find(module);
    return found != modules_.end() ? IRefPtr<ModuleCoordinator>(found->second.Get()) : IRefPtr<ModuleCoordinator>();
}

uint32_t ManagerCoordinator::GetModuleCount()
{
    const CriticalSectionDR::Acquire node(GetLock());
    return static_cast<uint32_t>(modules_.size());
}

std::vector<uint32_t> ManagerCoordinator::GetModuleHandles()
{
    std::vector<uint32_t> handles;
    const CriticalSectionDR::Acquire node(GetLock());
    handles.reserve(modules_.size());
    for (const auto& [handle, module] : modules_) {
        handles.push_back(handle);
    }
    return handles;
}
