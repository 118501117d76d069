/*
 * Turns method calls on numbered objects into a byte stream, and builds and reads the handle
 * values that such calls pass around. A program writes its key and then, for each statement, the
 * handle followed by whatever the invocation writes for its method and argument. Invocations,
 * statements and programs refuse to be nested in other values, while handle and security
 * structures can be copied to another blob member by member. Objects and their members are tied to
 * one blob, so constructors check members that are handed in, and copies are made in the target
 * blob before the new owner is built. Handle lists are read through an accessor that hides whether
 * the elements are structures or plain numbers.
 */
#include "kyr/typescpp/picstmt.h"

#include <cstring>
#include <ostream>

#include "kyr/typescpp/PICText.h"

namespace
{

// A member's copy in the target blob, narrowed to its class; absent stays absent.
template <class T>
T* CopyMember(const PICType* member, RegisteredMemoryBlob* target)
{
    // Optional members are held as null pointers, so this test has to come before the virtual call
    // below.
    if (member == nullptr) {
        return nullptr;
    }
    return PICDowncast<T>(member->CopyToBlob(target));
}

bool SameUnsigned(const NumericType* a, const NumericType* b)
{
    // With at least one side absent, comparing the pointers gives true only when both are null. An
    // absent number therefore differs from a present 0.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->AsUnsigned() == b->AsUnsigned();
}

} // namespace

// ---------------------------------------------------------------------------------------
// MethodInvocation

MethodInvocation::MethodInvocation(uint32_t method, PICType* argument, RegisteredMemoryBlob* blob)
    : PICType(blob), method_(method), argument_(nullptr)
{
    // The pointer is kept, not a copy, so the argument has to stay alive as long as the invocation
    // does.
    CheckSameBlob(argument);
    argument_ = argument;
}

void MethodInvocation::WriteBinary(ValueWriteBuffer& buffer) const
{
    // The argument is dereferenced without a null test, which is why a call without argument needs
    // a VoidType object. Its type name selects the encoding: a VoidType itself is not written, and
    // the method number alone stands for the call.
    if (argument_->TypeName() != "VoidType") {
        WriteMethodWithValue(buffer, method_);
        argument_->WriteBinaryNested(buffer);
        return;
    }
    if (method_ == 0) {
        throw PIC_ERR_METHOD_ZERO;
    }
    // Numbers 1 to 126 take a single byte; larger ones are announced by 0xFF and follow as 16
    // bits. Method 5 is the one byte 5, while method 300 is 0xFF and then the word 0x012C.
    if (method_ <= 126) {
        PutByte(buffer, method_);
    } else {
        PutByte(buffer, 0xFF);
        PutWord16(buffer, method_ & 0xFFFF);
    }
}

void MethodInvocation::PrintIndented(std::ostream&, const char*) const
{
}

PICType* MethodInvocation::CopyToBlob(RegisteredMemoryBlob*) const
{
    throw QOXmsg("Cant Duplicate MethodInvocation picstmt ");
}

void MethodInvocation::WriteBinaryNested(ValueWriteBuffer&) const
{
    throw QOXmsg("CantWriteMethodInvocation picstmt ");
}

bool MethodInvocation::Equals(const PICType& other) const
{
    const MethodInvocation* that = dynamic_cast<const MethodInvocation*>(&other);
    // For an object of another class the cast gives null, so the comparison ends in false instead
    // of an exception.
    return that != nullptr && that->method_ == method_ && !argument_->NotEquals(*that->argument_);
}

// ---------------------------------------------------------------------------------------
// Statement

Statement::Statement(uint32_t handle, MethodInvocation* invocation, RegisteredMemoryBlob* blob)
    : PICType(blob), handle_(handle), invocation_(nullptr)
{
    CheckSameBlob(invocation);
    invocation_ = invocation;
}

void Statement::WriteBinary(ValueWriteBuffer& buffer) const
{
    WriteHandleNumber(buffer, handle_);
    invocation_->WriteBinary(buffer);
}

void Statement::PrintIndented(std::ostream& os, const char*) const
{
    // The basefield mask clears the previous base while hex is set. Handle 26 and method 16 come
    // out as "1a 10 " on a stream with otherwise default flags. The argument is fetched and
    // printed from here because the invocation's own print method outputs nothing.
    os.setf(std::ios_base::hex, std::ios_base::basefield);
    os << handle_ << ' ' << invocation_->Method() << ' ';
    PrintValue(os, invocation_->Argument(), " ");
}

PICType* Statement::CopyToBlob(RegisteredMemoryBlob*) const
{
    throw QOXmsg("Cant Duplicate Statement picstmt ");
}

void Statement::WriteBinaryNested(ValueWriteBuffer&) const
{
    throw QOXmsg("CantWriteStatement picstmt ");
}

bool Statement::Equals(const PICType& other) const
{
    const Statement* that = dynamic_cast<const Statement*>(&other);
    return that != nullptr && that->handle_ == handle_ && invocation_->Equals(*that->invocation_);
}

// ---------------------------------------------------------------------------------------
// Program

template class PICStrucArray<Statement>;

void Program::WriteBinary(ValueWriteBuffer& buffer) const
{
    WriteKey(buffer, PROGRAM_KEY);
    // Each element is written in the same order as in Statement::WriteBinary, handle first and
    // invocation second; a change to one layout has to be made in the other too.
    ForEach([&buffer](const PICType* element) {
        const Statement* statement = PICDowncast<Statement>(element);
        WriteHandleNumber(buffer, statement->Handle());
        statement->Invocation()->WriteBinary(buffer);
    });
}

void Program::WriteBinaryNested(ValueWriteBuffer&) const
{
    throw QOXmsg("CantWriteProgram picstmt ");
}

// ---------------------------------------------------------------------------------------
// ExtendedHandleType

ExtendedHandleType::ExtendedHandleType(uint32_t handle, const QOString& node, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), handle_(nullptr), node_(nullptr)
{
    // SetHandle looks at handle_ to choose between creating and overwriting, so the initializers
    // must have set it to null before this call.
    SetHandle(handle);
    SetNode(node);
}

ExtendedHandleType::ExtendedHandleType(const PICType& value, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), handle_(nullptr), node_(nullptr)
{
    // Both accepted forms are copied into this blob, so the given value may live in another blob
    // and may be destroyed afterwards. A plain number leaves node_ null, and members absent in a
    // source structure stay absent here.
    if (const UnsignedType* number = dynamic_cast<const UnsignedType*>(&value)) {
        handle_ = CopyMember<UnsignedType>(number, blob);
    } else if (const ExtendedHandleType* extended = dynamic_cast<const ExtendedHandleType*>(&value)) {
        handle_ = CopyMember<UnsignedType>(extended->handle_, blob);
        node_ = CopyMember<CharArrayBase>(extended->node_, blob);
    } else {
        throw PICType::InvalidType();
    }
}

ExtendedHandleType::ExtendedHandleType(PICType* handle, PICType* node, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), handle_(nullptr), node_(nullptr)
{
    // These members are adopted, not copied. Both are narrowed and checked before either is
    // stored, and only the node name may be left out.
    UnsignedType* number = PICDowncast<UnsignedType>(handle);
    CheckSameBlob(number);
    CharArrayBase* name = nullptr;
    if (node != nullptr) {
        name = PICDowncast<CharArrayBase>(node);
        CheckSameBlob(name);
    }
    handle_ = number;
    node_ = name;
}

QOString ExtendedHandleType::NodeText() const
{
    QOString text;
    if (node_ != nullptr) {
        // Conversion ends at the first zero, so a name with a zero inside it gives a shorter text
        // than its array counts.
        node_->ToString(text, PIC_FIXED, 3, false);
    }
    return text;
}

void ExtendedHandleType::SetHandle(uint32_t handle)
{
    // An existing number is changed in place, so a pointer obtained earlier from Handle() sees the
    // new value too.
    if (handle_ != nullptr) {
        handle_->SetRaw(handle);
    } else {
        handle_ = new (Blob()) UnsignedType(handle, Blob());
    }
}

void ExtendedHandleType::SetNode(const QOString& node)
{
    // The terminating zero is stored but lies beyond the count: "abc" allocates 4 bytes and makes
    // an array of 3. The length is widened before 1 is added, so the sum is formed in size_t. An
    // earlier node array is replaced rather than modified, and pointers to it do not follow the
    // change.
    const uint32_t length = node.Length();
    uint8_t* storage = static_cast<uint8_t*>(Blob()->Allocate(static_cast<size_t>(length) + 1));
    std::memcpy(storage, node.Data(), length);
    storage[length] = 0;
    node_ = new (Blob()) Char08Array(length, storage, Blob());
}

void ExtendedHandleType::WriteMembers(ValueWriteBuffer& buffer) const
{
    // The handle is required here, unlike the node name, which leaves no placeholder when absent.
    // An empty but present name is still written.
    handle_->WriteBinaryNested(buffer);
    if (node_ != nullptr) {
        node_->WriteBinaryNested(buffer);
    }
}

void ExtendedHandleType::PrintIndented(std::ostream& os, const char* indent) const
{
    const std::ios_base::fmtflags kept = os.flags();
    os.setf(std::ios_base::hex, std::ios_base::basefield);
    os << indent << '\t' << HandleNumber();
    os.flush();
    const QOString node = NodeText();
    // Absent and empty names print alike: handle 255 gives "ff" in both cases, and "ff@abc" with
    // the node name abc.
    if (!node.IsEmpty()) {
        os << '@' << node;
        os.flush();
    }
    // The kept flags are added back, not restored: the hexadecimal base stays beside them.
    os.flags(os.flags() | (kept & static_cast<std::ios_base::fmtflags>(0xFFFF)));
}

PICType* ExtendedHandleType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    // The copies must be made in the target blob first, because the constructor called below
    // checks its members against that blob.
    UnsignedType* handle = CopyMember<UnsignedType>(handle_, target);
    CharArrayBase* node = CopyMember<CharArrayBase>(node_, target);
    return new (target) ExtendedHandleType(handle, node, target);
}

bool ExtendedHandleType::Equals(const PICType& other) const
{
    const ExtendedHandleType* that = dynamic_cast<const ExtendedHandleType*>(&other);
    if (that == nullptr || !SameUnsigned(handle_, that->handle_)) {
        return false;
    }
    // If either name is absent, the pointers are equal only when both are null; an empty array
    // does not equal a missing one.
    if (node_ == nullptr || that->node_ == nullptr) {
        return node_ == that->node_;
    }
    return !node_->NotEquals(*that->node_);
}

// ---------------------------------------------------------------------------------------
// MethodSecurityType

MethodSecurityType::MethodSecurityType(UnsignedType* first, UnsignedType* second, RegisteredMemoryBlob* blob)
    : PICTypeStructure(blob), first_(nullptr), second_(nullptr)
{
    // Either member may be absent, so each is checked against the blob only when present.
    if (first != nullptr) {
        CheckSameBlob(first);
    }
    if (second != nullptr) {
        CheckSameBlob(second);
    }
    first_ = first;
    second_ = second;
}

void MethodSecurityType::WriteMembers(ValueWriteBuffer& buffer) const
{
    // An absent member writes nothing at all, so the structure may carry two values, one or none.
    if (first_ != nullptr) {
        first_->WriteBinaryNested(buffer);
    }
    if (second_ != nullptr) {
        second_->WriteBinaryNested(buffer);
    }
}

void MethodSecurityType::PrintIndented(std::ostream& os, const char* indent) const
{
    PrintStructureMembers(os, indent, {first_, second_});
}

PICType* MethodSecurityType::CopyToBlob(RegisteredMemoryBlob* target) const
{
    UnsignedType* first = CopyMember<UnsignedType>(first_, target);
    UnsignedType* second = CopyMember<UnsignedType>(second_, target);
    return new (target) MethodSecurityType(first, second, target);
}

bool MethodSecurityType::Equals(const PICType& other) const
{
    const MethodSecurityType* that = dynamic_cast<const MethodSecurityType*>(&other);
    return that != nullptr && SameUnsigned(first_, that->first_) && SameUnsigned(second_, that->second_);
}

// The header declares these instantiations extern, so they have to be defined here for other users
// of the header to link.
template class PICStrucArray<ExtendedHandleType>;
template class PICStrucArray<MethodSecurityType>;

// ---------------------------------------------------------------------------------------
// Handle values and complete object handles

ExtendedHandleType* MakeHandleValue(const CompleteObjectHandle& handle, RegisteredMemoryBlob* blob)
{
    // The constructor taking members is used because the one taking a text would create a node
    // array even for an empty name.
    UnsignedType* number = new (blob) UnsignedType(handle.handle, blob);
    ExtendedHandleType* value = new (blob) ExtendedHandleType(number, nullptr, blob);
    if (!handle.node.IsEmpty()) {
        value->SetNode(handle.node);
    }
    return value;
}

PICStrucArray<ExtendedHandleType>* MakeExtendedHandleArray(const std::vector<CompleteObjectHandle>& handles,
                                                           RegisteredMemoryBlob* blob)
{
    PICStrucArray<ExtendedHandleType>* array = new (blob) PICStrucArray<ExtendedHandleType>(blob);
    for (const CompleteObjectHandle& handle : handles) {
        array->Append(MakeHandleValue(handle, blob));
    }
    return array;
}

CompleteObjectHandle::CompleteObjectHandle(const PICType& handleValue) : handle(0)
{
    // The scratch blob holds the temporary copy and ends with this constructor, so only the number
    // and the text are taken out, never a pointer to a member. A value that is neither a number
    // nor an extended handle throws InvalidType.
    RegisteredMemoryBlob scratch;
    const ExtendedHandleType* value = new (&scratch) ExtendedHandleType(handleValue, &scratch);
    handle = value->HandleNumber();
    node = value->NodeText();
}

// ---------------------------------------------------------------------------------------
// HandleArrayAccessor

HandleArrayAccessor::HandleArrayAccessor(const PICType* value)
    : structures_(dynamic_cast<const PICStrucArray<ExtendedHandleType>*>(value)),
      numbers_(dynamic_cast<const SimpleArrayTBase<PICULong>*>(value))
{
    // A null or unsuitable value leaves both pointers null and is reported only by CheckValid on
    // the first read. The number form covers character and boolean arrays too, as they share the
    // same base.
    if (structures_ != nullptr) {
        elements_.assign(structures_->List()->begin(), structures_->List()->end());
    }
}

HandleArrayAccessor::~HandleArrayAccessor() = default;

void HandleArrayAccessor::CheckValid() const
{
    if (structures_ == nullptr && numbers_ == nullptr) {
        throw PICType::InvalidType();
    }
}

uint32_t HandleArrayAccessor::Count() const
{
    CheckValid();
    // The count is read from the list itself, so it can exceed the size of the index once elements
    // have been appended.
    return structures_ != nullptr ? structures_->Count() : numbers_->Count();
}

uint32_t HandleArrayAccessor::HandleAt(uint32_t index) const
{
    CheckValid();
    if (structures_ != nullptr) {
        return Structure(index)->HandleNumber();
    }
    return numbers_->Element(index);
}

CharArrayBase* HandleArrayAccessor::NodeAt(uint32_t index) const
{
    // For a number array the result is null whatever the index, which is not checked in that case.
    CheckValid();
    if (structures_ != nullptr) {
        return Structure(index)->Node();
    }
    return nullptr;
}

const ExtendedHandleType* HandleArrayAccessor::Structure(uint32_t index) const
{
    // Elements appended after the index was made are still reached, the slow way.
    if (index >= elements_.size()) {
        // With 3 elements indexed and a fourth appended later, index 3 arrives here. Callers must
        // have made sure that structures_ is set.
        return structures_->At(static_cast<int32_t>(index));
    }
    return PICDowncast<ExtendedHandleType>(elements_[index]);
}
