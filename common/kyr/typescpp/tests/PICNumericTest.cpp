/*
 * Pins how the number classes convert, compare, print, encode and copy, along with the fixed-point
 * type and the demo random values beneath them. Most cases are table rows holding a factory
 * instead of a number, because the tables exist before any test has a blob; each parameterised
 * test runs the factory against its fixture's blob and checks the result. Conversion to integers
 * wraps instead of failing, whereas conversion to fixed point throws when out of range. The random
 * generator is one state shared by all its callers, so tests that depend on its draws seed it
 * first.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/picarry.h"

using namespace typestest;

namespace
{

using NumberFactory = std::function<NumericType*(RegisteredMemoryBlob*)>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns a function that remembers the value and creates the number when given a blob. The seven
// factories after it work the same way.
NumberFactory U(uint32_t v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) UnsignedType(v, b); };
}
NumberFactory S(int32_t v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) SignedType(v, b); };
}
NumberFactory C(uint32_t v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) CharType(v, b); };
}
// The number is kept as given, not reduced to 0 or 1, which the rows with 7 rely on.
NumberFactory B(uint32_t v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) BooleanType(v, b); };
}
NumberFactory F32(float v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) Float32Type(v, b); };
}
NumberFactory F64(double v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) Float64Type(b, v); };
}
NumberFactory F80(double v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) Float80Type(b, v); };
}
// The FixedPoint is built when the factory runs, so an out-of-range value would throw in the test
// and not while the tables are being set up.
NumberFactory FX(double v)
{
    return [v](RegisteredMemoryBlob* b) { return new (b) FixedPointType(b, FixedPoint(v)); };
}

// NaN is unequal to itself, so two NaNs are accepted explicitly. Infinities compare equal in the
// ordinary way.
bool SameDouble(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

struct ConversionCase
{
    const char* label;
    NumberFactory make;
    // Differs from asDouble where a single cannot hold the value: 4294967295 rounds up to
    // 4294967296.
    double asFloat; // compared as the single it converts to
    double asDouble;
    // Truncated towards zero, then cut to 32 bits: -2.5 becomes -2 and so 0xFFFFFFFE, and 5e9
    // becomes 5000000000 - 4294967296 = 705032704.
    uint32_t asUnsigned;
    // The same 32 bits read as signed, so 3e9 gives 3000000000 - 4294967296 = -1294967296.
    int32_t asSigned;
    // In each row this is true exactly when asUnsigned is not zero. A value that is not zero can
    // thus be false: 0.75 truncates to 0, and 4294967296 has 32 low bits of zero.
    bool asBoolean;
};

// Out-of-range and NaN rows give the defined results of PICFloatToU32: NaN and
// |x| >= 2^63 give 0, else the low 32 bits of the truncation.
const ConversionCase kConversions[] = {
    {"u_max", U(4294967295u), 4294967296.0, 4294967295.0, 4294967295u, -1, true},
    {"u_zero", U(0), 0, 0, 0, 0, false},
    {"s_minus2", S(-2), -2, -2, 0xFFFFFFFEu, -2, true},
    {"char", C(65), 65, 65, 65, 65, true},
    {"bool7", B(7), 7, 7, 7, 7, true},
    {"f32_075", F32(0.75f), 0.75, 0.75, 0, 0, false},
    {"f32_minus2_5", F32(-2.5f), -2.5, -2.5, 0xFFFFFFFEu, -2, true},
    {"f64_half", F64(0.5), 0.5, 0.5, 0, 0, false},
    {"f64_minus1_5", F64(-1.5), -1.5, -1.5, 0xFFFFFFFFu, -1, true},
    {"f64_5e9", F64(5e9), 5e9, 5e9, 705032704u, 705032704, true},
    {"f64_2pow32", F64(4294967296.0), 4294967296.0, 4294967296.0, 0, 0, false},
    {"f64_nan", F64(kNaN), kNaN, kNaN, 0, 0, false},
    {"f64_inf", F64(kInf), kInf, kInf, 0, 0, false},
    {"f64_minus_inf", F64(-kInf), -kInf, -kInf, 0, 0, false},
    {"f64_2pow63", F64(9223372036854775808.0), 9223372036854775808.0, 9223372036854775808.0, 0, 0, false},
    {"f64_below_2pow63", F64(9223372036854774784.0), 9223372036854774784.0, 9223372036854774784.0, 0xFFFFFC00u, -1024,
     true},
    {"f80_3e9", F80(3e9), 3e9, 3e9, 3000000000u, -1294967296, true},
    {"fixed_2_5", FX(2.5), 2.5, 2.5, 2, 2, true},
    {"fixed_minus2_5", FX(-2.5), -2.5, -2.5, 0xFFFFFFFEu, -2, true},
    {"fixed_quarter", FX(0.25), 0.25, 0.25, 0, 0, false},
};

class ConversionTest : public BlobTest, public ::testing::WithParamInterface<ConversionCase>
{
};

TEST_P(ConversionTest, ConvertsToEveryKind)
{
    const ConversionCase& c = GetParam();
    NumericType* n = c.make(blob_);
    EXPECT_TRUE(SameDouble(n->AsFloat(), static_cast<float>(c.asFloat)));
    EXPECT_TRUE(SameDouble(n->AsDouble(), c.asDouble)) << n->AsDouble();
    EXPECT_TRUE(SameDouble(n->AsExtended(), c.asDouble));
    EXPECT_EQ(n->AsUnsigned(), c.asUnsigned);
    EXPECT_EQ(n->AsSigned(), c.asSigned);
    EXPECT_EQ(n->AsBoolean(), c.asBoolean);
    const std::complex<double> z = n->AsComplex();
    EXPECT_TRUE(SameDouble(z.real(), c.asDouble));
    EXPECT_EQ(z.imag(), 0.0);
}

// GoogleTest finds this overload by argument type and prints the label in its messages instead of
// the raw bytes of the row.
void PrintTo(const ConversionCase& c, std::ostream* os)
{
    *os << c.label;
}

// The labels become test names, so each must be unique in its table and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Numbers, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.label); });

// A plain cast of a double outside the target's range is undefined in C++, so these results are
// the function's own rule. Truncation goes towards zero, which takes -0.999 to 0 and not -1, and
// -4294967297 wraps to 0xFFFFFFFF.
TEST(FloatToU32, DefinedForEveryDouble)
{
    const struct
    {
        double x;
        uint32_t u;
    } rows[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.999, 0},
        {-0.999, 0},
        {1.999, 1},
        {-1.0, 0xFFFFFFFFu},
        {4294967295.9, 4294967295u},
        {4294967297.0, 1},
        {-4294967297.0, 0xFFFFFFFFu},
        {kNaN, 0},
        {kInf, 0},
        {-kInf, 0},
        {9223372036854775808.0, 0},
        {-9223372036854775808.0, 0},
        {1e300, 0},
        {DBL_MIN, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(PICFloatToU32(r.x), r.u) << r.x;
        // The signed version must give the same 32 bits for each row.
        EXPECT_EQ(PICFloatToS32(r.x), static_cast<int32_t>(r.u)) << r.x;
    }
}

struct CompareCase
{
    const char* label;
    NumberFactory a;
    NumberFactory b;
    // Negative, zero or positive order, but 0 also stands for numbers that have no order here:
    // different classes, or NaN. Only equals tells whether the values are the same.
    int32_t compare;
    bool equals;
};

const CompareCase kCompares[] = {
    {"u5_char9", U(5), C(9), 0, false},
    {"u5_u9", U(5), U(9), -1, false},
    {"u9_u5", U(9), U(5), 1, false},
    {"u5_u5", U(5), U(5), 0, true},
    {"u5_f32_5", U(5), F32(5.0f), 0, true},
    {"u5_char5", U(5), C(5), 0, true},
    {"u_max_u1_unsigned_order", U(0xFFFFFFFFu), U(1), 1, false},
    {"s_minus1_s1_signed_order", S(-1), S(1), -1, false},
    {"u_max_s_minus1", U(0xFFFFFFFFu), S(-1), 0, false},
    {"f64_nan_nan", F64(kNaN), F64(kNaN), 0, false},
    {"f64_1_f80_1", F64(1.0), F80(1.0), 0, true},
    {"f32_small_big", F32(-3.5f), F32(2.0f), -1, false},
    {"fixed_1_5_2_5", FX(1.5), FX(2.5), -1, false},
    {"fixed_equal", FX(-0.5), FX(-0.5), 0, true},
    {"bool7_bool1", B(7), B(1), 1, false},
    {"fixed_f64", FX(0.5), F64(0.5), 0, true},
};

class CompareTest : public BlobTest, public ::testing::WithParamInterface<CompareCase>
{
};

// Compare orders two numbers of one class, while Equals works across classes by value. An unsigned
// 5 and a char 9 compare as 0 yet are unequal, and an unsigned 4294967295 is unequal to a signed
// -1 although their bits agree. Booleans go by their stored number, so 7 and 1 differ.
TEST_P(CompareTest, CompareLooksAtOneClassEqualsAtValues)
{
    const CompareCase& c = GetParam();
    NumericType* a = c.a(blob_);
    NumericType* b = c.b(blob_);
    EXPECT_EQ(a->Compare(*b), c.compare);
    EXPECT_EQ(a->Equals(*b), c.equals);
    // Equality has to hold both ways round, also when the classes differ.
    EXPECT_EQ(b->Equals(*a), c.equals);
    EXPECT_EQ(a->NotEquals(*b), !c.equals);
}

void PrintTo(const CompareCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Numbers, CompareTest, ::testing::ValuesIn(kCompares),
                         [](const auto& info) { return std::string(info.param.label); });

// A number is unequal to anything that is not a number, even an array holding just the same 5, and
// comparing it with a void gives 0 instead of failing. Void and delta values equal others of their
// own class.
TEST_F(BlobTest, NumbersAgainstOtherClasses)
{
    NumericType* five = new (blob_) UnsignedType(5, blob_);
    VoidType* v = new (blob_) VoidType(blob_);
    DeltaType* d = new (blob_) DeltaType(blob_);
    Uint32Array* array = MakeUnsignedArray({5}, blob_);
    EXPECT_EQ(five->Compare(*v), 0);
    EXPECT_FALSE(five->Equals(*v));
    EXPECT_FALSE(five->Equals(*array));
    EXPECT_TRUE(v->Equals(*new (blob_) VoidType(blob_)));
    EXPECT_TRUE(d->Equals(*new (blob_) DeltaType(blob_)));
    EXPECT_FALSE(v->Equals(*d));
    EXPECT_FALSE(d->Equals(*five));
}

struct FixedCase
{
    double input;
    // When set, the three fields after it are not looked at.
    bool throws;
    // High and low form one signed 64-bit count of steps of 1/2^31. So 1.0 has low 0x80000000, and
    // 3.25 is 0x1A0000000, which is high 1 and low 0xA0000000.
    uint32_t high;
    uint32_t low;
    double back;
};

// Doubles from -2147483648 to 2147483648 are accepted, both ends included, and half a unit beyond
// throws. NaN becomes 0 instead of throwing. So does 0.0000000001, which is about a fifth of the
// smallest step.
TEST(FixedPointTest, FromDoubleAndBack)
{
    const FixedCase rows[] = {
        {2147483648.0, false, 0x40000000u, 0, 2147483648.0},
        {2147483648.5, true, 0, 0, 0},
        {-2147483648.0, false, 0xC0000000u, 0, -2147483648.0},
        {-2147483648.5, true, 0, 0, 0},
        {kInf, true, 0, 0, 0},
        {-1.5, false, 0xFFFFFFFFu, 0x40000000u, -1.5},
        {-1.0, false, 0xFFFFFFFFu, 0x80000000u, -1.0},
        {-3.0, false, 0xFFFFFFFEu, 0x80000000u, -3.0},
        {0.0000000001, false, 0, 0, 0.0},
        {0.5, false, 0, 0x40000000u, 0.5},
        {-0.5, false, 0xFFFFFFFFu, 0xC0000000u, -0.5},
        {1.0, false, 0, 0x80000000u, 1.0},
        {3.25, false, 1, 0xA0000000u, 3.25},
        {kNaN, false, 0, 0, 0.0},
    };
    for (const FixedCase& r : rows) {
        if (r.throws) {
            EXPECT_EQ(TextOf<FixedPoint::FloatOutOfRange>([&] { FixedPoint f(r.input); }),
                      "FixedPoint::FloatOutOfRange")
                << r.input;
            continue;
        }
        const FixedPoint f(r.input);
        EXPECT_EQ(static_cast<uint32_t>(f.High()), r.high) << r.input;
        EXPECT_EQ(f.Low(), r.low) << r.input;
        EXPECT_EQ(f.ToDouble(), r.back) << r.input;
    }
    // The most negative count converts without overflow.
    EXPECT_EQ(FixedPoint(static_cast<int32_t>(0x80000000u), 0).ToDouble(), -4294967296.0);
    // The words reach further than the range accepted from a double: the largest pair joins into
    // the largest 64-bit count.
    EXPECT_EQ(FixedPoint(0x7FFFFFFF, 0xFFFFFFFFu).Count(), INT64_MAX);
}

// The range check of the double applies here too, so the largest unsigned value throws although it
// is an ordinary number in its own class.
TEST_F(BlobTest, AsFixedPointGoesThroughTheDouble)
{
    EXPECT_EQ((new (blob_) UnsignedType(3, blob_))->AsFixedPoint(), FixedPoint(3.0));
    EXPECT_EQ((new (blob_) SignedType(-2, blob_))->AsFixedPoint(), FixedPoint(-2.0));
    EXPECT_THROW((new (blob_) UnsignedType(0xFFFFFFFFu, blob_))->AsFixedPoint(), FixedPoint::FloatOutOfRange);
    // Catching FixedPoint::Exceptions also catches the range failure.
    EXPECT_THROW((new (blob_) Float64Type(blob_, -3e9))->AsFixedPoint(), FixedPoint::Exceptions);
    EXPECT_EQ((new (blob_) Float64Type(blob_, kNaN))->AsFixedPoint(), FixedPoint());
}

struct PrintCase
{
    const char* label;
    NumberFactory make;
    std::ios_base::fmtflags flags;
    int precision;
    const char* text;
};

// Asks for a fixed number of decimals, while kDec below leaves the stream in general notation,
// where the precision counts significant digits.
const auto kFixed = std::ios_base::fixed | std::ios_base::dec;
const auto kDec = std::ios_base::dec;

const PrintCase kPrints[] = {
    {"f64_forces_16", F64(0.1), kFixed, 6, "0.1000000000000000"},
    {"f80_keeps_caller", F80(0.1), kFixed, 6, "0.100000"},
    {"f32_forces_16", F32(0.5f), kFixed, 2, "0.5000000000000000"},
    {"fixed_forces_16", FX(0.5), kFixed, 3, "0.5000000000000000"},
    {"f64_general_16", F64(1.0 / 3.0), kDec, 6, "0.3333333333333333"},
    {"bool7", B(7), kDec, 6, "true"},
    {"bool0", B(0), kDec, 6, "false"},
    {"char_as_number", C(65), kDec, 6, "65"},
    {"unsigned", U(4000000000u), kDec, 6, "4000000000"},
    {"signed", S(-42), kDec, 6, "-42"},
    {"unsigned_hex_stream", U(255), std::ios_base::hex, 6, "ff"},
};

class PrintTest : public BlobTest, public ::testing::WithParamInterface<PrintCase>
{
};

// Float64, Float32 and fixed point print with precision 16 whatever the stream says, but Float80
// keeps the caller's: 0.1 at precision 6 stays 0.100000. Booleans print as words and a char as its
// number. The base still comes from the stream, so 255 prints as ff under hex.
TEST_P(PrintTest, PrintIndentedRules)
{
    const PrintCase& c = GetParam();
    std::ostringstream os;
    os.flags(c.flags);
    os.precision(c.precision);
    c.make(blob_)->PrintIndented(os, "\n\t");
    EXPECT_EQ(os.str(), c.text);
    // The forced precision is put back.
    EXPECT_EQ(os.precision(), c.precision);
}

void PrintTo(const PrintCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Numbers, PrintTest, ::testing::ValuesIn(kPrints),
                         [](const auto& info) { return std::string(info.param.label); });

// Unlike PrintIndented, this keeps the caller's precision, so 1.5 prints as 1.50 at precision 2,
// and it prints a boolean as its stored number, 7 and not true.
TEST_F(BlobTest, PrintWithFlagsMapsTheFlagWord)
{
    const struct
    {
        NumberFactory make;
        uint32_t flags;
        int precision;
        const char* text;
    } rows[] = {
        // 8 is show-base, not libstdc++'s hex: a decimal 12 stays 12.
        {U(12), PIC_SHOWBASE, 6, "12"}, {U(12), PIC_FIXED, 2, "12"},         {F64(1.5), PIC_FIXED, 2, "1.50"},
        {F64(1.5), 0, 2, "1.5"},        {FX(-0.25), PIC_FIXED, 3, "-0.250"}, {B(7), 0, 6, "7"},
    };
    for (const auto& r : rows) {
        std::ostringstream os;
        os.precision(r.precision);
        r.make(blob_)->PrintWithFlags(os, r.flags);
        EXPECT_EQ(os.str(), r.text);
    }
}

TEST_F(BlobTest, DisplayDigitsPerClass)
{
    const struct
    {
        NumberFactory make;
        uint32_t digits;
    } rows[] = {
        {B(1), 1}, {C(1), 3}, {U(1), 5}, {S(1), 5}, {F32(1), 7}, {F64(1), 15}, {FX(1), 15}, {F80(1), 19},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.make(blob_)->DisplayDigits(), r.digits);
    }
    // A demo value reports as many digits as the plain double.
    EXPECT_EQ((new (blob_) DemoFloat64Type(blob_, 0, 1))->DisplayDigits(), 15u);
}

TEST_F(BlobTest, SetRawAndRaw)
{
    // Built without a value, the number starts at 0.
    UnsignedType* u = new (blob_) UnsignedType(blob_);
    EXPECT_EQ(u->Raw(), 0u);
    u->SetRaw(77);
    EXPECT_EQ(u->AsUnsigned(), 77u);
    FixedPointType* f = new (blob_) FixedPointType(blob_, FixedPoint());
    f->SetRaw(FixedPoint(-1.5));
    EXPECT_EQ(f->AsDouble(), -1.5);
    Float80Type* e = new (blob_) Float80Type(blob_, 0);
    e->SetRaw(2.5);
    EXPECT_EQ(e->Raw(), 2.5);
}

struct EncodingCase
{
    const char* label;
    // Returns a PICType, not a NumericType, so that the void and delta rows fit; the number
    // factories convert to it.
    std::function<PICType*(RegisteredMemoryBlob*)> make;
    const char* bytes;
};

const EncodingCase kEncodings[] = {
    {"u_1234", U(0x1234), "62 12 34"},
    {"u_0", U(0), "60"},
    {"u_300", U(300), "62 01 2C"},
    {"u_ff", U(0xFF), "61 FF"},
    {"u_3bytes", U(0x123456), "63 12 34 56"},
    {"u_4bytes", U(0x01000000), "64 01 00 00 00"},
    {"u_max", U(0xFFFFFFFFu), "64 FF FF FF FF"},
    {"char_A", C(0x41), "11 41"},
    {"char_0", C(0), "10"},
    {"s_minus1", S(-1), "41 FF"},
    {"s_minus200", S(-200), "42 FF 38"},
    {"s_0", S(0), "41 00"},
    {"s_127", S(127), "41 7F"},
    {"s_128", S(128), "42 00 80"},
    {"s_minus32769", S(-32769), "43 FF 7F FF"},
    {"s_minus8388608", S(-8388608), "43 80 00 00"},
    {"s_8388608", S(8388608), "44 00 80 00 00"},
    {"f32_1", F32(1.0f), "34 3F 80 00 00"},
    {"f64_1", F64(1.0), "38 3F F0 00 00 00 00 00 00"},
    {"f80_1_as_double", F80(1.0), "38 3F F0 00 00 00 00 00 00"},
    {"fixed_half", FX(0.5), "54 40 00 00 00"},
    {"fixed_minus_half", FX(-0.5), "54 C0 00 00 00"},
    {"fixed_1", FX(1.0), "58 00 00 00 00 80 00 00 00"},
    {"fixed_minus_1", FX(-1.0), "54 80 00 00 00"},
    {"fixed_minus_1_5", FX(-1.5), "58 FF FF FF FF 40 00 00 00"},
    {"fixed_0", FX(0.0), "54 00 00 00 00"},
    {"bool_true", B(5), "F2"},
    {"bool_false", B(0), "F1"},
    {"void", [](auto* b) { return new (b) VoidType(b); }, "F8"},
    {"delta", [](auto* b) { return new (b) DeltaType(b); }, "FF 02"},
};

class ScalarEncodingTest : public BlobTest, public ::testing::WithParamInterface<EncodingCase>
{
};

// The low digit of an integer's first byte counts the bytes after it, most significant first.
// Unsigned 300 is 62 01 2C and 0 is just 60. Signed values keep a byte for the sign, so 128 needs
// 42 00 80, and 0 still takes one byte. Fixed point uses its low word alone when that word read as
// signed gives the value: -1.0 fits as 54 80 00 00 00, but 1.0 would turn negative and takes eight
// bytes.
TEST_P(ScalarEncodingTest, WritesExactBytes)
{
    const EncodingCase& c = GetParam();
    PICType* value = c.make(blob_);
    EXPECT_EQ(EncodeHex(*value), c.bytes);
    // Nested writing is the same for scalars.
    std::vector<uint8_t> area(64);
    ValueWriteBuffer buffer;
    // The buffer writes into the caller's area. Its 64 bytes are well above the longest row, nine
    // bytes, and Length then tells how many were used.
    InitValueWriteBuffer(buffer, area.data(), area.size());
    value->WriteBinaryNested(buffer);
    area.resize(buffer.Length());
    EXPECT_EQ(Hex(area), c.bytes);
}

void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Scalars, ScalarEncodingTest, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BlobTest, CopiesKeepClassAndValue)
{
    const std::function<PICType*(RegisteredMemoryBlob*)> makers[] = {
        U(9),
        S(-9),
        C(66),
        B(1),
        F32(1.25f),
        F64(-2.5),
        F80(3.5),
        FX(-0.75),
        [](auto* b) { return new (b) VoidType(b); },
        [](auto* b) { return new (b) DeltaType(b); },
    };
    auto target = std::make_unique<RegisteredMemoryBlob>();
    for (const auto& make : makers) {
        PICType* value = make(blob_);
        PICType* copy = value->CopyToBlob(target.get());
        // The class name is checked apart from Equals, which would also accept a number of another
        // class with the same value.
        EXPECT_EQ(copy->TypeName(), value->TypeName());
        EXPECT_TRUE(copy->Equals(*value)) << value->TypeName();
        EXPECT_EQ(EncodeHex(*copy), EncodeHex(*value));
        EXPECT_EQ(copy->Blob(), target.get());
    }
}

TEST(DemoRandom, ClassicSequenceFromSeedOne)
{
    DemoRandomSeed(1);
    const uint32_t expected[] = {16838, 5758, 10113, 17515, 31051, 5627, 23010, 7419, 16212, 4086};
    for (uint32_t draw : expected) {
        EXPECT_EQ(DemoRandomDraw(), draw);
    }
    // Seeding again makes the normal value start from the two draws that the formula below spells
    // out.
    DemoRandomSeed(1);
    const double twoPi = 8.0 * std::atan(1.0);
    // A normal value is made from two draws: the first, 16838, goes under the logarithm and the
    // second, 5758, gives the angle, each scaled by 32767.
    const double z = std::cos(5758 * twoPi / 32767.0) * std::sqrt(-2.0 * std::log(16838 / 32767.0));
    EXPECT_DOUBLE_EQ(DemoStandardNormal(), z);
}

TEST(DemoRandom, ZeroDrawKeepsTheLogarithmFinite)
{
    // Seed 0's first draw is 0 (12345 / 65536): u1 is clamped to the smallest normal.
    DemoRandomSeed(0);
    EXPECT_EQ(DemoRandomDraw(), 0u);
    DemoRandomSeed(0);
    EXPECT_TRUE(std::isfinite(DemoStandardNormal()));
    // Puts the shared generator back to seed 1, so the state left behind does not depend on this
    // test.
    DemoRandomSeed(1);
}

TEST_F(BlobTest, DemoValueDrawsOnEveryReadUntilCopied)
{
    DemoRandomSeed(1);
    // With variance 0 each read gives the mean, whatever is drawn.
    DemoFloat64Type* steady = new (blob_) DemoFloat64Type(blob_, 4.5, 0.0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(steady->AsDouble(), 4.5);
    }

    // The last argument is the variance, not the deviation: 4.0 scales the normal value by 2.
    DemoFloat64Type* demo = new (blob_) DemoFloat64Type(blob_, 10.0, 4.0);
    DemoRandomSeed(1);
    const double z1 = DemoStandardNormal();
    const double z2 = DemoStandardNormal();
    // The expected normals were drawn from the same generator, so it is wound back before the
    // value is read. Raw and AsDouble then each take a new one, in that order.
    DemoRandomSeed(1);
    EXPECT_DOUBLE_EQ(demo->Raw(), 10.0 + 2.0 * z1);
    EXPECT_DOUBLE_EQ(demo->AsDouble(), 10.0 + 2.0 * z2);
    // Reading does not freeze the original; only copies are frozen.
    EXPECT_FALSE(demo->IsFrozen());

    auto* copy = PICDowncast<DemoFloat64Type>(demo->CopyToBlob(blob_));
    EXPECT_TRUE(copy->IsFrozen());
    EXPECT_EQ(copy->Mean(), 10.0);
    EXPECT_EQ(copy->Variance(), 4.0);
    // The copy holds one sample, so further reads and its comparison with itself give the same
    // number.
    const double held = copy->Raw();
    EXPECT_EQ(copy->AsDouble(), held);
    EXPECT_EQ(copy->AsDouble(), held);
    EXPECT_TRUE(copy->Equals(*copy));
    // Copying a copy draws again.
    auto* again = PICDowncast<DemoFloat64Type>(copy->CopyToBlob(blob_));
    EXPECT_NE(again->Raw(), held);
    // The frozen sample is what is written.
    std::vector<uint8_t> bytes = Encode(*copy);
    // The bytes match those of a plain double with the held value, so neither the mean nor the
    // variance is written.
    Float64Type* plain = new (blob_) Float64Type(blob_, held);
    EXPECT_EQ(Hex(bytes), EncodeHex(*plain));
    DemoRandomSeed(1);
}

} // namespace
