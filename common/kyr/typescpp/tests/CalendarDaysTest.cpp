// Gregorian dates against Julian day numbers.
#include <gtest/gtest.h>

#include <cstdint>

#include "kyr/typescpp/CalendarDays.h"

namespace
{

// An expected 0 marks a date that is refused, such as 4/31/2000 or 2/29/1900. The year rows show
// that 0 to 99 count from 1900: year 99 gives 2451180, the same day as 1999, and year 0 the same
// as 1900, while year 100 is taken as it stands.
TEST(CalendarDaysTest, DatesToDayNumbers)
{
    const struct
    {
        uint32_t month, day, year, expected;
    } cases[] = {
        {1, 1, 2000, 2451545},  {12, 31, 1999, 2451544}, {2, 29, 1900, 0},     {2, 29, 2100, 0},
        {2, 29, 2000, 2451604}, {2, 29, 2004, 2453065},  {1, 1, 99, 2451180},  {1, 1, 1999, 2451180},
        {1, 1, 0, 2415021},     {1, 1, 1900, 2415021},   {1, 1, 100, 1757585}, {0, 1, 2000, 0},
        {13, 1, 2000, 0},       {1, 0, 2000, 0},         {4, 31, 2000, 0},     {3, 1, 2000, 2451605},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.month << "/" << c.day << "/" << c.year);
        EXPECT_EQ(JulianDayFromDate(c.month, c.day, c.year), c.expected);
    }
}

// A century year is a leap year only when 400 divides it, so 29 February passes for 2000 and fails
// for 1900 and 2100. Month 0, month 13 and day 0 are refused as well.
TEST(CalendarDaysTest, ValidDates)
{
    EXPECT_TRUE(IsValidDate(2, 29, 2000));
    EXPECT_TRUE(IsValidDate(2, 29, 2004));
    EXPECT_FALSE(IsValidDate(2, 29, 1900));
    EXPECT_FALSE(IsValidDate(2, 29, 2100));
    EXPECT_FALSE(IsValidDate(4, 31, 2024));
    EXPECT_TRUE(IsValidDate(12, 31, 2024));
    EXPECT_FALSE(IsValidDate(0, 1, 2024));
    EXPECT_FALSE(IsValidDate(13, 1, 2024));
    EXPECT_FALSE(IsValidDate(1, 0, 2024));
}

TEST(CalendarDaysTest, DayNumbersBackToDates)
{
    // The zeros are not a valid date, so an output left unwritten would fail the checks below.
    uint32_t month = 0;
    uint32_t day = 0;
    uint32_t year = 0;
    DateFromJulianDay(2451545, month, day, year);
    EXPECT_EQ(month, 1u);
    EXPECT_EQ(day, 1u);
    EXPECT_EQ(year, 2000u);
}

TEST(CalendarDaysTest, ConsecutiveDaysAcrossMonthAndYearEnds)
{
    // Every day from 1 January 1999 to 31 December 2004: each number one more than the
    // day before, and each number back to its date.
    const uint32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The seed is the day before the first one walked, so 1 January 1999 is checked against a
    // predecessor too.
    uint32_t previous = JulianDayFromDate(12, 31, 1998);
    for (uint32_t year = 1999; year <= 2004; ++year) {
        for (uint32_t month = 1; month <= 12; ++month) {
            // Dividing by 4 is enough here, because the one century year in the span, 2000, is a
            // leap year.
            const uint32_t last = lengths[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
            for (uint32_t day = 1; day <= last; ++day) {
                const uint32_t n = JulianDayFromDate(month, day, year);
                ASSERT_EQ(n, previous + 1) << month << "/" << day << "/" << year;
                uint32_t m, d, y;
                DateFromJulianDay(n, m, d, y);
                ASSERT_EQ(m, month);
                ASSERT_EQ(d, day);
                ASSERT_EQ(y, year);
                previous = n;
            }
        }
    }
}

} // namespace
