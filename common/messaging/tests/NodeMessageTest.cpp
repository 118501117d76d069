/*
 * Checks node messages at the byte level: hex wire text is turned into an object, its accessors
 * are queried, and it is written back and compared. Most tests pair ReadPayload or a constructor
 * with Written and Hex, and compare GetLength with the bytes that Written yields. Failures are
 * compared as text: Outcome names what was thrown, and StderrCapture holds the diagnostic printed
 * on the way. The time tests put a ManualClock in place first, because a full time message takes
 * the current time in its default constructor. Expected bytes are the canonical written form,
 * which can differ from the bytes read.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <streambuf>

#include "NodeMessageTestSupport.h"
#include "testing/ManualClock.h"
#include "testing/StderrCapture.h"

using namespace nmmtest;

namespace
{

// 05 request + execute, pid 1, a one-byte program: seven bytes.
PIC_Message SevenByteRequest()
{
    PIC_Message m;
    m.SetActions(0x05);
    m.SetPID(1);
    const uint8_t program[] = {0xAB};
    m.SetProgram(program, 1);
    return m;
}

// The length is nine bytes of poll header plus the seven-byte request. The header is service 02,
// address 80 00 00 07, then 03, 02, 08 and 00. The frequency is passed as 0 yet comes out as 3,
// both on the wire and from the getter.
TEST(PollPIC_MessageTest, EncodesSixteenBytes)
{
    const PollPIC_Message poll(VSIN_Address(7, 0, 0), 0, 2, PollPIC_Message::AlterFreq, 0, SevenByteRequest());
    EXPECT_EQ(poll.GetLength(), 16u);
    EXPECT_EQ(Hex(Written(poll)), "02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB");
    EXPECT_EQ(poll.GetFrequency(), 3);
}

// The input is 14 bytes because its address is the short form 00 07. Writing uses the long form 80
// 00 00 07, so GetLength reports 16, the size to be written and not the size that was read.
TEST(PollPIC_MessageTest, ReadsTwoByteAddressWritesFourByteForm)
{
    std::unique_ptr<NodeMessage> m = ReadPayload(B("02 00 07 00 02 08 00 00 05 00 01 00 01 AB"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->AsPollPIC_Message(), nullptr);
    EXPECT_EQ(m->AsPollPIC_Message()->GetNode(), VSIN_Address(7, 0, 0));
    EXPECT_EQ(m->GetFrequency(), 3); // 0 on the wire
    EXPECT_EQ(m->GetLength(), 16u);
    EXPECT_EQ(Hex(Written(*m)), "02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB");
}

// The calls build on one object, so their order matters: each expectation depends on the state
// left by the setters above it.
TEST(PollPIC_MessageTest, PollAccessors)
{
    PollPIC_Message poll(VSIN_Address(1, 0, 0), 5, 9, 0, 0, SevenByteRequest());
    // Setting 0 selects frequency 3 and also raises AlterFreq in the poll service, which was
    // constructed as 0.
    poll.SetFrequency(0);
    EXPECT_EQ(poll.GetFrequency(), 3);
    EXPECT_EQ(poll.GetPollService(), PollPIC_Message::AlterFreq);
    poll.SetAwaken();
    EXPECT_TRUE(poll.IsAwaken());
    poll.SetSleep();
    // Sleep is bit 02 and awaken is bit 04, and setting one clears the other. The mask 06 looks at
    // this pair only, so other service bits such as AlterFreq do not disturb the check.
    EXPECT_EQ(poll.GetPollService() & 0x06, 0x02);
    EXPECT_TRUE(poll.IsSleep());
    EXPECT_FALSE(poll.IsAwaken());
    // With both bits set the two states cancel out, and neither query answers true.
    poll.SetPollService(0x06);
    EXPECT_FALSE(poll.IsSleep());
    EXPECT_FALSE(poll.IsAwaken());
    // A poll carries two priorities: SetPriority acts on the contained PIC message, while
    // SetPollPriority acts on the poll header. The constructor's 9 must survive the first call,
    // and the 4 must survive the second.
    poll.SetPriority(4);
    EXPECT_EQ(poll.GetPriority(), 4);
    EXPECT_EQ(poll.GetPollPriority(), 9);
    poll.SetPollPriority(1);
    EXPECT_EQ(poll.GetPriority(), 4);
    // Going from actions 05 to 0F adds two bytes to the contained message, so it grows from 7 to 9
    // and the whole poll to 18.
    poll.SetActions(0x0F);
    EXPECT_EQ(poll.GetLength(), 9u + 2 + 2 + 2 + 2 + 1);
    // Clearing drops the single program byte but keeps the fields around it, so the length falls
    // from 18 to 17.
    poll.ClearBuffers();
    EXPECT_EQ(poll.GetLength(), 9u + 8);
    EXPECT_EQ(poll.GetLength(), Written(poll).size());
    // ChangeActions is not a plain assignment: asking for 4 while the actions are 0F leaves 05.
    poll.ChangeActions(4);
    EXPECT_EQ(poll.GetActions(), 0x05);
    EXPECT_EQ(poll.GetLength(), Written(poll).size());
}

// The included form needs only two bytes, service 01 and type 00, ahead of the seven-byte request,
// which gives nine.
TEST(PIC_MessageIncludedTest, ReadsAndWrites)
{
    std::unique_ptr<NodeMessage> m = ReadPayload(B("01 00 00 05 00 01 00 01 AB"));
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->AsPIC_MessageIncluded(), nullptr);
    EXPECT_EQ(m->GetLength(), 9u);
    EXPECT_EQ(m->GetPID(), 1);
    EXPECT_EQ(m->GetIncludedType(), 0);
    EXPECT_EQ(Hex(Written(*m)), "01 00 00 05 00 01 00 01 AB");
    const PIC_MessageIncluded built(SevenByteRequest());
    EXPECT_EQ(Hex(Written(built)), "01 00 00 05 00 01 00 01 AB");
    // The clone must own its own PIC message. If the two shared one, setting pid 2 on the clone
    // would show up in the original.
    std::unique_ptr<NodeMessage> clone = built.Clone();
    clone->SetPID(2);
    EXPECT_EQ(built.GetPID(), 1);
    // Removing bit 01 from the actions does not shorten the message: it is still 2 + 7 = 9 bytes.
    clone->SetActions(0x04);
    EXPECT_EQ(clone->GetLength(), 2u + 2 + 1 + 2 + 2);
    EXPECT_EQ(clone->GetLength(), Written(*clone).size());
}

// Unknown input gives a null pointer, not an exception. A diagnostic is printed only when the
// service is 01 and the included type is unknown.
TEST(CreateNodeMessageTest, UnknownServiceAndType)
{
    {
        testing::StderrCapture capture;
        EXPECT_EQ(ReadPayload(B("01 07")), nullptr);
        EXPECT_EQ(capture.Text(), " NMm_Service = 1 NMm_MessageIncludedType = 7");
    }
    {
        testing::StderrCapture capture;
        // The type byte is missing here, and end of input is reported as -1. The next case, C8,
        // must print as 200, which shows that type bytes are treated as unsigned and cannot be
        // mistaken for that -1.
        EXPECT_EQ(ReadPayload(B("01")), nullptr);
        EXPECT_EQ(capture.Text(), " NMm_Service = 1 NMm_MessageIncludedType = -1");
    }
    {
        testing::StderrCapture capture;
        EXPECT_EQ(ReadPayload(B("01 C8")), nullptr);
        EXPECT_EQ(capture.Text(), " NMm_Service = 1 NMm_MessageIncludedType = 200");
    }
    // An unrecognised service byte, or no byte at all, is rejected silently, even where a valid
    // type such as 10 follows it.
    for (const char* wire : {"03", "00 10", "", "FF 01 10"}) {
        testing::StderrCapture capture;
        EXPECT_EQ(ReadPayload(B(wire)), nullptr) << wire;
        EXPECT_EQ(capture.Text(), "") << wire;
    }
}

// A source that cannot give a byte back, as a pipe without a buffer.
class NoPutbackBuffer : public std::streambuf
{
public:
    explicit NoPutbackBuffer(Bytes bytes) : bytes_(std::move(bytes)) {}

protected:
    // Peeks without moving at_. The cast through char and to_int_type keeps a data byte FF as 255,
    // distinct from eof; these wires contain such bytes.
    int_type underflow() override
    {
        return at_ < bytes_.size() ? traits_type::to_int_type(static_cast<char>(bytes_[at_])) : traits_type::eof();
    }
    // Must be overridden along with underflow, because no get area is ever set up and the base
    // version would have no pointer to advance. With no get area, a putback falls to the default
    // pbackfail, which fails.
    int_type uflow() override
    {
        return at_ < bytes_.size() ? traits_type::to_int_type(static_cast<char>(bytes_[at_++])) : traits_type::eof();
    }

private:
    Bytes bytes_;
    size_t at_ = 0;
};

// The class depends on the second byte of a service 01 message, so the reader has to look past the
// first byte without returning it to the stream. The last wire nests two system responses around a
// full time message, so the same must hold at inner levels.
TEST(CreateNodeMessageTest, WorksOnStreamsThatCannotPutBack)
{
    const char* wires[] = {"02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB", "01 10", "01 00 00 05 00 01 00 01 AB",
                           "01 FF 00 FF 01 FF 00 FF 01 11 00 00 00 01 00 00 07 D0"};
    for (const char* wire : wires) {
        NoPutbackBuffer buffer(B(wire));
        std::istream is(&buffer);
        std::unique_ptr<NodeMessage> m = CreateNodeMessage(is);
        ASSERT_NE(m, nullptr) << wire;
        EXPECT_EQ(Hex(Written(*m)), Hex(B(wire)));
    }
}

// ---------------------------------------------------------------------------------------
// Every accessor slot on every class.

enum class Kind
{
    // PicEmpty is kept apart from Pic because a PIC_MessageIncluded without a message fails in its
    // own accessors, not in the base class ones.
    Base,
    Pic,
    PicEmpty,
    Poll,
    Other
};

struct ClassCase
{
    const char* name;
    std::function<std::unique_ptr<NodeMessage>()> make;
    Kind kind;
    int as; // index into the "As" slots that answers itself, -1 for none
    // Decimal value of the type byte, so 24 stands for 18 on the wire. It is -1 for the plain base
    // class, where GetIncludedType throws and the check is skipped.
    int type;
};

enum class Group
{
    Pic,
    Poll,
    // IsSleep and IsAwaken work only on a poll, like the Poll group, but elsewhere they fail with
    // the PIC error name. They need a group of their own for that.
    PollOnlyPicError,
    Type,
    Always
};

struct Slot
{
    const char* name;
    Group group;
    std::function<void(NodeMessage&)> call;
};

// Gives the outcome text for one accessor group on one kind of class: "ok", or the name of the
// error thrown. PicEmpty falls on the failing side of the Pic group, and the caller then makes an
// exception for GetPIC_Message.
std::string Expected(Group group, Kind kind)
{
    switch (group) {
    case Group::Pic:
        return kind == Kind::Pic || kind == Kind::Poll ? "ok" : "NoPIC_MessageIncluded";
    case Group::Poll:
        return kind == Kind::Poll ? "ok" : "NoPollPIC_Message";
    case Group::PollOnlyPicError:
        return kind == Kind::Poll ? "ok" : "NoPIC_MessageIncluded";
    case Group::Type:
        return kind == Kind::Base ? "NoPIC_MessageIncluded" : "ok";
    case Group::Always:
        return "ok";
    }
    return "?";
}

// Crosses a table of classes with a table of accessors. Adding a message class means adding a row
// here, with its position in asSlots if it has an As accessor.
TEST(NodeMessageSlots, EveryAccessorOnEveryClass)
{
    const ClassCase classes[] = {
        {"NodeMessage", [] { return std::make_unique<NodeMessage>(1); }, Kind::Base, -1, -1},
        {"PIC_MessageIncluded", [] { return std::make_unique<PIC_MessageIncluded>(SevenByteRequest()); }, Kind::Pic, 4,
         0},
        {"PIC_MessageIncluded empty", [] { return std::make_unique<PIC_MessageIncluded>(); }, Kind::PicEmpty, 4, 0},
        {"PollPIC_Message",
         [] { return std::make_unique<PollPIC_Message>(VSIN_Address(1, 0, 0), 1, 1, 0, 0, SevenByteRequest()); },
         Kind::Poll, 7, 0},
        {"XLUseChannelMessage", [] { return std::make_unique<XLUseChannelMessage>(); }, Kind::Other, 0, 24},
        {"TimeMessageIncluded", [] { return std::make_unique<TimeMessageIncluded>(); }, Kind::Other, 1, 16},
        {"TimeMessageIncludedFull", [] { return std::make_unique<TimeMessageIncludedFull>(1, 2); }, Kind::Other, 2, 17},
        {"ClearPIC_Messages", [] { return std::make_unique<ClearPIC_Messages>(); }, Kind::Other, 3, 18},
        {"BufferIncluded", [] { return std::make_unique<BufferIncluded>(); }, Kind::Other, 5, 2},
        {"CTTPIncluded", [] { return std::make_unique<CTTPIncluded>(); }, Kind::Other, 6, 80},
        {"VerbatimIncluded", [] { return std::make_unique<VerbatimIncluded>(); }, Kind::Other, 8, 1},
        {"ChangePasswordMessage", [] { return std::make_unique<ChangePasswordMessage>(); }, Kind::Other, -1, 31},
        {"SystemResponse", [] { return std::make_unique<SystemResponse>(); }, Kind::Other, -1, 255},
    };
    // The order is a contract with the "as" column of the class table: PollPIC_Message, for
    // example, is index 7 in both. The loop bound 9 below must grow with this list.
    const std::function<void*(NodeMessage&)> asSlots[] = {
        [](NodeMessage& m) -> void* { return m.AsXLUseChannelMessage(); },
        [](NodeMessage& m) -> void* { return m.AsTimeMessageIncluded(); },
        [](NodeMessage& m) -> void* { return m.AsTimeMessageIncludedFull(); },
        [](NodeMessage& m) -> void* { return m.AsClearPIC_Messages(); },
        [](NodeMessage& m) -> void* { return m.AsPIC_MessageIncluded(); },
        [](NodeMessage& m) -> void* { return m.AsBufferIncluded(); },
        [](NodeMessage& m) -> void* { return m.AsCTTPIncluded(); },
        [](NodeMessage& m) -> void* { return m.AsPollPIC_Message(); },
        [](NodeMessage& m) -> void* { return m.AsVerbatimIncluded(); },
    };
    // The calls run from top to bottom on one object per class, so setters change what later
    // getters see. Only the outcome is checked here, not the values.
    const Slot slots[] = {
        {"ChangeActions", Group::Pic, [](NodeMessage& m) { m.ChangeActions(14); }},
        {"SetActions", Group::Pic, [](NodeMessage& m) { m.SetActions(5); }},
        {"SetStatus", Group::Pic, [](NodeMessage& m) { m.SetStatus(1); }},
        {"SetPID", Group::Pic, [](NodeMessage& m) { m.SetPID(1); }},
        {"SetPriority", Group::Pic, [](NodeMessage& m) { m.SetPriority(1); }},
        {"SetFrequency", Group::Poll, [](NodeMessage& m) { m.SetFrequency(1); }},
        {"SetPollService", Group::Poll, [](NodeMessage& m) { m.SetPollService(1); }},
        {"SetPollPriority", Group::Poll, [](NodeMessage& m) { m.SetPollPriority(1); }},
        {"SetSleep", Group::Poll, [](NodeMessage& m) { m.SetSleep(); }},
        {"SetAwaken", Group::Poll, [](NodeMessage& m) { m.SetAwaken(); }},
        {"ClearBuffers", Group::Pic, [](NodeMessage& m) { m.ClearBuffers(); }},
        {"SetCurrentTime", Group::Always, [](NodeMessage& m) { m.SetCurrentTime(); }},
        {"GetIncludedType", Group::Type, [](NodeMessage& m) { (void)m.GetIncludedType(); }},
        {"GetPIC_Message", Group::Pic, [](NodeMessage& m) { (void)m.GetPIC_Message(); }},
        {"IsSleep", Group::PollOnlyPicError, [](NodeMessage& m) { (void)m.IsSleep(); }},
        {"IsAwaken", Group::PollOnlyPicError, [](NodeMessage& m) { (void)m.IsAwaken(); }},
        {"GetPID", Group::Pic, [](NodeMessage& m) { (void)m.GetPID(); }},
        {"GetStatus", Group::Pic, [](NodeMessage& m) { (void)m.GetStatus(); }},
        {"GetActions", Group::Pic, [](NodeMessage& m) { (void)m.GetActions(); }},
        {"GetPriority", Group::Pic, [](NodeMessage& m) { (void)m.GetPriority(); }},
        {"GetFrequency", Group::Poll, [](NodeMessage& m) { (void)m.GetFrequency(); }},
        {"GetPollPriority", Group::Poll, [](NodeMessage& m) { (void)m.GetPollPriority(); }},
        {"GetPollService", Group::Poll, [](NodeMessage& m) { (void)m.GetPollService(); }},
        {"GetLength", Group::Always, [](NodeMessage& m) { (void)m.GetLength(); }},
    };
    for (const ClassCase& c : classes) {
        std::unique_ptr<NodeMessage> m = c.make();
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(asSlots[i](*m) != nullptr, i == c.as) << c.name << " As slot " << i;
            if (i == c.as) {
                // The typed pointer must be the same address as the object itself, so the accessor
                // hands out this message and not a copy or a part of it.
                EXPECT_EQ(asSlots[i](*m), static_cast<void*>(m.get())) << c.name;
            }
        }
        for (const Slot& s : slots) {
            std::string expected = Expected(s.group, c.kind);
            // An empty PIC payload answers a null PIC message; its other PIC accessors fail.
            if (c.kind == Kind::PicEmpty && s.group == Group::Type) {
                expected = "ok";
            }
            if (c.kind == Kind::PicEmpty && std::string(s.name) == "GetPIC_Message") {
                expected = "ok";
            }
            // A new capture for each call keeps the text of one accessor from being credited to
            // the next.
            testing::StderrCapture capture;
            EXPECT_EQ(Outcome([&] { s.call(*m); }), expected) << c.name << "::" << s.name;
            if (expected != "ok") {
                // The prefix shows which unit threw. An empty PIC_MessageIncluded overrides the
                // Pic accessors and throws from nmm_mesg; the poll accessors it does not support
                // still fail in nmm_base. The search with rfind at position 0 is a starts-with
                // test, so the rest of the line stays free to vary.
                const bool own = c.kind == Kind::PicEmpty && s.group == Group::Pic;
                const char* unit = own ? "\nThrow in nmm_mesg at " : "\nThrow in nmm_base at ";
                EXPECT_EQ(capture.Text().rfind(unit, 0), 0u) << c.name << "::" << s.name << capture.Text();
            } else {
                EXPECT_EQ(capture.Text(), "") << c.name << "::" << s.name;
            }
        }
        if (c.type >= 0) {
            EXPECT_EQ(c.make()->GetIncludedType(), c.type) << c.name;
        }
        // A new object is needed because the slot calls above have already altered m.
        std::unique_ptr<NodeMessage> fresh = c.make();
        EXPECT_EQ(fresh->GetLength(), Written(*fresh).size()) << c.name;
        EXPECT_EQ(Hex(Written(*fresh->Clone())), Hex(Written(*fresh))) << c.name;
    }
    PollPIC_Message poll(VSIN_Address(1, 0, 0), 1, 9, 0, 0, SevenByteRequest());
    // GetPIC_Message gives access to the poll's own message: a priority set through the pointer is
    // read back through the poll. An empty PIC_MessageIncluded returns null instead of throwing,
    // so callers have to check.
    poll.GetPIC_Message()->SetPriority(6);
    EXPECT_EQ(poll.GetPriority(), 6);
    EXPECT_EQ(PIC_MessageIncluded().GetPIC_Message(), nullptr);
    EXPECT_EQ(NodeMessage(1).GetLength(), 1u);
}

// ---------------------------------------------------------------------------------------

struct PayloadCase
{
    const char* name;
    const char* wire;
    const char* written; // null: the same bytes
    // Length of the written form, which can exceed the input: a clear message with a short address
    // is read from 4 bytes and reports 6.
    uint32_t length;
    int type;
};

// Several rows fix size rules. The CTTP length counts its own two bytes, so 00 04 carries two data
// bytes and 00 02 carries none. Password flag 02 announces two bytes and flag 04 eight. A fourth
// byte FF in a system response announces a nested message; if that message is of an unknown kind
// it is dropped and the byte is written as 00. Missing password flags or response status read as
// zero.
TEST(IncludedPayloads, ReadWriteAndLength)
{
    const PayloadCase cases[] = {
        {"time", "01 10", nullptr, 2, 16},
        {"channel", "01 18", nullptr, 2, 24},
        {"full time", "01 11 00 00 00 01 00 00 07 D0", nullptr, 10, 17},
        {"clear, 2-byte address", "01 12 00 05", "01 12 80 00 00 05", 6, 18},
        {"clear, 4-byte address", "01 12 C0 01 00 02", nullptr, 6, 18},
        {"verbatim", "01 01 00 00 00 03 AA BB CC", nullptr, 9, 1},
        {"verbatim empty", "01 01 00 00 00 00", nullptr, 6, 1},
        {"upgrade", "01 02 00 00 00 01 FF", nullptr, 7, 2},
        {"cttp", "01 50 00 04 AA BB", nullptr, 6, 80},
        {"cttp of its length only", "01 50 00 02", nullptr, 4, 80},
        {"password 2", "01 1F 03 12 34", nullptr, 5, 31},
        {"password 8", "01 1F 04 01 02 03 04 05 06 07 08", nullptr, 11, 31},
        {"password none", "01 1F 01", nullptr, 3, 31},
        {"password flags missing", "01 1F", "01 1F 00", 3, 31},
        {"system response", "01 FF 07 00", nullptr, 4, 255},
        {"system response status missing", "01 FF", "01 FF 00 00", 4, 255},
        {"system response nested time", "01 FF 00 FF 01 10", nullptr, 6, 255},
        {"system response nested unknown", "01 FF 00 FF 03", "01 FF 00 00", 4, 255},
        {"system response nested poll", "01 FF 02 FF 02 80 00 00 07 03 02 08 00 00 05 00 01 00 01 AB", nullptr, 20,
         255},
    };
    for (const PayloadCase& c : cases) {
        std::unique_ptr<NodeMessage> m = ReadPayload(B(c.wire));
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->GetLength(), c.length) << c.name;
        EXPECT_EQ(m->GetIncludedType(), c.type) << c.name;
        EXPECT_EQ(Hex(Written(*m)), Hex(B(c.written ? c.written : c.wire))) << c.name;
        EXPECT_EQ(Hex(Written(*m->Clone())), Hex(Written(*m))) << c.name;
    }
}

TEST(IncludedPayloads, FieldsThroughTheAsSlots)
{
    EXPECT_EQ(Hex(Written(TimeMessageIncludedFull(1, 2000))), "01 11 00 00 00 01 00 00 07 D0");
    std::unique_ptr<NodeMessage> full = ReadPayload(B("01 11 00 00 00 01 00 00 07 D0"));
    EXPECT_EQ(full->AsTimeMessageIncludedFull()->GetSeconds(), 1u);
    EXPECT_EQ(full->AsTimeMessageIncludedFull()->GetMicroseconds(), 2000u);

    std::unique_ptr<NodeMessage> clear = ReadPayload(B("01 12 00 05"));
    EXPECT_EQ(clear->AsClearPIC_Messages()->GetAddress(), VSIN_Address(5, 0, 0));

    std::unique_ptr<NodeMessage> cttp = ReadPayload(B("01 50 00 04 AA BB"));
    const CTTPIncluded* packet = cttp->AsCTTPIncluded();
    EXPECT_EQ(packet->GetPacketLength(), 4);
    // The packet pointer starts at the length field, so the four bytes counted by GetPacketLength
    // include 00 04 itself.
    EXPECT_EQ(Hex(Bytes(packet->GetPacket(), packet->GetPacket() + 4)), "00 04 AA BB");

    std::unique_ptr<NodeMessage> verbatim = ReadPayload(B("01 01 00 00 00 02 0A 0B"));
    EXPECT_EQ(verbatim->AsVerbatimIncluded()->GetBufferLength(), 2u);
    EXPECT_EQ(verbatim->AsVerbatimIncluded()->GetBuffer()[1], 0x0B);

    std::unique_ptr<NodeMessage> password = ReadPayload(B("01 1F 03 12 34"));
    // ChangePasswordMessage and SystemResponse answer none of the As accessors, so a dynamic_cast
    // is the way to reach them.
    const auto* change = dynamic_cast<ChangePasswordMessage*>(password.get());
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->GetFlags() & ChangePasswordMessage::GoodPassword, 1);
    EXPECT_EQ(change->GetPassword().GetLength(), 2u);
    EXPECT_EQ(Hex(Written(change->GetPassword())), "12 34");

    std::unique_ptr<NodeMessage> response = ReadPayload(B("01 FF 00 FF 01 10"));
    const auto* sr = dynamic_cast<SystemResponse*>(response.get());
    ASSERT_NE(sr, nullptr);
    ASSERT_NE(sr->GetNested(), nullptr);
    // GetNested returns a pointer to const while the As accessors are not const, hence the cast.
    // Nothing is modified through it.
    EXPECT_NE(const_cast<NodeMessage*>(sr->GetNested())->AsTimeMessageIncluded(), nullptr);
}

// Truncated input of a known type throws, unlike an unknown type, which yields null. The row
// declaring FF FF FF FF bytes with one present must end in the same underflow, not in an
// allocation failure. CTTP lengths 0 and 1 are refused because they cannot cover the two-byte
// length field. In the last row the underflow of a nested message passes out through the response.
TEST(IncludedPayloads, MalformedInput)
{
    const std::pair<const char*, const char*> cases[] = {
        {"01 01 00 00 00 03 AA BB", "UnderflowStream"},
        {"01 01 00 00 00", "UnderflowStream"},
        {"01 02 FF FF FF FF 00", "UnderflowStream"},
        {"01 50 00 01", "UnderflowStream"},
        {"01 50 00 00", "UnderflowStream"},
        {"01 50 00 05 AA BB", "UnderflowStream"},
        {"01 50 00", "UnderflowStream"},
        {"01 11 00 00 00 01 00 00 07", "UnderflowStream"},
        {"01 12 80 00", "UnderflowStream"},
        {"01 1F 03 12", "UnderflowStream"},
        {"01 1F 04 01 02 03", "UnderflowStream"},
        {"01 FF 00 FF 01 11 00", "UnderflowStream"},
    };
    for (const auto& [wire, outcome] : cases) {
        // The init-capture gives the structured binding a name that a C++17 lambda may capture.
        EXPECT_EQ(Outcome([&w = wire] { ReadPayload(B(w)); }), outcome) << wire;
    }
}

// Read is called directly on a chosen class, since the factory would pick the class from the type
// byte and never reach a mismatch. A missing type byte counts as a wrong one for these two
// classes, whereas the classes in the next test report an underflow.
TEST(IncludedPayloads, TypeByteChecksOfPasswordAndResponse)
{
    const std::pair<std::function<std::unique_ptr<NodeMessage>()>, const char*> readers[] = {
        {[] { return std::make_unique<ChangePasswordMessage>(); }, "01 20"},
        {[] { return std::make_unique<ChangePasswordMessage>(); }, "01"},
        {[] { return std::make_unique<SystemResponse>(); }, "01 FE 00 00"},
        {[] { return std::make_unique<SystemResponse>(); }, "01"},
    };
    for (const auto& [make, wire] : readers) {
        std::unique_ptr<NodeMessage> m = make();
        std::istringstream is(Str(B(wire)));
        EXPECT_EQ(Outcome([&] { m->Read(is); }), "Unexpected message type") << wire;
    }
}

TEST(IncludedPayloads, ShortTypeByteWritesDiagnostic)
{
    std::unique_ptr<NodeMessage> readers[] = {
        std::make_unique<TimeMessageIncluded>(),        std::make_unique<XLUseChannelMessage>(),
        std::make_unique<ClearPIC_Messages>(),          std::make_unique<CTTPIncluded>(),
        std::make_unique<VerbatimIncluded>(),           std::make_unique<PIC_MessageIncluded>(),
        std::make_unique<TimeMessageIncludedFull>(0, 0)};
    for (auto& m : readers) {
        testing::StderrCapture capture;
        std::istringstream is(Str(B("01")));
        EXPECT_EQ(Outcome([&] { m->Read(is); }), "UnderflowStream");
        EXPECT_EQ(capture.Text().rfind("\nThrow in nmm_mesg at ", 0), 0u) << capture.Text();
    }
    // With no bytes at all the failure comes earlier, on the service byte, and so is reported from
    // nmm_base instead of nmm_mesg.
    testing::StderrCapture capture;
    std::istringstream empty;
    EXPECT_EQ(Outcome([&] { TimeMessageIncluded().Read(empty); }), "UnderflowStream");
    EXPECT_EQ(capture.Text().rfind("\nThrow in nmm_base at ", 0), 0u) << capture.Text();
}

// Builds wire text with the given number of system responses, four bytes each, around a two-byte
// time message. Nested(2) is "01 FF 00 FF 01 FF 00 FF 01 10", ten bytes.
std::string Nested(int levels)
{
    std::string wire;
    for (int i = 0; i < levels; ++i) {
        wire += "01 FF 00 FF ";
    }
    return wire + "01 10";
}

// Eight levels are accepted, giving 4 * 8 + 2 = 34 bytes, and the ninth is refused. The limit
// matters because each level is read inside the one around it.
TEST(IncludedPayloads, SystemResponseNestingIsBounded)
{
    for (int levels = 1; levels <= 8; ++levels) {
        std::unique_ptr<NodeMessage> m = ReadPayload(B(Nested(levels)));
        ASSERT_NE(m, nullptr) << levels;
        EXPECT_EQ(m->GetLength(), 4u * levels + 2) << levels;
        EXPECT_EQ(Hex(Written(*m)), Hex(B(Nested(levels))));
    }
    EXPECT_EQ(Outcome([] { ReadPayload(B(Nested(9))); }), "VSIN_MessageUndefined");
    // The input has no innermost message; the depth limit has to stop the reading long before its
    // end is reached.
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "01 FF 00 FF ";
    }
    EXPECT_EQ(Outcome([&] { ReadPayload(B(deep)); }), "VSIN_MessageUndefined");
    // The depth count is back to 0 after a failure.
    EXPECT_NE(ReadPayload(B(Nested(8))), nullptr);
}

struct PrintCase
{
    const char* wire;
    bool dump;
    // A std::string and not a char pointer, because one expected text contains a zero byte.
    std::string text;
};

// Type numbers print in hex, so type 16 shows as 10. The dump flag adds the buffer contents, but a
// system response prints its nested message without them: the BadProgram row asks for a dump and
// still shows no "A". An unknown status appears as the raw byte.
TEST(IncludedPayloads, PrintTexts)
{
    const PrintCase cases[] = {
        {"01 10", false, " type: 10"},
        {"01 18", false, " type: 18"},
        {"01 12 00 05", false, " type: 12 5.0.0"},
        {"01 01 00 00 00 02 41 42", false, "\nVERBATIM PACKET\tBUFFERLEN: 2\n"},
        {"01 01 00 00 00 02 41 42", true, "\nVERBATIM PACKET\tBUFFERLEN: 2\nAB\n"},
        {"01 02 00 00 00 01 43", true, "\nUPGRADE PACKET\tBUFFERLEN: 1\nC\n"},
        {"01 50 00 04 41 42", false, "\nCTTP PACKET\tBUFFERLEN: 4\n"},
        {"01 50 00 03 41", true,
         std::string("\nCTTP PACKET\tBUFFERLEN: 3\n") + '\0' +
             "\x03"
             "A\n"},
        {"01 1F 03 12 34", false, " 2BytePasswd\n"},
        {"01 1F 04 01 02 03 04 05 06 07 08", false, " bad 8BytePasswd\n"},
        {"01 FF 07 00", false, "Nack Original(<null>\n"},
        {"01 FF 09 00", false, std::string("Unknown(") + '\x09' + ") Original(<null>\n"},
        {"01 FF 00 FF 01 10", true, "Good Original( type: 10\n"},
        {"01 FF 01 FF 01 01 00 00 00 01 41", true, "BadProgram Original(\nVERBATIM PACKET\tBUFFERLEN: 1\n\n"},
        {"01 00 00 05 00 01 00 01 AB", true, " type:  0\nPID: 1  ACTIONS:  request| execute\nprog: ab "},
        {"02 80 00 00 07 03 02 0E 00 00 05 00 01 00 01 AB", false,
         "\n***** Poll Message:\nNode:  7.0.0 freq:  3 priority:  2 service:  e Sleep  Awaken  AlterFreq type:  0"
         "\nPID: 1  ACTIONS:  request| execute\n*****"},
    };
    for (const PrintCase& c : cases) {
        std::unique_ptr<NodeMessage> m = ReadPayload(B(c.wire));
        ASSERT_NE(m, nullptr) << c.wire;
        std::ostringstream os;
        m->Print(os, c.dump);
        EXPECT_EQ(os.str(), c.text) << c.wire;
    }
}

TEST(IncludedPayloads, FullTimePrintsLocalAsctimeAndMicroseconds)
{
    // One 365-day year plus 1 h 2 min 3 s, which is 1971-01-01 01:02:03 UTC. The expected text is
    // built with localtime_r, so the test holds in any time zone; %e pads the day with a space as
    // asctime does.
    const uint32_t seconds = 86400 * 365 + 3723;
    const std::time_t when = seconds;
    std::tm local{};
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y\n", &local);
    std::ostringstream os;
    TimeMessageIncludedFull(seconds, 2000).Print(os, false);
    EXPECT_EQ(os.str(), std::string(" type: 11") + date + "002000\n");
}

// Advancing 1234 ms gives one whole second and 234000 microseconds. The message keeps the time
// taken at construction until SetCurrentTime is called, which is why the second advance shows only
// after that call. 234000 is 00 03 92 10 on the wire.
TEST(IncludedPayloads, CurrentTimeFromTheSystemClock)
{
    testing::ManualClock clock; // 2024-01-01 00:00:00 UTC
    clock.Advance(1234);
    TimeMessageIncludedFull now;
    EXPECT_EQ(now.GetSeconds(), 1704067201u);
    EXPECT_EQ(now.GetMicroseconds(), 234000u);
    clock.Advance(1000);
    now.SetCurrentTime();
    EXPECT_EQ(now.GetSeconds(), 1704067202u);
    EXPECT_EQ(Hex(Written(now)), "01 11 65 92 00 82 00 03 92 10");
}

TEST(IncludedPayloads, CurrentTimeBeyond2038)
{
    constexpr ULONGLONG kTicksPerSecond = 10000000;
    // FILETIME counts 100 ns ticks from 1601, and this is its value at the start of 1970. Adding
    // Unix seconds times ten million gives the clock's start value.
    constexpr ULONGLONG kFileTime1970 = 116444736000000000ull;
    const struct
    {
        ULONGLONG unixSeconds;
        uint32_t seconds;
    } cases[] = {
        {2147483648ull, 2147483648u}, // 2038-01-19 03:14:08
        {2222121600ull, 2222121600u}, // 2040-06-01
        {4294967294ull, 4294967294u}, // the last that 32 bits hold
        {4294967296ull, 0xFFFFFFFFu}, // 2106-02-07 06:28:16
    };
    for (const auto& c : cases) {
        testing::ManualClock clock(testing::ManualClock::kDefaultStartTick,
                                   kFileTime1970 + c.unixSeconds * kTicksPerSecond);
        EXPECT_EQ(TimeMessageIncludedFull().GetSeconds(), c.seconds) << c.unixSeconds;
    }
}

} // namespace
