// Programs and the values that name objects in them: a Program is a list of
// Statements, each calling one method (a MethodInvocation) on one object handle.
// ExtendedHandleType qualifies a handle with a node name, MethodSecurityType carries a
// method's security pair, HandleArrayAccessor reads either form of a handle list.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "kyr/typescpp/PICStructures.h"

// One method call: the method number and its argument (a VoidType for none).
class MethodInvocation : public PICType
{
public:
    PIC_CLASS_NAMES(MethodInvocation)

    // The argument must live in the blob.
    MethodInvocation(uint32_t method, PICType* argument, RegisteredMemoryBlob* blob);

    uint32_t Method() const noexcept { return method_; }
    PICType* Argument() const noexcept { return argument_; }

    // The method number in its with- or without-argument form, then the argument.
    void WriteBinary(ValueWriteBuffer& buffer) const override;
    // Prints nothing.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    // Invocations are never copied: throws QOXmsg.
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    // Invocations never nest in other values: throws QOXmsg.
    void WriteBinaryNested(ValueWriteBuffer& buffer) const override;
    bool Equals(const PICType& other) const override;

private:
    uint32_t method_;
    PICType* argument_;
};

// One method called on one object of the node.
class Statement : public PICType
{
public:
    PIC_CLASS_NAMES(Statement)

    // The invocation must live in the blob.
    Statement(uint32_t handle, MethodInvocation* invocation, RegisteredMemoryBlob* blob);

    uint32_t Handle() const noexcept { return handle_; }
    MethodInvocation* Invocation() const noexcept { return invocation_; }

    void WriteBinary(ValueWriteBuffer& buffer) const override;
    // Handle and method number in hexadecimal (the stream stays so), then the argument.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    void WriteBinaryNested(ValueWriteBuffer& buffer) const override;
    bool Equals(const PICType& other) const override;

private:
    uint32_t handle_;
    MethodInvocation* invocation_;
};

extern template class PICStrucArray<Statement>;

// The statements sent to a node, always the whole of a stream.
class Program : public PICStrucArray<Statement>
{
public:
    PIC_CLASS_NAMES(Program)

    explicit Program(RegisteredMemoryBlob* blob) : PICStrucArray<Statement>(blob) {}

    // PROGRAM_KEY, then each statement's handle and invocation; no count, no end mark.
    void WriteBinary(ValueWriteBuffer& buffer) const override;
    // Programs never nest in other values: throws QOXmsg.
    void WriteBinaryNested(ValueWriteBuffer& buffer) const override;
};

// An object handle, optionally qualified by the name of the node that holds it.
class ExtendedHandleType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(ExtendedHandleType)

    // The node-name member is set even for an empty text (an empty array).
    ExtendedHandleType(uint32_t handle, const QOString& node, RegisteredMemoryBlob* blob);
    // An UnsignedType gives a handle without node name, an ExtendedHandleType is copied;
    // any other class throws InvalidType ("Invalid Type").
    ExtendedHandleType(const PICType& value, RegisteredMemoryBlob* blob);
    // Members of this blob, narrowed to UnsignedType and CharArrayBase; the node name may
    // be null (absent).
    ExtendedHandleType(PICType* handle, PICType* node, RegisteredMemoryBlob* blob);

    UnsignedType* Handle() const noexcept { return handle_; }
    // Null when absent.
    CharArrayBase* Node() const noexcept { return node_; }
    // The handle as a number.
    uint32_t HandleNumber() const { return handle_ != nullptr ? handle_->AsUnsigned() : 0; }
    // The node name as text; empty when absent.
    QOString NodeText() const;

    void SetHandle(uint32_t handle);
    // A new node-name array counting the text without its terminating zero.
    void SetNode(const QOString& node);

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return EXTENDED_HANDLE_KEY; }
    // The handle in hexadecimal, "@" and the node name when there is one.
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    // Same handle; node names both absent, or both present and equal.
    bool Equals(const PICType& other) const override;

private:
    UnsignedType* handle_;
    CharArrayBase* node_;
};

// The security pair of a method: first and second, both unsigned.
class MethodSecurityType : public PICTypeStructure
{
public:
    PIC_CLASS_NAMES(MethodSecurityType)

    // Members of this blob; a null member stays absent.
    MethodSecurityType(UnsignedType* first, UnsignedType* second, RegisteredMemoryBlob* blob);

    UnsignedType* First() const noexcept { return first_; }
    UnsignedType* Second() const noexcept { return second_; }

    void WriteMembers(ValueWriteBuffer& buffer) const override;
    int32_t StructureKey() const override { return METHOD_SECURITY_KEY; }
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    bool Equals(const PICType& other) const override;

private:
    UnsignedType* first_;
    UnsignedType* second_;
};

extern template class PICStrucArray<ExtendedHandleType>;
extern template class PICStrucArray<MethodSecurityType>;

// A new ExtendedHandleType in the blob; the node-name member only for a non-empty node.
ExtendedHandleType* MakeHandleValue(const CompleteObjectHandle& handle, RegisteredMemoryBlob* blob);

// One handle value per entry, in order.
PICStrucArray<ExtendedHandleType>* MakeExtendedHandleArray(const std::vector<CompleteObjectHandle>& handles,
                                                           RegisteredMemoryBlob* blob);

// Reads a handle list given as an array of ExtendedHandleType or as an unsigned array.
// The list must outlive the accessor; the structures are indexed once, when it is made.
class HandleArrayAccessor
{
public:
    explicit HandleArrayAccessor(const PICType* value);
    virtual ~HandleArrayAccessor();

    // Throws InvalidType ("Invalid Type") when the value is in neither form.
    void CheckValid() const;
    uint32_t Count() const;
    uint32_t HandleAt(uint32_t index) const;
    // The node-name member of element i; null when absent and for unsigned arrays.
    CharArrayBase* NodeAt(uint32_t index) const;

private:
    const ExtendedHandleType* Structure(uint32_t index) const;

    const PICStrucArray<ExtendedHandleType>* structures_;
    const SimpleArrayTBase<PICULong>* numbers_;
    std::vector<const PICType*> elements_;
};
