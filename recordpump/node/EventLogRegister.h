// The system log shown as an event log: the source choice and the event log register
// whose positions come from the poll-position thread and whose records are read
// from the system log.
#pragma once

#include <cstdint>

#include "RHKyrRegisterKinds.h"

class RH_SystemLogSourceRegister : public RH_EnumeratedRegister
{
public:
    explicit RH_SystemLogSourceRegister(const KYRPtr<RegisterObj*>& entry);
    ~RH_SystemLogSourceRegister() override;
    std::vector<QOString> Enumerations() override;
};

class RH_EventLogRegister : public RH_KYRRegister
{
public:
    explicit RH_EventLogRegister(const KYRPtr<RegisterObj*>& entry);
    ~RH_EventLogRegister() override;

    QOString GetSource();
    // Registers a non-empty source with the poll-position thread.
    void SetSource(const QOString& source);
    void SetCutoff(uint32_t cutoff);
    void SetDepth(uint32_t depth);
    uint32_t Cutoff();
    uint32_t Depth();

    const PICType& Method21(const PICType& argument) override;
    const PICType& ReadRecords(const PICType& argument);
    const PICType& ReadRollover(const PICType& argument);
    const PICType& ReadPosition(const PICType& argument);
    const PICType& ReadAlarmRollover(const PICType& argument);

private:
    uint32_t cutoff_ = 0;
    uint32_t depth_ = 0;
    QOString source_;
};
