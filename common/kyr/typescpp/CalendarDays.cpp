/*
 * Converts calendar dates to day numbers and back in integer arithmetic, counting years from March
 * so that the leap day falls last. JulianDayFromDate checks its input with IsValidDate and decodes
 * its own result with DateFromJulianDay before returning it.
 */
#include "kyr/typescpp/CalendarDays.h"

namespace
{

constexpr uint32_t kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

} // namespace

bool IsValidDate(uint32_t month, uint32_t day, uint32_t year)
{
    if (day == 0 || month < 1 || month > 12) {
        return false;
    }
    uint32_t limit = kMonthLength[month - 1];
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (leap && month == 2) {
        limit = 29;
    }
    return day <= limit;
}

uint32_t JulianDayFromDate(uint32_t month, uint32_t day, uint32_t year)
{
    if (year <= 99) {
        year += 1900;
    }
    if (!IsValidDate(month, day, year)) {
        return 0;
    }
    uint32_t m;
    uint32_t y;
    // For 1 January 2000, m = 10 and y = 1999, and the sum below gives 2451545.
    if (month > 2) {
        m = month - 3;
        y = year;
    } else {
        m = month + 9;
        y = year - 1;
    }
    const uint32_t k = y / 100;
    const uint32_t a = y - 100 * k;
    const uint32_t result = (146097 * k) / 4 + (1461 * a) / 4 + (153 * m + 2) / 5 + day + 1721119;

    // A year too large for the 32-bit products decodes to a different year, so the result is 0.
    uint32_t checkMonth;
    uint32_t checkDay;
    uint32_t checkYear;
    DateFromJulianDay(result, checkMonth, checkDay, checkYear);
    return checkYear == year ? result : 0;
}

void DateFromJulianDay(uint32_t dayNumber, uint32_t& month, uint32_t& day, uint32_t& year)
{
    const uint32_t j = 4 * dayNumber - 6884476;
    const uint32_t y = (j - 1) / 146097;
    const uint32_t rest = j - 146097 * y - 1;
    const uint32_t d = rest - rest % 4;
    const uint32_t a = (d + 3) / 1461;
    const uint32_t e = (d - 1461 * a + 7) / 4;
    const uint32_t m = (5 * e - 3) / 153;
    day = (5 * e - 153 * m + 2) / 5;
    year = 100 * y + a;
    // January and February are months 10 and 11 of the March-based year before.
    if (m >= 10) {
        month = m - 9;
        year += 1;
    } else {
        month = m + 3;
    }
}
