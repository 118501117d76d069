// Local calendar fields back to seconds, against the zone's own breakdown.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "testing/ScopedEnvironment.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// One calendar time in one zone with the seconds expected for it. Year and month are written as
// people write them, month 1 being January.
struct LocalCase
{
    const char* name;
    const char* zone;
    int year, mon, mday, hour, min, sec;
    int64_t seconds;
};

void PrintTo(const LocalCase& c, std::ostream* os)
{
    *os << c.name;
}

class LocalFieldsTest : public ::testing::TestWithParam<LocalCase>
{
};

TEST_P(LocalFieldsTest, FieldsGiveTheirMoment)
{
    const LocalCase& c = GetParam();
    testing::ScopedEnvironment tz("TZ", c.zone);
    // Zeroing also sets tm_isdst to 0, which says "no summer time". EasternSummer still expects a
    // four-hour offset, so the conversion must work out summer time from the zone and not from
    // this flag.
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so 2024-01 is stored as 124 and 0.
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.mon - 1;
    fields.tm_mday = c.mday;
    fields.tm_hour = c.hour;
    fields.tm_min = c.min;
    fields.tm_sec = c.sec;
    const std::tm given = fields;
    EXPECT_EQ(TimeFromLocalFields(&fields), c.seconds);
    // In the Normalised case, day 14 at hour 24 is day 15 at hour 0. Rewriting the record, as
    // mktime does, would turn 14 into 15 here.
    EXPECT_EQ(fields.tm_mday, given.tm_mday) << "the record stays";
}

// Seconds worked out by hand: 2024-01-15 00:00:00 UTC is 1705276800.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalFieldsTest,
    ::testing::Values(
        LocalCase{"EasternWinter", "EST5EDT,M3.2.0,M11.1.0", 2024, 1, 15, 0, 0, 0, 1705276800 + 5 * 3600},
        LocalCase{"EasternSummer", "EST5EDT,M3.2.0,M11.1.0", 2024, 7, 1, 0, 0, 1, 1719792000 + 4 * 3600 + 1},
        LocalCase{"EasternSkipped", "EST5EDT,M3.2.0,M11.1.0", 2024, 3, 10, 2, 30, 0, 1710037800 + 5 * 3600},
        LocalCase{"EasternTwice", "EST5EDT,M3.2.0,M11.1.0", 2024, 11, 3, 1, 30, 0, 1730597400 + 4 * 3600},
        LocalCase{"SydneySummer", "AEST-10AEDT,M10.1.0,M4.1.0/3", 2024, 1, 15, 0, 0, 0, 1705276800 - 11 * 3600},
        LocalCase{"Utc", "UTC0", 2024, 1, 15, 0, 0, 0, 1705276800},
        LocalCase{"Normalised", "UTC0", 2024, 1, 14, 24, 0, 0, 1705276800},
        LocalCase{"EasternSummer2040", "EST5EDT,M3.2.0,M11.1.0", 2040, 6, 1, 0, 0, 0, 2222121600 + 4 * 3600},
        LocalCase{"EasternLastDay", "EST5EDT,M3.2.0,M11.1.0", 9999, 12, 31, 0, 0, 0, 253402214400 + 5 * 3600},
        LocalCase{"Outside", "UTC0", 1969, 12, 31, 0, 0, 0, -1},
        LocalCase{"AfterTheLastYear", "UTC0", 10000, 1, 1, 0, 0, 0, -1}),
    [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

TEST(LocalFieldsNullTest, NoRecordGivesMinusOne)
{
    // Null shares its result with dates outside the range, so -1 alone does not tell a caller
    // which it was.
    EXPECT_EQ(TimeFromLocalFields(nullptr), -1);
}

} // namespace
