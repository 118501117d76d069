// The module that presents the system log as an event log, with its manager.
#pragma once

#include "RHKyrModule.h"

// A forward declaration is enough here because HandValues only takes the register by reference;
// code that calls into it needs the full type.
class RH_EventLogRegister;

class RH_SystemLogControllerModule : public RH_KYRModule
{
public:
    explicit RH_SystemLogControllerModule(const KYRPtr<ModuleObj*>& entry);
    ~RH_SystemLogControllerModule() override;

    const PICType& UpdatePeriod(const PICType& argument) override;
    void CheckSetups() override;
    void CheckOutputs() override;
    void InputAdded(const CompleteObjectHandle& input) override;
    void InputRemoved(const CompleteObjectHandle& input) override;
    void GoingOnLine() override;
    void CreateSetups() override;
    // Overridden with an empty body, as is Refresh: calling either through the base class has no
    // effect for this module.
    void CreateOutputs() override {}
    void Refresh() override {}

    uint32_t Depth();
    uint32_t Cutoff();
    QOString LogSourceName();

private:
    // Marked noreturn, so it has to leave by an exception or by ending the process; a plain return
    // would be undefined behaviour.
    [[noreturn]] static void RefuseInputs();
    uint32_t SetupHandle(size_t position);
    uint32_t BoundedValue(size_t position, const char* failure);
    void AddBounded(uint32_t handle, uint16_t label, double upper, uint32_t value);
    void HandValues(RH_EventLogRegister& output);
};

class RH_SystemLogControllerManager : public RH_GenericKYRManager<RH_SystemLogControllerModule>
{
public:
    using RH_GenericKYRManager<RH_SystemLogControllerModule>::RH_GenericKYRManager;
    ~RH_SystemLogControllerManager() override;

    void CheckConfiguration() override;
    void CreateRegisters() override;
};
