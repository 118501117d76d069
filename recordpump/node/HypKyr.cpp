/*
 * Runs methods called by number on the objects of the own node and turns their failures into reply
 * values. A statement enters through InvokeOnObject, which finds the object by handle in a
 * process-wide registry and calls InvokeMethod, which dispatches through the table filled by the
 * constructors. The bound methods here check security first and the argument's type next, then
 * build their result in the argument's blob. An object must be registered before a statement can
 * reach it. The registry and the node name each have their own lock, while the remote caller's
 * level and sender are kept per thread.
 */
#include "HypKyr.h"

#include <sstream>
#include <utility>

#include "KyrSubsystem.h"
#include "com/comerror.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "tools/utils/Diagnostics.h"
#include "tools/utils/SystemLog.h"

namespace
{

// Keeps a refusal of the remote caller's level apart from code 4, which CheckMethodSecurity uses
// when the method's own level is too low.
constexpr uint32_t RefusedRemoteCode = 11;

// With showbase 258 becomes "0x102", but 0 is written as plain "0", because the stream adds no
// prefix to zero.
QOString HexHandle(uint32_t handle)
{
    std::ostringstream os;
    os << std::hex << std::showbase << handle;
    return QOString(os.str().c_str());
}

QOString Decimal(uint32_t number)
{
    return QOString(std::to_string(number).c_str());
}

RegisteredMemoryBlob* BlobOf(const PICType& value)
{
    return value.Blob();
}

// Only bit 0 of the level counts: level 3 writes the text, level 2 does not.
void WriteDiagnostics(const QOString& text)
{
    if (CommonDiagnostics::Level() & 1) {
        CommonDiagnostics::Instance().Write() << "\n\n" << text.Data();
    }
}

// Stays empty when the value is no ExceptionType or carries no message, so callers need not test
// the value first.
QOString MessageText(const PICType& failure)
{
    QOString text;
    if (const auto* exception = dynamic_cast<const ExceptionType*>(&failure)) {
        if (exception->Message() != nullptr) {
            exception->Message()->ToString(text, PIC_FIXED, 3, false);
        }
    }
    return text;
}

// A failure value carries the argument back; an argument that cannot be copied (one
// holding statements or programs) goes back as void, so the failure is still answered.
ExceptionType* MakeFailureValue(uint32_t code, const PICType& argument, const QOString& text,
                                RegisteredMemoryBlob* blob)
{
    // Only this first attempt is guarded. If the void replacement below throws as well, that
    // exception leaves the function.
    try {
        return new (blob) ExceptionType(code, argument, text, blob);
    } catch (const QOXmsg&) {
        // The argument cannot be copied: void goes back in its place.
    } catch (PICErrors) {
        // The same, as the value layer reports it.
    }
    return new (blob) ExceptionType(code, *new (blob) VoidType(blob), text, blob);
}

// Used for exceptions that carry no failure code of their own: they are answered with code 3, and
// the text names the method by name, or by number when it has no name.
const PICType& CaughtFailure(uint32_t handle, uint32_t method, const PICType& argument, const QOString& caught)
{
    QOString text("Caught ");
    text += caught.Data();
    text += " while executing ";
    const QOString name = MethodNameOf(method);
    if (name.Length() != 0) {
        text += name.Data();
    } else {
        text += " unknown method (";
        text += Decimal(method).Data();
        text += ")";
    }
    text += " on object ";
    text += HexHandle(handle).Data();
    WriteDiagnostics(text);
    return *MakeFailureValue(3, argument, text, BlobOf(argument));
}

// The lock guards the map. Each stored reference keeps its object alive, so leaving the map may
// destroy the object.
struct Registry
{
    CriticalSectionDR lock;
    // 11 is the initial number of buckets, not a limit on the number of objects.
    std::unordered_map<uint32_t, HypKyrReference> objects{11};
};

Registry& TheRegistry()
{
    // Allocated once and never deleted, so objects that unregister during static destruction still
    // find a live map and lock.
    static Registry* const registry = new Registry;
    return *registry;
}

struct NodeNameCell
{
    CriticalSectionDR lock;
    QOString name;
};

NodeNameCell& NodeName()
{
    // Never deleted, for the same reason as the registry: the name stays readable until the
    // process ends.
    static NodeNameCell* const cell = new NodeNameCell;
    return *cell;
}

// Below 0: the thread serves no remote caller.
thread_local int64_t remoteLevel = -1;
// Points into the innermost living RemoteCallerScope of this thread, so it must not be kept beyond
// that scope.
thread_local const QOString* remoteSender = nullptr;

} // namespace

// The exception holds just a pointer to the value in the blob. That is why InvokeOnObject can
// return the value after the exception itself is gone.
HYP_KYR::Exception::Exception(uint32_t code, const PICType& value, const QOString& text, RegisteredMemoryBlob* blob)
    : exception_(MakeFailureValue(code, value, text, blob))
{
}

HYP_KYR::Exception::~Exception() = default;

// The pointer is null when a derived class used the protected default constructor, so such a class
// has to override this method.
const PICType& HYP_KYR::Exception::FailureValue() const
{
    if (exception_ == nullptr) {
        throw QOXmsg("HYP_KYR::Exception::exception is null");
    }
    return *exception_;
}

// The base part is default-constructed and stays without a value; the value sits in invalid_,
// which the override of FailureValue reads. The failure has code 3 and carries the actual argument
// back.
HYP_KYR::InvalidArgument::InvalidArgument(const PICType& actual, const QOString& expectedType,
                                          RegisteredMemoryBlob* blob)
{
    QOString text("Invalid argument type ");
    text += actual.TypeName().Data();
    text += ".  Expecting ";
    text += expectedType.Data();
    text += ".";
    invalid_ = MakeFailureValue(3, actual, text, blob);
}

HYP_KYR::InvalidArgument::~InvalidArgument() = default;

const PICType& HYP_KYR::InvalidArgument::FailureValue() const
{
    if (invalid_ == nullptr) {
        throw QOXmsg("HYP_KYR::InvalidArgument::exception is null");
    }
    return *invalid_;
}

HYP_KYR::Xmsg::~Xmsg() = default;

// Each object answers 1 to 3 and 128 to 134. The member pointers name virtual methods, so a call
// reaches the override of a derived class without a new binding. The table holds the raw object
// pointer, which stays valid because the object owns the table.
HYP_KYR::HYP_KYR(const KYRPtr<KYRObj*>& entry) : record_(std::make_unique<BindingRecord>(entry))
{
    EnsureMethodTable();
    Bind(1, this, &HYP_KYR::Method1);
    Bind(2, this, &HYP_KYR::Method2);
    Bind(3, this, &HYP_KYR::Method3);
    Bind(128, this, &HYP_KYR::Method128);
    Bind(129, this, &HYP_KYR::Method129);
    Bind(130, this, &HYP_KYR::MethodSecurity);
    Bind(131, this, &HYP_KYR::Method131);
    Bind(132, this, &HYP_KYR::Method132);
    Bind(133, this, &HYP_KYR::Method133);
    Bind(134, this, &HYP_KYR::Method134);
}

HYP_KYR::~HYP_KYR() = default;

void HYP_KYR::EnsureMethodTable()
{
    if (!record_->methods) {
        record_->methods = std::make_unique<std::unordered_map<uint32_t, std::unique_ptr<KYRMethodOperator>>>(11);
    }
}

// Assigning to an occupied number destroys the operator that was there, so the binding made last,
// normally by the most derived constructor, is the one that runs.
void HYP_KYR::BindOperator(uint32_t method, std::unique_ptr<KYRMethodOperator> binding)
{
    EnsureMethodTable();
    (*record_->methods)[method] = std::move(binding);
}

// A hook for derived classes. Method128 calls it after the label is stored and the entry's guard
// is released.
void HYP_KYR::LabelWritten(bool)
{
}

uint32_t HYP_KYR::MethodSecurityLevel(uint32_t method)
{
    return record_->entry->HasSecurityLevel(method);
}

// The table is copied under the guard, so a caller can walk the copy without holding the entry,
// and later changes to the entry do not reach it.
std::shared_ptr<const SecurityLevels> HYP_KYR::SecurityLevels()
{
    const auto entry = record_->entry.Guard();
    if (!entry->securityLevels) {
        return nullptr;
    }
    // The leading colons are needed: inside the class the plain name means this method, not the
    // type.
    return std::make_shared<const ::SecurityLevels>(*entry->securityLevels);
}

// An unbound number fails with code 6 and carries the argument back. The text quotes the method's
// name if it has one and otherwise gives the number in brackets.
const PICType& HYP_KYR::InvokeMethod(uint32_t method, const PICType& argument)
{
    EnsureMethodTable();
    const auto found = record_->methods->find(method);
    if (found != record_->methods->end()) {
        return found->second->Invoke(argument);
    }
    QOString text("Invalid method ");
    const QOString name = MethodNameOf(method);
    if (name.Length() != 0) {
        text += "'";
        text += name.Data();
        text += "'";
    } else {
        text += "(";
        text += Decimal(method).Data();
        text += ")";
    }
    throw Exception(6, argument, text, BlobOf(argument));
}

// The inner try maps each kind of exception to a failure value, and the outer one catches what
// goes wrong while such a value is being made. The caller gets either a value or a ProgramFailure.
const PICType& HYP_KYR::InvokeOnObject(uint32_t handle, uint32_t method, const PICType& argument)
{
    const PICType* result = nullptr;
    try {
        try {
            // The local reference keeps the object alive during the call even if another thread
            // unregisters it. The registry lock is already released here, so a method may itself
            // use the registry.
            const HypKyrReference object = FindHypKyrByHandle(handle);
            if (object) {
                result = &object->InvokeMethod(method, argument);
            } else {
                QOString text("Invalid object ");
                text += HexHandle(handle).Data();
                throw Exception(9, argument, text, BlobOf(argument));
            }
        } catch (const ProgramFailure&) {
            // This handler has to come first, or the last one would turn a ProgramFailure into an
            // ordinary failure value.
            throw;
        } catch (const Exception& failure) {
            result = &failure.FailureValue();
            WriteDiagnostics(MessageText(*result));
        } catch (const Xmsg& failure) {
            // Xmsg derives from QOXmsg, so it must be caught before it, or its own code would be
            // lost and replaced by 3. Its value is void: the argument is not sent back.
            RegisteredMemoryBlob* blob = BlobOf(argument);
            const VoidType* nothing = new (blob) VoidType(blob);
            result = new (blob) ExceptionType(failure.Code(), *nothing, failure.Text(), blob);
            WriteDiagnostics(failure.Text());
        } catch (const _com_error& failure) {
            const char* description = failure.Description();
            // An empty description falls back to the general error message, so the text still says
            // something about the cause.
            result = &CaughtFailure(handle, method, argument,
                                    QOString(description[0] != '\0' ? description : failure.ErrorMessage()));
        } catch (const QOXmsg& failure) {
            result = &CaughtFailure(handle, method, argument, failure.Text());
        } catch (...) {
            result = &CaughtFailure(handle, method, argument, QOString("Unknown Exception"));
        }
    } catch (const ProgramFailure&) {
        throw;
    } catch (...) {
        // The failure value itself could not be made.
        result = nullptr;
    }
    if (result == nullptr) {
        // Reached when building the failure value threw. Without a value there is no reference to
        // return, so the failure goes on as a ProgramFailure.
        throw ProgramFailure(PIC_MessageImpl::BadProgram, "The failure value could not be made");
    }
    return *result;
}

// No failure leaves this method: an unknown handle and an exception both count as not due.
bool HYP_KYR::AskObjectDue(uint32_t handle, uint32_t method, const PICType& argument)
{
    try {
        const HypKyrReference object = FindHypKyrByHandle(handle);
        return object && object->IsDue(method, argument);
    } catch (...) {
        // An object that cannot be found or asked is not due.
        return false;
    }
}

bool HYP_KYR::IsDue(uint32_t, const PICType&)
{
    return false;
}

uint32_t HYP_KYR::ClassId()
{
    return record_->entry->classId;
}

uint32_t HYP_KYR::Handle()
{
    return record_->entry->handle;
}

uint32_t HYP_KYR::ParentHandle()
{
    return record_->entry->parent;
}

KYRPtr<KYRObj*> HYP_KYR::ObjectPointer() const
{
    return record_->entry;
}

KYRPtr<ModuleObj*> HYP_KYR::ModulePointer() const
{
    return KYRPtr<ModuleObj*>(record_->entry);
}

// Binds another handle in the same object list as this object's entry.
KYRPtr<KYRObj*> HYP_KYR::BoundObject(uint32_t handle) const
{
    return KYRPtr<KYRObj*>(handle, record_->entry.List());
}

QOString HYP_KYR::NodeName() const
{
    // The list lock is taken before the name cell's lock inside HypNodeName.
    // AdoptSubsystemNodeName uses the same order; reversing it in one place could deadlock the
    // two.
    const GuardedKYRObjListPtr guard = record_->entry.List().Lock();
    return HypNodeName();
}

CompleteObjectHandle HYP_KYR::CompleteHandle()
{
    return CompleteObjectHandle(Handle(), NodeName());
}

void HYP_KYR::AdoptSubsystemNodeName()
{
    // Asked before the list is locked, so the subsystem call does not run under that lock.
    const QOString name = KyrSubsystemNodeName();
    const GuardedKYRObjListPtr guard = record_->entry.List().Lock();
    SetHypNodeName(name);
}

// Two separate tests. A method level of 0 means none is set and passes; otherwise it must reach
// the required level, so 16 fails a write that needs 32 with code 4. Then the remote caller's
// level is compared: a caller granted 16 may read but gets code 11 for that write. Both failures
// carry a void value and no text.
void HYP_KYR::CheckMethodSecurity(uint32_t method, uint32_t requiredLevel, const PICType& argument)
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    const uint32_t level = MethodSecurityLevel(method);
    if (level != 0 && level < requiredLevel) {
        throw Exception(4, *new (blob) VoidType(blob), QOString(), blob);
    }
    // Installations may close remote writes; a thread without a caller is local.
    if (remoteLevel >= 0 && requiredLevel > remoteLevel) {
        // Just the remote refusal is logged, with the method, the object and the sending node.
        const QOString name = MethodNameOf(method);
        const QOString sender = remoteSender ? *remoteSender : QOString();
        WriteSystemLog(LogPriority::Warning, QOString("HYP_KYR"), LogEventCode::Common,
                       SLMessage("Refused %s on object 0x%x from node %s",
                                 name.Length() != 0 ? name.Data() : Decimal(method).Data(), Handle(), sender.Data()),
                       QOString("Unknown"), QOString());
        throw Exception(RefusedRemoteCode, *new (blob) VoidType(blob), QOString(), blob);
    }
}

bool HYP_KYR::IsVoid(const PICType& argument)
{
    return dynamic_cast<const VoidType*>(&argument) != nullptr;
}

void HYP_KYR::RequireVoid(const PICType& argument)
{
    if (!IsVoid(argument)) {
        ThrowInvalidArgument(argument);
    }
}

void HYP_KYR::ThrowInvalidArgument(const PICType& argument)
{
    ThrowInvalidArgument(argument, "VoidType");
}

void HYP_KYR::ThrowInvalidArgument(const PICType& argument, const char* expectedType)
{
    throw InvalidArgument(argument, QOString(expectedType), BlobOf(argument));
}

void HYP_KYR::ThrowNotOffLine()
{
    throw QOXmsg("Not off-line");
}

namespace
{

// This and the next two helpers take the argument only for its blob, where the result has to be
// made.
const PICType& Unsigned(const PICType& argument, uint32_t value)
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    return *new (blob) UnsignedType(value, blob);
}

const PICType& Text(const PICType& argument, const QOString& text)
{
    return *MakeStringValue(BlobOf(argument), text);
}

// Being noreturn, it can stand as the last statement of a method that must return a reference.
[[noreturn]] void ThrowAbsent(const PICType& argument, uint32_t code)
{
    RegisteredMemoryBlob* blob = BlobOf(argument);
    throw HYP_KYR::Exception(code, *new (blob) VoidType(blob), QOString(), blob);
}

} // namespace

const PICType& HYP_KYR::Method1(const PICType& argument)
{
    CheckMethodSecurity(1, kReadLevel, argument);
    RequireVoid(argument);
    return Unsigned(argument, ClassId());
}

const PICType& HYP_KYR::Method2(const PICType& argument)
{
    CheckMethodSecurity(2, kReadLevel, argument);
    RequireVoid(argument);
    QOString name = record_->entry->name;
    return Text(argument, name);
}

const PICType& HYP_KYR::Method3(const PICType& argument)
{
    CheckMethodSecurity(3, kReadLevel, argument);
    RequireVoid(argument);
    QOString label = record_->entry->LabelOrName();
    return Text(argument, label);
}

// Text sets a new label and void resets the label to the entry's name. Other types are refused
// before the entry is touched.
const PICType& HYP_KYR::Method128(const PICType& argument)
{
    CheckMethodSecurity(128, kWriteLevel, argument);
    bool reset = false;
    std::unique_ptr<QOString> label;
    if (const auto* text = dynamic_cast<const CharArrayBase*>(&argument)) {
        label = std::make_unique<QOString>();
        text->ToString(*label, PIC_FIXED, 3, false);
    } else if (IsVoid(argument)) {
        reset = true;
    } else {
        ThrowInvalidArgument(argument, "CharArrayType");
    }
    {
        const auto entry = record_->entry.Guard();
        if (reset) {
            // The name is read under the same guard as the write, so no rename can fall between
            // them.
            label = std::make_unique<QOString>(entry->name);
        }
        // release gives up ownership here, so the string must not be used or freed by this method
        // afterwards.
        entry->SetLabel(label.release());
    }
    // Both notifications run outside the guard, so an override can take other locks without
    // holding the entry.
    LabelWritten(reset);
    NoteSetupChange(1);
    RegisteredMemoryBlob* blob = BlobOf(argument);
    return *new (blob) BooleanType(1, blob);
}

// The argument is the number of the method asked about, not a level. A method without a level
// answers with failure code 5 rather than with 0.
const PICType& HYP_KYR::Method129(const PICType& argument)
{
    CheckMethodSecurity(129, kReadLevel, argument);
    const auto* method = dynamic_cast<const UnsignedType*>(&argument);
    if (method == nullptr) {
        ThrowInvalidArgument(argument, "UnsignedType");
    }
    const uint32_t level = MethodSecurityLevel(method->Raw());
    if (level == 0) {
        ThrowAbsent(argument, 5);
    }
    return Unsigned(argument, level);
}

// Bound as method 130. An entry without a table fails with code 5, whereas a table holding only
// zero levels gives an empty array.
const PICType& HYP_KYR::MethodSecurity(const PICType& argument)
{
    CheckMethodSecurity(130, kReadLevel, argument);
    RequireVoid(argument);
    const auto levels = SecurityLevels();
    if (!levels) {
        ThrowAbsent(argument, 5);
    }
    RegisteredMemoryBlob* blob = BlobOf(argument);
    auto* result = new (blob) PICStrucArray<MethodSecurityType>(blob);
    for (const auto& [method, level] : *levels) {
        if (level == 0) {
            continue;
        }
        result->Append(new (blob) MethodSecurityType(new (blob) UnsignedType(method, blob),
                                                     new (blob) UnsignedType(level, blob), blob));
    }
    return *result;
}

const PICType& HYP_KYR::Method131(const PICType& argument)
{
    CheckMethodSecurity(131, kReadLevel, argument);
    RequireVoid(argument);
    return Unsigned(argument, ParentHandle());
}

// Once the level check has passed, the answer is failure code 4 whatever the argument, unless a
// derived class overrides the method.
const PICType& HYP_KYR::Method132(const PICType& argument)
{
    CheckMethodSecurity(132, kReadLevel, argument);
    ThrowAbsent(argument, 4);
}

const PICType& HYP_KYR::Method133(const PICType& argument)
{
    CheckMethodSecurity(133, kReadLevel, argument);
    const auto* wanted = dynamic_cast<const UnsignedType*>(&argument);
    if (wanted == nullptr) {
        ThrowInvalidArgument(argument, "UnsignedType");
    }
    // The answer is 1 or 0 by ClassIsA, with this object's class first and the wanted class
    // second; the order of the two matters.
    RegisteredMemoryBlob* blob = BlobOf(argument);
    return *new (blob) BooleanType(ClassIsA(ClassId(), wanted->Raw()) ? 1 : 0, blob);
}

const PICType& HYP_KYR::Method134(const PICType& argument)
{
    CheckMethodSecurity(134, kReadLevel, argument);
    ThrowAbsent(argument, 4);
}

// An object already registered under the handle is replaced, and a null reference is ignored.
void RegisterHypKyr(const HypKyrReference& object)
{
    if (!object) {
        return;
    }
    // The bound handle: an object whose entry is already gone can still leave.
    const uint32_t handle = object->ObjectPointer().Handle();
    // Declared outside the locked block so that the displaced reference is released after the
    // lock. If it was the last one, the object's destructor can then use the registry freely.
    HypKyrReference previous;
    {
        Registry& registry = TheRegistry();
        const CriticalSectionDR::Acquire hold(registry.lock);
        HypKyrReference& slot = registry.objects[handle];
        previous = std::move(slot);
        slot = object;
    }
}

// A handle that is not in the registry is no error, so calling this twice does no harm.
void UnregisterHypKyr(const HypKyrReference& object)
{
    if (!object) {
        return;
    }
    // The bound handle: an object whose entry is already gone can still leave.
    const uint32_t handle = object->ObjectPointer().Handle();
    HypKyrReference previous;
    {
        Registry& registry = TheRegistry();
        const CriticalSectionDR::Acquire hold(registry.lock);
        const auto found = registry.objects.find(handle);
        if (found != registry.objects.end()) {
            previous = std::move(found->second);
            registry.objects.erase(found);
        }
    }
}

void UnregisterAllHypKyr()
{
    std::unordered_map<uint32_t, HypKyrReference> objects;
    {
        Registry& registry = TheRegistry();
        const CriticalSectionDR::Acquire hold(registry.lock);
        // The swap leaves an empty map that can take registrations at once, and keeps the time
        // under the lock short.
        objects.swap(registry.objects);
    }
}

// The reference is copied while the lock is held, so the object cannot disappear between the
// search and the return. An unknown handle gives an empty reference.
HypKyrReference FindHypKyrByHandle(uint32_t handle)
{
    Registry& registry = TheRegistry();
    const CriticalSectionDR::Acquire hold(registry.lock);
    const auto found = registry.objects.find(handle);
    return found != registry.objects.end() ? found->second : HypKyrReference();
}

const CriticalSectionDR& HypKyrRegistryLock()
{
    return TheRegistry().lock;
}

QOString HypNodeName()
{
    NodeNameCell& cell = NodeName();
    const CriticalSectionDR::Acquire hold(cell.lock);
    return cell.name;
}

void SetHypNodeName(const QOString& name)
{
    NodeNameCell& cell = NodeName();
    const CriticalSectionDR::Acquire hold(cell.lock);
    cell.name = name;
}

// The previous values are saved before they are overwritten, so scopes can nest. The sender is
// copied into the scope, and the thread's pointer refers to that copy, not to the caller's string.
RemoteCallerScope::RemoteCallerScope(uint32_t level, const QOString& sender)
    : previousLevel_(remoteLevel), previousSender_(remoteSender), sender_(sender)
{
    // Widening to 64 bits keeps each granted level at 0 or above. A caller granted 0 is therefore
    // still remote and restricted, unlike a thread at -1.
    remoteLevel = level;
    remoteSender = &sender_;
}

// Scopes must end in reverse order and on the thread that opened them, because the values put back
// are that thread's own.
RemoteCallerScope::~RemoteCallerScope()
{
    remoteLevel = previousLevel_;
    remoteSender = previousSender_;
}

QOString RemoteCallerNode()
{
    return remoteSender ? *remoteSender : QOString();
}

namespace
{

PICType* InvokeHook(uint32_t handle, uint32_t method, PICType* argument)
{
    // The hook's signature asks for a non-const pointer while results are const references, hence
    // the cast. The argument is dereferenced untested, so it must not be null.
    return const_cast<PICType*>(&HYP_KYR::InvokeOnObject(handle, method, *argument));
}

bool DueHook(uint32_t handle, uint32_t method, PICType* argument)
{
    return HYP_KYR::AskObjectDue(handle, method, *argument);
}

uint32_t DefaultReplyBufferSize()
{
    return 65536;
}

// The initialisers are positional and must follow the member order of ObjectFrameworkHooks.
const ObjectFrameworkHooks ownHooks{&InvokeHook, &DueHook, &DefaultReplyBufferSize};

} // namespace

const ObjectFrameworkHooks& OwnObjectFrameworkHooks()
{
    return ownHooks;
}
