// The root of the own node: the manager at handle 2 whose modules are the node's six
// managers.
#pragma once

#include <cstdint>
#include <vector>

#include "RHKyrModule.h"

class RH_FeatureManager : public RH_KYRManager
{
public:
    // The manager of a module class whose subsystem sits above this library.
    using ManagerMaker = RH_KYRManager* (*)(const KYRPtr<ManagerObj*>& entry);

    explicit RH_FeatureManager(const KYRPtr<ManagerObj*>& entry);
    ~RH_FeatureManager() override;

    // The node's managers are made only here: a module request is refused before
    // anything is made.
    uint32_t AddModule(uint32_t classId, uint32_t handle) override;
    RH_KYRModule* CreateModuleObject(const KYRPtr<ModuleObj*>& entry) override;

    void CreateRegisters() override { CreateManagers(); }
    void CheckConfiguration() override { CheckManagers(); }

    void CreateManagers();
    void CheckManagers();
    void BuildManagers(const std::vector<uint32_t>& handles, uint32_t parent);

    // For the diagnostics (525) and log monitor (560) managers; without one the
    // manager makes no modules ("Cannot create module").
    static void SetManagerMaker(uint32_t managedClass, ManagerMaker maker);
};

// The manager object of a managed class over its entry; "Cannot create manager" for
// a class the node does not have.
RH_KYRManager* MakeManagerObject(uint32_t managedClass, const KYRPtr<ManagerObj*>& entry);
