// System times, file times and OLE dates on the platform clock.
#include <windows.h>

#include "Calendar.h"

#include "win32/platform_clock.h"

#include <cmath>
#include <ctime>
#include <mutex>

using namespace Win32Platform;

namespace
{

// The highest file time with the top bit clear; FileTimeToSystemTime refuses anything above it.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;
// Days from 1601-01-01 to 1970-01-01, and from 1899-12-30 to 1970-01-01.
constexpr int64_t kDays1601To1970 = -Calendar::DaysFromCivil(1601, 1, 1);
constexpr int64_t kDays1899To1970 = -Calendar::DaysFromCivil(1899, 12, 30);
// 369 years of 365 days plus 89 leap days make 134774.
static_assert(kDays1601To1970 == 134774);
static_assert(kDays1899To1970 == 25569);

// Expects secondOfDay in 0 to 86399 and ms in 0 to 999, so callers settle the day first. Second
// 45296 gives 12:34:56. The weekday is computed from the day number.
void Fill(SYSTEMTIME* st, int64_t daysSince1970, int64_t secondOfDay, unsigned ms)
{
    const Calendar::Civil c = Calendar::CivilFromDays(daysSince1970);
    st->wYear = static_cast<WORD>(c.year);
    st->wMonth = static_cast<WORD>(c.month);
    st->wDay = static_cast<WORD>(c.day);
    st->wDayOfWeek = static_cast<WORD>(Calendar::WeekdayFromDays(daysSince1970));
    st->wHour = static_cast<WORD>(secondOfDay / 3600);
    st->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    st->wSecond = static_cast<WORD>(secondOfDay % 60);
    st->wMilliseconds = static_cast<WORD>(ms);
}

bool ValidDate(const SYSTEMTIME* st, int minYear, int maxYear)
{
    // The month is tested before DaysInMonth is asked about it. wDayOfWeek is not looked at.
    return st->wYear >= minYear && st->wYear <= maxYear && st->wMonth >= 1 && st->wMonth <= 12 && st->wDay >= 1 &&
           st->wDay <= Calendar::DaysInMonth(st->wYear, st->wMonth);
}

bool ValidTime(const SYSTEMTIME* st)
{
    return st->wHour < 24 && st->wMinute < 60 && st->wSecond < 60 && st->wMilliseconds < 1000;
}

void FromFileTime(uint64_t ft, SYSTEMTIME* st)
{
    // File times count 100 ns steps, and what is below a millisecond is cut off.
    // 116444736000000000 gives 11644473600000 ms, which is 134774 days, so day 0: 1970-01-01.
    const uint64_t ms = ft / 10000;
    const int64_t days = static_cast<int64_t>(ms / 86400000) - kDays1601To1970;
    const uint64_t msOfDay = ms % 86400000;
    Fill(st, days, static_cast<int64_t>(msOfDay / 1000), static_cast<unsigned>(msOfDay % 1000));
}

// The C library's zone rules are re-read when TZ changes only after tzset.
std::mutex& LocalTimeLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    FromFileTime(CurrentClock().UtcFileTime(), lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    const uint64_t ft = CurrentClock().UtcFileTime();
    const int64_t unixMs = static_cast<int64_t>(ft / 10000) - kDays1601To1970 * 86400000;
    // Keeps the milliseconds in 0 to 999 before 1970 too: -1 gives 999 ms and second -1.
    const int64_t ms = (unixMs % 1000 + 1000) % 1000;
    const time_t seconds = static_cast<time_t>((unixMs - ms) / 1000);
    std::tm local{};
    {
        std::lock_guard<std::mutex> guard(LocalTimeLock());
        // tzset rewrites process-wide zone data that localtime_r reads, so the two calls share one
        // lock.
        tzset();
        localtime_r(&seconds, &local);
    }
    // The local fields are turned back into a count of seconds as if they were UTC, so that Fill
    // can split them. tm_year counts from 1900 and tm_mon from 0.
    const int64_t localSeconds = Calendar::DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                                         static_cast<unsigned>(local.tm_mday)) *
                                     Calendar::kSecondsPerDay +
                                 local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Division rounds toward zero, so negative values are shifted to round down: -1 gives day -1
    // and second 86399.
    const int64_t days = localSeconds >= 0 ? localSeconds / 86400 : (localSeconds - 86399) / 86400;
    Fill(lpSystemTime, days, localSeconds - days * 86400, static_cast<unsigned>(ms));
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The high half is widened before the shift; in 32 bits it could not be moved by 32.
    const uint64_t ft = (uint64_t(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    if (ft > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FromFileTime(ft, lpSystemTime);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime)
{
    // File times run out during the year 30828, so 30827 is the last year that fits whole.
    if (lpSystemTime == nullptr || lpFileTime == nullptr || !ValidDate(lpSystemTime, 1601, 30827) ||
        !ValidTime(lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Starting at 1601 keeps days at 0 or more, which the unsigned arithmetic below relies on.
    const int64_t days = Calendar::DaysFromCivil(lpSystemTime->wYear, lpSystemTime->wMonth, lpSystemTime->wDay) +
                         kDays1601To1970;
    const uint64_t ms = uint64_t(days) * 86400000 + uint64_t(lpSystemTime->wHour) * 3600000 +
                        uint64_t(lpSystemTime->wMinute) * 60000 + uint64_t(lpSystemTime->wSecond) * 1000 +
                        lpSystemTime->wMilliseconds;
    const uint64_t ft = ms * 10000;
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ft);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return TRUE;
}

INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, double* pvtime)
{
    // Milliseconds are neither checked nor stored, so ValidTime is not used. Failure is told by
    // the result alone, without a last error.
    if (lpSystemTime == nullptr || pvtime == nullptr || !ValidDate(lpSystemTime, 100, 9999) ||
        lpSystemTime->wHour >= 24 || lpSystemTime->wMinute >= 60 || lpSystemTime->wSecond >= 60) {
        return FALSE;
    }
    const int64_t days = Calendar::DaysFromCivil(lpSystemTime->wYear, lpSystemTime->wMonth, lpSystemTime->wDay) +
                         kDays1899To1970;
    // The fraction points away from zero on days before 1899-12-30: 1899-12-29 06:00 is day -1 and
    // gives -1.25, not -0.75.
    const double fraction = (lpSystemTime->wHour * 3600.0 + lpSystemTime->wMinute * 60.0 + lpSystemTime->wSecond) /
                            86400.0;
    *pvtime = days >= 0 ? double(days) + fraction : double(days) - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(double vtime, LPSYSTEMTIME lpSystemTime)
{
    // 100-01-01 and the day after 9999-12-31.
    constexpr double kMin = -657434.0;
    constexpr double kEnd = 2958466.0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (lpSystemTime == nullptr || !(vtime >= kMin && vtime < kEnd)) {
        return FALSE;
    }
    // Cutting toward zero undoes the sign rule of SystemTimeToVariantTime: -1.25 gives day -1 and
    // 21600 seconds, 06:00.
    int64_t days = static_cast<int64_t>(std::trunc(vtime));
    int64_t seconds = std::llround(std::fabs(vtime - double(days)) * 86400.0);
    // Rounding can reach a full day: 1.999999 gives 86400 seconds, which becomes day 2 at 00:00.
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    // Tested again after the carry, since the last half second of 9999-12-31 rounds into the year
    // 10000.
    if (days - kDays1899To1970 >= Calendar::DaysFromCivil(10000, 1, 1)) {
        return FALSE;
    }
    Fill(lpSystemTime, days - kDays1899To1970, seconds, 0);
    return TRUE;
}
