/*
 * Checks conversions between second counts, calendar fields, time-zone rules, file times and tick
 * counts. BreakDownTime gives UTC for a first argument of 0 and local time for 1, where the TZ
 * variable or a registered time-zone service decides the offset. Its results are compared with
 * fixed tables and, for several zones, with the C library's localtime_r. TimeFromUtcFields goes
 * the other way and also writes the fields back. TZ belongs to the whole process, so a
 * ScopedEnvironment has to outlive the calls that depend on it.
 */
#include "tools/utils/TimeConversion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"

namespace
{

constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";

// Year and month are written as people write them; ExpectFields subtracts 1900 and 1. yday counts
// from 0, so 29 February is 31 + 28 = 59.
struct Fields
{
    int year, mon, mday, hour, min, sec, wday, yday, isdst;
};

void ExpectFields(const std::tm* t, const Fields& f, const std::string& what)
{
    // A fatal assertion returns from this helper alone: the lines below never read a null record,
    // and the calling test goes on.
    ASSERT_NE(t, nullptr) << what;
    EXPECT_EQ(t->tm_year, f.year - 1900) << what;
    EXPECT_EQ(t->tm_mon, f.mon - 1) << what;
    EXPECT_EQ(t->tm_mday, f.mday) << what;
    EXPECT_EQ(t->tm_hour, f.hour) << what;
    EXPECT_EQ(t->tm_min, f.min) << what;
    EXPECT_EQ(t->tm_sec, f.sec) << what;
    EXPECT_EQ(t->tm_wday, f.wday) << what;
    EXPECT_EQ(t->tm_yday, f.yday) << what;
    EXPECT_EQ(t->tm_isdst, f.isdst) << what;
}

TEST(BreakDownTime, UtcFields)
{
    const struct
    {
        int64_t t;
        Fields f;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 4, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59, 3, 364, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0, 2, 59, 0}},
        {1735689599, {2024, 12, 31, 23, 59, 59, 2, 365, 0}},
        {2147483648LL, {2038, 1, 19, 3, 14, 8, 2, 18, 0}},
        // 2100 is no leap year.
        {4107542400LL, {2100, 3, 1, 0, 0, 0, 1, 59, 0}},
        {-11644473600LL, {1601, 1, 1, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        ExpectFields(BreakDownTime(0, c.t), c.f, std::to_string(c.t));
    }
    // The first value lies one second before 1601, the earliest moment in the table; the others
    // lie millions of years or more from 1970.
    for (const int64_t t : {int64_t(-11644473601LL), int64_t(1000000000000000LL), INT64_MAX, INT64_MIN}) {
        EXPECT_EQ(BreakDownTime(0, t), nullptr) << t;
    }
}

TEST(BreakDownTime, EachThreadHasItsOwnRecord)
{
    // The returned record belongs to the calling thread and is reused by its next call, so a
    // caller that needs two results must copy the first: mine later reads second 1.
    std::tm* mine = BreakDownTime(0, 0);
    std::tm* theirs = nullptr;
    std::thread([&theirs] { theirs = BreakDownTime(0, 86400); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine, BreakDownTime(0, 1));
    EXPECT_EQ(mine->tm_sec, 1);
}

TEST(BreakDownTime, LocalAroundTheTransitions)
{
    testing::ScopedEnvironment tz("TZ", kEastern);
    // The hour from 01:00 to 02:00 on 3 November runs twice, and only tm_isdst tells the passes
    // apart: 01:59:59 with 1 is followed by 01:00:00 with 0.
    const struct
    {
        int64_t t;
        Fields f;
    } cases[] = {
        // 2024-03-10 07:00:00 UTC: 02:00 EST becomes 03:00 EDT.
        {1710053999, {2024, 3, 10, 1, 59, 59, 0, 69, 0}},
        {1710054000, {2024, 3, 10, 3, 0, 0, 0, 69, 1}},
        {1710054001, {2024, 3, 10, 3, 0, 1, 0, 69, 1}},
        // 2024-11-03 06:00:00 UTC: 02:00 EDT becomes 01:00 EST.
        {1730613599, {2024, 11, 3, 1, 59, 59, 0, 307, 1}},
        {1730613600, {2024, 11, 3, 1, 0, 0, 0, 307, 0}},
        {1730613601, {2024, 11, 3, 1, 0, 1, 0, 307, 0}},
        {0, {1969, 12, 31, 19, 0, 0, 3, 364, 0}},
    };
    for (const auto& c : cases) {
        ExpectFields(BreakDownTime(1, c.t), c.f, std::to_string(c.t));
        ExpectFields(LocalTimeOf(&c.t), c.f, std::to_string(c.t));
    }
    EXPECT_EQ(LocalTimeOf(nullptr), nullptr);
}

TEST(BreakDownTime, ZoneRecordOfTheEasternRule)
{
    testing::ScopedEnvironment tz("TZ", kEastern);
    testing::ManualClock clock;
    TIME_ZONE_INFORMATION info{};
    ASSERT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_STANDARD);
    // Biases are minutes to add to local time to reach UTC: 300 in winter, 300 - 60 = 240 in
    // summer. In the rule dates wDay is the occurrence of the weekday, so 2 with wDayOfWeek 0
    // means the second Sunday.
    EXPECT_EQ(info.Bias, 300);
    EXPECT_EQ(info.StandardBias, 0);
    EXPECT_EQ(info.DaylightBias, -60);
    EXPECT_EQ(info.DaylightDate.wMonth, 3);
    EXPECT_EQ(info.DaylightDate.wDayOfWeek, 0);
    EXPECT_EQ(info.DaylightDate.wDay, 2);
    EXPECT_EQ(info.DaylightDate.wHour, 2);
    EXPECT_EQ(info.StandardDate.wMonth, 11);
    EXPECT_EQ(info.StandardDate.wDayOfWeek, 0);
    EXPECT_EQ(info.StandardDate.wDay, 1);
    EXPECT_EQ(info.StandardDate.wHour, 2);
}

TEST(BreakDownTime, UnreadableZoneGivesNull)
{
    testing::ScopedEnvironment tz("TZ", "garbage,,,");
    EXPECT_EQ(BreakDownTime(1, 0), nullptr);
    EXPECT_NE(BreakDownTime(0, 0), nullptr);
}

TEST(BreakDownTime, ZonesWithoutDaylightSaving)
{
    for (const char* zone : {"UTC0", "<+0530>-5:30"}) {
        testing::ScopedEnvironment tz("TZ", zone);
        // localtime_r need not read TZ again by itself, so tzset must follow the change before its
        // result can serve as reference.
        tzset();
        for (const int64_t t : {int64_t(0), int64_t(1720000000), int64_t(1735689599)}) {
            const time_t tt = static_cast<time_t>(t);
            std::tm expected{};
            localtime_r(&tt, &expected);
            const std::tm* got = BreakDownTime(1, t);
            ASSERT_NE(got, nullptr) << zone;
            EXPECT_EQ(got->tm_hour, expected.tm_hour) << zone << " " << t;
            EXPECT_EQ(got->tm_min, expected.tm_min) << zone << " " << t;
            EXPECT_EQ(got->tm_isdst, 0) << zone;
        }
    }
}

TEST(BreakDownTime, DayOfYearRulesCountAsNoDaylightSaving)
{
    // J60 and J300 count days from 1 and skip 29 February, so they mean 1 March and 27 October.
    // With a daylight hour the result would be 07:46:40 instead of 06:46:40.
    testing::ScopedEnvironment tz("TZ", "XYZ3ABC,J60,J300");
    // 2024-07-03 09:46:40 UTC, inside the rule's summer: still UTC - 3.
    ExpectFields(BreakDownTime(1, 1720000000), {2024, 7, 3, 6, 46, 40, 3, 184, 0}, "julian");
}

// The C library's view of the same zone, field by field.
void ExpectAsLocaltime(int64_t t, const char* zone)
{
    const time_t tt = static_cast<time_t>(t);
    std::tm e{};
    localtime_r(&tt, &e);
    const std::tm* g = BreakDownTime(1, t);
    ASSERT_NE(g, nullptr) << zone << " " << t;
    const bool same = g->tm_sec == e.tm_sec && g->tm_min == e.tm_min && g->tm_hour == e.tm_hour &&
                      g->tm_mday == e.tm_mday && g->tm_mon == e.tm_mon && g->tm_year == e.tm_year &&
                      g->tm_wday == e.tm_wday && g->tm_yday == e.tm_yday && g->tm_isdst == e.tm_isdst;
    EXPECT_TRUE(same) << zone << " t=" << t << " got " << g->tm_year + 1900 << "-" << g->tm_mon + 1 << "-" << g->tm_mday
                      << " " << g->tm_hour << ":" << g->tm_min << ":" << g->tm_sec << " dst " << g->tm_isdst
                      << " expected " << e.tm_year + 1900 << "-" << e.tm_mon + 1 << "-" << e.tm_mday << " " << e.tm_hour
                      << ":" << e.tm_min << ":" << e.tm_sec << " dst " << e.tm_isdst;
}

TEST(BreakDownTime, LocalMatchesTheCLibraryFrom1971To2037)
{
    constexpr int64_t kFrom = 31536000; // 1971-01-01
    constexpr int64_t kTo = 2145916800; // 2038-01-01
    for (const char* zone : {kEastern, kSydney}) {
        testing::ScopedEnvironment tz("TZ", zone);
        tzset();
        // Sampled moments: a stride that walks through every hour and weekday.
        for (int64_t t = kFrom; t < kTo; t += 7 * 86400 + 3607) {
            ExpectAsLocaltime(t, zone);
        }
        // Every transition, found hour by hour and pinned to the second.
        int transitions = 0;
        time_t previous = kFrom;
        std::tm prev{};
        localtime_r(&previous, &prev);
        for (time_t t = kFrom + 3600; t < kTo; t += 3600) {
            std::tm now{};
            localtime_r(&t, &now);
            if (now.tm_isdst != prev.tm_isdst) {
                time_t lo = t - 3600;
                time_t hi = t;
                // lo keeps the old flag and hi the new one. Halving 3600 seconds takes at most 12
                // rounds, and hi is then the first second under the new offset.
                while (hi - lo > 1) {
                    const time_t mid = lo + (hi - lo) / 2;
                    std::tm m{};
                    localtime_r(&mid, &m);
                    (m.tm_isdst == prev.tm_isdst ? lo : hi) = mid;
                }
                for (const time_t d : {-1, 0, 1}) {
                    ExpectAsLocaltime(hi + d, zone);
                }
                ++transitions;
            }
            prev = now;
        }
        // 1971 to 2037 are 67 years with two changes each; a lower count would mean that changes
        // went uncompared.
        EXPECT_EQ(transitions, 2 * 67) << zone;
    }
}

TEST(TimeFromUtcFields, NormalisesAndConverts)
{
    // The input follows the member order of tm, seconds first, while Fields begins with the year.
    // Values out of range carry over: day 0 of March 2000 is 29 February, month -1 of 2001 is
    // December 2000, and day 3660 of January 1970 is 8 January 1980.
    const struct
    {
        std::tm in;
        int64_t seconds;
        Fields out;
    } cases[] = {
        // 31 January 2001 plus a month.
        {{0, 0, 0, 31, 1, 101, 0, 0, 0, 0, nullptr}, 983577600, {2001, 3, 3, 0, 0, 0, 6, 61, 0}},
        {{0, 0, 0, 1, 0, 70, 0, 0, 0, 0, nullptr}, 0, {1970, 1, 1, 0, 0, 0, 4, 0, 0}},
        {{3661, 0, 0, 1, 0, 70, 0, 0, 0, 0, nullptr}, 3661, {1970, 1, 1, 1, 1, 1, 4, 0, 0}},
        {{-1, 0, 0, 2, 0, 70, 0, 0, 0, 0, nullptr}, 86399, {1970, 1, 1, 23, 59, 59, 4, 0, 0}},
        {{0, 0, 0, 0, 2, 100, 0, 0, 0, 0, nullptr}, 951782400, {2000, 2, 29, 0, 0, 0, 2, 59, 0}},
        {{0, 0, 0, 1, -1, 101, 0, 0, 0, 0, nullptr}, 975628800, {2000, 12, 1, 0, 0, 0, 5, 335, 0}},
        {{0, 0, 0, 1, 24, 99, 0, 0, 0, 0, nullptr}, 978307200, {2001, 1, 1, 0, 0, 0, 1, 0, 0}},
        {{0, 0, 0, 366 * 10, 0, 70, 0, 0, 0, 0, nullptr}, 316137600, {1980, 1, 8, 0, 0, 0, 2, 7, 0}},
        {{0, 0, 24 * 365, 1, 0, 70, 0, 0, 0, 0, nullptr}, 31536000, {1971, 1, 1, 0, 0, 0, 5, 0, 0}},
        // Past the 32-bit signed seconds.
        {{59, 59, 23, 31, 11, 138, 0, 0, 0, 0, nullptr}, 2177452799, {2038, 12, 31, 23, 59, 59, 5, 364, 0}},
        {{8, 14, 3, 19, 0, 138, 0, 0, 0, 0, nullptr}, 2147483648LL, {2038, 1, 19, 3, 14, 8, 2, 18, 0}},
        {{0, 0, 0, 1, 0, 139, 0, 0, 0, 0, nullptr}, 2177452800LL, {2039, 1, 1, 0, 0, 0, 6, 0, 0}},
        {{0, 0, 0, 1, 12, 138, 0, 0, 0, 0, nullptr}, 2177452800LL, {2039, 1, 1, 0, 0, 0, 6, 0, 0}},
        {{0, 0, 0, 1, 5, 140, 0, 0, 0, 0, nullptr}, 2222121600LL, {2040, 6, 1, 0, 0, 0, 5, 152, 0}},
        // 29 February 2100 does not exist: it carries into March.
        {{0, 0, 0, 29, 1, 200, 0, 0, 0, 0, nullptr}, 4107542400LL, {2100, 3, 1, 0, 0, 0, 1, 59, 0}},
        {{59, 59, 23, 28, 1, 200, 0, 0, 0, 0, nullptr}, 4107542399LL, {2100, 2, 28, 23, 59, 59, 0, 58, 0}},
        {{59, 59, 23, 31, 11, 8099, 0, 0, 0, 0, nullptr}, 253402300799LL, {9999, 12, 31, 23, 59, 59, 5, 364, 0}},
        // Days carried over more than 400 years.
        {{0, 0, 0, 146097 + 1, 0, 70, 0, 0, 0, 0, nullptr}, 146097LL * 86400, {2370, 1, 1, 0, 0, 0, 4, 0, 0}},
    };
    for (const auto& c : cases) {
        std::tm fields = c.in;
        std::tm copy = c.in;
        EXPECT_EQ(TimeFromUtcFields(&fields), c.seconds) << c.seconds;
        EXPECT_EQ(c.seconds, static_cast<int64_t>(timegm(&copy))) << "the C library";
        ExpectFields(&fields, c.out, std::to_string(c.seconds));
    }
}

TEST(TimeFromUtcFields, AcceptsOnlyTheYears1970To9999)
{
    // The range is judged after carrying: 23:59:60 on the last day of 9999 falls in year 10000 and
    // is refused. Counts below 0 are not accepted, so -1 stays clear as the error value. The
    // INT_MAX and INT_MIN rows need sums wider than int.
    const std::tm rejected[] = {
        {0, 0, 0, 1, 0, 8100, 0, 0, 0, 0, nullptr},
        {60, 59, 23, 31, 11, 8099, 0, 0, 0, 0, nullptr},
        {0, 0, 0, 1, 0, 69, 0, 0, 0, 0, nullptr},
        {-1, 0, 0, 1, 0, 70, 0, 0, 0, 0, nullptr},
        {0, 0, 0, 1, 0, -300, 0, 0, 0, 0, nullptr},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, 0, 0, nullptr},
        {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0, 0, 0, 0, nullptr},
        {0, 0, 0, INT_MAX, 0, 70, 0, 0, 0, 0, nullptr},
        {0, 0, 0, INT_MIN, 0, 138, 0, 0, 0, 0, nullptr},
    };
    for (const std::tm& in : rejected) {
        std::tm fields = in;
        EXPECT_EQ(TimeFromUtcFields(&fields), -1) << in.tm_year;
    }
    EXPECT_EQ(TimeFromUtcFields(nullptr), -1);
}

// Builds a date in the form of a time-zone rule, where wDay holds an occurrence from 1 to 5.
// Time-zone records take year 0, but DayOfMonthOfRule needs the real year to place the weekdays.
SYSTEMTIME Rule(WORD year, WORD month, WORD weekday, WORD occurrence, WORD hour = 2)
{
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDayOfWeek = weekday;
    st.wDay = occurrence;
    st.wHour = hour;
    return st;
}

TEST(DayOfMonthOfRule, FindsTheOccurrence)
{
    // The last six rows have a month, weekday, occurrence or year out of range; their answer 0 is
    // no day of a month.
    const struct
    {
        SYSTEMTIME rule;
        int day;
    } cases[] = {
        {Rule(2024, 3, 0, 2), 10},
        {Rule(2024, 11, 0, 1), 3},
        // March 2020: Sundays 1, 8, 15, 22, 29.
        {Rule(2020, 3, 0, 5), 29},
        {Rule(2020, 3, 0, 4), 22},
        {Rule(2020, 3, 0, 1), 1},
        // September 2024 has 30 days and Sundays 1 to 29: the last is the 29th.
        {Rule(2024, 9, 0, 5), 29},
        // Occurrence 5 is the last even when there are only four.
        {Rule(2024, 3, 1, 5), 25},
        {Rule(2024, 2, 4, 5), 29},
        {Rule(2023, 2, 2, 5), 28},
        {Rule(2024, 13, 0, 1), 0},
        {Rule(2024, 0, 0, 1), 0},
        {Rule(2024, 3, 7, 1), 0},
        {Rule(2024, 3, 0, 0), 0},
        {Rule(2024, 3, 0, 6), 0},
        {Rule(1500, 3, 0, 1), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DayOfMonthOfRule(c.rule), c.day)
            << c.rule.wYear << "-" << c.rule.wMonth << " weekday " << c.rule.wDayOfWeek << " #" << c.rule.wDay;
    }
}

TEST(TransitionsForYear, GivesTheUtcDatesAndTheirOrder)
{
    TIME_ZONE_INFORMATION eastern{};
    eastern.Bias = 300;
    eastern.DaylightBias = -60;
    eastern.DaylightDate = Rule(0, 3, 0, 2);
    eastern.StandardDate = Rule(0, 11, 0, 1);
    // TransitionsForYear overwrites both rule dates with UTC dates, so it works on a copy. It
    // returns 1 when daylight time begins first in the year, 2 when standard time does, 0 when
    // both moments coincide and -1 for a rule it cannot resolve.
    TIME_ZONE_INFORMATION r = eastern;
    ASSERT_EQ(TransitionsForYear(2024, r), 1);
    EXPECT_EQ(r.DaylightDate.wYear, 2024);
    EXPECT_EQ(r.DaylightDate.wDay, 10);
    // Each change is converted with the offset in force before it: 02:00 EST plus 300 minutes is
    // 07:00 UTC, and 02:00 EDT plus 240 is 06:00 UTC.
    EXPECT_EQ(r.DaylightDate.wHour, 7);
    EXPECT_EQ(r.StandardDate.wDay, 3);
    EXPECT_EQ(r.StandardDate.wHour, 6);

    TIME_ZONE_INFORMATION sydney{};
    sydney.Bias = -600;
    sydney.DaylightBias = -60;
    sydney.DaylightDate = Rule(0, 10, 0, 1);
    sydney.StandardDate = Rule(0, 4, 0, 1, 3);
    r = sydney;
    ASSERT_EQ(TransitionsForYear(2024, r), 2);
    // 2024-10-06 02:00 AEST and 2024-04-07 03:00 AEDT are 16:00 UTC the day before.
    EXPECT_EQ(r.DaylightDate.wMonth, 10);
    EXPECT_EQ(r.DaylightDate.wDay, 5);
    EXPECT_EQ(r.DaylightDate.wHour, 16);
    EXPECT_EQ(r.StandardDate.wMonth, 4);
    EXPECT_EQ(r.StandardDate.wDay, 6);
    EXPECT_EQ(r.StandardDate.wHour, 16);

    TIME_ZONE_INFORMATION same = eastern;
    // With a bias of -60, equal rules would still give moments an hour apart, so the bias has to
    // be 0 too.
    same.DaylightBias = 0;
    same.StandardDate = same.DaylightDate;
    EXPECT_EQ(TransitionsForYear(2024, same), 0);

    TIME_ZONE_INFORMATION bad = eastern;
    bad.DaylightDate.wMonth = 0;
    EXPECT_EQ(TransitionsForYear(2024, bad), -1);
    bad = eastern;
    bad.StandardDate.wDay = 0;
    EXPECT_EQ(TransitionsForYear(2024, bad), -1);
}

// An installation's time-zone service that answers UTC + 3600.75 s or fails.
class FakeZoneService : public ComPlatform::Object<ITimeZoneService>
{
public:
    // Static because the class factory creates the object and the test holds no pointer to it; a
    // value stays until it is assigned again.
    static inline HRESULT answer = S_OK;

    HRESULT LocalTimeOf(double utcSeconds, LONG reserved, double* localSeconds) override
    {
        EXPECT_EQ(reserved, 0);
        if (FAILED(answer)) {
            return answer;
        }
        *localSeconds = utcSeconds + 3600.75;
        return S_OK;
    }
};

TEST(BreakDownTime, AskTheTimeZoneServiceWhenThereIsOne)
{
    testing::ScopedEnvironment tz("TZ", kEastern);
    // While this registration lasts, local conversions go to the service instead of the Eastern
    // rules. It must be revoked at the end, or later local-time tests would get the service's
    // answers.
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_TimeZoneService, "",
                                                    ComPlatform::FactoryOf<FakeZoneService>());
    FakeZoneService::answer = S_OK;
    // 2024-07-01 00:00:00 UTC: the service's answer counts, truncated, as standard time.
    ExpectFields(BreakDownTime(1, 1719792000), {2024, 7, 1, 1, 0, 0, 1, 182, 0}, "service");

    FakeZoneService::answer = E_FAIL;
    try {
        BreakDownTime(1, 1719792000);
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
    }
    EXPECT_EQ(ComPlatform::RevokeClass(cookie), S_OK);
    // Without it the zone's own rules: 20:00 EDT the day before.
    ExpectFields(BreakDownTime(1, 1719792000), {2024, 6, 30, 20, 0, 0, 0, 181, 1}, "rules");
}

FILETIME Ft(uint64_t v)
{
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

TEST(SecondsFromFileTime, CoversThe32BitUnsignedSeconds)
{
    // 1970 in file time: 11644473600 seconds after 1601, times 10000000 steps of 100 ns. A time
    // before it, even by one step, gives -1.0, and so does a count of 2^32 seconds.
    constexpr uint64_t kEpoch = 116444736000000000ull;
    const struct
    {
        uint64_t fileTime;
        double seconds;
    } cases[] = {
        {kEpoch, 0.0},
        {kEpoch - 10000000, -1.0},
        {kEpoch - 1, -1.0},
        {kEpoch + 5000000, 0.5},
        {kEpoch + 1, 0.0000001},
        {kEpoch + 4294967295ull * 10000000, 4294967295.0},
        {kEpoch + 4294967295ull * 10000000 + 9999999, 4294967295.9999999},
        {kEpoch + 4294967296ull * 10000000, -1.0},
        {0, -1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(SecondsFromFileTime(Ft(c.fileTime)), c.seconds) << c.fileTime;
    }
}

TEST(TickSeconds, CountsFromTheFirstCallAcrossTheWrap)
{
    // The second start lies 500 ms below the 32-bit limit, so 1500 ms later its low half reads
    // 999. The third has its low half full and wraps on the next millisecond.
    for (const ULONGLONG start : {ULONGLONG(0x10000), ULONGLONG(0xFFFFFFFFull - 500), ULONGLONG(0x1FFFFFFFFull)}) {
        testing::ManualClock clock(start);
        // Drops the origin of the previous round; the next TickSeconds call sets a new one and
        // gives 0. Later results count from that origin: 1500 + 250 ms is 1.75 s.
        ResetTickSecondsForTesting();
        EXPECT_EQ(TickSeconds(), 0.0);
        EXPECT_EQ(TickSeconds(), 0.0);
        clock.Advance(1500);
        EXPECT_DOUBLE_EQ(TickSeconds(), 1.5) << start;
        clock.Advance(250);
        EXPECT_DOUBLE_EQ(TickSeconds(), 1.75) << start;
    }
}

} // namespace
