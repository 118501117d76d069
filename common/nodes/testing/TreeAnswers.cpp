/*
 * Plays a node's side of the conversation by answering method calls from an object tree in memory.
 * AnswerProgram takes a whole request, records the handles it names, and either forces a failure
 * status or executes it; the installed hooks then lead the calls to Answer. Answer deals with the
 * attributes common to all objects and leaves the rest to a module or register helper, whose null
 * means an unknown method. An instance must be installed before programs run, or the calls do not
 * reach it. One lock guards the tree and the record of programs.
 */
#include "TreeAnswers.h"

#include <atomic>
#include <memory>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/complpgm.h"
#include "nodes/nodalpgm.h"
#include "tools/utils/MemoryBlob.h"

namespace
{
// Atomic because a hook may read it on one thread while Install changes it on another. The
// instance is not owned.
std::atomic<TreeAnswers*> installed{nullptr};

// Like the helpers after it, this builds its value in the caller's arena, so the result is valid
// as long as the arena and is not deleted by hand.
PICType* Unsigned(RegisteredMemoryBlob* a, uint32_t v)
{
    return new (a) UnsignedType(v, a);
}

PICType* Boolean(RegisteredMemoryBlob* a, bool v)
{
    return new (a) BooleanType(v ? 1 : 0, a);
}

PICType* Text(RegisteredMemoryBlob* a, const QOString& text)
{
    return MakeStringValue(a, text);
}

// The refusal is an ordinary answer value: the other statements of the program still get theirs,
// whereas a throw fails the program as a whole.
PICType* Failure(RegisteredMemoryBlob* a, uint32_t code)
{
    const VoidType* none = new (a) VoidType(a);
    return new (a) ExceptionType(code, *none, a);
}

PICType* Texts(RegisteredMemoryBlob* a, const std::vector<QOString>& texts)
{
    auto* array = new (a) StringArrayType(a);
    for (const QOString& text : texts) {
        array->Append(MakeStringValue(a, text));
    }
    return array;
}

// A missing list answers the same empty array as an empty one.
PICType* Handles(RegisteredMemoryBlob* a, const std::unique_ptr<std::vector<uint32_t>>& list)
{
    return MakeUnsignedArray(list ? *list : std::vector<uint32_t>(), a);
}

// A missing text and one that cannot be parsed both answer exception code 5, so the caller gets a
// value in either case.
PICType* Parsed(RegisteredMemoryBlob* a, const std::unique_ptr<QOString>& text)
{
    PICType* value = text ? ParseValueText(text.get(), a) : nullptr;
    return value != nullptr ? value : Failure(a, 5);
}

// Null and non-numeric values count as 0.
uint32_t UnsignedOf(const PICType* value)
{
    const auto* number = dynamic_cast<const NumericType*>(value);
    return number != nullptr ? number->AsUnsigned() : 0;
}

QOString TextOf(const PICType* value)
{
    QOString text;
    if (value != nullptr) {
        value->ToString(text, 0, -1, false);
    }
    return text;
}

// Null tells Answer that the method is unknown here. A manager is tried for the module methods
// first and for its own afterwards, so it answers both sets.
PICType* ModuleAnswer(ModuleObj& module, uint32_t method, RegisteredMemoryBlob* a)
{
    switch (method) {
    case Method::Module_read_input_handles: {
        const std::vector<CompleteObjectHandle> none;
        const auto& inputs = module.inputs ? *module.inputs : none;
        // A single input with a node name switches the whole array to the extended form. Inputs 20
        // and 21 go out as plain numbers; 20 and 21 on node OTHER go out as two structures.
        bool named = false;
        std::vector<uint32_t> handles;
        for (const CompleteObjectHandle& input : inputs) {
            named = named || !input.node.IsEmpty();
            handles.push_back(input.handle);
        }
        return named ? static_cast<PICType*>(MakeExtendedHandleArray(inputs, a)) : MakeUnsignedArray(handles, a);
    }
    case Method::Module_read_input_classes: {
        auto* classes = new (a) UnsignedArrayArrayType(a);
        if (module.inputClasses) {
            for (size_t i = 0; i < module.inputClasses->Entries(); ++i) {
                classes->Append(MakeUnsignedArray((*module.inputClasses)[i], a));
            }
        }
        return classes;
    }
    case Method::Module_read_output_handles:
        return Handles(a, module.outputs);
    case Method::Module_read_setup_handles:
        return Handles(a, module.setups);
    case Method::Module_read_update_period:
        // Unlike the lists, a missing period is a failure, with code 3.
        return module.updatePeriod ? Text(a, *module.updatePeriod) : Failure(a, 3);
    case Method::Module_read_input_names:
        return Texts(a, module.inputNames ? *module.inputNames : std::vector<QOString>());
    case Method::Module_read_setup_counter:
        return Unsigned(a, module.setupCount);
    case Method::Module_read_state:
        return Boolean(a, module.state);
    // The write is acknowledged and the tree keeps its state.
    case Method::Module_write_state:
        return Boolean(a, true);
    default:
        break;
    }
    if (auto* manager = dynamic_cast<ManagerObj*>(&module)) {
        switch (method) {
        case Method::Manager_read_managed_class:
            return Unsigned(a, manager->managedClass);
        case Method::Manager_read_capacity:
            return Unsigned(a, manager->capacity);
        case Method::Manager_read_aggregate_setup_counter:
            return Unsigned(a, manager->aggregateSetupCounter);
        case Method::Manager_read_collective_state:
            return Boolean(a, manager->collectiveState != 0);
        default:
            break;
        }
    }
    return nullptr;
}

// The methods common to registers come first, then those of each kind, picked by the object's
// dynamic type. A kind whose methods do not match falls through to the next, down to the null at
// the end.
PICType* RegisterAnswer(RegisterObj& reg, uint32_t method, PICType* argument, RegisteredMemoryBlob* a)
{
    switch (method) {
    case Method::Register_read_time:
        return Unsigned(a, reg.time);
    case Method::Register_read_value:
        return Parsed(a, reg.valueText);
    case Method::Register_write_value:
        reg.SetValue(argument);
        return Boolean(a, true);
    default:
        break;
    }
    if (auto* array = dynamic_cast<ArrayRegisterObj*>(&reg)) {
        if (method == Method::ArrayReg_read_depth) {
            return Unsigned(a, array->depth);
        }
        if (method == Method::ArrayReg_read_rollover) {
            return Unsigned(a, array->rollover);
        }
        // The log kinds are tried only for an object that is also an array register.
        auto* log = dynamic_cast<LogRegisterObj*>(&reg);
        if (log != nullptr && method == Method::LogReg_read_position) {
            return Unsigned(a, log->position);
        }
        auto* events = dynamic_cast<EventLogRegisterObj*>(&reg);
        if (events != nullptr && method == Method::EventLogReg_read_alarm_count_rollover) {
            return Unsigned(a, events->alarmRollover);
        }
    }
    if (auto* e = dynamic_cast<EnumObj*>(&reg); e != nullptr && method == Method::ENReg_read_enumerations) {
        return Texts(a, e->enumerations ? *e->enumerations : Enumerations());
    }
    if (auto* b = dynamic_cast<BoundedObj*>(&reg); b != nullptr && method == Method::NBReg_read_bounds) {
        auto* storage = static_cast<double*>(a->Allocate(2 * sizeof(double)));
        const std::vector<double> values = b->bounds ? *b->bounds : std::vector<double>();
        // The answer has two numbers whatever the object holds: a lone bound 5.0 gives 5.0 and
        // 0.0, and a third bound is dropped.
        for (uint32_t i = 0; i < 2; ++i) {
            storage[i] = i < values.size() ? values[i] : 0.0;
        }
        return new (a) Float64Array(2, storage, a);
    }
    if (auto* ad = dynamic_cast<AddressRegisterObj*>(&reg);
        ad != nullptr && method == Method::ADReg_read_allowed_classes) {
        return Handles(a, ad->allowedClasses);
    }
    if (auto* bv = dynamic_cast<BoolObj*>(&reg)) {
        const QOString none;
        const QOString& on = bv->onName ? *bv->onName : none;
        const QOString& off = bv->offName ? *bv->offName : none;
        switch (method) {
        case Method::BVReg_read_on_name:
            return Text(a, on);
        case Method::BVReg_read_off_name:
            return Text(a, off);
        case Method::BVReg_read_on_label:
            // A missing label falls back on the name: with the on name "Closed" and no on label,
            // both reads answer "Closed".
            return Text(a, bv->onLabel ? *bv->onLabel : on);
        case Method::BVReg_read_off_label:
            return Text(a, bv->offLabel ? *bv->offLabel : off);
        default:
            break;
        }
    }
    if (auto* cal = dynamic_cast<CalendarObj*>(&reg)) {
        switch (method) {
        case Method::CalReg_read_calendar_value:
            return Parsed(a, cal->calendarValue);
        case Method::CalReg_read_profile_value:
            return Parsed(a, cal->profileValue);
        case Method::CalReg_read_profile_labels:
            return Parsed(a, cal->profileLabels);
        case Method::CalReg_read_profile_names:
            return Parsed(a, cal->profileNames);
        case Method::CalReg_read_activity_depth:
            return Unsigned(a, cal->activityDepth);
        default:
            break;
        }
    }
    return nullptr;
}

PICType* HookInvoke(uint32_t handle, uint32_t method, PICType* argument)
{
    // Loaded once, so an Install of null on another thread cannot slip in between the test and the
    // call. The instance itself must outlive the calls that are under way.
    TreeAnswers* answers = installed.load();
    if (answers == nullptr) {
        throw QOXmsg("Invalid object ");
    }
    return answers->Answer(handle, method, argument);
}

bool HookDue(uint32_t, uint32_t, PICType*)
{
    return false;
}

uint32_t HookBufferSize()
{
    return 65536;
}

// The framework is given the address of this table, so it has to stay in place after Install
// returns.
const ObjectFrameworkHooks kHooks = {HookInvoke, HookDue, HookBufferSize};
} // namespace

void TreeAnswers::Install(TreeAnswers* answers)
{
    // The instance is set before the hooks, so a call through new hooks finds it. On removal, a
    // call that comes between the two steps throws as for an unknown handle.
    installed = answers;
    InstallObjectFrameworkHooks(answers != nullptr ? &kHooks : nullptr);
}

PICType* TreeAnswers::Answer(uint32_t handle, uint32_t method, PICType* argument)
{
    CriticalSectionDR::Acquire guard(lock_);
    // The argument supplies the arena of the result, so it must not be null even for a read that
    // ignores its value.
    RegisteredMemoryBlob* a = argument->Blob();
    KYRObj* object = tree_->Find(handle);
    if (object == nullptr) {
        throw QOXmsg("Invalid object ");
    }
    // Checked after the lookup, so the refused handle must exist in the tree, and before the
    // methods, so even the class read is refused.
    if (handle == refused_) {
        return Failure(a, 11);
    }
    switch (method) {
    case Method::KYR_read_class:
        return Unsigned(a, object->classId);
    case Method::KYR_read_name:
        return Text(a, object->name);
    case Method::KYR_read_label:
        return Text(a, object->LabelOrName());
    case Method::KYR_read_label_system_name:
        return Text(a, object->DisplayName());
    case Method::KYR_write_label:
        // A void argument takes the label away; any other value is stored as its text.
        if (dynamic_cast<VoidType*>(argument) != nullptr) {
            object->SetLabel(nullptr);
        } else {
            object->SetLabel(new QOString(TextOf(argument)));
        }
        return Boolean(a, true);
    case Method::KYR_read_security_level:
        return Unsigned(a, object->HasSecurityLevel(UnsignedOf(argument)));
    case Method::KYR_read_parent_handle:
        return Unsigned(a, object->parent);
    default:
        break;
    }
    PICType* answer = nullptr;
    // An object that is neither a module nor a register knows only the methods above, and anything
    // else throws.
    if (auto* module = dynamic_cast<ModuleObj*>(object)) {
        answer = ModuleAnswer(*module, method, a);
    } else if (auto* reg = dynamic_cast<RegisterObj*>(object)) {
        answer = RegisterAnswer(*reg, method, argument, a);
    }
    if (answer == nullptr) {
        throw QOXmsg("Invalid method ");
    }
    return answer;
}

PIC_Message TreeAnswers::AnswerProgram(const QOString& sender, const PIC_Message& request)
{
    CompleteProgram program(sender, request);
    std::vector<uint32_t> handles;
    // A request that does not decode is recorded with an empty list and still executed, so its
    // status comes from the program itself.
    if (Program* decoded = program.DecodedProgram()) {
        decoded->ForEach([&](PICType* s) { handles.push_back(static_cast<Statement*>(s)->Handle()); });
    }
    uint8_t status = PIC_MessageImpl::Good;
    {
        // The lock covers the record and the handle checks only. It is released before Execute,
        // whose calls take it again in Answer.
        CriticalSectionDR::Acquire guard(lock_);
        programs_.push_back(handles);
        for (uint32_t handle : handles) {
            // Zero stands for "not set", so a statement on handle 0 cannot trigger a failure. If a
            // program names both special handles, the later statement decides: bad-program and
            // then time-out gives Timeout.
            if (handle != 0 && handle == badProgram_) {
                status = PIC_MessageImpl::BadProgram;
            } else if (handle != 0 && handle == timeout_) {
                status = PIC_MessageImpl::Timeout;
            }
        }
    }
    PIC_Message reply;
    reply.SetPID(request.GetPID());
    reply.SetActions(static_cast<uint16_t>(PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy));
    reply.SetFrequency(request.GetFrequency());
    // A forced failure returns before execution, so no write reaches the tree and the reply
    // carries no result.
    if (status != PIC_MessageImpl::Good) {
        reply.SetStatus(status);
        return reply;
    }
    program.Execute();
    reply.SetStatus(program.GetStatus());
    if (program.GetResultLength() != 0) {
        reply.SetResult(program.GetResult(), program.GetResultLength());
    }
    return reply;
}

std::vector<std::vector<uint32_t>> TreeAnswers::Programs() const
{
    CriticalSectionDR::Acquire guard(lock_);
    // The copy is made under the lock, so the caller can go through it while further programs
    // arrive.
    return programs_;
}
