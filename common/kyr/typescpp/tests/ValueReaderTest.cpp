/*
 * Tests decoding of the binary value stream at three levels: single tokens from ScanToken, number
 * bodies of a given length, and whole streams through DecodeValue and DecodeStream. The two tables
 * hold hex text next to the expected tokens, values or error numbers, and a parameterised test
 * runs each row. Decoded values live in an arena, so the tests keep that arena alive while they
 * compare, and some check who owns it after success or failure. Further tests cover the nesting
 * limit, two threads decoding at once and the step trace. A seeded generator builds random values,
 * which must come back equal and encode to the same bytes.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "CodecTestSupport.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"

using namespace codectest;
using typestest::Hex;

namespace
{

// Stands for a thrown PICType::InvalidType, which carries no PICErrors number. It is negative so
// that it differs from 0, meaning no error, and from the positive error numbers in the table.
constexpr int kInvalidType = -1;

// ---------------------------------------------------------------------------------------
// Scanner

struct ScanStep
{
    // Written to scanState before the call and decides how the next bytes are read. In the table 0
    // reads a key, 1 a length with its body, 2 a method, 3 a handle, 4 an array count and 5 a
    // structure kind; 6 is refused while bytes remain, yet at the end of input even 9 gives
    // END_OF_STREAM.
    int32_t mode;
    int32_t token; // or the PICErrors number expected from this step, when error is set
    // Compared only for the five tokens that carry a number; for other tokens the 0 in the table
    // is a filler.
    uint32_t value;
    // Ends the row: the test returns after such a step, so a step listed behind it would not run.
    bool error = false;
};

struct ScanCase
{
    // Becomes part of the test's name, so it has to be unique within the table and made of
    // letters, digits and underscores only.
    const char* label;
    std::string bytes;
    std::vector<ScanStep> steps;
};

// Keys, lengths, counts and kinds may be single nibbles, so tokens can start in the middle of a
// byte. In "6D 0D ..." nibble 6 is the key, length nibble D says that the next byte holds the
// length, and 0D gives 13 body bytes; E announces four length bytes and F is refused. Counts use
// other escapes: in "FA E1 4D 14" count nibble E takes the next two nibbles, 14, as 20, then D and
// 14 ask for 20 body bytes that are not there. Count nibble F takes eight nibbles.
const ScanCase kScans[] = {
    {"nibble_keys",
     "12 34 56 78",
     {{0, CHAR_KEY, 0},
      {0, COMPLEX_KEY, 0},
      {0, FLOAT_KEY, 0},
      {0, SIGNED_KEY, 0},
      {0, FIXED_POINT_KEY, 0},
      {0, UNSIGNED_KEY, 0},
      {0, STRUCTURE_KEY, 0},
      {0, STRUCTURE_ARRAY_KEY, 0},
      {0, END_OF_STREAM, 0}}},
    {"byte_keys",
     "F1 F2 F3 F4 F5 F6 F8 F9 FA FB FC FD FE",
     {{0, BOOLEAN_FALSE_KEY, 0},
      {0, BOOLEAN_TRUE_KEY, 0},
      {0, END_STRUCT, 0},
      {0, SIGNED_KEY, 0},
      {0, FIXED_POINT_KEY, 0},
      {0, PROGRAM_KEY, 0},
      {0, VOID_KEY, 0},
      {0, END_STRUCTURE_ARRAY, 0},
      {0, CHAR_ARRAY_KEY, 0},
      {0, BOOLEAN_ARRAY_KEY, 0},
      {0, FLOAT_ARRAY_KEY, 0},
      {0, SIGNED_ARRAY_KEY, 0},
      {0, UNSIGNED_ARRAY_KEY, 0}}},
    {"two_byte_keys",
     "FF 00 FF 01 FF 02",
     {{0, COMPLEX_ARRAY_KEY, 0}, {0, FIXED_POINT_ARRAY_KEY, 0}, {0, DELTA_KEY, 0}}},
    {"not_keys", "0F", {{0, PIC_ERR_NOT_A_KEY, 0, true}}},
    {"nibble_9", "9F", {{0, PIC_ERR_NOT_A_KEY, 0, true}}},
    {"byte_f0", "F0", {{0, PIC_ERR_NOT_A_KEY, 0, true}}},
    {"byte_f7", "F7", {{0, PIC_ERR_NOT_A_KEY, 0, true}}},
    {"word_ff03", "FF 03", {{0, PIC_ERR_NOT_A_KEY, 0, true}}},
    {"key_cut", "FF", {{0, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"length_nibble", "6C", {{0, UNSIGNED_KEY, 0}, {1, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"length_forms",
     "6D 0D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C",
     {{0, UNSIGNED_KEY, 0}, {1, UNQUALIFIED_VALUE, 13}, {0, END_OF_STREAM, 0}}},
    {"length_32", "6E 00 00 00 01 AA", {{0, UNSIGNED_KEY, 0}, {1, UNQUALIFIED_VALUE, 1}, {0, END_OF_STREAM, 0}}},
    {"length_15", "6F", {{0, UNSIGNED_KEY, 0}, {1, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"length_in_high_half", "F4 10", {{0, SIGNED_KEY, 0}, {1, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"length_past_end", "62 12", {{0, UNSIGNED_KEY, 0}, {1, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"length_huge", "6E FF FF FF FF", {{0, UNSIGNED_KEY, 0}, {1, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"length_at_last_nibble", "60", {{0, UNSIGNED_KEY, 0}, {1, UNQUALIFIED_VALUE, 0}, {1, END_OF_STREAM, 0}}},
    {"methods",
     "05 85 FE FF 00 C8 FF 80 C8 FF 7F FE FF FF FE",
     {{2, METHOD_WITHOUT_VALUE, 5},
      {2, METHOD_WITH_VALUE, 5},
      {2, METHOD_WITH_VALUE, 126},
      {2, METHOD_WITHOUT_VALUE, 200},
      {2, METHOD_WITH_VALUE, 200},
      {2, METHOD_WITHOUT_VALUE, 0x7FFE},
      {2, METHOD_WITH_VALUE, 0x7FFE}}},
    {"method_0", "00", {{2, END_STRUCT, 0}}},
    {"method_7f", "7F", {{2, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"method_80", "80", {{2, PIC_ERR_BAD_METHOD, 0, true}}},
    {"method_ff_0000", "FF 00 00", {{2, PIC_ERR_BAD_METHOD, 0, true}}},
    {"method_ff_7fff", "FF 7F FF", {{2, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"method_ff_8000", "FF 80 00", {{2, PIC_ERR_BAD_METHOD, 0, true}}},
    {"method_ff_ffff", "FF FF FF", {{2, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"method_cut", "FF 00", {{2, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"handles",
     "01 02 FF FE FF FF 00 00 FF FF FF FF FF FF FF FE",
     {{3, OBJECT_HANDLE, 0x102},
      {3, OBJECT_HANDLE, 0xFFFE},
      {3, OBJECT_HANDLE, 0xFFFF},
      {3, OBJECT_HANDLE, 0xFFFFFFFEu}}},
    {"handle_ffffffff", "FF FF FF FF FF FF", {{3, PIC_ERR_BAD_HANDLE, 0, true}}},
    {"handle_cut", "FF FF 00 01", {{3, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"counts_and_lengths",
     "FA E1 4D 14",
     {{0, CHAR_ARRAY_KEY, 0}, {4, ARRAY_SIZE, 20}, {1, PIC_ERR_BAD_LENGTH, 0, true}}},
    {"count_32", "FE F0 00 00 10 00", {{0, UNSIGNED_ARRAY_KEY, 0}, {4, ARRAY_SIZE, 256}, {1, UNQUALIFIED_VALUE, 0}}},
    {"kinds",
     "70 71 72 73 74 75 76 77 78 79 7A 7B 7C",
     {{0, STRUCTURE_KEY, 0}, {5, LOG_RECORD_KEY, 0}, {0, STRUCTURE_KEY, 0}, {5, ALARM_KEY, 0},
      {0, STRUCTURE_KEY, 0}, {5, EVENT_KEY, 0},      {0, STRUCTURE_KEY, 0}, {5, EXTENDED_HANDLE_KEY, 0},
      {0, STRUCTURE_KEY, 0}, {5, RANGE_KEY, 0},      {0, STRUCTURE_KEY, 0}, {5, LIST_KEY, 0},
      {0, STRUCTURE_KEY, 0}, {5, RESERVED1, 0},      {0, STRUCTURE_KEY, 0}, {5, EXCEPTION_KEY, 0},
      {0, STRUCTURE_KEY, 0}, {5, WAVEFORM_KEY, 0},   {0, STRUCTURE_KEY, 0}, {5, METHOD_SECURITY_KEY, 0},
      {0, STRUCTURE_KEY, 0}, {5, DATE_KEY, 0},       {0, STRUCTURE_KEY, 0}, {5, CALENDAR_KEY, 0},
      {0, STRUCTURE_KEY, 0}, {5, PROFILE_KEY, 0}}},
    {"kinds_13_14_end",
     "7D 7E",
     {{0, STRUCTURE_KEY, 0}, {5, END_OF_STREAM, 0}, {0, STRUCTURE_KEY, 0}, {5, END_OF_STREAM, 0}}},
    {"kinds_with_byte",
     "7F 05 7F 06 7F 07",
     {{0, STRUCTURE_KEY, 0},
      {5, STRING_ARRAY_KEY, 0},
      {0, STRUCTURE_KEY, 0},
      {5, UNSIGNED_ARRAY_ARRAY_KEY, 0},
      {0, STRUCTURE_KEY, 0},
      {5, UNKNOWN_STRUCTURE_KEY, 0}}},
    {"no_such_mode", "60", {{6, PIC_ERR_SCAN_STATE, 0, true}}},
    {"end_in_every_mode", "", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {9, 0, 0}}},
};

class ScanTest : public ::testing::TestWithParam<ScanCase>
{
};

// Runs all steps of a row over one buffer, so each step starts where the previous one left the
// cursor. That is why a wrong token ends the row with ASSERT or is reported with its step number:
// later steps depend on it.
TEST_P(ScanTest, ProducesTokensInItsModes)
{
    const ScanCase& c = GetParam();
    std::vector<uint8_t> bytes = Bytes(c.bytes);
    ValueWriteBuffer input;
    InitValueWriteBuffer(input, bytes.data(), bytes.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const ScanStep& step = c.steps[i];
        // Set anew for each step, so the row does not depend on the state that the previous call
        // left behind and needs no parser to choose the mode.
        input.scanState = step.mode;
        // A fresh zeroed token per step keeps a number from an earlier step from satisfying the
        // checks below.
        ValueToken token{};
        int32_t number = -1;
        const int error = typestest::ErrorOf([&] { number = ScanToken(input, token); });
        // Checked before the error branch, so a scan that fails, such as one with a length of
        // FFFFFFFF, must not move the cursor past the end either.
        EXPECT_LE(input.cursor, input.end);
        if (step.error) {
            // ErrorOf gives 0 when nothing is thrown, so a scan that wrongly succeeds fails here
            // as well.
            EXPECT_EQ(error, step.token) << "step " << i;
            return;
        }
        ASSERT_EQ(error, 0) << "step " << i;
        EXPECT_EQ(number, step.token) << "step " << i;
        EXPECT_EQ(token.number, step.token) << "step " << i;
        if (step.token == UNQUALIFIED_VALUE || step.token == ARRAY_SIZE || step.token == OBJECT_HANDLE ||
            step.token == METHOD_WITH_VALUE || step.token == METHOD_WITHOUT_VALUE) {
            EXPECT_EQ(token.value, step.value) << "step " << i;
        }
        if (step.token == UNQUALIFIED_VALUE) {
            // The token points at the body and the cursor has already skipped it. For "6E 00 00 00
            // 01 AA" the address is that of AA, the value is 1 and the cursor stands at the end.
            EXPECT_EQ(token.address + token.value, input.cursor);
        }
    }
}

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// ScanCase. Without it a failing row would be printed as raw object bytes.
void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Reader, ScanTest, ::testing::ValuesIn(kScans),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Number bodies

TEST(ReadBytes, NumbersOfEveryLength)
{
    // The first byte has its top bit set, so every signed read of one to four bytes from here has
    // to extend the sign.
    const uint8_t bytes[] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const struct
    {
        uint32_t length;
        uint32_t asUnsigned;
        // The bytes are big-endian two's complement of the given length: 81 is 129 - 256 = -127,
        // and 81 02 is 33026 - 65536 = -32510. A length of 0 reads as 0.
        int32_t asSigned;
    } cases[] = {{0, 0, 0},
                 {1, 0x81, -127},
                 {2, 0x8102, -32510},
                 {3, 0x810203, static_cast<int32_t>(0xFF810203u)},
                 {4, 0x81020304u, static_cast<int32_t>(0x81020304u)}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReadUnsignedBytes(c.length, bytes), c.asUnsigned) << c.length;
        EXPECT_EQ(ReadSignedBytes(c.length, bytes), c.asSigned) << c.length;
    }
    // The top bit of the first byte is clear, so nothing is extended and the result stays 32767.
    const uint8_t positive[] = {0x7F, 0xFF};
    EXPECT_EQ(ReadSignedBytes(2, positive), 0x7FFF);
    // Five bytes do not fit the 32-bit result, and both readers answer with error 8 instead of
    // dropping a byte.
    EXPECT_EQ(typestest::ErrorOf([&] { ReadUnsignedBytes(5, bytes); }), 8);
    EXPECT_EQ(typestest::ErrorOf([&] { ReadSignedBytes(5, bytes); }), 8);

    const uint8_t half[] = {0xC0, 0x00, 0x00, 0x00};
    // A four-byte body is the low word alone, and its sign fills the high word. C0000000 therefore
    // becomes the pair -1, C0000000. The unit of the low word is 2^-31, so the pair means -0.5, as
    // the row fixed_4 in kStreams confirms; an eight-byte body supplies both words itself.
    EXPECT_EQ(ReadFixedPointBytes(4, half), FixedPoint(-1, 0xC0000000u));
    EXPECT_EQ(ReadFixedPointBytes(8, bytes), FixedPoint(static_cast<int32_t>(0x81020304u), 0x05060708u));
    const uint8_t small[] = {0x40, 0, 0, 0};
    // With the top bit clear the high word is 0, and 40000000 stands for 0.5.
    EXPECT_EQ(ReadFixedPointBytes(4, small), FixedPoint(0, 0x40000000u));
    EXPECT_EQ(typestest::ErrorOf([&] { ReadFixedPointBytes(2, bytes); }), 22);

    // Big-endian IEEE 754 single and double forms of 1.0. The length alone selects the format, and
    // a length of 2 gives error 21.
    const uint8_t one32[] = {0x3F, 0x80, 0, 0};
    const uint8_t one64[] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ReadFloatBytes(4, one32), 1.0);
    EXPECT_EQ(ReadFloatBytes(8, one64), 1.0);
    EXPECT_EQ(typestest::ErrorOf([&] { ReadFloatBytes(2, bytes); }), 21);
    // Error 1 is also the number that kStreams expects for well-formed tokens in a wrong order,
    // such as a lone F3.
    EXPECT_EQ(typestest::ErrorOf([] { ThrowSyntaxError(); }), 1);
}

// ---------------------------------------------------------------------------------------
// Whole streams

// The classes of a value and of everything it holds, for comparing decoded results.
std::string Shape(const PICType* value)
{
    // Calls itself for the elements of containers, arrays, lists, log records and statements,
    // giving the class name followed by the elements in braces. An empty container still gets its
    // braces. A class outside these branches, such as a range, yields only its name, so its
    // members are left to the Equals check.
    std::string shape = std::string(value->TypeName().View());
    std::string inner;
    auto add = [&inner](const PICType* element) { inner += (inner.empty() ? "" : ",") + Shape(element); };
    if (auto* list = dynamic_cast<const PICTypeContainer*>(value)) {
        list->ForEach(add);
    } else if (auto* array = dynamic_cast<const PICStrucArrayBase*>(value)) {
        array->ForEach(add);
    } else if (auto* pl = dynamic_cast<const PICTypeList*>(value)) {
        pl->Container()->ForEach(add);
    } else if (auto* record = dynamic_cast<const LogRecordType*>(value)) {
        add(record->TimeValue());
        record->Values()->ForEach(add);
    } else if (auto* statement = dynamic_cast<const Statement*>(value)) {
        // Shape dereferences what Argument() returns, so it must not be null, even for a statement
        // that was built without a value.
        add(statement->Invocation()->Argument());
    } else {
        return shape;
    }
    return shape + "{" + inner + "}";
}

// Returns the encoding as a vector, so callers need not release the block that EncodeValue hands
// out.
std::vector<uint8_t> EncodeAll(const PICType& value)
{
    uint8_t* block = nullptr;
    uint32_t length = 0;
    EncodeValue(value, block, length, 0);
    std::vector<uint8_t> bytes(block, block + length);
    // The block is released with free, so EncodeValue has to take it from the malloc family;
    // delete[] would not match.
    std::free(block);
    return bytes;
}

using Make = std::function<PICType*(Blob*)>;

struct StreamCase
{
    const char* label;
    std::string bytes;
    // A function rather than a value, because values live in a blob: the test calls it with a blob
    // of its own, and the table owns no values while static objects are set up.
    Make expected; // null when an error is expected
    int error; // PICErrors number, or kInvalidType
    // False where decoding loses the form of the input. "40" is a signed number without body bytes
    // and decodes to 0, which the writer spells differently, so only the value can be compared.
    bool canonical = true; // the writer gives these bytes back
};

// A stream that does not open with the program key F6 decodes to a container of results, even when
// it holds one value, so the expected value needs the same wrapping.
PICType* In(Blob* b, PICType* value)
{
    return Values(b, {value});
}

std::string Float80Bytes()
{
    // Each line is one ten-byte element: two bytes of sign and exponent, then a 64-bit mantissa
    // with an explicit leading 1. In the third, the last mantissa byte 10 is 2^4 units of 2^-63,
    // which makes 2^-59. Four elements take 40 bytes, which is the 28 in the headers "FC 4D 28"
    // that go in front.
    return "3F FF 80 00 00 00 00 00 00 00 " // 1.0
           "C0 00 A0 00 00 00 00 00 00 00 " // -2.5
           "3F FF 80 00 00 00 00 00 00 10 " // 1 + 2^-59, nearest double 1.0
           "7F FF 80 00 00 00 00 00 00 00"; // infinity
}

// The element width of an array is its length divided by its count. "FE 36" has 6 bytes for 3
// elements, so they are 16 bits wide; 9 bytes would make them 3 wide and 7 do not divide, and both
// give error 20. So does a zero count with a body, or the reverse. Errors 10, 11, 13 and 14 are
// the scanner's refusals of a key, length, handle and method seen in kScans, and 1 is a syntax
// error.
const StreamCase kStreams[] = {
    {"empty", "", [](Blob* b) { return Values(b, {}); }, 0},
    {"empty_program", "F6", [](Blob* b) { return new (b) Program(b); }, 0},
    {"unsigned", "62 12 34", [](Blob* b) { return In(b, U(b, 0x1234)); }, 0},
    {"cut_short", "62 12", nullptr, 11},
    {"statement", "F6 01 02 85 61 07", [](Blob* b) { return ProgramOf(b, {Call(b, 0x102, 5, U(b, 7))}); }, 0},
    {"statement_void", "F6 01 02 05", [](Blob* b) { return ProgramOf(b, {Call(b, 0x102, 5)}); }, 0},
    {"statements_200", "F6 01 02 FF 00 C8 01 02 FF 80 C8 61 07",
     [](Blob* b) {
         // Method numbers up to 126 fit one byte, whose top bit says that a value follows. 200
         // needs the prefix FF and 16 bits, with the same flag in the top bit: 00 C8 has no value,
         // 80 C8 has one.
         return ProgramOf(b, {Call(b, 0x102, 200), Call(b, 0x102, 200, U(b, 7))});
     },
     0},
    {"handle_12345", "F6 FF FF 00 01 23 45 05", [](Blob* b) { return ProgramOf(b, {Call(b, 0x12345, 5)}); }, 0},
    {"method_byte_0", "F6 01 02 00", nullptr, 1},
    {"method_ff_0000", "F6 01 02 FF 00 00", nullptr, 14},
    {"method_ff_ffff", "F6 01 02 FF FF FF", nullptr, 11},
    {"method_7f", "F6 01 02 7F 61 07", nullptr, 11},
    {"method_80", "F6 01 02 80 61 07", nullptr, 14},
    {"method_ff_7fff", "F6 01 02 FF 7F FF 61 07", nullptr, 11},
    {"method_ff_8000", "F6 01 02 FF 80 00 61 07", nullptr, 14},
    {"handle_ffffffff", "F6 FF FF FF FF FF FF 05", nullptr, 13},
    {"statement_without_method", "F6 01 02", nullptr, 1},
    {"statement_then_garbage", "F6 01 02 05 F3", nullptr, 11},
    {"key_nibble_0", "00", nullptr, 10},
    {"key_nibble_9", "90", nullptr, 10},
    {"key_f7", "F7", nullptr, 10},
    {"key_ff03", "FF 03", nullptr, 10},
    {"f4_is_a_signed_key", "F4 10", nullptr, 11},
    {"f5_is_a_fixed_point_key", "F5 10", nullptr, 11},
    {"float32", "34 3F 80 00 00", [](Blob* b) { return In(b, F32(b, 1.0f)); }, 0},
    {"float64", "38 3F F0 00 00 00 00 00 00", [](Blob* b) { return In(b, F64(b, 1.0)); }, 0},
    {"float_length_2", "32 00 00", nullptr, 21},
    {"fixed_length_2", "52 00 00", nullptr, 22},
    {"fixed_4", "54 C0 00 00 00", [](Blob* b) { return In(b, new (b) FixedPointType(b, FixedPoint(-0.5))); }, 0},
    {"fixed_8", "58 00 00 00 00 80 00 00 00", [](Blob* b) { return In(b, new (b) FixedPointType(b, FixedPoint(1.0))); },
     0},
    {"unsigned_length_5", "65 01 02 03 04 05", nullptr, 8},
    {"signed", "42 FF 38", [](Blob* b) { return In(b, S(b, -200)); }, 0},
    {"signed_length_0", "40", [](Blob* b) { return In(b, S(b, 0)); }, 0, false},
    {"char", "11 41", [](Blob* b) { return In(b, new (b) CharType('A', b)); }, 0},
    {"markers", "F2 F1 F8 FF 02",
     [](Blob* b) {
         // The members follow the order of the bytes: F2 is true, F1 false, F8 void, and the two
         // bytes FF 02 make one delta.
         return Values(
             b, {new (b) BooleanType(1, b), new (b) BooleanType(0, b), new (b) VoidType(b), new (b) DeltaType(b)});
     },
     0},
    {"string_13", "FA DD 0D 41 41 41 41 41 41 41 41 41 41 41 41 41",
     [](Blob* b) { return In(b, Text(b, "AAAAAAAAAAAAA")); }, 0},
    {"uint16_array", "FE 36 00 01 00 02 00 03",
     [](Blob* b) {
         // Count 3 and length 6 give two bytes per element, which selects the 16-bit class.
         return In(b, Arr<Uint16Array>(b, {1, 2, 3}));
     },
     0},
    {"three_in_nine", "FE 39 00 01 02 03 04 05 06 07 08", nullptr, 20},
    {"three_in_seven", "FE 37 00 01 02 03 04 05 06", nullptr, 20},
    {"count_0_length_4", "FE 04 00 00 00 00", nullptr, 20},
    {"count_3_length_0", "FE 30", nullptr, 20},
    {"empty_unsigned_array", "FE 00", [](Blob* b) { return In(b, Arr<Uint08Array>(b, {})); }, 0},
    {"empty_float_array", "FC 00", [](Blob* b) { return In(b, Arr<Float64Array>(b, {})); }, 0},
    {"float80_elements", "FC 4D 28 " + Float80Bytes(),
     [](Blob* b) {
         // The third element held 1 + 2^-59, which a double cannot keep. Encoding 1.0 therefore
         // cannot restore that byte, and the row is not canonical.
         return In(b, Arr<Float80Array>(b, {1.0, -2.5, 1.0, HUGE_VAL}));
     },
     0, false},
    {"float_width_2", "FC 12 00 00", nullptr, 20},
    {"char_width_8", "FA 18 00 00 00 00 00 00 00 41", nullptr, 20},
    {"signed_array", "FD 22 FF 02",
     [](Blob* b) {
         // The element class also depends on the key: under FD the byte FF is -1, while under FE
         // it would be 255.
         return In(b, Arr<Sint08Array>(b, {-1, 2}));
     },
     0},
    {"sint32_array", "FD 14 FF FF FF FE", [](Blob* b) { return In(b, Arr<Sint32Array>(b, {-2})); }, 0},
    {"boolean32_array", "FB 14 00 00 00 01", [](Blob* b) { return In(b, Arr<Boolean32Array>(b, {1})); }, 0},
    {"char16_array", "FA 12 00 41", [](Blob* b) { return In(b, Arr<Char16Array>(b, {0x41})); }, 0},
    {"float32_array", "FC 14 3F 80 00 00", [](Blob* b) { return In(b, Arr<Float32Array>(b, {1.0f})); }, 0},
    {"complex_array", "FF 00 36 00 01 00 02 00 03", nullptr, 9},
    {"fixed_point_array", "FF 01 00", nullptr, 9},
    {"complex_value", "22 00 00", [](Blob* b) { return In(b, ListOf(b, {})); }, 0, false},
    {"length_near_max", "6E FF FF FF FF", nullptr, 11},
    {"array_length_near_max", "FE 1E FF FF FF F0", nullptr, 11},
    {"count_near_max", "FE FF FF FF FF 00", nullptr, 20},
    {"length_nibble_15", "6F", nullptr, 11},
    {"reserved_kind", "76 F3", nullptr, 1},
    {"kind_13", "7D F3", nullptr, 1},
    {"unknown_kind", "7F 07 61 01 F3", [](Blob* b) { return In(b, Values(b, {U(b, 1)})); }, 0, false},
    {"unknown_empty_array", "8F 07 F9", [](Blob* b) { return In(b, new (b) PICStrucArray<UnknownStructure>(b)); }, 0,
     false},
    {"unknown_array_element", "8F 07 61 01 F3 F9", nullptr, kInvalidType},
    {"exception_array", "87 F9", nullptr, 1},
    {"range", "74 61 01 61 02 F3", [](Blob* b) { return In(b, new (b) RangeType(1, 2, b)); }, 0},
    {"range_signed_member", "74 41 05 61 02 F3", nullptr, kInvalidType},
    {"range_one_member", "74 61 01 F3", nullptr, 1},
    {"range_array", "84 61 01 61 02 F3 61 03 61 04 F3 F9",
     [](Blob* b) {
         // 84 names the kind once for the whole array, so its elements have no key of their own.
         // F3 closes each element and F9 the array; without F9 the stream is a syntax error.
         auto* array = new (b) PICStrucArray<RangeType>(b);
         array->Append(new (b) RangeType(1, 2, b));
         array->Append(new (b) RangeType(3, 4, b));
         return In(b, array);
     },
     0},
    {"range_array_unterminated", "84 61 01 61 02 F3", nullptr, 1},
    {"string_array", "7F 05 FA 11 41 F3",
     [](Blob* b) {
         // Kind nibble F means that the kind is in the next byte, here 05. The strings follow as
         // ordinary character arrays up to F3.
         auto* strings = new (b) StringArrayType(b);
         strings->Append(Text(b, "A"));
         return In(b, strings);
     },
     0},
    {"string_array_empty", "7F 05 F3", [](Blob* b) { return In(b, new (b) StringArrayType(b)); }, 0},
    {"string_array_of_number", "7F 05 61 01 F3", nullptr, 1},
    {"unsigned_array_array", "7F 06 FE 14 00 00 00 05 FE 00 F3",
     [](Blob* b) {
         // The inner arrays may differ in width. "FE 14" holds one element of four bytes, while
         // "FE 00" has no width to derive and becomes an empty 8-bit array.
         auto* arrays = new (b) UnsignedArrayArrayType(b);
         arrays->Append(Arr<Uint32Array>(b, {5}));
         arrays->Append(Arr<Uint08Array>(b, {}));
         return In(b, arrays);
     },
     0},
    {"three_alarms", "81 61 01 61 0A 60 F3 61 02 61 14 60 F3 61 03 61 1E 60 F3 F9",
     [](Blob* b) {
         // The alarms are (1, 10, 0), (2, 20, 0) and (3, 30, 0). An unsigned zero is written as
         // 60, a key with length 0 and no body.
         auto* array = new (b) PICStrucArray<AlarmType>(b);
         for (uint32_t i = 1; i <= 3; ++i) {
             array->Append(new (b) AlarmType(U(b, i), U(b, 10 * i), U(b, 0), b));
         }
         return In(b, array);
     },
     0},
    {"empty_alarms", "81 F9", [](Blob* b) { return In(b, new (b) PICStrucArray<AlarmType>(b)); }, 0},
    {"alarm_four", "71 61 01 61 02 61 03 61 04 F3",
     [](Blob* b) { return In(b, new (b) AlarmType(U(b, 1), U(b, 2), U(b, 3), U(b, 4), b)); }, 0},
    {"alarm_two", "71 61 01 61 02 F3", nullptr, 1},
    {"alarm_float_handle", "71 38 3F F0 00 00 00 00 00 00 61 02 61 03 F3", nullptr, kInvalidType},
    {"event", "72 61 01 61 02 61 03 F8 73 61 04 FA 00 F3 61 05 F3",
     [](Blob* b) {
         // The fifth member is a handle given as a nested structure, 73 ... F3. Its empty text is
         // still written, as "FA 00", so the row would not encode back to its bytes if the writer
         // left it out.
         return In(b, new (b) EventType(U(b, 1), U(b, 2), U(b, 3), new (b) VoidType(b),
                                        new (b) ExtendedHandleType(4u, QOString(""), b), U(b, 5), b));
     },
     0},
    {"event_handle_of_other_kind", "72 61 01 61 02 74 61 01 61 02 F3 F8 61 03 F8 F3", nullptr, 1},
    {"event_signed_handle", "72 61 01 61 02 41 03 F8 61 03 F8 F3", nullptr, kInvalidType},
    {"exception", "77 61 09 61 01 FA 11 45 F3",
     [](Blob* b) { return In(b, new (b) ExceptionType(U(b, 9), U(b, 1), Text(b, "E"), b)); }, 0},
    {"exception_without_message", "77 61 09 F8 F3",
     [](Blob* b) { return In(b, new (b) ExceptionType(U(b, 9), new (b) VoidType(b), nullptr, b)); }, 0},
    {"extended_handle", "73 61 12 FA 22 4E 31 F3",
     [](Blob* b) { return In(b, new (b) ExtendedHandleType(0x12u, QOString("N1"), b)); }, 0},
    {"log_record", "70 61 05 38 3F F0 00 00 00 00 00 00 61 07 41 FF F3",
     [](Blob* b) {
         // The first two members are fixed; whatever follows them up to F3 goes into the container
         // of values, here 7 and -1.
         return In(b, new (b) LogRecordType(U(b, 5), F64(b, 1.0), Values(b, {U(b, 7), S(b, -1)}), b));
     },
     0},
    {"log_record_text_time", "70 61 05 FA 11 41 F3", nullptr, 1},
    {"method_security", "79 61 01 61 02 F3",
     [](Blob* b) { return In(b, new (b) MethodSecurityType(U(b, 1), U(b, 2), b)); }, 0},
    {"calendar", "7B 7A 61 01 61 02 61 03 F3 FE 14 00 00 00 07 F3",
     [](Blob* b) {
         return In(b,
                   new (b) CalendarType(new (b) DateType(U(b, 1), U(b, 2), U(b, 3), b), Arr<Uint32Array>(b, {7}), b));
     },
     0},
    {"calendar_empty_days", "7B 7A 61 01 61 02 61 03 F3 FE 00 F3",
     [](Blob* b) {
         // An empty array carries no width, so the bytes "FE 00" that give an 8-bit array on their
         // own have to pass as an empty list of 32-bit days here. Days that really are 16 bits
         // wide are refused in the next row.
         return In(b, new (b) CalendarType(new (b) DateType(U(b, 1), U(b, 2), U(b, 3), b), Arr<Uint32Array>(b, {}), b));
     },
     0},
    {"calendar_16_bit_days", "7B 7A 61 01 61 02 61 03 F3 FE 12 00 07 F3", nullptr, kInvalidType},
    {"calendar_without_date", "7B 74 61 01 61 02 F3 FE 00 F3", nullptr, 1},
    {"profile", "7C FE 00 FE 14 00 00 00 01 F3",
     [](Blob* b) { return In(b, new (b) ProfileType(Arr<Uint32Array>(b, {}), Arr<Uint32Array>(b, {1}), b)); }, 0},
    {"waveform", "78 61 01 61 02 41 FD 61 04 FE 11 05 F3",
     [](Blob* b) {
         // The third member, 41 FD, is signed: 253 - 256 = -3. The members before the array may be
         // of different numeric classes.
         return In(b, new (b) WaveformType(U(b, 1), U(b, 2), S(b, -3), U(b, 4), Arr<Uint08Array>(b, {5}), b));
     },
     0},
    {"waveform_complex_member", "78 22 00 00 61 02 61 03 61 04 FE 11 05 F3", nullptr, kInvalidType},
    {"list", "75 61 01 75 F3 F3",
     [](Blob* b) {
         // F3 closes the innermost open structure, so the first one ends the empty inner list and
         // the second one the outer list.
         return In(b, ListOf(b, {U(b, 1), ListOf(b, {})}));
     },
     0},
    {"list_unterminated", "75 61 01", nullptr, 1},
    {"end_struct_alone", "F3", nullptr, 1},
    {"program_key_among_results", "61 01 F6", nullptr, 1},
};

class StreamTest : public ::testing::TestWithParam<StreamCase>
{
};

// Decodes a row and reduces the outcome to one number, so that normal results, PICErrors and
// InvalidType are compared in the same way. Values are then checked by class, by content and, for
// canonical rows, by encoding them again.
TEST_P(StreamTest, DecodesIntoValueOrError)
{
    const StreamCase& c = GetParam();
    const std::vector<uint8_t> bytes = Bytes(c.bytes);
    // A null arena asks DecodeValue to make one, which becomes the caller's on success.
    RegisteredMemoryBlob* arena = nullptr;
    PICType* value = nullptr;
    int error = 0;
    try {
        value = DecodeValue(bytes.data(), static_cast<uint32_t>(bytes.size()), arena);
    } catch (PICErrors e) {
        error = e;
    } catch (const PICType::InvalidType&) {
        error = kInvalidType;
    }
    EXPECT_EQ(error, c.error);
    if (c.expected == nullptr) {
        // After a failure the pointer has to be null still, so there is nothing for the caller to
        // delete.
        EXPECT_EQ(arena, nullptr);
        return;
    }
    // Ends the test when a row that should decode has failed, since the checks below dereference
    // the value.
    ASSERT_NE(value, nullptr);
    // The decoded value lies inside this arena, so the owner has to live until the last
    // comparison.
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    RegisteredMemoryBlob expectedBlob;
    PICType* expected = c.expected(&expectedBlob);
    // Compares the classes by name, so a mismatch such as an 8-bit array in place of a 16-bit one
    // shows up as readable text.
    EXPECT_EQ(Shape(value), Shape(expected));
    EXPECT_TRUE(value->Equals(*expected));
    if (c.canonical) {
        EXPECT_EQ(Hex(EncodeAll(*value)), Hex(bytes));
    }
}

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Reader, StreamTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.label); });

// Checks the converted elements one by one, apart from Equals and from the writer.
TEST(DecodeShapes, Float80ElementsAreConvertedToTheNearestDouble)
{
    const std::vector<uint8_t> bytes = Bytes("FC 4D 28 " + Float80Bytes());
    RegisteredMemoryBlob* arena = nullptr;
    PICType* value = DecodeValue(bytes.data(), static_cast<uint32_t>(bytes.size()), arena);
    std::unique_ptr<RegisteredMemoryBlob> owner(arena);
    // The stream holds one bare array, which DecodeValue returns as the first member of a
    // container of results.
    auto* array = PICDowncast<Float80Array>(PICDowncast<PICTypeContainer>(value)->At(0));
    ASSERT_EQ(array->Count(), 4u);
    EXPECT_EQ(array->Element(0), 1.0);
    EXPECT_EQ(array->Element(1), -2.5);
    // Doubles just above 1 are 2^-52 apart, so an excess of 2^-59 rounds away.
    EXPECT_EQ(array->Element(2), 1.0);
    EXPECT_EQ(array->Element(3), HUGE_VAL);
}

// ---------------------------------------------------------------------------------------
// Nesting, arenas, threads

std::vector<uint8_t> NestedLists(int depth)
{
    // 75 is the structure key 7 with the list kind 5, and F3 closes one list. Depth 2 gives 75 75
    // F3 F3, a list holding an empty list.
    std::vector<uint8_t> bytes(static_cast<size_t>(depth), 0x75);
    bytes.insert(bytes.end(), static_cast<size_t>(depth), 0xF3);
    return bytes;
}

TEST(DecodeNesting, BoundedByTheStateStack)
{
    // Each list level holds three states (start, kind, key mode) above the two of the
    // stream; the innermost adds its empty member list and END_STRUCT: 3n + 4 <= 150.
    const struct
    {
        // 48 levels need 3 * 48 + 4 = 148 states and fit; 49 need 151 and end in error 1. A depth
        // of 100000 must end in the same error rather than exhaust memory or the call stack.
        int depth;
        int error;
    } cases[] = {{1, 0}, {48, 0}, {49, 1}, {100000, 1}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = NestedLists(c.depth);
        RegisteredMemoryBlob* arena = nullptr;
        PICType* value = nullptr;
        EXPECT_EQ(typestest::ErrorOf([&] { value = DecodeValue(bytes.data(), bytes.size(), arena); }), c.error)
            << c.depth;
        // Holds null for the depths that fail, which unique_ptr accepts.
        std::unique_ptr<RegisteredMemoryBlob> owner(arena);
        if (c.error == 0) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(Hex(EncodeAll(*value)), Hex(bytes));
        }
    }
}

TEST(DecodeArena, MadeArenaIsDestroyedOnFailure)
{
    // Counts are compared with this starting number, since other blobs may be registered while the
    // test runs.
    const size_t before = MemoryBlobSet::Count();
    // The value 61 01 is complete before 62 12 runs out of bytes, so the failure comes in the
    // middle of the stream and not at its first token.
    const std::vector<uint8_t> bad = Bytes("61 01 62 12");
    RegisteredMemoryBlob* arena = nullptr;
    EXPECT_EQ(typestest::ErrorOf([&] { DecodeValue(bad.data(), bad.size(), arena); }), 11);
    EXPECT_EQ(arena, nullptr);
    EXPECT_EQ(MemoryBlobSet::Count(), before);

    const std::vector<uint8_t> good = Bytes("61 01");
    PICType* value = DecodeValue(good.data(), good.size(), arena);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(value->Blob(), arena);
    EXPECT_EQ(MemoryBlobSet::Count(), before + 1);
    // On success the arena belongs to the caller, and deleting it releases the value too, so value
    // must not be used after this.
    delete arena;
}

TEST(DecodeArena, CallersArenaKeepsWhatWasBuilt)
{
    RegisteredMemoryBlob own;
    // A pointer that is not null makes DecodeValue build into that arena. It stays the caller's,
    // and a failure neither destroys it nor resets the pointer, unlike an arena that DecodeValue
    // made itself.
    RegisteredMemoryBlob* arena = &own;
    // The number 1 decodes first; then a range with a signed member raises InvalidType, which
    // leaves something behind in the arena to find.
    const std::vector<uint8_t> bad = Bytes("61 01 74 41 05 61 02 F3");
    EXPECT_THROW(DecodeValue(bad.data(), bad.size(), arena), PICType::InvalidType);
    EXPECT_EQ(arena, &own);
    EXPECT_GT(own.BytesInUse(), 0u);

    PICType* result = nullptr;
    const std::vector<uint8_t> good = Bytes("F6");
    // DecodeStream reports success as 0 and hands the value out through its reference argument;
    // the arena is passed as a plain pointer here.
    EXPECT_EQ(DecodeStream(good.data(), good.size(), result, &own), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->TypeName(), "Program");
    EXPECT_EQ(result->Blob(), &own);
}

// Both threads decode the same bytes into arenas of their own and compare with the same source
// value, which they only read. State shared between decoders would show as a wrong result or a
// crash.
TEST(DecodeThreads, TwoDecodeAtOnce)
{
    RegisteredMemoryBlob source;
    PICTypeContainer* rows = Values(&source, {});
    for (uint32_t i = 0; i < 200; ++i) {
        rows->Append(new (&source) LogRecordType(U(&source, i), F64(&source, i * 0.5),
                                                 Values(&source, {F32(&source, 1.5f), U(&source, i)}), &source));
    }
    const std::vector<uint8_t> bytes = EncodeAll(*rows);

    // Releases both threads together, so that their decoding overlaps instead of the first
    // finishing before the second has started.
    std::barrier start(2);
    int succeeded[2] = {0, 0};
    auto decode = [&](int index) {
        start.arrive_and_wait();
        for (int round = 0; round < 50; ++round) {
            RegisteredMemoryBlob* arena = nullptr;
            PICType* value = DecodeValue(bytes.data(), bytes.size(), arena);
            // Each thread writes only its own counter, so no lock is needed, and the counters are
            // read after both joins.
            succeeded[index] += value->Equals(*rows) ? 1 : 0;
            delete arena;
        }
    };
    std::thread first(decode, 0);
    std::thread second(decode, 1);
    first.join();
    second.join();
    EXPECT_EQ(succeeded[0], 50);
    EXPECT_EQ(succeeded[1], 50);
}

// The locks one thread took, by whether it took them exclusively.
struct LocksTaken
{
    // Addresses are kept, because the test has to know whether both threads took the same lock.
    // Shared locks are merely counted, as shared holders do not exclude each other.
    std::set<const void*> exclusive;
    size_t shared = 0;
};

// The lock hook is a plain function without a context argument, so it finds the record of its
// thread here. Threads that leave this null are not recorded.
thread_local LocksTaken* t_locks = nullptr;

void RecordLock(const void* lock, bool exclusive)
{
    if (t_locks) {
        if (exclusive) {
            t_locks->exclusive.insert(lock);
        } else {
            ++t_locks->shared;
        }
    }
}

// Shows that two decoders do not hold each other up: the sets of locks that the threads took
// exclusively must have no address in common.
TEST(DecodeThreads, DecodersIntoTheirOwnArenasTakeNoLockInCommon)
{
    RegisteredMemoryBlob source;
    PICTypeContainer* rows = Values(&source, {});
    for (uint32_t i = 0; i < 200; ++i) {
        rows->Append(new (&source) LogRecordType(U(&source, i), F64(&source, i * 0.5),
                                                 Values(&source, {F32(&source, 1.5f), U(&source, i)}), &source));
    }
    const std::vector<uint8_t> bytes = EncodeAll(*rows);

    // Arenas whose one chunk is taken here, so decoding never registers a chunk.
    RegisteredMemoryBlob arenas[2] = {RegisteredMemoryBlob(1 << 20), RegisteredMemoryBlob(1 << 20)};
    for (RegisteredMemoryBlob& arena : arenas) {
        // Makes the arena take its chunk of 1048576 bytes before the hook is set. The 20 rounds
        // all decode into this arena without a reset, so more rounds or rows may need a larger
        // chunk to avoid registering another one.
        arena.Allocate(8);
    }
    LocksTaken taken[2];
    // The hook applies to all blobs, so it is set before the threads start and removed after they
    // have ended.
    MemoryBlob::SetLockHook(&RecordLock);
    std::barrier start(2);
    auto decode = [&](int index) {
        // Set before the barrier and cleared before the lambda returns, so the record covers the
        // decoding loop and not the end of the thread.
        t_locks = &taken[index];
        start.arrive_and_wait();
        for (int round = 0; round < 20; ++round) {
            RegisteredMemoryBlob* arena = &arenas[index];
            DecodeValue(bytes.data(), bytes.size(), arena);
        }
        t_locks = nullptr;
    };
    std::thread first(decode, 0);
    std::thread second(decode, 1);
    first.join();
    second.join();
    MemoryBlob::SetLockHook(nullptr);

    for (const LocksTaken& t : taken) {
        // Without this check a hook that never ran would leave both sets empty, and the comparison
        // below would pass without proving anything.
        EXPECT_FALSE(t.exclusive.empty());
    }
    for (const void* lock : taken[0].exclusive) {
        EXPECT_EQ(taken[1].exclusive.count(lock), 0u) << lock;
    }
    EXPECT_GT(taken[0].shared, 0u) << "the ownership check reads the registry";
}

// ---------------------------------------------------------------------------------------
// Round trip of generated values

class ValueGenerator
{
public:
    // The seed fixes the sequence of random_, and plain modulo is used because the standard
    // distributions may differ between libraries. Several calls often stand in one argument list,
    // where C++ leaves their order open, so another compiler may still build other values from the
    // same seed.
    explicit ValueGenerator(uint32_t seed) : random_(seed) {}

    PICType* Stream(Blob* b)
    {
        // One stream in four is a program of zero to three statements; the others are containers
        // of zero to five values.
        if (Pick(4) == 0) {
            Program* program = new (b) Program(b);
            for (int n = Pick(4); n > 0; --n) {
                // The wide choice runs from 1 to FFFFFFFE, because the handle FFFFFFFF is refused.
                // The narrow one includes FFFF, which needs the long form although it fits 16
                // bits.
                const uint32_t handle = Pick(3) == 0 ? Below(0xFFFFFFFEu) + 1 : Below(0x10000);
                // Gives 1 to 126 for the one-byte form or 1 to 32766 for the general case. 0 and
                // 7FFF are left out, since the reader does not take them as method numbers.
                const uint32_t method = Pick(2) == 0 ? Below(126) + 1 : Below(32766) + 1;
                program->Append(Call(b, handle, method, Pick(3) == 0 ? nullptr : Value(b, 2)));
            }
            return program;
        }
        PICTypeContainer* values = Values(b, {});
        for (int n = Pick(6); n > 0; --n) {
            values->Append(Value(b, 3));
        }
        return values;
    }

private:
    // Gives 0 to n - 1, so n must be positive. The remainder is taken unsigned, which keeps large
    // random numbers from turning negative.
    int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    uint32_t Any32() { return static_cast<uint32_t>(random_()); }
    // Wide-ranging unsigned numbers, so that every length form turns up.
    uint32_t Number() { return Pick(6) == 0 ? 0 : Any32() >> (8 * Pick(4)); }
    // A whole number from -2^31 to 2^31 - 1, scaled by 2^-40 to 2^39. The size stays at or below
    // 2^70, so the later cast to float cannot overflow, and no NaN arises that would compare
    // unequal to itself.
    double Real() { return std::ldexp(static_cast<double>(Any32()) - 2147483648.0, Pick(80) - 40); }

    PICType* Numeric(Blob* b)
    {
        switch (Pick(8)) {
        case 0:
            return U(b, Number());
        case 1:
            // Subtracting from 0u negates with unsigned wraparound, which is well defined for any
            // number: 5 becomes FFFFFFFB and the cast makes it -5.
            return S(b, static_cast<int32_t>(Pick(2) == 0 ? Number() : 0u - Number()));
        case 2:
            return new (b) CharType(Number(), b);
        case 3:
            return new (b) BooleanType(Pick(2), b);
        case 4:
            return F32(b, static_cast<float>(Real()));
        case 5:
            return F64(b, Real());
        case 6:
            return new (b) Float80Type(b, Real());
        default:
            return new (b)
                FixedPointType(b, FixedPoint(static_cast<int32_t>(Pick(2) == 0 ? Number() : 0u - Number()), Any32()));
        }
    }

    template <class A, class F>
    A* ArrayOf(Blob* b, F&& element)
    {
        // Usually 0 to 15 elements, but one array in ten has 200 to 399, so that counts beyond the
        // direct nibble, and counts above 255, turn up as well.
        const int count = Pick(10) == 0 ? 200 + Pick(200) : Pick(16);
        std::vector<typename A::StoredElement> elements;
        for (int i = 0; i < count; ++i) {
            // The cast cuts random bits down to the width of the element or rounds a real to it,
            // so the source array already holds what the stream can carry.
            elements.push_back(static_cast<typename A::StoredElement>(element()));
        }
        return ArrOf<A>(b, elements);
    }

    SimpleArray* ScalarArray(Blob* b)
    {
        auto bits = [this] { return Any32(); };
        auto real = [this] { return Real(); };
        // The unsigned arrays have three of the fifteen picks, one for each width that
        // UnsignedArray may choose.
        switch (Pick(15)) {
        case 0:
            return ArrayOf<Char08Array>(b, bits);
        case 1:
            return ArrayOf<Char16Array>(b, bits);
        case 2:
            return ArrayOf<Char32Array>(b, bits);
        case 3:
            return ArrayOf<Boolean08Array>(b, bits);
        case 4:
            return ArrayOf<Boolean16Array>(b, bits);
        case 5:
            return ArrayOf<Boolean32Array>(b, bits);
        case 6:
        case 7:
        case 8:
            return UnsignedArray(b, Pick(3));
        case 9:
            return ArrayOf<Sint08Array>(b, bits);
        case 10:
            return ArrayOf<Sint16Array>(b, bits);
        case 11:
            return ArrayOf<Sint32Array>(b, bits);
        case 12:
            return ArrayOf<Float32Array>(b, real);
        case 13:
            return ArrayOf<Float64Array>(b, real);
        default:
            return ArrayOf<Float80Array>(b, real);
        }
    }

    // The width is an index and not a number of bytes: 0 is 8 bits, 1 is 16 bits, and other
    // numbers give 32 bits.
    SimpleArray* UnsignedArray(Blob* b, int width)
    {
        auto bits = [this] { return Any32(); };
        if (width == 0) {
            return ArrayOf<Uint08Array>(b, bits);
        }
        if (width == 1) {
            return ArrayOf<Uint16Array>(b, bits);
        }
        return ArrayOf<Uint32Array>(b, bits);
    }

    // Index 2 yields a Uint32Array, which makes the downcast valid. The reader refuses calendar
    // days of 16 bits, so the width must not be random here.
    Uint32Array* Days(Blob* b) { return static_cast<Uint32Array*>(UnsignedArray(b, 2)); }

    // ScalarArrayOfKind creates only the three character array classes, so the cast to their base
    // holds.
    CharArrayBase* String(Blob* b) { return static_cast<CharArrayBase*>(ScalarArrayOfKind(b, Pick(3))); }

    SimpleArray* ScalarArrayOfKind(Blob* b, int which)
    {
        auto letter = [this] { return 'a' + Pick(26); };
        if (which == 0) {
            return ArrayOf<Char08Array>(b, letter);
        }
        if (which == 1) {
            return ArrayOf<Char16Array>(b, letter);
        }
        return ArrayOf<Char32Array>(b, letter);
    }

    // An event accepts a handle either as a plain unsigned number or as an extended handle
    // structure, and both are produced, the latter with and without text.
    PICType* Handle(Blob* b)
    {
        if (Pick(2) == 0) {
            return U(b, Number());
        }
        return new (b) ExtendedHandleType(Number(), QOString(Pick(2) == 0 ? "" : "PLC1"), b);
    }

    DateType* Date(Blob* b) { return new (b) DateType(U(b, Number()), U(b, Number()), U(b, Number()), b); }

    // The kind is the generator's own index and not the kind number of the stream: a list is 4
    // here but 5 there. StructureArray passes the same indexes, so the two have to change
    // together. Members that may be any value get depth - 1, which bounds the recursion.
    PICType* Structure(Blob* b, int kind, int depth)
    {
        switch (kind) {
        case 0:
            if (Pick(2) == 0) {
                return new (b) AlarmType(U(b, Number()), U(b, Number()), U(b, Number()), b);
            }
            return new (b) AlarmType(U(b, Number()), U(b, Number()), U(b, Number()), U(b, Number()), b);
        case 1:
            return new (b) EventType(U(b, Number()), U(b, Number()), Handle(b), Value(b, depth - 1), Handle(b),
                                     Value(b, depth - 1), b);
        case 2:
            if (Pick(2) == 0) {
                return new (b) ExceptionType(U(b, Number()), Value(b, depth - 1), b);
            }
            return new (b) ExceptionType(U(b, Number()), Value(b, depth - 1), String(b), b);
        case 3:
            if (Pick(2) == 0) {
                return new (b) ExtendedHandleType(Number(), QOString("N"), b);
            }
            // Uses the constructor that takes an unsigned value object instead of a number with
            // text, so that both ways of building the handle are encoded.
            return new (b) ExtendedHandleType(*U(b, Number()), b);
        case 4: {
            PICTypeList* list = ListOf(b, {});
            for (int n = Pick(4); n > 0; --n) {
                list->Append(Value(b, depth - 1));
            }
            return list;
        }
        case 5: {
            PICTypeContainer* values = Values(b, {});
            for (int n = Pick(9); n > 0; --n) {
                // One value in three may be of any class; the rest are plain numbers.
                values->Append(Pick(3) == 0 ? Value(b, depth - 1) : Numeric(b));
            }
            // Numeric returns PICType*, so this unchecked cast relies on each class it creates
            // deriving from NumericType. A case added there has to keep to that.
            return new (b) LogRecordType(U(b, Number()), static_cast<NumericType*>(Numeric(b)), values, b);
        }
        case 6:
            return new (b) MethodSecurityType(U(b, Number()), U(b, Number()), b);
        case 7:
            return new (b) RangeType(Number(), Number(), b);
        case 8:
            return new (b) WaveformType(static_cast<NumericType*>(Numeric(b)), static_cast<NumericType*>(Numeric(b)),
                                        static_cast<NumericType*>(Numeric(b)), static_cast<NumericType*>(Numeric(b)),
                                        ScalarArray(b), b);
        case 9:
            return Date(b);
        case 10:
            return new (b) CalendarType(Date(b), Days(b), b);
        case 11:
            return new (b) ProfileType(Days(b), Days(b), b);
        case 12: {
            auto* strings = new (b) StringArrayType(b);
            for (int n = Pick(4); n > 0; --n) {
                strings->Append(String(b));
            }
            return strings;
        }
        default: {
            auto* arrays = new (b) UnsignedArrayArrayType(b);
            for (int n = Pick(4); n > 0; --n) {
                arrays->Append(UnsignedArray(b, Pick(3)));
            }
            return arrays;
        }
        }
    }

    // T has to be the class that Structure creates for this kind. Structure returns PICType*, so
    // the compiler does not check the pairing.
    template <class T>
    PICType* StructureArrayOf(Blob* b, int kind, int depth)
    {
        auto* array = new (b) PICStrucArray<T>(b);
        for (int n = Pick(4); n > 0; --n) {
            array->Append(Structure(b, kind, depth));
        }
        return array;
    }

    PICType* StructureArray(Blob* b, int depth)
    {
        // Thirteen of the fourteen kinds are used. Index 2, the exception, is skipped because the
        // stream has no array of exceptions: "87 F9" is a syntax error.
        switch (Pick(13)) {
        case 0:
            return StructureArrayOf<AlarmType>(b, 0, depth);
        case 1:
            return StructureArrayOf<EventType>(b, 1, depth);
        case 2:
            return StructureArrayOf<ExtendedHandleType>(b, 3, depth);
        case 3:
            return StructureArrayOf<PICTypeList>(b, 4, depth);
        case 4:
            return StructureArrayOf<LogRecordType>(b, 5, depth);
        case 5:
            return StructureArrayOf<MethodSecurityType>(b, 6, depth);
        case 6:
            return StructureArrayOf<RangeType>(b, 7, depth);
        case 7:
            return StructureArrayOf<WaveformType>(b, 8, depth);
        case 8:
            return StructureArrayOf<DateType>(b, 9, depth);
        case 9:
            return StructureArrayOf<CalendarType>(b, 10, depth);
        case 10:
            return StructureArrayOf<ProfileType>(b, 11, depth);
        case 11:
            return StructureArrayOf<StringArrayType>(b, 12, depth);
        default:
            return StructureArrayOf<UnsignedArrayArrayType>(b, 13, depth);
        }
    }

    PICType* Value(Blob* b, int depth)
    {
        // At depth 0 only numbers, markers and scalar arrays can be picked, which ends the
        // recursion. Structures and their arrays become possible from depth 1.
        const int category = depth <= 0 ? Pick(3) : Pick(5);
        switch (category) {
        case 0:
            return Numeric(b);
        case 1:
            // The cast gives both branches of the conditional one common type, since pointers to
            // two different classes would not convert to each other.
            return Pick(2) == 0 ? static_cast<PICType*>(new (b) VoidType(b)) : new (b) DeltaType(b);
        case 2:
            return ScalarArray(b);
        case 3:
            return Structure(b, Pick(14), depth);
        default:
            return StructureArray(b, depth);
        }
    }

    std::mt19937 random_;
};

// Encodes 300 generated streams, decodes them and demands an equal value and identical bytes on
// encoding again. The second check also catches a change of form that Equals might accept.
TEST(DecodeRoundTrip, GeneratedValuesComeBackEqual)
{
    ValueGenerator generator(20240601);
    for (int i = 0; i < 300; ++i) {
        // A new source blob per round releases the memory of the previous stream.
        RegisteredMemoryBlob source;
        PICType* original = generator.Stream(&source);
        const std::vector<uint8_t> bytes = EncodeAll(*original);
        RegisteredMemoryBlob* arena = nullptr;
        PICType* decoded = nullptr;
        try {
            decoded = DecodeValue(bytes.data(), static_cast<uint32_t>(bytes.size()), arena);
        } catch (PICErrors e) {
            // FAIL returns from the test, so decoded is set whenever the checks below are reached.
            // The bytes are printed so that the stream can be replayed by itself.
            FAIL() << "stream " << i << " error " << e << ": " << Hex(bytes);
        }
        std::unique_ptr<RegisteredMemoryBlob> owner(arena);
        EXPECT_TRUE(decoded->Equals(*original)) << "stream " << i << ": " << Hex(bytes);
        EXPECT_EQ(Hex(EncodeAll(*decoded)), Hex(bytes)) << "stream " << i;
    }
}

// ---------------------------------------------------------------------------------------
// Step trace

class TraceTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // A null value removes the variable. The reader has to be initialised again afterwards to
        // pick that up, or the trace would stay on for later tests.
        SetEnvironmentVariableA("YYDEBUG", nullptr);
        InitializeValueReader();
    }

    // Decodes the hex text while standard output is captured and returns what was printed. The
    // trace switch must be set beforehand, by setting YYDEBUG and then calling
    // InitializeValueReader.
    std::string TraceOf(const std::string& hex)
    {
        const std::vector<uint8_t> bytes = Bytes(hex);
        ::testing::internal::CaptureStdout();
        RegisteredMemoryBlob arena;
        PICType* result = nullptr;
        DecodeStream(bytes.data(), bytes.size(), result, &arena);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(TraceTest, SwitchFollowsTheFirstCharacterOfYYDEBUG)
{
    const struct
    {
        // Only the first character counts, in either case: "Yes" turns the trace on, while " y"
        // does not, because the leading space is not skipped. Null stands for an unset variable.
        const char* value;
        bool on;
    } cases[] = {{"y", true}, {"Yes", true}, {"n", false}, {"", false}, {" y", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SetEnvironmentVariableA("YYDEBUG", c.value);
        InitializeValueReader();
        EXPECT_EQ(ValueReaderTraceOn(), c.on) << (c.value ? c.value : "(unset)");
        // Checks the effect as well as the flag: with the switch off, decoding must print nothing
        // at all.
        EXPECT_EQ(!TraceOf("62 12 34").empty(), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(TraceTest, PrintsEveryStepInItsLineFormat)
{
    SetEnvironmentVariableA("YYDEBUG", "Y");
    InitializeValueReader();
    const std::string trace = TraceOf("62 12 34");
    // A selection of the steps for one unsigned number, in the order in which they must appear;
    // other output may stand between them. Entries that end in an open bracket leave the number
    // after it unchecked.
    const char* const lines[] = {
        "reduce lex_state_a :\n 0 (1), pops 0 (",
        "goto lex_state_a\n 171 (2)\n",
        "read UNSIGNED_KEY (6)\n",
        "state 171 (2), char UNSIGNED_KEY (6)\n",
        "shift UNSIGNED_KEY 6 (3)\n",
        "goto lex_state_b\n 172 (4)\n",
        "read UNQUALIFIED_VALUE (23)\n",
        "shift UNQUALIFIED_VALUE 23 (5)\n",
        "reduce unqualified_value_sub : lex_state_b UNQUALIFIED_VALUE\n 6 (3), pops 2 (",
        "reduce unsigned_val : UNSIGNED_KEY unqualified_value_sub\n 171 (2), pops 2 (",
        "goto unsigned_val\n 115 (3)\n",
        "read END_OF_STREAM (0)\n",
        "reduce translation_unit : lex_state_a translation_unit_factor_2\n 0 (1), pops 2 (0)\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // Searching from the previous match enforces the order. A line that occurs only earlier in
        // the trace counts as missing, and the whole trace is printed then.
        const size_t found = trace.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n--- in ---\n" << trace;
        at = found;
    }
}

} // namespace
