/*
 * Checks the Modbus TCP framing both ways: building a frame from a transaction number, a unit and
 * a PDU, and taking frames back out of a byte stream. The reader is fed in pieces and moves from
 * Partial to Complete or Malformed; Next readies it for the following frame after a complete one.
 * The length field counts the unit byte as well as the PDU, which is why the sizes below are often
 * one apart.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Mbap.h"

namespace
{

using mbap::Bytes;
using mbap::FrameReader;

TEST(MbapEncode, HeaderIsBigEndianWithProtocolZeroAndLengthOfUnitAndPdu)
{
    // Five PDU bytes and the unit byte make the length 6, while the whole frame is 12 bytes.
    const Bytes pdu = {0x03, 0x1D, 0xDB, 0x00, 0x0A};
    EXPECT_EQ(mbap::Encode(0x1234, 0x11, pdu.data(), pdu.size()),
              (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x1D, 0xDB, 0x00, 0x0A}));
}

TEST(MbapEncode, RefusesEmptyAndOversizedPdus)
{
    const Bytes big(255, 0x10);
    EXPECT_THROW(mbap::Encode(1, 1, big.data(), 0), std::invalid_argument);
    EXPECT_THROW(mbap::Encode(1, 1, big.data(), 255), std::invalid_argument);
    // 254 bytes is the largest PDU: with the 7 header bytes the frame is 261 long, and the length
    // field holds 254 + 1 = 255.
    const Bytes frame = mbap::Encode(0xFFFF, 0xFF, big.data(), 254);
    ASSERT_EQ(frame.size(), 261u);
    EXPECT_EQ(frame[4], 0x00);
    EXPECT_EQ(frame[5], 0xFF);
}

// A reader fed chunk by chunk, as a socket would deliver them.
FrameReader::State Feed(FrameReader& reader, const Bytes& bytes, size_t chunk, size_t& taken)
{
    taken = 0;
    // Ends as soon as the reader leaves Partial, so taken stops at the frame boundary. Take may
    // accept fewer bytes than offered, hence the count of what it returned. The chunk must be at
    // least 1, or the loop would not advance.
    while (taken < bytes.size() && reader.state() == FrameReader::Partial) {
        const size_t n = std::min(chunk, bytes.size() - taken);
        taken += reader.Take(bytes.data() + taken, n);
    }
    return reader.state();
}

class MbapChunks : public ::testing::TestWithParam<size_t>
{
};

TEST_P(MbapChunks, TwoFramesBackToBackComeApartAtTheLengthField)
{
    // Length 5 puts the end of this frame at 6 + 5 = 11 bytes; the second, with length 3, has 9.
    const Bytes first = {0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x04, 0x00, 0x2A};
    const Bytes second = {0xAB, 0xCD, 0x00, 0x00, 0x00, 0x03, 0xF7, 0x83, 0x02};
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    FrameReader reader;
    size_t taken = 0;
    ASSERT_EQ(Feed(reader, stream, GetParam(), taken), FrameReader::Complete);
    EXPECT_EQ(taken, first.size());
    EXPECT_EQ(reader.Wanted(), 0u);
    EXPECT_EQ(reader.frame().transaction, 0x0007);
    EXPECT_EQ(reader.frame().unit, 0x01);
    EXPECT_EQ(reader.frame().pdu, (Bytes{0x03, 0x04, 0x00, 0x2A}));

    // Without this the second Feed would return at once, since the state is still Complete.
    reader.Next();
    const Bytes rest(stream.begin() + long(taken), stream.end());
    ASSERT_EQ(Feed(reader, rest, GetParam(), taken), FrameReader::Complete);
    EXPECT_EQ(taken, second.size());
    EXPECT_EQ(reader.frame().transaction, 0xABCD);
    EXPECT_EQ(reader.frame().unit, 0xF7);
    EXPECT_EQ(reader.frame().pdu, (Bytes{0x83, 0x02}));
}

// 7 is exactly the header, 8 one byte more, and 64 offers both frames (20 bytes) in a single call.
INSTANTIATE_TEST_SUITE_P(Sizes, MbapChunks, ::testing::Values(1, 3, 7, 8, 64),
                         [](const auto& info) { return "by" + std::to_string(info.param); });

TEST(MbapReader, AsksOnlyForWhatTheFrameStillNeeds)
{
    FrameReader reader;
    EXPECT_EQ(reader.Wanted(), 7u);
    const Bytes header = {0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x09};
    EXPECT_EQ(reader.Take(header.data(), 4), 4u);
    EXPECT_EQ(reader.Wanted(), 3u);
    EXPECT_EQ(reader.Take(header.data() + 4, 3), 3u);
    // The length 4 includes the unit byte, which came with the header, so 3 PDU bytes are left.
    EXPECT_EQ(reader.Wanted(), 3u);
    EXPECT_EQ(reader.state(), FrameReader::Partial);
}

TEST(MbapReader, LargestFrameIsAccepted)
{
    Bytes pdu(254, 0x55);
    const Bytes frame = mbap::Encode(9, 2, pdu.data(), pdu.size());
    FrameReader reader;
    EXPECT_EQ(reader.Take(frame.data(), frame.size()), frame.size());
    ASSERT_EQ(reader.state(), FrameReader::Complete);
    EXPECT_EQ(reader.frame().pdu, pdu);
}

struct MalformedCase
{
    const char* name;
    Bytes header;
};

// GoogleTest finds this by argument lookup and shows the case's name instead of its raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* out)
{
    *out << c.name;
}

class MbapMalformed : public ::testing::TestWithParam<MalformedCase>
{
};

TEST_P(MbapMalformed, ClosesTheStreamAtTheHeader)
{
    Bytes stream = GetParam().header;
    stream.insert(stream.end(), 300, 0x03);
    FrameReader reader;
    EXPECT_EQ(reader.Take(stream.data(), stream.size()), 7u);
    EXPECT_EQ(reader.state(), FrameReader::Malformed);
    EXPECT_EQ(reader.Wanted(), 0u);
    // With no usable length the start of a next frame cannot be found, so Malformed is final.
    reader.Next();
    EXPECT_EQ(reader.state(), FrameReader::Malformed);
    EXPECT_EQ(reader.Take(stream.data(), stream.size()), 0u);
}

// Lengths 0 and 1 leave no room for a PDU after the unit, 256 is one above the largest, and each
// protocol byte is tried non-zero on its own.
INSTANTIATE_TEST_SUITE_P(Headers, MbapMalformed,
                         ::testing::Values(MalformedCase{"length0", {0, 1, 0, 0, 0x00, 0x00, 1}},
                                           MalformedCase{"length1", {0, 1, 0, 0, 0x00, 0x01, 1}},
                                           MalformedCase{"length256", {0, 1, 0, 0, 0x01, 0x00, 1}},
                                           MalformedCase{"length65535", {0, 1, 0, 0, 0xFF, 0xFF, 1}},
                                           MalformedCase{"protocol1", {0, 1, 0, 1, 0x00, 0x06, 1}},
                                           MalformedCase{"protocol8000", {0, 1, 0x80, 0, 0x00, 0x06, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
