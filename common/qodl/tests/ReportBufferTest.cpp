/*
 * Checks how ReportBuffer stamps records, packs them into fixed-size buffers and hands those out.
 * AppendRecord fills a current buffer; when a record does not fit, that buffer is closed and
 * queued, and TakeBuffer returns the queued buffers oldest first and the current one last. A
 * manual clock keeps the stamps exact, which also fixes the record lengths the size cases are
 * worked out from. The last test covers the separate table that exchanges a buffer for a number
 * and back.
 */
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qodl/ReportServer.h"
#include "testing/Concat.h"
#include "testing/ManualClock.h"

namespace
{

using QODL::kReportBufferSize;
using QODL::ReportBuffer;

// 2024-01-01 00:00:00.000 UTC on the manual clock.
constexpr const char* kStartSeconds = "1704067200";

std::string Bytes(const std::unique_ptr<char[]>& buffer)
{
    return std::string(buffer.get(), kReportBufferSize);
}

// The records of a closed buffer, up to its closing zero.
std::string Records(const std::unique_ptr<char[]>& buffer)
{
    return std::string(buffer.get(), ::strnlen(buffer.get(), kReportBufferSize));
}

// The \x02 ends a record rather than separating two, so a text that finishes with it yields no
// empty last entry. An unfinished tail is kept as an entry of its own.
std::vector<std::string> SplitRecords(const std::string& records)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < records.size()) {
        const size_t end = records.find('\x02', start);
        out.push_back(records.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

TEST(ReportBufferTest, PrefixLengthIsMeasuredOnceAtConstruction)
{
    testing::ManualClock clock;
    ReportBuffer buffer("app");
    // "1704067200 0 app " and one.
    EXPECT_EQ(buffer.PrefixLength(), 18u);
    // 123 s and 456 ms later the stamp is two characters longer, since milliseconds carry no
    // leading zeros. The existing buffer keeps its 18; a new one measures 20.
    clock.Advance(123456);
    EXPECT_EQ(buffer.PrefixLength(), 18u);
    EXPECT_EQ(ReportBuffer("app").PrefixLength(), 20u); // "1704067323 456 app "
}

TEST(ReportBufferTest, RecordIsStampedAndEndedByTwoThenTheBufferByZero)
{
    testing::ManualClock clock;
    ReportBuffer buffer("app");
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_FALSE(buffer.HasWork());
    buffer.AppendRecord("key", "hello");
    clock.Advance(1234);
    buffer.AppendRecord("k2", "");
    EXPECT_FALSE(buffer.IsEmpty());
    EXPECT_TRUE(buffer.HasWork());
    // The queue counts closed buffers, so both records sitting in the current one leave it at 0
    // although there is work.
    EXPECT_EQ(buffer.QueuedCount(), 0u);

    const std::unique_ptr<char[]> taken = buffer.TakeBuffer();
    std::string expected = testing::Concat({kStartSeconds, " 0 app key hello\x02", "1704067201 234 app k2 \x02"});
    expected.resize(kReportBufferSize, '\0');
    EXPECT_EQ(Bytes(taken), expected);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_FALSE(buffer.HasWork());
    EXPECT_EQ(buffer.Used(), 0u);
}

// Record "1704067200 0 app key <text>\x02" is 22 bytes plus the text; the space check
// takes it as 18 + 3 + text + 2, one more, so a record goes in while it leaves two
// bytes of the buffer free.
struct FitCase
{
    size_t firstText;
    size_t secondText;
    size_t queued;
};

void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.firstText << " then " << c.secondText;
}

class ReportBufferFitTest : public testing::TestWithParam<FitCase>
{
};

TEST_P(ReportBufferFitTest, ClosesTheBufferWhenTheRecordDoesNotFit)
{
    testing::ManualClock clock;
    const FitCase c = GetParam();
    ReportBuffer buffer("app");
    buffer.AppendRecord("key", std::string(c.firstText, 'a').c_str());
    buffer.AppendRecord("key", std::string(c.secondText, 'b').c_str());
    EXPECT_EQ(buffer.QueuedCount(), c.queued);
    // Returns the closed first buffer if the second record forced one, otherwise the current
    // buffer with both records.
    const std::unique_ptr<char[]> first = buffer.TakeBuffer();
    const std::string records = Records(first);
    EXPECT_EQ(first[records.size()], '\0');
    EXPECT_EQ(SplitRecords(records).size(), c.queued == 0 ? 2u : 1u);
    EXPECT_LE(records.size(), kReportBufferSize - 1);
}

// Sums for the pairs that share a buffer: 22 + 4000 + 22 + 4135 = 8179 and 22 + 0 + 22 + 8135 =
// 8179. In the last case the first record alone takes 8157 + 22 = 8179 bytes, so even an empty
// second record needs a new buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, ReportBufferFitTest,
                         testing::Values(FitCase{4000, 4135, 0}, // 8179 bytes used, zero at 8179
                                         FitCase{4000, 4136, 1}, // would leave only the zero's byte
                                         FitCase{0, 8135, 0}, FitCase{8157, 0, 1}),
                         [](const testing::TestParamInfo<FitCase>& info) {
                             return "First" + std::to_string(info.param.firstText) + "Second" +
                                    std::to_string(info.param.secondText);
                         });

TEST(ReportBufferTest, RecordTooLargeForAnEmptyBufferIsSplitIntoRecordsOfTheSameKey)
{
    testing::ManualClock clock;
    ReportBuffer buffer("app");
    std::string text;
    // The repeating alphabet shows up lost or doubled characters where the text is cut, as 8157 is
    // not a multiple of 26.
    for (int i = 0; i < 20000; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    buffer.AppendRecord("key", text.c_str());
    // 8157 characters fill an empty buffer: 8179 record bytes and the zero.
    EXPECT_EQ(buffer.QueuedCount(), 2u);

    std::string joined;
    const std::string prefix = testing::Concat({kStartSeconds, " 0 app key "});
    // 20000 characters split into 8157, 8157 and 3686: two queued buffers and the current one.
    for (int b = 0; b < 3; ++b) {
        const std::unique_ptr<char[]> taken = buffer.TakeBuffer();
        const std::string records = Records(taken);
        ASSERT_LT(records.size(), kReportBufferSize);
        const std::vector<std::string> parts = SplitRecords(records);
        ASSERT_EQ(parts.size(), 1u) << b;
        ASSERT_EQ(parts[0].rfind(prefix, 0), 0u) << b;
        ASSERT_EQ(records.back(), '\x02');
        joined += parts[0].substr(prefix.size());
    }
    EXPECT_EQ(joined, text);
    EXPECT_FALSE(buffer.HasWork());
}

TEST(ReportBufferTest, TwelfthFullBufferDropsTheOldest)
{
    testing::ManualClock clock;
    ReportBuffer buffer("app");
    // Each record fills a buffer of its own; the thirteenth closes the twelfth.
    for (int i = 0; i < 13; ++i) {
        buffer.AppendRecord("key", std::string(8157, static_cast<char>('A' + i)).c_str());
        // Append i closes the buffer of append i - 1, so the count follows i up to 11. At i = 12
        // buffer "A" is dropped and the count stays at 11.
        EXPECT_EQ(buffer.QueuedCount(), std::min<size_t>(i, QODL::kMaxQueuedBuffers)) << i;
    }
    const std::string prefix = testing::Concat({kStartSeconds, " 0 app key "});
    // Buffer "A" went first; "B" to "L" are queued, "M" is current.
    for (int i = 1; i < 13; ++i) {
        const std::unique_ptr<char[]> taken = buffer.TakeBuffer();
        EXPECT_EQ(Records(taken)[prefix.size()], static_cast<char>('A' + i)) << i;
    }
    EXPECT_FALSE(buffer.HasWork());
}

TEST(ReportBufferTest, HandedOutBuffersTravelAsTokens)
{
    // The table is shared by the whole process, so the count is compared with its value at the
    // start.
    const size_t before = QODL::HandedOutBufferCount();
    std::unique_ptr<char[]> a(new char[kReportBufferSize]());
    std::unique_ptr<char[]> b(new char[kReportBufferSize]());
    char* const aBytes = a.get();
    const uint32_t ta = QODL::HandOutReportBuffer(std::move(a));
    const uint32_t tb = QODL::HandOutReportBuffer(std::move(b));
    EXPECT_NE(ta, 0u);
    EXPECT_NE(tb, 0u);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(QODL::HandedOutBufferCount(), before + 2);
    // The same memory comes back, not a copy, and the token is used up: a second take gives null,
    // as does token 0.
    const std::unique_ptr<char[]> back = QODL::TakeHandedOutBuffer(ta);
    EXPECT_EQ(back.get(), aBytes);
    EXPECT_EQ(QODL::TakeHandedOutBuffer(ta), nullptr);
    EXPECT_EQ(QODL::TakeHandedOutBuffer(0), nullptr);
    EXPECT_NE(QODL::TakeHandedOutBuffer(tb), nullptr);
    EXPECT_EQ(QODL::HandedOutBufferCount(), before);
}

} // namespace
