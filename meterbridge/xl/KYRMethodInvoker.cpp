#include "meterbridge/xl/KYRMethodInvoker.h"

#include <initializer_list>
#include <vector>

#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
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

constexpr Defaults kRegisterDefaults = {Method::KYR_write_label, Method::Register_write_value};
constexpr Defaults kBoolDefaults = {Method::KYR_write_label, Method::BVReg_write_on_label,
                                    Method::BVReg_write_off_label, Method::Register_write_value};
constexpr Defaults kModuleDefaults = {Method::KYR_write_label, Method::Module_write_input_handles};
constexpr Defaults kManagerDefaults = {Method::KYR_write_label, Method::Manager_create_module,
                                       Method::Manager_destroy_module};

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
    return new (blob) ExceptionType(code, *new (blob) VoidType(blob), text, blob);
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
    if (method == Method::KYR_read_security_level) {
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
    case Method::KYR_read_class:
        return Unsigned(argument, object->classId);
    case Method::KYR_read_name:
        return Text(argument, object->name);
    case Method::KYR_read_label:
    case Method::KYR_read_label_system_name:
        return Text(argument, object->LabelOrName());
    case Method::KYR_write_label:
        return Failure(4, argument, true);
    case Method::KYR_read_security_level:
    case Method::KYR_read_all_security_levels:
        return SecurityQuery(object, method, argument, nullptr);
    case Method::KYR_read_parent_handle:
        return Unsigned(argument, object->parent);
    case Method::KYR_read_owners:
    case Method::KYR_check_sanity:
        return Refused(argument);
    case Method::KYR_isa: {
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
    case Method::Register_read_time:
    case Method::Register_write_value:
    case Method::Register_write_time:
        return Refused(argument);
    case Method::Register_read_value:
        return object->MakeValue(BlobOf(argument));
    case Method::KYR_read_security_level:
    case Method::KYR_read_all_security_levels:
        return SecurityQuery(object, method, argument, &kRegisterDefaults);
    default:
        return InvokeOnKYRObj(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnBoundedObj(BoundedObj* object, uint32_t method, PICType* argument)
{
    if (method == Method::NBReg_read_bounds) {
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
    if (method == Method::NBReg_write_bounds) {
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
    case Method::BVReg_read_on_name:
        return Text(argument, onName);
    case Method::BVReg_read_off_name:
        return Text(argument, offName);
    case Method::BVReg_read_on_label:
        return Text(argument, OrDefault(object->onLabel, onName));
    case Method::BVReg_read_off_label:
        return Text(argument, OrDefault(object->offLabel, offName));
    case Method::BVReg_current_state_label: {
        auto* number = dynamic_cast<NumericType*>(object->MakeValue(BlobOf(argument)));
        if (number == nullptr) {
            return Nothing(argument);
        }
        return Text(argument, number->AsDouble() != 0.0 ? OrDefault(object->onLabel, onName)
                                                        : OrDefault(object->offLabel, offName));
    }
    case Method::KYR_read_security_level:
    case Method::KYR_read_all_security_levels:
        return SecurityQuery(object, method, argument, &kBoolDefaults);
    case Method::BVReg_write_on_label:
    case Method::BVReg_write_off_label:
        return Refused(argument);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnEnumObj(EnumObj* object, uint32_t method, PICType* argument)
{
    if (method != Method::ENReg_read_enumerations) {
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
    case Method::CalReg_read_calendar_value:
        return Parsed(argument, object->calendarValue);
    case Method::CalReg_read_profile_value:
        return Parsed(argument, object->profileValue);
    case Method::CalReg_read_profile_labels:
        return Parsed(argument, object->profileLabels ? object->profileLabels : object->profileNames);
    case Method::CalReg_read_profile_names:
        return Parsed(argument, object->profileNames);
    case Method::CalReg_write_calendar_value:
    case Method::CalReg_write_profile_value:
    case Method::CalReg_write_profile_labels:
        return Refused(argument);
    case Method::CalReg_read_activity_depth:
        return Unsigned(argument, object->activityDepth);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnArrayRegisterObj(ArrayRegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case Method::ArrayReg_read_depth:
        return Unsigned(argument, object->depth);
    case Method::ArrayReg_write_depth:
        return Refused(argument);
    case Method::ArrayReg_read_rollover:
        return Unsigned(argument, object->rollover);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnLogRegisterObj(LogRegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case Method::LogReg_read_position:
        return Unsigned(argument, object->position);
    case Method::LogReg_write_position:
        return Refused(argument);
    default:
        return InvokeRegisterCommon(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnEventLogRegisterObj(EventLogRegisterObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case Method::EventLogReg_read_alarms:
    case Method::EventLogReg_write_alarms:
        return Refused(argument);
    case Method::EventLogReg_read_alarm_count_rollover:
        return Unsigned(argument, object->alarmRollover);
    default:
        return InvokeOnLogRegisterObj(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnAddressRegisterObj(AddressRegisterObj* object, uint32_t method, PICType* argument)
{
    if (method != Method::ADReg_read_allowed_classes) {
        return InvokeRegisterCommon(object, method, argument);
    }
    return object->allowedClasses ? UnsignedList(argument, *object->allowedClasses) : Nothing(argument);
}

PICType* KYRMethodInvoker::InvokeOnRegisterObj(RegisterObj* object, uint32_t method, PICType* argument)
{
    if ((method >= Method::LogView_read_updates && method <= Method::DBReg_fetch_updates) ||
        (method >= Method::FormReg_read_formula_value && method <= Method::FormReg_write_reset_powerup_value)) {
        return Refused(argument);
    }
    return InvokeRegisterCommon(object, method, argument);
}

PICType* KYRMethodInvoker::InvokeOnModuleObj(ModuleObj* object, uint32_t method, PICType* argument)
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    switch (method) {
    case Method::Module_read_setup_counter:
        return Unsigned(argument, object->setupCount);
    case Method::Module_read_update_counter:
        return Unsigned(argument, object->updateCount);
    case Method::KYR_read_security_level:
    case Method::KYR_read_all_security_levels:
        return SecurityQuery(object, method, argument, &kModuleDefaults);
    case Method::Module_read_input_handles:
        return object->inputs ? MakeExtendedHandleArray(*object->inputs, blob) : Nothing(argument);
    case Method::Module_write_input_handles:
    case Method::Module_read_module_security:
    case Method::Module_write_setup_counter:
    case Method::Module_write_update_counter:
    case Method::Module_write_update_period:
    case Method::Module_write_state:
    case Method::RecorderModule_write_rearm:
        return Refused(argument);
    case Method::Module_read_input_classes: {
        if (!object->inputClasses) {
            return Nothing(argument);
        }
        auto* list = new (blob) UnsignedArrayArrayType(blob);
        for (size_t i = 0; i < object->inputClasses->Entries(); ++i) {
            list->Append(MakeUnsignedArray((*object->inputClasses)[i], blob));
        }
        return list;
    }
    case Method::Module_read_output_handles:
        return object->outputs ? UnsignedList(argument, *object->outputs) : Nothing(argument);
    case Method::Module_read_setup_handles:
        return object->setups ? UnsignedList(argument, *object->setups) : Nothing(argument);
    case Method::Module_read_update_period:
        return object->updatePeriod ? Text(argument, *object->updatePeriod) : Nothing(argument);
    case Method::Module_read_input_names: {
        if (!object->inputNames) {
            return Nothing(argument);
        }
        auto* list = new (blob) StringArrayType(blob);
        for (const QOString& name : *object->inputNames) {
            list->Append(MakeStringValue(blob, name));
        }
        return list;
    }
    case Method::Module_read_state:
        return Boolean(argument, object->state);
    default:
        return InvokeOnKYRObj(object, method, argument);
    }
}

PICType* KYRMethodInvoker::InvokeOnManagerObj(ManagerObj* object, uint32_t method, PICType* argument)
{
    switch (method) {
    case Method::Manager_read_aggregate_setup_counter:
        return Unsigned(argument, object->aggregateSetupCounter);
    case Method::Manager_read_aggregate_update_counter:
    case Method::Manager_create_module:
    case Method::Manager_destroy_module:
    case Method::Manager_write_aggregate_setup_counter:
    case Method::Manager_write_aggregate_update_counter:
        return Refused(argument);
    case Method::KYR_read_security_level:
    case Method::KYR_read_all_security_levels:
        return SecurityQuery(object, method, argument, &kManagerDefaults);
    case Method::Manager_read_managed_class:
        return Unsigned(argument, object->managedClass);
    case Method::Manager_read_collective_state:
        return Boolean(argument, object->collectiveState != 0);
    case Method::Manager_read_capacity:
        return Boolean(argument, object->capacity != 0);
    default:
        return InvokeOnModuleObj(object, method, argument);
    }
}

} // namespace XLKYR
