// The record-generation rate estimate of a log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "recordpump/client/RateEstimate.h"

namespace
{

// One position result: seconds clock, new records, node's average update interval,
// then the estimate expected afterwards.
struct Step
{
    double now;
    uint32_t records;
    double averageInterval;
    // -1 stands for an unavailable estimate; the state before the first Update is a different
    // value, kNeverUpdated.
    float estimate;
};

struct Sequence
{
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this through the namespace of Sequence, so it must stay there; a failure then
// shows the name instead of raw bytes.
void PrintTo(const Sequence& s, std::ostream* os)
{
    *os << s.name;
}

// 10 records in the 60 s up to 160 give 6 s per record. One record 20 s later is 14 away from
// that: with an interval of -1 the estimate restarts at 20, while an interval of 15 allows the
// deviation and gives 4/5 of 6 plus 1/5 of 20, or 8.8. A silence of 12 s is averaged with 6 to 9,
// and one of 20 s makes the estimate unavailable. Silence does not move the time of the last
// records, so the 4 records at 200 count from 160 and give 40 / 4 = 10.
const Sequence kSequences[] = {
    {"FirstResultMakesItUnavailable", {{50.0, 0, -1.0, -1.0f}}},
    {"FirstNewRecordsOnlyNoteTheirTime", {{50.0, 0, -1.0, -1.0f}, {100.0, 10, -1.0, -1.0f}}},
    {"SecondNewRecordsGiveSecondsPerRecord", {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}}},
    {"CloseObservationIsSmoothed", {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {190.0, 5, 4.0, 6.0f}}},
    {"FarObservationRestarts", {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {180.0, 1, -1.0, 20.0f}}},
    {"LargeNodeIntervalWidensTheDeviation",
     {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {180.0, 1, 15.0, 4.0f * 6.0f / 5.0f + 4.0f}}},
    {"SilenceWithinTheEstimateChangesNothing",
     {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {165.0, 0, -1.0, 6.0f}}},
    {"ShortSilenceLengthensIt", {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {172.0, 0, -1.0, 9.0f}}},
    {"LongSilenceMakesItUnavailable", {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {180.0, 0, -1.0, -1.0f}}},
    {"AfterUnavailableTheNextRecordsRestart",
     {{100.0, 10, -1.0, -1.0f}, {160.0, 10, -1.0, 6.0f}, {180.0, 0, -1.0, -1.0f}, {200.0, 4, -1.0, 10.0f}}},
};

class RateEstimateSequence : public ::testing::TestWithParam<Sequence>
{
};

TEST_P(RateEstimateSequence, FollowsTheObservations)
{
    RecordRateEstimate estimate;
    EXPECT_EQ(estimate.Estimate(), RecordRateEstimate::kNeverUpdated);
    int index = 0;
    for (const Step& step : GetParam().steps) {
        estimate.Update(step.records, step.now, step.averageInterval);
        EXPECT_FLOAT_EQ(estimate.Estimate(), step.estimate) << "step " << index;
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RateEstimateSequence, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

TEST(RateEstimate, TenthsAreRoundedAndKeptIn32Bits)
{
    EXPECT_EQ(RecordRateEstimate::Tenths(0.0), 0u);
    EXPECT_EQ(RecordRateEstimate::Tenths(12.34), 123u);
    // 122.5 tenths go up to 123; rounding half to even would give 122.
    EXPECT_EQ(RecordRateEstimate::Tenths(12.25), 123u);
    // Ten times this is 2^32, which wraps to 0; one tenth more wraps to 1.
    EXPECT_EQ(RecordRateEstimate::Tenths(429496729.6), 0u);
    EXPECT_EQ(RecordRateEstimate::Tenths(429496729.7), 1u);
}

TEST(RateEstimate, ReadingsBeforeAnyUpdateAndWhenUnavailable)
{
    RecordRateEstimate estimate;
    EXPECT_EQ(estimate.Get(100.0, 0.0), -2.0);
    EXPECT_EQ(estimate.GetUpper(100.0, 0.0), 0.0);
    EXPECT_EQ(estimate.GetLower(100.0, 0.0), 0u);
    EXPECT_EQ(estimate.SecondsSinceNewRecords(100.0), 100.0);
    estimate.Update(0, 100.0, -1.0);
    EXPECT_EQ(estimate.GetUpper(100.0, 0.0), -1.0);
    EXPECT_EQ(estimate.GetLower(100.0, 0.0), 0u);
}

// Estimate 5.0 with the last new records at 100.0 s.
RecordRateEstimate FiveSecondsPerRecord()
{
    RecordRateEstimate estimate;
    estimate.Update(10, 50.0, -1.0);
    estimate.Update(10, 100.0, -1.0);
    EXPECT_FLOAT_EQ(estimate.Estimate(), 5.0f);
    return estimate;
}

TEST(RateEstimate, TheLowerEstimateAgesWhenTheLogWasSilentBeforeThePoll)
{
    const RecordRateEstimate estimate = FiveSecondsPerRecord();
    // 41 s since the records, polled 38 s ago: silent only 3 s before the poll.
    EXPECT_EQ(estimate.Get(141.0, 38.0), 5.0);
    // Of the 41 s since the records the first 10 do not count, and 31 / 5 = 6.2 is cut to 6. With
    // the estimate aged to 15 further down, 31 / 15 is cut to 2.
    EXPECT_EQ(estimate.GetLower(141.0, 38.0), 6u);
    // Answered 1 s ago: silent 40 s before it, the estimate ages to 15.0.
    EXPECT_EQ(estimate.Get(141.0, 1.0), 15.0);
    EXPECT_EQ(estimate.GetLower(141.0, 1.0), 2u);
    EXPECT_FLOAT_EQ(estimate.Estimate(), 5.0f) << "reading does not change it";
}

TEST(RateEstimate, TheUpperEstimateIsTheTimeUntilTheNextRecordIsDue)
{
    const RecordRateEstimate estimate = FiveSecondsPerRecord();
    // The record is due at 100 + 5, with 10 s of allowance added, so 12 s remain at 103. At 116
    // that moment has passed and the result stops at 0, since -1 means unavailable.
    EXPECT_DOUBLE_EQ(estimate.GetUpper(103.0, 0.0), 12.0);
    EXPECT_EQ(estimate.GetUpper(116.0, 16.0), 0.0);
    EXPECT_EQ(estimate.GetLower(105.0, 5.0), 0u) << "within 10 s of the records none is expected";
}

TEST(RateEstimate, AHugeSilenceOrBackwardStepStaysFinite)
{
    RecordRateEstimate estimate;
    estimate.Update(1, 10.0, -1.0);
    estimate.Update(4294967295u, 20.0, -1.0);
    ASSERT_TRUE(std::isfinite(estimate.Estimate()));
    EXPECT_GT(estimate.Estimate(), 0.0f);
    // There is no silence before the poll (40 - 20 - 20 = 0), so the estimate is not aged. The
    // count that follows from some 2.3e-9 s per record is held at the largest 32-bit value instead
    // of wrapping.
    EXPECT_EQ(estimate.GetLower(40.0, 20.0), 4294967295u) << "saturates";
    // A backward step of the clock gives a distance near 2^32 tenths.
    estimate.Update(4294967295u, 19.0, 1e30);
    EXPECT_TRUE(std::isfinite(estimate.Estimate()));
    EXPECT_TRUE(std::isfinite(estimate.Get(1e12, 0.0)));
}

TEST(RateEstimate, AnObservationWithNewRecordsGivesTheWatchLines)
{
    RecordRateEstimate estimate;
    RecordRateEstimate::Observation o;
    EXPECT_FALSE(estimate.Update(10, 100.0, -1.0, &o)) << "nothing to compare with yet";
    ASSERT_TRUE(estimate.Update(10, 160.0, -1.0, &o));
    EXPECT_EQ(FormatRateObservation("NODE:0x1234", o),
              "NODE:0x1234 record generation:\n"
              " rate: 0.166667\t new records: 10\n"
              " current interval: 60\t effective interval: 6\t max deviation: 10\n"
              " old estimate: unavailable\t new estimate: 6");
    // This silence of 12 s does lengthen the estimate, from 6 to 9 as in the table above, but
    // yields no observation to print.
    EXPECT_FALSE(estimate.Update(0, 172.0, -1.0, &o)) << "no lines without new records";
}

} // namespace
