// Positions of a download stream: the wrap and the next range.
#include "recordpump/coordinators/DataRanges.h"

#include <gtest/gtest.h>

#include <string>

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
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

const RangeCase kRangeCases[] = {
    {"WrapsAcrossTheModulus", 10, true, 990, 500, 1000, 20, 990, 9},
    {"NoPositionTakesTheDepth", 100, false, 0, 50, 0, 50, 50, 99},
    {"NoDepthConfigured", 100, false, 0, 4294967295u, 0, 4294967295u, 101, 99},
    {"LogWentBack", 450, true, 500, 100, 0, 100, 350, 449},
    {"CaughtUp", 77, true, 77, 100, 1000, 0, 0, 0},
    {"LimitedByDepth", 900, true, 100, 50, 0, 50, 850, 899},
    {"OneRecord", 8, true, 7, 100, 0, 1, 7, 7},
    {"WrapOfTheFullCounter", 3, true, 0xFFFFFFFEu, 100, 0, 5, 0xFFFFFFFEu, 2},
};

class DataRange : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(DataRange, AsksForTheRecordsBeforeTheCurrentPosition)
{
    const RangeCase& c = GetParam();
    const std::optional<uint32_t> position = c.hasPosition ? std::optional<uint32_t>(c.position) : std::nullopt;
    EXPECT_EQ(PendingRecords(c.current, position, c.depth, c.modulus), c.count);
    const NextRange range = NextRangeOf(c.current, position, c.depth, c.modulus);
    EXPECT_EQ(range.count, c.count);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataRange, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

} // namespace
