// Proleptic Gregorian calendar arithmetic shared by the time and time-zone calls.
#pragma once

#include <cstdint>

namespace Win32Platform::Calendar
{

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kTicksPerSecond = 10000000; // file-time units
// File time of 1970-01-01 00:00 UTC.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

constexpr bool IsLeap(int64_t y)
{
    // 1900 is not a leap year, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned DaysInMonth(int64_t y, unsigned m)
{
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; it indexes the table unchecked.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d (m 1-12, d 1-31).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. 2000-03-01 gives era 5 and day 0 within it: 5 * 146097 - 719468 = 11017.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 falls in era -1 as year
    // 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil
{
    int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil CivilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing. The era's last day, 146096, becomes 145999 and so
    // year 399, not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// 0 = Sunday.
constexpr unsigned WeekdayFromDays(int64_t z)
{
    // The double remainder handles days before 1970: -5 becomes 2, and 2 + 4 = 6, a Saturday.
    return static_cast<unsigned>(((z % 7 + 7) % 7 + 4) % 7);
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(WeekdayFromDays(0) == 4);
static_assert(WeekdayFromDays(-1) == 3);
static_assert(WeekdayFromDays(-4) == 0);
static_assert(WeekdayFromDays(-5) == 6);

} // namespace Win32Platform::Calendar
