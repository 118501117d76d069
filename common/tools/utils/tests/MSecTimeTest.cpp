#include "tools/utils/MSecTime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TestInstallation.h"
#include "tools/utils/InternationalSettings.h"
#include "tools/utils/TimeConversion.h"
#include "win32/InstallationSettings.h"

namespace
{

// An installation whose installation.xml holds the given <intl> and <locale>
// attributes, in force (with TZ pinned to the Eastern rule) while it lives.
class International
{
public:
    International(const std::string& intl, const std::string& locale) : tz_("TZ", "EST5EDT,M3.2.0,M11.1.0")
    {
        char pattern[] = "/tmp/qel-intl-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/installation.xml")
            << "<installation><intl " << intl << "/><locale " << locale << "/></installation>";
        env_ = std::make_unique<testing::ScopedEnvironment>("QEL_INSTALL_DIR", dir_.c_str());
        Reload();
    }
    ~International()
    {
        unlink((dir_ + "/installation.xml").c_str());
        rmdir(dir_.c_str());
        env_.reset();
        Reload();
    }

private:
    static void Reload()
    {
        Win32Platform::InstallationSettings::ReloadForTesting();
        ReloadInternationalSettingsForTesting();
    }

    testing::ScopedEnvironment tz_;
    std::string dir_;
    std::unique_ptr<testing::ScopedEnvironment> env_;
};

// 2024-01-15 14:05:09.250 EST.
constexpr double kAfternoon = 1705345509.25;

TEST(MSecTimeText, TimeOfDayInBothClocks)
{
    const struct
    {
        const char* intl;
        const char* locale;
        double seconds;
        int digits;
        const char* text;
    } cases[] = {
        {"iTime=\"1\"", "", kAfternoon, 3, "14:05:09.250"},
        {"", "", kAfternoon, 3, "02:05:09.250 PM"},
        {"iTime=\"0\"", "", kAfternoon, 0, "02:05:09 PM"},
        {"iTime=\"1\"", "", kAfternoon, 0, "14:05:09"},
        {"iTime=\"1\"", "", kAfternoon + 0.02, 1, "14:05:09.3"},
        // The rounded fraction carries into the seconds and the minute.
        {"iTime=\"1\"", "", 1705345559.996, 2, "14:06:00.00"},
        {"", "", 1705294800.0, 0, "12:00:00 AM"},
        {"", "", 1705338000.0, 0, "12:00:00 PM"},
        {"", "", 1705338000.5, 1, "12:00:00.5 PM"},
        {"s1159=\"vorm.\" s2359=\"nachm.\" sTime=\".:\"", "", 1705294800.0, 0, "12.00.00 vorm"},
        {"s2359=\"\"", "", kAfternoon, 0, "02:05:09 "},
        {"iTime=\"1\"", "decimal=\",\" thousands=\".\"", kAfternoon, 3, "14:05:09,250"},
        {"iTime=\"1\"", "decimal=\"&lt;&gt;\"", kAfternoon, 3, "14:05:09>250"},
    };
    for (const auto& c : cases) {
        International intl(c.intl, c.locale);
        EXPECT_EQ(MSecTime(c.seconds).FormatTime(c.digits), c.text) << c.intl << " " << c.locale;
    }
}

TEST(MSecTimeText, DateInEachOrder)
{
    const struct
    {
        const char* intl;
        const char* text;
    } cases[] = {
        {"", "01/15/2024"},
        {"iDate=\"0\"", "01/15/2024"},
        {"iDate=\"1\"", "15/01/2024"},
        {"iDate=\"2\"", "2024/01/15"},
        {"iDate=\"7\"", "01/15/2024"},
        {"iDate=\"2\" sDate=\"-.\"", "2024-01-15"},
    };
    for (const auto& c : cases) {
        International intl(c.intl, "");
        EXPECT_EQ(MSecTime(kAfternoon).FormatDate(), c.text) << c.intl;
    }
    International intl("iDate=\"1\" iTime=\"1\"", "");
    EXPECT_EQ(MSecTime(kAfternoon).Format(3), "15/01/2024 14:05:09.250");
    // Local dates: 00:30 UTC on the 16th is still the 15th in New York.
    EXPECT_EQ(MSecTime(1705365000.0).FormatDate(), "15/01/2024");
}

TEST(MSecTimeText, TimesWithoutADateShowTheNumber)
{
    International intl("iTime=\"1\"", "");
    EXPECT_EQ(MSecTime(1e300).FormatTime(3), "??" + DoubleToText(1e300, -1));
    EXPECT_EQ(MSecTime(1e300).FormatDate(), "??" + DoubleToText(1e300, -1));
    EXPECT_EQ(MSecTime(1e18).FormatTime(0), "??" + DoubleToText(1e18, -1));
    testing::ScopedEnvironment tz("TZ", "garbage,,,");
    EXPECT_EQ(MSecTime(kAfternoon).FormatTime(3), "??1705345509.25");
    EXPECT_EQ(MSecTime(kAfternoon).FormatDate(), "??1705345509.25");
}

TEST(MSecTime, NowIsThePlatformsUtcClockEvenInTheRepeatedHour)
{
    testing::ScopedEnvironment tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    // 2024-11-03 05:30:00.123 UTC is 01:30 EDT; an hour later it is 01:30 EST.
    constexpr ULONGLONG kFirst = 116444736000000000ull + 1730611800ull * 10000000 + 1230000;
    testing::ManualClock clock(0x10000, kFirst);
    EXPECT_DOUBLE_EQ(MSecTime().Seconds(), 1730611800.123);
    clock.Advance(3600 * 1000);
    EXPECT_DOUBLE_EQ(MSecTime().Seconds(), 1730615400.123);
    clock.Advance(1);
    EXPECT_DOUBLE_EQ(MSecTime().Seconds(), 1730615400.124);
}

TEST(MSecTime, FromAnOleDate)
{
    const struct
    {
        double date;
        double seconds;
    } cases[] = {
        {25569.0, 0.0},
        {25570.5, 129600.0},
        {0.0, -2209161600.0},
        {45306.5, 1705320000.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(MSecTime::FromDate(c.date), c.seconds) << c.date;
    }
}

TEST(LocalizeNumberText, UsesTheLocalesFormat)
{
    const struct
    {
        const char* locale;
        const char* in;
        int digits;
        const char* out;
    } cases[] = {
        {"", "1234567.891", 2, "1,234,567.89"},
        {"", "1234567.891", -1, "1,234,567.891"},
        {"", "1234567.891", 0, "1,234,568"},
        {"", "12", 2, "12"},
        {"", "-5.5", 0, "-6"},
        {"", "abc", 2, "abc"},
        {"", "", 2, ""},
        {"", "1.5e3", 2, "1.5e3"},
        {"decimal=\",\" thousands=\".\" negativeOrder=\"3\"", "-1234.5", 1, "1.234,5-"},
        {"leadingZero=\"0\" grouping=\"0\"", "0.25", -1, ".25"},
    };
    for (const auto& c : cases) {
        International intl("", c.locale);
        QOString text(c.in);
        LocalizeNumberText(text, c.digits);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(LocalizeNumberText, TheLocalesDigitsAreDoubleToTextsDefault)
{
    const testing::TestInstallation plain(testing::TestInstallation::Document(""));
    {
        International intl("", "digits=\"4\"");
        EXPECT_EQ(DefaultFractionDigits(), 4);
        EXPECT_EQ(DoubleToText(1.5, -1), "1.5000");
        EXPECT_EQ(CurrentInternationalSettings()->fractionDigits, 4u);
    }
    EXPECT_EQ(DefaultFractionDigits(), 2);
    EXPECT_EQ(DoubleToText(1.5, -1), "1.50");
}

} // namespace
