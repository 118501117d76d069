/*
 * Checks PIC structure values and the arrays of them from construction to release: type names,
 * constructor checks, wire bytes, printed text, equality, deep copies and element access. Small
 * builder functions put values into a memory blob. Tables of cases pair a builder with an expected
 * result, and a short test loops over each table and reports a mismatch under the case's label or
 * index. Most tests share two blobs, one for the structure under test and one for foreign members,
 * because a structure may only adopt members that live in its own blob. Failures are turned into
 * strings, so one table can hold both successful and throwing cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"

using namespace typestest;

namespace
{

using Make = std::function<PICType*(RegisteredMemoryBlob*)>;
// Builds with members from the structure's own blob and, where a case says so, from another.
using Build = std::function<void(RegisteredMemoryBlob* own, RegisteredMemoryBlob* other)>;

// The blob appears twice on purpose: placement new takes the memory from it, and the constructor
// is told the same blob. The structure constructors compare a member's blob with their own, so a
// value made with U(other, 1) is how the cases provoke FromWrongBlob.
UnsignedType* U(RegisteredMemoryBlob* b, uint32_t n)
{
    return new (b) UnsignedType(n, b);
}

// The result counts the closing zero as an element, so "x" has a count of 2 and goes on the wire
// with the data bytes 78 00. Use Bare where that zero must not appear.
Char08Array* Str(RegisteredMemoryBlob* b, const char* text)
{
    return MakeStringValue(b, text);
}

// A character array of exactly the text's bytes, without a counted zero.
Char08Array* Bare(RegisteredMemoryBlob* b, const char* text)
{
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    // An empty text still asks the blob for one byte, so the request is never for zero bytes, and
    // memcpy then gets a valid pointer with a length of 0. The array itself is given a null
    // storage pointer in that case.
    uint8_t* storage = static_cast<uint8_t*>(b->Allocate(n == 0 ? 1 : n));
    std::memcpy(storage, text, n);
    return new (b) Char08Array(n, n == 0 ? nullptr : storage, b);
}

// The numbers pass through a temporary vector that is gone when this returns, so the array has to
// hold them in the blob's memory.
Uint32Array* U32s(RegisteredMemoryBlob* b, std::initializer_list<uint32_t> numbers)
{
    return MakeUnsignedArray(std::vector<uint32_t>(numbers), b);
}

// The bare container takes values of any PIC class. The class check belongs to the typed lists
// built on top of it, which is why tests can use this helper to assemble mixed contents.
PICTypeContainer* List(RegisteredMemoryBlob* b, std::initializer_list<PICType*> values)
{
    PICTypeContainer* list = new (b) PICTypeContainer(b);
    for (PICType* v : values) {
        list->Append(v);
    }
    return list;
}

// Members and date all come from the one blob, so this helper passes the constructor's blob check.
// Cases that want a foreign member call the DateType constructor directly.
DateType* Date(RegisteredMemoryBlob* b, uint32_t x, uint32_t y, uint32_t z)
{
    return new (b) DateType(U(b, x), U(b, y), U(b, z), b);
}

// Builds the form with no fourth member at all. That differs from a fourth member of 0: the wire
// form then has nothing before the end byte, and the two forms do not compare equal.
AlarmType* Alarm(RegisteredMemoryBlob* b, uint32_t h, uint32_t second, uint32_t third)
{
    return new (b) AlarmType(U(b, h), U(b, second), U(b, third), b);
}

AlarmType* Alarm4(RegisteredMemoryBlob* b, uint32_t h, uint32_t second, uint32_t third, uint32_t fourth)
{
    return new (b) AlarmType(U(b, h), U(b, second), U(b, third), U(b, fourth), b);
}

// Only the first and sixth members vary, so two events differ exactly where a case says. The third
// and fifth members must be handles or the constructor throws NotAHandle; an unsigned 0 and an
// extended handle meet that rule.
EventType* Event(RegisteredMemoryBlob* b, uint32_t first, const char* sixth)
{
    return new (b) EventType(U(b, first), U(b, 2), U(b, 0), Str(b, "x"),
                             new (b) ExtendedHandleType(3u, QOString("N"), b), Str(b, sixth), b);
}

// The time is built as a Float64Type here. Cases that need another numeric class for it, such as
// Float32Type, call the LogRecordType constructor themselves.
LogRecordType* Record(RegisteredMemoryBlob* b, uint32_t number, double time, std::initializer_list<uint32_t> values)
{
    PICTypeContainer* list = new (b) PICTypeContainer(b);
    for (uint32_t v : values) {
        list->Append(U(b, v));
    }
    return new (b) LogRecordType(U(b, number), new (b) Float64Type(b, time), list, b);
}

Sint16Array* S16s(RegisteredMemoryBlob* b, std::initializer_list<int16_t> numbers)
{
    // Two bytes are reserved for each number, the size of an int16_t. The array is built over this
    // storage without a copy being made here, so the storage has to come from the same blob as the
    // array.
    int16_t* storage = static_cast<int16_t*>(b->Allocate(numbers.size() * 2));
    size_t i = 0;
    for (int16_t n : numbers) {
        storage[i++] = n;
    }
    return new (b) Sint16Array(static_cast<uint32_t>(numbers.size()), storage, b);
}

// The first three members are fixed at 1, 2 and 3, so differences between two waveforms come from
// the fourth number or the samples.
WaveformType* Waveform(RegisteredMemoryBlob* b, double fourth, std::initializer_list<int16_t> samples)
{
    return new (b) WaveformType(U(b, 1), U(b, 2), U(b, 3), new (b) Float64Type(b, fourth), S16s(b, samples), b);
}

// Goes through the typed Append, so each text passes the class and blob checks that a direct
// append to the inner container would skip.
StringArrayType* Strings(RegisteredMemoryBlob* b, std::initializer_list<const char*> texts)
{
    StringArrayType* strings = new (b) StringArrayType(b);
    for (const char* t : texts) {
        strings->Append(Str(b, t));
    }
    return strings;
}

// What a call ended in: "ok", or the exception's class and text.
template <class F>
std::string Outcome(F&& f)
{
    // Handlers are tried from top to bottom and the first match wins, so a class has to stay above
    // any base class of it in this list. An exception of a class not listed here leaves the
    // function and fails the test.
    try {
        f();
    } catch (const EventType::NotAHandle& e) {
        return "NotAHandle: " + std::string(e.Text().View());
    } catch (const PICType::InvalidType& e) {
        return "InvalidType: " + std::string(e.Text().View());
    } catch (const PICType::FromWrongBlob&) {
        // This outcome carries the class name alone, so the table entries for a wrong blob do not
        // depend on the wording of its message.
        return "FromWrongBlob";
    } catch (const PICType::BadIndex& e) {
        return "BadIndex: " + std::string(e.Text().View());
    } catch (const QOXmsg& e) {
        return "QOXmsg: " + std::string(e.Text().View());
    } catch (PICErrors e) {
        // An error code can also be thrown as a bare enum value with no text, so its number is
        // reported instead.
        return "PICErrors " + std::to_string(static_cast<int>(e));
    }
    return "ok";
}

// Adds a second blob to the one the base fixture supplies as blob_. Tests put values in other_
// when they must be foreign to the structure, or when a copy has to be told apart from its source
// by its owner.
class Structures : public BlobTest
{
protected:
    // Must stay declared before other_: members are initialized in declaration order, and other_
    // reads this pointer in its own initializer.
    std::unique_ptr<RegisteredMemoryBlob> otherOwner_ = std::make_unique<RegisteredMemoryBlob>();
    RegisteredMemoryBlob* other_ = otherOwner_.get();
};

// ---------------------------------------------------------------------------------------
// Names

struct NameCase
{
    const char* label;
    // A function rather than a finished value, because the table is set up before a test has a
    // blob to build in. Each call makes a new value in the blob it is given.
    Make make;
    const char* typeName;
    const char* structureName;
};

// The names are spelled out for each class because they follow no single scheme: an array of
// AlarmType is "AlarmArray", an array of PICTypeList is "PICTypeListArray", and an array of
// LogRecordType is "LogArrayType". Both expected names are kept as separate columns, although they
// agree in each row.
const NameCase kNameCases[] = {
    {"exception", [](auto* b) { return new (b) ExceptionType(b); }, "ExceptionType", "ExceptionType"},
    {"range", [](auto* b) { return new (b) RangeType(1, 2, b); }, "RangeType", "RangeType"},
    {"date", [](auto* b) { return Date(b, 1, 2, 3); }, "DateType", "DateType"},
    {"calendar", [](auto* b) { return new (b) CalendarType(Date(b, 1, 2, 3), U32s(b, {}), b); }, "CalendarType",
     "CalendarType"},
    {"profile", [](auto* b) { return new (b) ProfileType(U32s(b, {}), U32s(b, {}), b); }, "ProfileType", "ProfileType"},
    {"alarm", [](auto* b) { return Alarm(b, 1, 2, 3); }, "AlarmType", "AlarmType"},
    {"event", [](auto* b) { return Event(b, 1, "y"); }, "EventType", "EventType"},
    {"record", [](auto* b) { return Record(b, 1, 2.0, {}); }, "LogRecordType", "LogRecordType"},
    {"waveform", [](auto* b) { return Waveform(b, 0.5, {}); }, "WaveformType", "WaveformType"},
    {"strings", [](auto* b) { return new (b) StringArrayType(b); }, "StringArrayType", "StringArrayType"},
    {"arrays", [](auto* b) { return new (b) UnsignedArrayArrayType(b); }, "UnsignedArrayArrayType",
     "UnsignedArrayArrayType"},
    {"list", [](auto* b) { return new (b) PICTypeList(b); }, "PICTypeList", "PICTypeList"},
    {"alarms", [](auto* b) { return new (b) PICStrucArray<AlarmType>(b); }, "AlarmArray", "AlarmArray"},
    {"events", [](auto* b) { return new (b) PICStrucArray<EventType>(b); }, "EventArray", "EventArray"},
    {"lists", [](auto* b) { return new (b) PICStrucArray<PICTypeList>(b); }, "PICTypeListArray", "PICTypeListArray"},
    {"records", [](auto* b) { return new (b) PICStrucArray<LogRecordType>(b); }, "LogArrayType", "LogArrayType"},
    {"ranges", [](auto* b) { return new (b) PICStrucArray<RangeType>(b); }, "RangeArray", "RangeArray"},
    {"stringses", [](auto* b) { return new (b) PICStrucArray<StringArrayType>(b); }, "StringArrayArrayType",
     "StringArrayArrayType"},
    {"arrayses", [](auto* b) { return new (b) PICStrucArray<UnsignedArrayArrayType>(b); },
     "UnsignedArrayArrayArrayType", "UnsignedArrayArrayArrayType"},
    {"waveforms", [](auto* b) { return new (b) PICStrucArray<WaveformType>(b); }, "WaveformArray", "WaveformArray"},
    {"dates", [](auto* b) { return new (b) PICStrucArray<DateType>(b); }, "DateArray", "DateArray"},
    {"calendars", [](auto* b) { return new (b) PICStrucArray<CalendarType>(b); }, "CalendarArray", "CalendarArray"},
    {"profiles", [](auto* b) { return new (b) PICStrucArray<ProfileType>(b); }, "ProfileArray", "ProfileArray"},
    {"unknowns", [](auto* b) { return new (b) PICStrucArray<UnknownStructure>(b); }, "UnknownStructureArray",
     "UnknownStructureArray"},
};

TEST_F(Structures, NamesOfEveryStructureAndStructureArray)
{
    for (const NameCase& c : kNameCases) {
        const PICType* value = c.make(blob_);
        EXPECT_EQ(value->TypeName(), c.typeName) << c.label;
        EXPECT_EQ(value->StructureName(), c.structureName) << c.label;
    }
    // These two names are looked up by class code alone, as the table above builds no value of
    // either class.
    EXPECT_EQ(PICTypeNameOf(PICClass::UnknownStructure), "UnknownStructure");
    EXPECT_EQ(PICTypeNameOf(PICClass::ExceptionArray), "ExceptionArrayType");
}

// ---------------------------------------------------------------------------------------
// Constructors and their check orders

TEST_F(Structures, ExceptionConstructorsBuildTheirMembers)
{
    // Placed in the other blob so that a copy can be told from an adopted pointer: the constructor
    // may not keep a foreign value, so the structure must end up with an equal value at another
    // address, owned by blob_.
    UnsignedType* seven = U(other_, 7);
    const ExceptionType* withText = new (blob_) ExceptionType(6, *seven, "ab", blob_);
    EXPECT_EQ(withText->Code()->AsUnsigned(), 6u);
    ASSERT_NE(withText->Message(), nullptr);
    EXPECT_EQ(withText->Message()->TypeName(), "Char08Array");
    // "ab" becomes three elements, 'a', 'b' and the closing zero, and the zero is read back at
    // index 2.
    EXPECT_EQ(withText->Message()->Count(), 3u);
    EXPECT_EQ(withText->Message()->Element(2), 0u);
    // The value is a copy in the structure's blob.
    EXPECT_NE(withText->Value(), seven);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(withText->Value()), blob_);
    EXPECT_TRUE(withText->Value()->Equals(*seven));

    // Leaving out the text gives an empty message array, not a null pointer, so callers can ask
    // for its Count without a null check.
    const ExceptionType* noText = new (blob_) ExceptionType(9, *seven, blob_);
    EXPECT_EQ(noText->Code()->AsUnsigned(), 9u);
    EXPECT_EQ(noText->Message()->TypeName(), "Char08Array");
    EXPECT_EQ(noText->Message()->Count(), 0u);

    // With only a blob given, the structure is still complete: code 0, an unsigned value and an
    // empty message.
    const ExceptionType* empty = new (blob_) ExceptionType(blob_);
    EXPECT_EQ(empty->Code()->AsUnsigned(), 0u);
    EXPECT_EQ(empty->Value()->TypeName(), "UnsignedType");
    EXPECT_EQ(empty->Message()->Count(), 0u);

    // This constructor takes pointers and keeps them, unlike the ones above that copy the value.
    // The members therefore have to be made in blob_ first.
    UnsignedType* code = U(blob_, 4);
    PICType* value = new (blob_) VoidType(blob_);
    const ExceptionType* adopted = new (blob_) ExceptionType(code, value, blob_);
    EXPECT_EQ(adopted->Code(), code);
    EXPECT_EQ(adopted->Value(), value);
    EXPECT_EQ(adopted->Message()->Count(), 0u);
    // An explicit null message stays null. It is a different state from the empty message: the
    // wire form drops the member altogether, yet the equality cases below treat the two as equal.
    const ExceptionType* absent = new (blob_) ExceptionType(code, value, nullptr, blob_);
    EXPECT_EQ(absent->Message(), nullptr);
}

// One construction or append, together with the text that Outcome should return for it.
struct CheckCase
{
    const char* label;
    // Receives both blobs, so a case can choose for each member whether it is the structure's own
    // or foreign.
    Build build;
    const char* outcome;
};

// Some cases break two rules at once to pin the order of checks. An alarm with a Float64Type
// handle from the other blob must report InvalidType, so its class check runs first. An event with
// a text as third member and a foreign sixth must report FromWrongBlob, so its blob check runs
// first. A null event member also counts as being from the wrong blob. The built pointers are
// dropped, since only the outcome matters and the memory belongs to the blob.
const CheckCase kCheckCases[] = {
    {"alarm of unsigned handle", [](auto* b, auto*) { new (b) AlarmType(U(b, 1), U(b, 2), U(b, 3), b); }, "ok"},
    {"alarm of extended handle",
     [](auto* b, auto*) { new (b) AlarmType(new (b) ExtendedHandleType(1u, QOString("N"), b), U(b, 2), U(b, 3), b); },
     "ok"},
    {"alarm handle of another class",
     [](auto* b, auto*) { new (b) AlarmType(new (b) Float64Type(b, 1.0), U(b, 2), U(b, 3), b); },
     "InvalidType: Invalid Type"},
    {"alarm class check before blob check",
     [](auto* b, auto* o) { new (b) AlarmType(new (o) Float64Type(o, 1.0), U(o, 2), U(o, 3), U(o, 4), b); },
     "InvalidType: Invalid Type"},
    {"alarm handle from another blob", [](auto* b, auto* o) { new (b) AlarmType(U(o, 1), U(b, 2), U(b, 3), b); },
     "FromWrongBlob"},
    {"alarm third from another blob", [](auto* b, auto* o) { new (b) AlarmType(U(b, 1), U(b, 2), U(o, 3), b); },
     "FromWrongBlob"},
    {"alarm fourth from another blob",
     [](auto* b, auto* o) { new (b) AlarmType(U(b, 1), U(b, 2), U(b, 3), U(o, 4), b); }, "FromWrongBlob"},
    {"event of handles",
     [](auto* b, auto*) {
         // Shows that both handle positions accept different classes: an unsigned number as the
         // third member and an extended handle with an empty name as the fifth.
         new (b) EventType(U(b, 1), U(b, 2), U(b, 0), Str(b, "a"), new (b) ExtendedHandleType(5u, QOString(), b),
                           Str(b, "b"), b);
     },
     "ok"},
    {"event third not a handle",
     [](auto* b, auto*) { new (b) EventType(U(b, 1), U(b, 2), Str(b, "h"), Str(b, "a"), U(b, 0), Str(b, "b"), b); },
     "NotAHandle: Not a handle"},
    {"event fifth not a handle",
     [](auto* b, auto*) {
         // Being a number is not enough for a handle: a SignedType is refused where an
         // UnsignedType passes as the third member.
         new (b) EventType(U(b, 1), U(b, 2), U(b, 0), Str(b, "a"), new (b) SignedType(1, b), Str(b, "b"), b);
     },
     "NotAHandle: Not a handle"},
    {"event blob check wins over handle check",
     [](auto* b, auto* o) { new (b) EventType(U(b, 1), U(b, 2), Str(b, "h"), Str(b, "a"), U(b, 0), Str(o, "b"), b); },
     "FromWrongBlob"},
    {"event first from another blob",
     [](auto* b, auto* o) { new (b) EventType(U(o, 1), U(b, 2), U(b, 0), Str(b, "a"), Str(b, "h"), Str(b, "b"), b); },
     "FromWrongBlob"},
    {"event null member",
     [](auto* b, auto*) { new (b) EventType(U(b, 1), U(b, 2), U(b, 0), nullptr, U(b, 0), Str(b, "b"), b); },
     "FromWrongBlob"},
    {"date member from another blob", [](auto* b, auto* o) { new (b) DateType(U(b, 1), U(b, 2), U(o, 3), b); },
     "FromWrongBlob"},
    {"calendar days from another blob",
     [](auto* b, auto* o) { new (b) CalendarType(Date(b, 1, 2, 3), U32s(o, {1}), b); }, "FromWrongBlob"},
    {"profile from another blob", [](auto* b, auto* o) { new (b) ProfileType(U32s(o, {}), U32s(b, {}), b); },
     "FromWrongBlob"},
    {"record time from another blob",
     [](auto* b, auto* o) { new (b) LogRecordType(U(b, 1), new (o) Float64Type(o, 1), List(b, {}), b); },
     "FromWrongBlob"},
    {"record values from another blob",
     [](auto* b, auto* o) { new (b) LogRecordType(U(b, 1), new (b) Float64Type(b, 1), List(o, {}), b); },
     "FromWrongBlob"},
    {"waveform samples from another blob",
     [](auto* b, auto* o) { new (b) WaveformType(U(b, 1), U(b, 2), U(b, 3), U(b, 4), S16s(o, {1}), b); },
     "FromWrongBlob"},
    {"waveform number from another blob",
     [](auto* b, auto* o) { new (b) WaveformType(U(b, 1), U(b, 2), U(b, 3), U(o, 4), S16s(b, {1}), b); },
     "FromWrongBlob"},
    {"list over a container from another blob", [](auto* b, auto* o) { new (b) PICTypeList(List(o, {}), b); },
     "FromWrongBlob"},
    {"list over its own container", [](auto* b, auto*) { new (b) PICTypeList(List(b, {U(b, 1)}), b); }, "ok"},
    {"strings take a text", [](auto* b, auto*) { (new (b) StringArrayType(b))->Append(Str(b, "a")); }, "ok"},
    {"strings refuse a number", [](auto* b, auto*) { (new (b) StringArrayType(b))->Append(U(b, 1)); },
     "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(UnsignedType)"},
    {"strings refuse another blob", [](auto* b, auto* o) { (new (b) StringArrayType(b))->Append(Str(o, "a")); },
     "FromWrongBlob"},
    {"arrays take a Uint08Array",
     [](auto* b, auto*) { (new (b) UnsignedArrayArrayType(b))->Append(new (b) Uint08Array(0, nullptr, b)); }, "ok"},
    {"arrays refuse a float array",
     [](auto* b, auto*) { (new (b) UnsignedArrayArrayType(b))->Append(new (b) Float32Array(0, nullptr, b)); },
     "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(Float32Array)"},
    {"list appends from another blob", [](auto* b, auto* o) { (new (b) PICTypeList(b))->Append(U(o, 1)); },
     "FromWrongBlob"},
    {"record array refuses an event",
     [](auto* b, auto*) { (new (b) PICStrucArray<LogRecordType>(b))->Append(Event(b, 1, "y")); },
     "InvalidType: Invalid Type"},
    {"unknown array refuses every element",
     [](auto* b, auto*) { (new (b) PICStrucArray<UnknownStructure>(b))->Append(new (b) PICTypeList(b)); },
     "InvalidType: Invalid Type"},
};

TEST_F(Structures, ConstructorsCheckClassesAndBlobsInTheirOrder)
{
    for (const CheckCase& c : kCheckCases) {
        // Outcome turns an exception into text, so a case that throws does not end the loop and
        // the remaining cases still run.
        EXPECT_EQ(Outcome([&] { c.build(blob_, other_); }), c.outcome) << c.label;
    }
}

// ---------------------------------------------------------------------------------------
// Wire form

struct WireCase
{
    const char* label;
    Make make;
    // Uppercase hex pairs separated by single spaces, the form EncodeHex returns; the comparison
    // is on the text, so spacing and case count.
    const char* bytes;
};

// Reading the range case against its values: 74 opens the range, 61 01 and 61 02 are the numbers 1
// and 2, and F3 closes it. An unsigned number uses as few bytes as it needs: 0 is the single byte
// 60, and 0x1234 is 62 12 34 with the high byte first.
const WireCase kWireCases[] = {
    {"range", [](auto* b) { return new (b) RangeType(1, 2, b); }, "74 61 01 61 02 F3"},
    {"two ranges",
     [](auto* b) {
         // Inside an array the elements lose their own opening byte: 84 opens the array, each
         // range is just its members and F3, and F9 closes the whole. A range alone, or in a
         // PICTypeList, keeps its 74.
         auto* ranges = new (b) PICStrucArray<RangeType>(b);
         ranges->Append(new (b) RangeType(1, 2, b));
         ranges->Append(new (b) RangeType(3, 4, b));
         return ranges;
     },
     "84 61 01 61 02 F3 61 03 61 04 F3 F9"},
    {"one string",
     [](auto* b) {
         // Bare is used so that the text is the single byte 41. Str would count the closing zero
         // too and change both the count and the data.
         auto* strings = new (b) StringArrayType(b);
         strings->Append(Bare(b, "A"));
         return strings;
     },
     "7F 05 FA 11 41 F3"},
    {"no strings", [](auto* b) { return new (b) StringArrayType(b); }, "7F 05 F3"},
    {"unsigned arrays",
     [](auto* b) {
         auto* arrays = new (b) UnsignedArrayArrayType(b);
         // Six bytes hold three 16-bit numbers. They are stored in the machine's order but written
         // high byte first, so 1, 2, 3 become 00 01 00 02 00 03.
         uint16_t* storage = static_cast<uint16_t*>(b->Allocate(6));
         storage[0] = 1;
         storage[1] = 2;
         storage[2] = 3;
         arrays->Append(new (b) Uint16Array(3, storage, b));
         return arrays;
     },
     "7F 06 FE 36 00 01 00 02 00 03 F3"},
    {"empty exception", [](auto* b) { return new (b) ExceptionType(b); }, "77 60 60 FA 00 F3"},
    {"exception with text", [](auto* b) { return new (b) ExceptionType(6, *U(b, 7), "ab", b); },
     "77 61 06 61 07 FA 33 61 62 00 F3"},
    {"exception without message", [](auto* b) { return new (b) ExceptionType(U(b, 5), U(b, 0), nullptr, b); },
     "77 61 05 60 F3"},
    {"alarm of three", [](auto* b) { return Alarm(b, 5, 2, 1); }, "71 61 05 61 02 61 01 F3"},
    {"alarm of four", [](auto* b) { return Alarm4(b, 5, 2, 1, 0); }, "71 61 05 61 02 61 01 60 F3"},
    {"three alarms",
     [](auto* b) {
         // Mixes alarms with three and four members. No count is written for them, so a missing
         // fourth member shows only by F3 following the third: 61 03 F3 against 61 06 61 07 F3.
         auto* alarms = new (b) PICStrucArray<AlarmType>(b);
         alarms->Append(Alarm(b, 1, 2, 3));
         alarms->Append(Alarm4(b, 4, 5, 6, 7));
         alarms->Append(Alarm(b, 0x1234, 0, 1));
         return alarms;
     },
     "81 61 01 61 02 61 03 F3 61 04 61 05 61 06 61 07 F3 62 12 34 60 61 01 F3 F9"},
    {"no alarms", [](auto* b) { return new (b) PICStrucArray<AlarmType>(b); }, "81 F9"},
    {"event",
     [](auto* b) {
         // The sixth member may be a VoidType, written as F8. The extended handle is made from a
         // number without a name, so only 61 03 stands between its opening 73 and its closing F3.
         return new (b) EventType(U(b, 1), U(b, 2), U(b, 0), Str(b, "x"), new (b) ExtendedHandleType(*U(b, 3), b),
                                  new (b) VoidType(b), b);
     },
     "72 61 01 61 02 60 FA 22 78 00 73 61 03 F3 F8 F3"},
    {"date", [](auto* b) { return Date(b, 1, 2, 2000); }, "7A 61 01 61 02 62 07 D0 F3"},
    {"calendar", [](auto* b) { return new (b) CalendarType(Date(b, 1, 2, 3), U32s(b, {7}), b); },
     "7B 7A 61 01 61 02 61 03 F3 FE 14 00 00 00 07 F3"},
    {"profile", [](auto* b) { return new (b) ProfileType(U32s(b, {1}), U32s(b, {}), b); },
     "7C FE 14 00 00 00 01 FE 00 F3"},
    {"waveform", [](auto* b) { return Waveform(b, 0.5, {-1}); },
     "78 61 01 61 02 61 03 38 3F E0 00 00 00 00 00 00 FD 12 FF FF F3"},
    {"log record",
     [](auto* b) {
         // The values follow the time directly, with no opening byte or count for their container.
         // The record's closing F3 is what ends them, here after the float 2.0 (34 40 00 00 00)
         // and the number 3 (61 03).
         return new (b)
             LogRecordType(U(b, 7), new (b) Float64Type(b, 1.0), List(b, {new (b) Float32Type(2.0f, b), U(b, 3)}), b);
     },
     "70 61 07 38 3F F0 00 00 00 00 00 00 34 40 00 00 00 61 03 F3"},
    {"log records",
     [](auto* b) {
         // The first record has no values, so its F3 comes straight after the time. The second has
         // one, and 61 09 appears before its F3.
         auto* records = new (b) PICStrucArray<LogRecordType>(b);
         records->Append(Record(b, 1, 0.0, {}));
         records->Append(Record(b, 2, 0.0, {9}));
         return records;
     },
     "80 61 01 38 00 00 00 00 00 00 00 00 F3 61 02 38 00 00 00 00 00 00 00 00 61 09 F3 F9"},
    {"list",
     [](auto* b) {
         // A boolean needs no data byte, since the value is part of its code: true is the single
         // byte F2.
         return new (b) PICTypeList(List(b, {U(b, 1), new (b) BooleanType(1, b)}), b);
     },
     "75 61 01 F2 F3"},
    {"empty list", [](auto* b) { return new (b) PICTypeList(b); }, "75 F3"},
    {"nested list",
     [](auto* b) {
         // Elements of a general list can be of any class, so each keeps its opening byte. The
         // empty inner list is 75 F3, the range is 74 60 61 01 F3, and the last F3 closes the
         // outer list.
         return new (b) PICTypeList(List(b, {new (b) PICTypeList(b), new (b) RangeType(0, 1, b)}), b);
     },
     "75 75 F3 74 60 61 01 F3 F3"},
};

TEST_F(Structures, WireFormOfEveryKind)
{
    for (const WireCase& c : kWireCases) {
        EXPECT_EQ(EncodeHex(*c.make(blob_)), c.bytes) << c.label;
    }
}

TEST_F(Structures, UnknownStructureArrayHasNoKindCode)
{
    const PICType* unknowns = new (blob_) PICStrucArray<UnknownStructure>(blob_);
    // The same failure is checked through two paths: Encode gives the error code itself, while
    // write() below wraps a code in a ParseError whose text holds the number.
    EXPECT_EQ(ErrorOf([&] { Encode(*unknowns); }), PIC_ERR_NO_CODE);
    std::vector<uint8_t> area(16);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), area.size());
    EXPECT_EQ(TextOf<PICType::ParseError>([&] { unknowns->write(buffer); }),
              "Parse Error Caught parse error 18 during PICType::write");
}

// ---------------------------------------------------------------------------------------
// Text form

struct PrintCase
{
    const char* label;
    Make make;
    const char* text; // FormatText(0, 6, false)
};

// The usual layout is a newline and tab, the class name, then a braced block with one member per
// line at two tabs. A range is the exception and keeps both numbers on one line. A message gets
// its own line one tab deeper, and a null message leaves no line behind. Numbers carry a "u" when
// unsigned, and the closing zero of a text is not printed.
const PrintCase kPrintCases[] = {
    {"range", [](auto* b) { return new (b) RangeType(7, 9, b); }, "\n\tRangeType\n\t{7u 9u \n\t}"},
    {"exception", [](auto* b) { return new (b) ExceptionType(6, *U(b, 7), "ab", b); },
     "\n\tExceptionType\n\t{\n\t\t6u\n\t\t7u\n\t\t\n\t\t\t\"ab\"\n\t\n\t}"},
    {"exception without message", [](auto* b) { return new (b) ExceptionType(U(b, 6), U(b, 7), nullptr, b); },
     "\n\tExceptionType\n\t{\n\t\t6u\n\t\t7u\n\t\n\t}"},
    {"alarm of three", [](auto* b) { return Alarm(b, 5, 2, 1); },
     "\n\tAlarmType\n\t{\n\t\t5u\n\t\t2u\n\t\t1u\n\t\n\t}"},
    {"alarm of four", [](auto* b) { return Alarm4(b, 5, 2, 1, 12); },
     "\n\tAlarmType\n\t{\n\t\t5u\n\t\t2u\n\t\t1u\n\t\t12u\n\t\n\t}"},
    {"record",
     [](auto* b) {
         // The values 3 and 4 stand at the same depth as the number and the time, with no heading
         // for their container.
         return Record(b, 7, 1.5, {3, 4});
     },
     "\n\tLogRecordType\n\t{\n\t\t7u\n\t\t1.5\n\t\t3u\n\t\t4u\n\t\n\t}"},
    {"date", [](auto* b) { return Date(b, 12, 31, 1999); }, "\n\tDateType\n\t{\n\t\t12u\n\t\t31u\n\t\t1999u\n\t\n\t}"},
    {"calendar",
     [](auto* b) {
         // Nested structures repeat the block layout one tab deeper. The days array is headed
         // UnsignedArrayType and lists its numbers on one line, each followed by a space.
         return new (b) CalendarType(Date(b, 1, 2, 3), U32s(b, {4, 5}), b);
     },
     "\n\tCalendarType\n\t{\n\t\tDateType\n\t\t{\n\t\t\t1u\n\t\t\t2u\n\t\t\t3u\n\t\t\n\t\t}"
     "\n\t\tUnsignedArrayType\n\t\t{\n\t\t\t4u 5u \n\t\t}\n\t\n\t}"},
    {"strings",
     [](auto* b) {
         // A quote inside a text is printed as it is, without an escape, so c"d appears as "c"d"
         // and the output cannot be parsed back reliably.
         return Strings(b, {"ab", "c\"d"});
     },
     "\n\tStringArrayType\n\t{\n\t\t\"ab\"\n\t\t\"c\"d\"\n\t\n\t}"},
    {"unsigned arrays",
     [](auto* b) {
         auto* arrays = new (b) UnsignedArrayArrayType(b);
         arrays->Append(U32s(b, {1, 2}));
         return arrays;
     },
     "\n\tUnsignedArrayArrayType\n\t{\n\t\tUnsignedArrayType\n\t\t{\n\t\t\t1u 2u \n\t\t}\n\t\n\t}"},
    {"list",
     [](auto* b) {
         // A VoidType brings its own line breaks, so it is surrounded by extra blank lines that a
         // plain number such as 1u does not get.
         return new (b) PICTypeList(List(b, {U(b, 1), new (b) VoidType(b)}), b);
     },
     "\n\tPICTypeList\n\t{\n\t\t1u\n\t\t\n\t\tvoid\n\t\t\n\t\n\t}"},
    {"event", [](auto* b) { return Event(b, 1, "y"); },
     "\n\tEventType\n\t{\n\t\t1u\n\t\t2u\n\t\t0u\n\t\t\n\t\t\t\"x\"\n\t\t\n\t\t\t0x3@N\n\t\t\n\t\t\t\"y\"\n\t\n\t}"},
};

TEST_F(Structures, TextFormOfEveryKind)
{
    for (const PrintCase& c : kPrintCases) {
        // FormatText hands over a string that the caller must delete, which the unique_ptr does at
        // the end of each pass.
        std::unique_ptr<QOString> text(c.make(blob_)->FormatText(0, 6, false));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text->View()), c.text) << c.label;
    }
}

TEST_F(Structures, RangePrintsDecimalsWithoutIndentationWhateverTheBase)
{
    const RangeType* range = new (blob_) RangeType(26, 255, blob_);
    // Hex with a base prefix and a two-tab indentation are both requested, and neither has an
    // effect: 26 prints as "26u", and the pair stays on one line. Other structures do use the
    // indentation.
    EXPECT_EQ(Printed(*range, std::ios_base::hex | std::ios_base::showbase, 6, "\n\t\t"), "26u 255u ");
}

TEST_F(Structures, StringArrayPrintsOneQuotedLinePerText)
{
    EXPECT_EQ(Printed(*Strings(blob_, {"ab", "c"}), std::ios_base::dec, 6), "\n\t\t\"ab\"\n\t\t\"c\"\n\t");
    // With no texts, what remains is the newline and tab that come before the closing brace.
    EXPECT_EQ(Printed(*Strings(blob_, {}), std::ios_base::dec, 6), "\n\t");
}

// ---------------------------------------------------------------------------------------
// Equality

struct EqualCase
{
    const char* label;
    Make a;
    Make b;
    // Expected in both directions; the test also requires NotEquals to give the opposite answer.
    bool equal;
};

// Some members are compared by their low eight bits only. The third alarm member 0x105 equals
// 0x205, as both end in 05, and the first event member 0x301 equals 0x401. The second alarm member
// is compared in full, so 0x102 and 0x202 differ. A null exception message equals an empty one but
// not "a". A record time is compared as a number, so a Float64Type 2.0 equals a Float32Type 2.0.
const EqualCase kEqualCases[] = {
    {"alarms differ above bit 7 of the third", [](auto* b) { return Alarm(b, 1, 2, 0x105); },
     [](auto* b) { return Alarm(b, 1, 2, 0x205); }, true},
    {"alarms differ in the low bits of the third", [](auto* b) { return Alarm(b, 1, 2, 5); },
     [](auto* b) { return Alarm(b, 1, 2, 6); }, false},
    {"alarms differ in the second", [](auto* b) { return Alarm(b, 1, 0x102, 5); },
     [](auto* b) { return Alarm(b, 1, 0x202, 5); }, false},
    {"alarms differ in the handle", [](auto* b) { return Alarm(b, 1, 2, 5); },
     [](auto* b) { return Alarm(b, 9, 2, 5); }, false},
    {"alarm with a fourth and without", [](auto* b) { return Alarm4(b, 1, 2, 3, 4); },
     [](auto* b) { return Alarm(b, 1, 2, 3); }, false},
    {"alarms with equal fourths", [](auto* b) { return Alarm4(b, 1, 2, 3, 4); },
     [](auto* b) { return Alarm4(b, 1, 2, 3, 4); }, true},
    {"alarms with different fourths", [](auto* b) { return Alarm4(b, 1, 2, 3, 4); },
     [](auto* b) { return Alarm4(b, 1, 2, 3, 5); }, false},
    {"events differ above bit 7 of the first", [](auto* b) { return Event(b, 0x301, "y"); },
     [](auto* b) { return Event(b, 0x401, "y"); }, true},
    {"events differ in the first", [](auto* b) { return Event(b, 1, "y"); }, [](auto* b) { return Event(b, 2, "y"); },
     false},
    {"events differ in the sixth", [](auto* b) { return Event(b, 1, "y"); }, [](auto* b) { return Event(b, 1, "z"); },
     false},
    {"exceptions with absent and empty messages",
     [](auto* b) { return new (b) ExceptionType(U(b, 5), U(b, 1), nullptr, b); },
     [](auto* b) { return new (b) ExceptionType(5, *U(b, 1), b); }, true},
    {"exceptions with absent messages", [](auto* b) { return new (b) ExceptionType(U(b, 5), U(b, 1), nullptr, b); },
     [](auto* b) { return new (b) ExceptionType(U(b, 5), U(b, 1), nullptr, b); }, true},
    {"exceptions with absent and a text", [](auto* b) { return new (b) ExceptionType(U(b, 5), U(b, 1), nullptr, b); },
     [](auto* b) { return new (b) ExceptionType(5, *U(b, 1), "a", b); }, false},
    {"exceptions with equal texts", [](auto* b) { return new (b) ExceptionType(5, *U(b, 1), "a", b); },
     [](auto* b) { return new (b) ExceptionType(5, *U(b, 1), "a", b); }, true},
    {"exceptions with different codes", [](auto* b) { return new (b) ExceptionType(5, *U(b, 1), b); },
     [](auto* b) { return new (b) ExceptionType(11, *U(b, 1), b); }, false},
    {"exceptions with different values", [](auto* b) { return new (b) ExceptionType(5, *U(b, 1), b); },
     [](auto* b) { return new (b) ExceptionType(5, *U(b, 2), b); }, false},
    {"ranges equal", [](auto* b) { return new (b) RangeType(1, 2, b); },
     [](auto* b) { return new (b) RangeType(1, 2, b); }, true},
    {"ranges differ", [](auto* b) { return new (b) RangeType(1, 2, b); },
     [](auto* b) { return new (b) RangeType(1, 3, b); }, false},
    {"range and date", [](auto* b) { return new (b) RangeType(1, 2, b); }, [](auto* b) { return Date(b, 1, 2, 3); },
     false},
    {"records with times of different classes", [](auto* b) { return Record(b, 3, 2.0, {1}); },
     [](auto* b) { return new (b) LogRecordType(U(b, 3), new (b) Float32Type(2.0f, b), List(b, {U(b, 1)}), b); }, true},
    {"records differ in the values", [](auto* b) { return Record(b, 3, 2.0, {1}); },
     [](auto* b) {
         // The other record's values {1} are a prefix of these, so a comparison that stopped at
         // the shorter list would wrongly find the two equal.
         return Record(b, 3, 2.0, {1, 2});
     },
     false},
    {"records differ in the number", [](auto* b) { return Record(b, 3, 2.0, {1}); },
     [](auto* b) { return Record(b, 4, 2.0, {1}); }, false},
    {"waveforms differ in the samples",
     [](auto* b) {
         return Waveform(b, 0.5, {1, 2});
     },
     [](auto* b) {
         return Waveform(b, 0.5, {1, 3});
     },
     false},
    {"waveforms equal",
     [](auto* b) {
         return Waveform(b, 0.5, {1, 2});
     },
     [](auto* b) {
         return Waveform(b, 0.5, {1, 2});
     },
     true},
    {"calendars differ in the date", [](auto* b) { return new (b) CalendarType(Date(b, 1, 2, 3), U32s(b, {1}), b); },
     [](auto* b) { return new (b) CalendarType(Date(b, 1, 2, 4), U32s(b, {1}), b); }, false},
    {"profiles equal",
     [](auto* b) {
         return new (b) ProfileType(U32s(b, {1}), U32s(b, {2, 3}), b);
     },
     [](auto* b) {
         return new (b) ProfileType(U32s(b, {1}), U32s(b, {2, 3}), b);
     },
     true},
    {"strings equal",
     [](auto* b) {
         return Strings(b, {"a", "b"});
     },
     [](auto* b) {
         return Strings(b, {"a", "b"});
     },
     true},
    {"strings differ",
     [](auto* b) {
         return Strings(b, {"a", "b"});
     },
     [](auto* b) {
         return Strings(b, {"a", "c"});
     },
     false},
    {"strings of different counts", [](auto* b) { return Strings(b, {"a"}); },
     [](auto* b) {
         // Every text the shorter array has does match here, so only the difference in count can
         // make the result false.
         return Strings(b, {"a", "a"});
     },
     false},
    {"lists in different order",
     [](auto* b) {
         // Holds the same two numbers as its partner in reverse order; position matters, so the
         // lists differ.
         return new (b) PICTypeList(List(b, {U(b, 1), U(b, 2)}), b);
     },
     [](auto* b) {
         return new (b) PICTypeList(List(b, {U(b, 2), U(b, 1)}), b);
     },
     false},
    {"empty arrays of different classes", [](auto* b) { return new (b) PICStrucArray<AlarmType>(b); },
     [](auto* b) { return new (b) PICStrucArray<RangeType>(b); }, true},
    {"arrays of different classes",
     [](auto* b) {
         // One element is enough to tell the arrays apart. The case above shows that two empty
         // arrays are equal even when their element classes differ.
         auto* a = new (b) PICStrucArray<AlarmType>(b);
         a->Append(Alarm(b, 1, 2, 3));
         return a;
     },
     [](auto* b) {
         auto* r = new (b) PICStrucArray<RangeType>(b);
         r->Append(new (b) RangeType(1, 2, b));
         return r;
     },
     false},
};

TEST_F(Structures, EqualityRules)
{
    for (const EqualCase& c : kEqualCases) {
        const PICType* a = c.a(blob_);
        // The two sides live in different blobs, so the result cannot rest on shared addresses or
        // a shared owner.
        const PICType* b = c.b(other_);
        EXPECT_EQ(a->Equals(*b), c.equal) << c.label;
        // Checked from both sides because several rules are lopsided, such as a null message
        // against an empty one or a missing fourth member against a present one. Each side has to
        // handle the gap itself.
        EXPECT_EQ(b->Equals(*a), c.equal) << c.label << " (reversed)";
        EXPECT_EQ(a->NotEquals(*b), !c.equal) << c.label;
    }
}

// ---------------------------------------------------------------------------------------
// Copies

const Make kCopyCases[] = {
    [](auto* b) { return new (b) ExceptionType(6, *U(b, 7), "ab", b); },
    [](auto* b) { return new (b) ExceptionType(U(b, 6), U(b, 7), nullptr, b); },
    [](auto* b) { return new (b) RangeType(1, 0xFFFFFFFF, b); },
    [](auto* b) { return Date(b, 1, 2, 3); },
    [](auto* b) {
        return new (b) CalendarType(Date(b, 1, 2, 3), U32s(b, {4, 5}), b);
    },
    [](auto* b) {
        return new (b) ProfileType(U32s(b, {1}), U32s(b, {2, 3}), b);
    },
    [](auto* b) { return Alarm(b, 1, 2, 3); },
    [](auto* b) { return Alarm4(b, 1, 2, 3, 4); },
    [](auto* b) { return Event(b, 1, "y"); },
    [](auto* b) {
        return Record(b, 3, 2.5, {1, 2});
    },
    [](auto* b) {
        // Includes a negative sample, so the copy has to preserve the sign as well as the number
        // of samples.
        return Waveform(b, 0.5, {1, -2});
    },
    [](auto* b) {
        return Strings(b, {"a", "bc"});
    },
    [](auto* b) {
        // Mixes two array classes, one of them empty with null storage, so copying must keep each
        // element's class and cope with an array that has no data.
        auto* arrays = new (b) UnsignedArrayArrayType(b);
        arrays->Append(U32s(b, {1, 2}));
        arrays->Append(new (b) Uint08Array(0, nullptr, b));
        return arrays;
    },
    [](auto* b) {
        // The elements are of three classes, a number, a text and a structure, so the copy cannot
        // assume one element class.
        return new (b) PICTypeList(List(b, {U(b, 1), Str(b, "t"), new (b) RangeType(1, 2, b)}), b);
    },
    [](auto* b) {
        // A structure inside an array with a list of its own: the copy has to go down through all
        // the levels.
        auto* records = new (b) PICStrucArray<LogRecordType>(b);
        records->Append(Record(b, 1, 0.0, {5}));
        return records;
    },
};

TEST(StructureCopies, CopySurvivesItsSourceAndEncodesAlike)
{
    // Declared outside the loop so that it outlives each source blob. No fixture is used, because
    // the test needs a blob that it can destroy in the middle of a pass.
    RegisteredMemoryBlob target;
    RegisteredMemoryBlob fresh;
    for (size_t i = 0; i < std::size(kCopyCases); ++i) {
        std::vector<uint8_t> original;
        const PICType* copy = nullptr;
        QOString name;
        {
            // Destroyed at the end of this inner block, before the copy is looked at. A copy that
            // still pointed into its source would from then on refer to released memory, so
            // everything needed later is saved in the variables declared outside.
            RegisteredMemoryBlob source;
            const PICType* value = kCopyCases[i](&source);
            original = Encode(*value);
            name = value->TypeName();
            copy = value->CopyToBlob(&target);
        }
        // Stops the test on null, since the lines below dereference the copy.
        ASSERT_NE(copy, nullptr) << i;
        EXPECT_EQ(copy->TypeName(), name) << i;
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copy), &target) << i;
        EXPECT_EQ(Hex(Encode(*copy)), Hex(original)) << i;
        // The source no longer exists, so the copy is compared with a new value built by the same
        // case in a third blob.
        EXPECT_TRUE(copy->Equals(*kCopyCases[i](&fresh))) << i;
    }
}

TEST_F(Structures, CalendarAndProfileCopyTheirArraysAsUint32Arrays)
{
    const CalendarType* calendar = new (blob_) CalendarType(Date(blob_, 1, 2, 3), U32s(blob_, {4}), blob_);
    // CopyToBlob returns the general type, so the downcast is needed to reach Days and Date.
    const CalendarType* copy = PICDowncast<CalendarType>(calendar->CopyToBlob(other_));
    EXPECT_EQ(copy->Days()->TypeName(), "Uint32Array");
    EXPECT_NE(copy->Days(), calendar->Days());
    // Looks at the owner of the number storage, not just of the array object: an array object in
    // the new blob could still point at the old numbers. The next line does the same for a member
    // inside the nested date.
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copy->Days()->Storage()), other_);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copy->Date()->First()), other_);
}

// ---------------------------------------------------------------------------------------
// Log records

TEST_F(Structures, LogRecordAccessorsAndSetters)
{
    LogRecordType* record = Record(blob_, 12, 3.5, {1});
    EXPECT_EQ(record->RecordNumber(), 12u);
    EXPECT_EQ(record->RecordNumberValue()->AsUnsigned(), 12u);
    EXPECT_EQ(record->TimeValue()->AsDouble(), 3.5);
    EXPECT_EQ(record->Values()->Count(), 1u);

    // The setter returns the number now in force. The object that holds it must still belong to
    // the record's blob, which is checked below.
    EXPECT_EQ(record->SetRecordNumber(40), 40u);
    EXPECT_EQ(record->RecordNumber(), 40u);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(record->RecordNumberValue()), blob_);

    UnsignedType* foreign = U(other_, 41);
    // This setter copies its argument, so a value from another blob is accepted where an adopting
    // one would have to refuse it.
    UnsignedType* copied = record->SetRecordNumberValue(*foreign);
    EXPECT_NE(copied, foreign);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copied), blob_);
    EXPECT_EQ(record->RecordNumber(), 41u);
    // The record number must be an UnsignedType; a SignedType is refused even though its value 1
    // would fit.
    EXPECT_EQ(Outcome([&] { record->SetRecordNumberValue(*new (other_) SignedType(1, other_)); }),
              "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(SignedType)");

    // The time may be any numeric class, and the class is kept: the Float64Type is replaced by a
    // Float32Type and is not converted back. A text is refused below.
    NumericType* time = record->SetTimeValue(*new (other_) Float32Type(4.0f, other_));
    EXPECT_EQ(time->TypeName(), "Float32Type");
    EXPECT_EQ(record->TimeValue(), time);
    EXPECT_EQ(Outcome([&] { record->SetTimeValue(*Str(other_, "t")); }),
              "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(Char08Array)");

    // SetValues adopts the container, so it has to come from the record's blob. The pointer is
    // remembered to show that a refused call leaves the old container in place.
    PICTypeContainer* before = record->Values();
    EXPECT_EQ(Outcome([&] { record->SetValues(List(other_, {})); }), "FromWrongBlob");
    EXPECT_EQ(record->Values(), before);
    PICTypeContainer* own = List(blob_, {U(blob_, 1), U(blob_, 2)});
    EXPECT_EQ(record->SetValues(own), own);
    EXPECT_EQ(record->Values()->Count(), 2u);

    // The copying counterpart of SetValues takes a foreign container and builds a new one in the
    // record's blob. The new values replace the old ones, so the count goes from 2 to 1.
    PICTypeContainer* copy = record->SetValuesCopy(*List(other_, {U(other_, 9)}));
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copy), blob_);
    EXPECT_EQ(record->Values()->Count(), 1u);
    EXPECT_EQ(Outcome([&] { record->SetValuesCopy(*U(other_, 1)); }),
              "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(UnsignedType)");
}

// Gives the result as text, so that a record number and an exception can be compared in the same
// way.
struct CastCase
{
    const char* label;
    std::function<std::string(RegisteredMemoryBlob*)> run;
    const char* outcome;
};

// The numbers 10 and 11 differ so that a result shows which index was read.
PICStrucArray<LogRecordType>* TwoRecords(RegisteredMemoryBlob* b)
{
    auto* records = new (b) PICStrucArray<LogRecordType>(b);
    records->Append(Record(b, 10, 0.0, {}));
    records->Append(Record(b, 11, 0.0, {}));
    return records;
}

// With two records, index 1 yields 11, and index 2 fails with the valid range 0 to 1 in its
// message. The class of the element is checked as well as the index.
const CastCase kCastCases[] = {
    {"second record", [](auto* b) { return std::to_string(CastToLogRecordType(TwoRecords(b), 1)->RecordNumber()); },
     "11"},
    {"past the end", [](auto* b) { return Outcome([&] { CastToLogRecordType(TwoRecords(b), 2); }); },
     "BadIndex: Bad Index 2 Should be between 0 and 1"},
    {"an array of events",
     [](auto* b) {
         // The index is valid, but the element is an event. The message names the element's class,
         // EventType, and not that of the array; when the argument is no array at all, it names
         // the argument's own class.
         auto* events = new (b) PICStrucArray<EventType>(b);
         events->Append(Event(b, 1, "y"));
         return Outcome([&] { CastToLogRecordType(events, 0); });
     },
     "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(EventType)"},
    {"no array", [](auto* b) { return Outcome([&] { CastToLogRecordType(U(b, 1), 0); }); },
     "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(UnsignedType)"},
};

TEST_F(Structures, CastToLogRecordType)
{
    for (const CastCase& c : kCastCases) {
        EXPECT_EQ(c.run(blob_), c.outcome) << c.label;
    }
}

TEST_F(Structures, ListLikeElementAccess)
{
    StringArrayType* strings = Strings(blob_, {"a", "bc"});
    EXPECT_EQ(strings->Count(), 2u);
    QOString text;
    // Read through ToString, the text comes without the quotes that the structure's printed form
    // puts around it.
    EXPECT_EQ(std::string(strings->At(1)->ToString(text, 0, 0, false).View()), "bc");
    EXPECT_EQ(Outcome([&] { strings->At(2); }), "BadIndex: Bad Index 2 Should be between 0 and 1");
    // An element that slipped into the container as another class fails on access.
    strings->Container()->Append(U(blob_, 1));
    // Index 2 was out of range a moment ago and is valid now, so the failure changes from BadIndex
    // to InvalidType. The typed At checks the class on each access because the inner container
    // does not guard it.
    EXPECT_EQ(Outcome([&] { strings->At(2); }),
              "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(UnsignedType)");

    UnsignedArrayArrayType* arrays = new (blob_) UnsignedArrayArrayType(blob_);
    arrays->Append(U32s(blob_, {7, 8}));
    // At returns the element as an unsigned array, so its numbers can be read without a cast by
    // the caller.
    EXPECT_EQ(arrays->At(0)->Element(1), 8u);
    EXPECT_EQ(arrays->Count(), 1u);

    PICTypeList* list = new (blob_) PICTypeList(blob_);
    // A general list has no element class to enforce, so even a VoidType is accepted.
    list->Append(new (blob_) VoidType(blob_));
    EXPECT_EQ(list->Count(), 1u);
    EXPECT_EQ(list->At(0)->TypeName(), "VoidType");
}

TEST_F(Structures, PrintValueToStreamIsTheStreamOperator)
{
    // Covers two structures, which print themselves in different ways, and two simple values, so
    // the match is not tied to one printing path.
    const Make cases[] = {
        [](auto* b) { return new (b) RangeType(7, 9, b); },
        [](auto* b) {
            return Record(b, 7, 1.5, {3, 4});
        },
        [](auto* b) { return new (b) ExtendedHandleType(26u, QOString("PLC1"), b); },
        [](auto* b) { return U(b, 26); },
    };
    for (const Make& make : cases) {
        const PICType* value = make(blob_);
        std::ostringstream viaOperator;
        std::ostringstream viaFunction;
        // Both streams get the same precision, different from the default of 6, so a function that
        // ignored the stream's setting could show up in the text of the floating-point case.
        viaOperator.precision(3);
        viaFunction.precision(3);
        viaOperator << *value;
        PrintValueToStream(viaFunction, value);
        EXPECT_EQ(viaFunction.str(), viaOperator.str());
        EXPECT_EQ(viaFunction.flags(), viaOperator.flags());
        // A comparison with an untouched stream catches the case where both ways of printing leave
        // the same altered flags behind, such as a changed number base, which the line above would
        // miss.
        EXPECT_EQ(viaFunction.flags(), std::ostringstream().flags());
    }
}

} // namespace
