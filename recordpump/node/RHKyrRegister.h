// The register base of the server's own objects: value read and write from the
// tree entry's text, default security levels, and the notifications that let the
// owning module refuse a write or count a change.
#pragma once

#include <cstdint>

#include "HypKyrModule.h"
#include "kyr/objects/KYRReg.h"

class PICTypeList;

class RH_KYRBase
{
public:
    virtual ~RH_KYRBase();

    // 32 for KYR_write_label, 16 otherwise.
    virtual uint32_t DefaultSecurityLevel(uint32_t method);
    virtual uint32_t ModuleNumber(uint32_t handle);

    // The text of a character array.
    static QOString CheckArgumentType(const PICType& argument);
    [[noreturn]] static void ThrowInvalidArgument(const PICType& argument);
    // A list of 2 up to maximum values.
    static const PICTypeList& CheckArgumentCount(const PICType& argument, uint32_t maximum);
};

class RH_KYRRegister : public HYP_KYRRegister, public RH_KYRBase
{
public:
    class Message : public PTModel::Message
    {
    public:
        explicit Message(RH_KYRRegister* subject) : PTModel::Message(subject) {}
        ~Message() override;
        RH_KYRRegister* Register() const { return static_cast<RH_KYRRegister*>(Subject()); }
    };
    // Before a write; a view refuses it by raising.
    class TryValueUpdate : public Message
    {
    public:
        using Message::Message;
        ~TryValueUpdate() override;
        const char* Name() const override;
        static const char* const kName;
    };
    // After a write; the texts are the writer's and live only while it is posted.
    class ValueUpdated : public Message
    {
    public:
        ValueUpdated(RH_KYRRegister* subject, const QOString* oldText, const QOString* newText)
            : Message(subject), oldText(oldText), newText(newText)
        {
        }
        ~ValueUpdated() override;
        const char* Name() const override;
        static const char* const kName;
        const QOString* oldText;
        const QOString* newText;
    };
    class SetupChanged : public Message
    {
    public:
        using Message::Message;
        ~SetupChanged() override;
        const char* Name() const override;
        static const char* const kName;
    };

    RH_KYRRegister(const KYRPtr<RegisterObj*>& entry, uint32_t writeLevel);
    ~RH_KYRRegister() override;

    void NoteSetupChange(uint32_t count) override;
    void LabelWritten(bool resetToName) override;
    uint32_t MethodSecurityLevel(uint32_t method) override;
    uint32_t DefaultSecurityLevel(uint32_t method) override;

    const PICType& Method20(const PICType& argument) override;
    const PICType& Method21(const PICType& argument) override;
    const PICType& Method22(const PICType& argument) override;
    // Accepts any number.
    virtual void CheckValue(const PICType& argument);
    // A write's value as the tree holds it, under the entry's lock; takes the text.
    virtual void StoreValueText(RegisterObj& entry, QOString* formatted);
    virtual double TimeValue();

    uint32_t WriteLevel() const noexcept { return writeLevel_; }

private:
    uint32_t writeLevel_;
};
