/*
 * Gives the register kinds their shared security defaults, argument checks and value access. A
 * write through Method22 runs in a fixed order: the security check, a TryValueUpdate that a
 * listener may refuse by throwing, CheckValue, the store under the entry's lock, and ValueUpdated
 * with the text before and after. Derived registers change which values are accepted by overriding
 * CheckValue, and the stored form by overriding StoreValueText. Method21 goes the other way and
 * has the entry build a value from what it holds.
 */
#include "RHKyrRegister.h"

#include <memory>

#include "KyrSubsystem.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"

RH_KYRBase::~RH_KYRBase() = default;

uint32_t RH_KYRBase::DefaultSecurityLevel(uint32_t method)
{
    return method == Method::KYR_write_label ? HYP_KYR::kWriteLevel : HYP_KYR::kReadLevel;
}

uint32_t RH_KYRBase::ModuleNumber(uint32_t handle)
{
    // Bits 8 to 15 of the handle, so a module at 0x0300 and its registers at 0x0301 and 0x0310 all
    // give 3.
    return (handle >> 8) & 255;
}

QOString RH_KYRBase::CheckArgumentType(const PICType& argument)
{
    const auto* text = dynamic_cast<const CharArrayBase*>(&argument);
    if (text == nullptr) {
        HYP_KYR::ThrowInvalidArgument(argument, "CharArrayType");
    }
    QOString result;
    text->ToString(result, PIC_FIXED, 3, false);
    return result;
}

void RH_KYRBase::ThrowInvalidArgument(const PICType& argument)
{
    HYP_KYR::ThrowInvalidArgument(argument, "UnsignedType");
}

const PICTypeList& RH_KYRBase::CheckArgumentCount(const PICType& argument, uint32_t maximum)
{
    const auto* list = dynamic_cast<const PICTypeList*>(&argument);
    if (list == nullptr) {
        HYP_KYR::ThrowInvalidArgument(argument, "PICTypeList");
    }
    // Both ends are inclusive: with a maximum of 3, lists of 2 and 3 values pass, while 1 or 4
    // throws.
    if (list->Count() < 2) {
        throw QOXmsg("Too few arguments");
    }
    if (list->Count() > maximum) {
        throw QOXmsg("Too many arguments");
    }
    return *list;
}

RH_KYRRegister::Message::~Message() = default;
RH_KYRRegister::TryValueUpdate::~TryValueUpdate() = default;
RH_KYRRegister::ValueUpdated::~ValueUpdated() = default;
RH_KYRRegister::SetupChanged::~SetupChanged() = default;

const char* const RH_KYRRegister::TryValueUpdate::kName = "RH_KYRRegister::TryValueUpdate";
const char* const RH_KYRRegister::ValueUpdated::kName = "RH_KYRRegister::ValueUpdated";
const char* const RH_KYRRegister::SetupChanged::kName = "RH_KYRRegister::SetupChanged";

const char* RH_KYRRegister::TryValueUpdate::Name() const
{
    return kName;
}

const char* RH_KYRRegister::ValueUpdated::Name() const
{
    return kName;
}

const char* RH_KYRRegister::SetupChanged::Name() const
{
    return kName;
}

RH_KYRRegister::RH_KYRRegister(const KYRPtr<RegisterObj*>& entry, uint32_t writeLevel)
    : HYP_KYRRegister(KYRPtr<KYRObj*>(entry.ToObjPtr())), writeLevel_(writeLevel)
{
    if (entry.Get() == nullptr) {
        throw QOXmsg("Register entry missing");
    }
}

RH_KYRRegister::~RH_KYRRegister() = default;

void RH_KYRRegister::NoteSetupChange(uint32_t count)
{
    // The base takes the count before listeners hear of the change, and the save event is set
    // after they have run.
    HYP_KYRRegister::NoteSetupChange(count);
    SetupChanged message(this);
    Notify(&message);
    KyrSaveEvent().Set();
}

void RH_KYRRegister::LabelWritten(bool)
{
}

uint32_t RH_KYRRegister::MethodSecurityLevel(uint32_t method)
{
    // Level 0 from the base counts as not set. The fallback is a virtual call, so a derived
    // register's own defaults apply.
    const uint32_t level = HYP_KYRRegister::MethodSecurityLevel(method);
    return level != 0 ? level : DefaultSecurityLevel(method);
}

uint32_t RH_KYRRegister::DefaultSecurityLevel(uint32_t method)
{
    if (method == Method::Register_write_value) {
        return writeLevel_;
    }
    return RH_KYRBase::DefaultSecurityLevel(method);
}

const PICType& RH_KYRRegister::Method20(const PICType& argument)
{
    CheckMethodSecurity(20, kReadLevel, argument);
    RequireVoid(argument);
    const double time = TimeValue();
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) Float64Type(blob, time);
}

const PICType& RH_KYRRegister::Method21(const PICType& argument)
{
    CheckMethodSecurity(21, kReadLevel, argument);
    RequireVoid(argument);
    // Built in the argument's blob, not on the stack, so the reference returned below outlives
    // this call.
    const PICType* value = RegisterPointer()->MakeValue(argument.Blob());
    if (value == nullptr) {
        throw Xmsg(1, "Cannot parse value");
    }
    return *value;
}

const PICType& RH_KYRRegister::Method22(const PICType& argument)
{
    CheckMethodSecurity(22, kWriteLevel, argument);
    {
        // Posted before the entry is locked or changed, so a listener's throw leaves the old value
        // in place.
        TryValueUpdate message(this);
        Notify(&message);
    }
    CheckValue(argument);
    std::unique_ptr<QOString> oldText;
    std::unique_ptr<QOString> newText;
    {
        // One lock spans both copies and the store, so the two texts belong to this write. Either
        // pointer stays null when the entry has no text at that moment.
        const auto entry = RegisterPointer().Guard();
        if (entry->valueText) {
            oldText = std::make_unique<QOString>(*entry->valueText);
        }
        StoreValueText(*entry.Get(), argument.FormatText(PIC_FIXED, 16, false));
        // Read back from the entry because an override of StoreValueText may store something other
        // than the formatted text.
        if (entry->valueText) {
            newText = std::make_unique<QOString>(*entry->valueText);
        }
    }
    ValueUpdated message(this, oldText.get(), newText.get());
    Notify(&message);
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) BooleanType(1, blob);
}

void RH_KYRRegister::StoreValueText(RegisterObj& entry, QOString* formatted)
{
    entry.SetValueText(formatted);
}

void RH_KYRRegister::CheckValue(const PICType& argument)
{
    if (dynamic_cast<const NumericType*>(&argument) == nullptr) {
        HYP_KYR::ThrowInvalidArgument(argument, "NumericType");
    }
}

double RH_KYRRegister::TimeValue()
{
    // Method20 yields a time only for a derived register that overrides this.
    throw Xmsg(4, "");
}
