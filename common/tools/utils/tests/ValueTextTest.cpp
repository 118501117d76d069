/*
 * Checks that FormatValueText prints a double in fixed notation with the requested number of
 * decimals, and that a negative precision stands for the locale's fraction digits.
 */
#include "tools/utils/ValueText.h"

#include <string>

#include <gtest/gtest.h>

#include "tools/utils/InternationalSettings.h"

namespace
{

struct ValueTextCase
{
    const char* name;
    double value;
    int precision;
    const char* text;
};

void PrintTo(const ValueTextCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatValueTextCases : public ::testing::TestWithParam<ValueTextCase>
{
};

// 2.5 lies exactly between 2 and 3 and rounds to the even digit; 1e20 must not switch to an
// exponent.
const ValueTextCase kCases[] = {
    {"TwoDecimalsPad", 7.5, 2, "7.50"},
    {"ZeroDecimalsRound", 2.5, 0, "2"},
    {"ThreeDecimalsNegative", -1.25, 3, "-1.250"},
    {"LargeStaysFixed", 1e20, 1, "100000000000000000000.0"},
    {"Zero", 0.0, 2, "0.00"},
};

TEST_P(FormatValueTextCases, PrintsFixedNotation)
{
    EXPECT_EQ(std::string(FormatValueText(GetParam().value, GetParam().precision).Data()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatValueTextCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValueTextCase>& info) { return info.param.name; });

TEST(FormatValueText, NegativePrecisionTakesTheLocaleFractionDigits)
{
    // Taken from the current settings, so the test holds under whatever locale is active.
    const int digits = static_cast<int>(CurrentInternationalSettings()->fractionDigits);
    EXPECT_EQ(std::string(FormatValueText(3.0, -1).Data()), std::string(FormatValueText(3.0, digits).Data()));
}

} // namespace
