// The module that identifies the server's node like a device: four constant setup
// registers at handle 3.
#pragma once

#include "RHKyrModule.h"

class RH_FactoryModule : public RH_KYRModule
{
public:
    explicit RH_FactoryModule(const KYRPtr<ModuleObj*>& entry);
    ~RH_FactoryModule() override;

    uint32_t ModuleNumber(uint32_t) override { return 1; }
    void CheckSetups() override;
    void InputAdded(const CompleteObjectHandle&) override {}
    void InputRemoved(const CompleteObjectHandle&) override {}
    void CreateSetups() override;
    void CreateOutputs() override;
    void Refresh() override {}
    void Receive(PTModel* model, PTModel::Message* message) override;

private:
    void MakeRegister(uint32_t handle);
};

class RH_FactoryManager : public RH_GenericKYRManager<RH_FactoryModule>
{
public:
    RH_FactoryManager(const KYRPtr<ManagerObj*>& entry, const QOString& deviceType);
    ~RH_FactoryManager() override;

    uint32_t DefaultSecurityLevel(uint32_t method) override;
    uint32_t ModuleNumber(uint32_t) override { return 1; }
    void CreateRegisters() override;
};

// The text the last factory manager was made with.
QOString FactoryDeviceType();
// A double quote, the installation's version, ":", its build and a double quote; the
// parts that cannot be read stay empty.
QOString FactoryVersionText();
