/*
 * Checks the translation between a ModbusPdu and the bytes of a Modbus message, along with the
 * big-endian buffer routines and the CRC. Two tables drive most of it: one encodes a filled PDU
 * into a buffer of limited capacity, the other decodes a reply into a PDU whose values point at a
 * caller-owned work array. Both place a marker just past the permitted space to catch overruns.
 * Encoding may change the PDU and its values, so the tests also compare what is left in them
 * afterwards.
 */
#include "meterbridge/xl/ModbusPdu.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Comparing text rather than vectors makes a failure readable; every byte gives two digits and a
// space, so 0x0A becomes "0A ".
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

struct EncodeCase
{
    const char* name;
    // Low bits pick the kind of request: 0 read, 1 write, 2 diagnostics, 3 file record, 4
    // scattered read, 5 function 101. With 9 the caller's functionCode is kept, and codes 0, 7 and
    // 102 are refused.
    uint32_t flags;
    uint8_t functionCode; // as the caller sets it
    // For plain reads this selects the function: tables 0, 1, 3 and 4 give functions 1, 2, 4 and
    // 3. Writes accept only 0 and 4 among the tables tried. A scattered read sends just the low
    // byte, 0x117 going out as 17.
    uint16_t table;
    uint16_t start;
    uint16_t count;
    // Only the low 16 bits are sent: 0x10001 goes out as 00 01.
    uint32_t record;
    // Coil writes pack these lowest bit first, any nonzero value counting as on: 1, 0, 1 becomes
    // 0x05, and a 7 in eighth place sets 0x80. A scattered read lists its registers here, and
    // function 101 sends the second word before the first.
    std::vector<uint16_t> values;
    // Running out of room gives -3 but keeps what was already written: with capacity 3, a read
    // leaves 03 00 00. Packed coil bytes go in together or not at all, so nine coils at capacity 7
    // stop after six bytes although one more would fit.
    uint32_t capacity;
    int result;
    Bytes bytes; // written, whatever the result
    // Chosen before the first byte is stored, so even a buffer of capacity 0 leaves it set.
    uint8_t functionAfter;
    // W is added except for multiple-coil writes and refused tables. S is dropped when a plain
    // read asks for two registers.
    uint32_t flagsAfter;
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodePdu : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(EncodePdu, WritesBytesAndAdjustsPdu)
{
    const EncodeCase& c = GetParam();
    // The encoder can write through pdu.values, and the table row is const, so it works on a copy.
    std::vector<uint16_t> values = c.values;
    ModbusPdu pdu;
    pdu.flags = c.flags;
    pdu.functionCode = c.functionCode;
    pdu.table = c.table;
    pdu.start = c.start;
    pdu.count = c.count;
    pdu.record = c.record;
    pdu.values = values.empty() ? nullptr : values.data();
    pdu.valueCapacity = uint16_t(values.size());
    // The extra byte is a marker that must survive, since the buffer is told only c.capacity.
    Bytes out(c.capacity + 1, 0xEE);
    ByteBuffer buffer{c.capacity, 0, out.data()};
    EXPECT_EQ(EncodeModbusPdu(buffer, pdu), c.result);
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + buffer.position)), Hex(c.bytes));
    EXPECT_EQ(out[c.capacity], 0xEE) << "written past the capacity";
    EXPECT_EQ(pdu.functionCode, c.functionAfter);
    EXPECT_EQ(pdu.flags, c.flagsAfter);
}

// Builds the expected write of registers 0 to count - 1, each holding its own number. The byte
// count is a single byte, so 127 registers (254 bytes) is the most it can express; the rows for
// 128 and 256 expect a refusal instead.
Bytes Function16(uint16_t count)
{
    Bytes bytes{0x10, 0x00, 0x00, uint8_t(count >> 8), uint8_t(count), uint8_t(2 * count)};
    for (uint16_t i = 0; i < count; ++i) {
        bytes.push_back(0);
        bytes.push_back(uint8_t(i));
    }
    return bytes;
}

std::vector<uint16_t> Counting(uint16_t count)
{
    std::vector<uint16_t> values(count);
    for (uint16_t i = 0; i < count; ++i) {
        values[i] = i;
    }
    return values;
}

constexpr uint32_t W = kModbusWordValues;
constexpr uint32_t S = kModbusSingleRegister;

const EncodeCase kEncodeCases[] = {
    {"ReadHolding", 0, 0, 4, 0, 10, 0, {}, 256, 1, {0x03, 0x00, 0x00, 0x00, 0x0A}, 3, W},
    {"ReadCoils", 0, 0, 0, 5, 3, 0, {}, 256, 1, {0x01, 0x00, 0x05, 0x00, 0x03}, 1, W},
    {"ReadDiscreteInputs", 0, 0, 1, 0x1234, 1, 0, {}, 256, 1, {0x02, 0x12, 0x34, 0x00, 0x01}, 2, W},
    {"ReadInputRegistersClearsSingleBit", S, 0, 3, 1, 2, 0, {}, 256, 1, {0x04, 0x00, 0x01, 0x00, 0x02}, 4, W},
    {"ReadTable2", 0, 0, 2, 0, 1, 0, {}, 256, -3, {}, 0, 0},
    {"WriteTable1", 1, 0, 1, 0, 1, 0, {1}, 256, -3, {}, 0, 1},
    {"WriteTable3", 1, 0, 3, 0, 1, 0, {1}, 256, -3, {}, 0, 1},
    {"CoilWrite101", 1, 0, 0, 256, 3, 0, {1, 0, 1}, 256, 1, {0x0F, 0x01, 0x00, 0x00, 0x03, 0x01, 0x05}, 15, 1},
    {"CoilWriteNineCoils",
     1,
     0,
     0,
     0,
     9,
     0,
     {0, 0, 0, 0, 0, 0, 0, 7, 1},
     256,
     1,
     {0x0F, 0x00, 0x00, 0x00, 0x09, 0x02, 0x80, 0x01},
     15,
     1},
    {"SingleCoilOn", 1 | S, 0, 0, 7, 1, 0, {1}, 256, 1, {0x05, 0x00, 0x07, 0xFF, 0x00}, 5, 1 | S | W},
    {"SingleCoilOff", 1 | S, 0, 0, 7, 1, 0, {0}, 256, 1, {0x05, 0x00, 0x07, 0x00, 0x00}, 5, 1 | S | W},
    {"SingleRegister", 1 | S, 0, 4, 16, 1, 0, {0x1234}, 256, 1, {0x06, 0x00, 0x10, 0x12, 0x34}, 6, 1 | S | W},
    {"TwoRegisters",
     1,
     0,
     4,
     0,
     2,
     0,
     {0xAABB, 0xCCDD},
     256,
     1,
     {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0xAA, 0xBB, 0xCC, 0xDD},
     16,
     1 | W},
    {"Function16Count127", 1, 0, 4, 0, 127, 0, Counting(127), 300, 1, Function16(127), 16, 1 | W},
    {"Function16Count128", 1, 0, 4, 0, 128, 0, Counting(128), 300, -3, {0x10}, 16, 1 | W},
    {"Function16Count256", 1, 0, 4, 0, 256, 0, Counting(256), 600, -3, {0x10}, 16, 1 | W},
    {"Diagnostics", 2, 0, 0, 0xA537, 0, 0, {}, 256, 1, {0x08, 0x00, 0x00, 0xA5, 0x37}, 8, 2 | W},
    {"FileRecord",
     3,
     0,
     4,
     0,
     10,
     0x10001,
     {},
     256,
     1,
     {0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x0A},
     20,
     3 | W},
    {"ScatteredRead",
     4,
     0,
     0x117,
     0,
     3,
     0,
     {0, 1, 99},
     256,
     1,
     {0x64, 0x08, 0x04, 0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x63},
     100,
     4 | W},
    {"Function101",
     5,
     0,
     0x0102,
     0,
     0x105,
     0,
     {0x3344, 0x1122},
     256,
     1,
     {0x65, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x05},
     101,
     5 | W},
    {"OtherKindKeepsFunction", 9, 3, 0, 1, 2, 0, {}, 256, 1, {0x03, 0x00, 0x01, 0x00, 0x02}, 3, 9 | W},
    {"OtherKindSingleRegister", 9 | S, 4, 0, 1, 2, 0, {}, 256, 1, {0x04, 0x00, 0x01}, 4, 9 | S | W},
    {"OtherKindFunction0", 9, 0, 0, 1, 2, 0, {}, 256, -3, {0x00}, 0, 9 | W},
    {"OtherKindFunction102", 9, 102, 0, 1, 2, 0, {}, 256, -3, {0x66}, 102, 9 | W},
    {"OtherKindFunction7", 9, 7, 0, 1, 2, 0, {}, 256, -3, {0x07}, 7, 9 | W},
    {"BufferTooSmallKeepsWritten", 0, 0, 4, 0, 10, 0, {}, 3, -3, {0x03, 0x00, 0x00}, 3, W},
    {"NoRoomAtAll", 0, 0, 4, 0, 10, 0, {}, 0, -3, {}, 3, W},
    {"CoilWriteBytesDoNotFit", 1, 0, 0, 0, 9, 0, Counting(9), 7, -3, {0x0F, 0x00, 0x00, 0x00, 0x09, 0x02}, 15, 1},
    {"SingleRegisterWithoutValues", 1 | S, 0, 4, 0, 1, 0, {}, 256, -3, {0x06}, 6, 1 | S | W},
};

std::string EncodeName(const ::testing::TestParamInfo<EncodeCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, EncodePdu, ::testing::ValuesIn(kEncodeCases), EncodeName);

TEST(EncodePdu, CoilWriteLeavesTheNormalisedFirstValue)
{
    uint16_t values[1] = {1};
    ModbusPdu pdu;
    pdu.flags = kModbusWrite | kModbusSingleRegister;
    pdu.values = values;
    pdu.count = 1;
    uint8_t out[16];
    ByteBuffer buffer{sizeof out, 0, out};
    ASSERT_EQ(EncodeModbusPdu(buffer, pdu), 1);
    // The on value 1 is replaced by its wire form in the caller's own array, so a caller that
    // reuses the array sees 0xFF00.
    EXPECT_EQ(values[0], 0xFF00);
}

struct DecodeCase
{
    const char* name;
    Bytes reply;
    // Too few words is an error for registers: three of them into 2 words gives -2. Coils are cut
    // short instead: 16 bits into 3 words succeed with count 3.
    uint16_t workWords;
    // 1 means decoded, -2 a reply that is short, inconsistent or too big for the work array, and
    // -1 a function with no decoding.
    int result;
    uint32_t flags;
    uint16_t table;
    uint16_t start;
    uint16_t count;
    std::vector<uint16_t> values; // leading words expected in the work array
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodePdu : public ::testing::TestWithParam<DecodeCase>
{
};

std::vector<uint16_t> Repeat(uint16_t value, size_t n)
{
    return std::vector<uint16_t>(n, value);
}

// Sets every bit. Twenty bytes hold 160 coils, but the decoder stops at 125, the count that row
// expects.
Bytes Function1(uint8_t byteCount)
{
    Bytes bytes{0x01, byteCount};
    bytes.resize(2 + byteCount, 0xFF);
    return bytes;
}

TEST_P(DecodePdu, FillsPduFromReply)
{
    const DecodeCase& c = GetParam();
    std::vector<uint16_t> work(c.workWords + 1, 0xEEEE);
    ModbusPdu pdu;
    // The function code travels in the PDU, and the buffer starts at position 1, just past that
    // byte.
    pdu.functionCode = c.reply.empty() ? 0 : c.reply[0];
    // Set beforehand to show that decoding replaces the flags: most successful rows expect this
    // bit gone.
    pdu.flags = kModbusSingleRegister;
    pdu.values = work.data();
    pdu.valueCapacity = c.workWords;
    Bytes reply = c.reply;
    ByteBuffer buffer{uint32_t(reply.size()), 1, reply.data()};
    ASSERT_EQ(DecodeModbusPdu(buffer, pdu), c.result);
    EXPECT_EQ(work[c.workWords], 0xEEEE) << "written past the work array";
    EXPECT_LE(buffer.position, buffer.capacity);
    // After a refusal the PDU's contents are not checked, so the zeros in those rows carry no
    // meaning.
    if (c.result != 1) {
        return;
    }
    EXPECT_EQ(pdu.flags, c.flags);
    EXPECT_EQ(pdu.table, c.table);
    EXPECT_EQ(pdu.start, c.start);
    EXPECT_EQ(pdu.count, c.count);
    EXPECT_EQ(std::vector<uint16_t>(work.begin(), work.begin() + c.values.size()), c.values);
}

// The first bytes of the work array, for function 101 (host order).
uint16_t Pair(uint8_t first, uint8_t second)
{
    uint16_t word = 0;
    uint8_t bytes[2] = {first, second};
    // Copying keeps the host's byte order, as function 101 data is stored as raw bytes: Pair(1, 9)
    // is 0x0901 on a little-endian machine.
    std::memcpy(&word, bytes, 2);
    return word;
}

// An exception reply puts its code in table, or 0 if the code is absent. The file record length
// counts one extra byte, so 5 means two words; the scattered length counts two, so 6 also means
// two. Function 101 stores the length byte and then the data: length 6 makes 7 bytes, rounded up
// to 4 words, with the last half left at the marker 0xEE. If its reply has at most two bytes, a 1
// is stored first, followed by the second byte if present.
const DecodeCase kDecodeCases[] = {
    {"Exception", {0x83, 0x02}, 128, 1, W, 2, 0, 0, {}},
    {"LoneException", {0x83}, 128, 1, W, 0, 0, 0, {}},
    {"Holding", {0x03, 0x04, 0x12, 0x34, 0x56, 0x78}, 128, 1, W, 4, 0, 2, {0x1234, 0x5678}},
    {"Input", {0x04, 0x02, 0x00, 0x01}, 128, 1, W, 3, 0, 1, {0x0001}},
    {"HoldingOddByteCount", {0x03, 0x05, 1, 2, 3, 4, 5}, 128, -2, 0, 0, 0, 0, {}},
    {"HoldingByteCount0", {0x03, 0x00}, 128, 1, W, 4, 0, 0, {}},
    {"HoldingShort", {0x03, 0x04, 0x12, 0x34}, 128, -2, 0, 0, 0, 0, {}},
    {"HoldingNoByteCount", {0x03}, 128, -2, 0, 0, 0, 0, {}},
    {"HoldingPastWorkArray", {0x03, 0x06, 0, 1, 0, 2, 0, 3}, 2, -2, 0, 0, 0, 0, {}},
    {"CoilsByteCount20", Function1(20), 128, 1, 0, 0, 0, 125, Repeat(1, 125)},
    {"CoilsByteCount20OnlyUntil125", {0x01, 20, 0xFF, 0xFF}, 128, -2, 0, 0, 0, 0, {}},
    {"Coils", {0x01, 0x01, 0x05}, 128, 1, 0, 0, 0, 8, {1, 0, 1, 0, 0, 0, 0, 0}},
    {"CoilsByteCount0", {0x01, 0x00}, 128, 1, 0, 0, 0, 0, {}},
    {"DiscreteInputs", {0x02, 0x02, 0x80, 0x01}, 128, 1, 0, 1, 0, 16, {0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
    {"CoilsBoundedByWorkArray", {0x01, 0x02, 0xFF, 0xFF}, 3, 1, 0, 0, 0, 3, {1, 1, 1}},
    {"SingleCoilEcho", {0x05, 0x00, 0x07, 0xFF, 0x00}, 128, 1, 1 | S | W, 0, 7, 1, {0xFF00}},
    {"SingleRegisterEcho", {0x06, 0x00, 0x10, 0x12, 0x34}, 128, 1, 1 | S | W, 4, 16, 1, {0x1234}},
    {"SingleRegisterEchoShort", {0x06, 0x00, 0x10, 0x12}, 128, -2, 0, 0, 0, 0, {}},
    {"CoilsWritten", {0x0F, 0x01, 0x00, 0x00, 0x03}, 128, 1, 1 | W, 0, 256, 3, {}},
    {"RegistersWritten", {0x10, 0x00, 0x00, 0x00, 0x02}, 128, 1, 1 | W, 4, 0, 2, {}},
    {"RegistersWrittenShort", {0x10, 0x00, 0x00, 0x00}, 128, -2, 0, 0, 0, 0, {}},
    {"Diagnostics", {0x08, 0x00, 0x00, 0xA5, 0x37}, 128, 1, 2 | W, 0, 0xA537, 0, {}},
    {"FileRecord", {0x14, 0x07, 0x05, 0x06, 0x00, 0x01, 0x00, 0x02}, 128, 1, 3 | W, 0, 0, 2, {1, 2}},
    {"FileRecordOddLength", {0x14, 0x07, 0x04, 0x06, 0x00, 0x01, 0x00}, 128, -2, 0, 0, 0, 0, {}},
    {"FileRecordLength0", {0x14, 0x07, 0x00, 0x06}, 128, -2, 0, 0, 0, 0, {}},
    {"FileRecordShort", {0x14, 0x07, 0x05, 0x06, 0x00, 0x01}, 128, -2, 0, 0, 0, 0, {}},
    {"Scattered", {0x64, 0x06, 0x04, 0x17, 0x00, 0x00, 0x00, 0x01}, 128, 1, 4 | W, 0x17, 0, 2, {0, 1}},
    {"ScatteredEmpty", {0x64, 0x02, 0x04, 0x17}, 128, 1, 4 | W, 0x17, 0, 0, {}},
    {"ScatteredOdd", {0x64, 0x05, 0x04, 0x17, 0x00, 0x00, 0x00}, 128, -2, 0, 0, 0, 0, {}},
    {"ScatteredByteCount0", {0x64, 0x00, 0x04, 0x17}, 128, -2, 0, 0, 0, 0, {}},
    {"Function101Short", {0x65, 0x09}, 128, 1, 5 | W, 0, 0, 1, {Pair(1, 9)}},
    {"Function101LoneCode", {0x65}, 128, 1, 5 | W, 0, 0, 1, {Pair(1, 0xEE)}},
    {"Function101",
     {0x65, 0x06, 1, 2, 3, 4, 5, 6},
     128,
     1,
     5 | W,
     0,
     0,
     4,
     {Pair(6, 1), Pair(2, 3), Pair(4, 5), Pair(6, 0xEE)}},
    {"Function101LengthPastReply", {0x65, 0x0A, 1, 2, 3, 4, 5, 6}, 128, -2, 0, 0, 0, 0, {}},
    {"Function101PastWorkArray", {0x65, 0x06, 1, 2, 3, 4, 5, 6}, 3, -2, 0, 0, 0, 0, {}},
    {"Function7", {0x07, 0x00}, 128, -1, 0, 0, 0, 0, {}},
    {"Function0", {0x00}, 128, -1, 0, 0, 0, 0, {}},
};

std::string DecodeName(const ::testing::TestParamInfo<DecodeCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, DecodePdu, ::testing::ValuesIn(kDecodeCases), DecodeName);

TEST(BufferRoutines, BigEndianAndRefuseShortRoom)
{
    uint8_t bytes[6] = {};
    ByteBuffer buffer{6, 0, bytes};
    ASSERT_TRUE(BufferPutU16(buffer, 0x1234));
    ASSERT_TRUE(BufferPutU32(buffer, 0x89ABCDEF));
    // A put that does not fit writes nothing and leaves the position at 6.
    EXPECT_FALSE(BufferPutU16(buffer, 1));
    EXPECT_EQ(buffer.position, 6u);
    EXPECT_EQ(Hex(Bytes(bytes, bytes + 6)), "12 34 89 AB CD EF ");

    buffer.position = 1;
    uint16_t word = 0;
    uint32_t dword = 0;
    // Reading from position 1 straddles the two stored values, giving 34 89, and moves to 3. The
    // three bytes left are too few for 32 bits, so the next get fails without moving.
    ASSERT_TRUE(BufferGetU16(buffer, word));
    EXPECT_EQ(word, 0x3489);
    EXPECT_FALSE(BufferGetU32(buffer, dword));
    EXPECT_EQ(buffer.position, 3u);
    buffer.position = 2;
    ASSERT_TRUE(BufferGetU32(buffer, dword));
    EXPECT_EQ(dword, 0x89ABCDEFu);
    EXPECT_FALSE(BufferGetU16(buffer, word));
    buffer.position = 3;
    EXPECT_FALSE(BufferPutU32(buffer, 0));
    EXPECT_EQ(buffer.position, 3u);
}

TEST(ComputeCrc16, CheckValueAndEmptyInput)
{
    const char* digits = "123456789";
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits.
    EXPECT_EQ(ComputeCrc16(9, reinterpret_cast<const uint8_t*>(digits)), 0x4B37);
    // With length 0 the result is the starting value 0xFFFF, and the null pointer is never read.
    EXPECT_EQ(ComputeCrc16(0, nullptr), 0xFFFF);
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    // The CRC of a Modbus RTU frame, sent low byte first: C5 CD.
    EXPECT_EQ(ComputeCrc16(sizeof request, request), 0xCDC5);
}

} // namespace
