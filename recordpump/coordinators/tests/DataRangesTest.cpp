// Positions of a download stream: the wrap and the next range.
#include "recordpump/coordinators/DataRanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace
{

TEST(DataRanges, WrapTakesThePositionAsSigned)
{
    EXPECT_EQ(Wrap(-5, 1000), 995u);
    EXPECT_EQ(Wrap(1005, 1000), 5u);
    EXPECT_EQ(Wrap(999, 1000), 999u);
    EXPECT_EQ(Wrap(1000, 1000), 0u);
    EXPECT_EQ(Wrap(12345, 0), 12345u);
    EXPECT_EQ(Wrap(-1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Wrap(int64_t(0xFFFFFFFFu), 1000), 999u) << "as signed: -1";
}

struct RangeCase
{
    const char* name;
    uint32_t current;
    bool hasPosition;
    uint32_t position;
    uint32_t depth;
    uint32_t modulus;
    uint32_t count;
    uint32_t first;
    uint32_t last;
    std::optional<uint32_t> pending = std::nullopt; // none: count
    uint32_t limit = 0;
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

const RangeCase kRangeCases[] = {
    {"WrapsAcrossTheModulus", 10, true, 990, 500, 1000, 20, 990, 9},
    {"NoPositionTakesTheDepth", 100, false, 0, 50, 0, 50, 50, 99},
    // A log that does not wrap holds nothing before position 0, and nothing of it is pending.
    {"NoDepthConfigured", 100, false, 0, 4294967295u, 0, 100, 0, 99},
    {"AnEmptyLogAsksForNothing", 0, false, 0, 500, 0, 0, 0, 0},
    {"AYoungLogFromZero", 3, false, 0, 500, 0, 3, 0, 2},
    {"AWrappingLogMayHoldRecordsBeforeZero", 0, false, 0, 500, 1000, 500, 500, 999},
    // No more records than the positions a wrapping log has.
    {"AWrappingLogShorterThanTheDepth", 3, false, 0, 500, 100, 100, 3, 2},
    {"ALogOfOnePosition", 0, false, 0, 100, 1, 1, 0, 0},
    {"LogWentBack", 450, true, 500, 100, 0, 100, 350, 449},
    {"CaughtUp", 77, true, 77, 100, 1000, 0, 0, 0},
    {"LimitedByDepth", 900, true, 100, 50, 0, 50, 850, 899},
    {"OneRecord", 8, true, 7, 100, 0, 1, 7, 7},
    {"WrapOfTheFullCounter", 3, true, 0xFFFFFFFEu, 100, 0, 5, 0xFFFFFFFEu, 2},
    // The oldest pending records first, at most the limit.
    {"LimitedBatch", 900, true, 100, 50, 0, 20, 850, 869, 50, 20},
    {"LimitedAcrossTheModulus", 10, true, 990, 500, 1000, 15, 990, 4, 20, 15},
    {"LimitAboveThePending", 8, true, 7, 100, 0, 1, 7, 7, 1, 5000},
};

class DataRange : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(DataRange, AsksForTheRecordsBeforeTheCurrentPosition)
{
    const RangeCase& c = GetParam();
    const std::optional<uint32_t> position = c.hasPosition ? std::optional<uint32_t>(c.position) : std::nullopt;
    EXPECT_EQ(PendingRecords(c.current, position, c.depth, c.modulus), c.pending.value_or(c.count));
    const NextRange range = NextRangeOf(c.current, position, c.depth, c.modulus, c.limit);
    EXPECT_EQ(range.count, c.count);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataRange, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// A range that does not begin at the held position: which positions it leaves out.
struct GapCase
{
    const char* name;
    uint32_t current;
    std::optional<uint32_t> position;
    uint32_t depth;
    uint32_t modulus;
    bool gap;
    bool reset = false;
    uint32_t first = 0;
    uint32_t count = 0;
};

void PrintTo(const GapCase& c, std::ostream* os)
{
    *os << c.name;
}

const GapCase kGapCases[] = {
    // The server away while the device wrote more than its depth.
    {"PastTheDepth", 1008, 312, 504, 0, true, false, 312, 192},
    {"PastTheDepthAcrossTheModulus", 100, 900, 50, 1000, true, false, 900, 150},
    {"JustTheDepth", 600, 100, 500, 0, false},
    {"OneBeyondTheDepth", 601, 100, 500, 0, true, false, 100, 1},
    {"WithinTheDepth", 450, 400, 500, 0, false},
    {"CaughtUp", 77, 77, 100, 1000, false},
    {"NoPositionHeld", 5000, std::nullopt, 500, 0, false},
    // A device that began its log anew: its range lies before the position.
    {"LogWentBack", 450, 500, 100, 0, true, true, 350, 0},
    {"AWrappingLogWentBack", 10, 50000, 500, 100001, true, true, 99511, 0},
    {"AWrappingLogMovedOnByHalf", 50010, 10, 500, 100001, true, false, 10, 49500},
};

class Gaps : public ::testing::TestWithParam<GapCase>
{
};

TEST_P(Gaps, NameThePositionsTheNextRangeLeavesOut)
{
    const GapCase& c = GetParam();
    const NextRange range = NextRangeOf(c.current, c.position, c.depth, c.modulus);
    const std::optional<Gap> gap = GapBefore(c.current, c.position, range, c.modulus);
    ASSERT_EQ(gap.has_value(), c.gap);
    if (gap) {
        EXPECT_EQ(gap->reset, c.reset);
        EXPECT_EQ(gap->first, c.first);
        EXPECT_EQ(gap->count, c.count);
        // What is missed ends where the range begins.
        if (!gap->reset) {
            EXPECT_EQ(Wrap(int64_t(gap->first) + gap->count, c.modulus), range.first);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Gaps, ::testing::ValuesIn(kGapCases),
                         [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// Each step: the answer ("+") or refusal ("-") of a request for as many records as the
// limit allowed of a long backlog, then the limit. Answers are measured at recordBytes
// a record (0: not measured).
struct LimitCase
{
    const char* name;
    uint32_t backlog;
    const char* outcomes;
    std::vector<uint32_t> limits;
    uint32_t recordBytes = 0;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

const LimitCase kLimitCases[] = {
    {"AnsweredRangesSetNoLimit", 50000, "++", {0, 0}},
    // Answers hold at most 5000: halved to what fits, then between that and what did not.
    {"HalvedUntilAnsweredThenProbedBetween", 50000, "----++--", {25000, 12500, 6250, 3125, 4687, 5468, 5077, 4882}},
    // A single record refused: stepped over; the limit grows again from one.
    {"ARefusedSingleRecordStartsAgainFromOne", 4, "---++++", {2, 1, 1, 2, 4, 8, 8}},
    {"ARefusalBetweenNarrowsFromWhatFitted", 1000, "-+-", {500, 750, 625}},
    // Measured: halved until answered, then what fills 90 % of 65,536 bytes.
    {"AMeasuredAnswerSizesTheBatch", 50000, "---++", {25000, 12500, 6250, 5898, 5898}, 10},
    {"AMeasuredBatchLargerThanTheReplyRaisesWhatFits", 200000, "-++", {100000, 90000, 90000}, 1},
    // Below what fits by size a refused count is probed between as before.
    {"ARefusalOfWhatFitsIsProbedBelowIt", 50000, "---+-+", {25000, 12500, 6250, 5898, 2949, 4423}, 10},
    // After a record stepped over the limit grows back, not past what fits.
    {"GrowingBackStopsAtWhatFits", 4, "-+--++", {2, 2, 1, 1, 2, 2}, 20000},
};

class BatchLimits : public ::testing::TestWithParam<LimitCase>
{
};

TEST_P(BatchLimits, FollowTheAnswers)
{
    const LimitCase& c = GetParam();
    BatchLimit limit;
    ASSERT_EQ(std::string(c.outcomes).size(), c.limits.size());
    for (size_t i = 0; i < c.limits.size(); ++i) {
        const uint32_t asked = limit.Clip(c.backlog);
        if (c.outcomes[i] == '+') {
            limit.Answered(asked, {c.recordBytes != 0 ? asked : 0, uint64_t(asked) * c.recordBytes});
        } else {
            limit.Refused(asked);
        }
        EXPECT_EQ(limit.Limit(), c.limits[i]) << "after step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchLimits, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Against a device whose answers hold at most a given number of records: a settled limit
// costs one refusal per probe, and the tail of a backlog teaches nothing.
TEST(BatchLimit, SettlesOnTheLargestAnsweredCountAndProbesOnlyNowAndThen)
{
    for (const uint32_t fits : {1u, 2u, 3u, 1000u, 5041u, 65535u}) {
        BatchLimit limit;
        uint32_t refusals = 0;
        for (int request = 0; request < 400; ++request) {
            const uint32_t asked = limit.Clip(100000);
            if (asked > fits) {
                ++refusals;
                limit.Refused(asked);
            } else {
                // Settled within the halving and the probing between: every answer full.
                EXPECT_TRUE(request < 60 || asked == fits) << fits << " asked " << asked << " at " << request;
                limit.Answered(asked);
            }
        }
        // Log2 of the backlog and of the count to settle, then one refused probe each time.
        EXPECT_LE(refusals, 34u + 400u / BatchLimit::kProbeAfter) << fits;
    }
    BatchLimit tail;
    tail.Refused(8);
    tail.Answered(4);
    EXPECT_EQ(tail.Limit(), 6u);
    tail.Answered(3);
    tail.Answered(2);
    EXPECT_EQ(tail.Limit(), 6u) << "short batches do not move it";
}

// Records that got smaller: the probe of the refused count is answered and the limit
// grows past it.
TEST(BatchLimit, AProbeThatIsAnsweredLetsTheLimitGrow)
{
    BatchLimit limit;
    limit.Refused(10); // 5
    limit.Answered(5); // 7
    limit.Refused(7); // 6
    limit.Answered(6); // settled between 6 and 7
    EXPECT_EQ(limit.Limit(), 6u);
    for (uint32_t i = 1; i < BatchLimit::kProbeAfter; ++i) {
        limit.Answered(6);
    }
    EXPECT_EQ(limit.Limit(), 7u) << "the refused count once more";
    limit.Answered(7);
    EXPECT_EQ(limit.Limit(), 14u);

    // Larger records: a count that fitted is refused, and what fitted is forgotten.
    BatchLimit larger;
    larger.Refused(10);
    larger.Answered(5);
    larger.Refused(5);
    EXPECT_EQ(larger.Limit(), 2u);
}

// A backlog downloaded from a device whose answers hold kHolds bytes of records: ten
// bytes a record, eleven from the record kLonger on, and a record it cannot answer.
struct Download
{
    uint32_t requests = 0;
    uint32_t refusals = 0;
    uint32_t delivered = 0; // records answered or stepped over, each once and in order
};

Download DownloadBacklog(bool measured, std::optional<uint32_t> unreadable)
{
    constexpr uint32_t kBacklog = 50000;
    constexpr uint32_t kHolds = 65436;
    constexpr uint32_t kLonger = 6554;
    const auto bytes = [&](uint32_t first, uint32_t count) {
        const uint32_t last = first + count;
        return uint64_t(count) * 10 + (last > kLonger ? last - std::max(first, kLonger) : 0);
    };
    BatchLimit limit;
    Download d;
    while (d.delivered < kBacklog && d.requests < 10000) {
        const uint32_t first = d.delivered;
        const uint32_t asked = limit.Clip(kBacklog - first);
        ++d.requests;
        const bool holdsUnreadable = unreadable && *unreadable >= first && *unreadable < first + asked;
        if (holdsUnreadable || bytes(first, asked) > kHolds) {
            ++d.refusals;
            limit.Refused(asked);
            d.delivered += asked == 1 ? 1 : 0;
            continue;
        }
        limit.Answered(asked, measured ? AnswerSize{asked, bytes(first, asked)} : AnswerSize{});
        d.delivered += asked;
    }
    EXPECT_EQ(d.delivered, kBacklog);
    return d;
}

TEST(BatchLimit, MeasuredAnswersAskForWhatFitsInsteadOfProbing)
{
    const Download measured = DownloadBacklog(true, std::nullopt);
    const Download counted = DownloadBacklog(false, std::nullopt);
    // The halving to the first answer, then no refusal although later records are longer.
    EXPECT_EQ(measured.refusals, 3u);
    EXPECT_LE(measured.requests, 13u);
    EXPECT_GT(counted.refusals, 10u) << "the counts alone probe";

    // The unreadable record is found by halving and stepped over, in fewer requests than
    // the counts alone make.
    const Download stepped = DownloadBacklog(true, 30000);
    const Download steppedCounted = DownloadBacklog(false, 30000);
    EXPECT_LT(stepped.requests, steppedCounted.requests);
}

} // namespace
