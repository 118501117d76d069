/*
 * Pins the byte layout of the debug messages and the rules for reading them back. A table pairs a
 * builder for each message kind with the bytes it must give; Expected turns the listed spans into
 * a full image, and the built message is compared with that and then parsed again. The later tests
 * give overlong texts to the constructors and damaged buffers to DbgBaseMsg::Parse. Raw writes its
 * header by hand, so that the length field and the real size can disagree.
 */
#include "qodl/DbgBaseMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace QODL;

namespace
{

// The bytes a message must hold at one offset; every byte not listed is zero.
struct Span
{
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// The closing zero is left out, since strlen stops before it; Expected supplies it as one of the
// bytes not listed.
Span Text(uint32_t offset, const char* text)
{
    return {offset, std::vector<uint8_t>(text, text + std::strlen(text))};
}

struct ImageCase
{
    const char* name;
    // A builder instead of a finished message keeps the row copyable, which the initializer list
    // in ImageCases needs; a unique_ptr member would not allow it.
    std::function<std::unique_ptr<DbgBaseMsg>()> build;
    uint8_t kind;
    // Whole size: a fixed 592 bytes plus the text and its zero. "abc" gives 592 + 4 = 596, and a
    // message without text gives 593.
    uint32_t length;
    std::vector<Span> spans;
};

// The first span of a row is the header: sender, kind, two zeros, then the length with its low
// byte first, so 0x54, 0x02 is 0x254 = 596. Free text starts at 588. The bytes between are laid
// out by kind: offset 40 starts a four-byte value in RegisterRqst but is the one-byte command code
// in CommandRqst. Port 8000 is 0x1F40 and so appears as 0x40, 0x1F.
std::vector<ImageCase> ImageCases()
{
    return {
        {"ReportRqst",
         [] { return std::make_unique<ReportRqstMsg>("lib", "abc"); },
         ReportRqst,
         596,
         {{0, {1, 0, 0, 0, 0x54, 0x02, 0, 0}}, Text(8, "lib"), Text(588, "abc")}},
        {"RegisterRqst",
         [] { return std::make_unique<RegisterRqstMsg>("lib", 0x11223344u); },
         RegisterRqst,
         593,
         {{0, {1, 1, 0, 0, 0x51, 0x02, 0, 0}}, Text(8, "lib"), {40, {0x44, 0x33, 0x22, 0x11}}}},
        {"DeregisterRqst",
         [] { return std::make_unique<DeregisterRqstMsg>("lib"); },
         DeregisterRqst,
         593,
         {{0, {4, 2, 0, 0, 0x51, 0x02, 0, 0}}, Text(8, "lib")}},
        {"WorkRqst file",
         [] { return std::make_unique<WorkRqstMsg>(FromFileWorker); },
         WorkRqst,
         593,
         {{0, {2, 3, 0, 0, 0x51, 0x02, 0, 0}}}},
        {"WorkRqst socket",
         [] { return std::make_unique<WorkRqstMsg>(FromSocketWorker); },
         WorkRqst,
         593,
         {{0, {3, 3, 0, 0, 0x51, 0x02, 0, 0}}}},
        {"WhoRqst", [] { return std::make_unique<WhoRqstMsg>(); }, WhoRqst, 593, {{0, {4, 4, 0, 0, 0x51, 0x02, 0, 0}}}},
        {"CommandRqst",
         [] { return std::make_unique<CommandRqstMsg>("lib", CmdGet, "diag", "loc x"); },
         CommandRqst,
         593,
         {{0, {4, 5, 0, 0, 0x51, 0x02, 0, 0}}, Text(8, "lib"), {40, {3}}, Text(41, "diag"), Text(73, "loc x")}},
        {"CBRqst",
         [] { return std::make_unique<CBRqstMsg>("lib"); },
         CBRqst,
         593,
         {{0, {4, 6, 0, 0, 0x51, 0x02, 0, 0}}, Text(8, "lib")}},
        {"NewFileRqst",
         [] { return std::make_unique<NewFileRqstMsg>(ActionStop, "x.log"); },
         NewFileRqst,
         593,
         {{0, {4, 7, 0, 0, 0x51, 0x02, 0, 0}}, {8, {1}}, Text(9, "x.log")}},
        {"NewSocketRqst",
         [] { return std::make_unique<NewSocketRqstMsg>(ActionStart, "localhost", 8000); },
         NewSocketRqst,
         593,
         {{0, {4, 8, 0, 0, 0x51, 0x02, 0, 0}}, Text(9, "localhost"), {270, {0x40, 0x1F}}}},
        {"NullResp",
         [] { return std::make_unique<NullRespMsg>(); },
         NullResp,
         593,
         {{0, {0, 9, 0, 0, 0x51, 0x02, 0, 0}}}},
        {"ErrorResp",
         [] { return std::make_unique<ErrorRespMsg>("bad"); },
         ErrorResp,
         596,
         {{0, {0, 10, 0, 0, 0x54, 0x02, 0, 0}}, Text(588, "bad")}},
        {"RegStatResp",
         [] { return std::make_unique<RegStatRespMsg>(1); },
         RegStatResp,
         593,
         {{0, {1, 11, 0, 0, 0x51, 0x02, 0, 0}}, {8, {1}}}},
        {"BufferPtrResp",
         [] { return std::make_unique<BufferPtrRespMsg>(0x0A0B0C0Du); },
         BufferPtrResp,
         593,
         {{0, {0, 12, 0, 0, 0x51, 0x02, 0, 0}}, {8, {0x0D, 0x0C, 0x0B, 0x0A}}}},
        {"CommandResp",
         [] { return std::make_unique<CommandRespMsg>("ok"); },
         CommandResp,
         595,
         {{0, {0, 13, 0, 0, 0x53, 0x02, 0, 0}}, Text(588, "ok")}},
        {"CBResp",
         [] { return std::make_unique<CBRespMsg>(5); },
         CBResp,
         593,
         {{0, {4, 14, 0, 0, 0x51, 0x02, 0, 0}}, {40, {5}}}},
    };
}

// std::copy checks no bounds here, so a span's offset plus its size must stay within c.length.
std::vector<uint8_t> Expected(const ImageCase& c)
{
    std::vector<uint8_t> image(c.length, 0);
    for (const Span& span : c.spans) {
        std::copy(span.bytes.begin(), span.bytes.end(), image.begin() + span.offset);
    }
    return image;
}

// Copies the bytes out, so the result outlives the message; tests below pass temporaries.
std::vector<uint8_t> Image(const DbgBaseMsg& msg)
{
    return std::vector<uint8_t>(msg.Bytes(), msg.Bytes() + msg.Length());
}

// A raw buffer with a header claiming `length` bytes, filled with `fill` from offset 8.
std::vector<uint8_t> Raw(uint32_t size, uint8_t kind, uint32_t length, uint8_t fill = 0)
{
    std::vector<uint8_t> raw(size, fill);
    // A smaller buffer has no room for the header and holds the fill alone.
    if (size >= 8) {
        raw[0] = 4;
        raw[1] = kind;
        raw[2] = raw[3] = 0;
        for (int i = 0; i < 4; ++i) {
            // Low byte first: 593 is 0x251, so offsets 4 to 7 become 0x51, 0x02, 0, 0.
            raw[4 + i] = uint8_t(length >> (8 * i));
        }
    }
    return raw;
}

} // namespace

TEST(DbgBaseMsgTest, EveryKindHasItsByteImageAndParsesBack)
{
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<DbgBaseMsg> built = c.build();
        EXPECT_EQ(built->Kind(), c.kind);
        EXPECT_EQ(built->Length(), c.length);
        // The smallest variable part is 1, the zero of an empty text.
        EXPECT_EQ(built->VarLength(), c.length - 592);
        EXPECT_EQ(Image(*built), Expected(c));

        const std::vector<uint8_t> image = Image(*built);
        const std::unique_ptr<DbgBaseMsg> parsed = DbgBaseMsg::Parse(image.data(), image.size());
        // ASSERT ends the test here, because the lines after it dereference the result.
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->Kind(), c.kind);
        EXPECT_EQ(parsed->Length(), c.length);
        EXPECT_EQ(Image(*parsed), image);
    }
}

// Parse returns a base pointer, so dynamic_cast is what shows that the kind byte chose the derived
// class. The fields are then read through the base class.
TEST(DbgBaseMsgTest, ParseGivesTheClassOfTheKind)
{
    const std::vector<uint8_t> command = Image(CommandRqstMsg("lib", CmdSet, "diag", "rem"));
    auto parsed = DbgBaseMsg::Parse(command.data(), command.size());
    ASSERT_NE(dynamic_cast<CommandRqstMsg*>(parsed.get()), nullptr);
    EXPECT_EQ(parsed->Key(), "lib");
    EXPECT_EQ(parsed->Code(), CmdSet);
    EXPECT_EQ(parsed->OptionName(), "diag");
    EXPECT_EQ(parsed->Argument(), "rem");

    const std::vector<uint8_t> socket = Image(NewSocketRqstMsg(ActionStop, "host1", 65535));
    parsed = DbgBaseMsg::Parse(socket.data(), socket.size());
    ASSERT_NE(dynamic_cast<NewSocketRqstMsg*>(parsed.get()), nullptr);
    EXPECT_EQ(parsed->ActionCode(), ActionStop);
    EXPECT_EQ(parsed->HostName(), "host1");
    // The largest port fills both bytes, so reading it as signed or as a single byte would show.
    EXPECT_EQ(parsed->Port(), 65535);

    const std::vector<uint8_t> report = Image(ReportRqstMsg("k", "line one\nline two"));
    parsed = DbgBaseMsg::Parse(report.data(), report.size());
    ASSERT_NE(dynamic_cast<ReportRqstMsg*>(parsed.get()), nullptr);
    EXPECT_EQ(parsed->Text(), "line one\nline two");
    EXPECT_EQ(parsed->Sender(), FromLibrary);
}

// The key field is the 32 bytes from 8 to 39. Of the 40 characters, 31 go to offsets 8 to 38 and
// the zero to 39; the zero at 40 shows that nothing ran into the next field.
TEST(DbgBaseMsgTest, LongKeyIsSentAsThirtyOneCharactersAndAZero)
{
    const std::string key(40, 'K');
    const ReportRqstMsg msg(QOString(key.c_str()), "t");
    for (uint32_t i = 8; i < 39; ++i) {
        EXPECT_EQ(msg.Bytes()[i], 'K') << i;
    }
    EXPECT_EQ(msg.Bytes()[39], 0);
    EXPECT_EQ(msg.Bytes()[40], 0);
    EXPECT_EQ(msg.Key(), QOString(key.substr(0, 31).c_str()));
}

// Each field gives up its last byte to a zero. The option has 32 bytes from 41, so 31 characters
// and a zero at 72; the argument has 515 bytes from 73, so 514 characters and a zero at 587, just
// before the free text.
TEST(DbgBaseMsgTest, CommandFieldsAreCutToTheirRoom)
{
    const std::string option(40, 'o');
    const std::string argument(600, 'a');
    const CommandRqstMsg msg("lib", CmdSet, QOString(option.c_str()), QOString(argument.c_str()));
    // The cut fields lie in the fixed part, so long input does not lengthen the message.
    EXPECT_EQ(msg.Length(), 593u);
    EXPECT_EQ(msg.OptionName(), QOString(option.substr(0, 31).c_str()));
    EXPECT_EQ(msg.Bytes()[72], 0);
    EXPECT_EQ(msg.Argument().Length(), 514u);
    EXPECT_EQ(msg.Bytes()[587], 0);

    // The host field runs from 9 to 269, which leaves 260 characters and a zero. The port lies
    // right behind it and must come out untouched.
    const std::string host(300, 'h');
    const NewSocketRqstMsg socket(ActionStart, QOString(host.c_str()), 1);
    EXPECT_EQ(socket.HostName().Length(), 260u);
    EXPECT_EQ(socket.Bytes()[269], 0);
    EXPECT_EQ(socket.Port(), 1);
}

// Parse wants at least 593 bytes, a length field from 593 up to the size received, and a kind of
// at most 14. The rows sit on both sides of these limits, and 0xFFFFFFFF shows that a huge length
// is not taken for a negative one.
TEST(DbgBaseMsgTest, MalformedBuffersAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"header only", Raw(8, WhoRqst, 593), false},
        {"592 bytes", Raw(592, WhoRqst, 592), false},
        {"length field below 593", Raw(600, WhoRqst, 592), false},
        {"length field zero", Raw(600, WhoRqst, 0), false},
        {"length field above received", Raw(593, WhoRqst, 594), false},
        {"length field huge", Raw(593, WhoRqst, 0xFFFFFFFFu), false},
        {"kind 15", Raw(593, 15, 593), false},
        {"kind 200", Raw(593, 200, 593), false},
        {"smallest", Raw(593, WhoRqst, 593), true},
        {"kind 14", Raw(593, CBResp, 593), true},
        {"more received than the length says", Raw(700, WhoRqst, 593), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = DbgBaseMsg::Parse(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(parsed != nullptr, c.accepted);
    }
    // Surplus bytes are ignored: the message has the length its header states, not the 700
    // received.
    const std::vector<uint8_t> longer = Raw(700, WhoRqst, 593);
    EXPECT_EQ(DbgBaseMsg::Parse(longer.data(), longer.size())->Length(), 593u);
    // The size alone would pass, so the refusal rests on the pointer.
    EXPECT_EQ(DbgBaseMsg::Parse(nullptr, 593), nullptr);
}

// A received field may be full to its last byte, so reading can yield one character more than a
// constructor stores: 32 against 31 for key and option, 515 against 514 for the argument, 261
// against 260 for the host.
TEST(DbgBaseMsgTest, TextsWithoutTheirZeroAreCutAtTheirFieldOrTheBuffer)
{
    // Every byte after the header is 'A': no field has its zero.
    const std::vector<uint8_t> raw = Raw(600, CommandRqst, 600, 'A');
    const auto parsed = DbgBaseMsg::Parse(raw.data(), raw.size());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->Key(), QOString(std::string(32, 'A').c_str()));
    EXPECT_EQ(parsed->OptionName(), QOString(std::string(32, 'A').c_str()));
    EXPECT_EQ(parsed->Argument(), QOString(std::string(515, 'A').c_str())); // offsets 73 to 587
    EXPECT_EQ(parsed->Text(), QOString(std::string(12, 'A').c_str())); // 588 to the end
    // The same bytes are read here as fields of other kinds; a file name from 9 to 587 makes 579
    // characters.
    EXPECT_EQ(parsed->FileName().Length(), 579u);
    EXPECT_EQ(parsed->HostName().Length(), 261u);

    // A length field shorter than the bytes received bounds the text too.
    const std::vector<uint8_t> shorter = Raw(700, ErrorResp, 593, 'B');
    // The text ends at the stated length: 593 - 588 = 5 characters.
    EXPECT_EQ(DbgBaseMsg::Parse(shorter.data(), shorter.size())->Text(), "BBBBB");
}

// The buffer passes to the caller, whose unique_ptr frees it. The message object can still be
// asked, and answers zero or empty text.
TEST(DbgBaseMsgTest, ReleasedBufferLeavesAnEmptyMessage)
{
    CommandRespMsg msg("abc");
    const std::unique_ptr<uint8_t[]> buffer = msg.ReleaseBuffer();
    // Four bytes, so that the closing zero is compared too.
    EXPECT_EQ(std::memcmp(buffer.get() + 588, "abc", 4), 0);
    EXPECT_EQ(msg.Length(), 0u);
    EXPECT_EQ(msg.Text(), "");
    EXPECT_EQ(msg.Word(8), 0u);
}
