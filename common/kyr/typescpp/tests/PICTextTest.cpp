/*
 * Pins the exact text, down to tabs and blanks, that values give through ToString, FormatText and
 * the stream functions. Two tables pair a factory with flags, a precision and the expected text,
 * and a parameterized test runs each row on a value built in the fixture's blob. The later tests
 * cover what a row can't show: reused target strings, nesting, stream flags before and after
 * printing, and printing that throws. Values are placed in a blob with placement new and are not
 * deleted one by one, so a new test should do the same.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/PICTypeContainer.h"

using namespace typestest;

namespace
{

using Factory = std::function<PICType*(RegisteredMemoryBlob*)>;

// The tables below are built during static initialization, before a fixture has made a blob, so a
// row holds a recipe instead of a value. The number is captured by value because the lambda
// outlives this call.
Factory U(uint32_t v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) UnsignedType(v, b); };
}
Factory F32(float v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) Float32Type(v, b); };
}
Factory F64(double v)
{
    // Float64Type and Float80Type take the blob first, while the unsigned, boolean and Float32
    // types take it last.
    return [v](RegisteredMemoryBlob* b) { return new (b) Float64Type(b, v); };
}
Factory F80(double v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) Float80Type(b, v); };
}
Factory B(uint32_t v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) BooleanType(v, b); };
}

struct NumericTextCase
{
    // Becomes the last part of the gtest name, so it must be unique in its table and hold just
    // letters, digits and underscores.
    const char* label;
    Factory make;
    uint32_t flags;
    // With PIC_FIXED a precision of 2 pads 1.5 to "1.50", while -1 leaves 2.0 as "2".
    int32_t precision;
    const char* text;
};

// Without PIC_FIXED a number may turn to exponent form, as 1e20 does; with it 0.001234 and
// 12345678 stay plain.
const NumericTextCase kNumericTexts[] = {
    // Significant-digits mode (negative precision).
    {"pi", F64(3.14159), PIC_FIXED, -1, "3.14159"},
    {"small", F64(0.001234), PIC_FIXED, -1, "0.001234"},
    {"two", F64(2.0), PIC_FIXED, -1, "2"},
    {"hundred", U(100), 0, -1, "100"},
    {"big_single", F32(12345678.0f), PIC_FIXED, -1, "12345678"},
    {"zero", F64(0.0), PIC_FIXED, -1, "0"},
    {"negative", F64(-2.5), PIC_FIXED, -1, "-2.5"},
    {"general", F64(123.456), 0, -1, "123.456"},
    {"general_large", F64(1e20), 0, -1, "1e+20"},
    {"exponent_kept", F64(9.5367431640625e-07), 0, -1, "9.5367431640625e-07"},
    {"nan", F64(std::numeric_limits<double>::quiet_NaN()), PIC_FIXED, -1, "nan"},
    {"infinity", F64(std::numeric_limits<double>::infinity()), PIC_FIXED, -1, "inf"},
    {"bool_digits", B(1), 0, -1, "1"},
    // The bare number: no indentation, no suffix, booleans as numbers.
    {"unsigned7", U(7), 0, 6, "7"},
    {"boolean1", B(1), 0, 6, "1"},
    {"unsigned12_showbase", U(12), PIC_SHOWBASE, 6, "12"},
    {"unsigned12_fixed", U(12), PIC_FIXED, 6, "12"},
    {"float_fixed", F64(1.5), PIC_FIXED, 2, "1.50"},
    {"float_caller_precision", F64(1.0 / 3.0), 0, 4, "0.3333"},
};

class NumericTextTest : public BlobTest, public ::testing::WithParamInterface<NumericTextCase>
{
};

TEST_P(NumericTextTest, ToStringOfNumbers)
{
    const NumericTextCase& c = GetParam();
    QOString text;
    // ToString hands back the very string it was given, not a copy, so the addresses must match.
    QOString& result = c.make(blob_)->ToString(text, c.flags, c.precision, false);
    EXPECT_EQ(&result, &text);
    EXPECT_EQ(text, c.text);
}

// gtest finds PrintTo through the argument's namespace, so it has to stay beside NumericTextCase;
// without it a failing row would be shown as raw bytes.
void PrintTo(const NumericTextCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Numbers, NumericTextTest, ::testing::ValuesIn(kNumericTexts),
                         [](const auto& info) { return std::string(info.param.label); });

// One row for FormatText, which dresses the bare number: U(7) gives a line break, a tab and "7u"
// here, but just "7" from ToString.
struct FormatCase
{
    const char* label;
    Factory make;
    uint32_t flags;
    int32_t precision;
    // Replaces the line break and tab before a value with a blank, so U(7) gives " 7u".
    bool oneLine;
    const char* text;
};

const FormatCase kFormats[] = {
    {"unsigned7", U(7), PIC_FIXED, 16, false, "\n\t7u"},
    {"float64_forces_16", F64(1.5), PIC_FIXED, 16, false, "\n\t1.5000000000000000"},
    {"boolean1", B(1), PIC_FIXED, 16, false, "\n\ttrue"},
    {"float80_keeps_3", F80(1.5), PIC_FIXED, 3, false, "\n\t1.500"},
    {"one_line", U(7), 0, 6, true, " 7u"},
    {"delta", [](auto* b) { return new (b) DeltaType(b); }, 0, 6, false, "\n\t"},
    {"void", [](auto* b) { return new (b) VoidType(b); }, 0, 6, false, "\n\t\n\tvoid\n\t"},
    // Three blanks fold to two: one pass each.
    {"void_one_line", [](auto* b) { return new (b) VoidType(b); }, 0, 6, true, "  void "},
    // Show-base must not become libstdc++'s hex.
    {"unsigned12_showbase", U(12), PIC_SHOWBASE, 6, false, "\n\t12u"},
    {"unsigned300", U(300), PIC_FIXED | PIC_SHOWBASE, 3, false, "\n\t300u"},
    {"char", [](auto* b) { return new (b) CharType(65, b); }, 0, 6, false, "\n\t65"},
    {"string", [](auto* b) { return MakeStringValue(b, "abc"); }, 0, 6, false, "\n\t\n\t\t\"abc\""},
    {"unsigned_array",
     [](auto* b) {
         // The elements share one line, a tab deeper than the braces, each followed by a blank.
         // Show-base leaves 12 in decimal, as "12u".
         return MakeUnsignedArray({1, 12}, b);
     },
     PIC_SHOWBASE, 6, false, "\n\tUnsignedArrayType\n\t{\n\t\t1u 12u \n\t}"},
    {"unsigned_array_one_line",
     [](auto* b) {
         return MakeUnsignedArray({1, 12}, b);
     },
     0, 6, true, " UnsignedArrayType {  1u 12u  }"},
};

class FormatTextTest : public BlobTest, public ::testing::WithParamInterface<FormatCase>
{
};

TEST_P(FormatTextTest, FormatTextAndCommonForm)
{
    const FormatCase& c = GetParam();
    PICType* value = c.make(blob_);
    // The caller owns the string that FormatText returns, so unique_ptr takes it. The ASSERT ends
    // the test before a null result could be dereferenced.
    std::unique_ptr<QOString> text(value->FormatText(c.flags, c.precision, c.oneLine));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, c.text);
}

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Values, FormatTextTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.label); });

// The oneLine argument puts no blank before a number here, unlike in FormatText. The long case
// needs 301 + 1 + 800 = 1102 characters; cut to 1023 it keeps the 301 digits, the point at index
// 301 and 721 decimals.
TEST_F(BlobTest, NumericToStringIgnoresOneLineAndKeeps1023Characters)
{
    QOString text;
    (new (blob_) UnsignedType(7, blob_))->ToString(text, 0, 6, true);
    EXPECT_EQ(text, "7");
    // 301 digits, a point and 800 decimals do not fit the 1023-character buffer.
    (new (blob_) Float64Type(blob_, 1e300))->ToString(text, PIC_FIXED, 800, false);
    EXPECT_EQ(text.Length(), 1023u);
    EXPECT_EQ(text.SubString(0, 2), "10");
    EXPECT_EQ(text[301], '.');
}

TEST_F(BlobTest, CommonToStringOfNonNumbers)
{
    // Starts with old content and is reused for all three calls, which shows that ToString
    // replaces the target instead of appending to it.
    QOString text("old");
    (new (blob_) VoidType(blob_))->ToString(text, 0, 6, false);
    EXPECT_EQ(text, "\n\t\n\tvoid\n\t");
    MakeUnsignedArray({3}, blob_)->ToString(text, 0, 6, true);
    EXPECT_EQ(text, " UnsignedArrayType {  3u  }");
    // Character arrays give their characters, whatever the arguments.
    MakeStringValue(blob_, "ab")->ToString(text, PIC_FIXED, 3, true);
    EXPECT_EQ(text, "ab");
}

// The list is indented by one tab, its members by two and the inner list's -1 by three. The
// indentation is written once more before a closing brace, which leaves a line holding nothing but
// tabs.
TEST_F(BlobTest, ContainerPrintsMembersOneTabDeeper)
{
    PICTypeContainer* list = new (blob_) PICTypeContainer(blob_);
    list->Append(new (blob_) UnsignedType(7, blob_));
    list->Append(new (blob_) Float64Type(blob_, 1.5));
    PICTypeContainer* inner = new (blob_) PICTypeContainer(blob_);
    inner->Append(new (blob_) SignedType(-1, blob_));
    list->Append(inner);
    std::unique_ptr<QOString> text(list->FormatText(0, 6, false));
    EXPECT_EQ(*text, "\n\tPICTypeContainer\n\t{"
                     "\n\t\t7u"
                     "\n\t\t1.5"
                     "\n\t\tPICTypeContainer\n\t\t{\n\t\t\t-1\n\t\t\n\t\t}"
                     "\n\t\n\t}");
}

TEST_F(BlobTest, StreamOperatorRestoresFlags)
{
    std::ostringstream os;
    // Printing keeps the caller's number base but works with show-base on, so 7 comes out as
    // "0x7u" on a hex stream. Comparing the flags afterwards shows that show-base did not leak
    // into the caller's stream.
    os.setf(std::ios_base::hex, std::ios_base::basefield);
    os.precision(3);
    const std::ios_base::fmtflags before = os.flags();
    os << *new (blob_) UnsignedType(7, blob_);
    EXPECT_EQ(os.flags(), before);
    EXPECT_EQ(os.str(), "\n\t0x7u");

    std::ostringstream plain;
    const std::ios_base::fmtflags plainBefore = plain.flags();
    PrintValueToStream(plain, new (blob_) UnsignedType(12, blob_));
    // Null adds no text, so the stream still holds one value when it is compared with the
    // operator's output below.
    PrintValueToStream(plain, nullptr);
    EXPECT_EQ(plain.flags(), plainBefore);
    EXPECT_EQ(plain.str(), "\n\t12u");
    std::ostringstream viaOperator;
    viaOperator << *new (blob_) UnsignedType(12, blob_);
    EXPECT_EQ(viaOperator.str(), plain.str());
}

// A value whose printing fails.
class ThrowingValue : public PICType
{
public:
    // The overrides other than PrintIndented are stubs that make the class concrete. CopyToBlob
    // gives null, so this value is no use in a test that copies it.
    explicit ThrowingValue(RegisteredMemoryBlob* blob) : PICType(blob) {}
    void WriteBinary(ValueWriteBuffer&) const override {}
    void PrintIndented(std::ostream&, const char*) const override { throw PICType::InvalidType(); }
    PICType* CopyToBlob(RegisteredMemoryBlob*) const override { return nullptr; }
    bool Equals(const PICType&) const override { return false; }
};

TEST_F(BlobTest, FlagsComeBackWhenPrintingThrows)
{
    std::ostringstream os;
    const std::ios_base::fmtflags before = os.flags();
    EXPECT_THROW(os << *new (blob_) ThrowingValue(blob_), PICType::InvalidType);
    // The exception skips any plain statement after the print call, so the flags have to be
    // restored while the stack unwinds.
    EXPECT_EQ(os.flags(), before);
    QOString text;
    EXPECT_THROW((new (blob_) ThrowingValue(blob_))->ToString(text, 0, 6, true), PICType::InvalidType);
    // The delete applies to the string that FormatText returns, not to the value in the blob; it
    // would free that string if nothing were thrown.
    EXPECT_THROW(delete (new (blob_) ThrowingValue(blob_))->FormatText(0, 6, false), PICType::InvalidType);
}

TEST_F(BlobTest, PrintValueOfNullWritesNothing)
{
    std::ostringstream os;
    PrintValue(os, nullptr, "\n\t");
    EXPECT_EQ(os.str(), "");
    // Null leaves even show-base untouched, as the comparison with a fresh stream shows; a real
    // value sets it, as the next test shows.
    EXPECT_EQ(os.flags(), std::ostringstream().flags());
}

// PrintValue changes the stream and does not undo it. Code that prints to a stream it doesn't own
// should save the flags or use the stream operator, which restores them.
TEST_F(BlobTest, PrintValueLeavesShowBaseOn)
{
    std::ostringstream os;
    PrintValue(os, new (blob_) UnsignedType(1, blob_), "\n\t");
    EXPECT_TRUE(os.flags() & std::ios_base::showbase);
}

// What counts is the kind of value, not its contents: an empty Boolean08Array is not composite, an
// empty Float64Array is.
TEST_F(BlobTest, CompositeMeansNeitherNonameNorString)
{
    EXPECT_FALSE(IsCompositeValue(*new (blob_) UnsignedType(1, blob_)));
    EXPECT_FALSE(IsCompositeValue(*MakeStringValue(blob_, "x")));
    EXPECT_FALSE(IsCompositeValue(*new (blob_) Boolean08Array(0, nullptr, blob_)));
    EXPECT_TRUE(IsCompositeValue(*MakeUnsignedArray({}, blob_)));
    EXPECT_TRUE(IsCompositeValue(*new (blob_) Float64Array(0, nullptr, blob_)));
    EXPECT_TRUE(IsCompositeValue(*new (blob_) PICTypeContainer(blob_)));
}

TEST_F(BlobTest, StringValuesInTheBlob)
{
    const struct
    {
        const char* text;
        // Includes the terminating zero, so "abc" counts 4 and the element at index 3 is 0.
        // ToString leaves the terminator out.
        uint32_t count;
    } rows[] = {{"", 1}, {"abc", 4}, {"PLC1 node", 10}};
    for (const auto& r : rows) {
        Char08Array* value = MakeStringValue(blob_, r.text);
        EXPECT_EQ(value->Count(), r.count);
        EXPECT_EQ(value->Element(r.count - 1), 0u);
        QOString text;
        EXPECT_EQ(value->ToString(text, 0, 0, false), r.text);
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(value), blob_);
        // The characters are looked up apart from the value, since storage outside the blob would
        // not share the value's lifetime.
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(value->Storage()), blob_);

        char* copy = DuplicateStringInBlob(blob_, r.text);
        EXPECT_STREQ(copy, r.text);
        // A different address proves a real copy, not the source pointer handed back.
        EXPECT_NE(copy, r.text);
        EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copy), blob_);
    }
}

// An indentation of 300 tabs plus the added one is cut to 255 without an error, so very deep
// nesting stops moving to the right.
TEST(PICIndentTest, AddsOneTabUpTo255Characters)
{
    EXPECT_STREQ(PICIndent("\n\t").c_str(), "\n\t\t");
    const std::string longIndent(300, '\t');
    EXPECT_EQ(std::string(PICIndent(longIndent.c_str()).c_str()), std::string(255, '\t'));
}

} // namespace
