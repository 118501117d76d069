/*
 * Checks the profile strings and integers, locale values and number formatting that answer from
 * installation.xml, in the directory named by QEL_INSTALL_DIR. A test that needs settings holds an
 * Installation while it calls: building one writes the file, sets the variable and reloads, and
 * destroying it undoes this and reloads again. The settings are shared by the whole process, so
 * the loops build one per round and let it go before the next. Number tests that pass their own
 * format need no installation.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "testing/ScopedEnvironment.h"
#include "win32/InstallationSettings.h"

namespace
{

// An installation directory with the given installation.xml (none for null).
class Installation
{
public:
    // The file and the variable have to be in place before the reload, which is what makes the
    // settings calls see them. A null xml leaves the directory empty.
    explicit Installation(const char* xml)
    {
        char pattern[] = "/tmp/qel-profile-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        if (xml != nullptr) {
            std::ofstream(dir_ + "/installation.xml") << xml;
        }
        env_ = std::make_unique<testing::ScopedEnvironment>("QEL_INSTALL_DIR", dir_.c_str());
        Win32Platform::InstallationSettings::ReloadForTesting();
    }
    ~Installation()
    {
        unlink((dir_ + "/installation.xml").c_str());
        rmdir(dir_.c_str());
        // The variable goes back before the reload, so the settings read last are those of the
        // earlier environment and not of the removed directory.
        env_.reset();
        Win32Platform::InstallationSettings::ReloadForTesting();
    }

private:
    std::string dir_;
    std::unique_ptr<testing::ScopedEnvironment> env_;
};

constexpr const char* kSettings = R"(<installation>
  <intl s1159="vorm" s2359="LONGVALUE" sTime="." iTime="1" iDate="12abc" sDate=""/>
  <locale decimal="," thousands="." leadingZero="0" grouping="32" negativeOrder="3" digits="3"/>
</installation>)";

std::string ProfileString(const char* app, const char* key, const char* fallback, DWORD size, DWORD* count)
{
    char buffer[64];
    // The filler would show up in the returned text if the call left out the terminator; size must
    // not exceed the buffer's 64.
    std::memset(buffer, 'x', sizeof buffer);
    *count = GetProfileStringA(app, key, fallback, buffer, size);
    return std::string(buffer);
}

TEST(Profile, TheIntlSectionAnswersFromTheSettings)
{
    Installation installation(kSettings);
    // A size of 5 leaves four characters and the terminator, so LONGVALUE gives LONG, and a size
    // of 1 leaves an empty string. The empty sDate beats its default /, while the missing sList
    // takes the default, cut by the same size rule.
    const struct
    {
        const char* app;
        const char* key;
        const char* fallback;
        DWORD size;
        const char* text;
    } cases[] = {
        {"intl", "s1159", "AM", 64, "vorm"},  {"Intl", "s1159", "AM", 64, "vorm"},
        {"intl", "s2359", "PM", 5, "LONG"},   {"intl", "s2359", "PM", 1, ""},
        {"intl", "sDate", "/", 64, ""},       {"intl", "sList", ";", 64, ";"},
        {"intl", "sList", nullptr, 64, ""},   {"intl", "sList", "longdefault", 5, "long"},
        {"windows", "s1159", "AM", 64, "AM"}, {nullptr, "s1159", "AM", 64, "AM"},
        {"intl", nullptr, "AM", 64, "AM"},
    };
    for (const auto& c : cases) {
        DWORD count = 99;
        EXPECT_EQ(ProfileString(c.app, c.key, c.fallback, c.size, &count), c.text) << c.key;
        EXPECT_EQ(count, std::strlen(c.text)) << c.key;
    }
}

TEST(Profile, IntegersAreTheLeadingDigits)
{
    // Reading stops at the first character that is not a digit: 12abc gives 12, x and -3 give 0.
    // The fallback is used for a missing key or another section, not for bad text.
    Installation installation(R"(<installation><intl iTime="1" iDate="12abc" sTime="x" iLZero="-3"/></installation>)");
    const struct
    {
        const char* app;
        const char* key;
        INT fallback;
        UINT value;
    } cases[] = {
        {"intl", "iTime", 7, 1},  {"intl", "iDate", 7, 12},   {"intl", "sTime", 7, 0},
        {"intl", "iLZero", 7, 0}, {"intl", "iCountry", 7, 7}, {"other", "iTime", 5, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetProfileIntA(c.app, c.key, c.fallback), c.value) << c.key;
    }
}

TEST(Profile, NoFileOrABadFileGivesTheDefaults)
{
    // The cast gives both list elements one type. The second text never closes its intl element,
    // so its s1159 must not be used.
    for (const char* xml : {static_cast<const char*>(nullptr), "<installation><intl s1159=\"x\"></installation>"}) {
        Installation installation(xml);
        DWORD count = 0;
        EXPECT_EQ(ProfileString("intl", "s1159", "AM", 64, &count), "AM");
        EXPECT_EQ(GetProfileIntA("intl", "iTime", 0), 0u);
        char buffer[8];
        ASSERT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, sizeof buffer), 2);
        EXPECT_STREQ(buffer, ".");
    }
}

TEST(LocaleInfo, AnswersTheNumberSettings)
{
    // The last row shows that LOCALE_NOUSEROVERRIDE still gives the configured value.
    const struct
    {
        LCTYPE type;
        const char* fallback;
        const char* set;
    } cases[] = {
        {LOCALE_SDECIMAL, ".", ","},
        {LOCALE_STHOUSAND, ",", "."},
        {LOCALE_ILZERO, "1", "0"},
        {LOCALE_SGROUPING, "3", "32"},
        {LOCALE_INEGNUMBER, "1", "3"},
        {LOCALE_IDIGITS, "2", "3"},
        {LOCALE_SDECIMAL | LOCALE_NOUSEROVERRIDE, ".", ","},
    };
    for (const char* xml : {static_cast<const char*>(nullptr), kSettings}) {
        Installation installation(xml);
        for (const auto& c : cases) {
            const char* expected = xml == nullptr ? c.fallback : c.set;
            const int size = static_cast<int>(std::strlen(expected)) + 1;
            EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, c.type, nullptr, 0), size) << c.type;
            char buffer[8];
            ASSERT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, c.type, buffer, sizeof buffer), size) << c.type;
            EXPECT_STREQ(buffer, expected);
        }
    }
}

TEST(LocaleInfo, RefusesUnknownTypesAndSmallBuffers)
{
    Installation installation(kSettings);
    char buffer[8];
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, 0x1234, buffer, sizeof buffer), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SGROUPING, buffer, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

NUMBERFMTA Format(UINT digits, UINT leadingZero = 1, UINT grouping = 3, UINT negative = 1, const char* decimal = ".",
                  const char* thousands = ",")
{
    // The format keeps the separator pointers, so they must outlive it; the callers pass string
    // literals. The casts are there because the fields are not const.
    return NUMBERFMTA{digits,  leadingZero, grouping, const_cast<LPSTR>(decimal), const_cast<LPSTR>(thousands),
                      negative};
}

TEST(NumberFormat, RoundsGroupsAndSigns)
{
    // Halves round away from zero on the decimal digits, so 2.5 gives 3 and -0.5 gives -1, and a
    // carry can add a group, as 999.5 gives 1,000. A value that rounds to zero loses its sign.
    // Grouping digits are read from the left for groups from the right: 32 means three, then twos
    // repeated; 320 means three, two, then the rest whole; 30 means one group of three.
    const struct
    {
        const char* value;
        NUMBERFMTA format;
        const char* text;
    } cases[] = {
        {"1234567.891", Format(2), "1,234,567.89"},
        {"1234567.895", Format(2), "1,234,567.90"},
        {"0.5", Format(0), "1"},
        {"2.5", Format(0), "3"},
        {"-0.5", Format(0), "-1"},
        {"-2.45", Format(1), "-2.5"},
        {"0.994", Format(2), "0.99"},
        {"9.995", Format(2), "10.00"},
        {"999.5", Format(0), "1,000"},
        {"999999.9", Format(0), "1,000,000"},
        {"123", Format(2), "123.00"},
        {"00012.5", Format(1), "12.5"},
        {"0.25", Format(2, 0), ".25"},
        {"0", Format(0, 0), "0"},
        {"0", Format(2, 0), ".00"},
        {"-0.001", Format(2), "0.00"},
        {"-1.1", Format(1, 1, 3, 0), "(1.1)"},
        {"-1.1", Format(1, 1, 3, 1), "-1.1"},
        {"-1.1", Format(1, 1, 3, 2), "- 1.1"},
        {"-1.1", Format(1, 1, 3, 3), "1.1-"},
        {"-1.1", Format(1, 1, 3, 4), "1.1 -"},
        {"1234567890", Format(0, 1, 32), "1,23,45,67,890"},
        {"1234567890", Format(0, 1, 30), "1234567,890"},
        {"1234567890", Format(0, 1, 320), "12345,67,890"},
        {"1234567890", Format(0, 1, 0), "1234567890"},
        {"1234.5", Format(2, 1, 3, 1, ",", " "), "1 234,50"},
        {"1234.5", Format(2, 1, 3, 1, "<>", "''"), "1''234<>50"},
        {"123", Format(0), "123"},
    };
    for (const auto& c : cases) {
        char buffer[100];
        const int size = GetNumberFormatA(LOCALE_USER_DEFAULT, 0, c.value, &c.format, buffer, sizeof buffer);
        ASSERT_EQ(size, static_cast<int>(std::strlen(c.text)) + 1) << c.value << " -> " << c.text;
        EXPECT_STREQ(buffer, c.text) << c.value;
        EXPECT_EQ(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, c.value, &c.format, nullptr, 0), size) << c.value;
    }
}

TEST(NumberFormat, AcceptsOnlyPlainDecimalText)
{
    const NUMBERFMTA format = Format(2);
    // The accepted form is an optional minus, digits, and a point with digits on both sides if
    // there is one.
    for (const char* value : {"abc", "", "1.", ".5", "+1", "1e5", " 1", "1 ", "1,000", "--1", "-", "1.2.3", "0x10"}) {
        char buffer[100] = "unchanged";
        SetLastError(0);
        EXPECT_EQ(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, value, &format, buffer, sizeof buffer), 0) << value;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << value;
    }
    NUMBERFMTA badOrder = Format(2, 1, 3, 5);
    char buffer[100];
    EXPECT_EQ(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, "1", &badOrder, buffer, sizeof buffer), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Flags and a format of one's own do not go together, even with a valid number.
    EXPECT_EQ(GetNumberFormatA(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, "1", &format, buffer, sizeof buffer), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(NumberFormat, TooSmallABufferFails)
{
    const NUMBERFMTA format = Format(2);
    char buffer[12];
    SetLastError(0);
    // The result has 12 characters and needs 13 bytes, so a buffer of 12 lacks room for the
    // terminator alone.
    EXPECT_EQ(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, "1234567.891", &format, buffer, 12), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char fits[13];
    EXPECT_EQ(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, "1234567.891", &format, fits, 13), 13);
    EXPECT_STREQ(fits, "1,234,567.89");
}

TEST(NumberFormat, WithoutAFormatUsesTheLocale)
{
    // With grouping 32, a point between groups and three digits, 1234567.25 becomes 12.34.567,250.
    // The last row drops the leading zero and puts the minus at the end, by negative order 3.
    const struct
    {
        const char* xml;
        const char* value;
        const char* text;
    } cases[] = {
        {nullptr, "1234.5", "1,234.50"},
        {nullptr, "-0.125", "-0.13"},
        {kSettings, "1234567.25", "12.34.567,250"},
        {kSettings, "-0.5", ",500-"},
    };
    for (const auto& c : cases) {
        Installation installation(c.xml);
        char buffer[100];
        ASSERT_GT(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, c.value, nullptr, buffer, sizeof buffer), 0) << c.value;
        EXPECT_STREQ(buffer, c.text);
    }
}

} // namespace
