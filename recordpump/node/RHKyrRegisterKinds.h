// The kinds of register the server's node presents, each with the writes it accepts
// and the methods devices offer for that kind.
#pragma once

#include <vector>

#include "RHKyrRegister.h"

class RH_EnumeratedRegister : public RH_KYRRegister
{
public:
    explicit RH_EnumeratedRegister(const KYRPtr<RegisterObj*>& entry);
    ~RH_EnumeratedRegister() override;

    void CheckValue(const PICType& argument) override;
    virtual const PICType& ReadEnumerations(const PICType& argument);
    virtual std::vector<QOString> Enumerations() = 0;
};

class RH_StringRegister : public RH_KYRRegister
{
public:
    RH_StringRegister(const KYRPtr<RegisterObj*>& entry, uint32_t writeLevel);
    ~RH_StringRegister() override;

    void CheckValue(const PICType& argument) override;
};

class RH_NumericVariableRegister : public RH_KYRRegister
{
public:
    using RH_KYRRegister::RH_KYRRegister;
    ~RH_NumericVariableRegister() override;
};

class RH_NumericBoundedRegister : public RH_KYRRegister
{
public:
    explicit RH_NumericBoundedRegister(const KYRPtr<RegisterObj*>& entry);
    ~RH_NumericBoundedRegister() override;

    const PICType& ReadBounds(const PICType& argument);
};

class RH_BooleanRegister : public RH_KYRRegister
{
public:
    RH_BooleanRegister(const KYRPtr<BoolObj*>& entry, uint32_t writeLevel);
    ~RH_BooleanRegister() override;

    uint32_t DefaultSecurityLevel(uint32_t method) override;

    const PICType& ReadOnName(const PICType& argument);
    const PICType& ReadOffName(const PICType& argument);
    const PICType& ReadOnLabel(const PICType& argument);
    const PICType& ReadOffLabel(const PICType& argument);
    const PICType& CurrentStateLabel(const PICType& argument);
    const PICType& WriteOnLabel(const PICType& argument);
    const PICType& WriteOffLabel(const PICType& argument);

    KYRPtr<BoolObj*> BoolPointer() const;

private:
    const PICType& ReadText(uint32_t method, const PICType& argument, bool on, bool label);
    const PICType& WriteLabel(uint32_t method, const PICType& argument, bool on);
};

class RH_DatabaseRegister : public RH_KYRRegister
{
public:
    explicit RH_DatabaseRegister(const KYRPtr<RegisterObj*>& entry);
    ~RH_DatabaseRegister() override;

    uint32_t DefaultSecurityLevel(uint32_t method) override;
    const PICType& Method21(const PICType& argument) override;
    const PICType& Method22(const PICType& argument) override;

    virtual const PICType& Columns(const PICType& argument);
    virtual const PICType& Connect(const PICType& argument);
    virtual const PICType& Disconnect(const PICType& argument);
    virtual const PICType& Fetch(const PICType& argument);
    virtual const PICType& FetchUpdates(const PICType& argument);
    virtual const PICType& Free(const PICType& argument);
    virtual const PICType& Invoke(const PICType& argument);
    virtual const PICType& Query(const PICType& argument);
    virtual const PICType& Results(const PICType& argument);
    virtual const PICType& Tables(const PICType& argument);
    virtual const PICType& Transact(const PICType& argument);
    // Reached by no method: whether the register answers queries of its own, and the
    // name of the database behind it.
    virtual bool IsQueryable() { return false; }
    virtual QOString DatabaseName() { return QOString(); }
};

// The stored value's text when it is a character array, else the empty text.
QOString RegisterValueText(RH_KYRRegister& reg);
// The same read of an entry the caller holds.
QOString RegisterEntryText(const RegisterObj& entry);

// A bound as the unsigned number a client reads: NaN and negative give 0, and
// anything from 4294967295 up gives 4294967295.
uint32_t BoundToUnsigned(double bound) noexcept;
