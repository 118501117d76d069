#include "meterbridge/xl/KYRMethodInvoker.h"

#include <initializer_list>
#include <vector>

#include "kyr/objects/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "tools/utils/QOXmsg.h"

namespace XLKYR
{

namespace
{

using Defaults = std::initializer_list<uint32_t>;

constexpr Defaults kRegisterDefaults = {128, 22};
constexpr Defaults kBoolDefaults = {128, 500, 501, 22};
constexpr Defaults kModuleDefaults = {128, 1001};
constexpr Defaults kManagerDefaults = {128, 1500, 1501};

RegisteredMemoryBlob* BlobOf(PICType* argument)
{
    return argument->Blob();
}

PICType* Failure(uint32_t code, PICType* argument, bool copyArgument, const QOString& text = QOString())
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    if (copyArgument) {
        return new (blob) ExceptionType(code, *argument, text, blob);
    }
    VoidType none(blob);
    return new (blob) ExceptionType(code, none, text, blob);
}

PICType* Refused(PICType* argument)
{
    return Failure(4, argument, false);
}

PICType* Nothing(PICType* argument)
{
    return Failure(5, argument, false);
}

PICType* BadArgument(PICType* argument)
{
    return Failure(3, argument, true);
}

PICType* Unsigned(PICType* argument, uint32_t value)
{
    return new (BlobOf(argument)) UnsignedType(value, BlobOf(argument));
}

PICType* Boolean(PICType* argument, bool value)
{
    return new (BlobOf(argument)) BooleanType(value ? 1 : 0, BlobOf(argument));
}

PICType* Text(PICType* argument, const QOString& text)
{
    return MakeStringValue(BlobOf(argument), text);
}

PICType* Parsed(PICType* argument, const std::unique_ptr<QOString>& text)
{
    return text ? ParseValueText(text.get(), BlobOf(argument)) : nullptr;
}

PICType* UnsignedList(PICType* argument, const std::vector<uint32_t>& values)
{
    return MakeUnsignedArray(values, BlobOf(argument));
}

bool IsOneOf(uint32_t method, std::initializer_list<uint32_t> methods)
{
    for (uint32_t m : methods) {
        if (m == method) {
            return true;
        }
    }
    return false;
}

PICType* SecurityList(PICType* argument, const std::vector<std::pair<uint32_t, uint32_t>>& entries)
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    auto* list = new (blob) PICStrucArray<MethodSecurityType>(blob);
    for (const auto& [method, level] : entries) {
        list->Append(new (blob) MethodSecurityType(new (blob) UnsignedType(method, blob),
                                                   new (blob) UnsignedType(level, blob), blob));
    }
    return list;
}

// 129 and 130; without a security table the handler's defaults answer, or, for the
// plain object (no defaults), 0 and code 5.
PICType* SecurityQuery(KYRObj* object, uint32_t method, PICType* argument, const Defaults* defaults)
{
    if (method == 129) {
        auto* asked = dynamic_cast<UnsignedType*>(argument);
        if (asked == nullptr) {
            return BadArgument(argument);
        }
        const uint32_t wanted = asked->AsUnsigned();
        if (object->securityLevels) {
            return Unsigned(argument, object->HasSecurityLevel(wanted));
        }
        if (defaults == nullptr) {
            return Unsigned(argument, 0);
        }
        return IsOneOf(wanted, *defaults) ? Unsigned(argument, 1) : BadArgument(argument);
    }
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    if (object->securityLevels) {
        entries.assign(object->securityLevels->begin(), object->securityLevels->end());
    } else if (defaults != nullptr) {
        for (uint32_t m : *defaults) {
            entries.emplace_back(m, 1);
        }
    } else {
        return Nothing(argument);
    }
    return SecurityList(argument, entries);
}

QOString HexText(uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    char text[9];
    int at = 8;
    text[at] = '\0';
    do {
        text[--at] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return QOString(text + at);
}

const QOString& OrDefault(const std::unique_ptr<QOString>& text, const QOString& fallback)
{
    return text ? *text : fallback;
}

} // namespace

KYRMethodInvoker::~KYRMethodInvoker() = default;

PICType* KYRMethodInvoker::Dispatch(const IRefPtr<TranslationTree>& tree, uint32_t handle, uint32_t method,
                                    PICType* argument)
{
    if (argument == nullptr) {
        throw QOXmsg("No argument value");
    }
    TranslationTreeReader reader(tree);
    KYRObj* object = nullptr;
    if (!reader.Find(handle, object)) {
        return Failure(9, argument, true, QOString("Invalid object ") + HexText(handle));
    }
    PICType* result = nullptr;
    if (auto* manager = dynamic_cast<ManagerObj*>(object)) {
        result = InvokeOnManagerObj(manager, method, argument);
    } else if (auto* module = dynamic_cast<ModuleObj*>(object)) {
        result = InvokeOnModuleObj(module, method, argument);
    } else if (auto* bounded = dynamic_cast<BoundedObj*>(object)) {
        result = InvokeOnBoundedObj(bounded, method, argument);
    } else if (auto* boolean = dynamic_cast<BoolObj*>(object)) {
        result = InvokeOnBoolObj(boolean, method, argument);
    } else if (auto* enumerated = dynamic_cast<EnumObj*>(object)) {
        result = InvokeOnEnumObj(enumerated, method, argument);
    } else if (auto* calendar = dynamic_cast<CalendarObj*>(object)) {
        result = InvokeOnCalendarObj(calendar, method, argument);
    } else if (auto* eventLog = dynamic_cast<EventLogRegisterObj*>(object)) {
        result = InvokeOnEventLogRegisterObj(eventLog, method, argument);
    } else if (auto* log = dynamic_cast<LogRegisterObj*>(object)) {
        result = InvokeOnLogRegisterObj(log, method, argument);
    } else if (auto* array = dynamic_cast<ArrayRegisterObj*>(object)) {
        result = InvokeOnArrayRegisterObj(array, method, argument);
    } else if (auto* address = dynamic_cast<AddressRegisterObj*>(object)) {
        result = InvokeOnAddressRegisterObj(address, method, argument);
    } else if (auto* reg = dynamic_cast<RegisterObj*>(object)) {
        result = InvokeOnRegisterObj(reg, method, argument);
    } else {
        result = InvokeOnKYRObj(object, method, argument);
    }
    if (result == nullptr) {
        return Failure(3, argument, true, "Unknown error");
    }
    return result;
}

PICType* KYRMethodInvoker::InvokeOnKYRObj(KYRObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 1:
        return Unsigned(argument, object->classId);
    case 2:
        return Text(argument, object->name);
    case 3:
    case 4:
        return Text(argument, object->LabelOrName());
    case 128:
        return Failure(4, argument, true);
    case 129:
    case 130:
        return SecurityQuery(object, method, argument, nullptr);
    case 131:
        return Unsigned(argument, object->parent);
    case 132:
    case 134:
        return Refused(argument);
    case 133: {
        auto* wanted = dynamic_cast<UnsignedType*>(argument);
        if (wanted == nullptr) {
            return BadArgument(argument);
        }
        return Boolean(argument, ClassIsA(object->classId, wanted->AsUnsigned()));
    }
    default:
        return Failure(6, argument, false);
    }
}

PICType* KYRMethodInvoker::InvokeRegisterCommon(RegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 20:
    case 22:
    case 300:
        return Refused(argument);
    case 21:
        return object->MakeValue(BlobOf(argument));
    case 129:
    case 130:
        return SecurityQuery(object, method, argument, &kRegisterDefaults);
    default:
        return InvokeOnKYRObj(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnBoundedObj(BoundedObj* object, uint32_t method, PICType* argument)
{
    if (method == 540) {
        // Both bounds or nothing: a short list has no range to give.
        if (!object->bounds || object->bounds->size() < 2) {
            return Nothing(argument);
        }
        RegisteredMemoryBlob* blob = BlobOf(argument);
        auto* storage = static_cast<double*>(blob->Allocate(2 * sizeof(double)));
        storage[0] = (*object->bounds)[0];
        storage[1] = (*object->bounds)[1];
        return new (blob) Float64Array(2, storage, blob);
    }
    if (method == 541) {
        return Refused(argument);
    }
    return InvokeRegisterCommon(object, method, argument);
}

PICType* KYRMethodInvoker::InvokeOnBoolObj(BoolObj* object, uint32_t method, PICType* argument)
{
    static const QOString on("ON");
    static const QOString off("OFF");
    const QOString& onName = OrDefault(object->onName, on);
    const QOString& offName = OrDefault(object->offName, off);
    switch (method) {
    case 28:
        return Text(argument, onName);
    case 29:
        return Text(argument, offName);
    case 30:
        return Text(argument, OrDefault(object->onLabel, onName));
    case 31:
        return Text(argument, OrDefault(object->offLabel, offName));
    case 32: {
        auto* number = dynamic_cast<NumericType*>(object->MakeValue(BlobOf(argument)));
        if (number == nullptr) {
            return Nothing(argument);
        }
        return Text(argument, number->AsDouble() != 0.0 ? OrDefault(object->onLabel, onName)
                                                        : OrDefault(object->offLabel, offName));
    }
    case 129:
    case 130:
        return SecurityQuery(object, method, argument, &kBoolDefaults);
    case 500:
    case 501:
        return Refused(argument);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnEnumObj(EnumObj* object, uint32_t method, PICType* argument)
{
    if (method != 520) {
        return InvokeRegisterCommon(object, method, argument);
    }
    if (!object->enumerations) {
        return Nothing(argument);
    }
    RegisteredMemoryBlob* blob = BlobOf(argument);
    auto* list = new (blob) StringArrayType(blob);
    for (const QOString& option : *object->enumerations) {
        list->Append(MakeStringValue(blob, option));
    }
    return list;
}

PICType* KYRMethodInvoker::InvokeOnCalendarObj(CalendarObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 601:
        return Parsed(argument, object->calendarValue);
    case 603:
        return Parsed(argument, object->profileValue);
    case 605:
        return Parsed(argument, object->profileLabels ? object->profileLabels : object->profileNames);
    case 607:
        return Parsed(argument, object->profileNames);
    case 602:
    case 604:
    case 606:
        return Refused(argument);
    case 608:
        return Unsigned(argument, object->activityDepth);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnArrayRegisterObj(ArrayRegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 35:
        return Unsigned(argument, object->depth);
    case 36:
        return Refused(argument);
    case 37:
        return Unsigned(argument, object->rollover);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnLogRegisterObj(LogRegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 40:
        return Unsigned(argument, object->position);
    case 41:
        return Refused(argument);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnEventLogRegisterObj(EventLogRegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 45:
    case 46:
        return Refused(argument);
    case 560:
        return Unsigned(argument, object->alarmRollover);
    default:
        return InvokeOnLogRegisterObj(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnAddressRegisterObj(AddressRegisterObj* object, uint32_t method, PICType* argument)
{
    if (method != 627) {
        return InvokeRegisterCommon(object, method, argument);
    }
    return object->allowedClasses ? UnsignedList(argument, *object->allowedClasses) : Nothing(argument);
}

PICType* KYRMethodInvoker::InvokeOnRegisterObj(RegisterObj* object, uint32_t method, PICType* argument)
{
    if ((method >= 583 && method <= 595) || (method >= 621 && method <= 624)) {
        return Refused(argument);
    }
    return InvokeRegisterCommon(object, method, argument);
}

PICType* KYRMethodInvoker::InvokeOnModuleObj(ModuleObj* object, uint32_t method, PICType* argument)
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    switch (method) {
    case 80:
        return Unsigned(argument, object->setupCount);
    case 81:
        return Unsigned(argument, object->updateCount);
    case 129:
    case 130:
        return SecurityQuery(object, method, argument, &kModuleDefaults);
    case 1000:
        return object->inputs ? MakeExtendedHandleArray(*object->inputs, blob) : Nothing(argument);
    case 1001:
    case 1006:
    case 1020:
    case 1021:
    case 1022:
    case 1031:
    case 1032:
        return Refused(argument);
    case 1002: {
        if (!object->inputClasses) {
            return Nothing(argument);
        }
        auto* list = new (blob) UnsignedArrayArrayType(blob);
        for (size_t i = 0; i < object->inputClasses->Entries(); ++i) {
            list->Append(MakeUnsignedArray((*object->inputClasses)[i], blob));
        }
        return list;
    }
    case 1003:
        return object->outputs ? UnsignedList(argument, *object->outputs) : Nothing(argument);
    case 1004:
        return object->setups ? UnsignedList(argument, *object->setups) : Nothing(argument);
    case 1005:
        return object->updatePeriod ? Text(argument, *object->updatePeriod) : Nothing(argument);
    case 1007: {
        if (!object->inputNames) {
            return Nothing(argument);
        }
        auto* list = new (blob) StringArrayType(blob);
        for (const QOString& name : *object->inputNames) {
            list->Append(MakeStringValue(blob, name));
        }
        return list;
    }
    case 1030:
        return Boolean(argument, object->state);
    default:
        return InvokeOnKYRObj(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnManagerObj(ManagerObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case 100:
        return Unsigned(argument, object->aggregateSetupCounter);
    case 101:
    case 1500:
    case 1501:
    case 1503:
    case 1504:
        return Refused(argument);
    case 129:
    case 130:
        return SecurityQuery(object, method, argument, &kManagerDefaults);
    case 1502:
        return Unsigned(argument, object->managedClass);
    case 1505:
        return Boolean(argument, object->collectiveState != 0);
    case 1506:
        return Boolean(argument, object->capacity != 0);
    default:
        return InvokeOnModuleObj(object, method, argument);
    }
}

} // namespace XLKYR
