// Managers of the server's own node: modules whose setups are their modules, created
// and destroyed on request of other nodes.
#pragma once

#include "HypKyrModule.h"

class HYP_KYRManager : public HYP_KYRModule
{
public:
    explicit HYP_KYRManager(const KYRPtr<ManagerObj*>& entry);
    ~HYP_KYRManager() override;

    bool InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                       const std::vector<CompleteObjectHandle>& oldInputs) override;
    [[noreturn]] bool RefuseInputHandles();

    static uint32_t ModuleHandle(uint32_t managerHandle, uint32_t moduleNumber);
    // Handle 0 lets the manager choose; the module's handle comes back.
    virtual uint32_t AddModule(uint32_t classId, uint32_t handle) = 0;
    // False refuses.
    virtual bool RemoveModule(uint32_t handle) = 0;

    virtual const PICType& Method100(const PICType& argument);
    virtual const PICType& Method101(const PICType& argument);
    virtual const PICType& CreateModule(const PICType& argument);
    virtual const PICType& DestroyModule(const PICType& argument);
    virtual const PICType& Method1502(const PICType& argument);
    virtual const PICType& Method1505(const PICType& argument);
    virtual const PICType& Method1506(const PICType& argument);

    KYRPtr<ManagerObj*> ManagerPointer() const;
};
