#include "nodes/kyrcomm.h"

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/base/ClassTables.h"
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

QOString* ValueTextOf(const PICType& value)
{
    return value.FormatText(kValueTextFlags, kValueTextPrecision, false);
}

bool IsHandleArray(const PICType* value)
{
    return dynamic_cast<const PICStrucArray<ExtendedHandleType>*>(value) != nullptr ||
           dynamic_cast<const SimpleArrayTBase<PICULong>*>(value) != nullptr;
}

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
    : KyrCommunicator(1, new KYRObj(handle, 0, 0, QOString()), group)
{
}

KyrCommunicator::KyrCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : kindClass_(kindClass), group_(group)
{
    SetObject(object);
}

KyrCommunicator::~KyrCommunicator()
{
    delete object_;
}

void KyrCommunicator::SetObject(KYRObj* object)
{
    delete object_;
    object_ = object;
    if (object_ != nullptr) {
        if (group_ != nullptr) {
            group_->RegisterCommunicator(this);
        }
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
    ClientStatement* added = statement.get();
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

bool KyrCommunicator::WouldOverflow(KYRProgram* program, const ClientStatement& statement) const
{
    if (group_ == nullptr || group_->Node() == nullptr) {
        return false;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    program->BuildProgram(bytes, length);
    std::free(bytes);
    return static_cast<uint64_t>(length) + statement.EncodedLength() > group_->Node()->ProgramSizeLimit();
}

void KyrCommunicator::FlushCurrent(KYRProgram** current)
{
    if (group_ != nullptr) {
        group_->FlushIfNotEmpty(current);
    }
}

void KyrCommunicator::Record(uint32_t handle, uint32_t method, ExceptionType* failure)
{
    if (group_ != nullptr) {
        group_->RecordResult(handle, method, failure);
    }
}

void KyrCommunicator::RecordMismatch(uint32_t handle, uint32_t method, PICType* result)
{
    Record(handle, method, dynamic_cast<ExceptionType*>(result));
}

bool KyrCommunicator::Pending(uint32_t method) const
{
    return object_ != nullptr && object_->comment && object_->comment->Contains(MethodName(method));
}

bool KyrCommunicator::PendingReset(uint32_t method) const
{
    return object_ != nullptr && object_->comment && object_->comment->Contains(MethodResetName(method));
}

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

bool KyrCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    if (!retrieve) {
        return true;
    }
    KYRProgram* program = *current;
    const uint32_t handle = object_->handle;
    const Callback<KyrCommunicator> base = &KyrCommunicator::TakeResult;
    for (uint32_t method : {1u, 2u, 3u}) {
        AddStatement(program, handle, method, this, base);
    }
    if (readsDisplayName_) {
        AddStatement(program, handle, 4, this, base);
    }
    AddStatement(program, handle, 129, this, base, Unsigned(program, 128));
    if (handle != kRootHandle) {
        AddStatement(program, handle, 131, this, base);
    }
    return true;
}

bool KyrCommunicator::BuildWriteStatements(KYRProgram** current)
{
    AddLabelWrite<KyrCommunicator>(current, 128, this, &KyrCommunicator::TakeResult, object_->Label(), object_->name);
    return true;
}

void KyrCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    try {
        KYRObj& object = *object_;
        switch (method) {
        case 1:
            Take<NumericType>(handle, method, result, [&](NumericType& v) { object.classId = v.AsUnsigned(); });
            return;
        case 2:
            Take<CharArrayBase>(handle, method, result, [&](CharArrayBase& v) { object.name = TextOf(v); });
            return;
        case 3:
            Take<CharArrayBase>(handle, method, result, [&](CharArrayBase& v) {
                QOString text = TextOf(v);
                if (text != object.name) {
                    object.SetLabel(new QOString(text));
                }
            });
            return;
        case 4:
            if (auto* v = dynamic_cast<CharArrayBase*>(result)) {
                QOString text = TextOf(*v);
                if (text != object.DisplayName()) {
                    object.SetDisplayName(new QOString(text));
                }
            }
            // A node without display names answers with an exception: no failure.
            Record(handle, method, nullptr);
            return;
        case 128:
            Take<BooleanType>(handle, method, result, [&](BooleanType&) {
                if (dynamic_cast<VoidType*>(argument) != nullptr) {
                    object.SetLabel(nullptr);
                }
            });
            return;
        case 129:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) {
                const auto* wanted = dynamic_cast<UnsignedType*>(argument);
                if (!object.securityLevels) {
                    object.securityLevels = std::make_unique<SecurityLevels>();
                }
                object.securityLevels->Set(wanted != nullptr ? wanted->AsUnsigned() : 0, v.AsUnsigned());
            });
            return;
        case 131:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.parent = v.AsUnsigned(); });
            return;
        default:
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
    : RegisterCommunicator(20, new RegisterObj(handle, 20, 0, QOString()), group)
{
}

RegisterCommunicator::RegisterCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : KyrCommunicator(kindClass, object, group)
{
}

bool RegisterCommunicator::ReadValueOf(KYRProgram* program, uint32_t handle, ProgramGroup* group)
{
    auto* c = new RegisterCommunicator(handle, group);
    AddStatement(program, handle, 21, c, &RegisterCommunicator::TakeResult);
    return true;
}

bool RegisterCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    AddStatement(*current, handle, 21, this, &RegisterCommunicator::TakeResult);
    AddStatement<KyrCommunicator>(*current, handle, 129, this, &KyrCommunicator::TakeResult, Unsigned(*current, 22));
    return KyrCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool RegisterCommunicator::BuildRegisterWrites(KYRProgram** current)
{
    auto& object = static_cast<RegisterObj&>(*Object());
    const Callback<RegisterCommunicator> own = &RegisterCommunicator::TakeResult;
    if (Pending(22)) {
        // A register without a value text makes only a failure value: nothing to write.
        PICType* value = object.MakeValue((*current)->Arena());
        if (value != nullptr && dynamic_cast<ExceptionType*>(value) == nullptr) {
            AddWriteStatement(current, object.handle, 22, this, own, value);
        }
    }
    if (Pending(300)) {
        AddWriteStatement(current, object.handle, 300, this, own, Unsigned(*current, object.time));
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
        case 20:
            Take<NumericType>(handle, method, result, [&](NumericType& v) { object.time = v.AsUnsigned(); });
            return;
        case 21:
            if (auto* failure = dynamic_cast<ExceptionType*>(result)) {
                Record(handle, method, failure);
                return;
            }
            object.SetValue(result);
            Record(handle, method, nullptr);
            return;
        case 22:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
    }
}

EnumCommunicator::EnumCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(22, new EnumObj(handle, 22, 0, QOString()), group)
{
    static_cast<EnumObj*>(Object())->enumerations = std::make_unique<Enumerations>();
}

bool EnumCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    AddStatement(*current, Object()->handle, 520, this, &EnumCommunicator::TakeResult);
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

void EnumCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<EnumObj&>(*Object());
        TakeOnly<StringArrayType>(520, handle, method, result, [&](StringArrayType& v) {
            object.enumerations = std::make_unique<Enumerations>(TextsOf(v));
        });
    } catch (const QOXmsg&) {
    }
}

AddrCommunicator::AddrCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(49, new AddressRegisterObj(handle, 49, 0, QOString()), group)
{
    static_cast<AddressRegisterObj*>(Object())->allowedClasses = std::make_unique<std::vector<uint32_t>>();
}

bool AddrCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    AddStatement(*current, Object()->handle, 627, this, &AddrCommunicator::TakeResult);
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

void AddrCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<AddressRegisterObj&>(*Object());
        TakeOnly<SimpleArrayTBase<PICULong>>(627, handle, method, result, [&](SimpleArrayTBase<PICULong>& v) {
            auto classes = std::make_unique<std::vector<uint32_t>>();
            for (uint32_t i = 0; i < v.Count(); ++i) {
                classes->push_back(static_cast<uint32_t>(v.Element(i)));
            }
            object.allowedClasses = std::move(classes);
        });
    } catch (const QOXmsg&) {
    }
}

BooleanCommunicator::BooleanCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(21, new BoolObj(handle, 21, 0, QOString()), group)
{
}

bool BooleanCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    for (uint32_t method : {29u, 28u, 31u, 30u}) {
        AddStatement(*current, handle, method, this, &BooleanCommunicator::TakeResult);
    }
    for (uint32_t level : {500u, 501u}) {
        AddStatement<KyrCommunicator>(*current, handle, 129, this, &KyrCommunicator::TakeResult,
                                      Unsigned(*current, level));
    }
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool BooleanCommunicator::BuildWriteStatements(KYRProgram** current)
{
    auto& object = static_cast<BoolObj&>(*Object());
    const Callback<BooleanCommunicator> own = &BooleanCommunicator::TakeResult;
    const QOString none;
    AddLabelWrite(current, 501, this, own, object.offLabel.get(), object.offName ? *object.offName : none);
    AddLabelWrite(current, 500, this, own, object.onLabel.get(), object.onName ? *object.onName : none);
    return BuildRegisterWrites(current);
}

void BooleanCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<BoolObj&>(*Object());
        auto label = [&](std::unique_ptr<QOString>& target, const std::unique_ptr<QOString>& name) {
            Take<CharArrayBase>(handle, method, result, [&](CharArrayBase& v) {
                QOString text = TextOf(v);
                if (!name || text != *name) {
                    target = std::make_unique<QOString>(text);
                }
            });
        };
        switch (method) {
        case 28:
            Take<CharArrayBase>(handle, method, result,
                                [&](CharArrayBase& v) { object.onName = std::make_unique<QOString>(TextOf(v)); });
            return;
        case 29:
            Take<CharArrayBase>(handle, method, result,
                                [&](CharArrayBase& v) { object.offName = std::make_unique<QOString>(TextOf(v)); });
            return;
        case 30:
            label(object.onLabel, object.onName);
            return;
        case 31:
            label(object.offLabel, object.offName);
            return;
        case 500:
        case 501:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
    }
}

CalendarCommunicator::CalendarCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(46, new CalendarObj(handle, 46, 0, QOString()), group)
{
    static_cast<CalendarObj*>(Object())->activityDepth = 0xFFFFFFFFu;
}

bool CalendarCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    const Callback<CalendarCommunicator> own = &CalendarCommunicator::TakeResult;
    // Each large value travels in a program of its own.
    for (const std::vector<uint32_t>& cut : {std::vector<uint32_t>{601}, {603}, {605}, {607, 608}}) {
        Group()->FlushIfNotEmpty(current);
        for (uint32_t method : cut) {
            AddStatement(*current, handle, method, this, own);
        }
    }
    Group()->FlushIfNotEmpty(current);
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool CalendarCommunicator::BuildWriteStatements(KYRProgram** current)
{
    auto& object = static_cast<CalendarObj&>(*Object());
    const Callback<CalendarCommunicator> own = &CalendarCommunicator::TakeResult;
    const QOString* labels = object.profileLabels ? object.profileLabels.get() : object.profileNames.get();
    const std::pair<uint32_t, const QOString*> writes[] = {
        {602, object.calendarValue.get()}, {604, object.profileValue.get()}, {606, labels}};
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
        auto text = [&](std::unique_ptr<QOString>& target) {
            return [&target](PICType& v) { target.reset(ValueTextOf(v)); };
        };
        switch (method) {
        case 601:
            if (dynamic_cast<ProfileType*>(result) != nullptr) {
                Take<ProfileType>(handle, method, result, text(object.profileValue));
            } else {
                Take<CalendarType>(handle, method, result, text(object.calendarValue));
            }
            return;
        case 603:
            Take<ProfileType>(handle, method, result, text(object.profileValue));
            return;
        case 605:
            Take<StringArrayType>(handle, method, result, text(object.profileLabels));
            return;
        case 607:
            Take<StringArrayType>(handle, method, result, text(object.profileNames));
            return;
        case 608:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.activityDepth = v.AsUnsigned(); });
            return;
        case 602:
        case 604:
        case 606:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (const QOXmsg&) {
    }
}

BoundedCommunicator::BoundedCommunicator(uint32_t handle, ProgramGroup* group)
    : RegisterCommunicator(24, new BoundedObj(handle, 24, 0, QOString()), group)
{
    static_cast<BoundedObj*>(Object())->bounds = std::make_unique<std::vector<double>>();
}

bool BoundedCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    AddStatement(*current, Object()->handle, 540, this, &BoundedCommunicator::TakeResult);
    return RegisterCommunicator::BuildRetrieveStatements(current, retrieve);
}

void BoundedCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<BoundedObj&>(*Object());
        TakeOnly<SimpleArray>(540, handle, method, result, [&](SimpleArray& v) {
            object.bounds = std::make_unique<std::vector<double>>(
                std::vector<double>{v.ElementAsDouble(0), v.ElementAsDouble(1)});
        });
    } catch (const QOXmsg&) {
    }
}

ArrayRegCommunicator::ArrayRegCommunicator(KYRObj* object, ProgramGroup* group)
    : RegisterCommunicator(27, object, group)
{
}

bool ArrayRegCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    AddStatement(*current, handle, 35, this, &ArrayRegCommunicator::TakeResult);
    AddStatement(*current, handle, 37, this, &ArrayRegCommunicator::TakeResult);
    // An array register's value is not read.
    return KyrCommunicator::BuildRetrieveStatements(current, retrieve);
}

void ArrayRegCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<ArrayRegisterObj&>(*Object());
        switch (method) {
        case 35:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.depth = v.AsUnsigned(); });
            return;
        case 37:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { object.rollover = v.AsUnsigned(); });
            return;
        default:
            Record(handle, method, nullptr);
            return;
        }
    } catch (...) {
    }
}

LogRegCommunicator::LogRegCommunicator(uint32_t handle, ProgramGroup* group)
    : LogRegCommunicator(new LogRegisterObj(handle, 30, 0, QOString()), group)
{
}

LogRegCommunicator::LogRegCommunicator(KYRObj* object, ProgramGroup* group) : ArrayRegCommunicator(object, group)
{
}

bool LogRegCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    AddStatement(*current, Object()->handle, 40, this, &LogRegCommunicator::TakeResult);
    return ArrayRegCommunicator::BuildRetrieveStatements(current, retrieve);
}

void LogRegCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<LogRegisterObj&>(*Object());
        TakeOnly<UnsignedType>(40, handle, method, result, [&](UnsignedType& v) { object.position = v.AsUnsigned(); });
    } catch (...) {
    }
}

EventRegCommunicator::EventRegCommunicator(uint32_t handle, ProgramGroup* group)
    : LogRegCommunicator(new EventLogRegisterObj(handle, 31, 0, QOString()), group)
{
}

bool EventRegCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    AddStatement(*current, Object()->handle, 560, this, &EventRegCommunicator::TakeResult);
    // The position is not read for an event log.
    return ArrayRegCommunicator::BuildRetrieveStatements(current, retrieve);
}

void EventRegCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType*, PICType* result)
{
    try {
        auto& object = static_cast<EventLogRegisterObj&>(*Object());
        TakeOnly<UnsignedType>(560, handle, method, result,
                               [&](UnsignedType& v) { object.alarmRollover = v.AsUnsigned(); });
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------
// Modules and managers.

namespace
{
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
    auto* manager = new ManagerObj(handle, 2000, 0, QOString());
    EmptyModuleLists(*manager);
    manager->inputs.reset();
    manager->outputs.reset();
    manager->managedClass = 1;
    manager->capacity = 0xFFFFFFFFu;
    manager->collectiveState = 1;
    return manager;
}

ModuleObj* FreshModule(uint32_t handle)
{
    auto* module = new ModuleObj(handle, 500, 0, QOString());
    EmptyModuleLists(*module);
    return module;
}
} // namespace

ModuleCommunicator::ModuleCommunicator(uint32_t handle, ProgramGroup* group)
    : ModuleCommunicator(500, FreshModule(handle), group)
{
}

ModuleCommunicator::ModuleCommunicator(uint32_t kindClass, KYRObj* object, ProgramGroup* group)
    : KyrCommunicator(kindClass, object, group)
{
}

bool ModuleCommunicator::AddSetupHandlesRead(KYRProgram* program)
{
    AddStatement(program, Object()->handle, 1004, this, &ModuleCommunicator::TakeResult);
    return true;
}

bool ModuleCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    const Callback<ModuleCommunicator> own = &ModuleCommunicator::TakeResult;
    if (KindClass() == 500) {
        for (uint32_t method : {1000u, 1007u, 1002u, 1003u, 1005u}) {
            AddStatement(*current, handle, method, this, own);
        }
        AddStatement<KyrCommunicator>(*current, handle, 129, this, &KyrCommunicator::TakeResult,
                                      Unsigned(*current, 1001));
    }
    for (uint32_t method : {1030u, 1004u, 80u}) {
        AddStatement(*current, handle, method, this, own);
    }
    return KyrCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool ModuleCommunicator::BuildWriteStatements(KYRProgram** current)
{
    KyrCommunicator::BuildWriteStatements(current);
    auto& module = static_cast<ModuleObj&>(*Object());
    const Callback<ModuleCommunicator> own = &ModuleCommunicator::TakeResult;
    const bool inputs = Pending(1001);
    if (inputs) {
        if (!module.inputs) {
            throw QOXmsg(QOString("ModuleCommunicator::sending write_input_handles, but input_handles are null"));
        }
        bool named = false;
        std::vector<uint32_t> handles;
        for (const CompleteObjectHandle& input : *module.inputs) {
            named = named || !input.node.IsEmpty();
            handles.push_back(input.handle);
        }
        PICType* argument = named ? static_cast<PICType*>(MakeExtendedHandleArray(*module.inputs, (*current)->Arena()))
                                  : MakeUnsignedArray(handles, (*current)->Arena());
        AddWriteStatement(current, module.handle, 1001, this, own, argument);
    }
    if (!inputs && Pending(1020)) {
        AddWriteStatement(current, module.handle, 1020, this, own, Unsigned(*current, module.setupCount));
    }
    return true;
}

void ModuleCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    try {
        auto& module = static_cast<ModuleObj&>(*Object());
        auto handles = [&](std::unique_ptr<std::vector<uint32_t>>& target) {
            if (!IsHandleArray(result)) {
                RecordMismatch(handle, method, result);
                return;
            }
            target = std::make_unique<std::vector<uint32_t>>(HandlesOf(result));
            Record(handle, method, nullptr);
        };
        switch (method) {
        case 1000: {
            if (!IsHandleArray(result)) {
                RecordMismatch(handle, method, result);
                return;
            }
            HandleArrayAccessor access(result);
            auto inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            for (uint32_t i = 0; i < access.Count(); ++i) {
                const CharArrayBase* node = access.NodeAt(i);
                inputs->emplace_back(access.HandleAt(i), node != nullptr ? TextOf(*node) : QOString());
            }
            module.inputs = std::move(inputs);
            Record(handle, method, nullptr);
            return;
        }
        case 1002:
            Take<UnsignedArrayArrayType>(handle, method, result, [&](UnsignedArrayArrayType& v) {
                auto classes = std::make_unique<InputClassesList>();
                for (const PICType* item : *v.Container()) {
                    const auto* element = PICDowncast<SimpleArrayTBase<PICULong>>(item);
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
        case 1003:
            handles(module.outputs);
            return;
        case 1004:
            handles(module.setups);
            return;
        case 1005:
            if (auto* v = dynamic_cast<CharArrayBase*>(result)) {
                module.updatePeriod = std::make_unique<QOString>(TextOf(*v));
                Record(handle, method, nullptr);
            } else if (handle == kFactoryModule) {
                Record(handle, method, nullptr);
            } else {
                RecordMismatch(handle, method, result);
            }
            return;
        case 1007:
            Take<StringArrayType>(handle, method, result, [&](StringArrayType& v) {
                module.inputNames = std::make_unique<std::vector<QOString>>(TextsOf(v));
            });
            return;
        case 80:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { module.setupCount = v.AsUnsigned(); });
            return;
        case 1030:
            Take<BooleanType>(handle, method, result, [&](BooleanType& v) { module.state = v.AsBoolean(); });
            return;
        case 1001:
        case 1020:
            Take<BooleanType>(handle, method, result, [](BooleanType&) {});
            return;
        case 1031: {
            const auto* wanted = dynamic_cast<BooleanType*>(argument);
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
    }
}

ManagerCommunicator::ManagerCommunicator(uint32_t handle, ProgramGroup* group)
    : ModuleCommunicator(2000, FreshManager(handle), group)
{
}

bool ManagerCommunicator::AddAggregateSetupCounterRead(KYRProgram* program)
{
    AddStatement(program, Object()->handle, 100, this, &ManagerCommunicator::TakeResult);
    return true;
}

void ManagerCommunicator::BuildSecurityLevelStatements(KYRProgram* program)
{
    // One preset answer serves both reads.
    PICType* preset = DemoAnswer(129, KindClass(), program->Arena(), program->NodeName(), Object()->handle);
    for (uint32_t level : {1500u, 1501u}) {
        Hand(program, std::make_unique<TClientStatement<KyrCommunicator>>(
                          this, &KyrCommunicator::TakeResult, Object()->handle, 129, Unsigned(program, level), preset));
    }
}

bool ManagerCommunicator::BuildRetrieveStatements(KYRProgram** current, bool retrieve)
{
    const uint32_t handle = Object()->handle;
    const Callback<ManagerCommunicator> own = &ManagerCommunicator::TakeResult;
    AddStatement(*current, handle, 1502, this, own);
    AddStatement(*current, handle, 1506, this, own);
    BuildSecurityLevelStatements(*current);
    AddStatement(*current, handle, 100, this, own);
    AddStatement(*current, handle, 1505, this, own);
    return ModuleCommunicator::BuildRetrieveStatements(current, retrieve);
}

bool ManagerCommunicator::BuildWriteStatements(KYRProgram** current)
{
    ModuleCommunicator::BuildWriteStatements(current);
    auto& manager = static_cast<ManagerObj&>(*Object());
    if (Pending(1503)) {
        AddWriteStatement(current, manager.handle, 1503, this, &ManagerCommunicator::TakeResult,
                          Unsigned(*current, manager.aggregateSetupCounter));
    }
    return true;
}

void ManagerCommunicator::TakeResult(uint32_t handle, uint32_t method, PICType* argument, PICType* result)
{
    try {
        auto& manager = static_cast<ManagerObj&>(*Object());
        auto changed = [&](uint32_t h) {
            if (!changedHandles_) {
                changedHandles_ = std::make_unique<std::vector<uint32_t>>();
                changedHandles_->reserve(11);
            }
            changedHandles_->push_back(h);
        };
        switch (method) {
        case 1502:
            Take<NumericType>(handle, method, result, [&](NumericType& v) { manager.managedClass = v.AsUnsigned(); });
            return;
        case 1506:
            if (auto* v = dynamic_cast<NumericType*>(result)) {
                manager.capacity = v->AsUnsigned();
                Record(handle, method, nullptr);
            } else {
                manager.capacity = 0xFFFFFFFFu;
                RecordMismatch(handle, method, result);
            }
            return;
        case 100:
            Take<UnsignedType>(handle, method, result,
                               [&](UnsignedType& v) { manager.aggregateSetupCounter = v.AsUnsigned(); });
            return;
        case 1505:
            Take<BooleanType>(handle, method, result,
                              [&](BooleanType& v) { manager.collectiveState = v.AsBoolean() ? 1 : 0; });
            return;
        case 1503:
            Take<UnsignedType>(handle, method, result, [](UnsignedType&) {});
            return;
        case 1500:
            Take<UnsignedType>(handle, method, result, [&](UnsignedType& v) { changed(v.AsUnsigned()); });
            return;
        case 1501:
            Take<BooleanType>(handle, method, result, [&](BooleanType&) {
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
    }
}

KyrCommunicator* MakeCommunicator(uint32_t handle, uint32_t classId, bool fullRead, ProgramGroup* group)
{
    switch (classId) {
    case 500:
        return new ModuleCommunicator(handle, group);
    case 2000:
        return new ManagerCommunicator(handle, group);
    case 21:
        return new BooleanCommunicator(handle, group);
    case 22:
        return new EnumCommunicator(handle, group);
    case 24:
        return new BoundedCommunicator(handle, group);
    case 30:
        return new LogRegCommunicator(handle, group);
    case 31:
        return new EventRegCommunicator(handle, group);
    case 46:
        return new CalendarCommunicator(handle, group);
    case 49:
        return new AddrCommunicator(handle, group);
    default:
        break;
    }
    if (ClassIsA(classId, 20)) {
        return new RegisterCommunicator(handle, group);
    }
    if (ClassIsA(classId, 500)) {
        return new ModuleCommunicator(handle, group);
    }
    return fullRead ? new KyrCommunicator(handle, group) : nullptr;
}
