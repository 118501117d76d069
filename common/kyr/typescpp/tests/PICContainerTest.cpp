/*
 * Pins how the plain value list and the typed structure array index, append, compare, encode,
 * print and copy. Two small structures defined here stand in as array elements; their traits,
 * specialised before the first array of them is instantiated, give those arrays the class names
 * and keys of real kinds. Helpers build lists and arrays in the fixture's blob, and a second blob
 * plays the foreign owner or the copy target. Ownership runs through all of it: an appended
 * element must already live in the container's blob, while a copying append or a deep copy creates
 * new objects in the receiving one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"

using namespace typestest;

namespace
{

// Stand-ins for structures: a pair of unsigned numbers carrying the range's names and
// kind, and a one-member structure carrying the date's.
class TestPair : public PICTypeStructure
{
public:
    // Both numbers are created in the blob passed in, so the structure and its members share one
    // owner and the class needs no destructor to free them.
    TestPair(uint32_t a, uint32_t b, RegisteredMemoryBlob* blob)
        : PICTypeStructure(blob), first_(new (blob) UnsignedType(a, blob)), second_(new (blob) UnsignedType(b, blob))
    {
    }
    QOString TypeName() const override { return PICTypeNameOf(PICClass::RangeType); }
    QOString StructureName() const override { return PICStructureNameOf(PICClass::RangeType); }
    // Writes the members alone. The array adds the rest: the pair 1, 2 gives 61 01 61 02 here, and
    // the array puts F3 after it.
    void WriteMembers(ValueWriteBuffer& buffer) const override
    {
        first_->WriteBinaryNested(buffer);
        second_->WriteBinaryNested(buffer);
    }
    int32_t StructureKey() const override { return RANGE_KEY; }
    // The indentation is ignored and the trailing space is part of the form: 7 and 9 print as "7u
    // 9u ". The type name and braces around it in the array's output are not written here.
    void PrintIndented(std::ostream& os, const char*) const override
    {
        os << first_->Raw() << "u " << second_->Raw() << "u ";
    }
    // Builds new numbers in the target instead of sharing the old pointers, which would tie the
    // copy to the source blob.
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override
    {
        return new (target) TestPair(first_->Raw(), second_->Raw(), target);
    }
    // The cast makes an object of another class unequal instead of an error.
    bool Equals(const PICType& other) const override
    {
        const TestPair* pair = dynamic_cast<const TestPair*>(&other);
        return pair != nullptr && pair->first_->Raw() == first_->Raw() && pair->second_->Raw() == second_->Raw();
    }

private:
    UnsignedType* first_;
    UnsignedType* second_;
};

// A second element class, needed to show what a pair array does with a structure that is not a
// pair. It prints nothing, and the tests print only pair arrays.
class TestDate : public PICTypeStructure
{
public:
    TestDate(uint32_t day, RegisteredMemoryBlob* blob)
        : PICTypeStructure(blob), day_(new (blob) UnsignedType(day, blob))
    {
    }
    QOString TypeName() const override { return PICTypeNameOf(PICClass::DateType); }
    QOString StructureName() const override { return PICStructureNameOf(PICClass::DateType); }
    void WriteMembers(ValueWriteBuffer& buffer) const override { day_->WriteBinaryNested(buffer); }
    int32_t StructureKey() const override { return DATE_KEY; }
    void PrintIndented(std::ostream&, const char*) const override {}
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override
    {
        return new (target) TestDate(day_->Raw(), target);
    }
    bool Equals(const PICType& other) const override
    {
        const TestDate* date = dynamic_cast<const TestDate*>(&other);
        return date != nullptr && date->day_->Raw() == day_->Raw();
    }

private:
    UnsignedType* day_;
};

} // namespace

// A specialisation has to stand in a namespace enclosing its template, so the unnamed namespace is
// closed before it and opened again after it. It must also come before the first use of
// PICStrucArray<TestPair>, which would otherwise instantiate the general template.
template <>
struct PICStrucArrayInfo<TestPair>
{
    static constexpr PICClass arrayClass = PICClass::RangeArray;
    static constexpr PICClass elementClass = PICClass::RangeType;
    static constexpr int32_t kind = RANGE_KEY;
};

// Gives date arrays a class and key different from those of pair arrays, which the equality rows
// rely on.
template <>
struct PICStrucArrayInfo<TestDate>
{
    static constexpr PICClass arrayClass = PICClass::DateArray;
    static constexpr PICClass elementClass = PICClass::DateType;
    static constexpr int32_t kind = DATE_KEY;
};

namespace
{

using PairArray = PICStrucArray<TestPair>;
using DateArray = PICStrucArray<TestDate>;

// Appends one UnsignedType for each number, all in the given blob.
PICTypeContainer* ListOf(RegisteredMemoryBlob* b, std::vector<uint32_t> numbers)
{
    PICTypeContainer* list = new (b) PICTypeContainer(b);
    for (uint32_t n : numbers) {
        list->Append(new (b) UnsignedType(n, b));
    }
    return list;
}

// The message prints index and upper bound as unsigned numbers. Index -1 therefore shows as
// 4294967295, and so does the bound of an empty list, where count 0 minus 1 wraps round.
TEST_F(BlobTest, ContainerIndexing)
{
    const struct
    {
        std::vector<uint32_t> numbers;
        int32_t index;
        const char* failure; // null: element index + 10 expected
    } rows[] = {
        {{}, 0, "Bad Index 0 Should be between 0 and 4294967295"},
        {{}, -1, "Bad Index 4294967295 Should be between 0 and 4294967295"},
        {{10, 11}, -1, "Bad Index 4294967295 Should be between 0 and 1"},
        {{10, 11}, 2, "Bad Index 2 Should be between 0 and 1"},
        {{10, 11}, 0, nullptr},
        {{10, 11}, 1, nullptr},
        {{10, 11, 12}, 2, nullptr},
    };
    for (const auto& r : rows) {
        PICTypeContainer* list = ListOf(blob_, r.numbers);
        EXPECT_EQ(list->Count(), r.numbers.size());
        if (r.failure != nullptr) {
            EXPECT_EQ(TextOf<PICType::BadIndex>([&] { list->At(r.index); }), r.failure);
        } else {
            // Rows that succeed hold 10, 11, 12 and so on, so the value found proves the position:
            // index 2 must give 12.
            EXPECT_EQ(PICDowncast<UnsignedType>(list->At(r.index))->Raw(), 10u + r.index);
        }
    }
}

TEST_F(BlobTest, ContainerIterationVisitsWhatAtGivesInOrder)
{
    for (const size_t count : {size_t(0), size_t(1), size_t(2), size_t(1000)}) {
        std::vector<uint32_t> numbers(count);
        for (size_t i = 0; i < count; ++i) {
            // Gives 1, 8, 15 and so on, so no two elements of a list have the same value.
            numbers[i] = uint32_t(i * 7 + 1);
        }
        const PICTypeContainer* list = ListOf(blob_, numbers);
        std::vector<PICType*> walked(list->begin(), list->end());
        ASSERT_EQ(walked.size(), count);
        for (size_t i = 0; i < count; ++i) {
            // Compares pointers, not values: iteration must hand out the very objects that At
            // returns.
            EXPECT_EQ(walked[i], list->At(int32_t(i))) << i;
        }
        // Begin and end coincide for the empty list and for no other count.
        EXPECT_EQ(list->begin() == list->end(), count == 0);
    }
}

// Iterators taken before an append stay usable. One standing on the old last element reaches the
// new one by a single step, and an end taken earlier still compares equal to the current end.
TEST_F(BlobTest, ContainerIteratorsSurviveAppend)
{
    PICTypeContainer* list = ListOf(blob_, {1});
    const PICTypeContainer::Iterator last = list->begin();
    const PICTypeContainer::Iterator end = list->end();
    list->Append(new (blob_) UnsignedType(2, blob_));
    PICTypeContainer::Iterator next = last;
    EXPECT_EQ(PICDowncast<UnsignedType>(*++next)->Raw(), 2u) << "the appended element follows";
    EXPECT_EQ(++next, end) << "the end stays the end";
    EXPECT_EQ(list->end(), end);

    PICTypeContainer* empty = ListOf(blob_, {});
    // The exception to keep in mind: begin of an empty list is already its end, so it does not
    // lead to an element appended later. A fresh begin is needed for that.
    const PICTypeContainer::Iterator start = empty->begin();
    empty->Append(new (blob_) UnsignedType(3, blob_));
    EXPECT_EQ(start, empty->end()) << "an iterator taken from an empty list is its end";
    EXPECT_EQ(PICDowncast<UnsignedType>(*empty->begin())->Raw(), 3u);
}

TEST_F(BlobTest, ContainerAppendRespectsTheBlob)
{
    auto other = std::make_unique<RegisteredMemoryBlob>();
    // The foreign number is allocated in and owned by the second blob, which must stay alive until
    // the last comparison with it.
    UnsignedType* foreign = new (other.get()) UnsignedType(5, other.get());
    PICTypeContainer* list = ListOf(blob_, {1});
    EXPECT_THROW(list->Append(foreign), PICType::FromWrongBlob);
    // The refused append leaves the count as it was.
    EXPECT_EQ(list->Count(), 1u);
    // Null is reported as a wrong blob, where the structure array below reports an invalid type.
    EXPECT_THROW(list->Append(nullptr), PICType::FromWrongBlob);

    // The copying append takes a foreign value because it creates the new element in the list's
    // own blob and returns that element, not the argument.
    PICType* copy = list->AppendCopy(*foreign);
    EXPECT_EQ(list->Count(), 2u);
    EXPECT_EQ(copy->Blob(), blob_);
    // Blob() is what the object itself reports, whereas FindOwner is asked with nothing but the
    // pointer. Both must name the same blob.
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copy), blob_);
    EXPECT_EQ(list->At(1), copy);
    EXPECT_TRUE(copy->Equals(*foreign));

    std::vector<uint32_t> seen;
    list->ForEach([&seen](const PICType* e) { seen.push_back(PICDowncast<NumericType>(e)->AsUnsigned()); });
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 5}));
}

// Order and count matter, so {1, 2} differs from {2, 1} and from {1}.
TEST_F(BlobTest, ContainerEquality)
{
    const struct
    {
        std::vector<uint32_t> a;
        std::vector<uint32_t> b;
        bool equal;
    } rows[] = {
        {{}, {}, true}, {{1, 2}, {1, 2}, true}, {{1, 2}, {2, 1}, false}, {{1, 2}, {1}, false}, {{1}, {}, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ListOf(blob_, r.a)->Equals(*ListOf(blob_, r.b)), r.equal);
    }
    PICTypeContainer* numbers = ListOf(blob_, {5});
    PICTypeContainer* mixed = new (blob_) PICTypeContainer(blob_);
    mixed->Append(new (blob_) Float64Type(blob_, 5.0));
    // Elements are compared by numeric value across classes, so an unsigned 5 equals a double 5.0.
    EXPECT_TRUE(numbers->Equals(*mixed));
    // The container's own class counts: a list is unequal to a number array holding the same 5,
    // and an empty list is unequal to an empty structure array.
    EXPECT_FALSE(numbers->Equals(*MakeUnsignedArray({5}, blob_)));
    EXPECT_FALSE(ListOf(blob_, {})->Equals(*new (blob_) PairArray(blob_)));
}

// The elements follow one another with no code for the list before or after them: 61 01 for the
// unsigned 1, 41 FF for the signed -1, F8 for the void. The string's text ends in 41 00, the
// letter and its terminating zero. An empty list therefore writes no bytes at all.
TEST_F(BlobTest, ContainerWritesBareElements)
{
    PICTypeContainer* list = ListOf(blob_, {1});
    list->Append(new (blob_) SignedType(-1, blob_));
    list->Append(new (blob_) VoidType(blob_));
    list->Append(MakeStringValue(blob_, "A"));
    EXPECT_EQ(EncodeHex(*list), "61 01 41 FF F8 FA 22 41 00");
    EXPECT_EQ(EncodeHex(*ListOf(blob_, {})), "");
}

TEST_F(BlobTest, ContainerCopyIsDeepAndInTheTarget)
{
    PICTypeContainer* list = ListOf(blob_, {3, 4});
    // A list inside the list shows that the copy goes down through every level.
    list->Append(ListOf(blob_, {5}));
    auto target = std::make_unique<RegisteredMemoryBlob>();
    auto* copy = PICDowncast<PICTypeContainer>(list->CopyToBlob(target.get()));
    EXPECT_TRUE(copy->Equals(*list));
    // Equal values at different addresses rule out a shared element.
    EXPECT_NE(copy->At(0), list->At(0));
    // The blob is checked on the number inside the nested list, since a shallow copy of that list
    // would still leave it in the source blob.
    EXPECT_EQ(PICDowncast<PICTypeContainer>(copy->At(2))->At(0)->Blob(), target.get());
}

// Builds an array through the typed append, so each pair passes the class and blob checks.
PairArray* Pairs(RegisteredMemoryBlob* b, std::vector<std::pair<uint32_t, uint32_t>> pairs)
{
    PairArray* array = new (b) PairArray(b);
    for (const auto& p : pairs) {
        array->Append(new (b) TestPair(p.first, p.second, b));
    }
    return array;
}

// An array is its key byte, then each element's members closed by F3, then F9. Two pairs thus give
// one 84, two F3 and one F9, and an empty array still writes its key and F9.
TEST_F(BlobTest, StructureArrayEncoding)
{
    EXPECT_EQ(EncodeHex(*Pairs(blob_, {{1, 2}, {3, 4}})), "84 61 01 61 02 F3 61 03 61 04 F3 F9");
    EXPECT_EQ(EncodeHex(*Pairs(blob_, {})), "84 F9");

    // Every kind's code after the key, for empty arrays.
    const struct
    {
        // Each row builds its array only when called with a blob, because the arrays have
        // different types and the table holds them all as PICType. Null bytes mean that encoding
        // must fail with the given error.
        std::function<PICType*(RegisteredMemoryBlob*)> make;
        const char* bytes;
        int error;
    } rows[] = {
        {[](auto* b) { return new (b) PICStrucArray<LogRecordType>(b); }, "80 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<AlarmType>(b); }, "81 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<EventType>(b); }, "82 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<ExtendedHandleType>(b); }, "83 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<RangeType>(b); }, "84 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<PICTypeList>(b); }, "85 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<WaveformType>(b); }, "88 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<MethodSecurityType>(b); }, "89 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<DateType>(b); }, "8A F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<CalendarType>(b); }, "8B F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<ProfileType>(b); }, "8C F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<StringArrayType>(b); }, "8F 05 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<UnsignedArrayArrayType>(b); }, "8F 06 F9", 0},
        {[](auto* b) { return new (b) PICStrucArray<UnknownStructure>(b); }, nullptr, PIC_ERR_NO_CODE},
        {[](auto* b) { return new (b) PICStrucArray<Statement>(b); }, nullptr, PIC_ERR_NO_CODE},
    };
    for (const auto& r : rows) {
        PICType* array = r.make(blob_);
        if (r.bytes != nullptr) {
            EXPECT_EQ(EncodeHex(*array), r.bytes) << array->TypeName();
        } else {
            // These two element classes have no code, so even an empty array of them cannot be
            // written, although it can be built and asked for its key.
            EXPECT_EQ(ErrorOf([&] { Encode(*array); }), r.error) << array->TypeName();
        }
    }
    EXPECT_EQ((new (blob_) PICStrucArray<UnknownStructure>(blob_))->StructureKey(), 1);
    EXPECT_EQ((new (blob_) PICStrucArray<Statement>(blob_))->StructureKey(), -1);
}

// An element of the wrong class gives InvalidType, and a pair from another blob gives
// FromWrongBlob. Null fails the class check. The copying append makes the same class check but
// takes a pair from any blob.
TEST_F(BlobTest, StructureArrayAppendChecksClassThenBlob)
{
    PairArray* array = Pairs(blob_, {{1, 2}});
    auto other = std::make_unique<RegisteredMemoryBlob>();
    const std::function<void()> refused[] = {
        [&] { array->Append(new (blob_) UnsignedType(1, blob_)); },
        [&] { array->Append(new (blob_) TestDate(1, blob_)); },
        [&] { array->Append(nullptr); },
        [&] { array->AppendCopy(*new (other.get()) UnsignedType(1, other.get())); },
    };
    for (const auto& f : refused) {
        EXPECT_EQ(TextOf<PICType::InvalidType>(f), "Invalid Type");
    }
    EXPECT_THROW(array->Append(new (other.get()) TestPair(5, 6, other.get())), PICType::FromWrongBlob);
    // None of the refused appends above, four by class and one by blob, may have added an element.
    EXPECT_EQ(array->Count(), 1u);

    PICType* copy = array->AppendCopy(*new (other.get()) TestPair(5, 6, other.get()));
    EXPECT_EQ(copy->Blob(), blob_);
    EXPECT_EQ(array->Count(), 2u);
    EXPECT_EQ(array->At(1), copy);
    EXPECT_EQ(EncodeHex(*array), "84 61 01 61 02 F3 61 05 61 06 F3 F9");
}

TEST_F(BlobTest, StructureArrayElementsMustBeItsClass)
{
    PairArray* array = Pairs(blob_, {{1, 2}});
    // The untyped append takes anything of the blob; reading or writing it back fails.
    array->PICStrucArrayBase::Append(new (blob_) UnsignedType(9, blob_));
    EXPECT_EQ(array->Count(), 2u);
    // The message names the class actually found, UnsignedType. Counting such an element works, as
    // the line above shows; the class is checked when the element is fetched.
    EXPECT_EQ(TextOf<PICType::InvalidType>([&] { array->At(1); }),
              "InvalidType::Invalid dynamic_cast<Not a NewType>(UnsignedType)");
    EXPECT_EQ(TextOf<PICType::InvalidType>([&] { Encode(*array); }),
              "InvalidType::Invalid dynamic_cast<Not a NewType>(UnsignedType)");
    // An index past the end is still reported as BadIndex, not as a class failure.
    EXPECT_EQ(TextOf<PICType::BadIndex>([&] { array->At(2); }), "Bad Index 2 Should be between 0 and 1");
}

// The elements decide, not the array's class: an empty pair array equals an empty date array,
// since nothing in them differs. Once one holds a pair and the other a date they are unequal. A
// plain container is not a structure array, so it is unequal even when both are empty.
TEST_F(BlobTest, StructureArrayEquality)
{
    const struct
    {
        const char* label;
        std::function<PICType*(RegisteredMemoryBlob*)> a;
        std::function<PICType*(RegisteredMemoryBlob*)> b;
        bool equal;
    } rows[] = {
        {"same",
         [](auto* b) {
             return Pairs(b, {{1, 2}});
         },
         [](auto* b) {
             return Pairs(b, {{1, 2}});
         },
         true},
        {"differs",
         [](auto* b) {
             return Pairs(b, {{1, 2}});
         },
         [](auto* b) {
             return Pairs(b, {{1, 3}});
         },
         false},
        {"count",
         [](auto* b) {
             return Pairs(b, {{1, 2}});
         },
         [](auto* b) { return Pairs(b, {}); }, false},
        {"empty_other_class", [](auto* b) { return Pairs(b, {}); }, [](auto* b) { return new (b) DateArray(b); }, true},
        {"other_class",
         [](auto* b) {
             return Pairs(b, {{1, 2}});
         },
         [](auto* b) {
             DateArray* dates = new (b) DateArray(b);
             dates->Append(new (b) TestDate(1, b));
             return dates;
         },
         false},
        {"not_an_array", [](auto* b) { return Pairs(b, {}); }, [](auto* b) { return new (b) PICTypeContainer(b); },
         false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.a(blob_)->Equals(*r.b(blob_)), r.equal) << r.label;
    }
}

TEST_F(BlobTest, StructureArrayPrintAndCopy)
{
    PairArray* array = Pairs(blob_, {{7, 9}, {1, 2}});
    // The caller owns the text that FormatText returns, hence the unique_ptr.
    std::unique_ptr<QOString> text(array->FormatText(0, 6, false));
    EXPECT_EQ(*text, "\n\tRangeArray\n\t{"
                     "\n\t\tRangeType\n\t\t{7u 9u \n\t\t}"
                     "\n\t\tRangeType\n\t\t{1u 2u \n\t\t}"
                     "\n\t\n\t}");
    // Elements print at the fixed depth whatever the indentation.
    std::ostringstream os;
    // Called directly, PrintIndented leaves out the array's name and outer braces. The three tabs
    // passed in appear only after the last element, while the element itself keeps two.
    Pairs(blob_, {{3, 4}})->PrintIndented(os, "\n\t\t\t");
    EXPECT_EQ(os.str(), "\n\t\tRangeType\n\t\t{3u 4u \n\t\t}\n\t\t\t");

    auto target = std::make_unique<RegisteredMemoryBlob>();
    auto* copy = PICDowncast<PairArray>(array->CopyToBlob(target.get()));
    EXPECT_EQ(copy->TypeName(), "RangeArray");
    EXPECT_TRUE(copy->Equals(*array));
    // The array holds its elements in an inner list, so that list and the elements must both have
    // moved to the target blob.
    EXPECT_EQ(copy->List()->Blob(), target.get());
    EXPECT_EQ(copy->At(0)->Blob(), target.get());
    EXPECT_EQ(EncodeHex(*copy), EncodeHex(*array));
}

} // namespace
