/*
 * Turns a local object into statements that read or write its counterpart on another node, and
 * puts the answers back into it. The build methods of a kind add its own statements and call a
 * base version for the shared ones; each statement carries the TakeResult of the class that
 * understands its method, so the answer goes straight there. Hand passes a statement to its owner,
 * the program and the group, and Record tells the group the outcome. Writes are chosen by method
 * names found in the object's comment. MakeCommunicator picks the kind from a class id.
 */
#include "nodes/kyrcomm.h"

#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/demoanswer.h"
#include "nodes/methodnames.h"
#include "nodes/nodecomm.h"
#include "nodes/pgmgroup.h"

namespace
{
constexpr uint32_t kValueTextFlags = 8192;
constexpr int32_t kValueTextPrecision = 16;
constexpr uint32_t kRootHandle = 2;
constexpr uint32_t kFactoryModule = 3;

QOString TextOf(const PICType& value)
{
    QOString text;
    value.ToString(text, 0, -1, false);
    return text;
}

// The caller owns the returned text; the calendar's TakeResult puts it in a unique_ptr.
QOString* ValueTextOf(const PICType& value)
{
    return value.FormatText(kValueTextFlags, kValueTextPrecision, false);
}

// Two forms count as handles: structures that can name a node beside each handle, and a plain
// unsigned array. TakeResult makes this test before it reads handles, so a result of another type
// does not get to the accessor.
bool IsHandleArray(const PICType* value)
{
    return dynamic_cast<const PICStrucArray<ExtendedHandleType>*>(value) != nullptr ||
           dynamic_cast<const SimpleArrayTBase<PICULong>*>(value) != nullptr;
}

// Drops the node names that the structured form can carry, so use it only where the handle alone
// is kept.
std::vector<uint32_t> HandlesOf(const PICType* value)
{
    HandleArrayAccessor access(value);
    std::vector<uint32_t> handles;
    handles.reserve(access.Count());
    for (uint32_t i = 0; i < access.Count(); ++i) {
        handles.push_back(access.HandleAt(i));
    }
    return handles;
}

std::vector<QOString> TextsOf(const StringArrayType& array)
{
    std::vector<QOString> texts;
    texts.reserve(array.Count());
    for (const PICType* element : *array.Container()) {
        texts.push_back(TextOf(*PICDowncast<CharArrayBase>(element)));
    }
    return texts;
}

// As the argument of a write, a void value asks for a reset instead of giving a new value.
PICType* Void(KYRProgram* program)
{
    return new (program->Arena()) VoidType(program->Arena());
}

PICType* Unsigned(KYRProgram* program, uint32_t value)
{
    return new (program->Arena()) UnsignedType(value, program->Arena());
}
} // namespace

// ---------------------------------------------------------------------------------------
// The plain kind and what every kind shares.

KyrCommunicator::KyrCommunicator(uint32_t handle, ProgramGroup* group)
    : KyrCommunicator(ClassId::KYR, new KYRObj(handle, 0, 0, QOString()), group)
{
}

// Takes ownership of the object. The kinds pass their own object type up through here and
// static_cast it back later without a check, so the type made must match the kind.
KyrCommunicator::KyrCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : kindClass_(kindClass), group_(group)
{
    SetObject(object);
}

KyrCommunicator::~KyrCommunicator()
{
    delete object_;
}

// Owns what it is given and deletes the object held before, so the one already held must not be
// passed again. Null leaves the communicator without an object; methods that read object_->handle
// must not run then.
void KyrCommunicator::SetObject(KYRObj* object)
{
    delete object_;
    object_ = object;
    if (object_ != nullptr) {
        if (group_ != nullptr) {
            // During construction this runs before any derived part exists: a virtual call made by
            // the group at this point reaches the KyrCommunicator version.
            group_->RegisterCommunicator(this);
        }
        // Each new object starts with no known levels, whatever it brought along; TakeResult fills
        // them in.
        object_->securityLevels = std::make_unique<SecurityLevels>();
    }
}

PICType* KyrCommunicator::PresetAnswer(KYRProgram* program, uint32_t method, uint32_t kindClass, uint32_t handle)
{
    return DemoAnswer(method, kindClass, program->Arena(), program->NodeName(), handle);
}

PICType* KyrCommunicator::CopyPreset(const PICType* answer, KYRProgram* program)
{
    return answer != nullptr ? answer->CopyToBlob(program->Arena()) : nullptr;
}

void KyrCommunicator::Hand(KYRProgram* program, std::unique_ptr<ClientStatement> statement)
{
    // Taken before the move, which empties the unique_ptr; AddStatement needs the raw pointer
    // afterwards.
    ClientStatement* added = statement.get();
    // The statement needs an owner before the program gets its raw pointer. A program that is a
    // StatementOwner takes it; for any other the communicator keeps it in kept_, and must then
    // outlive the program's use of it.
    if (auto* owner = dynamic_cast<StatementOwner*>(program)) {
        owner->Adopt(std::move(statement));
    } else {
        kept_.push_back(std::move(statement));
    }
    program->AddStatement(added);
    if (group_ != nullptr) {
        group_->AddCommunicatorToProgram(program, this);
    }
}

// Encodes the program as it stands and adds the length of the new statement alone. With a limit of
// 1000 and 900 bytes so far, a statement of 100 still fits and one of 101 does not. Without a
// group or a node there is no limit to compare with, and the answer is false.
bool KyrCommunicator::WouldOverflow(KYRProgram* program, const ClientStatement& statement) const
{
    if (group_ == nullptr || group_->Node() == nullptr) {
        return false;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    program->BuildProgram(bytes, length);
    // Only the length is wanted; BuildProgram leaves the buffer to the caller.
    std::free(bytes);
    // Widened to 64 bits so that the sum of two 32-bit lengths cannot wrap round and pass as
    // small.
    return static_cast<uint64_t>(length) + statement.EncodedLength() > group_->Node()->ProgramSizeLimit();
}

// Takes the address of the program pointer, so that the flush can change it. Callers have to read
// *current again afterwards and must not go on with a program or an arena taken before.
void KyrCommunicator::FlushCurrent(KYRProgram** current)
{
    if (group_ != nullptr) {
        group_->FlushIfNotEmpty(current);
    }
}

// A null failure stands for an answer without an error. Without a group there is nobody to tell,
// and the outcome is dropped.
void KyrCommunicator::Record(uint32_t handle, uint32_t method, ExceptionType* failure)
{
    if (group_ != nullptr) {
        group_->RecordResult(handle, method, failure);
    }
}

// An exception is passed on as the failure; an answer of any other type fails the cast and is
// recorded with null.
void KyrCommunicator::RecordMismatch(uint32_t handle, uint32_t method, PICType* result)
{
    Record(handle, method, dynamic_cast<ExceptionType*>(result));
}

// A write is due when the object's comment contains the method's name, so whoever marks an object
// must write the name as MethodName gives it. Without an object or a comment nothing is due.
bool KyrCommunicator::Pending(uint32_t method) const
{
    return object_ != nullptr && object_->comment && object_->comment->Contains(MethodName(method));
}

bool KyrCommunicator::PendingReset(uint32_t method) const
{
    return object_ != nullptr && object_->comment && object_->comment->Contains(MethodResetName(method));
}

// A reset is tested first and wins when both marks are present. A write without a label sends the
// name: with no label and the name Pump, the text Pump goes out.
template <class K>
void KyrCommunicator::AddLabelWrite(KYRProgram** current, uint32_t method, K* c, Callback<K> callback,
                                    const QOString* label, const QOString& name)
{
    if (PendingReset(method)) {
        AddWriteStatement(current, object_->handle, method, c, callback, Void(*current));
    } else if (Pending(method)) {
        AddWriteStatement(current, object_->handle, method, c, callback,
                          MakeStringValue((*current)->Arena(), label != nullptr ? *label : name));
    }
}

// With retrieve false nothing is added here and the answer is still true. The derived versions add
// their own reads before they call this, whatever the flag says.
bool KyrCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    if (!retrieve) {
        return true;
    }
    KYRProgram* program = *current;
    const uint32_t handle = object_->handle;
    // Names this class's own TakeResult. The shared methods must be answered there, because the
    // derived versions have no case for them and would just record them.
    const Callback<KyrCommunicator> base = &KyrCommunicator::TakeResult;
    for (uint32_t method : {1u, 2u, 3u}) {
        AddStatement(program, handle, method, this, base);
    }
    if (readsDisplayName_) {
        AddStatement(program, handle, Method::KYR_read_label_system_name, this, base);
    }
    // The argument is the number of the method whose level is asked for; TakeResult reads it back
    // from the argument to know where the level belongs.
    AddStatement(program, handle, Method::KYR_read_security_level, this, base,
                 Unsigned(program, Method::KYR_write_label));
    // Handle 2 is the one object whose parent is not asked for.
    if (handle != kRootHandle) {
        AddStatement(program, handle, Method::KYR_read_parent_handle, this, base);
    }
    return true;
}

bool KyrCommunicator::BuildWriteStatements(KYRProgram** current)
{
    AddLabelWrite<KyrCommunicator>(current, Method::KYR_write_label, this, &KyrCommunicator::TakeResult,
                                   object_->Label(), object_->name);
    return true;
}

// Runs when a reply is delivered, after the statement was built and sent, so the communicator and
// its object must still be there. Two cases look at the argument to understand the answer: the
// label write and the security level.
void KyrCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    try {
        KYRObj& object = *object_;
        switch (method) {
        case Method::KYR_read_class:
            Take<NumericType>(handle, method, result, [&](NumericType& v) { object.classId = v.AsUnsigned(); });
            return;
        case Method::KYR_read_name:
            Take<CharArrayBase>(handle, method, result, [&](CharArrayBase& v) { object.name = TextOf(v); });
            return;
        case Method::KYR_read_label:
            Take<CharArrayBase>(handle, method, result, [&](CharArrayBase& v) {
                QOString text = TextOf(v);
                // Only a label that differs from the name is stored. The comparison uses the name
                // held at this moment, so the name has to arrive first for a label equal to it to
                // be recognised.
                if (text != object.name) {
                    object.SetLabel(new QOString(text));
                }
            });
            return;
        case Method::KYR_read_label_system_name:
            if (auto* v = dynamic_cast<CharArrayBase*>(result)) {
                QOString text = TextOf(*v);
                if (text != object.DisplayName()) {
                    object.SetDisplayName(new QOString(text));
                }
            }
            // A node without display names answers with an exception: no failure.
            Record(handle, method, nullptr);
            return;
        case Method::KYR_write_label:
            Take<BooleanType>(handle, method, result, [&](BooleanType&) {
                // A void argument means this write was a reset, so the local label goes too. After
                // any other write the object keeps what it has, as the text sent came from it.
                if (dynamic_cast<VoidType*>(argument) != nullptr) {
                    object.SetLabel(nullptr);
                }
            });
            return;
        case Method::KYR_read_security_level:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) {
                // Argument 40 with answer 3 sets level 3 for method 40; without an unsigned
                // argument the level is filed under 0.
                const auto* wanted = dynamic_cast<UnsignedType*>(argument);
                if (!object.securityLevels) {
                    object.securityLevels = std::make_unique<SecurityLevels>();
                }
                object.securityLevels->Set(wanted != nullptr ? wanted->AsUnsigned() : 0, v.AsUnsigned());
            });
            return;
        case Method::KYR_read_parent_handle:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.parent = v.AsUnsigned(); });
            return;
        default:
            // Methods with no case are recorded without a failure, whatever the answer was.
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
        // A bad result must not reach the router thread.
    }
}

// ---------------------------------------------------------------------------------------
// Registers.

RegisterCommunicator::RegisterCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(ClassId::KYR_Register, new RegisterObj(handle, ClassId::KYR_Register, 0, QOString()), group)
{
}

// For derived kinds. The object has to be a RegisterObj or derived from it, since the methods
// below cast to that type without a check.
RegisterCommunicator::RegisterCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : KyrCommunicator(kindClass, object, group)
{
}

bool RegisterCommunicator::ReadValueOf(KYRProgram* program, uint32_t handle, ProgramGroup* group)
{
    // The pointer is not returned: the constructor registers the communicator with the group, and
    // the statement's callback keeps pointing to it, so it must live until the reply has been
    // delivered.
    auto* c = new RegisterCommunicator(handle, group);
    AddStatement(program, handle, Method::Register_read_value, c, &RegisterCommunicator::TakeResult);
    return true;
}

bool RegisterCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    AddStatement(*current, handle, Method::Register_read_value, this, &RegisterCommunicator::TakeResult);
    // The template argument is spelled out because this is a derived pointer while the callback is
    // a member of KyrCommunicator, and the two would deduce different types. The answer goes to
    // the base's TakeResult, which files levels.
    AddStatement<KyrCommunicator>(*current, handle, Method::KYR_read_security_level, this, &KyrCommunicator::TakeResult,
                                  Unsigned(*current, Method::Register_write_value));
    return KyrCommunicator::BuildRetrieveStatements(current, retrieve);
}

// Boolean and calendar registers add their own writes and then call this, which ends with the
// label write of the base. The value and the time each depend on their own mark, so one, both or
// neither may be added.
bool RegisterCommunicator::BuildRegisterWrites(KYRProgram** current)
{
    auto& object = static_cast<RegisterObj&>(*Object());
    const Callback<RegisterCommunicator> own = &RegisterCommunicator::TakeResult;
    if (Pending(Method::Register_write_value)) {
        // A register without a value text makes only a failure value: nothing to write.
        PICType* value = object.MakeValue((*current)->Arena());
        if (value != nullptr && dynamic_cast<ExceptionType*>(value) == nullptr) {
            AddWriteStatement(current, object.handle, Method::Register_write_value, this, own, value);
        }
    }
    if (Pending(Method::Register_write_time)) {
        AddWriteStatement(current, object.handle, Method::Register_write_time, this, own,
                          Unsigned(*current, object.time));
    }
    return KyrCommunicator::BuildWriteStatements(current);
}

bool RegisterCommunicator::BuildWriteStatements(KYRProgram** current)
{
    return BuildRegisterWrites(current);
}

void RegisterCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<RegisterObj&>(*Object());
        switch (method) {
        case Method::Register_read_time:
            Take<NumericType>(handle, method, result, [&](NumericType& v) { object.time = v.AsUnsigned(); });
            return;
        case Method::Register_read_value:
            // A register's value is not bound to one type, so the only test is for an exception.
            if (auto* failure = dynamic_cast<ExceptionType*>(result)) {
                Record(handle, method, failure);
                return;
            }
            // Comes before the record: if SetValue throws a QOXmsg, the handler below ends the
            // call with nothing recorded.
            object.SetValue(result);
            Record(handle, method, nullptr);
            return;
        case Method::Register_write_value:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    }
}

BooleanCommunicator::BooleanCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(ClassId::Boolean_Register, new BoolObj(handle, ClassId::Boolean_Register, 0, QOString()),
                           group)
{
}

bool BooleanCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    // Names are asked for before labels, because TakeResult compares each label with its name and
    // needs the name to be there already.
    for (uint32_t method : {Method::BVReg_read_off_name, Method::BVReg_read_on_name, Method::BVReg_read_off_label,
                            Method::BVReg_read_on_label}) {
        AddStatement(*current, handle, method, this, &BooleanCommunicator::TakeResult);
    }
    for (uint32_t level : {Method::BVReg_write_on_label, Method::BVReg_write_off_label}) {
        // The two reads differ only in the argument, which is how their answers are told apart.
        AddStatement<KyrCommunicator>(*current, handle, Method::KYR_read_security_level, this,
                                      &KyrCommunicator::TakeResult, Unsigned(*current, level));
    }
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool BooleanCommunicator::BuildWriteStatements(KYRProgram** current)
{
    auto& object = static_cast<BoolObj&>(*Object());
    const Callback<BooleanCommunicator> own = &BooleanCommunicator::TakeResult;
    // Used when the object has no name, so that AddLabelWrite still gets a text to refer to.
    const QOString none;
    AddLabelWrite(current, Method::BVReg_write_off_label, this, own, object.offLabel.get(),
                  object.offName ? *object.offName : none);
    AddLabelWrite(current, Method::BVReg_write_on_label, this, own, object.onLabel.get(),
                  object.onName ? *object.onName : none);
    return BuildRegisterWrites(current);
}

void BooleanCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<BoolObj&>(*Object());
        // Stores a label only when it adds something: with the name Open, the label Open leaves
        // the target untouched, while the label Shut is stored. Without a name the label is stored
        // in any case.
        auto label = [&](std::unique_ptr<QOString>& target, const std::unique_ptr<QOString>& name) {
            Take<CharArrayBase>(handle, method, result, [&](CharArrayBase& v) {
                QOString text = TextOf(v);
                if (!name || text != *name) {
                    target = std::make_unique<QOString>(text);
                }
            });
        };
        switch (method) {
        case Method::BVReg_read_on_name:
            Take<CharArrayBase>(handle, method, result,
                                [&](CharArrayBase& v) { object.onName = std::make_unique<QOString>(TextOf(v)); });
            return;
        case Method::BVReg_read_off_name:
            Take<CharArrayBase>(handle, method, result,
                                [&](CharArrayBase& v) { object.offName = std::make_unique<QOString>(TextOf(v)); });
            return;
        case Method::BVReg_read_on_label:
            label(object.onLabel, object.onName);
            return;
        case Method::BVReg_read_off_label:
            label(object.offLabel, object.offName);
            return;
        case Method::BVReg_write_on_label:
        case Method::BVReg_write_off_label:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    }
}

CalendarCommunicator::CalendarCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(ClassId::Calendar_Register,
                           new CalendarObj(handle, ClassId::Calendar_Register, 0, QOString()), group)
{
    // Starting value, kept until TakeResult gets a depth.
    static_cast<CalendarObj*>(Object())->activityDepth = 0xFFFFFFFFu;
}

bool CalendarCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    const Callback<CalendarCommunicator> own = &CalendarCommunicator::TakeResult;
    // Each large value travels in a program of its own.
    for (const std::vector<uint32_t>& cut : {std::vector<uint32_t>{Method::CalReg_read_calendar_value},
                                             {Method::CalReg_read_profile_value},
                                             {Method::CalReg_read_profile_labels},
                                             {Method::CalReg_read_profile_names, Method::CalReg_read_activity_depth}}) {
        // Sends off what was collected so far, so that a cut does not share a program with the one
        // before. The four cuts are the calendar value, the profile value, the profile labels, and
        // the names together with the depth. The group is used without a test, so a calendar needs
        // one.
        Group()->FlushIfNotEmpty(current);
        for (uint32_t method : cut) {
            // *current is read anew each time, since the flush may have put another program there.
            AddStatement(*current, handle, method, this, own);
        }
    }
    // Closes the last cut as well, which keeps the register's own reads out of the program with
    // the names.
    Group()->FlushIfNotEmpty(current);
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool CalendarCommunicator::BuildWriteStatements(KYRProgram** current)
{
    auto& object = static_cast<CalendarObj&>(*Object());
    const Callback<CalendarCommunicator> own = &CalendarCommunicator::TakeResult;
    // Without labels the names are written in their place; when both are missing, the text is null
    // and only a reset can still go out.
    const QOString* labels = object.profileLabels ? object.profileLabels.get() : object.profileNames.get();
    const std::pair<uint32_t, const QOString*> writes[] = {
        {Method::CalReg_write_calendar_value, object.calendarValue.get()},
        {Method::CalReg_write_profile_value, object.profileValue.get()},
        {Method::CalReg_write_profile_labels, labels}};
    // A reset needs no text, so it is tested before the text pointer. A write needs its mark, a
    // text, and a text that parses; if one of them is missing, the loop goes on with the next
    // pair.
    for (const auto& [method, text] : writes) {
        if (PendingReset(method)) {
            AddWriteStatement(current, object.handle, method, this, own, Void(*current), false);
        } else if (Pending(method) && text != nullptr) {
            // The parser hands back a text it cannot read as a character array, which no
            // calendar value is: nothing to write.
            PICType* value = ParseValueText(text, (*current)->Arena());
            if (value != nullptr && dynamic_cast<CharArrayBase*>(value) == nullptr) {
                AddWriteStatement(current, object.handle, method, this, own, value, false);
            }
        }
    }
    return BuildRegisterWrites(current);
}

void CalendarCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<CalendarObj&>(*Object());
        // Makes the function that Take is given for storing the answer. It refers to the object's
        // field, and reset lets that field own the new text and frees the old one. Arrays are kept
        // as one text too, the form that ParseValueText turns back into a value for a write.
        auto text = [&](std::unique_ptr<QOString>& target) {
            return [&target](PICType& v) { target.reset(ValueTextOf(v)); };
        };
        switch (method) {
        case Method::CalReg_read_calendar_value:
            // A read of the calendar value may be answered with a profile; it is then stored as
            // the profile value, and the calendar text keeps what it had.
            if (dynamic_cast<ProfileType*>(result) != nullptr) {
                Take<ProfileType>(handle, method, result, text(object.profileValue));
            } else {
                Take<CalendarType>(handle, method, result, text(object.calendarValue));
            }
            return;
        case Method::CalReg_read_profile_value:
            Take<ProfileType>(handle, method, result, text(object.profileValue));
            return;
        case Method::CalReg_read_profile_labels:
            Take<StringArrayType>(handle, method, result, text(object.profileLabels));
            return;
        case Method::CalReg_read_profile_names:
            Take<StringArrayType>(handle, method, result, text(object.profileNames));
            return;
        case Method::CalReg_read_activity_depth:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.activityDepth = v.AsUnsigned(); });
            return;
        case Method::CalReg_write_calendar_value:
        case Method::CalReg_write_profile_value:
        case Method::CalReg_write_profile_labels:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    }
}

ArrayRegCommunicator::ArrayRegCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : RegisterCommunicator(kindClass, object, group)
{
}

// Passes over the register version, so the level for writing the value is not asked for either.
bool ArrayRegCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    AddStatement(*current, handle, Method::ArrayReg_read_depth, this, &ArrayRegCommunicator::TakeResult);
    AddStatement(*current, handle, Method::ArrayReg_read_rollover, this, &ArrayRegCommunicator::TakeResult);
    // An array register's value is not read.
    return KyrCommunicator::BuildRetrieveStatements(current, retrieve);
}

void ArrayRegCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        // The logs come through here too: their objects must derive from ArrayRegisterObj, as this
        // cast is not checked.
        auto& object = static_cast<ArrayRegisterObj&>(*Object());
        switch (method) {
        case Method::ArrayReg_read_depth:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.depth = v.AsUnsigned(); });
            return;
        case Method::ArrayReg_read_rollover:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.rollover = v.AsUnsigned(); });
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (...) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    }
}

// ---------------------------------------------------------------------------------------
// Kinds whose own part is one read: a row each of what differs.

namespace kyrcomm_detail
{
// Object: what the communicator fills, made with class kClass and its empty lists
// (Init); kPresetClass: the kind whose preset answers it gets; kMethod and Result: its
// one read; Store: where the result goes; kDropsEveryFailure: a failure other than a
// QOXmsg is dropped too.
struct EnumRead
{
    using Object = EnumObj;
    using Result = StringArrayType;
    static constexpr uint32_t kClass = ClassId::Enumerated_Register;
    static constexpr uint32_t kPresetClass = kClass;
    static constexpr uint32_t kMethod = Method::ENReg_read_enumerations;
    static constexpr bool kDropsEveryFailure = false;
    // Gives the object a list before the first answer, so enumerations is not null while the read
    // is under way.
    static void Init(Object& object) { object.enumerations = std::make_unique<Enumerations>(); }
    static void Store(Object& object, Result& v) { object.enumerations = std::make_unique<Enumerations>(TextsOf(v)); }
};

struct AddressRead
{
    using Object = AddressRegisterObj;
    using Result = SimpleArrayTBase<PICULong>;
    static constexpr uint32_t kClass = ClassId::Address_Register;
    static constexpr uint32_t kPresetClass = kClass;
    static constexpr uint32_t kMethod = Method::ADReg_read_allowed_classes;
    static constexpr bool kDropsEveryFailure = false;
    static void Init(Object& object) { object.allowedClasses = std::make_unique<std::vector<uint32_t>>(); }
    static void Store(Object& object, Result& v)
    {
        // Built aside and moved in at the end, so a throw half way leaves the old list as it was.
        auto classes = std::make_unique<std::vector<uint32_t>>();
        for (uint32_t i = 0; i < v.Count(); ++i) {
            classes->push_back(static_cast<uint32_t>(v.Element(i)));
        }
        object.allowedClasses = std::move(classes);
    }
};

struct BoundsRead
{
    using Object = BoundedObj;
    using Result = SimpleArray;
    static constexpr uint32_t kClass = ClassId::NumericBounded_Register;
    static constexpr uint32_t kPresetClass = kClass;
    static constexpr uint32_t kMethod = Method::NBReg_read_bounds;
    static constexpr bool kDropsEveryFailure = false;
    static void Init(Object& object) { object.bounds = std::make_unique<std::vector<double>>(); }
    static void Store(Object& object, Result& v)
    {
        // Takes the first two elements in the order sent, as doubles: an integer array 0, 100
        // becomes 0.0, 100.0. Further elements are ignored.
        object.bounds = std::make_unique<std::vector<double>>(
            std::vector<double>{v.ElementAsDouble(0), v.ElementAsDouble(1)});
    }
};

// What the logs share: an unsigned read, an array register's preset answers and every
// failure dropped, as their array part does; nothing to make empty.
struct LogPartRead
{
    using Result = UnsignedType;
    // Given to the base as the kind, while the object itself is made with kClass; for a log the
    // two differ.
    static constexpr uint32_t kPresetClass = ClassId::Array_Register;
    static constexpr bool kDropsEveryFailure = true;
    static void Init(KYRObj&) {}
};

struct LogPositionRead : LogPartRead
{
    using Object = LogRegisterObj;
    static constexpr uint32_t kClass = ClassId::Log_Register;
    static constexpr uint32_t kMethod = Method::LogReg_read_position;
    static void Store(Object& object, Result& v) { object.position = v.AsUnsigned(); }
};

// An event log reads its alarm rollover instead of the position.
struct EventRolloverRead : LogPartRead
{
    using Object = EventLogRegisterObj;
    static constexpr uint32_t kClass = ClassId::EventLog_Register;
    static constexpr uint32_t kMethod = Method::EventLogReg_read_alarm_count_rollover;
    static void Store(Object& object, Result& v) { object.alarmRollover = v.AsUnsigned(); }
};
} // namespace kyrcomm_detail

// The object is made with the row's own class and passed up, where the communicator becomes its
// owner. It has to derive from the type that Base casts to: RegisterObj for the plain registers,
// ArrayRegisterObj for the logs.
template <class Base, class Read>
OneReadCommunicator<Base, Read>::OneReadCommunicator(uint32_t handle, ProgramGroup* group)
    : Base(Read::kPresetClass, new typename Read::Object(handle, Read::kClass, 0, QOString()), group)
{
    // The object is there only once the base constructor has run; this-> is needed because Base
    // depends on a template parameter.
    Read::Init(static_cast<typename Read::Object&>(*this->Object()));
}

template <class Base, class Read>
bool OneReadCommunicator<Base, Read>::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    // Adds the row's one read and leaves the rest to Base. Answers to the reads of Base go to the
    // TakeResult of Base, so the version below is the callback for kMethod alone.
    this->AddStatement(*current, this->Object()->handle, Read::kMethod, this, &OneReadCommunicator::TakeResult);
    return Base::BuildRetrieveStatements(current, retrieve);
}

template <class Base, class Read>
void OneReadCommunicator<Base, Read>::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<typename Read::Object&>(*this->Object());
        this->template TakeOnly<typename Read::Result>(Read::kMethod, handle, method, result,
                                                       [&](typename Read::Result& v) { Read::Store(object, v); });
    } catch (const QOXmsg&) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    } catch (...) {
        // The logs keep any other failure from the router thread too, as their array
        // part does; the other kinds pass it on.
        if (!Read::kDropsEveryFailure) {
            // Passes the same exception on to whoever delivered the reply.
            throw;
        }
    }
}

// The template bodies are in this file, so each combination in use has to be instantiated here. A
// new kind with one read needs a row above, a line here and a case in MakeCommunicator.
template class OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::EnumRead>;
template class OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::AddressRead>;
template class OneReadCommunicator<RegisterCommunicator, kyrcomm_detail::BoundsRead>;
template class OneReadCommunicator<ArrayRegCommunicator, kyrcomm_detail::LogPositionRead>;
template class OneReadCommunicator<ArrayRegCommunicator, kyrcomm_detail::EventRolloverRead>;

// ---------------------------------------------------------------------------------------
// Modules and managers.

namespace
{
// Makes the lists empty instead of null for modules and managers alike. inputNames and
// updatePeriod are not touched; TakeResult sets them when they are read.
void EmptyModuleLists(ModuleObj& module)
{
    module.state = true;
    module.inputClasses = std::make_unique<InputClassesList>();
    module.inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    module.outputs = std::make_unique<std::vector<uint32_t>>();
    module.setups = std::make_unique<std::vector<uint32_t>>();
}

ManagerObj* FreshManager(uint32_t handle)
{
    auto* manager = new ManagerObj(handle, ClassId::Manager_Module, 0, QOString());
    EmptyModuleLists(*manager);
    // Undoes part of EmptyModuleLists: a manager's retrieve does not ask for inputs or outputs. If
    // an input write is marked while the inputs are still null, BuildWriteStatements throws.
    manager->inputs.reset();
    manager->outputs.reset();
    manager->managedClass = 1;
    // The same value that TakeResult sets when the capacity cannot be read, so not yet read and
    // not readable look alike.
    manager->capacity = 0xFFFFFFFFu;
    manager->collectiveState = 1;
    return manager;
}

ModuleObj* FreshModule(uint32_t handle)
{
    auto* module = new ModuleObj(handle, ClassId::KYR_Module, 0, QOString());
    EmptyModuleLists(*module);
    return module;
}
} // namespace

ModuleCommunicator::ModuleCommunicator(uint32_t handle, ProgramGroup* group)
    : ModuleCommunicator(ClassId::KYR_Module, FreshModule(handle), group)
{
}

ModuleCommunicator::ModuleCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : KyrCommunicator(kindClass, object, group)
{
}

// Adds one read without the rest of a retrieve; the answer takes the same way through TakeResult.
bool ModuleCommunicator::AddSetupHandlesRead(KYRProgram* program)
{
    AddStatement(program, Object()->handle, Method::Module_read_setup_handles, this, &ModuleCommunicator::TakeResult);
    return true;
}

bool ModuleCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    const Callback<ModuleCommunicator> own = &ModuleCommunicator::TakeResult;
    // A manager has a kind of its own and skips this part, so its inputs, outputs and update
    // period are not asked for. Other classes derived from KYR_Module still get it, because
    // MakeCommunicator builds a plain ModuleCommunicator for them.
    if (KindClass() == ClassId::KYR_Module) {
        for (uint32_t method :
             {Method::Module_read_input_handles, Method::Module_read_input_names, Method::Module_read_input_classes,
              Method::Module_read_output_handles, Method::Module_read_update_period}) {
            AddStatement(*current, handle, method, this, own);
        }
        AddStatement<KyrCommunicator>(*current, handle, Method::KYR_read_security_level, this,
                                      &KyrCommunicator::TakeResult,
                                      Unsigned(*current, Method::Module_write_input_handles));
    }
    for (uint32_t method :
         {Method::Module_read_state, Method::Module_read_setup_handles, Method::Module_read_setup_counter}) {
        AddStatement(*current, handle, method, this, own);
    }
    return KyrCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool ModuleCommunicator::BuildWriteStatements(KYRProgram** current)
{
    KyrCommunicator::BuildWriteStatements(current);
    auto& module = static_cast<ModuleObj&>(*Object());
    const Callback<ModuleCommunicator> own = &ModuleCommunicator::TakeResult;
    // Kept for the test further down: the setup counter is not written in the same round as the
    // inputs.
    const bool inputs = Pending(Method::Module_write_input_handles);
    if (inputs) {
        if (!module.inputs) {
            throw QOXmsg(QOString("ModuleCommunicator::sending write_input_handles, but input_handles are null"));
        }
        bool named = false;
        std::vector<uint32_t> handles;
        for (const CompleteObjectHandle& input : *module.inputs) {
            // One named input is enough to send all of them as structures. Handles 5 and 7 without
            // nodes go as the unsigned array 5, 7; if 7 has a node name, both go as extended
            // handles, 5 with an empty name.
            named = named || !input.node.IsEmpty();
            handles.push_back(input.handle);
        }
        PICType* argument = named ? static_cast<PICType*>(MakeExtendedHandleArray(*module.inputs, (*current)->Arena()))
                                  : MakeUnsignedArray(handles, (*current)->Arena());
        AddWriteStatement(current, module.handle, Method::Module_write_input_handles, this, own, argument);
    }
    if (!inputs && Pending(Method::Module_write_setup_counter)) {
        AddWriteStatement(current, module.handle, Method::Module_write_setup_counter, this, own,
                          Unsigned(*current, module.setupCount));
    }
    return true;
}

void ModuleCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    try {
        auto& module = static_cast<ModuleObj&>(*Object());
        // Serves outputs and setups, which keep bare handles. For anything but a handle array the
        // old list stays and the mismatch is recorded.
        auto handles = [&](std::unique_ptr<std::vector<uint32_t>>& target) {
            if (!IsHandleArray(result)) {
                RecordMismatch(handle, method, result);
                return;
            }
            target = std::make_unique<std::vector<uint32_t>>(HandlesOf(result));
            Record(handle, method, nullptr);
        };
        switch (method) {
        case Method::Module_read_input_handles: {
            if (!IsHandleArray(result)) {
                RecordMismatch(handle, method, result);
                return;
            }
            HandleArrayAccessor access(result);
            auto inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            for (uint32_t i = 0; i < access.Count(); ++i) {
                // The node can be null, as a plain unsigned array names none; the input then gets
                // an empty node name.
                const CharArrayBase* node = access.NodeAt(i);
                inputs->emplace_back(access.HandleAt(i), node != nullptr ? TextOf(*node) : QOString());
            }
            // Moved in only when complete, so a throw during the loop leaves the old inputs in
            // place.
            module.inputs = std::move(inputs);
            Record(handle, method, nullptr);
            return;
        }
        case Method::Module_read_input_classes:
            Take<UnsignedArrayArrayType>(handle, method, result, [&](UnsignedArrayArrayType& v) {
                auto classes = std::make_unique<InputClassesList>();
                for (const PICType* item : *v.Container()) {
                    const auto* element = PICDowncast<SimpleArrayTBase<PICULong>>(item);
                    // Empty entries are left out, so positions can shift: {1, 2}, {}, {3} is
                    // stored as {1, 2}, {3}. An index in this list is therefore not an input
                    // number.
                    if (element->Count() == 0) {
                        continue;
                    }
                    std::vector<uint32_t> ids;
                    for (uint32_t k = 0; k < element->Count(); ++k) {
                        ids.push_back(static_cast<uint32_t>(element->Element(k)));
                    }
                    classes->Append(std::move(ids));
                }
                module.inputClasses = std::move(classes);
            });
            return;
        case Method::Module_read_output_handles:
            handles(module.outputs);
            return;
        case Method::Module_read_setup_handles:
            handles(module.setups);
            return;
        case Method::Module_read_update_period:
            if (auto* v = dynamic_cast<CharArrayBase*>(result)) {
                module.updatePeriod = std::make_unique<QOString>(TextOf(*v));
                Record(handle, method, nullptr);
            } else if (handle == kFactoryModule) {
                Record(handle, method, nullptr);
            } else {
                RecordMismatch(handle, method, result);
            }
            return;
        case Method::Module_read_input_names:
            Take<StringArrayType>(handle, method, result, [&](StringArrayType& v) {
                module.inputNames = std::make_unique<std::vector<QOString>>(TextsOf(v));
            });
            return;
        case Method::Module_read_setup_counter:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { module.setupCount = v.AsUnsigned(); });
            return;
        case Method::Module_read_state:
            Take<BooleanType>(handle, method, result, [&](BooleanType& v) { module.state = v.AsBoolean(); });
            return;
        case Method::Module_write_input_handles:
        case Method::Module_write_setup_counter:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        case Method::Module_write_state: {
            const auto* wanted = dynamic_cast<BooleanType*>(argument);
            // What was asked for, as sent in the argument. A Boolean answer confirms it, whatever
            // its value; any other answer sets the state to the opposite, so after a refused
            // switch to true the object shows false.
            const bool value = wanted != nullptr && wanted->AsBoolean();
            if (dynamic_cast<BooleanType*>(result) != nullptr) {
                module.state = value;
                Record(handle, method, nullptr);
            } else {
                module.state = !value;
                RecordMismatch(handle, method, result);
            }
            return;
        }
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    }
}

ManagerCommunicator::ManagerCommunicator(uint32_t handle, ProgramGroup* group)
    : ModuleCommunicator(ClassId::Manager_Module, FreshManager(handle), group)
{
}

bool ManagerCommunicator::AddAggregateSetupCounterRead(KYRProgram* program)
{
    AddStatement(program, Object()->handle, Method::Manager_read_aggregate_setup_counter, this,
                 &ManagerCommunicator::TakeResult);
    return true;
}

// Builds the statements itself so that both can point to one preset. The constructor copies each
// argument into the statement's arena but keeps the preset as a bare pointer, so the program's
// arena has to last as long as the preset is used.
void ManagerCommunicator::BuildSecurityLevelStatements(KYRProgram* program)
{
    // One preset answer serves both reads.
    PICType* preset = DemoAnswer(Method::KYR_read_security_level, KindClass(), program->Arena(), program->NodeName(),
                                 Object()->handle);
    for (uint32_t level : {Method::Manager_create_module, Method::Manager_destroy_module}) {
        Hand(program, std::make_unique<TClientStatement<KyrCommunicator>>(
                          this, &KyrCommunicator::TakeResult, Object()->handle, Method::KYR_read_security_level,
                          Unsigned(program, level), preset));
    }
}

bool ManagerCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    const Callback<ManagerCommunicator> own = &ManagerCommunicator::TakeResult;
    AddStatement(*current, handle, Method::Manager_read_managed_class, this, own);
    AddStatement(*current, handle, Method::Manager_read_capacity, this, own);
    BuildSecurityLevelStatements(*current);
    AddStatement(*current, handle, Method::Manager_read_aggregate_setup_counter, this, own);
    AddStatement(*current, handle, Method::Manager_read_collective_state, this, own);
    return ModuleCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool ManagerCommunicator::BuildWriteStatements(KYRProgram** current)
{
    // Throws when an input write is marked without inputs; the counter write below is then not
    // added.
    ModuleCommunicator::BuildWriteStatements(current);
    auto& manager = static_cast<ManagerObj&>(*Object());
    if (Pending(Method::Manager_write_aggregate_setup_counter)) {
        AddWriteStatement(current, manager.handle, Method::Manager_write_aggregate_setup_counter, this,
                          &ManagerCommunicator::TakeResult, Unsigned(*current, manager.aggregateSetupCounter));
    }
    return true;
}

void ManagerCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    try {
        auto& manager = static_cast<ManagerObj&>(*Object());
        // Notes the handle of a module that was created or destroyed. The list is made at the
        // first change; handles are kept in order of arrival and may repeat.
        auto changed = [&](uint32_t h) {
            if (!changedHandles_) {
                changedHandles_ = std::make_unique<std::vector<uint32_t>>();
                changedHandles_->reserve(11);
            }
            changedHandles_->push_back(h);
        };
        switch (method) {
        case Method::Manager_read_managed_class:
            Take<NumericType>(handle, method, result, [&](NumericType& v) { manager.managedClass = v.AsUnsigned(); });
            return;
        case Method::Manager_read_capacity:
            if (auto* v = dynamic_cast<NumericType*>(result)) {
                manager.capacity = v->AsUnsigned();
                Record(handle, method, nullptr);
            } else {
                // Puts back the starting value, so a capacity from an earlier read does not
                // outlive a failed one.
                manager.capacity = 0xFFFFFFFFu;
                RecordMismatch(handle, method, result);
            }
            return;
        case Method::Manager_read_aggregate_setup_counter:
            Take<UnsignedType>(handle, method, result,
                               [&](UnsignedType& v) { manager.aggregateSetupCounter = v.AsUnsigned(); });
            return;
        case Method::Manager_read_collective_state:
            Take<BooleanType>(handle, method, result,
                              [&](BooleanType& v) { manager.collectiveState = v.AsBoolean() ? 1 : 0; });
            return;
        case Method::Manager_write_aggregate_setup_counter:
            // This write is expected to answer with an unsigned value, not with a Boolean like the
            // module's setup counter write.
            Take<UnsignedType>(handle, method, result, [](UnsignedType&) {});
            return;
        case Method::Manager_create_module:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { changed(v.AsUnsigned()); });
            return;
        case Method::Manager_destroy_module:
            Take<BooleanType>(handle, method, result, [&](BooleanType&) {
                // A destroy answers only with a Boolean, so the handle comes from the argument
                // that was sent. The Boolean's value is not looked at.
                if (const auto* destroyed = dynamic_cast<UnsignedType*>(argument)) {
                    changed(destroyed->AsUnsigned());
                }
            });
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
        // A result that cannot be read is dropped: its failure must not reach the router thread.
    }
}

// The caller has to be ready for null, which comes back for a class that is neither register nor
// module when fullRead is false. A communicator is made with new and registers itself with the
// group, if there is one, during construction.
KyrCommunicator* MakeCommunicator(uint32_t handle, uint32_t classId, bool fullRead, ProgramGroup* group)
{
    switch (classId) {
    case ClassId::KYR_Module:
        return new ModuleCommunicator(handle, group);
    case ClassId::Manager_Module:
        return new ManagerCommunicator(handle, group);
    case ClassId::Boolean_Register:
        return new BooleanCommunicator(handle, group);
    case ClassId::Enumerated_Register:
        return new EnumCommunicator(handle, group);
    case ClassId::NumericBounded_Register:
        return new BoundedCommunicator(handle, group);
    case ClassId::Log_Register:
        return new LogRegCommunicator(handle, group);
    case ClassId::EventLog_Register:
        return new EventRegCommunicator(handle, group);
    case ClassId::Calendar_Register:
        return new CalendarCommunicator(handle, group);
    case ClassId::Address_Register:
        return new AddrCommunicator(handle, group);
    default:
        break;
    }
    // Catches the register classes that have no case above, as the test below does for modules. It
    // has to stay after the switch: placed before it, a more special register would get the plain
    // kind and lose its own reads.
    if (ClassIsA(classId, ClassId::KYR_Register)) {
        return new RegisterCommunicator(handle, group);
    }
    if (ClassIsA(classId, ClassId::KYR_Module)) {
        return new ModuleCommunicator(handle, group);
    }
    return fullRead ? new KyrCommunicator(handle, group) : nullptr;
}
