/*
 * Narrows the general register to particular kinds: options from a list, text, bounded numbers,
 * two-state values and databases. Constructors bind method numbers to members, and a bound reader
 * checks security, requires a void argument, copies what it needs under the entry's lock and
 * builds its answer in the argument's blob. Writes of a value still run through the base class's
 * Method22, which calls the CheckValue overridden here; the database kind refuses value reads and
 * writes outright. The free functions at the end fetch a register's text for other modules.
 */
#include "RHKyrRegisterKinds.h"

#include <cmath>
#include <memory>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"

namespace
{

// Returns the argument itself under its text type, so the reference is valid as long as the
// argument is.
const CharArrayBase& RequireText(const PICType& argument)
{
    const auto* text = dynamic_cast<const CharArrayBase*>(&argument);
    if (text == nullptr) {
        HYP_KYR::ThrowInvalidArgument(argument, "CharArrayType");
    }
    return *text;
}

QOString TextOf(const PICType& value)
{
    QOString text;
    value.ToString(text, PIC_FIXED, 3, false);
    return text;
}

// Being noreturn, it lets the database methods below consist of this call alone although they
// return references.
[[noreturn]] void NotSupported()
{
    throw HYP_KYR::Xmsg(4, "Not supported");
}

} // namespace

uint32_t BoundToUnsigned(double bound) noexcept
{
    // NaN needs its own test: it fails both comparisons and would reach the cast, which is
    // undefined for it. Ordinary bounds lose their fraction, so 3.9 gives 3 and 0.5 gives 0.
    if (std::isnan(bound) || bound <= 0) {
        return 0;
    }
    if (bound >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<uint32_t>(bound);
}

RH_EnumeratedRegister::RH_EnumeratedRegister(const KYRPtr<RegisterObj*>& entry) : RH_KYRRegister(entry, kWriteLevel)
{
    // ReadEnumerations is virtual, so the bound pointer reaches a derived class's override.
    Bind(520, this, &RH_EnumeratedRegister::ReadEnumerations);
}

RH_EnumeratedRegister::~RH_EnumeratedRegister() = default;

void RH_EnumeratedRegister::CheckValue(const PICType& argument)
{
    // The option must equal the argument's whole text. An empty option list therefore refuses
    // every write.
    const QOString text = TextOf(RequireText(argument));
    for (const QOString& option : Enumerations()) {
        if (option.View() == text.View()) {
            return;
        }
    }
    HYP_KYR::ThrowInvalidArgument(argument, "Invalid option");
}

const PICType& RH_EnumeratedRegister::ReadEnumerations(const PICType& argument)
{
    CheckMethodSecurity(520, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    // The options keep the order Enumerations gives them, and an empty list gives an empty array.
    // Array and strings share the argument's blob.
    auto* result = new (blob) StringArrayType(blob);
    for (const QOString& option : Enumerations()) {
        result->Append(MakeStringValue(blob, option));
    }
    return *result;
}

RH_StringRegister::RH_StringRegister(const KYRPtr<RegisterObj*>& entry, uint32_t writeLevel)
    : RH_KYRRegister(entry, writeLevel)
{
}

RH_StringRegister::~RH_StringRegister() = default;

void RH_StringRegister::CheckValue(const PICType& argument)
{
    // Called for its throw; the returned reference is not needed.
    RequireText(argument);
}

RH_NumericVariableRegister::~RH_NumericVariableRegister() = default;

RH_NumericBoundedRegister::RH_NumericBoundedRegister(const KYRPtr<RegisterObj*>& entry)
    : RH_KYRRegister(entry, kWriteLevel)
{
    Bind(540, this, &RH_NumericBoundedRegister::ReadBounds);
}

RH_NumericBoundedRegister::~RH_NumericBoundedRegister() = default;

const PICType& RH_NumericBoundedRegister::ReadBounds(const PICType& argument)
{
    CheckMethodSecurity(540, kReadLevel, argument);
    RequireVoid(argument);
    std::vector<uint32_t> bounds;
    {
        const auto entry = KYRPtr<BoundedObj*>(ObjectPointer()).Guard();
        if (entry.Get() == nullptr || !entry->bounds) {
            throw QOXmsg("Bounds are not available");
        }
        const std::vector<double>& list = *entry->bounds;
        if (list.size() < 2) {
            throw QOXmsg("Bounds are not available");
        }
        // Positions 0 and 1 are used and further ones ignored. Stored bounds of 0.0 and 256.0 are
        // answered as 0 and 256. The numbers are copied out so that the array is built after the
        // lock is released.
        bounds = {BoundToUnsigned(list[0]), BoundToUnsigned(list[1])};
    }
    return *MakeUnsignedArray(bounds, argument.Blob());
}

RH_BooleanRegister::RH_BooleanRegister(const KYRPtr<BoolObj*>& entry, uint32_t writeLevel)
    : RH_KYRRegister(KYRPtr<RegisterObj*>(entry), writeLevel)
{
    // Each of these numbers appears again in the bound member, which passes it to
    // CheckMethodSecurity. Change both together, or the check is made for a different method.
    Bind(28, this, &RH_BooleanRegister::ReadOnName);
    Bind(29, this, &RH_BooleanRegister::ReadOffName);
    Bind(30, this, &RH_BooleanRegister::ReadOnLabel);
    Bind(31, this, &RH_BooleanRegister::ReadOffLabel);
    Bind(32, this, &RH_BooleanRegister::CurrentStateLabel);
    Bind(500, this, &RH_BooleanRegister::WriteOnLabel);
    Bind(501, this, &RH_BooleanRegister::WriteOffLabel);
}

RH_BooleanRegister::~RH_BooleanRegister() = default;

uint32_t RH_BooleanRegister::DefaultSecurityLevel(uint32_t method)
{
    // Label writes take kWriteLevel whatever writeLevel the constructor was given; that level
    // still governs writes of the value.
    if (method == Method::BVReg_write_on_label || method == Method::BVReg_write_off_label) {
        return kWriteLevel;
    }
    return RH_KYRRegister::DefaultSecurityLevel(method);
}

KYRPtr<BoolObj*> RH_BooleanRegister::BoolPointer() const
{
    return KYRPtr<BoolObj*>(ObjectPointer());
}

const PICType& RH_BooleanRegister::ReadText(uint32_t method, const PICType& argument, bool on, bool label)
{
    CheckMethodSecurity(method, kReadLevel, argument);
    RequireVoid(argument);
    QOString text;
    {
        const auto entry = BoolPointer().Guard();
        // These refer to strings inside the entry, so they may be used only while the guard is
        // held; the result is copied into text.
        const std::unique_ptr<QOString>& name = on ? entry->onName : entry->offName;
        const std::unique_ptr<QOString>& chosen = on ? entry->onLabel : entry->offLabel;
        // A missing label falls back to the name, and a missing name to the empty text. With
        // offLabel unset and offName "Closed", ReadOffLabel answers "Closed". The name readers
        // pass label as false and so ignore a label that is set.
        if (label && chosen) {
            text = *chosen;
        } else if (name) {
            text = *name;
        }
    }
    return *MakeStringValue(argument.Blob(), text);
}

const PICType& RH_BooleanRegister::ReadOnName(const PICType& argument)
{
    return ReadText(28, argument, true, false);
}

const PICType& RH_BooleanRegister::ReadOffName(const PICType& argument)
{
    return ReadText(29, argument, false, false);
}

const PICType& RH_BooleanRegister::ReadOnLabel(const PICType& argument)
{
    return ReadText(30, argument, true, true);
}

const PICType& RH_BooleanRegister::ReadOffLabel(const PICType& argument)
{
    return ReadText(31, argument, false, true);
}

const PICType& RH_BooleanRegister::CurrentStateLabel(const PICType& argument)
{
    CheckMethodSecurity(32, kReadLevel, argument);
    RequireVoid(argument);
    bool on = false;
    {
        const auto entry = BoolPointer().Guard();
        const auto* value = dynamic_cast<const NumericType*>(entry->MakeValue(argument.Blob()));
        // A value that cannot be built or is not numeric counts as off.
        on = value != nullptr && value->AsBoolean();
    }
    QOString text;
    {
        const auto entry = BoolPointer().Guard();
        const std::unique_ptr<QOString>& label = on ? entry->onLabel : entry->offLabel;
        const std::unique_ptr<QOString>& name = on ? entry->onName : entry->offName;
        if (label) {
            text = *label;
        } else if (name) {
            text = *name;
        }
    }
    return *MakeStringValue(argument.Blob(), text);
}

const PICType& RH_BooleanRegister::WriteLabel(uint32_t method, const PICType& argument, bool on)
{
    CheckMethodSecurity(method, kWriteLevel, argument);
    std::unique_ptr<QOString> label;
    // Text sets the label and a void argument clears it, since label then stays null and ReadText
    // falls back to the name. Other types throw before the entry is touched.
    if (const auto* text = dynamic_cast<const CharArrayBase*>(&argument)) {
        label = std::make_unique<QOString>(TextOf(*text));
    } else if (dynamic_cast<const VoidType*>(&argument) == nullptr) {
        HYP_KYR::ThrowInvalidArgument(argument);
    }
    {
        // The guard ends with this block, so the listeners that NoteSetupChange notifies run
        // without this lock being held.
        const auto entry = BoolPointer().Guard();
        (on ? entry->onLabel : entry->offLabel) = std::move(label);
    }
    NoteSetupChange(1);
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) BooleanType(1, blob);
}

const PICType& RH_BooleanRegister::WriteOnLabel(const PICType& argument)
{
    return WriteLabel(500, argument, true);
}

const PICType& RH_BooleanRegister::WriteOffLabel(const PICType& argument)
{
    return WriteLabel(501, argument, false);
}

RH_DatabaseRegister::RH_DatabaseRegister(const KYRPtr<RegisterObj*>& entry) : RH_KYRRegister(entry, kWriteLevel)
{
    // The members bound here are virtual and throw in this class. A derived register makes one
    // work by overriding it, with no new Bind.
    Bind(585, this, &RH_DatabaseRegister::Columns);
    Bind(586, this, &RH_DatabaseRegister::Connect);
    Bind(587, this, &RH_DatabaseRegister::Disconnect);
    Bind(588, this, &RH_DatabaseRegister::Fetch);
    Bind(595, this, &RH_DatabaseRegister::FetchUpdates);
    Bind(589, this, &RH_DatabaseRegister::Free);
    Bind(590, this, &RH_DatabaseRegister::Invoke);
    Bind(593, this, &RH_DatabaseRegister::Query);
    Bind(591, this, &RH_DatabaseRegister::Results);
    Bind(592, this, &RH_DatabaseRegister::Tables);
    Bind(594, this, &RH_DatabaseRegister::Transact);
}

RH_DatabaseRegister::~RH_DatabaseRegister() = default;

uint32_t RH_DatabaseRegister::DefaultSecurityLevel(uint32_t method)
{
    if (method == Method::DBReg_invoke) {
        return kWriteLevel;
    }
    return RH_KYRRegister::DefaultSecurityLevel(method);
}

const PICType& RH_DatabaseRegister::Method21(const PICType&)
{
    // Thrown ahead of any security check. Method22 does the same, so no TryValueUpdate is posted
    // for a database register.
    throw Xmsg(4, "");
}

const PICType& RH_DatabaseRegister::Method22(const PICType&)
{
    throw Xmsg(4, "");
}

// clang-format off
const PICType& RH_DatabaseRegister::Columns(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Connect(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Disconnect(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Fetch(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::FetchUpdates(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Free(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Invoke(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Query(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Results(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Tables(const PICType&) { NotSupported(); }
const PICType& RH_DatabaseRegister::Transact(const PICType&) { NotSupported(); }
// clang-format on

QOString RegisterValueText(RH_KYRRegister& reg)
{
    // The guard is held for the whole read because RegisterEntryText works on the entry by
    // reference.
    const auto entry = reg.RegisterPointer().Guard();
    return RegisterEntryText(*entry.Get());
}

QOString RegisterEntryText(const RegisterObj& entry)
{
    RegisteredMemoryBlob blob;
    QOString text;
    if (!entry.valueText) {
        return text;
    }
    // The value is built in the local blob and ends with it, so its text is copied out before
    // returning. A number or other non-text value leaves the result empty.
    const PICType* value = entry.MakeValue(&blob);
    if (value != nullptr && dynamic_cast<const CharArrayBase*>(value) != nullptr) {
        text = TextOf(*value);
    }
    return text;
}
