/*
 * Converts between seconds since 1970, calendar fields, FILETIME values and a tick-based clock.
 * Local time asks a time-zone service first and falls back to the system's zone rules; the way
 * back from local fields runs that same conversion and tests which offset fits. Broken-down
 * results live in one record per thread, so a caller must copy a result before the next conversion
 * on that thread. Failures come back as null, -1 or false, except that an error answered by the
 * service is thrown.
 */
#include "tools/utils/TimeConversion.h"

#include <algorithm>

#include <cmath>
#include <limits>

namespace
{

constexpr int64_t kTicksPerSecond = 10000000;
// 1970-01-01 in 100 ns ticks since 1601-01-01: 134774 days of 86400 seconds are 11644473600
// seconds, times 10000000.
constexpr int64_t kEpochFileTime = 116444736000000000LL;

// Cumulative days before each month of a year without 29 February.
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian: the rule of years divisible by 4 alone would be wrong from 2100 on.
bool IsLeapYear(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int MonthLength(int64_t year, int month)
{
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && IsLeapYear(year) ? 29 : kMonthDays[month - 1];
}

bool ToSystemTime(int64_t seconds, SYSTEMTIME& st)
{
    // Keeps the sum below between 0 and the largest int64_t, so neither the multiplication nor the
    // addition can overflow. The lowest accepted value, -11644473600, is the start of 1601.
    if (seconds < -kEpochFileTime / kTicksPerSecond ||
        seconds > (std::numeric_limits<int64_t>::max() - kEpochFileTime) / kTicksPerSecond) {
        return false;
    }
    const uint64_t value = static_cast<uint64_t>(seconds * kTicksPerSecond + kEpochFileTime);
    const FILETIME ft{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    return FileTimeToSystemTime(&ft, &st) != FALSE;
}

bool ToSeconds(const SYSTEMTIME& st, int64_t& seconds)
{
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft)) {
        return false;
    }
    const int64_t value = static_cast<int64_t>((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    const int64_t offset = value - kEpochFileTime;
    // Rounds down before 1970 as well: one tick before the epoch gives -1, where plain division
    // would give 0.
    seconds = offset >= 0 ? offset / kTicksPerSecond : -((-offset + kTicksPerSecond - 1) / kTicksPerSecond);
    return true;
}

bool AddSeconds(SYSTEMTIME& st, int64_t delta)
{
    // The trip through whole seconds drops the milliseconds. Because ToSeconds rounds down,
    // putting them back gives the exact moment.
    const WORD ms = st.wMilliseconds;
    int64_t seconds = 0;
    if (!ToSeconds(st, seconds) || !ToSystemTime(seconds + delta, st)) {
        return false;
    }
    st.wMilliseconds = ms;
    return true;
}

std::tm* Fill(const SYSTEMTIME& st, int daylight)
{
    // Threads do not disturb each other, but the next call on the same thread overwrites what the
    // returned pointer shows.
    thread_local std::tm record;
    record = std::tm{};
    record.tm_sec = st.wSecond;
    record.tm_min = st.wMinute;
    record.tm_hour = st.wHour;
    record.tm_mday = st.wDay;
    record.tm_mon = st.wMonth - 1;
    record.tm_year = st.wYear - 1900;
    record.tm_wday = st.wDayOfWeek;
    // The table leaves out 29 February, so dates from March on add 1 in a leap year: 1 March 2024
    // is 59 + 1 - 1 + 1 = 60, 1 March 2023 is 59.
    record.tm_yday = kDaysBefore[st.wMonth - 1] + st.wDay - 1 + (st.wMonth > 2 && IsLeapYear(st.wYear) ? 1 : 0);
    record.tm_isdst = daylight;
    return &record;
}

// Field-by-field order of two records; the day of the week does not count.
int Compare(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    const WORD SYSTEMTIME::*fields[] = {&SYSTEMTIME::wYear,        &SYSTEMTIME::wMonth,  &SYSTEMTIME::wDay,
                                        &SYSTEMTIME::wHour,        &SYSTEMTIME::wMinute, &SYSTEMTIME::wSecond,
                                        &SYSTEMTIME::wMilliseconds};
    for (const auto field : fields) {
        if (a.*field != b.*field) {
            return a.*field < b.*field ? -1 : 1;
        }
    }
    return 0;
}

bool Inside(const SYSTEMTIME& t, const SYSTEMTIME& start, const SYSTEMTIME& end)
{
    return Compare(t, start) >= 0 && Compare(t, end) < 0;
}

// Step 3 of a local conversion: the installation's time-zone service, when there
// is one. False when it cannot be used; its failing answer raises.
bool ServiceLocalTime(int64_t t, int64_t& local)
{
    IUnknownPtr unknown;
    if (FAILED(unknown.CreateInstance(CLSID_TimeZoneService, nullptr, CLSCTX_ALL)) || !unknown ||
        FAILED(OleRun(unknown))) {
        return false;
    }
    _com_ptr_t<ITimeZoneService> service;
    service.QueryFrom(unknown);
    if (!service) {
        return false;
    }
    double answer = 0;
    const HRESULT hr = service->LocalTimeOf(static_cast<double>(t), 0, &answer);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // The negated comparison refuses NaN too, and the limit lies below the int64_t maximum, which
    // keeps the cast defined.
    if (!(std::fabs(answer) < 9.2e18)) {
        return false;
    }
    local = static_cast<int64_t>(std::trunc(answer));
    return true;
}

int64_t FloorDiv(int64_t a, int64_t b, int64_t& remainder)
{
    // C++ division rounds towards zero; for a positive b this moves the remainder into 0 to b - 1.
    // Dividing -1 by 60 gives quotient -1 and remainder 59.
    int64_t q = a / b;
    remainder = a % b;
    if (remainder < 0) {
        remainder += b;
        --q;
    }
    return q;
}

// TimeFromUtcFields up to the given last year.
int64_t SecondsOfUtcFields(std::tm* fields, int64_t lastYear)
{
    if (fields == nullptr) {
        return -1;
    }
    int64_t r = 0;
    // Each unit passes its excess up to the next, in 64 bits so that extreme int fields cannot
    // overflow. 90 seconds add one minute and leave 30.
    const int64_t second = fields->tm_sec;
    int64_t minute = fields->tm_min + FloorDiv(second, 60, r);
    const int64_t sec = r;
    int64_t hour = fields->tm_hour + FloorDiv(minute, 60, r);
    minute = r;
    int64_t day = fields->tm_mday + FloorDiv(hour, 24, r);
    hour = r;
    int64_t year = fields->tm_year + FloorDiv(fields->tm_mon, 12, r);
    int64_t month = r; // 0-11

    // Any 400 years (4800 months) hold 146097 days.
    if (day > 146097 || day < -146097) {
        int64_t rest = 0;
        // The day is made zero-based for the division: 146098 gives one cycle with rest 0, so 400
        // years on and day 1. This also bounds the month loops below.
        const int64_t cycles = FloorDiv(day - 1, 146097, rest);
        year += 400 * cycles;
        day = rest + 1;
    }
    // Far outside the accepted years the answer is -1 whatever the rest.
    if (year < -100000 || year > 100000) {
        return -1;
    }
    while (day > MonthLength(year + 1900, static_cast<int>(month) + 1)) {
        day -= MonthLength(year + 1900, static_cast<int>(month) + 1);
        if (++month == 12) {
            month = 0;
            ++year;
        }
    }
    // Day 0 is the last day of the month before: day 0 of March 2024 adds 29 and becomes 29
    // February.
    while (day < 1) {
        if (--month < 0) {
            month = 11;
            --year;
        }
        day += MonthLength(year + 1900, static_cast<int>(month) + 1);
    }
    // Written back before the year checks below, so the fields can change even when the answer is
    // -1.
    fields->tm_sec = static_cast<int>(sec);
    fields->tm_min = static_cast<int>(minute);
    fields->tm_hour = static_cast<int>(hour);
    fields->tm_mday = static_cast<int>(day);
    fields->tm_mon = static_cast<int>(month);
    fields->tm_year = static_cast<int>(year);
    fields->tm_yday = kDaysBefore[month] + static_cast<int>(day) - 1 + (month > 1 && IsLeapYear(year + 1900) ? 1 : 0);

    SYSTEMTIME st{};
    if (year + 1900 < 1601 || year + 1900 > 30827) {
        return -1;
    }
    st.wYear = static_cast<WORD>(year + 1900);
    st.wMonth = static_cast<WORD>(month + 1);
    st.wDay = static_cast<WORD>(day);
    int64_t midnight = 0;
    if (!ToSeconds(st, midnight) || !ToSystemTime(midnight, st)) {
        return -1;
    }
    fields->tm_wday = st.wDayOfWeek;

    // Before 1970 the answer would be negative, and -1 is a second of 1969.
    if (year < 70 || year > lastYear - 1900) {
        return -1;
    }
    const int64_t result = midnight + (hour * 60 + minute) * 60 + sec;
    const std::tm* utc = BreakDownTime(0, result);
    if (utc == nullptr) {
        return -1;
    }
    *fields = *utc;
    return result;
}

struct TickClock
{
    TickClock() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    double clock = -1.0;
    DWORD previous = 0;
};

TickClock& TheTickClock()
{
    // Never destroyed: threads may read the clock while the process exits.
    static TickClock* clock = new TickClock;
    return *clock;
}

} // namespace

std::tm* BreakDownTime(int local, int64_t t)
{
    SYSTEMTIME utc{};
    if (!ToSystemTime(t, utc)) {
        return nullptr;
    }
    if (local == 0) {
        return Fill(utc, 0);
    }

    int64_t localTime = 0;
    int daylight = 0;
    // An answer from the service bypasses the zone rules, and tm_isdst then stays 0.
    if (!ServiceLocalTime(t, localTime)) {
        TIME_ZONE_INFORMATION info{};
        const DWORD id = GetTimeZoneInformation(&info);
        if (id == TIME_ZONE_ID_INVALID) {
            return nullptr;
        }
        // A bias is the minutes that lead from local time to UTC, so it is subtracted here. With
        // Bias -60, StandardBias 0 and DaylightBias -60, standard is t + 3600 and summer is t +
        // 7200.
        const int64_t standard = t - (int64_t(info.Bias) + info.StandardBias) * 60;
        const int64_t summer = t - (int64_t(info.Bias) + info.DaylightBias) * 60;
        if (id == TIME_ZONE_ID_UNKNOWN || (id == TIME_ZONE_ID_STANDARD && info.StandardDate.wMonth == 0)) {
            localTime = t - int64_t(info.Bias) * 60;
        } else {
            // TransitionsForYear rewrites the dates in place as UTC, hence the copy, and hence the
            // comparison with utc below.
            TIME_ZONE_INFORMATION rules = info;
            const int r = TransitionsForYear(utc.wYear, rules);
            if (r == -1) {
                return nullptr;
            }
            bool inDaylight = false;
            if (r == 1) {
                inDaylight = Inside(utc, rules.DaylightDate, rules.StandardDate);
            } else if (r == 2) {
                // Standard time is the span inside the year here, so daylight time covers both
                // ends of the year.
                inDaylight = !Inside(utc, rules.StandardDate, rules.DaylightDate);
            }
            localTime = inDaylight ? summer : standard;
            daylight = inDaylight ? 1 : 0;
        }
    }
    SYSTEMTIME st{};
    if (!ToSystemTime(localTime, st)) {
        return nullptr;
    }
    return Fill(st, daylight);
}

std::tm* LocalTimeOf(const int64_t* t)
{
    return t == nullptr ? nullptr : BreakDownTime(1, *t);
}

int64_t TimeFromLocalFields(const std::tm* fields)
{
    if (fields == nullptr) {
        return -1;
    }
    std::tm copy = *fields;
    // The fields are read as if they were UTC, on a copy because the call normalizes them. The
    // caller's tm_isdst has no say.
    const int64_t wanted = TimeFromUtcFields(&copy);
    if (wanted == -1) {
        return -1;
    }
    // The local offset at a moment: local seconds minus UTC seconds.
    auto offsetAt = [](int64_t t, int64_t& offset) {
        std::tm* local = BreakDownTime(1, t);
        if (local == nullptr) {
            return false;
        }
        // The copy is needed because SecondsOfUtcFields breaks a time down itself and overwrites
        // the thread's record.
        std::tm broken = *local;
        // The day after 9999-12-31 still has an offset.
        const int64_t seconds = SecondsOfUtcFields(&broken, 30827);
        if (seconds == -1) {
            return false;
        }
        offset = seconds - t;
        return true;
    };
    // The offsets a day either side cover every zone's change; of the candidates that
    // give the fields, the earlier wins.
    int64_t before = 0;
    int64_t after = 0;
    if (!offsetAt(wanted - 86400, before) || !offsetAt(wanted + 86400, after)) {
        return -1;
    }
    int64_t best = -1;
    for (int64_t offset : {before, after}) {
        const int64_t t = wanted - offset;
        int64_t actual = 0;
        // An offset counts only if it applies at the moment it leads to. Take a zone one hour
        // ahead, two in summer, changing at 01:00 UTC. In autumn 02:30 fits both 00:30 and 01:30
        // UTC, and 00:30 wins. In spring 02:30 fits neither, and the fallback below gives 01:30
        // UTC, which reads 03:30.
        if (offsetAt(t, actual) && actual == offset && (best == -1 || t < best)) {
            best = t;
        }
    }
    if (best != -1) {
        return best;
    }
    // Skipped by a change to daylight time: the standard offset, the larger bias.
    return wanted - std::min(before, after);
}

// A rule names the nth given weekday of a month, with 5 for the last. March 2024 begins on a
// Friday, so its Sundays are 3, 10, 17, 24 and 31: wDay 2 gives 10 and wDay 5 gives 31. A month
// outside 1 to 12, or no matching day, gives 0.
int DayOfMonthOfRule(const SYSTEMTIME& rule)
{
    const int length = MonthLength(rule.wYear, rule.wMonth);
    if (length < 1) {
        return 0;
    }
    SYSTEMTIME first{};
    first.wYear = rule.wYear;
    first.wMonth = rule.wMonth;
    first.wDay = 1;
    int64_t seconds = 0;
    if (!ToSeconds(first, seconds) || !ToSystemTime(seconds, first)) {
        return 0;
    }
    int seen = 0;
    for (int day = 1; day <= length; ++day) {
        if ((first.wDayOfWeek + day - 1) % 7 != rule.wDayOfWeek) {
            continue;
        }
        ++seen;
        if (rule.wDay == 5 ? length - day < 7 : seen == rule.wDay) {
            return day;
        }
    }
    return 0;
}

int TransitionsForYear(int year, TIME_ZONE_INFORMATION& info)
{
    for (SYSTEMTIME* date : {&info.DaylightDate, &info.StandardDate}) {
        // Year 0 marks a yearly rule to resolve for the given year; a date with its own year is
        // taken as it stands.
        if (date->wYear == 0) {
            if (year < 1 || year > 0xFFFF) {
                return -1;
            }
            date->wYear = static_cast<WORD>(year);
            const int day = DayOfMonthOfRule(*date);
            if (day == 0) {
                return -1;
            }
            date->wDay = static_cast<WORD>(day);
        }
    }
    // The daylight date is a wall time in standard time, the standard date one in
    // daylight time.
    if (!AddSeconds(info.DaylightDate, (int64_t(info.Bias) + info.StandardBias) * 60) ||
        !AddSeconds(info.StandardDate, (int64_t(info.Bias) + info.DaylightBias) * 60)) {
        return -1;
    }
    // Both dates are UTC now. The result is 1 when daylight time starts first, 2 when standard
    // time does, and 0 when they coincide.
    const int order = Compare(info.DaylightDate, info.StandardDate);
    return order == 0 ? 0 : order < 0 ? 1 : 2;
}

int64_t TimeFromUtcFields(std::tm* fields)
{
    return SecondsOfUtcFields(fields, 9999);
}

double SecondsFromFileTime(const FILETIME& fileTime)
{
    static const uint64_t epoch = [] {
        SYSTEMTIME st{};
        st.wYear = 1970;
        st.wMonth = 1;
        st.wDay = 1;
        FILETIME ft{};
        SystemTimeToFileTime(&st, &ft);
        return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }();
    const uint64_t value = (uint64_t(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    // Tested before the subtraction, which is unsigned and would wrap to a huge value.
    if (value < epoch) {
        return -1.0;
    }
    const uint64_t whole = (value - epoch) / kTicksPerSecond;
    if (whole > 0xFFFFFFFFull) {
        return -1.0;
    }
    return static_cast<double>(whole) + static_cast<double>((value - epoch) % kTicksPerSecond) / kTicksPerSecond;
}

double TickSeconds()
{
    TickClock& c = TheTickClock();
    EnterCriticalSection(&c.lock);
    // Read inside the lock, so no other thread can store a later tick in between and make the step
    // negative.
    const DWORD now = GetTickCount();
    if (c.clock >= 0.0) {
        // Unsigned subtraction bridges the 32-bit wrap: from 0xFFFFFF00 to 0x100 is 0x200, so
        // 0.512 seconds are added. Calls less than 2^31 ms apart, about 24.8 days, count forwards.
        c.clock += static_cast<int32_t>(now - c.previous) / 1000.0;
    } else {
        c.clock = 0.0;
    }
    c.previous = now;
    const double result = c.clock;
    LeaveCriticalSection(&c.lock);
    return result;
}

void ResetTickSecondsForTesting()
{
    TickClock& c = TheTickClock();
    EnterCriticalSection(&c.lock);
    // A negative clock means not started: the next TickSeconds returns 0 and counts from there.
    c.clock = -1.0;
    LeaveCriticalSection(&c.lock);
}
