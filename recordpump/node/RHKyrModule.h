// The module and manager base of the server's node: the life cycle through which a
// manager creates, checks, refreshes and removes its modules.
#pragma once

#include "HypKyrManager.h"
#include "RHKyrRegister.h"

class RH_KYRModuleBase : public RH_KYRBase
{
public:
    ~RH_KYRModuleBase() override;

    uint32_t DefaultSecurityLevel(uint32_t method) override;
    virtual void CheckConfiguration() = 0;
    virtual void Refresh() = 0;
    virtual void CreateRegisters() = 0;
    virtual void DestroyRegisters() = 0;
    // Applies changed setups; most classes need nothing.
    virtual void Reconfigure() {}
};

class RH_KYRModule : public HYP_KYRModule, public RH_KYRModuleBase
{
public:
    explicit RH_KYRModule(const KYRPtr<ModuleObj*>& entry);
    ~RH_KYRModule() override;

    void NoteSetupChange(uint32_t count) override;
    void LabelWritten(bool resetToName) override;
    uint32_t MethodSecurityLevel(uint32_t method) override;
    bool InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                       const std::vector<CompleteObjectHandle>& oldInputs) override;
    void StateChanging(bool newState) override;
    // The notifications of the registers the module observes.
    void Update(PTModel* model, PTModel::Message* message) override;
    virtual void Receive(PTModel* model, PTModel::Message* message);

    virtual void CheckSetups();
    virtual void CheckOutputs();
    virtual void InputAdded(const CompleteObjectHandle& input) = 0;
    virtual void InputRemoved(const CompleteObjectHandle& input) = 0;
    virtual void GoingOffLine();
    virtual void GoingOnLine();
    virtual void CreateSetups() = 0;
    virtual void CreateOutputs() = 0;
    virtual void DestroySetups();
    virtual void DestroyOutputs();

    void CheckConfiguration() override;
    void CreateRegisters() override;
    void DestroyRegisters() override;

private:
    void DestroyList(bool setups);
};

class RH_KYRManager : public HYP_KYRManager, public RH_KYRModuleBase
{
public:
    explicit RH_KYRManager(const KYRPtr<ManagerObj*>& entry);
    ~RH_KYRManager() override;

    void NoteSetupChange(uint32_t count) override;
    void LabelWritten(bool resetToName) override;
    uint32_t MethodSecurityLevel(uint32_t method) override;
    uint32_t DefaultSecurityLevel(uint32_t method) override;
    void StateChanging(bool newState) override;

    uint32_t AddModule(uint32_t classId, uint32_t handle) override;
    bool RemoveModule(uint32_t handle) override;
    // The module object of the manager's class over an existing entry.
    virtual RH_KYRModule* CreateModuleObject(const KYRPtr<ModuleObj*>& entry) = 0;

    void CheckConfiguration() override;
    void Refresh() override;
    void CreateRegisters() override;
    void DestroyRegisters() override;
};

template <class M>
class RH_GenericKYRManager : public RH_KYRManager
{
public:
    using RH_KYRManager::RH_KYRManager;
    RH_KYRModule* CreateModuleObject(const KYRPtr<ModuleObj*>& entry) override { return new M(entry); }
    void CreateRegisters() override {}
};

// The name a module of the class gets: the long name and its number, the long name
// alone for number 0.
QOString ModuleNameFor(uint32_t classId, uint32_t moduleNumber);
