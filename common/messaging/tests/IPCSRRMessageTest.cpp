/*
 * Checks how SRR messages become bytes and come back: a 64-byte header, then the data. Built
 * messages are compared with images written out here or made by Header, which pins down offsets,
 * byte order and zero fill. ParseSRRMessage takes no frame size, so its tests pass frames that
 * hold all the data they claim. IsSRRMessage and IsCompleteSRRMessage do get a size, and are given
 * frames that are cut short or claim too much.
 */
#include "messaging/IPCSRRMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "tools/utils/Environment.h"

namespace
{

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(const char* buffer, uint32_t length)
{
    return Bytes(buffer, buffer + length);
}

TaskAddress Address(const char* name, uint32_t processId, uint32_t mailboxId)
{
    TaskAddress address{};
    std::strncpy(address.computerName, name, sizeof address.computerName);
    address.processId = processId;
    address.mailboxId = mailboxId;
    return address;
}

// The 64 header bytes as written, for building expected images.
Bytes Header(const char* name, uint32_t processId, uint32_t length, uint32_t userWord, uint16_t sendType)
{
    // Starting from zeros supplies the NUL that ends the magic at byte 3, and the unused bytes
    // from 34 on.
    Bytes b(64, 0);
    b[0] = 'S';
    b[1] = 'R';
    b[2] = 'R';
    // At most 15 characters go into bytes 4 to 18, so byte 19 stays NUL whatever the name.
    std::memcpy(&b[4], name, std::min<size_t>(std::strlen(name), 15));
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: 0x01020304 at offset 20 becomes 04 03 02 01.
            b[at + i] = static_cast<unsigned char>(v >> (8 * i));
        }
    };
    put32(20, processId);
    put32(24, length);
    put32(28, userWord);
    b[32] = static_cast<unsigned char>(sendType);
    b[33] = static_cast<unsigned char>(sendType >> 8);
    return b;
}

TEST(IPCSRRMessageTest, HeaderAndDataAreLaidOutByteForByte)
{
    std::string data = "abc";
    SRRMessage message;
    message.sendType = SRRMessage::Post;
    message.length = message.capacity = 3;
    message.userWord = 0xA1B2C3D4u;
    message.data = data.data();
    TaskAddress sender = Address("HOST7", 0x01020304u, 77);

    uint32_t total = 0;
    std::unique_ptr<char[]> built = BuildSRRMessage(message, &sender, total);
    ASSERT_EQ(total, 67u);

    // Spelled out without Header, so that a slip in the helper cannot hide the same slip in
    // BuildSRRMessage. The mailbox id 77 appears nowhere in it.
    const Bytes expected = {'S', 'R', 'R', 0,    'H',  'O',  'S',  'T',  '7', 0, 0, 0,    0,    0,    0,    0,    0,
                            0,   0,   0,   0x04, 0x03, 0x02, 0x01, 0x03, 0,   0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0,
                            0,   0,   0,   0,    0,    0,    0,    0,    0,   0, 0, 0,    0,    0,    0,    0,    0,
                            0,   0,   0,   0,    0,    0,    0,    0,    0,   0, 0, 0,    0,    'a',  'b',  'c'};
    EXPECT_EQ(BytesOf(built.get(), total), expected);
}

TEST(IPCSRRMessageTest, EmptyMessageWithoutSenderIsThisProcessIn64Bytes)
{
    SRRMessage message;
    message.sendType = SRRMessage::Reply;
    uint32_t total = 0;
    std::unique_ptr<char[]> built = BuildSRRMessage(message, nullptr, total);
    ASSERT_EQ(total, 64u);
    QOString computer = GetComputerNameText();
    EXPECT_EQ(BytesOf(built.get(), total), Header(computer.Data(), GetCurrentProcessId(), 0, 0, 1));
}

TEST(IPCSRRMessageTest, SendTypeKeepsItsLow16BitsAndLongNamesAreCut)
{
    // A name field filled to the end, with no NUL of its own.
    TaskAddress sender{};
    std::memset(sender.computerName, 'N', sizeof sender.computerName);
    sender.processId = 5;
    SRRMessage message;
    // Bytes 32 and 33 hold just 16 bits, so 0x00070002 goes out as 02 00 and the 7 is lost.
    message.sendType = 0x00070002u;
    uint32_t total = 0;
    std::unique_ptr<char[]> built = BuildSRRMessage(message, &sender, total);
    EXPECT_EQ(BytesOf(built.get(), total), Header("NNNNNNNNNNNNNNN", 5, 0, 0, 2));
}

TEST(IPCSRRMessageTest, RoundTripKeepsUserWordAndSendTypeButNotTheMailboxId)
{
    const struct
    {
        uint32_t sendType;
        uint32_t userWord;
        std::string data;
    } cases[] = {
        {SRRMessage::Send, 0, ""},
        {SRRMessage::Reply, 0xFFFFFFFFu, "x"},
        {SRRMessage::Post, 42, std::string(5000, 'q')},
    };
    for (const auto& c : cases) {
        std::string data = c.data;
        SRRMessage out;
        out.sendType = c.sendType;
        out.userWord = c.userWord;
        out.length = out.capacity = static_cast<uint32_t>(data.size());
        out.data = data.data();
        TaskAddress sender = Address("far-away", 4321, 99);
        uint32_t total = 0;
        std::unique_ptr<char[]> built = BuildSRRMessage(out, &sender, total);
        ASSERT_TRUE(IsCompleteSRRMessage(built.get(), total));
        ASSERT_EQ(SRRMessageDataLength(built.get()), data.size());

        // One byte more than the capacity given to the parser: a '#' that must survive, so even a
        // closing NUL after the data would be noticed.
        std::vector<char> room(data.size() + 1, '#');
        SRRMessage in;
        in.capacity = static_cast<uint32_t>(data.size());
        in.data = room.data();
        // Filled beforehand to tell what parsing writes: name and process id must change, while
        // 12345 must stay, because the frame carries no mailbox id.
        TaskAddress from = Address("before", 1, 12345);
        ParseSRRMessage(built.get(), &from, in);
        EXPECT_EQ(in.sendType, c.sendType);
        EXPECT_EQ(in.userWord, c.userWord);
        EXPECT_EQ(in.length, data.size());
        EXPECT_EQ(std::string(room.data(), in.length), data);
        EXPECT_EQ(room.back(), '#');
        EXPECT_STREQ(from.computerName, "far-away");
        EXPECT_EQ(from.processId, 4321u);
        EXPECT_EQ(from.mailboxId, 12345u);
    }
}

TEST(IPCSRRMessageTest, ParseCutsAClaimedNameWithoutNul)
{
    Bytes frame = Header("", 9, 0, 0, 0);
    // Overwrites all 16 bytes of the name field, its NUL included.
    std::memset(&frame[4], 'Z', 16);
    TaskAddress from{};
    // Nonzero filler, so the terminator found after 15 characters must have been written by the
    // parser.
    std::memset(&from, 0x55, sizeof from);
    SRRMessage in;
    ParseSRRMessage(reinterpret_cast<const char*>(frame.data()), &from, in);
    EXPECT_EQ(std::string(from.computerName), std::string(15, 'Z'));
    EXPECT_EQ(from.processId, 9u);
}

TEST(IPCSRRMessageTest, ParseRefusesDataLongerThanTheBuffer)
{
    Bytes frame = Header("h", 1, 10, 3, 0);
    // 64 + 10 = 74 bytes make the frame whole; it is refused because the buffer holds 9, one too
    // few.
    frame.resize(74, 'd');
    char room[9];
    SRRMessage in;
    in.capacity = sizeof room;
    in.data = room;
    in.userWord = 77;
    try {
        ParseSRRMessage(reinterpret_cast<const char*>(frame.data()), nullptr, in);
        ADD_FAILURE() << "parsed";
    } catch (const SRRErrorExc& e) {
        EXPECT_EQ(e.Code(), -1);
    }
    // Neither the frame's user word 3 nor its length 10 was stored: the size check comes before
    // the message is changed.
    EXPECT_EQ(in.userWord, 77u);
    EXPECT_EQ(in.length, 0u);
}

TEST(IPCSRRMessageTest, ReceivedFramesAreCheckedAgainstTheirLength)
{
    // Size and claimed length are independent, so a frame can lie. The resize cuts into the header
    // or pads with zeros.
    auto frameOf = [](size_t size, uint32_t claimed) {
        Bytes b = Header("h", 1, claimed, 0, 0);
        b.resize(size, 0);
        return b;
    };
    Bytes noNul = frameOf(64, 0);
    noNul[3] = 'X';
    Bytes otherMagic = frameOf(64, 0);
    otherMagic[2] = 'Q';

    const struct
    {
        const char* what;
        Bytes frame;
        bool magic; // IsSRRMessage (checked form)
        // Needs the magic and at least 64 bytes plus the claimed length: 73 bytes miss the 74
        // needed, while 100 pass with bytes to spare. The claim of 0xFFFFFFFF catches a sum that
        // wraps at 32 bits, since 64 more would give 63, less than the 80 bytes present.
        bool complete; // IsCompleteSRRMessage
    } cases[] = {
        {"empty", {}, false, false},
        {"3 bytes", {'S', 'R', 'R'}, false, false},
        {"magic alone", {'S', 'R', 'R', 0}, true, false},
        {"63 bytes", frameOf(63, 0), true, false},
        {"64 bytes claiming 10", frameOf(64, 10), true, false},
        {"73 bytes claiming 10", frameOf(73, 10), true, false},
        {"74 bytes claiming 10", frameOf(74, 10), true, true},
        {"64 bytes claiming 0", frameOf(64, 0), true, true},
        {"claims all ones", frameOf(80, 0xFFFFFFFFu), true, false},
        {"longer than claimed", frameOf(100, 10), true, true},
        {"no NUL after SRR", noNul, false, false},
        {"other magic", otherMagic, false, false},
    };
    for (const auto& c : cases) {
        // The empty frame goes in as a null pointer with size 0, so both checks must look at the
        // size before they read.
        const char* bytes = c.frame.empty() ? nullptr : reinterpret_cast<const char*>(c.frame.data());
        EXPECT_EQ(IsSRRMessage(bytes, c.frame.size()), c.magic) << c.what;
        EXPECT_EQ(IsCompleteSRRMessage(bytes, c.frame.size()), c.complete) << c.what;
        // This form gets no size and cannot notice a short buffer, so frames below the four magic
        // bytes are kept from it.
        if (c.frame.size() >= 4) {
            EXPECT_EQ(IsSRRMessage(bytes), c.magic) << c.what;
        }
    }
}

} // namespace
