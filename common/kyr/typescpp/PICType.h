// PICType: the root of the typed values, the system's vocabulary of data. Every value
// lives in a registered memory blob together with its members and storage, carries the
// ten common operations, and has a type name and a structure name from one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/ValueWriteBuffer.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

// Every class of the family, in the order of the name table.
enum class PICClass : uint16_t
{
    PICType,
    NumericType,
    RealType,
    SimpleNumericUnsigned,
    SimpleNumericSigned,
    SimpleNumericFloat,
    SimpleNumericDouble,
    SimpleNumericLongDouble,
    SimpleNumericFixedPoint,
    UnsignedType,
    SignedType,
    CharType,
    BooleanType,
    Float32Type,
    Float64Type,
    Float80Type,
    FixedPointType,
    DemoFloat64Type,
    VoidType,
    DeltaType,
    SimpleArray,
    CharArrayBase,
    BooleanArrayBase,
    UnsignedArrayBase,
    SignedArrayBase,
    FloatArrayBase,
    Char08Array,
    Char16Array,
    Char32Array,
    Boolean08Array,
    Boolean16Array,
    Boolean32Array,
    Uint08Array,
    Uint16Array,
    Uint32Array,
    Sint08Array,
    Sint16Array,
    Sint32Array,
    Float32Array,
    Float64Array,
    Float80Array,
    PICTypeContainer,
    PICStrucArrayBase,
    PICTypeStructure,
    PICTypeList,
    UnknownStructure,
    AlarmType,
    CalendarType,
    DateType,
    EventType,
    ExceptionType,
    LogRecordType,
    MethodSecurityType,
    ProfileType,
    RangeType,
    StringArrayType,
    UnsignedArrayArrayType,
    WaveformType,
    ExtendedHandleType,
    MethodInvocation,
    Statement,
    Program,
    AlarmArray,
    CalendarArray,
    DateArray,
    EventArray,
    ProfileArray,
    RangeArray,
    WaveformArray,
    ExtendedHandleArray,
    MethodSecurityArray,
    LogArray,
    PICTypeListArray,
    StringArrayArray,
    UnsignedArrayArrayArray,
    UnknownStructureArray,
    ExceptionArray,
    Count_
};

constexpr size_t kPICClassCount = static_cast<size_t>(PICClass::Count_);

// The process-wide constant names, built before main and never changed.
const QOString& PICTypeNameOf(PICClass cls);
const QOString& PICStructureNameOf(PICClass cls);

// The two name overrides of a class whose row in the table is `cls`.
#define PIC_CLASS_NAMES(cls)                                                                                           \
    QOString TypeName() const override                                                                                 \
    {                                                                                                                  \
        return PICTypeNameOf(PICClass::cls);                                                                           \
    }                                                                                                                  \
    QOString StructureName() const override                                                                            \
    {                                                                                                                  \
        return PICStructureNameOf(PICClass::cls);                                                                      \
    }

class PICType : public MixinRegisteredBlob
{
public:
    // Base of every typed-value failure.
    class Exceptions : public QOXmsg
    {
    public:
        explicit Exceptions(const QOString& text);
        ~Exceptions() override;
    };

    class BadIndex : public Exceptions
    {
    public:
        // "Bad Index", for scalar arrays.
        BadIndex();
        // "Bad Index <index> Should be between 0 and <count - 1>", both unsigned.
        BadIndex(uint32_t index, uint32_t count);
        ~BadIndex() override;
    };

    class FromWrongBlob : public Exceptions
    {
    public:
        FromWrongBlob();
        ~FromWrongBlob() override;
    };

    class ParseError : public Exceptions
    {
    public:
        // "Parse Error " followed by the text.
        explicit ParseError(const QOString& text);
        ~ParseError() override;
    };

    class InvalidType : public Exceptions
    {
    public:
        // "Invalid Type".
        InvalidType();
        // "InvalidType::Invalid dynamic_cast<expected>(actual)".
        InvalidType(const QOString& expected, const QOString& actual);
        ~InvalidType() override;
    };

    // Values are only ever placed in a blob; the blob never runs destructors.
    static void* operator new(size_t size, RegisteredMemoryBlob* blob);
    static void operator delete(void*, RegisteredMemoryBlob*) noexcept {}
    static void* operator new(size_t) = delete;
    static void* operator new[](size_t) = delete;

    // The ten common operations, in their fixed order.
    virtual QOString TypeName() const;
    virtual QOString StructureName() const;
    virtual void WriteBinary(ValueWriteBuffer& buffer) const = 0;
    virtual void PrintIndented(std::ostream& os, const char* indent) const = 0;
    // The text of the value: flags (a flag word, see PICStreamFlags) and precision set
    // on a fresh stream, the value printed with PrintValue and "\n\t", optionally
    // folded into one line.
    virtual QOString& ToString(QOString& result, uint32_t flags, int32_t precision, bool oneLine) const;
    // As the common ToString, into a new heap string the caller deletes.
    virtual QOString* FormatText(uint32_t flags, int32_t precision, bool oneLine) const;
    virtual PICType* CopyToBlob(RegisteredMemoryBlob* target) const = 0;
    virtual void WriteBinaryNested(ValueWriteBuffer& buffer) const;
    virtual bool Equals(const PICType& other) const = 0;
    virtual bool NotEquals(const PICType& other) const;

    // WriteBinaryNested, with writer error numbers turned into ParseError texts.
    void write(ValueWriteBuffer& buffer) const;

    RegisteredMemoryBlob* Blob() const noexcept { return GetRegisteredBlob(); }
    // Throws FromWrongBlob unless the value lives in this value's blob.
    void CheckSameBlob(const PICType* value) const;

protected:
    explicit PICType(RegisteredMemoryBlob* blob) : MixinRegisteredBlob(blob) {}
    PICType(const PICType&) = delete;
    PICType& operator=(const PICType&) = delete;
    ~PICType() = default;
};

// Throws PICType::InvalidType naming "Not a NewType" and the value's type name.
[[noreturn]] void ThrowNotANewType(const PICType* value);
// Throws PICType::FromWrongBlob.
[[noreturn]] void ThrowFromWrongBlob();

// The checked downcast: a value narrowed to T, or ThrowNotANewType.
template <class T>
T* PICDowncast(PICType* value)
{
    T* result = dynamic_cast<T*>(value);
    if (result == nullptr) {
        ThrowNotANewType(value);
    }
    return result;
}

template <class T>
const T* PICDowncast(const PICType* value)
{
    const T* result = dynamic_cast<const T*>(value);
    if (result == nullptr) {
        ThrowNotANewType(value);
    }
    return result;
}

// Name getters: a new string holding the type name each time.
QOString AlarmTypeName();
QOString BooleanTypeName();
QOString CalendarTypeName();
QOString CharArrayTypeName();
QOString Char08ArrayName();
QOString DateTypeName();
QOString EventTypeName();
QOString ExtendedHandleTypeName();
QOString FixedPointTypeName();
QOString Float32TypeName();
QOString Float64TypeName();
QOString LogRecordTypeName();
QOString MethodSecurityTypeName();
QOString NumericTypeName();
QOString PICTypeListName();
QOString ProfileTypeName();
QOString RangeTypeName();
QOString StatementTypeName();
QOString StringArrayTypeName();
QOString UnknownStructureName();
QOString UnsignedArrayArrayTypeName();
QOString UnsignedTypeName();
QOString VoidTypeName();
QOString WaveformTypeName();
