/*
 * Pins the wire bytes, length, action changes and printed text of PIC_Message to literal
 * expectations. Tests build a message with Pic, which goes through the setters, or parse one with
 * PicOf, then compare what Written produces with hex text. The action flags decide which fields
 * exist on the wire, so the tables vary the flags and hold GetLength against the bytes really
 * written. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "NodeMessageTestSupport.h"

using namespace nmmtest;

namespace
{

// Sets every field, even those the actions keep off the wire, so a case can show that they are
// dropped. The byte vectors may be temporaries that die before the message is written, as B("EE")
// in the wire table does, so the message has to hold its own copy.
PIC_Message Pic(uint16_t actions, uint16_t pid, uint8_t frequency, uint8_t priority, const Bytes& program,
                const Bytes& result, uint8_t status = 0)
{
    PIC_Message m;
    m.SetActions(actions);
    m.SetPID(pid);
    m.SetFrequency(frequency);
    m.SetPriority(priority);
    m.SetStatus(status);
    m.SetProgram(program.data(), static_cast<uint32_t>(program.size()));
    m.SetResult(result.data(), static_cast<uint32_t>(result.size()));
    return m;
}

// Whatever Read throws passes through to the caller, which is how the short-input test gets to see
// it. Bytes left over after Read go unnoticed here.
PIC_Message PicOf(const Bytes& bytes)
{
    PIC_Message m;
    std::istringstream is(Str(bytes));
    m.Read(is);
    return m;
}

struct WireCase
{
    const char* name;
    PIC_Message message;
    const char* wire;
};

TEST(PIC_MessageTest, EncodesByteForByteAndReadsBack)
{
    const Bytes ten = B("00 01 02 03 04 05 06 07 08 09");
    const Bytes four = B("A0 A1 A2 A3");
    // Numbers are big-endian: 00 07 00 05 03 02 00 0A is actions 7, PID 5, frequency 3, priority 2
    // and a program length of 10. Without the request bit 0x01 a status byte precedes the PID, so
    // 00 06 00 00 05 is actions 6, status 0, PID 5. An echo reply with execute (0x14) puts both
    // lengths before both byte runs.
    const WireCase cases[] = {
        {"request create execute", Pic(0x07, 5, 3, 2, ten, {}),
         "00 07 00 05 03 02 00 0A 00 01 02 03 04 05 06 07 08 09"},
        {"reply create execute", Pic(0x06, 5, 3, 2, {}, four), "00 06 00 00 05 03 02 00 04 A0 A1 A2 A3"},
        {"echo reply carries the program", Pic(0x14, 5, 0, 0, ten, four, 1),
         "00 14 01 00 05 00 0A 00 04 00 01 02 03 04 05 06 07 08 09 A0 A1 A2 A3"},
        {"echo reply without execute", Pic(0x10, 1, 0, 0, B("EE"), {}), "00 10 00 00 01 00 01 EE"},
        {"replace request", Pic(0x21, 2, 9, 8, {}, {}), "00 21 00 02 09 08 00 00"},
        {"default", PIC_Message(), "00 00 00 00 00"},
        {"fields not announced are not written", Pic(0x08, 4, 7, 7, ten, four, 2), "00 08 02 00 04"},
    };
    for (const WireCase& c : cases) {
        const Bytes wire = B(c.wire);
        EXPECT_EQ(Hex(Written(c.message)), Hex(wire)) << c.name;
        EXPECT_EQ(c.message.GetLength(), wire.size()) << c.name;
        // The read message is compared by writing it again, not field by field, because a value
        // that is not on the wire cannot come back: the 0x08 case sets frequency 7 and loses it.
        const PIC_Message back = PicOf(wire);
        EXPECT_EQ(Hex(Written(back)), Hex(wire)) << c.name;
        EXPECT_EQ(back.GetLength(), wire.size()) << c.name;
    }
    EXPECT_EQ(PIC_Message().GetLength(), 5u);
}

TEST(PIC_MessageTest, LongProgramUsesFourByteLength)
{
    // 32768 is 0x8000, the smallest number that needs more than 15 bits. Its length takes four
    // bytes with the top bit set, 80 00 80 00, so the header is 2 + 2 + 4 = 8 bytes.
    const Bytes program(32768, 0x11);
    const PIC_Message m = Pic(0x05, 1, 0, 0, program, {});
    const Bytes wire = Written(m);
    EXPECT_EQ(Hex(Bytes(wire.begin(), wire.begin() + 8)), "00 05 00 01 80 00 80 00");
    EXPECT_EQ(wire.size(), 8u + 32768u);
    EXPECT_EQ(m.GetLength(), wire.size());
    const PIC_Message back = PicOf(wire);
    EXPECT_EQ(back.GetProgramLength(), 32768u);
    EXPECT_EQ(Bytes(back.GetProgram(), back.GetProgram() + 32768), program);
}

TEST(PIC_MessageTest, ShortInputUnderflows)
{
    // Each cut ends in or just before a different field: actions, status, PID, frequency,
    // priority, length, program bytes and result bytes.
    const char* cuts[] = {"00",
                          "00 06",
                          "00 06 00 00",
                          "00 07 00 05",
                          "00 07 00 05 03",
                          "00 07 00 05 03 02 00",
                          "00 07 00 05 03 02 00 0A 00 01",
                          "00 06 00 00 05 03 02 00 04 A0"};
    for (const char* cut : cuts) {
        EXPECT_EQ(Outcome([&] { PicOf(B(cut)); }), "UnderflowStream") << cut;
    }
}

struct ChangeCase
{
    uint16_t flags;
    uint16_t request;
    // 1 when the flags were changed, -1 when the request was refused and they stay as they were.
    int32_t result;
    uint16_t after;
};

TEST(PIC_MessageTest, ChangeActionsSwitchesOnlyTheTwoForms)
{
    // Request 14 is 0x0E, create with execute and destroy; 4 is execute alone. The request and
    // echo bits survive a switch, as in 0x14 to 0x1E. Asking for the form already held (0x04 with
    // 4), starting from another mix (0x03) or naming another number (6) is refused.
    const ChangeCase cases[] = {
        {0x05, 14, 1, 0x0F}, {0x0F, 4, 1, 0x05},  {0x03, 4, -1, 0x03}, {0x14, 14, 1, 0x1E},
        {0x1F, 4, 1, 0x15},  {0x04, 4, -1, 0x04}, {0x05, 6, -1, 0x05},
    };
    for (const ChangeCase& c : cases) {
        PIC_Message m = Pic(c.flags, 1, 0, 0, B("AA BB"), B("CC"));
        EXPECT_EQ(m.ChangeActions(c.request), c.result) << c.flags;
        EXPECT_EQ(m.GetActions(), c.after) << c.flags;
        // Going from 0x05 to 0x0F brings frequency and priority onto the wire, so the length must
        // grow from 8 to 10.
        EXPECT_EQ(m.GetLength(), Written(m).size()) << c.flags;
    }
}

TEST(PIC_MessageTest, SetProgramReplacesAndClears)
{
    PIC_Message m = Pic(0x01, 1, 0, 0, B("01 02 03"), {});
    // 2 for actions, 2 for PID, 2 for the program length and 3 program bytes. An empty program
    // still writes its length, which leaves 6.
    EXPECT_EQ(m.GetLength(), 9u);
    m.SetProgram(nullptr, 0);
    EXPECT_EQ(m.GetProgramLength(), 0u);
    EXPECT_EQ(m.GetLength(), 6u);
    m.SetResult(B("01").data(), 1);
    m.ClearBuffers();
    EXPECT_EQ(m.GetResultLength(), 0u);
    const PIC_Message copy = Pic(0x01, 1, 0, 0, B("09"), {});
    // The copy gets a new program, and the source must still hold 09 afterwards.
    PIC_Message other(copy);
    other.SetProgram(B("08").data(), 1);
    EXPECT_EQ(copy.GetProgram()[0], 0x09);
}

struct PrintCase
{
    PIC_Message message;
    bool dump;
    std::string text;
};

TEST(PIC_MessageTest, PrintTexts)
{
    // STATUS appears only without the request bit, FREQ and PRIORITY only with create or replace.
    // A bit without a name, such as 0x100, prints nothing, and an unknown status is put out as a
    // raw character, so 9 shows as a tab.
    const PrintCase cases[] = {
        {Pic(0x07, 5, 3, 2, B("0A FF"), {}), false,
         "\nPID: 5  FREQ: 3  PRIORITY: 2  ACTIONS:  request| create execute"},
        {Pic(0x07, 5, 3, 2, B("0A FF"), {}), true,
         "\nPID: 5  FREQ: 3  PRIORITY: 2  ACTIONS:  request| create execute\nprog: 0a ff "},
        {Pic(0x06, 12, 3, 2, {}, B("01")), true,
         "\nPID: 12  FREQ: 3  PRIORITY: 2  STATUS: Good  ACTIONS:  create execute\nres: 01 "},
        {Pic(0x78, 1, 0, 0, {}, {}, 7), false,
         "\nPID: 1  FREQ: 0  PRIORITY: 0  STATUS: Nack  ACTIONS:  destroy echo replace destroy all mine"},
        {Pic(0x104, 1, 0, 0, {}, {}, 9), false, "\nPID: 1  STATUS: Unknown(\x09)  ACTIONS:  execute"},
        {Pic(0x00, 2, 0, 0, {}, {}, 3), false, "\nPID: 2  STATUS: InvalidPId  ACTIONS: "},
    };
    for (const PrintCase& c : cases) {
        std::ostringstream os;
        // Print must not depend on the base the stream was left in: PID 12 has to come out as 12,
        // not c.
        os << std::hex;
        c.message.Print(os, c.dump);
        EXPECT_EQ(os.str(), c.text);
    }
}

} // namespace
