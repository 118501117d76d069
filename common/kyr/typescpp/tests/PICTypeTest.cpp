/*
 * Checks the behaviour that the PIC value classes share: names, exception texts, equality, copying
 * between blobs, writing and blob ownership. Names are tested from two sides, through instances
 * built in a blob and through the class table, which also covers classes with no instance here.
 * Tests that need a second blob, or need to destroy one, make it on the heap next to or instead of
 * the fixture's blob_. Exception tests pass a lambda to TextOf, whose template argument is the
 * type to catch, and compare the whole message, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"

using namespace typestest;

namespace
{

using Factory = std::function<PICType*(RegisteredMemoryBlob*)>;

// Builds an empty array, with count 0 and null storage, which is enough because the names don't
// depend on the contents. The signature fits Factory, so a table row can name an instantiation
// directly, without a lambda.
template <class A>
PICType* MakeArray(RegisteredMemoryBlob* b)
{
    return new (b) A(0, nullptr, b);
}

struct NameRowCase
{
    const char* label;
    // Called inside the test, because the table is built before the fixture has a blob.
    Factory make;
    const char* typeName;
    // Coarser than the type name: Uint08Array, Uint16Array and Uint32Array all answer
    // "UnsignedArrayType".
    const char* structureName;
};

// Single values and boolean arrays answer "noname" as their structure name, and character arrays
// of each width answer "string". The names of a PICStrucArray depend on its element type but
// follow no single pattern: AlarmType gives "AlarmArray", LogRecordType gives "LogArrayType", and
// Statement gives "Program" with "noname". A row for a new element type therefore can't be worked
// out from its neighbours.
const NameRowCase kNameCases[] = {
    {"unsigned", [](auto* b) { return new (b) UnsignedType(1, b); }, "UnsignedType", "noname"},
    {"signed", [](auto* b) { return new (b) SignedType(1, b); }, "SignedType", "noname"},
    {"char", [](auto* b) { return new (b) CharType(65, b); }, "CharType", "noname"},
    {"boolean", [](auto* b) { return new (b) BooleanType(1, b); }, "BooleanType", "noname"},
    {"float32", [](auto* b) { return new (b) Float32Type(1, b); }, "Float32Type", "noname"},
    {"float64", [](auto* b) { return new (b) Float64Type(b, 1); }, "Float64Type", "noname"},
    {"float80", [](auto* b) { return new (b) Float80Type(b, 1); }, "Float80Type", "noname"},
    {"fixed", [](auto* b) { return new (b) FixedPointType(b, FixedPoint(1.0)); }, "FixedPointType", "noname"},
    {"demo", [](auto* b) { return new (b) DemoFloat64Type(b, 1, 0); }, "DemoFloat64Type", "noname"},
    {"void", [](auto* b) { return new (b) VoidType(b); }, "VoidType", "noname"},
    {"delta", [](auto* b) { return new (b) DeltaType(b); }, "DeltaType", "noname"},
    {"char08", MakeArray<Char08Array>, "Char08Array", "string"},
    {"char16", MakeArray<Char16Array>, "Char16Array", "string"},
    {"char32", MakeArray<Char32Array>, "Char32Array", "string"},
    {"bool08", MakeArray<Boolean08Array>, "Boolean08Array", "noname"},
    {"bool16", MakeArray<Boolean16Array>, "Boolean16Array", "noname"},
    {"bool32", MakeArray<Boolean32Array>, "Boolean32Array", "noname"},
    {"uint08", MakeArray<Uint08Array>, "Uint08Array", "UnsignedArrayType"},
    {"uint16", MakeArray<Uint16Array>, "Uint16Array", "UnsignedArrayType"},
    {"uint32", MakeArray<Uint32Array>, "Uint32Array", "UnsignedArrayType"},
    {"sint08", MakeArray<Sint08Array>, "Sint08Array", "SignedArrayType"},
    {"sint16", MakeArray<Sint16Array>, "Sint16Array", "SignedArrayType"},
    {"sint32", MakeArray<Sint32Array>, "Sint32Array", "SignedArrayType"},
    {"float32a", MakeArray<Float32Array>, "Float32Array", "Float32Array"},
    {"float64a", MakeArray<Float64Array>, "Float64Array", "Float64Array"},
    {"float80a", MakeArray<Float80Array>, "Float80Array", "Float80Array"},
    {"container", [](auto* b) { return new (b) PICTypeContainer(b); }, "PICTypeContainer", "PICTypeContainer"},
    {"alarms", [](auto* b) { return new (b) PICStrucArray<AlarmType>(b); }, "AlarmArray", "AlarmArray"},
    {"calendars", [](auto* b) { return new (b) PICStrucArray<CalendarType>(b); }, "CalendarArray", "CalendarArray"},
    {"dates", [](auto* b) { return new (b) PICStrucArray<DateType>(b); }, "DateArray", "DateArray"},
    {"events", [](auto* b) { return new (b) PICStrucArray<EventType>(b); }, "EventArray", "EventArray"},
    {"profiles", [](auto* b) { return new (b) PICStrucArray<ProfileType>(b); }, "ProfileArray", "ProfileArray"},
    {"ranges", [](auto* b) { return new (b) PICStrucArray<RangeType>(b); }, "RangeArray", "RangeArray"},
    {"waveforms", [](auto* b) { return new (b) PICStrucArray<WaveformType>(b); }, "WaveformArray", "WaveformArray"},
    {"handles", [](auto* b) { return new (b) PICStrucArray<ExtendedHandleType>(b); }, "ExtendedHandleArrayType",
     "ExtendedHandleArrayType"},
    {"security", [](auto* b) { return new (b) PICStrucArray<MethodSecurityType>(b); }, "MethodSecurityArrayType",
     "MethodSecurityArrayType"},
    {"logs", [](auto* b) { return new (b) PICStrucArray<LogRecordType>(b); }, "LogArrayType", "LogArrayType"},
    {"lists", [](auto* b) { return new (b) PICStrucArray<PICTypeList>(b); }, "PICTypeListArray", "PICTypeListArray"},
    {"strings", [](auto* b) { return new (b) PICStrucArray<StringArrayType>(b); }, "StringArrayArrayType",
     "StringArrayArrayType"},
    {"uarrays", [](auto* b) { return new (b) PICStrucArray<UnsignedArrayArrayType>(b); }, "UnsignedArrayArrayArrayType",
     "UnsignedArrayArrayArrayType"},
    {"unknown", [](auto* b) { return new (b) PICStrucArray<UnknownStructure>(b); }, "UnknownStructureArray",
     "UnknownStructureArray"},
    {"statements", [](auto* b) { return new (b) PICStrucArray<Statement>(b); }, "Program", "noname"},
};

class NameTableTest : public BlobTest, public ::testing::WithParamInterface<NameRowCase>
{
};

TEST_P(NameTableTest, InstanceNamesShareTheConstants)
{
    const NameRowCase& c = GetParam();
    PICType* value = c.make(blob_);
    // This compares the text. Whether a name also shares its buffer with the table is checked
    // further down with SharesWith.
    EXPECT_EQ(value->TypeName(), c.typeName);
    EXPECT_EQ(value->StructureName(), c.structureName);
}

// Has to stay in the namespace of NameRowCase for gtest to find it and show the label of a failing
// row.
void PrintTo(const NameRowCase& c, std::ostream* os)
{
    *os << c.label;
}

// The label ends up in the test name, and gtest refuses duplicates, hence "float32" for the single
// value and "float32a" for the array.
INSTANTIATE_TEST_SUITE_P(AllClasses, NameTableTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Rows that no instance shows: the abstract layers and the classes built elsewhere.
struct TableRow
{
    // Key into the name table. No object is needed, so abstract classes can be checked too.
    PICClass cls;
    const char* typeName;
    const char* structureName;
};

// A base class row can differ from the rows of its concrete classes: UnsignedArrayBase repeats its
// own name as structure name, while Uint32Array gives "UnsignedArrayType". Changing one does not
// call for changing the other.
TEST(NameTable, RowsOfAbstractAndOtherClasses)
{
    const TableRow rows[] = {
        {PICClass::PICType, "PICType", "KYRType"},
        {PICClass::NumericType, "NumericType", "noname"},
        {PICClass::RealType, "RealType", "RealType"},
        {PICClass::SimpleNumericUnsigned, "SimpleNumericType<unsigned long>", "SimpleNumericType<unsigned long>"},
        {PICClass::SimpleNumericSigned, "SimpleNumericType<long>", "SimpleNumericType<long>"},
        {PICClass::SimpleNumericFloat, "SimpleNumericType<float>", "SimpleNumericType<float>"},
        {PICClass::SimpleNumericDouble, "SimpleNumericType<double>", "SimpleNumericType<double>"},
        {PICClass::SimpleNumericLongDouble, "SimpleNumericType<long double>", "SimpleNumericType<long double>"},
        {PICClass::SimpleNumericFixedPoint, "SimpleNumericType<class FixedPoint>",
         "SimpleNumericType<class FixedPoint>"},
        {PICClass::SimpleArray, "SimpleArray", "SimpleArray"},
        {PICClass::CharArrayBase, "CharArrayType", "string"},
        {PICClass::BooleanArrayBase, "BooleanArrayType", "noname"},
        {PICClass::UnsignedArrayBase, "UnsignedArrayBase", "UnsignedArrayBase"},
        {PICClass::SignedArrayBase, "SignedArrayBase", "SignedArrayBase"},
        {PICClass::FloatArrayBase, "FloatArrayBase", "FloatArrayBase"},
        {PICClass::PICStrucArrayBase, "PICStrucArrayBase", "PICStrucArrayBase"},
        {PICClass::PICTypeStructure, "PICTypeStructure", "PICTypeStructure"},
        {PICClass::PICTypeList, "PICTypeList", "PICTypeList"},
        {PICClass::UnknownStructure, "UnknownStructure", "UnknownStructure"},
        {PICClass::AlarmType, "AlarmType", "AlarmType"},
        {PICClass::LogRecordType, "LogRecordType", "LogRecordType"},
        {PICClass::WaveformType, "WaveformType", "WaveformType"},
        {PICClass::ExtendedHandleType, "ExtendedHandleType", "noname"},
        {PICClass::MethodInvocation, "MethodInvocation", "noname"},
        {PICClass::Statement, "StatementType", "noname"},
        {PICClass::Program, "Program", "noname"},
        {PICClass::MethodSecurityType, "MethodSecurityType", "MethodSecurityType"},
        {PICClass::ExceptionArray, "ExceptionArrayType", "ExceptionArrayType"},
    };
    for (const TableRow& row : rows) {
        EXPECT_EQ(PICTypeNameOf(row.cls), row.typeName);
        // Several rows share a structure name such as "noname", so the type name is added to the
        // message to tell which row failed.
        EXPECT_EQ(PICStructureNameOf(row.cls), row.structureName) << row.typeName;
    }
}

// TypeName hands out a string that shares the table's buffer. The free getter functions return a
// string with a buffer of its own, which the caller may change without touching the table.
TEST_F(BlobTest, TypeNameSharesTheConstantWhileGettersGiveFreshStrings)
{
    UnsignedType* value = new (blob_) UnsignedType(3, blob_);
    EXPECT_TRUE(value->TypeName().SharesWith(PICTypeNameOf(PICClass::UnsignedType)));

    const struct
    {
        QOString (*getter)();
        PICClass cls;
    } getters[] = {
        {AlarmTypeName, PICClass::AlarmType},
        {BooleanTypeName, PICClass::BooleanType},
        {CalendarTypeName, PICClass::CalendarType},
        {CharArrayTypeName, PICClass::CharArrayBase},
        {Char08ArrayName, PICClass::Char08Array},
        {DateTypeName, PICClass::DateType},
        {EventTypeName, PICClass::EventType},
        {ExtendedHandleTypeName, PICClass::ExtendedHandleType},
        {FixedPointTypeName, PICClass::FixedPointType},
        {Float32TypeName, PICClass::Float32Type},
        {Float64TypeName, PICClass::Float64Type},
        {LogRecordTypeName, PICClass::LogRecordType},
        {MethodSecurityTypeName, PICClass::MethodSecurityType},
        {NumericTypeName, PICClass::NumericType},
        {PICTypeListName, PICClass::PICTypeList},
        {ProfileTypeName, PICClass::ProfileType},
        {RangeTypeName, PICClass::RangeType},
        {StatementTypeName, PICClass::Statement},
        {StringArrayTypeName, PICClass::StringArrayType},
        {UnknownStructureName, PICClass::UnknownStructure},
        {UnsignedArrayArrayTypeName, PICClass::UnsignedArrayArrayType},
        {UnsignedTypeName, PICClass::UnsignedType},
        {VoidTypeName, PICClass::VoidType},
        {WaveformTypeName, PICClass::WaveformType},
    };
    for (const auto& g : getters) {
        // Copied into a std::string before the getter runs. A check against the table entry itself
        // could not notice that the entry had changed.
        const std::string before(PICTypeNameOf(g.cls).View());
        QOString name = g.getter();
        EXPECT_EQ(name, before.c_str());
        EXPECT_FALSE(name.SharesWith(PICTypeNameOf(g.cls)));
        // If the returned string wrote into the table's buffer, the entry would now end in "X" and
        // the next check would fail.
        name.Append("X");
        EXPECT_EQ(PICTypeNameOf(g.cls), before.c_str());
    }
    // For these two the text differs from the enumerator, Statement and CharArrayBase, so the
    // literal is pinned as well.
    EXPECT_EQ(StatementTypeName(), "StatementType");
    EXPECT_EQ(CharArrayTypeName(), "CharArrayType");
}

TEST_F(BlobTest, ExceptionTexts)
{
    EXPECT_EQ(TextOf<PICType::BadIndex>([] { throw PICType::BadIndex(); }), "Bad Index");
    // With 0 as the second argument the printed upper bound is 4294967295, which equals 0 - 1 in
    // 32-bit unsigned arithmetic.
    EXPECT_EQ(TextOf<PICType::BadIndex>([] { throw PICType::BadIndex(0, 0); }),
              "Bad Index 0 Should be between 0 and 4294967295");
    EXPECT_EQ(TextOf<PICType::FromWrongBlob>([] { ThrowFromWrongBlob(); }),
              "PICType::FromWrongBlob(): inserted into one from a different blob");
    EXPECT_EQ(TextOf<PICType::ParseError>([] { throw PICType::ParseError("7"); }), "Parse Error 7");
    EXPECT_EQ(TextOf<PICType::InvalidType>([] { throw PICType::InvalidType(); }), "Invalid Type");
    // One handler catches the whole family.
    EXPECT_EQ(TextOf<PICType::Exceptions>([] { throw PICType::InvalidType(); }), "Invalid Type");
    // BadIndex can also be caught as QOXmsg, and the text stays the same, so a handler for that
    // type loses nothing.
    EXPECT_EQ(TextOf<QOXmsg>([] { throw PICType::BadIndex(); }), "Bad Index");
}

TEST_F(BlobTest, FailedDowncastNamesTheActualClassOnly)
{
    PICType* value = new (blob_) Float64Type(blob_, 2.5);
    // The object's real class, Float64Type, appears in the text, but the wanted class does not:
    // asking for UnsignedType and for SimpleArray gives the same message. A log line with this
    // text can't tell which cast was tried.
    EXPECT_EQ(TextOf<PICType::InvalidType>([&] { PICDowncast<UnsignedType>(value); }),
              "InvalidType::Invalid dynamic_cast<Not a NewType>(Float64Type)");
    EXPECT_EQ(TextOf<PICType::InvalidType>([&] { PICDowncast<SimpleArray>(value); }),
              "InvalidType::Invalid dynamic_cast<Not a NewType>(Float64Type)");
    // A downcast along the real class succeeds.
    EXPECT_EQ(PICDowncast<NumericType>(value)->AsDouble(), 2.5);
    // Covers the cast from a pointer to const, which has to work without the caller casting const
    // away.
    const PICType* constant = value;
    EXPECT_NE(PICDowncast<Float64Type>(constant), nullptr);
}

TEST_F(BlobTest, EqualsAcrossUnrelatedClassesIsFalseWithoutThrowing)
{
    // The choice includes lookalikes, such as an empty container and an empty PICStrucArray, so
    // equal emptiness must not pass for equal values.
    PICType* values[] = {
        new (blob_) UnsignedType(0, blob_),  new (blob_) VoidType(blob_),
        new (blob_) DeltaType(blob_),        MakeStringValue(blob_, ""),
        new (blob_) PICTypeContainer(blob_), new (blob_) PICStrucArray<RangeType>(blob_),
    };
    // Both orders of a pair are tried because Equals is called on the left value: 6 values give 6
    // comparisons with themselves and 30 that must be unequal.
    for (size_t i = 0; i < std::size(values); ++i) {
        for (size_t j = 0; j < std::size(values); ++j) {
            if (i == j) {
                EXPECT_TRUE(values[i]->Equals(*values[j])) << values[i]->TypeName();
                continue;
            }
            EXPECT_FALSE(values[i]->Equals(*values[j])) << values[i]->TypeName() << " " << values[j]->TypeName();
            EXPECT_TRUE(values[i]->NotEquals(*values[j]));
        }
    }
}

TEST(CopyToBlob, CopySurvivesTheSourceBlob)
{
    // Declared outside the inner scope so that it outlives the source. The plain pointer below
    // ends up pointing into this blob and stays valid for as long as the blob does.
    auto target = std::make_unique<RegisteredMemoryBlob>();
    PICType* copy = nullptr;
    {
        auto source = std::make_unique<RegisteredMemoryBlob>();
        RegisteredMemoryBlob* s = source.get();
        // The list mixes numbers, a string, an array with storage of its own and a nested
        // container. A copy that stayed shallow for one of them would keep a pointer into the
        // source blob.
        PICTypeContainer* list = new (s) PICTypeContainer(s);
        list->Append(new (s) UnsignedType(7, s));
        list->Append(new (s) Float64Type(s, -2.25));
        list->Append(MakeStringValue(s, "text"));
        list->Append(MakeUnsignedArray({1, 2, 3}, s));
        PICTypeContainer* inner = new (s) PICTypeContainer(s);
        inner->Append(new (s) SignedType(-5, s));
        list->Append(inner);
        copy = list->CopyToBlob(target.get());
        // Compared with the original while that still exists. After the scope a list with the same
        // values is built in the target, since the original can no longer be read.
        EXPECT_TRUE(copy->Equals(*list));
    }
    // The source blob is gone: the copy and every part of it live in the target.
    RegisteredMemoryBlob* t = target.get();
    PICTypeContainer* expected = new (t) PICTypeContainer(t);
    expected->Append(new (t) UnsignedType(7, t));
    expected->Append(new (t) Float64Type(t, -2.25));
    expected->Append(MakeStringValue(t, "text"));
    expected->Append(MakeUnsignedArray({1, 2, 3}, t));
    PICTypeContainer* inner = new (t) PICTypeContainer(t);
    inner->Append(new (t) SignedType(-5, t));
    expected->Append(inner);
    EXPECT_TRUE(copy->Equals(*expected));
    EXPECT_EQ(copy->Blob(), t);
    auto* copied = PICDowncast<PICTypeContainer>(copy);
    // Asks two questions about a member: which blob it names as its own, and in which blob's
    // memory it really lies.
    copied->ForEach([t](const PICType* e) {
        EXPECT_EQ(e->Blob(), t);
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(e), t);
    });
    // Index 3 is the unsigned array, the fourth Append. Its elements lie in storage apart from the
    // array object, so the loop above does not cover them.
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(PICDowncast<SimpleArray>(copied->At(3))->Storage()), t);
}

// A copy within one blob might be tempted to share the storage, since both arrays live equally
// long. Writing 9 over the source's first element must leave the copy's 4 alone.
TEST_F(BlobTest, CopyIntoTheSameBlobIsIndependent)
{
    Uint32Array* array = MakeUnsignedArray({4, 5}, blob_);
    auto* copy = PICDowncast<Uint32Array>(array->CopyToBlob(blob_));
    *static_cast<uint32_t*>(array->ElementRef(0)) = 9;
    EXPECT_EQ(copy->Element(0), 4u);
    EXPECT_NE(copy->Storage(), array->Storage());
}

// The value 0x1234 takes three bytes, 62 12 34. With a limit of two, 62 and 12 are written and the
// write fails at 34.
TEST_F(BlobTest, WriteTurnsWriterErrorsIntoParseError)
{
    UnsignedType* value = new (blob_) UnsignedType(0x1234, blob_);
    uint8_t area[3] = {0, 0, 0};
    ValueWriteBuffer buffer;
    // The limit is one byte less than the array holds, so the third byte serves as a guard: it
    // must still be 00 after the failed write.
    InitValueWriteBuffer(buffer, area, 2);
    EXPECT_EQ(TextOf<PICType::ParseError>([&] { value->write(buffer); }),
              "Parse Error Caught parse error 6 during PICType::write");
    // What fitted stays written; nothing past the end.
    EXPECT_EQ(Hex({area[0], area[1], area[2]}), "62 12 00");

    // A failure that has nothing to do with an area cut short: the limit is the full area here. It
    // is wrapped in the same way, and just the number in the text differs.
    PICType* unknown = new (blob_) PICStrucArray<UnknownStructure>(blob_);
    InitValueWriteBuffer(buffer, area, sizeof area);
    EXPECT_EQ(TextOf<PICType::ParseError>([&] { unknown->write(buffer); }),
              "Parse Error Caught parse error 18 during PICType::write");

    // Set up again so that nothing from the failed write carries over. The three bytes then fit
    // exactly, which shows that a full buffer is not an error.
    InitValueWriteBuffer(buffer, area, sizeof area);
    value->write(buffer);
    EXPECT_EQ(Hex({area[0], area[1], area[2]}), "62 12 34");
}

// Two rules with two exceptions. A value must lie in the blob that its constructor is given, and
// CheckSameBlob refuses a value that is placed correctly but in another blob than the list. The
// VoidType below names the blob it lies in, so it gets past its constructor and fails at the
// second rule.
TEST_F(BlobTest, ValuesMustBePlacedInTheirBlob)
{
    auto other = std::make_unique<RegisteredMemoryBlob>();
    // Placed in one blob while naming another: the ownership check refuses it.
    EXPECT_THROW(new (other.get()) UnsignedType(1, blob_), MixinRegisteredBlob::NotFromOwnBlob);
    PICTypeContainer* list = new (blob_) PICTypeContainer(blob_);
    EXPECT_EQ(TextOf<PICType::FromWrongBlob>([&] { list->CheckSameBlob(new (other.get()) VoidType(other.get())); }),
              "PICType::FromWrongBlob(): inserted into one from a different blob");
}

} // namespace
