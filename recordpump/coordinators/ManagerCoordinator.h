// The coordinator of one manager of a node's tree: the root of its chain of object
// coordinators, holding the node's tree coordinator and the coordinators of the
// manager's logging modules.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ModuleCoordinator.h"

class ManagerCoordinator : public ModuleCoordinator
{
public:
    // Inactive, dirty, no parent; the handle is the manager's.
    ManagerCoordinator(uint32_t handle, const IRefPtr<KYRTreeCoordinator>& tree);
    // Releases the module coordinators, then the tree coordinator.
    ~ManagerCoordinator() override;

    KYRTreeCoordinator* GetTreeCoordinator() override;
    // Checks the manager's setup count, updates the module coordinators the objects
    // hold, logs those asked for and not delivered (code 301) and requests the rest
    // in one call.
    void Update(const ObjList* objects, const RequestedObjects* requested,
                const RequestedObjects* passThrough) override;
    // Also every module coordinator, under the node lock.
    void Suspend() override;
    void Restore() override;
    // Also every module coordinator.
    void MarkDirty() override;

    // Under the node lock; replaces an entry of the same handle.
    void AddModuleCoordinator(const IRefPtr<ModuleCoordinator>& module);
    void RemoveModuleCoordinator(uint32_t module);
    // Empty when there is none.
    IRefPtr<ModuleCoordinator> FindModuleCoordinator(uint32_t module);
    uint32_t GetModuleCount();
    std::vector<uint32_t> GetModuleHandles();

private:
    IRefPtr<KYRTreeCoordinator> tree_;
    std::map<uint32_t, ChildHold<ModuleCoordinator>> modules_;
};
