/*
 * Checks complete values as they come out of the encoder: exact bytes, reported lengths, error
 * numbers and who owns the resulting block. One table of values runs through EncodeValue twice,
 * first into a caller's array and then with a null pointer and size 0, where the encoder hands
 * back a block the test must release with std::free. A probe value records the capacities offered
 * by EncodedValueLength, and the remaining tests cover size limits, foreign exceptions, failed
 * allocation and the rewrapping done by write. Values are built on the fixture's blob, so the wire
 * table holds functions that make them rather than the values themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "kyr/typescpp/ValueWriter.h"
#include "tools/utils/QOXmsg.h"

using namespace codectest;
using typestest::Hex;

namespace
{

using Make = std::function<PICType*(Blob*)>;

struct WireCase
{
    const char* label;
    Make make;
    std::string bytes; // the whole encoding, or its start when `prefix`
    // When nonzero, both tests stop after checking the error, and `bytes` is not compared.
    int error; // the PICErrors number; 0 for none
    bool prefix = false;
};

// A body that writes a length right after a byte key, which leaves no key nibble for it.
class MisalignedValue : public PICType
{
public:
    explicit MisalignedValue(RegisteredMemoryBlob* blob) : PICType(blob) {}
    void WriteBinary(ValueWriteBuffer& buffer) const override
    {
        WriteKey(buffer, CHAR_ARRAY_KEY);
        WriteLength(buffer, 1);
    }
    void PrintIndented(std::ostream&, const char*) const override {}
    PICType* CopyToBlob(RegisteredMemoryBlob*) const override { return nullptr; }
    bool Equals(const PICType&) const override { return false; }
};

// Twenty exceeds what a nibble can hold for both count and length, so the encoding has E plus 14
// for the count and D plus 14 for the length, packed after FA as E1 4D 14.
std::string TwentyChars()
{
    return "ABCDEFGHIJKLMNOPQRST";
}

// Unsigned numbers drop leading zero bytes, so 0 is the bare key 60, while signed ones keep at
// least one byte and room for the sign: -200 needs two bytes, FF 38, and 8388608 needs four
// because 80 00 00 in three would read as negative. A fixed point number takes 4 bytes when its
// low word alone, read as signed, gives the value: 0.5 fits, while 1.0 sets the top bit of that
// word and takes 8.
const WireCase kWire[] = {
    // Numbers and markers.
    {"unsigned_1234", [](Blob* b) { return U(b, 0x1234); }, "62 12 34", 0},
    {"unsigned_0", [](Blob* b) { return U(b, 0); }, "60", 0},
    {"unsigned_300", [](Blob* b) { return U(b, 300); }, "62 01 2C", 0},
    {"unsigned_3_bytes", [](Blob* b) { return U(b, 0x123456); }, "63 12 34 56", 0},
    {"unsigned_4_bytes", [](Blob* b) { return U(b, 0xFEDCBA98u); }, "64 FE DC BA 98", 0},
    {"char", [](Blob* b) { return new (b) CharType('A', b); }, "11 41", 0},
    {"signed_minus_1", [](Blob* b) { return S(b, -1); }, "41 FF", 0},
    {"signed_minus_200", [](Blob* b) { return S(b, -200); }, "42 FF 38", 0},
    {"signed_0", [](Blob* b) { return S(b, 0); }, "41 00", 0},
    {"signed_3_bytes", [](Blob* b) { return S(b, -8388608); }, "43 80 00 00", 0},
    {"signed_4_bytes", [](Blob* b) { return S(b, 8388608); }, "44 00 80 00 00", 0},
    {"float32_1", [](Blob* b) { return F32(b, 1.0f); }, "34 3F 80 00 00", 0},
    {"float64_1", [](Blob* b) { return F64(b, 1.0); }, "38 3F F0 00 00 00 00 00 00", 0},
    {"float80_as_double", [](Blob* b) { return new (b) Float80Type(b, -2.0); }, "38 C0 00 00 00 00 00 00 00", 0},
    {"fixed_half", [](Blob* b) { return new (b) FixedPointType(b, FixedPoint(0.5)); }, "54 40 00 00 00", 0},
    {"fixed_minus_half", [](Blob* b) { return new (b) FixedPointType(b, FixedPoint(-0.5)); }, "54 C0 00 00 00", 0},
    {"fixed_1", [](Blob* b) { return new (b) FixedPointType(b, FixedPoint(1.0)); }, "58 00 00 00 00 80 00 00 00", 0},
    {"boolean_true", [](Blob* b) { return new (b) BooleanType(7, b); }, "F2", 0},
    {"boolean_false", [](Blob* b) { return new (b) BooleanType(0, b); }, "F1", 0},
    {"void", [](Blob* b) { return new (b) VoidType(b); }, "F8", 0},
    {"delta", [](Blob* b) { return new (b) DeltaType(b); }, "FF 02", 0},
    // Scalar arrays.
    {"string_AB", [](Blob* b) { return Text(b, "AB"); }, "FA 22 41 42", 0},
    {"string_20", [](Blob* b) { return Text(b, TwentyChars()); },
     "FA E1 4D 14 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54", 0},
    {"string_20_begins", [](Blob* b) { return Text(b, TwentyChars()); }, "FA E1 4D 14", 0, true},
    {"string_with_zero", [](Blob* b) { return MakeStringValue(b, "A"); }, "FA 22 41 00", 0},
    {"uint16_123",
     [](Blob* b) {
         return Arr<Uint16Array>(b, {1, 2, 3});
     },
     "FE 36 00 01 00 02 00 03", 0},
    {"uint32", [](Blob* b) { return Arr<Uint32Array>(b, {0x01020304}); }, "FE 14 01 02 03 04", 0},
    {"sint08",
     [](Blob* b) {
         return Arr<Sint08Array>(b, {-1, 2});
     },
     "FD 22 FF 02", 0},
    {"boolean16", [](Blob* b) { return Arr<Boolean16Array>(b, {1}); }, "FB 12 00 01", 0},
    {"char32", [](Blob* b) { return Arr<Char32Array>(b, {0x41}); }, "FA 14 00 00 00 41", 0},
    {"float32_array", [](Blob* b) { return Arr<Float32Array>(b, {1.0f}); }, "FC 14 3F 80 00 00", 0},
    {"float64_array", [](Blob* b) { return Arr<Float64Array>(b, {1.0}); }, "FC 18 3F F0 00 00 00 00 00 00", 0},
    {"float80_array", [](Blob* b) { return Arr<Float80Array>(b, {1.0}); }, "FC 18 3F F0 00 00 00 00 00 00", 0},
    {"empty_float_array", [](Blob* b) { return Arr<Float64Array>(b, {}); }, "FC 00", 0},
    {"count_14", [](Blob* b) { return ArrOf<Uint08Array>(b, std::vector<uint8_t>(14, 9)); },
     "FE E0 ED 0E " + Repeat("09", 14), 0},
    {"count_256_length_512", [](Blob* b) { return ArrOf<Uint16Array>(b, std::vector<uint16_t>(256, 0x0102)); },
     "FE F0 00 00 10 0E 00 00 02 00 " + Repeat("01 02", 256), 0},
    // Structures and arrays of structures.
    {"range", [](Blob* b) { return new (b) RangeType(1, 2, b); }, "74 61 01 61 02 F3", 0},
    {"range_array",
     [](Blob* b) {
         // The array writes its kind once, as 84, where a lone range starts with 74; each element
         // then drops that key but keeps its own F3, and F9 closes the array.
         auto* array = new (b) PICStrucArray<RangeType>(b);
         array->Append(new (b) RangeType(1, 2, b));
         array->Append(new (b) RangeType(3, 4, b));
         return array;
     },
     "84 61 01 61 02 F3 61 03 61 04 F3 F9", 0},
    {"string_array_A",
     [](Blob* b) {
         auto* strings = new (b) StringArrayType(b);
         strings->Append(Text(b, "A"));
         return strings;
     },
     "7F 05 FA 11 41 F3", 0},
    {"unsigned_array_array",
     [](Blob* b) {
         // Array elements keep their full four bytes, so 5 becomes 00 00 00 05 here, whereas a
         // single unsigned value would be just 61 05.
         auto* arrays = new (b) UnsignedArrayArrayType(b);
         arrays->Append(Arr<Uint32Array>(b, {5}));
         return arrays;
     },
     "7F 06 FE 14 00 00 00 05 F3", 0},
    {"three_alarms",
     [](Blob* b) {
         auto* array = new (b) PICStrucArray<AlarmType>(b);
         for (uint32_t i = 1; i <= 3; ++i) {
             array->Append(new (b) AlarmType(U(b, i), U(b, 10 * i), U(b, 0), b));
         }
         return array;
     },
     "81 61 01 61 0A 60 F3 61 02 61 14 60 F3 61 03 61 1E 60 F3 F9", 0},
    {"empty_alarms", [](Blob* b) { return new (b) PICStrucArray<AlarmType>(b); }, "81 F9", 0},
    {"alarm_with_fourth", [](Blob* b) { return new (b) AlarmType(U(b, 1), U(b, 2), U(b, 3), U(b, 4), b); },
     "71 61 01 61 02 61 03 61 04 F3", 0},
    {"log_record",
     [](Blob* b) {
         // The nested results add no key or end marker of their own: 61 07 and 41 FF simply follow
         // the float, and F3 closes the record.
         return new (b) LogRecordType(U(b, 5), F64(b, 1.0), Values(b, {U(b, 7), S(b, -1)}), b);
     },
     "70 61 05 38 3F F0 00 00 00 00 00 00 61 07 41 FF F3", 0},
    {"list",
     [](Blob* b) {
         // A nested list, unlike nested results, keeps its 75 and its F3 even when empty, hence
         // the two F3 at the end.
         return ListOf(b, {U(b, 1), ListOf(b, {})});
     },
     "75 61 01 75 F3 F3", 0},
    {"exception_with_message", [](Blob* b) { return new (b) ExceptionType(U(b, 9), U(b, 1), Text(b, "E"), b); },
     "77 61 09 61 01 FA 11 45 F3", 0},
    {"exception_without_message",
     [](Blob* b) { return new (b) ExceptionType(U(b, 9), new (b) VoidType(b), nullptr, b); }, "77 61 09 F8 F3", 0},
    {"extended_handle_node", [](Blob* b) { return new (b) ExtendedHandleType(0x12u, QOString("N1"), b); },
     "73 61 12 FA 22 4E 31 F3", 0},
    {"extended_handle_alone", [](Blob* b) { return new (b) ExtendedHandleType(*U(b, 12), b); }, "73 61 0C F3", 0},
    {"method_security", [](Blob* b) { return new (b) MethodSecurityType(U(b, 1), U(b, 2), b); }, "79 61 01 61 02 F3",
     0},
    {"date", [](Blob* b) { return new (b) DateType(U(b, 1), U(b, 2), U(b, 3), b); }, "7A 61 01 61 02 61 03 F3", 0},
    {"calendar",
     [](Blob* b) {
         return new (b) CalendarType(new (b) DateType(U(b, 1), U(b, 2), U(b, 3), b), Arr<Uint32Array>(b, {7}), b);
     },
     "7B 7A 61 01 61 02 61 03 F3 FE 14 00 00 00 07 F3", 0},
    {"profile", [](Blob* b) { return new (b) ProfileType(Arr<Uint32Array>(b, {}), Arr<Uint32Array>(b, {1}), b); },
     "7C FE 00 FE 14 00 00 00 01 F3", 0},
    {"waveform",
     [](Blob* b) { return new (b) WaveformType(U(b, 1), U(b, 2), S(b, -3), U(b, 4), Arr<Uint08Array>(b, {5}), b); },
     "78 61 01 61 02 41 FD 61 04 FE 11 05 F3", 0},
    {"event",
     [](Blob* b) {
         return new (b) EventType(U(b, 1), U(b, 2), U(b, 3), new (b) VoidType(b),
                                  new (b) ExtendedHandleType(4u, QOString(""), b), U(b, 5), b);
     },
     "72 61 01 61 02 61 03 F8 73 61 04 FA 00 F3 61 05 F3", 0},
    // Programs and results streams.
    {"program_one_statement", [](Blob* b) { return ProgramOf(b, {Call(b, 0x0102, 5, U(b, 7))}); }, "F6 01 02 85 61 07",
     0},
    {"program_void_argument", [](Blob* b) { return ProgramOf(b, {Call(b, 0x0102, 5)}); }, "F6 01 02 05", 0},
    {"method_200_without", [](Blob* b) { return ProgramOf(b, {Call(b, 0x0102, 200)}); }, "F6 01 02 FF 00 C8", 0},
    {"method_200_with", [](Blob* b) { return ProgramOf(b, {Call(b, 0x0102, 200, U(b, 7))}); },
     "F6 01 02 FF 80 C8 61 07", 0},
    {"method_126_127",
     [](Blob* b) {
         // The top bit of the method byte says an argument follows, which leaves seven bits: 126
         // gives FE, but 127 would give FF, the escape, so it goes out as FF and then a word with
         // the same flag on top, 80 7F. Without an argument the flag is clear, as in FF 00 C8 for
         // method 200.
         return ProgramOf(b, {Call(b, 1, 126, U(b, 0)), Call(b, 1, 127, U(b, 0))});
     },
     "F6 00 01 FE 60 00 01 FF 80 7F 60", 0},
    {"handle_12345", [](Blob* b) { return ProgramOf(b, {Call(b, 0x12345, 5)}); }, "F6 FF FF 00 01 23 45", 0, true},
    {"empty_program", [](Blob* b) { return new (b) Program(b); }, "F6", 0},
    {"empty_results", [](Blob* b) { return Values(b, {}); }, "", 0},
    {"results",
     [](Blob* b) {
         // A results stream is just its values back to back, so an empty one encodes to no bytes.
         return Values(b, {U(b, 1), new (b) BooleanType(1, b)});
     },
     "61 01 F2", 0},
    // Values the format cannot carry.
    {"length_without_key_nibble", [](Blob* b) { return new (b) MisalignedValue(b); }, "FA", 7},
    {"statement_handle_ffffffff", [](Blob* b) { return ProgramOf(b, {Call(b, 0xFFFFFFFFu, 5)}); }, "F6", 16},
    {"unknown_structure_array", [](Blob* b) { return new (b) PICStrucArray<UnknownStructure>(b); }, "", 18},
    {"method_0_with_argument", [](Blob* b) { return ProgramOf(b, {Call(b, 1, 0, U(b, 1))}); }, "F6 00 01", 19},
    {"method_0_without", [](Blob* b) { return ProgramOf(b, {Call(b, 1, 0)}); }, "F6 00 01", 19},
    // The count is written before any element is read, so no storage is needed.
    {"count_ffffffff",
     [](Blob* b) { return new (b) Uint08Array(0xFFFFFFFFu, static_cast<uint8_t*>(b->Allocate(8)), b); }, "FE", 20},
};

// BlobTest already brings in the gtest fixture base, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class WireTest : public typestest::BlobTest, public ::testing::WithParamInterface<WireCase>
{
};

TEST_P(WireTest, EncodesExactBytes)
{
    const WireCase& c = GetParam();
    PICType* value = c.make(blob_);
    std::vector<uint8_t> area(8192);
    uint8_t* buffer = area.data();
    // A value the encoder must overwrite; if it did not, the resize below would produce far too
    // many bytes.
    uint32_t length = 0xDEAD;
    const int error = typestest::ErrorOf([&] { EncodeValue(*value, buffer, length, 8192); });
    EXPECT_EQ(error, c.error);
    if (c.error != 0) {
        return;
    }
    area.resize(length);
    std::string hex = Hex(area);
    if (c.prefix) {
        // Both strings are spaced hex text, so the cut is counted in characters, not in encoded
        // bytes.
        hex = hex.substr(0, c.bytes.size());
    }
    EXPECT_EQ(hex, c.bytes);
}

TEST_P(WireTest, ScratchModeGivesTheSameBytesOrError)
{
    const WireCase& c = GetParam();
    PICType* value = c.make(blob_);
    uint8_t* block = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(typestest::ErrorOf([&] { EncodeValue(*value, block, length, 0); }), c.error);
    if (c.error != 0) {
        EXPECT_EQ(block, nullptr);
        return;
    }
    ASSERT_NE(block, nullptr);
    std::string hex = Hex(std::vector<uint8_t>(block, block + length));
    std::free(block);
    if (c.prefix) {
        hex = hex.substr(0, c.bytes.size());
    }
    EXPECT_EQ(hex, c.bytes);
}

void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Values, WireTest, ::testing::ValuesIn(kWire),
                         [](const auto& info) { return std::string(info.param.label); });

// A value that records the capacity of every buffer it is written into.
class ProbeValue : public PICType
{
public:
    // The probe only borrows `tries`, which must outlive it; a nonzero `error` is thrown on every
    // write instead of producing bytes.
    ProbeValue(RegisteredMemoryBlob* blob, uint32_t bytes, std::vector<size_t>* tries, int error = 0)
        : PICType(blob), bytes_(bytes), tries_(tries), error_(error)
    {
    }
    QOString TypeName() const override { return "ProbeValue"; }
    void WriteBinary(ValueWriteBuffer& buffer) const override
    {
        // Recorded before anything can throw, so attempts that end in an error are counted too.
        tries_->push_back(static_cast<size_t>(buffer.end - buffer.start));
        if (error_ != 0) {
            throw static_cast<PICErrors>(error_);
        }
        for (uint32_t i = 0; i < bytes_; ++i) {
            PutByte(buffer, i & 0xFF);
        }
    }
    void PrintIndented(std::ostream&, const char*) const override {}
    PICType* CopyToBlob(RegisteredMemoryBlob*) const override { return nullptr; }
    bool Equals(const PICType&) const override { return false; }

private:
    uint32_t bytes_;
    std::vector<size_t>* tries_;
    int error_;
};

struct LengthCase
{
    const char* label;
    uint32_t bytes;
    // First capacity to try; 0 ends up as 1, since doubling 0 would get nowhere.
    uint32_t size;
    // Positive is an error expected from the size limit; negative makes the probe throw that
    // number, which must pass through, so -19 means 19 is both thrown and expected.
    int error;
    std::vector<size_t> tries;
};

class EncodedLengthTest : public typestest::BlobTest, public ::testing::WithParamInterface<LengthCase>
{
};

TEST_P(EncodedLengthTest, DoublesTheScratchUntilItFits)
{
    const LengthCase& c = GetParam();
    std::vector<size_t> tries;
    ProbeValue* probe = new (blob_) ProbeValue(blob_, c.bytes, &tries, c.error < 0 ? -c.error : 0);
    uint32_t length = 0;
    const int error = typestest::ErrorOf([&] { length = EncodedValueLength(*probe, c.size); });
    EXPECT_EQ(error, c.error < 0 ? -c.error : c.error);
    if (error == 0) {
        EXPECT_EQ(length, c.bytes);
    }
    EXPECT_EQ(tries, c.tries);
}

// Both ends are included when `to` is reached by doubling: 4 to 0x100000 gives 19 sizes. `from`
// must not be 0, or the loop would never end.
std::vector<size_t> Doublings(size_t from, size_t to)
{
    std::vector<size_t> sizes;
    for (size_t s = from; s <= to; s *= 2) {
        sizes.push_back(s);
    }
    return sizes;
}

// One megabyte, 0x100000 bytes, is the largest capacity tried. A larger starting size raises error
// 6 before the value is written even once, so its `tries` is empty, and a different error, here
// 19, ends the search without another doubling.
const LengthCase kLengths[] = {
    {"tries_4_8_16_32", 20, 4, 0, {4, 8, 16, 32}},
    {"fits_at_once", 20, 20, 0, {20}},
    {"exactly_1mb", 0x100000, 0x100000, 0, {0x100000}},
    {"over_1mb_at_once", 1, 0x100001, 6, {}},
    {"needs_more_than_1mb", 0x100001, 4, 6, Doublings(4, 0x100000)},
    {"size_0_starts_at_1", 3, 0, 0, {1, 2, 4}},
    {"other_errors_pass_at_once", 20, 4, -19, {4}},
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Writer, EncodedLengthTest, ::testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.label); });

class EncodeValueTest : public typestest::BlobTest
{
protected:
    // A string whose encoding is exactly `bytes` long (10 bytes of key, count, length).
    Char08Array* StringEncodingTo(uint32_t bytes)
    {
        // The 10 bytes are the key (1), a count nibble with 4 bytes and a length nibble with 4
        // bytes. That layout applies from a count of 256, so keep `bytes` at 266 or more; 4096
        // gives a count of 4086.
        const uint32_t count = bytes - 10;
        uint8_t* storage = static_cast<uint8_t*>(blob_->Allocate(count));
        std::memset(storage, 'x', count);
        return new (blob_) Char08Array(count, storage, blob_);
    }
};

TEST_F(EncodeValueTest, CallerBufferTooSmallThrowsAfterWhatFits)
{
    uint8_t area[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t* buffer = area;
    uint32_t length = 0;
    // With room for 2, the 62 and 12 are stored and the 34 fails, so the third byte keeps its
    // 0xEE.
    EXPECT_EQ(typestest::ErrorOf([&] { EncodeValue(*U(blob_, 0x1234), buffer, length, 2); }), 6);
    EXPECT_EQ(Hex({area[0], area[1], area[2]}), "62 12 EE");
    EXPECT_EQ(typestest::ErrorOf([&] { EncodeValue(*U(blob_, 0x1234), buffer, length, 3); }), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(buffer, area);
}

TEST_F(EncodeValueTest, ScratchModeCapsAtOneMegabyte)
{
    const struct
    {
        uint32_t bytes;
        int error;
    } cases[] = {{kMaxScratchEncoding, 0}, {kMaxScratchEncoding + 1, 6}, {4096, 0}, {4097, 0}};
    for (const auto& c : cases) {
        Char08Array* value = StringEncodingTo(c.bytes);
        uint8_t* block = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(typestest::ErrorOf([&] { EncodeValue(*value, block, length, 0); }), c.error) << c.bytes;
        if (c.error != 0) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(length, c.bytes);
        // FA is the key, F0 is the count marker F with the top nibble of the four-byte count,
        // which is 0 at these sizes, and 78 is the last 'x'.
        EXPECT_EQ(Hex({block[0], block[1], block[length - 1]}), "FA F0 78");
        std::free(block);
    }
}

TEST_F(EncodeValueTest, EmptyEncodingStillGivesABlock)
{
    uint8_t* block = nullptr;
    uint32_t length = 99;
    EncodeValue(*Values(blob_, {}), block, length, 0);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(length, 0u);
    // A non-null block belongs to the caller even when it holds no bytes.
    std::free(block);
}

TEST_F(EncodeValueTest, ValueExceptionsLeaveThePointerNull)
{
    // A program cannot be an argument: the invocation refuses to write it.
    Program* inner = ProgramOf(blob_, {});
    Program* outer = ProgramOf(blob_, {Call(blob_, 1, 2, inner)});
    uint8_t* block = nullptr;
    uint32_t length = 0;
    // The refusal is a QOXmsg and not a PICErrors number, so this shows that foreign exceptions
    // travel out of scratch mode with their text intact.
    EXPECT_EQ(typestest::TextOf<QOXmsg>([&] { EncodeValue(*outer, block, length, 0); }), "CantWriteProgram picstmt ");
    EXPECT_EQ(block, nullptr);
}

struct FailingAllocator
{
    // Number of calls still allowed to succeed. It is static because the hook takes a plain
    // function pointer, which cannot carry state, and it runs below 0 once calls fail, so set it
    // before each use.
    static inline int succeed = 0;
    static void* Allocate(void* block, size_t size)
    {
        if (succeed-- > 0) {
            // realloc with a null block acts as malloc, and its result suits the std::free that
            // the tests use.
            return std::realloc(block, size);
        }
        return nullptr;
    }
};

TEST_F(EncodeValueTest, ScratchThatCannotBeHadThrowsWin32Exception)
{
    // With 0 the very first request fails and with 1 a later one does; both must name the same
    // 1048576 bytes.
    for (int successes : {0, 1}) {
        FailingAllocator::succeed = successes;
        auto previous = valuewriter_testing::SetScratchAllocator(&FailingAllocator::Allocate);
        uint8_t* block = nullptr;
        uint32_t length = 0;
        DWORD code = 0;
        std::string text;
        try {
            EncodeValue(*StringEncodingTo(10000), block, length, 0);
        } catch (const Win32::Exception& e) {
            code = e.Code();
            text = std::string(e.Text().View());
        }
        valuewriter_testing::SetScratchAllocator(previous);
        EXPECT_EQ(code, 8u) << successes;
        EXPECT_EQ(text, "VirtualAlloc failure (8) - '" + std::string(Win32ErrorText(8).View()) +
                            "' when attempting to allocate 1048576 bytes.");
        EXPECT_EQ(block, nullptr);
    }
}

TEST_F(EncodeValueTest, WriteTurnsNumbersIntoParseErrors)
{
    uint8_t area[8];
    ValueWriteBuffer buffer;
    // Room for the 62 alone, so the next byte fails with error 6, which write turns into a
    // ParseError carrying the number in its text.
    InitValueWriteBuffer(buffer, area, 1);
    EXPECT_EQ(typestest::TextOf<PICType::ParseError>([&] { U(blob_, 0x1234)->write(buffer); }),
              "Parse Error Caught parse error 6 during PICType::write");
    // Starting over rewinds the buffer and gives it the full 8 bytes, so error 18 cannot be masked
    // by a full buffer.
    InitValueWriteBuffer(buffer, area, sizeof area);
    EXPECT_EQ(typestest::TextOf<PICType::ParseError>(
                  [&] { (new (blob_) PICStrucArray<UnknownStructure>(blob_))->write(buffer); }),
              "Parse Error Caught parse error 18 during PICType::write");
}

} // namespace
