/*
 * Packet headers and node messages are checked byte for byte against hand-written vectors, then
 * read back and compared again. The header tests change or cut one 35-byte vector to tell strict
 * reading, which throws, from lenient reading, which keeps what it got. The message tests cover
 * the length prefix, the header with and without a session, and bodies that cannot be read.
 * Helpers from HostPackets.h turn objects into bytes and back, and Text carries byte vectors into
 * the string streams that the readers take.
 */
#include "meterbridge/xl/dli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/HostPackets.h"

namespace
{

using hostpackets::Bytes;

// A header of distinct field values, payload 01 02 03.
const Bytes kHeaderVector = {
    0x80, 0x00, 0x00, 0x12, // address, 4-byte form
    0x09, 0x08, // ProtocolID 0x0809
    0x07, 0x00, // TranslatorID 7
    0x00, 0x00, 0x00, 0x00, // Status
    0x40, // Flags
    0x5A, // Spare
    0xA7, 0xA5, 0xA5, 0xA5, // HostFlags
    0x04, 0x03, 0x02, 0x01, // PacketParameter
    0x0D, 0xF0, 0xFE, 0xCA, // HostWord
    0xEF, 0xBE, // HostShort
    0x14, 0x00, // DeviceID 20
    0x03, 0x00, // PayloadLength
    0x01, 0x02, 0x03, // payload
};

// The range constructor keeps zero bytes, which are frequent in these packets; a conversion
// through a C string would stop at the first one.
std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(DlInfoTest, WritesEveryFieldLittleEndianAfterTheBigEndianAddress)
{
    DL_Info info;
    info.Address = 0x12;
    info.ProtocolID = 0x0809;
    info.TranslatorID = 7;
    info.Status = 0;
    info.Flags = 0x40;
    info.Spare = 0x5A;
    info.HostFlags = 0xA5A5A5A7;
    info.PacketParameter = 0x01020304;
    info.HostWord = 0xCAFEF00D;
    info.HostShort = 0xBEEF;
    info.DeviceID = 20;
    const uint8_t payload[] = {1, 2, 3};
    info.SetPayload(payload, 3);
    EXPECT_EQ(hostpackets::HeaderBytes(info), kHeaderVector);

    // Strict reading accepts the vector because its Status is 0 and its three payload bytes are
    // all there.
    const DL_Info back = hostpackets::ReadInfo(kHeaderVector, true);
    EXPECT_EQ(hostpackets::HeaderBytes(back), kHeaderVector);
    // The copy must bring its payload along, or the last three bytes would be missing.
    const DL_Info copy(back);
    EXPECT_EQ(hostpackets::HeaderBytes(copy), kHeaderVector);
}

TEST(DlInfoTest, TheTwoByteAddressFormReadsAndWritesBackInFourBytes)
{
    // Dropping the first two bytes leaves two for the address, 00 12. With the top bit of the
    // first byte clear the reader takes just those two, so DeviceID still comes out as 20; writing
    // gives 80 00 00 12 again.
    Bytes shortForm(kHeaderVector.begin() + 2, kHeaderVector.end());
    shortForm[0] = 0x00;
    shortForm[1] = 0x12;
    const DL_Info info = hostpackets::ReadInfo(shortForm, true);
    EXPECT_EQ(info.Address, 0x12u);
    EXPECT_EQ(info.DeviceID, 20);
    EXPECT_EQ(hostpackets::HeaderBytes(info), kHeaderVector);

    // The top bit marks the long form and is not part of the value: 80 01 00 02 reads as
    // 0x00010002, which is 65538.
    Bytes longForm = kHeaderVector;
    longForm[0] = 0x80;
    longForm[1] = 0x01;
    longForm[2] = 0x00;
    longForm[3] = 0x02;
    EXPECT_EQ(hostpackets::ReadInfo(longForm).Address, 65538u);
}

TEST(DlInfoTest, AnEmptyPayloadWritesExactly32BytesAndReadsBackWithout)
{
    DL_Info info;
    // A new header starts with Status 2, which the strict read below would refuse.
    info.Status = 0;
    const Bytes bytes = hostpackets::HeaderBytes(info);
    ASSERT_EQ(bytes.size(), DL_Info::kHeaderSize);
    const DL_Info back = hostpackets::ReadInfo(bytes, true);
    EXPECT_EQ(back.PayloadLength, 0);
    EXPECT_EQ(back.Payload(), nullptr);
}

TEST(DlInfoTest, DefaultsOfANewHeader)
{
    const DL_Info info;
    EXPECT_EQ(info.Status, 2u);
    EXPECT_EQ(info.Address, 0u);
    EXPECT_EQ(info.Flags, 0);
    EXPECT_EQ(info.PayloadLength, 0);
}

TEST(DlInfoTest, AStrictReadRefusesANonZeroStatusThatALenientReadKeeps)
{
    Bytes bytes = kHeaderVector;
    // Byte 8 is the low byte of the little-endian Status, after four bytes of address and two each
    // of ProtocolID and TranslatorID.
    bytes[8] = 4;
    std::istringstream strict(Text(bytes));
    DL_Info info;
    try {
        info.Read(strict, true);
        FAIL() << "no exception";
    } catch (const DL_Info::DL_InfoExec& failure) {
        EXPECT_EQ(failure.Text(), "Bad Packet");
        // Copy returns a raw pointer, which the unique_ptr takes over and deletes.
        std::unique_ptr<DL_Info::DL_InfoExec> copy(failure.Copy());
        EXPECT_EQ(copy->Text(), "Bad Packet");
    }
    // What came before the status check stays.
    EXPECT_EQ(info.Status, 4u);
    EXPECT_EQ(info.TranslatorID, 7);
    // DeviceID follows Status on the wire, so the throw leaves it at its default.
    EXPECT_EQ(info.DeviceID, 0);
    EXPECT_EQ(hostpackets::ReadInfo(bytes, false).Status, 4u);
    EXPECT_EQ(hostpackets::ReadInfo(bytes, false).DeviceID, 20);
}

struct CutCase
{
    const char* name;
    // Number of bytes of the 35-byte vector that stay in the input.
    size_t keep;
};

class DlInfoCutTest : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(DlInfoCutTest, AStrictReadOfACutRequestIsABadPacket)
{
    const Bytes cut(kHeaderVector.begin(), kHeaderVector.begin() + static_cast<long>(GetParam().keep));
    std::istringstream in(Text(cut));
    DL_Info info;
    EXPECT_THROW(info.Read(in, true), DL_Info::DL_InfoExec);
}

// Status takes bytes 8 to 11, the host fields start at 14, DeviceID is 28 and 29, PayloadLength 30
// and 31, and the payload 32 to 34. The cut at 14 falls exactly between two fields and must fail
// just the same.
INSTANTIATE_TEST_SUITE_P(Cuts, DlInfoCutTest,
                         ::testing::Values(CutCase{"InTheStatus", 10}, CutCase{"BeforeTheHostFields", 14},
                                           CutCase{"InTheDeviceId", 29}, CutCase{"InTheLength", 31},
                                           CutCase{"InThePayload", 34}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(DlInfoTest, ALenientReadOfACutHeaderKeepsWhatItReachedAndZerosTheMissingPayload)
{
    // 33 bytes are the whole header and one payload byte. The declared length stays 3, so the
    // payload has three bytes, the last two zero.
    const Bytes cut(kHeaderVector.begin(), kHeaderVector.begin() + 33);
    const DL_Info info = hostpackets::ReadInfo(cut, false);
    EXPECT_EQ(info.DeviceID, 20);
    ASSERT_EQ(info.PayloadLength, 3);
    EXPECT_EQ(info.Payload()[0], 1);
    EXPECT_EQ(info.Payload()[1], 0);
    EXPECT_EQ(info.Payload()[2], 0);

    // 17 bytes end one byte short of the end of HostFlags (14 to 17): a field that is there in
    // part keeps its default instead of taking a partial value.
    const Bytes early(kHeaderVector.begin(), kHeaderVector.begin() + 17);
    const DL_Info partial = hostpackets::ReadInfo(early, false);
    EXPECT_EQ(partial.Spare, 0x5A);
    EXPECT_EQ(partial.HostFlags, 0u);
    EXPECT_EQ(partial.DeviceID, 0);
}

TEST(DlInfoTest, AnInputEndingInTheAddressUnderflowsEitherWay)
{
    for (bool strict : {false, true}) {
        // The set top bit asks for a four-byte address, but there are three bytes in all. The
        // length is passed because the literal contains zeros.
        std::istringstream in(std::string("\x80\x00\x00", 3));
        DL_Info info;
        EXPECT_THROW(info.Read(in, strict), UnderflowStream);
    }
}

// ---------------------------------------------------------------------------------------

TEST(KYRMessageTest, AVsinMessageRoundTripsWithItsSession)
{
    const Bytes program = {0x12, 0x34};
    const PIC_MessageIncluded body = hostpackets::ProgramBody(0x05, program);
    const Bytes bytes = hostpackets::VsinBytes(body);
    // Prefix, then the header's id, flags, source, destination and session (LSB first).
    const Bytes head = {0x00, static_cast<uint8_t>(bytes.size()),
                        0x01, 0x02,
                        0x01, 0x80,
                        0x00, 0x00,
                        0x05, 0x80,
                        0x00, 0x00,
                        0x14, 0x44,
                        0x33, 0x22,
                        0x11};
    // The prefix counts itself: its second byte is the size of the whole message. Both addresses
    // are in the four-byte form, 80 00 00 05 and 80 00 00 14, so the session ends at byte 17.
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(head.size())), head);

    std::istringstream in(Text(bytes));
    VSINMessage back;
    back.ReadFrom(in);
    EXPECT_EQ(back.header.sessionId, 0x11223344u);
    EXPECT_EQ(back.header.messageId, 0x0102);
    ASSERT_NE(back.Body(), nullptr);
    EXPECT_EQ(back.Body()->GetActions(), 0x05);
    EXPECT_EQ(hostpackets::MessageBytes(back), bytes);
}

TEST(KYRMessageTest, TheLengthPrefixTakesFourBytesFrom0x8000On)
{
    const PIC_MessageIncluded probe = hostpackets::ProgramBody(0x05, {});
    // The size with an empty program, less the two prefix bytes: what the header and the rest of
    // the body take before program bytes are added.
    const size_t base = hostpackets::VsinBytes(probe).size() - 2;
    for (const uint32_t total : {0x7FFFu, 0x8000u}) {
        // Sized so that a two-byte prefix would make the message exactly total bytes long. 0x7FFF
        // is the largest length that form can state, since its top bit marks the longer form.
        const Bytes program(total - 2 - base, 0xAB);
        const Bytes bytes = hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, program));
        const size_t n = total - 2;
        if (total == 0x7FFF) {
            ASSERT_EQ(bytes.size(), n + 2);
            EXPECT_EQ(bytes[0], 0x7F);
            EXPECT_EQ(bytes[1], 0xFF);
        } else {
            ASSERT_EQ(bytes.size(), n + 4);
            // Here n is 0x7FFE, and with four prefix bytes the whole message is 0x8002 long. The
            // marker bit in front gives 80 00 80 02.
            const Bytes prefix = {0x80, 0x00, 0x80, 0x02};
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), prefix);
        }
        std::istringstream in(Text(bytes));
        VSINMessage back;
        back.ReadFrom(in);
        EXPECT_EQ(back.Body()->GetPIC_Message()->GetProgramLength(), program.size());
    }
}

TEST(KYRMessageTest, TheBaseHeaderHasNoSessionAndATwoBytePassword)
{
    VSIN_Header header(0x0102, VSIN_Header::Request, VSIN_Address(5, 0, 0), VSIN_Address(20, 0, 0),
                       VSIN_Password(nullptr, "4660"));
    const XLUseChannelMessage body;
    const KYRMessage message(header, body);
    const Bytes bytes = hostpackets::MessageBytes(message);
    const Bytes head = {
        0x00, static_cast<uint8_t>(bytes.size()), 0x01, 0x02, 0x03, 0x80, 0x00, 0x00, 0x05, 0x80, 0x00, 0x00, 0x14};
    // Between the 13 bytes of head and the body stand two password bytes, where a VSINMessage has
    // its four-byte session.
    ASSERT_EQ(bytes.size(), head.size() + 2 + body.GetLength());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(head.size())), head);
    // The password text 4660 is 0x1234, written high byte first.
    EXPECT_EQ(bytes[head.size()], 0x12);
    EXPECT_EQ(bytes[head.size() + 1], 0x34);

    std::istringstream in(Text(bytes));
    KYRMessage back;
    back.ReadFrom(in);
    EXPECT_EQ(back.GetPassword().GetLength(), 2u);
    EXPECT_EQ(back.Body()->GetIncludedType(), 24);
    EXPECT_EQ(hostpackets::MessageBytes(back), bytes);
}

TEST(KYRMessageTest, ACutOrUnknownBodyFails)
{
    const Bytes bytes = hostpackets::VsinBytes(hostpackets::ProgramBody(0x05, {1, 2, 3}));
    // One byte ends inside the prefix, ten end inside the header, and the last cut loses just the
    // final byte of the body.
    for (size_t keep : {size_t{1}, size_t{10}, bytes.size() - 1}) {
        std::istringstream in(Text(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(keep))));
        VSINMessage message;
        EXPECT_THROW(message.ReadFrom(in), QOXmsg) << keep;
    }
    // 17 bytes are the prefix and the header up to the end of the session, so the two 9s stand
    // where the body begins.
    Bytes unknown(bytes.begin(), bytes.begin() + 17);
    unknown.push_back(9);
    unknown.push_back(9);
    std::istringstream in(Text(unknown));
    VSINMessage message;
    EXPECT_THROW(message.ReadFrom(in), QOXmsg);
    // A default-built message has no body, and writing it must fail rather than send a bare
    // header.
    EXPECT_THROW(hostpackets::MessageBytes(VSINMessage()), VSIN_MessageUndefined);
}

} // namespace
