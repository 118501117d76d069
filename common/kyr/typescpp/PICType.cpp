/*
 * Supplies the names of the value classes, the exceptions typed values throw, and the base
 * behaviour of PICType. Names start in a constant table with one row per PICClass enumerator, are
 * turned into strings once, and are then looked up by using the enumerator as index. PICTypeNameOf
 * and PICStructureNameOf return references into that shared table, while the functions at the end
 * each build a separate string from it. On the writing side, write goes through WriteBinaryNested
 * to WriteBinary and turns a thrown PICErrors code into a ParseError.
 */
#include "kyr/typescpp/PICType.h"

#include <array>
#include <iterator>

namespace
{

// The type name tells classes apart; the structure name also steers printing, where "noname" and
// "string" mean no name and no braces.
struct NameRow
{
    PICClass cls;
    const char* typeName;
    const char* structureName; // null: the type name again
};

// Rows stand in PICClass order because lookups index by enumerator. A name need not match its
// enumerator: CharArrayBase is "CharArrayType" and Statement is "StatementType". The spellings
// matter beyond display, since code such as PrintValue and IsCompositeValue compares them as text.
constexpr NameRow kNameRows[] = {
    {PICClass::PICType, "PICType", "KYRType"},
    {PICClass::NumericType, "NumericType", "noname"},
    {PICClass::RealType, "RealType", nullptr},
    {PICClass::SimpleNumericUnsigned, "SimpleNumericType<unsigned long>", nullptr},
    {PICClass::SimpleNumericSigned, "SimpleNumericType<long>", nullptr},
    {PICClass::SimpleNumericFloat, "SimpleNumericType<float>", nullptr},
    {PICClass::SimpleNumericDouble, "SimpleNumericType<double>", nullptr},
    {PICClass::SimpleNumericLongDouble, "SimpleNumericType<long double>", nullptr},
    {PICClass::SimpleNumericFixedPoint, "SimpleNumericType<class FixedPoint>", nullptr},
    {PICClass::UnsignedType, "UnsignedType", "noname"},
    {PICClass::SignedType, "SignedType", "noname"},
    {PICClass::CharType, "CharType", "noname"},
    {PICClass::BooleanType, "BooleanType", "noname"},
    {PICClass::Float32Type, "Float32Type", "noname"},
    {PICClass::Float64Type, "Float64Type", "noname"},
    {PICClass::Float80Type, "Float80Type", "noname"},
    {PICClass::FixedPointType, "FixedPointType", "noname"},
    {PICClass::DemoFloat64Type, "DemoFloat64Type", "noname"},
    {PICClass::VoidType, "VoidType", "noname"},
    {PICClass::DeltaType, "DeltaType", "noname"},
    {PICClass::SimpleArray, "SimpleArray", nullptr},
    {PICClass::CharArrayBase, "CharArrayType", "string"},
    {PICClass::BooleanArrayBase, "BooleanArrayType", "noname"},
    {PICClass::UnsignedArrayBase, "UnsignedArrayBase", nullptr},
    {PICClass::SignedArrayBase, "SignedArrayBase", nullptr},
    {PICClass::FloatArrayBase, "FloatArrayBase", nullptr},
    {PICClass::Char08Array, "Char08Array", "string"},
    {PICClass::Char16Array, "Char16Array", "string"},
    {PICClass::Char32Array, "Char32Array", "string"},
    {PICClass::Boolean08Array, "Boolean08Array", "noname"},
    {PICClass::Boolean16Array, "Boolean16Array", "noname"},
    {PICClass::Boolean32Array, "Boolean32Array", "noname"},
    {PICClass::Uint08Array, "Uint08Array", "UnsignedArrayType"},
    {PICClass::Uint16Array, "Uint16Array", "UnsignedArrayType"},
    {PICClass::Uint32Array, "Uint32Array", "UnsignedArrayType"},
    {PICClass::Sint08Array, "Sint08Array", "SignedArrayType"},
    {PICClass::Sint16Array, "Sint16Array", "SignedArrayType"},
    {PICClass::Sint32Array, "Sint32Array", "SignedArrayType"},
    {PICClass::Float32Array, "Float32Array", nullptr},
    {PICClass::Float64Array, "Float64Array", nullptr},
    {PICClass::Float80Array, "Float80Array", nullptr},
    {PICClass::PICTypeContainer, "PICTypeContainer", nullptr},
    {PICClass::PICStrucArrayBase, "PICStrucArrayBase", nullptr},
    {PICClass::PICTypeStructure, "PICTypeStructure", nullptr},
    {PICClass::PICTypeList, "PICTypeList", nullptr},
    {PICClass::UnknownStructure, "UnknownStructure", nullptr},
    {PICClass::AlarmType, "AlarmType", nullptr},
    {PICClass::CalendarType, "CalendarType", nullptr},
    {PICClass::DateType, "DateType", nullptr},
    {PICClass::EventType, "EventType", nullptr},
    {PICClass::ExceptionType, "ExceptionType", nullptr},
    {PICClass::LogRecordType, "LogRecordType", nullptr},
    {PICClass::MethodSecurityType, "MethodSecurityType", nullptr},
    {PICClass::ProfileType, "ProfileType", nullptr},
    {PICClass::RangeType, "RangeType", nullptr},
    {PICClass::StringArrayType, "StringArrayType", nullptr},
    {PICClass::UnsignedArrayArrayType, "UnsignedArrayArrayType", nullptr},
    {PICClass::WaveformType, "WaveformType", nullptr},
    {PICClass::ExtendedHandleType, "ExtendedHandleType", "noname"},
    {PICClass::MethodInvocation, "MethodInvocation", "noname"},
    {PICClass::Statement, "StatementType", "noname"},
    {PICClass::Program, "Program", "noname"},
    {PICClass::AlarmArray, "AlarmArray", nullptr},
    {PICClass::CalendarArray, "CalendarArray", nullptr},
    {PICClass::DateArray, "DateArray", nullptr},
    {PICClass::EventArray, "EventArray", nullptr},
    {PICClass::ProfileArray, "ProfileArray", nullptr},
    {PICClass::RangeArray, "RangeArray", nullptr},
    {PICClass::WaveformArray, "WaveformArray", nullptr},
    {PICClass::ExtendedHandleArray, "ExtendedHandleArrayType", nullptr},
    {PICClass::MethodSecurityArray, "MethodSecurityArrayType", nullptr},
    {PICClass::LogArray, "LogArrayType", nullptr},
    {PICClass::PICTypeListArray, "PICTypeListArray", nullptr},
    {PICClass::StringArrayArray, "StringArrayArrayType", nullptr},
    {PICClass::UnsignedArrayArrayArray, "UnsignedArrayArrayArrayType", nullptr},
    {PICClass::UnknownStructureArray, "UnknownStructureArray", nullptr},
    {PICClass::ExceptionArray, "ExceptionArrayType", nullptr},
};
// A class added to the enumeration without a row here stops the build instead of leaving a lookup
// without a name.
static_assert(std::size(kNameRows) == kPICClassCount);

// Checks that row i carries enumerator i. The size check alone would let two swapped rows through,
// and both classes would then answer with each other's names.
constexpr bool RowsInEnumOrder()
{
    for (size_t i = 0; i < std::size(kNameRows); ++i) {
        if (static_cast<size_t>(kNameRows[i].cls) != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInEnumOrder());

// The table as strings, with null structure names already resolved: RealType gets "RealType"
// twice, while UnsignedType gets "UnsignedType" and "noname".
struct NameTable
{
    std::array<QOString, kPICClassCount> typeNames;
    std::array<QOString, kPICClassCount> structureNames;

    NameTable()
    {
        for (size_t i = 0; i < kPICClassCount; ++i) {
            typeNames[i] = QOString(kNameRows[i].typeName);
            structureNames[i] = kNameRows[i].structureName ? QOString(kNameRows[i].structureName) : typeNames[i];
        }
    }
};

// Built on the first call, so a static initializer in another source file that asks for a name
// before this file's own statics are set up still finds a complete table.
const NameTable& Names()
{
    static const NameTable table;
    return table;
}

// The names exist before main, as every reader expects.
[[maybe_unused]] const NameTable& g_namesAtStartup = Names();

// Makes a new string from the characters, so a caller may change its result without touching the
// shared table.
QOString FreshName(PICClass cls)
{
    return QOString(PICTypeNameOf(cls).View());
}

} // namespace

// The enumerator is used as an index unchecked, so it must be a real class and not kPICClassCount
// or a number cast from outside the range. The reference stays good until static destruction.
const QOString& PICTypeNameOf(PICClass cls)
{
    return Names().typeNames[static_cast<size_t>(cls)];
}

const QOString& PICStructureNameOf(PICClass cls)
{
    return Names().structureNames[static_cast<size_t>(cls)];
}

PICType::Exceptions::Exceptions(const QOString& text) : QOXmsg(text)
{
}
PICType::Exceptions::~Exceptions() = default;

PICType::BadIndex::BadIndex() : Exceptions("Bad Index")
{
}

// The upper bound in the text is the last valid index, not the count: index 7 in an array of 5
// reports a range of 0 to 4.
PICType::BadIndex::BadIndex(uint32_t index, uint32_t count)
    : Exceptions(QOString("Bad Index ") + UnsignedToText(index, false) + " Should be between 0 and " +
                 UnsignedToText(count - 1u, false))
{
}

PICType::BadIndex::~BadIndex() = default;

PICType::FromWrongBlob::FromWrongBlob()
    : Exceptions("PICType::FromWrongBlob(): inserted into one from a different blob")
{
}

PICType::FromWrongBlob::~FromWrongBlob() = default;

PICType::ParseError::ParseError(const QOString& text) : Exceptions(QOString("Parse Error ") + text)
{
}
PICType::ParseError::~ParseError() = default;

PICType::InvalidType::InvalidType() : Exceptions("Invalid Type")
{
}

// Expected UnsignedType and actual CharType read "InvalidType::Invalid
// dynamic_cast<UnsignedType>(CharType)".
PICType::InvalidType::InvalidType(const QOString& expected, const QOString& actual)
    : Exceptions(QOString("InvalidType::Invalid dynamic_cast<") + expected + ">(" + actual + ")")
{
}

PICType::InvalidType::~InvalidType() = default;

// Values placed this way take their storage from the blob, so they have no heap block of their own
// to be released with a plain delete.
void* PICType::operator new(size_t size, RegisteredMemoryBlob* blob)
{
    return blob->Allocate(size);
}

QOString PICType::TypeName() const
{
    return PICTypeNameOf(PICClass::PICType);
}

// The base answer, "KYRType", is neither "noname" nor "string", so a value that keeps it prints as
// a composite with braces.
QOString PICType::StructureName() const
{
    return PICStructureNameOf(PICClass::PICType);
}

// In the base the nested form equals the plain one.
void PICType::WriteBinaryNested(ValueWriteBuffer& buffer) const
{
    WriteBinary(buffer);
}

bool PICType::NotEquals(const PICType& other) const
{
    return !Equals(other);
}

void PICType::write(ValueWriteBuffer& buffer) const
{
    try {
        // Only PICErrors codes are translated, with the number kept in the text; exceptions of
        // other types pass through unchanged.
        WriteBinaryNested(buffer);
    } catch (PICErrors error) {
        throw ParseError(QOString("Caught parse error ") + NumberToText(error) + " during " + "PICType::write");
    }
}

// Compares the blobs by address. Null is refused too, so a caller with an optional member has to
// test for its absence before calling.
void PICType::CheckSameBlob(const PICType* value) const
{
    if (value == nullptr || value->Blob() != Blob()) {
        ThrowFromWrongBlob();
    }
}

// A null value leaves the actual type empty, so the text ends in "<Not a NewType>()".
void ThrowNotANewType(const PICType* value)
{
    throw PICType::InvalidType("Not a NewType", value ? value->TypeName() : QOString());
}

void ThrowFromWrongBlob()
{
    throw PICType::FromWrongBlob();
}

// This and the functions below take their text from the table, so a spelling is changed there and
// nowhere else.
QOString AlarmTypeName()
{
    return FreshName(PICClass::AlarmType);
}
QOString BooleanTypeName()
{
    return FreshName(PICClass::BooleanType);
}
QOString CalendarTypeName()
{
    return FreshName(PICClass::CalendarType);
}
// Yields "CharArrayType", the table's name for CharArrayBase; the text for Char08Array is a
// different one, so comparing names does not show that the two are related.
QOString CharArrayTypeName()
{
    return FreshName(PICClass::CharArrayBase);
}
QOString Char08ArrayName()
{
    return FreshName(PICClass::Char08Array);
}
QOString DateTypeName()
{
    return FreshName(PICClass::DateType);
}
QOString EventTypeName()
{
    return FreshName(PICClass::EventType);
}
QOString ExtendedHandleTypeName()
{
    return FreshName(PICClass::ExtendedHandleType);
}
QOString FixedPointTypeName()
{
    return FreshName(PICClass::FixedPointType);
}
QOString Float32TypeName()
{
    return FreshName(PICClass::Float32Type);
}
QOString Float64TypeName()
{
    return FreshName(PICClass::Float64Type);
}
QOString LogRecordTypeName()
{
    return FreshName(PICClass::LogRecordType);
}
QOString MethodSecurityTypeName()
{
    return FreshName(PICClass::MethodSecurityType);
}
QOString NumericTypeName()
{
    return FreshName(PICClass::NumericType);
}
QOString PICTypeListName()
{
    return FreshName(PICClass::PICTypeList);
}
QOString ProfileTypeName()
{
    return FreshName(PICClass::ProfileType);
}
QOString RangeTypeName()
{
    return FreshName(PICClass::RangeType);
}
// Yields "StatementType", although the enumerator is Statement.
QOString StatementTypeName()
{
    return FreshName(PICClass::Statement);
}
QOString StringArrayTypeName()
{
    return FreshName(PICClass::StringArrayType);
}
QOString UnknownStructureName()
{
    return FreshName(PICClass::UnknownStructure);
}
QOString UnsignedArrayArrayTypeName()
{
    return FreshName(PICClass::UnsignedArrayArrayType);
}
// The same text PrintValue looks for when it adds the "u" suffix.
QOString UnsignedTypeName()
{
    return FreshName(PICClass::UnsignedType);
}
QOString VoidTypeName()
{
    return FreshName(PICClass::VoidType);
}
// The row has no separate structure name, so this text is also what a printed waveform shows
// before its brace.
QOString WaveformTypeName()
{
    return FreshName(PICClass::WaveformType);
}
