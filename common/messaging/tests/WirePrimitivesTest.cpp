/*
 * Checks the building blocks of the node message format one at a time: lengths, big-endian
 * integers, addresses, hex output, exceptions and the session id. Most tests run a table of cases,
 * writing a value to a string stream and comparing its bytes, or reading given bytes and comparing
 * the value. Failures are compared as text through Outcome, which gives "ok" when nothing is
 * thrown, and lines written to stderr are caught with StderrCapture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iomanip>
#include <sstream>

#include "NodeMessageTestSupport.h"
#include "testing/StderrCapture.h"

using namespace nmmtest;

namespace
{

struct LengthCase
{
    uint32_t value;
    const char* bytes;
};

// Values up to 0x7FFF take two bytes. Larger ones take four with the top bit set to mark the form,
// so 0x12345 becomes 0x80012345 and the reader can tell the forms apart from the first byte.
TEST(WireLength, WritesBothFormsAndReadsThemBack)
{
    const LengthCase cases[] = {
        {0, "00 00"},
        {5, "00 05"},
        {0x7FFF, "7F FF"},
        {0x8000, "80 00 80 00"},
        {0x12345, "80 01 23 45"},
        {0x7FFFFFFF, "FF FF FF FF"},
    };
    for (const LengthCase& c : cases) {
        std::ostringstream os;
        WriteLength(os, c.value);
        EXPECT_EQ(Hex(ToBytes(os.str())), Hex(B(c.bytes))) << c.value;
        std::istringstream is(Str(B(c.bytes)));
        uint32_t n = 0;
        ReadLength(is, n);
        EXPECT_EQ(n, c.value);
    }
}

// The four-byte form leaves 31 bits for the value, so 0x7FFFFFFF is the largest length that fits;
// 0x80000000 would need the marking bit itself. The stream is compared after a refusal too.
TEST(WireLength, RefusesLengthsThatMeetTheFormBit)
{
    struct Case
    {
        uint32_t value;
        const char* outcome;
        const char* bytes;
    };
    const Case cases[] = {
        {0x7FFFFFFF, "ok", "FF FF FF FF"},
        {0x80000000, "Length too large", ""},
        {0xFFFFFFFF, "Length too large", ""},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        EXPECT_EQ(Outcome([&] { WriteLength(os, c.value); }), c.outcome) << c.value;
        EXPECT_EQ(Hex(ToBytes(os.str())), Hex(B(c.bytes))) << c.value;
    }
}

TEST(WireIntegers, BigEndianWritesAndReads)
{
    std::ostringstream os;
    WriteBigEndian16(os, 0x0102);
    WriteBigEndian32(os, 0xA1B2C3D4);
    EXPECT_EQ(Hex(ToBytes(os.str())), "01 02 A1 B2 C3 D4");
    std::istringstream is(os.str());
    uint16_t a = 0;
    uint32_t b = 0;
    ReadBigEndian16(is, a);
    ReadBigEndian32(is, b);
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0xA1B2C3D4u);
}

struct ShortCase
{
    const char* name;
    const char* bytes;
    std::function<void(std::istream&)> read;
};

// The destinations start with recognisable values and are shared by all cases through reference
// captures. Checking both after each case shows that a read cut short, even in the second half of
// a long length, stores nothing.
TEST(WireIntegers, ShortInputThrowsUnderflowAndLeavesDestination)
{
    uint16_t d16 = 0xBEEF;
    uint32_t d32 = 0xDEADBEEF;
    const ShortCase cases[] = {
        {"u32 of three bytes", "01 02 03", [&](std::istream& is) { ReadBigEndian32(is, d32); }},
        {"u32 of none", "", [&](std::istream& is) { ReadBigEndian32(is, d32); }},
        {"u16 of one byte", "01", [&](std::istream& is) { ReadBigEndian16(is, d16); }},
        {"length cut in second word", "80 00 80", [&](std::istream& is) { ReadLength(is, d32); }},
        {"length of one byte", "00", [&](std::istream& is) { ReadLength(is, d32); }},
    };
    for (const ShortCase& c : cases) {
        std::istringstream is(Str(B(c.bytes)));
        EXPECT_EQ(Outcome([&] { c.read(is); }), "UnderflowStream") << c.name;
        EXPECT_EQ(d16, 0xBEEF) << c.name;
        EXPECT_EQ(d32, 0xDEADBEEFu) << c.name;
    }
}

struct AddressCase
{
    const char* wire;
    uint32_t node, group, flag;
};

// The node takes bits 0 to 15, the group bits 16 to 29, the flag bit 30, and bit 31 marks the
// four-byte form. C0 01 00 02 is therefore flag 1, group 1, node 2.
TEST(VSIN_AddressTest, ReadsBothFormsWritesFourByteForm)
{
    const AddressCase cases[] = {
        {"80 00 00 01", 1, 0, 0}, {"00 01", 1, 0, 0}, {"C0 01 00 02", 2, 1, 1},
        {"80 00 00 05", 5, 0, 0}, {"00 05", 5, 0, 0}, {"FF FF FF FF", 0xFFFF, 0x3FFF, 1},
        {"7F FF", 0x7FFF, 0, 0},
    };
    for (const AddressCase& c : cases) {
        VSIN_Address a;
        std::istringstream is(Str(B(c.wire)));
        a.Read(is);
        EXPECT_EQ(a, VSIN_Address(c.node, c.group, c.flag)) << c.wire;
        EXPECT_EQ(a.GetNode(), c.node);
        EXPECT_EQ(a.GetGroup(), c.group);
        EXPECT_EQ(a.GetFlag(), c.flag);
        // The form bit belongs to the wire only and must not stay in the stored value, or equal
        // addresses read from the two forms would differ.
        EXPECT_EQ(a.GetValue() & 0x80000000u, 0u);
        std::ostringstream expected;
        WriteBigEndian32(expected, 0x80000000u | c.node | (c.group << 16) | (c.flag << 30));
        EXPECT_EQ(Hex(Written(a)), Hex(ToBytes(expected.str()))) << c.wire;
    }
    EXPECT_EQ(Hex(Written(VSIN_Address(1, 0, 0))), "80 00 00 01");
    EXPECT_EQ(VSIN_Address().GetValue(), 0u);
}

struct IllegalCase
{
    uint32_t node, group, flag;
    const char* line;
};

// The group has 14 bits, the flag one and the node 16, so 16384, 2 and 65536 are each the first
// value too large. The last case uses the largest value of each part.
TEST(VSIN_AddressTest, OutOfRangePartsWriteLineAndThrow)
{
    const IllegalCase cases[] = {
        {1, 16384, 0, "\nIllegal address: 1.16384.0"},
        {1, 0, 2, "\nIllegal address: 1.0.2"},
        {65536, 0, 0, "\nIllegal address: 65536.0.0"},
        {65535, 16383, 1, ""},
    };
    for (const IllegalCase& c : cases) {
        testing::StderrCapture capture;
        const std::string outcome = Outcome([&] { VSIN_Address a(c.node, c.group, c.flag); });
        EXPECT_EQ(capture.Text(), c.line);
        EXPECT_EQ(outcome, *c.line ? "OverflowNodeHandle" : "ok");
    }
}

// With the stream left in hex, 17 would come out as 11 and 16383 as 3fff if Print relied on the
// stream's base.
TEST(VSIN_AddressTest, PrintsDecimalWhateverTheStreamBase)
{
    std::ostringstream os;
    os << std::hex;
    VSIN_Address(17, 3, 0).Print(os);
    VSIN_Address(10, 16383, 1).Print(os);
    EXPECT_EQ(os.str(), " 17.3.0 10.16383.1");
}

TEST(WriteHexBytesTest, TwoLowerCaseDigitsAndBlankLeavesHexAndFill)
{
    std::ostringstream os;
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
    WriteHexBytes(os, bytes, 3);
    EXPECT_EQ(os.str(), "0a ff 00 ");
    // The stream keeps its hex base and zero fill after the call, so 10 in a width of 3 prints as
    // 00a. Callers that print numbers next see this.
    os << std::setw(3) << 10;
    EXPECT_EQ(os.str(), "0a ff 00 00a");
}

TEST(VSIN_ExceptionTest, TextsAndClonesKeepTheClass)
{
    const std::vector<std::pair<std::function<void()>, std::string>> throws = {
        {[] { throw OverflowNodeHandle(); }, "OverflowNodeHandle"},
        {[] { throw UnderflowStream(); }, "UnderflowStream"},
        {[] { throw VSIN_PasswordLenErr(); }, "VSIN_PasswordLenErr"},
        {[] { throw VSIN_MessageUndefined(); }, "VSIN_MessageUndefined"},
        {[] { throw NoPIC_MessageIncluded(); }, "NoPIC_MessageIncluded"},
        {[] { throw NoPollPIC_Message(); }, "NoPollPIC_Message"},
        {[] { throw VSIN_Exception("Unexpected message type"); }, "Unexpected message type"},
    };
    for (const auto& [thrower, text] : throws) {
        try {
            thrower();
            // Reached only if the thrower returns, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << text;
        } catch (const VSIN_Exception& e) {
            EXPECT_EQ(std::string(e.Text().View()), text);
            std::unique_ptr<VSIN_Exception> clone = e.Clone();
            const VSIN_Exception& copy = *clone;
            // typeid on a reference to a polymorphic object gives its real class, so a clone cut
            // down to VSIN_Exception would fail here.
            EXPECT_EQ(typeid(copy), typeid(e));
            EXPECT_TRUE(clone->Text().SharesWith(e.Text()));
        }
    }
}

TEST(ThrowDiagnosticTest, NamesUnitAndLine)
{
    testing::StderrCapture capture;
    EXPECT_EQ(Outcome([] { ThrowWithDiagnostic<UnderflowStream>("nmm_mesg", 42); }), "UnderflowStream");
    EXPECT_EQ(capture.Text(), "\nThrow in nmm_mesg at 42");
}

TEST(SessionIdTest, IsTheStartTimeInSeconds)
{
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // SessionId was taken before now, so it cannot be later. The lower bound rules out an unset
    // value or a count of seconds since the machine started.
    EXPECT_LE(SessionId, static_cast<uint32_t>(now));
    EXPECT_GT(SessionId, 1600000000u);
}

} // namespace
