/*
 * Checks the byte layout, derived fields and printed text of addressed messages: a header with an
 * optional password, then a payload behind a length field. The reading tests turn hex text into
 * bytes, let HeaderOf or MessageOf read an object from them, and compare what it writes again with
 * an expected hex text. Outcome turns a call into a text, "ok" or the exception it ended with, so
 * that failures can stand in the same tables as successes. Rules that depend on several inputs at
 * once, such as password forms and print filters, are held as table rows.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "NodeMessageTestSupport.h"
#include "testing/StderrCapture.h"

using namespace nmmtest;

namespace
{

// Bytes left over after the header go unnoticed here, while input that is too short surfaces as
// the exception thrown by Read.
VSIN_Header HeaderOf(const Bytes& bytes)
{
    VSIN_Header h;
    std::istringstream is(Str(bytes));
    h.Read(is);
    return h;
}

struct HeaderCase
{
    const char* name;
    const char* wire; // as read
    // Differs from wire where the input has 2-byte addresses: "01 00" is read, but the same
    // address is written in the 4-byte form "80 00 00 01".
    const char* written; // as written again
    // Size of the header as written, not as read. The row with 2-byte addresses takes in 11 bytes
    // yet expects 15: 2 for the id, 1 for the flags, 4 for each address and 4 for the session id.
    uint32_t length;
    uint8_t flags;
    uint32_t passwordLength;
};

TEST(VSIN_HeaderTest, ReadsAndRewritesHeaders)
{
    const HeaderCase cases[] = {
        {"reply without password", "00 00 00 80 00 00 01 80 00 00 02 01 00 00 00",
         "00 00 00 80 00 00 01 80 00 00 02 01 00 00 00", 15, 0x00, 0},
        {"2-byte password", "00 01 23 80 00 00 01 80 00 00 02 12 34 04 03 02 01",
         "00 01 23 80 00 00 01 80 00 00 02 12 34 04 03 02 01", 17, 0x23, 2},
        {"8-byte password", "00 00 05 C0 01 00 02 80 00 00 07 01 02 03 04 05 06 07 08 AA BB CC DD",
         "00 00 05 C0 01 00 02 80 00 00 07 01 02 03 04 05 06 07 08 AA BB CC DD", 23, 0x05, 8},
        {"2-byte addresses", "00 00 01 00 01 00 02 01 00 00 00", "00 00 01 80 00 00 01 80 00 00 02 01 00 00 00", 15,
         0x01, 0},
    };
    // The flags announce the password that sits between the addresses and the session id: bit 0x02
    // means 2 bytes and bit 0x04 means 8. So 0x23 gives 15 + 2 = 17 and 0x05 gives 15 + 8 = 23.
    for (const HeaderCase& c : cases) {
        const VSIN_Header h = HeaderOf(B(c.wire));
        EXPECT_EQ(h.length, c.length) << c.name;
        EXPECT_EQ(h.flags, c.flags) << c.name;
        EXPECT_EQ(h.password.GetLength(), c.passwordLength) << c.name;
        EXPECT_EQ(Hex(Written(h)), Hex(B(c.written))) << c.name;
        EXPECT_EQ(Written(h).size(), c.length) << c.name;
    }
}

TEST(VSIN_HeaderTest, SessionIdLittleEndianMessageIdBigEndian)
{
    VSIN_Header h(1, 0x01, VSIN_Address(1, 0, 0), VSIN_Address(2, 0, 0), VSIN_Password());
    // The same value 1 in both fields makes the byte orders visible: the message id comes out as
    // "00 01", the session id as "01 00 00 00".
    h.sessionId = 1;
    EXPECT_EQ(Hex(Written(h)), "00 01 01 80 00 00 01 80 00 00 02 01 00 00 00");
    h.sessionId = 0x11223344;
    EXPECT_EQ(HeaderOf(Written(h)).sessionId, 0x11223344u);
}

TEST(VSIN_HeaderTest, BothPasswordBitsFailRightAfterFlags)
{
    // Only id and flags: the failure comes before any address is needed.
    EXPECT_EQ(Outcome([] { HeaderOf(B("00 00 06")); }), "VSIN_PasswordLenErr");
    // Two bytes hold just the id, so reading the flags runs out of input.
    EXPECT_EQ(Outcome([] { HeaderOf(B("00 00")); }), "UnderflowStream");
    VSIN_Header h;
    h.flags = 0x06;
    // The length depends on the password size, so contradictory bits fail here as well, with no
    // stream involved.
    EXPECT_EQ(Outcome([&] { h.ComputeLength(); }), "VSIN_PasswordLenErr");
}

TEST(VSIN_HeaderTest, ConstructorDerivesPasswordBits)
{
    const VSIN_Address a(1, 0, 0), b(2, 0, 0);
    // The constructor replaces the password bits passed in by those that fit the actual password:
    // 0x07 without one becomes 0x01, 0x05 with a 2-byte one becomes 0x03, and 0x03 with an 8-byte
    // one becomes 0x05.
    EXPECT_EQ(VSIN_Header(0, 0x07, a, b, VSIN_Password()).flags, 0x01);
    EXPECT_EQ(VSIN_Header(0, 0x05, a, b, VSIN_Password(nullptr, "7")).flags, 0x03);
    const VSIN_Header h8(0, 0x03, a, b, VSIN_Password("1", "7"));
    EXPECT_EQ(h8.flags, 0x05);
    EXPECT_EQ(h8.length, 23u);
    EXPECT_EQ(h8.sessionId, 0u);
}

TEST(VSIN_HeaderTest, CopyTakesPasswordOnlyWhenAnnounced)
{
    // The flags go in as 0; the constructor sets the 2-byte bit for "7" itself, and the copy below
    // relies on that bit.
    VSIN_Header h(0, 0, VSIN_Address(1, 0, 0), VSIN_Address(2, 0, 0), VSIN_Password(nullptr, "7"));
    h.sessionId = 9;
    VSIN_Header copy(h);
    EXPECT_EQ(copy.password.GetLength(), 2u);
    EXPECT_EQ(copy.sessionId, 9u);
    EXPECT_EQ(Hex(Written(copy)), Hex(Written(h)));

    h.flags = 0; // the flags no longer announce it
    // The source still holds its two password bytes, but copying goes by its flags and not by the
    // password's own length.
    VSIN_Header bare(h);
    EXPECT_EQ(bare.password.GetLength(), 0u);
}

TEST(VSIN_HeaderTest, PrintText)
{
    VSIN_Header h(7, 0x21, VSIN_Address(17, 3, 0), VSIN_Address(5, 0, 1), VSIN_Password(nullptr, "9"));
    h.sessionId = 12;
    std::ostringstream os;
    // A stream left in hex must not change the text: 17 and 12 still have to appear in decimal.
    os << std::hex;
    h.Print(os);
    EXPECT_EQ(os.str(), "SOURCE:  17.3.0  DESTINATION:  5.0.1\nMESSAGE ID: 7 DESCRIPTION: request 2BytePasswd "
                        "Nakable Session ID: 12 ");
    // Bit 0 is clear in 0xFC, hence "reply". The comparison is exact, down to "8BytePasswd" having
    // no space after it where "2BytePasswd" has one.
    VSIN_Header all(0, 0xFC, VSIN_Address(), VSIN_Address(), VSIN_Password("1", "x"));
    std::ostringstream os2;
    all.Print(os2);
    EXPECT_EQ(os2.str(), "SOURCE:  0.0.0  DESTINATION:  0.0.0\nMESSAGE ID: 0 DESCRIPTION: reply 8BytePasswd"
                         "Broadcast NoReply Nakable Nak'd FatalNak Session ID: 0 ");
    VSIN_Header none;
    std::ostringstream os3;
    none.Print(os3);
    EXPECT_NE(os3.str().find("reply NoPasswd Session ID: 0 "), std::string::npos);
}

struct PasswordCase
{
    const char* user;
    const char* password;
    const char* outcome;
    const char* bytes;
};

TEST(VSIN_PasswordTest, FormsFromUserAndPasswordTexts)
{
    // User 0 with a number that fits 16 bits gives two big-endian bytes: 1234 is 04 D2. Another
    // user or a larger number gives eight, with the user in the second byte and the number in the
    // last four, capped at FF FF FF FF. A password with a non-digit starts with 80 and carries up
    // to six characters, right-aligned. A null password gives no bytes, with or without a user.
    const PasswordCase cases[] = {
        {nullptr, "1234", "ok", "04 D2"},
        {"0", "65535", "ok", "FF FF"},
        {nullptr, "", "ok", "00 00"},
        {nullptr, nullptr, "ok", ""},
        {"3", nullptr, "ok", ""},
        {"5", "1234", "ok", "00 05 00 00 00 00 04 D2"},
        {nullptr, "65536", "ok", "00 00 00 00 00 01 00 00"},
        {nullptr, "99999999999", "ok", "00 00 00 00 FF FF FF FF"},
        {"255", "1", "ok", "00 FF 00 00 00 00 00 01"},
        {"7abc", "1", "ok", "00 07 00 00 00 00 00 01"},
        {"x", "1", "ok", "00 01"},
        {nullptr, "ab", "ok", "80 00 00 00 00 00 61 62"},
        {"2", "abc123", "ok", "80 02 61 62 63 31 32 33"},
        {nullptr, "12 34", "ok", "80 00 00 31 32 20 33 34"},
        {nullptr, "abcdefg", "QOXmsg: Password exceeds maximum allowed length", ""},
        {"256", "1", "QOXmsg: Security USER256 is not valid", ""},
        {"-1", "1", "QOXmsg: Security USER-1 is not valid", ""},
    };
    for (const PasswordCase& c : cases) {
        Bytes bytes;
        // When the constructor throws, bytes stays empty, which is what the error rows expect. A
        // user text counts up to its first non-digit: "7abc" is user 7, and "x" is user 0 and so
        // takes the short form.
        const std::string outcome = Outcome([&] { bytes = Written(VSIN_Password(c.user, c.password)); });
        EXPECT_EQ(outcome, c.outcome) << (c.password ? c.password : "(none)");
        EXPECT_EQ(Hex(bytes), Hex(B(c.bytes))) << (c.password ? c.password : "(none)");
    }
}

TEST(VSIN_PasswordTest, PrintHidesTheBytes)
{
    std::ostringstream os;
    VSIN_Password(nullptr, "1234").Print(os);
    // One "**" stands for each byte, so the text reveals the length of the password but not its
    // content.
    EXPECT_EQ(os.str(), "password: ** ** ");
    std::ostringstream os8;
    VSIN_Password("1", "secret").Print(os8);
    EXPECT_EQ(os8.str(), "password: ** ** ** ** ** ** ** ** ");
}

// ---------------------------------------------------------------------------------------

VSIN_Message MessageOf(const Bytes& bytes)
{
    // The default message has no payload, so Read has to create the one that the wire names.
    VSIN_Message m;
    std::istringstream is(Str(bytes));
    m.Read(is);
    return m;
}

TEST(VSIN_MessageTest, LengthCountsTheFieldAsFourBytes)
{
    const VSIN_Header h(0, 0x01, VSIN_Address(1, 0, 0), VSIN_Address(2, 0, 0), VSIN_Password());
    const VSIN_Message m(h, TimeMessageIncluded());
    // 21 is 4 for the length field, 15 for the header and 2 for the payload. The short field takes
    // just two bytes on the wire, so 19 bytes carry the stated length 0x15, and a reader must
    // subtract 4, not 2, to get the 17 that follow.
    EXPECT_EQ(m.GetLength(), 21u);
    const Bytes wire = Written(m);
    EXPECT_EQ(Hex(wire), "00 15 00 00 01 80 00 00 01 80 00 00 02 00 00 00 00 01 10");
    EXPECT_EQ(wire.size(), 19u);
    const VSIN_Message back = MessageOf(wire);
    EXPECT_EQ(back.GetLength(), 21u);
    EXPECT_EQ(Hex(Written(back)), Hex(wire));
}

TEST(VSIN_MessageTest, LongMessageUsesFourByteLength)
{
    PIC_Message pic;
    pic.SetActions(0x05);
    // This size pushes the total beyond 15 bits. The length field then takes four bytes with its
    // top bit set as the mark: 0x9C5D is 40029.
    const Bytes program(40000, 0x5A);
    pic.SetProgram(program.data(), static_cast<uint32_t>(program.size()));
    const VSIN_Message m{VSIN_Header(), PIC_MessageIncluded(pic)};
    // Length field, header, the 2 bytes before the PIC message, then its 8 fixed bytes and the
    // program.
    const uint32_t expected = 4 + 15 + 2 + (2 + 2 + 4 + 40000);
    EXPECT_EQ(m.GetLength(), expected);
    const Bytes wire = Written(m);
    EXPECT_EQ(wire.size(), expected);
    EXPECT_EQ(Hex(Bytes(wire.begin(), wire.begin() + 4)), "80 00 9C 5D");
    EXPECT_EQ(Hex(Written(MessageOf(wire))), Hex(wire));
}

TEST(VSIN_MessageTest, MalformedMessages)
{
    // Where the input stops decides the outcome. An unknown payload kind 03, no payload byte, or a
    // session id cut to two bytes all give VSIN_MessageUndefined, while a cut inside the second
    // address gives UnderflowStream.
    const std::pair<const char*, const char*> cases[] = {
        {"00 13 00 00 00 80 00 00 01 80 00 00 02 00 00 00 00 03", "VSIN_MessageUndefined"},
        {"00 13 00 00 00 80 00 00 01 80 00 00 02 00 00 00 00", "VSIN_MessageUndefined"},
        {"00 13 00 00 00 80 00 00 01 80 00 00 02 00 00", "VSIN_MessageUndefined"},
        {"00 13 00 00 00 80 00 00 01 80 00", "UnderflowStream"},
        {"00 13 00 00 06 80 00 00 01 80 00 00 02 00 00 00 00 01 10", "VSIN_PasswordLenErr"},
    };
    for (const auto& [wire, outcome] : cases) {
        // The init-capture is needed because a lambda cannot capture a structured binding by name
        // before C++20.
        EXPECT_EQ(Outcome([&w = wire] { MessageOf(B(w)); }), outcome) << wire;
    }
    std::ostringstream os;
    // The length is written before the missing payload is noticed, so the failed call leaves "00
    // 00" in the stream.
    EXPECT_EQ(Outcome([&] { VSIN_Message().Write(os); }), "VSIN_MessageUndefined");
    EXPECT_EQ(Hex(ToBytes(os.str())), "00 00");
}

TEST(VSIN_MessageTest, CopiesAreDeep)
{
    PIC_Message pic;
    pic.SetActions(0x07);
    pic.SetPID(5);
    VSIN_Message a(VSIN_Header(), PollPIC_Message(VSIN_Address(7, 0, 0), 1, 2, 0, 0, pic));
    VSIN_Message b(a);
    // If the copy shared its payload with a, this change would show up in b too.
    a.Payload()->SetPID(9);
    EXPECT_EQ(b.GetPID(), 5);
    EXPECT_EQ(a.GetPID(), 9);
    VSIN_Message& same = b;
    // Self-assignment through an alias: the payload must not be released before it has been
    // copied.
    b = same;
    EXPECT_EQ(b.GetPID(), 5);
    b = a;
    EXPECT_EQ(b.GetPID(), 9);
    EXPECT_EQ(b.GetActions(), 0x07);
    ASSERT_NE(b.GetPIC_Message(), nullptr);
    const VSIN_Message time{VSIN_Header(), TimeMessageIncluded()};
    // Without a PIC message inside, the accessor gives null and GetPID falls back to 0 instead of
    // failing.
    EXPECT_EQ(time.GetPIC_Message(), nullptr);
    EXPECT_EQ(time.GetPID(), 0);
}

struct FilterCase
{
    uint32_t options;
    int type; // -1: PIC message payload, else a verbatim etc.
    uint16_t actions; // of the PIC message
    bool printed;
};

// A type without a case, such as 16, becomes a time message, so a new type in the filter table
// needs its own case here.
std::unique_ptr<NodeMessage> PayloadFor(int type, uint16_t actions)
{
    if (type < 0) {
        PIC_Message pic;
        pic.SetActions(actions);
        return std::make_unique<PIC_MessageIncluded>(pic);
    }
    switch (type) {
    case 1:
        return std::make_unique<VerbatimIncluded>();
    case 2:
        return std::make_unique<BufferIncluded>();
    case 80:
        return std::make_unique<CTTPIncluded>();
    default:
        return std::make_unique<TimeMessageIncluded>();
    }
}

TEST(VSIN_MessageTest, PrintFilter)
{
    // Bit 0 of the actions makes a request. Option 0x002 drops requests and 0x004 drops replies
    // before the later rules are tried: {0x084, 0x05} is a request, so it passes 0x004 and is
    // admitted by 0x080, whereas 0x04 is a reply and is dropped.
    const FilterCase cases[] = {
        {0x000, 1, 0, false}, // rule 1
        {0x100, -1, 0x0F, false}, // dump alone does not enable
        {0x001, 1, 0, true}, // rule 2
        {0x001, 2, 0, true},      {0x001, 80, 0, true},    {0x2FF, 16, 0, false}, // rule 3
        {0x001, -1, 0x05, false}, // rule 12
        {0x200, -1, 0x05, true}, // rule 4
        {0x202, -1, 0x05, true}, // rule 4 before rule 5
        {0x082, -1, 0x05, false}, // rule 5: request
        {0x084, -1, 0x04, false}, // rule 6: reply
        {0x084, -1, 0x05, true}, // rule 8 for a request
        {0x008, -1, 0x0F, true}, // rule 7
        {0x0F0, -1, 0x0E, false}, // rule 7 without bit 3
        {0x080, -1, 0x04, true}, // rule 8
        {0x080, -1, 0x06, false}, {0x010, -1, 0x03, true}, // rule 9
        {0x040, -1, 0x09, true}, // rule 10
        {0x020, -1, 0x21, true}, // rule 11
        {0x020, -1, 0x01, false}, {0x030, -1, 0x22, true}, // rule 9 before rule 11
        {0x060, -1, 0x01, false},
    };
    for (const FilterCase& c : cases) {
        std::unique_ptr<NodeMessage> payload = PayloadFor(c.type, c.actions);
        const VSIN_Message m{VSIN_Header(), *payload};
        EXPECT_EQ(m.PrintOptions(c.options), c.printed) << std::hex << c.options << " " << c.actions;
        std::ostringstream os;
        m.Print(os, c.options);
        // Print has to follow the same decision: a message that is filtered out leaves no header
        // behind either.
        EXPECT_EQ(!os.str().empty(), c.printed);
    }
}

TEST(VSIN_MessageTest, PrintHeaderThenPayloadWithDumpFlag)
{
    PIC_Message pic;
    pic.SetActions(0x05);
    pic.SetPID(3);
    const uint8_t program[] = {0xAB};
    pic.SetProgram(program, 1);
    const VSIN_Message m{VSIN_Header(), PIC_MessageIncluded(pic)};
    std::ostringstream plain, dumped;
    m.Print(plain, 0x200);
    m.Print(dumped, 0x300);
    const std::string head = "SOURCE:  0.0.0  DESTINATION:  0.0.0\nMESSAGE ID: 0 DESCRIPTION: reply NoPasswd "
                             "Session ID: 0 ";
    EXPECT_EQ(plain.str(), head + " type:  0\nPID: 3  ACTIONS:  request| execute");
    EXPECT_EQ(dumped.str(), head + " type:  0\nPID: 3  ACTIONS:  request| execute\nprog: ab ");
    std::ostringstream os;
    // Option 0x001 makes the filter ask for the payload, which is missing. With 0x100 alone
    // nothing is selected, and the call ends quietly.
    EXPECT_EQ(Outcome([&] { VSIN_Message().Print(os, 0x001); }), "VSIN_MessageUndefined");
    EXPECT_EQ(Outcome([&] { VSIN_Message().Print(os, 0x100); }), "ok");
}

} // namespace
