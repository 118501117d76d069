/*
 * Checks GetTimeZoneInformation against rules given as text in TZ, rules held in zone files, and a
 * record set through a test hook. Each case sets the environment, usually fixes the clock at a UTC
 * moment, asks for the record and compares the returned id, biases, names and transition dates.
 * The clock matters because the id says which half of the year the current moment falls in. The
 * zone file tests build small files in a temporary directory and reach them through TZ and TZDIR.
 * Unreadable rules must give TIME_ZONE_ID_INVALID, whereas a zone without daylight saving gives
 * TIME_ZONE_ID_UNKNOWN.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"

namespace
{

// File time of a UTC moment.
uint64_t Utc(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A yearly transition in local time, as TIME_ZONE_INFORMATION stores it. Week runs from 1 to 5,
// where 5 means the last such weekday of the month, and weekday 0 is Sunday. {3, 2, 0, 2, 0, 0} is
// the second Sunday in March at 02:00.
struct Rule
{
    WORD month, week, weekday, hour, minute, second;
};

void ExpectRule(const SYSTEMTIME& st, const Rule& r, const std::string& what)
{
    // Year 0 marks a date that recurs each year, and only then does wDay hold a week number
    // instead of a day of the month.
    EXPECT_EQ(st.wYear, 0) << what;
    EXPECT_EQ(st.wMonth, r.month) << what;
    EXPECT_EQ(st.wDay, r.week) << what;
    EXPECT_EQ(st.wDayOfWeek, r.weekday) << what;
    EXPECT_EQ(st.wHour, r.hour) << what;
    EXPECT_EQ(st.wMinute, r.minute) << what;
    EXPECT_EQ(st.wSecond, r.second) << what;
    EXPECT_EQ(st.wMilliseconds, 0) << what;
}

std::wstring Name(const WCHAR* name)
{
    // Makes EXPECT_EQ compare the characters instead of the pointers. The name must be
    // null-terminated.
    return std::wstring(name);
}

TEST(TimeZone, ReadsThePosixRuleOfTz)
{
    const struct
    {
        const char* tz;
        uint64_t now;
        DWORD id;
        // Minutes to add to local time to get UTC, the same sign as in TZ: EST5 gives 300, and
        // -5:30 gives -330.
        LONG bias;
        // Added to the bias while daylight time is in force. For CET-1CEST-2:30 the offsets are
        // -60 and -150, so this is -90. 0 also tells the loop below that no transition dates are
        // expected.
        LONG daylightBias;
        // The time of day is 02:00 when the rule names none; M3.5.0/2:30:15 gives week 5 of month
        // 3 at 2:30:15.
        Rule daylight;
        // The moment standard time returns, read on the daylight clock that is still running:
        // M4.1.0/3 has hour 3.
        Rule standard;
        const wchar_t* standardName;
        const wchar_t* daylightName;
    } cases[] = {
        {"UTC0", Utc(2024, 7, 1), TIME_ZONE_ID_UNKNOWN, 0, 0, {}, {}, L"UTC", L""},
        {"", Utc(2024, 7, 1), TIME_ZONE_ID_UNKNOWN, 0, 0, {}, {}, L"UTC", L""},
        {"EST5", Utc(2024, 7, 1), TIME_ZONE_ID_UNKNOWN, 300, 0, {}, {}, L"EST", L""},
        {"<+0530>-5:30", Utc(2024, 7, 1), TIME_ZONE_ID_UNKNOWN, -330, 0, {}, {}, L"+0530", L""},
        {"EST5EDT,M3.2.0,M11.1.0",
         Utc(2024, 1, 1),
         TIME_ZONE_ID_STANDARD,
         300,
         -60,
         {3, 2, 0, 2, 0, 0},
         {11, 1, 0, 2, 0, 0},
         L"EST",
         L"EDT"},
        {"EST5EDT,M3.2.0,M11.1.0",
         Utc(2024, 7, 1),
         TIME_ZONE_ID_DAYLIGHT,
         300,
         -60,
         {3, 2, 0, 2, 0, 0},
         {11, 1, 0, 2, 0, 0},
         L"EST",
         L"EDT"},
        // No dates: the C library's default rules.
        {"EST5EDT",
         Utc(2024, 7, 1),
         TIME_ZONE_ID_DAYLIGHT,
         300,
         -60,
         {3, 2, 0, 2, 0, 0},
         {11, 1, 0, 2, 0, 0},
         L"EST",
         L"EDT"},
        // Daylight time ends before it begins within the year.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3",
         Utc(2024, 1, 1),
         TIME_ZONE_ID_DAYLIGHT,
         -600,
         -60,
         {10, 1, 0, 2, 0, 0},
         {4, 1, 0, 3, 0, 0},
         L"AEST",
         L"AEDT"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3",
         Utc(2024, 7, 1),
         TIME_ZONE_ID_STANDARD,
         -600,
         -60,
         {10, 1, 0, 2, 0, 0},
         {4, 1, 0, 3, 0, 0},
         L"AEST",
         L"AEDT"},
        {"CET-1CEST-2:30,M3.5.0/2:30:15,M10.5.0/3",
         Utc(2024, 1, 1),
         TIME_ZONE_ID_STANDARD,
         -60,
         -90,
         {3, 5, 0, 2, 30, 15},
         {10, 5, 0, 3, 0, 0},
         L"CET",
         L"CEST"},
        {"+03", Utc(2024, 1, 1), TIME_ZONE_ID_INVALID, 0, 0, {}, {}, L"", L""},
        // Day-of-year rules count as no daylight saving.
        {"XYZ3ABC,J60,J300", Utc(2024, 7, 1), TIME_ZONE_ID_UNKNOWN, 180, 0, {}, {}, L"XYZ", L"ABC"},
        {"EST5EDT,60/1,300", Utc(2024, 7, 1), TIME_ZONE_ID_UNKNOWN, 300, 0, {}, {}, L"EST", L"EDT"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment tz("TZ", c.tz);
        testing::ManualClock clock(0x10000, c.now);
        TIME_ZONE_INFORMATION info;
        // Fills the record with a pattern so that a field the call leaves unwritten does not pass
        // as zero.
        std::memset(&info, 0x55, sizeof info);
        // An arbitrary marker: success must leave it alone, failure must replace it.
        SetLastError(1234);
        const DWORD id = GetTimeZoneInformation(&info);
        ASSERT_EQ(id, c.id) << c.tz;
        if (id == TIME_ZONE_ID_INVALID) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.tz;
            // After a failure the contents of the record are not checked.
            continue;
        }
        EXPECT_EQ(GetLastError(), 1234u) << "success keeps the last error: " << c.tz;
        EXPECT_EQ(info.Bias, c.bias) << c.tz;
        EXPECT_EQ(info.StandardBias, 0) << c.tz;
        EXPECT_EQ(info.DaylightBias, c.daylightBias) << c.tz;
        EXPECT_EQ(Name(info.StandardName), c.standardName) << c.tz;
        EXPECT_EQ(Name(info.DaylightName), c.daylightName) << c.tz;
        if (c.daylightBias != 0) {
            ExpectRule(info.DaylightDate, c.daylight, std::string(c.tz) + " daylight");
            ExpectRule(info.StandardDate, c.standard, std::string(c.tz) + " standard");
        } else {
            // Month 0 is how the record says that there is no transition. The daylight name may
            // still be filled in, as in the day-of-year rows.
            EXPECT_EQ(info.StandardDate.wMonth, 0) << c.tz;
            EXPECT_EQ(info.DaylightDate.wMonth, 0) << c.tz;
        }
    }
}

TEST(TimeZone, RulesItCannotReadAreInvalid)
{
    // Each rule has one reason to fail, such as a name of two letters, no offset, month 13, week
    // 6, weekday 7, a missing or an extra part, or an hour outside the range. EST5:30:30 is well
    // formed, but its 30 seconds do not fit a bias counted in whole minutes.
    const char* bad[] = {
        "garbage,,,",
        "QQQ",
        "ES5",
        "EST5EDT,M13.1.0,M11.1.0",
        "EST5EDT,M3.6.0,M11.1.0",
        "EST5EDT,M3.2.7,M11.1.0",
        "EST5EDT,M3.2.0",
        "EST5EDT,M3.2.0,M11.1.0,",
        "EST5EDT,M3.2.0/25,M11.1.0",
        "EST5EDT,M3.2.0/-1,M11.1.0",
        "EST5:30:30",
        "EST25",
        "<+05>",
    };
    for (const char* rule : bad) {
        testing::ScopedEnvironment tz("TZ", rule);
        testing::ManualClock clock;
        TIME_ZONE_INFORMATION info{};
        SetLastError(0);
        EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID) << rule;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << rule;
    }
}

TEST(TimeZone, TheAnswerChangesAtEachTransition)
{
    testing::ScopedEnvironment tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    const struct
    {
        // The rows come in pairs one second apart, on either side of a transition, so the new id
        // must hold from the exact second of the change.
        uint64_t now;
        DWORD id;
    } cases[] = {
        // 2024-03-10 02:00 EST is 07:00 UTC; 2024-11-03 02:00 EDT is 06:00 UTC.
        {Utc(2024, 3, 10, 6, 59, 59), TIME_ZONE_ID_STANDARD},
        {Utc(2024, 3, 10, 7, 0, 0), TIME_ZONE_ID_DAYLIGHT},
        {Utc(2024, 11, 3, 5, 59, 59), TIME_ZONE_ID_DAYLIGHT},
        {Utc(2024, 11, 3, 6, 0, 0), TIME_ZONE_ID_STANDARD},
    };
    for (const auto& c : cases) {
        testing::ManualClock clock(0x10000, c.now);
        TIME_ZONE_INFORMATION info{};
        EXPECT_EQ(GetTimeZoneInformation(&info), c.id) << c.now;
    }
}

// A version 2 zone file with one type and the rule at its end.
std::string ZoneFile(char version, const std::string& footer)
{
    // The header is 4 bytes of magic, 1 of version, 15 reserved and 24 of counts, 44 in all.
    std::string header("TZif");
    header.push_back(version);
    header.append(15, '\0');
    // isutcnt, isstdcnt, leapcnt, timecnt, typecnt 1, charcnt 4.
    const unsigned char counts[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4};
    header.append(reinterpret_cast<const char*>(counts), sizeof counts);
    // One type: offset -18000, not daylight, abbreviation index 0; then "EST\0".
    const unsigned char data[10] = {0xFF, 0xFF, 0xB9, 0xB0, 0, 0, 'E', 'S', 'T', 0};
    // 44 header bytes and 10 data bytes make a block of 54.
    std::string block = header + std::string(reinterpret_cast<const char*>(data), sizeof data);
    // A version 1 file ends after its single block and has no place for a rule.
    if (version == '\0') {
        return block;
    }
    // Version 2 repeats the data with 64-bit times. With no transitions and no leap seconds there
    // are no times to store, so the same block serves for both. The rule stands between two line
    // ends.
    return block + block + "\n" + footer + "\n";
}

// Gives each test its own temporary directory for zone files and removes it afterwards.
class ZoneFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qel-zone-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // A test that writes a file under another name must add it here, or rmdir fails because
        // the directory is not empty. Names that were not written are simply not found.
        for (const char* name : {"Good", "Old", "Short", "Empty"}) {
            unlink((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
    }
    void Write(const char* name, const std::string& bytes)
    {
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // the call returns.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    static DWORD Ask(TIME_ZONE_INFORMATION& info)
    {
        // 1 July falls in daylight time under the rule these tests write, so a rule that was read
        // gives TIME_ZONE_ID_DAYLIGHT.
        testing::ManualClock clock(0x10000, Utc(2024, 7, 1));
        return GetTimeZoneInformation(&info);
    }

    std::string dir_;
};

TEST_F(ZoneFileTest, ReadsTheRuleAtTheEndOfTheFileThatTzNames)
{
    const std::string file = ZoneFile('2', "EST5EDT,M3.2.0,M11.1.0");
    // Two blocks, then 22 characters of rule with a line end on each side.
    ASSERT_EQ(file.size(), 2 * 54 + 24u);
    Write("Good", file);
    // The path is given in full or relative to TZDIR, each with and without the leading colon.
    for (const std::string& tz : {":" + dir_ + "/Good", dir_ + "/Good", std::string(":Good"), std::string("Good")}) {
        testing::ScopedEnvironment dir("TZDIR", dir_.c_str());
        testing::ScopedEnvironment zone("TZ", tz.c_str());
        TIME_ZONE_INFORMATION info{};
        ASSERT_EQ(Ask(info), TIME_ZONE_ID_DAYLIGHT) << tz;
        // The data blocks describe EST alone, so the daylight values can only come from the rule
        // at the end.
        EXPECT_EQ(info.Bias, 300);
        EXPECT_EQ(info.DaylightBias, -60);
        ExpectRule(info.DaylightDate, {3, 2, 0, 2, 0, 0}, tz);
    }
}

TEST_F(ZoneFileTest, FilesWithoutAReadableRuleAreInvalidAndMissingOnesUtc)
{
    Write("Old", ZoneFile('\0', ""));
    std::string cut = ZoneFile('2', "EST5EDT,M3.2.0,M11.1.0");
    cut.resize(cut.size() - 1); // no closing line end
    Write("Short", cut);
    Write("Empty", ZoneFile('3', ""));
    testing::ScopedEnvironment dir("TZDIR", dir_.c_str());
    const struct
    {
        std::string tz;
        DWORD id;
    } cases[] = {
        {":Old", TIME_ZONE_ID_INVALID},
        {":Short", TIME_ZONE_ID_INVALID},
        {":Empty", TIME_ZONE_ID_INVALID},
        {":" + dir_ + "/Short", TIME_ZONE_ID_INVALID},
        // As the C library does: a zone file that is not there means UTC.
        {":Missing", TIME_ZONE_ID_UNKNOWN},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment zone("TZ", c.tz.c_str());
        TIME_ZONE_INFORMATION info{};
        EXPECT_EQ(Ask(info), c.id) << c.tz;
        if (c.id == TIME_ZONE_ID_UNKNOWN) {
            EXPECT_EQ(info.Bias, 0);
        }
    }
}

TEST(TimeZone, TheTestHookSetsTheRecord)
{
    TIME_ZONE_INFORMATION set{};
    set.Bias = -60;
    set.DaylightBias = -60;
    set.DaylightDate.wMonth = 3;
    set.DaylightDate.wDay = 5;
    set.DaylightDate.wHour = 2;
    set.StandardDate.wMonth = 10;
    set.StandardDate.wDay = 5;
    set.StandardDate.wHour = 3;
    // Under UTC0 the call would give TIME_ZONE_ID_UNKNOWN, so the ids below can only come from the
    // record that was set.
    testing::ScopedEnvironment tz("TZ", "UTC0");
    Win32Platform::SetTimeZoneInformationForTesting(&set);
    {
        testing::ManualClock clock(0x10000, Utc(2024, 7, 1));
        TIME_ZONE_INFORMATION info{};
        EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_DAYLIGHT);
        EXPECT_EQ(std::memcmp(&info, &set, sizeof info), 0);
    }
    {
        // 1 December is past the last Sunday in October, when the record returns to standard time.
        testing::ManualClock clock(0x10000, Utc(2024, 12, 1));
        TIME_ZONE_INFORMATION info{};
        EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_STANDARD);
    }
    // Clears the record so that TZ counts again. The checks before this use EXPECT, not ASSERT, so
    // a failed one does not skip the reset and leave the record to later tests.
    Win32Platform::SetTimeZoneInformationForTesting(nullptr);
    TIME_ZONE_INFORMATION info{};
    EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(info.Bias, 0);
}

} // namespace
