/*
 * Pins the bytes and error numbers that the value write primitives produce. The main table pairs a
 * sequence of write calls with a buffer capacity; each row runs on a freshly initialised buffer,
 * and the test compares the thrown error, the completed bytes and a guard byte past the area.
 * Because the writers pack half bytes, many rows start with a lone nibble so that what follows
 * straddles byte boundaries. Separate tests check element reversal against a plain loop, the
 * initial state of the buffer record, and the C++ type in which errors are thrown.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TypesTestSupport.h"
#include "kyr/typescpp/ValueWriteBuffer.h"

using namespace typestest;

namespace
{

using Steps = std::function<void(ValueWriteBuffer&)>;

struct PrimitiveCase
{
    // Becomes the test name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    Steps steps;
    size_t capacity;
    // Compared for failing rows too, which pins how much was written before the throw; a nibble
    // still waiting for its partner does not show up here.
    const char* bytes; // what stands in the area afterwards
    int error; // 0: no error
};

const PrimitiveCase kPrimitives[] = {
    {"byte_after_nibble",
     [](auto& b) {
         // The 5 waits as a high nibble, AB is split around it into 5A and a waiting B, and the
         // final 3 closes that as B3.
         PutNibble(b, 5);
         PutByte(b, 0xAB);
         PutNibble(b, 3);
     },
     8, "5A B3", 0},
    {"nibble_upper_bits_dropped",
     [](auto& b) {
         PutNibble(b, 0x1F);
         PutNibble(b, 0x2E);
     },
     8, "FE", 0},
    {"word16_after_nibble",
     [](auto& b) {
         PutNibble(b, 5);
         PutWord16(b, 0xABCD);
         PutNibble(b, 3);
     },
     8, "5A BC D3", 0},
    // One byte of room: the first byte goes out, the second fails.
    {"word16_one_byte_room", [](auto& b) { PutWord16(b, 0xABCD); }, 1, "AB", PIC_ERR_BUFFER_FULL},
    {"length_needs_pending", [](auto& b) { WriteLength(b, 1); }, 8, "", PIC_ERR_ALIGNMENT},
    {"length_nibble",
     [](auto& b) {
         // A length of 12 still sits in the nibble after the key; 13 puts D there and adds one
         // length byte, and 300 puts E there and adds four bytes, 00 00 01 2C.
         PutNibble(b, 6);
         WriteLength(b, 12);
     },
     8, "6C", 0},
    {"length_byte",
     [](auto& b) {
         PutNibble(b, 6);
         WriteLength(b, 13);
     },
     8, "6D 0D", 0},
    {"length_255",
     [](auto& b) {
         PutNibble(b, 6);
         WriteLength(b, 255);
     },
     8, "6D FF", 0},
    {"length_32",
     [](auto& b) {
         PutNibble(b, 6);
         WriteLength(b, 300);
     },
     8, "6E 00 00 01 2C", 0},
    {"count_13",
     [](auto& b) {
         // Counts have one more inline value than lengths: 13 is still the nibble D, 14 gives E
         // plus one byte, and 256 gives F plus four bytes.
         PutNibble(b, 0xA);
         WriteCount(b, 13);
     },
     8, "AD", 0},
    {"count_14",
     [](auto& b) {
         PutNibble(b, 0xA);
         WriteCount(b, 14);
     },
     8, "AE 0E", 0},
    {"count_256",
     [](auto& b) {
         PutNibble(b, 0xA);
         WriteCount(b, 256);
     },
     8, "AF 00 00 01 00", 0},
    {"count_max",
     [](auto& b) {
         PutNibble(b, 0xA);
         WriteCount(b, 0xFFFFFFFEu);
     },
     8, "AF FF FF FF FE", 0},
    {"count_unwritable", [](auto& b) { WriteCount(b, 0xFFFFFFFFu); }, 8, "", PIC_ERR_BAD_COUNT},
    {"method_0", [](auto& b) { WriteMethodWithValue(b, 0); }, 8, "", PIC_ERR_METHOD_ZERO},
    {"method_126", [](auto& b) { WriteMethodWithValue(b, 126); }, 8, "FE", 0},
    {"method_127", [](auto& b) { WriteMethodWithValue(b, 127); }, 8, "FF 80 7F", 0},
    {"method_200", [](auto& b) { WriteMethodWithValue(b, 200); }, 8, "FF 80 C8", 0},
    {"handle_fffe", [](auto& b) { WriteHandleNumber(b, 0xFFFE); }, 8, "FF FE", 0},
    {"handle_ffff", [](auto& b) { WriteHandleNumber(b, 0xFFFF); }, 8, "FF FF 00 00 FF FF", 0},
    {"handle_12345", [](auto& b) { WriteHandleNumber(b, 0x12345); }, 8, "FF FF 00 01 23 45", 0},
    {"handle_unwritable", [](auto& b) { WriteHandleNumber(b, 0xFFFFFFFFu); }, 8, "", PIC_ERR_HANDLE_UNWRITABLE},
    {"key_without_code", [](auto& b) { WriteKey(b, UNKNOWN_STRUCTURE_KEY); }, 8, "", PIC_ERR_NO_CODE},
    {"key_token_only", [](auto& b) { WriteKey(b, OBJECT_HANDLE); }, 8, "", PIC_ERR_NO_CODE},
    {"kind_without_code", [](auto& b) { WriteStructureKind(b, UNKNOWN_STRUCTURE_KEY); }, 8, "", PIC_ERR_NO_CODE},
    {"kind_string_array",
     [](auto& b) {
         // The structure key fills the high nibble with 7; this kind does not fit the low one, so
         // F stands there and 05 follows.
         WriteKey(b, STRUCTURE_KEY);
         WriteStructureKind(b, STRING_ARRAY_KEY);
     },
     8, "7F 05", 0},
    {"kind_reserved",
     [](auto& b) {
         WriteKey(b, STRUCTURE_KEY);
         WriteStructureKind(b, RESERVED1);
     },
     8, "76", 0},
    {"two_byte_keys",
     [](auto& b) {
         WriteKey(b, COMPLEX_ARRAY_KEY);
         WriteKey(b, FIXED_POINT_ARRAY_KEY);
         WriteKey(b, DELTA_KEY);
     },
     8, "FF 00 FF 01 FF 02", 0},
    {"byte_keys_after_nibble",
     [](auto& b) {
         PutNibble(b, 1);
         WriteKey(b, END_STRUCT);
         PutNibble(b, 0);
     },
     8, "1F 30", 0},
    {"nibble_and_byte",
     [](auto& b) {
         PutNibbleAndByte(b, 0xABC);
         PutNibble(b, 0);
     },
     8, "AB C0", 0},
    {"big_endian_offset",
     [](auto& b) {
         PutNibble(b, 1);
         PutBigEndian(b, 3, 0x123456);
         PutNibble(b, 7);
     },
     8, "11 23 45 67", 0},
    {"big_endian_none", [](auto& b) { PutBigEndian(b, 0, 0x123456); }, 8, "", 0},
    {"big_endian_four", [](auto& b) { PutBigEndian(b, 4, 0x89ABCDEF); }, 8, "89 AB CD EF", 0},
    {"big_endian_four_after_nibble",
     [](auto& b) {
         PutNibble(b, 5);
         PutBigEndian(b, 4, 0x89ABCDEF);
         PutNibble(b, 1);
     },
     8, "58 9A BC DE F1", 0},
    {"big_endian_one_after_nibble_keeps_low_byte",
     [](auto& b) {
         // Width 1 takes only the low byte 34 of 0x1234, which lands between the 5 and the 7 as 53
         // 47.
         PutNibble(b, 5);
         PutBigEndian(b, 1, 0x1234);
         PutNibble(b, 7);
     },
     8, "53 47", 0},
    // Two bytes of room for three: as far as it goes, then the failure.
    {"big_endian_short_room", [](auto& b) { PutBigEndian(b, 3, 0x123456); }, 2, "12 34", PIC_ERR_BUFFER_FULL},
    {"reversed",
     [](auto& b) {
         // On a little-endian machine v lies in memory as 04 03 02 01, so the reversed copy comes
         // out most significant byte first.
         const uint32_t v = 0x01020304;
         PutReversedBytes(b, &v, 4);
     },
     8, "01 02 03 04", 0},
    {"array_elements",
     [](auto& b) {
         const uint16_t e[] = {1, 0x203};
         // The 2 plays the count nibble; PutArrayElements fills the other half with the byte
         // length, 2 * 2 = 4, giving 24 before the elements.
         PutNibble(b, 2);
         PutArrayElements(b, e, 2, 2);
     },
     8, "24 00 01 02 03", 0},
    {"unsigned_minimal", [](auto& b) { WriteUnsignedValue(b, 0x10000); }, 8, "63 01 00 00", 0},
    {"char_minimal", [](auto& b) { WriteCharValue(b, 0x41); }, 8, "11 41", 0},
    {"fixed_small", [](auto& b) { WriteFixedPointValue(b, 0, 0x7FFFFFFF); }, 8, "54 7F FF FF FF", 0},
    {"fixed_negative_small", [](auto& b) { WriteFixedPointValue(b, 0xFFFFFFFFu, 0x80000000u); }, 8, "54 80 00 00 00",
     0},
    {"fixed_needs_high", [](auto& b) { WriteFixedPointValue(b, 0xFFFFFFFFu, 0x7FFFFFFFu); }, 12,
     "58 FF FF FF FF 7F FF FF FF", 0},
    {"fixed_high_word", [](auto& b) { WriteFixedPointValue(b, 1, 0); }, 12, "58 00 00 00 01 00 00 00 00", 0},
    // A key nibble that completes a byte leaves no nibble for the size.
    {"fixed_misaligned",
     [](auto& b) {
         PutNibble(b, 1);
         WriteFixedPointValue(b, 0, 0);
     },
     8, "15", PIC_ERR_ALIGNMENT},
    {"float_misaligned",
     [](auto& b) {
         const float f = 1;
         PutNibble(b, 1);
         // This key is a single nibble, 3, so it closes 13 and leaves no open nibble where the
         // body puts its size.
         WriteKey(b, FLOAT_KEY);
         WriteFloatBody(b, &f, 4);
     },
     8, "13", PIC_ERR_ALIGNMENT},
    // Space: a first nibble is never checked, every completed byte is.
    {"first_nibble_unchecked", [](auto& b) { PutNibble(b, 1); }, 0, "", 0},
    {"second_nibble_checked",
     [](auto& b) {
         PutNibble(b, 1);
         PutNibble(b, 2);
     },
     0, "", PIC_ERR_BUFFER_FULL},
    {"byte_checked_first",
     [](auto& b) {
         PutNibble(b, 1);
         PutByte(b, 0x23);
     },
     0, "", PIC_ERR_BUFFER_FULL},
    {"full_after_two", [](auto& b) { WriteUnsignedValue(b, 0x1234); }, 2, "62 12", PIC_ERR_BUFFER_FULL},
    {"fits_in_three", [](auto& b) { WriteUnsignedValue(b, 0x1234); }, 3, "62 12 34", 0},
};

class PrimitiveTest : public ::testing::TestWithParam<PrimitiveCase>
{
};

TEST_P(PrimitiveTest, WritesExactBytes)
{
    const PrimitiveCase& c = GetParam();
    // A guard byte past the area shows that nothing is written beyond its end.
    std::vector<uint8_t> area(c.capacity + 1, 0xEE);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), c.capacity);
    EXPECT_EQ(ErrorOf([&] { c.steps(buffer); }), c.error);
    EXPECT_EQ(area[c.capacity], 0xEE);
    EXPECT_LE(buffer.cursor, buffer.end);
    area.resize(buffer.Length());
    EXPECT_EQ(Hex(area), c.bytes);
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PrimitiveCase; failures then show the label instead of raw bytes.
void PrintTo(const PrimitiveCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Writer, PrimitiveTest, ::testing::ValuesIn(kPrimitives),
                         [](const auto& info) { return std::string(info.param.label); });

// Element copies around the sizes where whole 128-byte blocks take over from single
// elements, against a byte-wise reversal.
struct ReversalCase
{
    uint32_t width;
    size_t count;
};

class ReversalTest : public ::testing::TestWithParam<ReversalCase>
{
};

TEST_P(ReversalTest, ReversesEachElement)
{
    const ReversalCase c = GetParam();
    // The extra leading byte makes room for the offset of 1 and keeps the vector non-empty when
    // count is 0.
    std::vector<uint8_t> in(c.count * c.width + 1);
    for (size_t i = 0; i < in.size(); ++i) {
        // Since 7 is odd, the pattern repeats only after 256 bytes, so a byte taken from the wrong
        // place nearby shows up.
        in[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Unaligned on both sides, as array bodies are behind their headers.
    std::vector<uint8_t> expected(in.size(), 0xEE);
    for (size_t e = 0; e < c.count; ++e) {
        for (uint32_t b = 0; b < c.width; ++b) {
            expected[1 + e * c.width + b] = in[1 + e * c.width + c.width - 1 - b];
        }
    }
    std::vector<uint8_t> out(in.size(), 0xEE);
    CopyReversedElements(out.data() + 1, in.data() + 1, c.count, c.width);
    // Byte 0 takes part as well: it must still be 0xEE, so a write just before the start of the
    // output would fail here.
    EXPECT_EQ(out, expected);
}

void PrintTo(const ReversalCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.count;
}

std::vector<ReversalCase> ReversalCases()
{
    std::vector<ReversalCase> cases;
    for (uint32_t width : {1u, 2u, 3u, 4u, 8u, 10u}) {
        // A 128-byte block holds 32 elements of width 4 and 16 of width 8, hence the counts one
        // below, at and one above those; 64 and 65 serve width 2, and 200 takes width 1 past a
        // block.
        for (size_t count : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u, 200u}) {
            cases.push_back({width, count});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Writer, ReversalTest, ::testing::ValuesIn(ReversalCases()), [](const auto& info) {
    return "w" + std::to_string(info.param.width) + "_n" + std::to_string(info.param.count);
});

TEST(ValueWriteBufferInit, ClearsTheRecord)
{
    uint8_t area[4];
    ValueWriteBuffer buffer;
    // Filling the record with a nonzero pattern first makes sure the zero fields checked below
    // come from the init call and not from lucky stack contents.
    std::memset(&buffer, 0x5A, sizeof buffer);
    InitValueWriteBuffer(buffer, area, sizeof area);
    EXPECT_EQ(buffer.start, area);
    EXPECT_EQ(buffer.cursor, area);
    EXPECT_EQ(buffer.end, area + 4);
    EXPECT_FALSE(buffer.half);
    EXPECT_EQ(buffer.pending, 0);
    EXPECT_EQ(buffer.scanState, 0);
}

TEST(PICErrorsTest, ThrownAsTheEnumerationType)
{
    uint8_t area[1];
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area, 0);
    bool caught = false;
    try {
        PutByte(buffer, 1);
    } catch (PICErrors error) {
        caught = error == PIC_ERR_BUFFER_FULL;
    } catch (int) {
        // Handlers match on type and a thrown enumeration is not converted to int, so this one
        // runs only for a real int.
        ADD_FAILURE() << "thrown as a plain int";
    }
    EXPECT_TRUE(caught);
}

} // namespace
