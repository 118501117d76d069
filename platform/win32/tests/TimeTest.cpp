/*
 * Checks the conversions between file times, calendar fields and variant dates, and the calls that
 * read the current time. The conversion tests run tables of known pairs through both directions,
 * then try values just outside the accepted range. The clock tests set TZ and install a manual
 * clock at a chosen UTC moment, so the expected local time can be worked out by hand. Helpers
 * build the Win32 structures and compare them field by field, so a failure names the field that
 * differs.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"

namespace
{

// The weekday comes last and defaults to 0, so rows used only as input can leave it out, while
// rows compared as output must give it (0 is Sunday).
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0, WORD dow = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    st.wDayOfWeek = dow;
    return st;
}

// The first cast keeps the low 32 bits and the shift supplies the high 32, in the order FILETIME
// declares them.
FILETIME Ft(uint64_t v)
{
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

uint64_t Value(const FILETIME& ft)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void ExpectSame(const SYSTEMTIME& a, const SYSTEMTIME& b, const char* what)
{
    EXPECT_EQ(a.wYear, b.wYear) << what;
    EXPECT_EQ(a.wMonth, b.wMonth) << what;
    EXPECT_EQ(a.wDay, b.wDay) << what;
    EXPECT_EQ(a.wDayOfWeek, b.wDayOfWeek) << what;
    EXPECT_EQ(a.wHour, b.wHour) << what;
    EXPECT_EQ(a.wMinute, b.wMinute) << what;
    EXPECT_EQ(a.wSecond, b.wSecond) << what;
    EXPECT_EQ(a.wMilliseconds, b.wMilliseconds) << what;
}

TEST(FileTime, ConvertsBothWaysWithTheWeekday)
{
    const struct
    {
        // Counts 100 ns units from 1601-01-01 UTC, so 10000000 units are one second. The row that
        // subtracts this from the 1970 value lands on 1969-12-31 23:59:59.
        uint64_t fileTime;
        SYSTEMTIME st;
    } cases[] = {
        {0, St(1601, 1, 1, 0, 0, 0, 0, 1)},
        {116444736000000000ull, St(1970, 1, 1, 0, 0, 0, 0, 4)},
        {116444736000000000ull - 10000000, St(1969, 12, 31, 23, 59, 59, 0, 3)},
        // 2000-02-29 is a leap day (divisible by 400).
        {125962560000000000ull, St(2000, 2, 29, 0, 0, 0, 0, 2)},
        {133536836967890000ull, St(2024, 2, 29, 12, 34, 56, 789, 4)},
        {2650467743999990000ull, St(9999, 12, 31, 23, 59, 59, 999, 5)},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        const FILETIME ft = Ft(c.fileTime);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.fileTime;
        ExpectSame(st, c.st, "to system time");

        SYSTEMTIME in = c.st;
        // No row falls on a Saturday, so 6 is wrong for each of them and the round trip proves
        // that the field has no influence.
        in.wDayOfWeek = 6; // ignored
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&in, &back));
        EXPECT_EQ(Value(back), c.fileTime);
    }
}

TEST(FileTime, SubMillisecondUnitsAreDropped)
{
    // 12345678 units are 1.2345678 s, which gives 1 s and 234 ms. The remaining 5678 units are cut
    // off, not rounded.
    const FILETIME ft = Ft(116444736000000000ull + 12345678);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    ExpectSame(st, St(1970, 1, 1, 0, 0, 1, 234, 4), "");
}

TEST(FileTime, RefusesValuesAtOrAboveTwoToThe63)
{
    // The smallest and the largest value with the top bit set, which would be negative as signed
    // 64-bit numbers.
    for (const uint64_t v : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        const FILETIME ft = Ft(v);
        SYSTEMTIME st{};
        SetLastError(0);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    const FILETIME top = Ft(0x7FFFFFFFFFFFFFFFull);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&top, &st));
    EXPECT_EQ(st.wYear, 30828);
}

TEST(FileTime, RefusesFieldsOutOfRange)
{
    // Each row breaks a single limit. 2023-02-29 fails for lack of a leap year, and so does
    // 1900-02-29, as 1900 is divisible by 100 but not by 400. Year 30828 is refused here although
    // the largest file time converts to it.
    const SYSTEMTIME bad[] = {
        St(1600, 12, 31),   St(30828, 1, 1),       St(2023, 0, 1),           St(2023, 13, 1),
        St(2023, 2, 29),    St(1900, 2, 29),       St(2023, 4, 31),          St(2023, 1, 0),
        St(2023, 1, 1, 24), St(2023, 1, 1, 0, 60), St(2023, 1, 1, 0, 0, 60), St(2023, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(VariantTime, FromSystemTimeIgnoresMilliseconds)
{
    const struct
    {
        SYSTEMTIME st;
        // Whole days from 1899-12-30 with the time of day as fraction. The fraction counts forward
        // even for negative dates: 06:00 on 1899-12-29 is day -1 with 0.25, written -1.25.
        double date;
    } cases[] = {
        {St(1899, 12, 30), 0.0},       {St(1970, 1, 1), 25569.0},     {St(1970, 1, 1, 0, 0, 0, 999), 25569.0},
        {St(2024, 1, 1, 12), 45292.5}, {St(1899, 12, 29, 6), -1.25},  {St(1899, 12, 30, 18), 0.75},
        {St(100, 1, 1), -657434.0},    {St(9999, 12, 31), 2958465.0},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st = c.st;
        // A value that no row expects, so a call that succeeds without writing is noticed.
        double date = 1e9;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &date)) << c.date;
        EXPECT_DOUBLE_EQ(date, c.date);
    }
    // Year 99 lies one day before the earliest accepted date, 0100-01-01.
    SYSTEMTIME early = St(99, 12, 31);
    double date = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&early, &date));
    SYSTEMTIME badDay = St(2023, 2, 29);
    EXPECT_FALSE(SystemTimeToVariantTime(&badDay, &date));
}

TEST(VariantTime, ToSystemTimeRoundsToTheSecond)
{
    const struct
    {
        // -0.25 is day 0 at 06:00, because only the size of the fraction counts. A fraction of 1.4
        // s rounds to 1 s and one of 1.6 s to 2 s.
        double date;
        SYSTEMTIME st;
    } cases[] = {
        {25569.0, St(1970, 1, 1, 0, 0, 0, 0, 4)},
        {45292.5, St(2024, 1, 1, 12, 0, 0, 0, 1)},
        {-1.25, St(1899, 12, 29, 6, 0, 0, 0, 5)},
        {-0.25, St(1899, 12, 30, 6, 0, 0, 0, 6)},
        {25569.0 + 1.4 / 86400, St(1970, 1, 1, 0, 0, 1, 0, 4)},
        {25569.0 + 1.6 / 86400, St(1970, 1, 1, 0, 0, 2, 0, 4)},
        // Just short of midnight rounds into the next day.
        {25569.0 + 86399.7 / 86400, St(1970, 1, 2, 0, 0, 0, 0, 5)},
        {-657434.0, St(100, 1, 1, 0, 0, 0, 0, 5)},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        ExpectSame(st, c.st, "to system time");
    }
    SYSTEMTIME st{};
    // The accepted range ends at -657434.0 below and within 9999-12-31 above; 2958466.0 would be
    // the first day of year 10000.
    EXPECT_FALSE(VariantTimeToSystemTime(-657434.5, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &st));
}

TEST(SystemTime, NowComesFromThePlatformClock)
{
    testing::ScopedEnvironment tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    // 2024-01-01 00:00:00 UTC.
    testing::ManualClock clock(0x10000, 133485408000000000ull);
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    ExpectSame(utc, St(2024, 1, 1, 0, 0, 0, 0, 1), "utc");
    SYSTEMTIME local{};
    GetLocalTime(&local);
    // EST is five hours behind UTC, so midnight on Monday becomes 19:00 on Sunday of the year
    // before.
    ExpectSame(local, St(2023, 12, 31, 19, 0, 0, 0, 0), "local");

    clock.Advance(1500);
    GetSystemTime(&utc);
    ExpectSame(utc, St(2024, 1, 1, 0, 0, 1, 500, 1), "utc later");
    GetLocalTime(&local);
    ExpectSame(local, St(2023, 12, 31, 19, 0, 1, 500, 0), "local later");

    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // 1500 ms are 15000000 units of 100 ns, so the file time moves in step with the calendar
    // fields.
    EXPECT_EQ(Value(ft), 133485408000000000ull + 15000000);
}

TEST(SystemTime, LocalTimeFollowsDaylightSaving)
{
    testing::ScopedEnvironment tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    // 2024-07-01 12:00:00 UTC is 08:00 EDT.
    testing::ManualClock clock(0x10000, 133642656000000000ull + 12ull * 3600 * 10000000);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    ExpectSame(local, St(2024, 7, 1, 8, 0, 0, 0, 1), "summer");
}

} // namespace
