// A switch other nodes set and read: one boolean output kept in the tree.
#pragma once

#include "RHKyrModule.h"

class RH_ExternalBooleanModule : public RH_KYRModule
{
public:
    explicit RH_ExternalBooleanModule(const KYRPtr<ModuleObj*>& entry);
    ~RH_ExternalBooleanModule() override;

    void CheckSetups() override;
    void CheckOutputs() override;
    void InputAdded(const CompleteObjectHandle& input) override;
    void InputRemoved(const CompleteObjectHandle& input) override;
    void CreateSetups() override;
    void CreateOutputs() override;
    void Refresh() override {}
    void Receive(PTModel* model, PTModel::Message* message) override;

private:
    [[noreturn]] static void RefuseInputs();
    void MakeSwitch(uint32_t handle);
};
