/*
 * Exercises the arrays of character, boolean, integer and floating elements through their common
 * SimpleArray interface: keys, element access, wire bytes, printed text, equality, copies and
 * storage ownership. The tables hold factories rather than arrays, because an array needs a blob
 * to live in; a test hands its own blob to the factory and compares the result with literal
 * expectations. Arrays and their elements are allocated in a blob, and no test deletes them one by
 * one. One test switches off the ownership check, which is shared state, and has to switch it on
 * again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"

using namespace typestest;

namespace
{

// An array of class A holding the values, its storage allocated in the blob.
template <class A>
A* Make(RegisteredMemoryBlob* blob, std::initializer_list<double> values)
{
    using Elem = typename A::StoredElement;
    // An empty list gives null storage with count 0, so Allocate is not asked for zero bytes. The
    // elements come from the same blob that the constructor receives, which character arrays
    // insist on.
    Elem* storage = values.size() ? static_cast<Elem*>(blob->Allocate(values.size() * sizeof(Elem))) : nullptr;
    uint32_t i = 0;
    for (double v : values) {
        // Doubles can carry the values for all element types because a double holds any 32-bit
        // integer exactly. A value must fit Elem: converting an out-of-range double to an integer
        // is undefined in C++.
        storage[i++] = static_cast<Elem>(v);
    }
    return new (blob) A(static_cast<uint32_t>(values.size()), storage, blob);
}

using ArrayFactory = std::function<SimpleArray*(RegisteredMemoryBlob*)>;

// Postpones the work of Make: the returned function builds a fresh array of class A in whatever
// blob it is given, so a static table can describe arrays before a blob exists.
template <class A>
ArrayFactory Of(std::initializer_list<double> values)
{
    // An initializer_list only refers to a temporary array, which is gone by the time a test calls
    // the factory. The vector keeps the values, and the lambda captures it by value for the same
    // reason.
    std::vector<double> copy(values);
    return [copy](RegisteredMemoryBlob* b) -> SimpleArray* {
        using Elem = typename A::StoredElement;
        Elem* storage = copy.empty() ? nullptr : static_cast<Elem*>(b->Allocate(copy.size() * sizeof(Elem)));
        for (size_t i = 0; i < copy.size(); ++i) {
            storage[i] = static_cast<Elem>(copy[i]);
        }
        return new (b) A(static_cast<uint32_t>(copy.size()), storage, b);
    };
}

struct ClassCase
{
    const char* label;
    ArrayFactory make; // holds {1, 2}
    // Depends on the kind of element, not on its width: the three character arrays share 14 and
    // the three floating ones share 15.
    int32_t key;
    // Class of the single value that ElementValue yields, again independent of width: Uint08Array
    // and Uint32Array both give UnsignedType.
    const char* elementClass;
    const char* bytes;
};

// In these rows the second byte pairs the count with the data length: 22, 24 and 28 go with two
// elements in 2, 4 and 8 bytes. Two doubles need 16 bytes, and there the length gets a byte of its
// own, 2D 10. Elements are written high byte first, so a 16-bit 1 is 00 01.
const ClassCase kClasses[] = {
    {"char08", Of<Char08Array>({1, 2}), 14, "CharType", "FA 22 01 02"},
    {"char16", Of<Char16Array>({1, 2}), 14, "CharType", "FA 24 00 01 00 02"},
    {"char32", Of<Char32Array>({1, 2}), 14, "CharType", "FA 28 00 00 00 01 00 00 00 02"},
    {"bool08", Of<Boolean08Array>({1, 2}), 27, "BooleanType", "FB 22 01 02"},
    {"bool16", Of<Boolean16Array>({1, 2}), 27, "BooleanType", "FB 24 00 01 00 02"},
    {"bool32", Of<Boolean32Array>({1, 2}), 27, "BooleanType", "FB 28 00 00 00 01 00 00 00 02"},
    {"uint08", Of<Uint08Array>({1, 2}), 17, "UnsignedType", "FE 22 01 02"},
    {"uint16", Of<Uint16Array>({1, 2}), 17, "UnsignedType", "FE 24 00 01 00 02"},
    {"uint32", Of<Uint32Array>({1, 2}), 17, "UnsignedType", "FE 28 00 00 00 01 00 00 00 02"},
    {"sint08", Of<Sint08Array>({1, 2}), 16, "SignedType", "FD 22 01 02"},
    {"sint16", Of<Sint16Array>({1, 2}), 16, "SignedType", "FD 24 00 01 00 02"},
    {"sint32", Of<Sint32Array>({1, 2}), 16, "SignedType", "FD 28 00 00 00 01 00 00 00 02"},
    {"float32", Of<Float32Array>({1, 2}), 15, "Float32Type", "FC 28 3F 80 00 00 40 00 00 00"},
    {"float64", Of<Float64Array>({1, 2}), 15, "Float64Type",
     "FC 2D 10 3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
    // Written exactly as a Float64Array: 8 bytes per element.
    {"float80", Of<Float80Array>({1, 2}), 15, "Float80Type",
     "FC 2D 10 3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
};

class ArrayClassTest : public BlobTest, public ::testing::WithParamInterface<ClassCase>
{
};

TEST_P(ArrayClassTest, KeyElementsEncodingAndCopy)
{
    const ClassCase& c = GetParam();
    SimpleArray* array = c.make(blob_);
    EXPECT_EQ(array->ArrayKey(), c.key);
    EXPECT_EQ(array->Count(), 2u);
    EXPECT_EQ(array->ElementAsDouble(1), 2.0);
    PICType* element = array->ElementValue(1, blob_);
    EXPECT_EQ(element->TypeName(), c.elementClass);
    EXPECT_EQ(PICDowncast<NumericType>(element)->AsDouble(), 2.0);
    EXPECT_EQ(EncodeHex(*array), c.bytes);

    // A separate blob makes sharing visible: had the copy kept the source's elements, FindOwner
    // would name blob_ instead of the target.
    auto target = std::make_unique<RegisteredMemoryBlob>();
    PICType* copy = array->CopyToBlob(target.get());
    EXPECT_EQ(copy->TypeName(), array->TypeName());
    EXPECT_TRUE(copy->Equals(*array));
    EXPECT_EQ(EncodeHex(*copy), c.bytes);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(PICDowncast<SimpleArray>(copy)->Storage()), target.get());
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ClassCase. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const ClassCase& c, std::ostream* os)
{
    *os << c.label;
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fifteen, ArrayClassTest, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BlobTest, ThreeLetterStringCountsItsZero)
{
    Char08Array* text = MakeStringValue(blob_, "abc");
    // Three letters plus the closing zero, which is an ordinary element at index 3; ToString
    // leaves it out of the text.
    EXPECT_EQ(text->Count(), 4u);
    QOString s;
    EXPECT_EQ(text->ToString(s, 0, 6, false), "abc");
    EXPECT_EQ(text->Element(3), 0u);
    EXPECT_EQ(text->Element(0), static_cast<uint32_t>('a'));
    // Index 4 equals the count and is the first one refused by each accessor; 0xFFFFFFFF covers
    // the far end of the index range.
    const std::function<void()> outOfRange[] = {
        [&] { text->Element(4); },           [&] { text->ElementAsDouble(4); },
        [&] { text->ElementRef(4); },        [&] { text->ElementValue(4, blob_); },
        [&] { text->ElementAsUnsigned(4); }, [&] { text->Element(0xFFFFFFFFu); },
    };
    for (const auto& f : outOfRange) {
        EXPECT_EQ(TextOf<PICType::BadIndex>(f), "Bad Index");
    }
}

TEST_F(BlobTest, EmptyStringPrintsTwoQuotes)
{
    Char08Array* empty = new (blob_) Char08Array(0, nullptr, blob_);
    EXPECT_EQ(Printed(*empty, std::ios_base::dec, 6), "\n\t\t\"\"");
    // The string starts as "x" to prove that an empty array replaces earlier content instead of
    // leaving it.
    QOString s("x");
    EXPECT_EQ(empty->ToString(s, 0, 6, false), "");
    EXPECT_EQ(EncodeHex(*empty), "FA 00");
}

TEST_F(BlobTest, ElementWidening)
{
    const struct
    {
        const char* label;
        ArrayFactory make;
        double asDouble;
        // Expected low 32 bits of the value. Signed elements are sign-extended, so -128 gives
        // 0xFFFFFF80; fractions are cut towards zero, so -1.5 becomes -1 and then 0xFFFFFFFF; 5e9
        // wraps to 5000000000 - 4294967296 = 705032704.
        uint32_t asUnsigned;
    } rows[] = {
        {"sint16_minus1", Of<Sint16Array>({-1}), -1.0, 0xFFFFFFFFu},
        {"uint16_ffff", Of<Uint16Array>({65535}), 65535.0, 65535u},
        {"sint08_min", Of<Sint08Array>({-128}), -128.0, 0xFFFFFF80u},
        {"uint08_max", Of<Uint08Array>({255}), 255.0, 255u},
        {"char08_high", Of<Char08Array>({233}), 233.0, 233u},
        {"uint32_max", Of<Uint32Array>({4294967295.0}), 4294967295.0, 0xFFFFFFFFu},
        {"sint32_min", Of<Sint32Array>({-2147483648.0}), -2147483648.0, 0x80000000u},
        {"float64_minus1_5", Of<Float64Array>({-1.5}), -1.5, 0xFFFFFFFFu},
        {"float64_big", Of<Float64Array>({1e30}), 1e30, 0},
        {"float32_5e9", Of<Float32Array>({5e9}), 5e9, 705032704u},
    };
    for (const auto& r : rows) {
        SimpleArray* array = r.make(blob_);
        EXPECT_EQ(array->ElementAsDouble(0), r.asDouble) << r.label;
        EXPECT_EQ(array->ElementAsUnsigned(0), r.asUnsigned) << r.label;
    }
    EXPECT_EQ(Make<Sint16Array>(blob_, {-1})->Element(0), -1);
    EXPECT_EQ(Make<Uint16Array>(blob_, {65535})->Element(0), 65535u);
    Float64Array* nan = Make<Float64Array>(blob_, {std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(nan->ElementAsUnsigned(0), 0u);
    // NaN differs from itself, so this fails if Equals ever takes a shortcut for an array compared
    // with itself.
    EXPECT_FALSE(nan->Equals(*nan));
    PICType* signedValue = Make<Sint08Array>(blob_, {-3})->ElementValue(0, blob_);
    EXPECT_EQ(PICDowncast<SignedType>(signedValue)->Raw(), -3);
}

TEST_F(BlobTest, PrintsTenElementsPerLine)
{
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < 23; ++i) {
        numbers.push_back(i);
    }
    // 23 elements make lines of 10, 10 and 3. The line break comes before each group and a space
    // follows each element, the last one included.
    EXPECT_EQ(Printed(*MakeUnsignedArray(numbers, blob_), std::ios_base::dec, 6),
              "\n\t\t0u 1u 2u 3u 4u 5u 6u 7u 8u 9u "
              "\n\t\t10u 11u 12u 13u 14u 15u 16u 17u 18u 19u "
              "\n\t\t20u 21u 22u ");
    const struct
    {
        ArrayFactory make;
        // Matters for fractions only: fixed turns 0.25 into 0.250000, while hex leaves 255 as
        // 255u.
        std::ios_base::fmtflags flags;
        const char* text;
    } rows[] = {
        {Of<Sint32Array>({-5, 6}), std::ios_base::dec, "\n\t\t-5 6 "},
        // Whole elements are decimal whatever the stream's base.
        {Of<Uint08Array>({10, 255}), std::ios_base::hex, "\n\t\t10u 255u "},
        {Of<Float64Array>({1.5, -2}), std::ios_base::dec, "\n\t\t1.5 -2 "},
        {Of<Float32Array>({0.25}), std::ios_base::fixed, "\n\t\t0.250000 "},
        {Of<Boolean08Array>({1, 0}), std::ios_base::dec, "\n\t\t1 0 "},
        // Zero elements are skipped, every element shows its low 8 bits.
        {Of<Char16Array>({'a', 0, 0x162}), std::ios_base::dec, "\n\t\t\"ab\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(Printed(*r.make(blob_), r.flags, 6), r.text);
    }
    // ToString ends at the first zero and gives "a", whereas the printed form above skips the zero
    // and goes on to the next letter.
    QOString s;
    EXPECT_EQ(Make<Char16Array>(blob_, {'a', 0, 'b'})->ToString(s, 0, 0, false), "a");
}

TEST_F(BlobTest, EqualityIgnoresElementType)
{
    const struct
    {
        const char* label;
        ArrayFactory a;
        ArrayFactory b;
        bool equal;
    } rows[] = {
        {"bool_uint32", Of<Boolean08Array>({1, 0}), Of<Uint32Array>({1, 0}), true},
        {"uint08_char16", Of<Uint08Array>({65, 66}), Of<Char16Array>({'A', 'B'}), true},
        {"char16_float64", Of<Char16Array>({'A', 'B'}), Of<Float64Array>({65, 66}), true},
        {"empty_any", Of<Char08Array>({}), Of<Float32Array>({}), true},
        {"counts_differ", Of<Uint08Array>({1}), Of<Uint08Array>({1, 0}), false},
        {"element_differs", Of<Sint16Array>({1, -1}), Of<Sint16Array>({1, 1}), false},
        {"signed_vs_unsigned_bits", Of<Sint08Array>({-1}), Of<Uint08Array>({255}), false},
    };
    // Values are compared, not bits: the byte 0xFF is -1 in one array and 255 in the other, so
    // they differ. Both directions are tried because a and b may be of different classes.
    for (const auto& r : rows) {
        SimpleArray* a = r.a(blob_);
        SimpleArray* b = r.b(blob_);
        EXPECT_EQ(a->Equals(*b), r.equal) << r.label;
        EXPECT_EQ(b->Equals(*a), r.equal) << r.label;
    }
    // An array of one element is not equal to a single value with the same number.
    EXPECT_FALSE(Make<Uint32Array>(blob_, {5})->Equals(*new (blob_) UnsignedType(5, blob_)));
}

TEST_F(BlobTest, UnsignedArraysFromVectorsAndCounts)
{
    EXPECT_EQ(MakeUnsignedArray({}, blob_)->Count(), 0u);
    EXPECT_EQ(EncodeHex(*MakeUnsignedArray({}, blob_)), "FE 00");
    Uint32Array* three = MakeUnsignedArray({5, 6, 0x01020304}, blob_);
    EXPECT_EQ(three->Count(), 3u);
    EXPECT_EQ(three->Element(2), 0x01020304u);
    // This constructor takes no storage: it allocates four elements in the blob itself and clears
    // them.
    Uint32Array* zeroed = new (blob_) Uint32Array(4, blob_);
    EXPECT_EQ(zeroed->Count(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(zeroed->Element(i), 0u);
    }
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(zeroed->Storage()), blob_);
}

TEST_F(BlobTest, EncodingsWithLongerCountsAndLengths)
{
    // Three elements in six bytes give 36, following the pattern of kClasses.
    EXPECT_EQ(EncodeHex(*Make<Uint16Array>(blob_, {1, 2, 3})), "FE 36 00 01 00 02 00 03");
    EXPECT_EQ(EncodeHex(*Make<Char08Array>(blob_, {'A', 'B'})), "FA 22 41 42");
    EXPECT_EQ(EncodeHex(*Make<Float64Array>(blob_, {})), "FC 00");
    EXPECT_EQ(EncodeHex(*Make<Sint08Array>(blob_, {-1})), "FD 11 FF");

    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    Char08Array* text = MakeStringValue(blob_, QOString(twenty.c_str()));
    // Shares the storage of text but counts only the 20 letters, so the closing zero is not
    // written. The storage already lies in blob_, which satisfies the ownership check.
    Char08Array* bare = new (blob_) Char08Array(20, static_cast<uint8_t*>(const_cast<void*>(text->Storage())), blob_);
    std::vector<uint8_t> bytes = Encode(*bare);
    // Four bytes of head and 20 letters.
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(Hex({bytes.begin(), bytes.begin() + 4}), "FA E1 4D 14");
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.end()), twenty);

    Uint08Array* small = new (blob_) Uint08Array(14, static_cast<uint8_t*>(blob_->Allocate(14)), blob_);
    for (uint32_t i = 0; i < 14; ++i) {
        *static_cast<uint8_t*>(small->ElementRef(i)) = 7;
    }
    bytes = Encode(*small);
    // Count 14 already needs the four-byte head: 4 + 14 = 18.
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(Hex({bytes.begin(), bytes.begin() + 5}), "FE E0 ED 0E 07");

    Uint08Array* large = new (blob_) Uint08Array(300, static_cast<uint8_t*>(blob_->Allocate(300)), blob_);
    for (uint32_t i = 0; i < 300; ++i) {
        *static_cast<uint8_t*>(large->ElementRef(i)) = static_cast<uint8_t>(i);
    }
    bytes = Encode(*large);
    // The head grows to ten bytes for 300 elements, 10 + 300 = 310. The twelve bytes compared next
    // are that head and the first two elements, 00 and 01.
    ASSERT_EQ(bytes.size(), 310u);
    EXPECT_EQ(Hex({bytes.begin(), bytes.begin() + 12}), "FE F0 00 00 12 CE 00 00 01 2C 00 01");
    // Elements were stored modulo 256, so the last is 299 - 256 = 43.
    EXPECT_EQ(bytes.back(), static_cast<uint8_t>(299));
}

TEST_F(BlobTest, CharacterStorageMustLieInTheBlob)
{
    // Has to outlive adopted, which keeps pointing into this blob's memory until the end of the
    // test.
    auto other = std::make_unique<RegisteredMemoryBlob>();
    uint8_t* foreign = static_cast<uint8_t*>(other->Allocate(4));
    std::memcpy(foreign, "abc", 4);
    EXPECT_THROW(new (blob_) Char08Array(4, foreign, blob_), PICType::FromWrongBlob);
    // Other arrays, and every array with the check off, adopt what they are given.
    EXPECT_NO_THROW(new (blob_) Uint08Array(4, foreign, blob_));
    // The switch is static and so applies beyond this test. The expectation below does not leave
    // the function when it fails, so the call that restores the check is still reached.
    MixinRegisteredBlob::SetCheckOwnership(false);
    Char08Array* adopted = nullptr;
    EXPECT_NO_THROW(adopted = new (blob_) Char08Array(4, foreign, blob_));
    MixinRegisteredBlob::SetCheckOwnership(true);
    QOString s;
    EXPECT_EQ(adopted->ToString(s, 0, 0, false), "abc");
}

TEST_F(BlobTest, NarrowingToAbstractLayers)
{
    PICType* floats = Make<Float32Array>(blob_, {1});
    // The layer is chosen by the widened element type: floating arrays sit under PICLongDouble,
    // and a boolean array is found under PICULong. A failed PICDowncast throws instead of
    // returning null.
    EXPECT_EQ(TextOf<PICType::InvalidType>([&] { PICDowncast<SimpleArrayTBase<PICULong>>(floats); }),
              "InvalidType::Invalid dynamic_cast<Not a NewType>(Float32Array)");
    EXPECT_NE(PICDowncast<SimpleArrayTBase<PICLongDouble>>(floats), nullptr);
    PICType* booleans = Make<Boolean08Array>(blob_, {1});
    EXPECT_NE(PICDowncast<SimpleArrayTBase<PICULong>>(booleans), nullptr);
    // Sharing the PICULong layer does not make a boolean array a character array; that takes
    // CharArrayBase, which Char32Array has.
    EXPECT_THROW(PICDowncast<CharArrayBase>(booleans), PICType::InvalidType);
    EXPECT_NE(PICDowncast<CharArrayBase>(static_cast<PICType*>(Make<Char32Array>(blob_, {1}))), nullptr);
    EXPECT_THROW(PICDowncast<SimpleArray>(static_cast<PICType*>(new (blob_) UnsignedType(1, blob_))),
                 PICType::InvalidType);
}

} // namespace
