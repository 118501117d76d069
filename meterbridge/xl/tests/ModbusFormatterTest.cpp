/*
 * Checks how format names become numeric codes, how many 16-bit registers a code takes, and which
 * codes have an enum name. Most checks are table-driven: a row gives a name or code and the
 * expected outcome. Both parse routines fill a FormatTarget supplied by the caller, so the tests
 * load it with marker values first and can tell a field that was set from one left alone. Full
 * names and date-time family names with a separate mode go through different parse calls.
 */
#include "meterbridge/maps/ModbusFormatter.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace
{

using XLKYR::FormatTarget;
using XLKYR::ModbusFormatter;

struct NameCase
{
    const char* name;
    bool parses;
    uint32_t format;
    uint32_t mask;
    bool readTime;
    uint32_t registers;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(FormatName, SetsFormatMaskAndReadTime)
{
    const NameCase& c = GetParam();
    ModbusFormatter formatter;
    FormatTarget entry;
    // Markers: rows with a refused name expect 99 and 0x1234 back, which shows that a failed parse
    // changes neither Format nor Mask.
    entry.Format = 99;
    entry.Mask = 0x1234;
    entry.KYRHandle = 0x7001;
    EXPECT_EQ(formatter.ParseFormatName(c.name, entry), c.parses);
    EXPECT_EQ(entry.Format, c.format);
    EXPECT_EQ(entry.Mask, c.mask);
    EXPECT_EQ(entry.readTimeGiven, c.readTime);
    // A date-time name copies the handle into ReadTime and sets readTimeGiven; other names leave
    // it at 0.
    EXPECT_EQ(entry.ReadTime, c.readTime ? 0x7001u : 0u);
    // The 0 registers in refused rows is never compared.
    if (c.parses) {
        EXPECT_EQ(formatter.RegistersForFormat(entry.Format), c.registers);
    }
}

// Mask does not follow from the register count: U16-21 and U16-12-ARRAY both take one register,
// yet expect 0xFFFF and 0xFFFFFFFF. The refused rows show that matching is case-sensitive and that
// DATETIME3 needs a suffix the parser knows, such as _LOCAL.
const NameCase kNameCases[] = {
    {"U16-21", true, 0, 0xFFFF, false, 1},
    {"PACKEDBOOL", true, 0, 0xFFFF, false, 1},
    {"SINT16", true, 1, 0xFFFF, false, 1},
    {"U32-4321", true, 4, 0xFFFFFFFF, false, 2},
    {"S32-MFP", true, 9, 0xFFFFFFFF, false, 2},
    {"SWAPPEDFLOAT", true, 13, 0xFFFFFFFF, false, 2},
    {"U64-M10K-87-21", true, 16, 0xFFFFFFFF, false, 4},
    {"S48-M10K-65-21", true, 21, 0xFFFFFFFF, false, 3},
    {"S48-21-65", true, 29, 0xFFFFFFFF, false, 3},
    {"S16-1-15", true, 30, 0xFFFFFFFF, false, 1},
    {"U16-12-ARRAY", true, 37, 0xFFFFFFFF, false, 1},
    {"INVERTEDMASKEDBOOL", true, 39, 0xFFFF, false, 1},
    {"F64-12-78", true, 41, 0xFFFFFFFF, false, 4},
    {"PF32", true, 42, 0xFFFFFFFF, false, 2},
    {"PF_ALT", true, 43, 0xFFFFFFFF, false, 1},
    {"DATETIME4_UTC", true, 44, 0xFFFFFFFF, true, 4},
    {"DATETIME3_LOCAL", true, 48, 0xFFFFFFFF, true, 3},
    {"DATETIME4_MDYHMS_LOCAL", true, 63, 0xFFFFFFFF, true, 4},
    {"u16-21", false, 99, 0x1234, false, 0},
    {"DATETIME3", false, 99, 0x1234, false, 0},
    {"DATETIME2_S2000_UTC", false, 99, 0x1234, false, 0},
    {"DATETIME3_DST", false, 99, 0x1234, false, 0},
    {"", false, 99, 0x1234, false, 0},
};

std::string Name(const ::testing::TestParamInfo<NameCase>& info)
{
    // GoogleTest needs unique names made of letters, digits and underscores. The index provides
    // uniqueness, even for the empty name, which becomes Case22_; U16-21 becomes Case0_U16_21.
    std::string name = "Case" + std::to_string(info.index) + "_";
    for (const char* p = info.param.name; *p; ++p) {
        // The cast matters because isalnum is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatName, ::testing::ValuesIn(kNameCases), Name);

TEST(DateTimeFormatName, ModeChoosesDaylightLocalOrUtc)
{
    ModbusFormatter formatter;
    struct Case
    {
        const char* family;
        int32_t mode;
        uint32_t format;
    };
    // For DATETIME3, modes 2, 1 and 0 give the neighbouring codes 47, 48 and 49. Mode 3 still
    // succeeds and sets Mask and ReadTime, but Format keeps the 5 loaded beforehand.
    for (const Case& c : {Case{"DATETIME3", 1, 48}, Case{"DATETIME3", 0, 49}, Case{"DATETIME3", 2, 47},
                          Case{"DATETIME3", 3, 5}, Case{"DATETIME6_MDYHMMS", 0, 85}, Case{"DATETIME2_S2000", 2, 65}}) {
        FormatTarget entry;
        entry.Format = 5;
        entry.Mask = 0xFF;
        entry.KYRHandle = 12;
        ASSERT_TRUE(formatter.ParseDateTimeFormatName(c.family, c.mode, entry)) << c.family;
        EXPECT_EQ(entry.Format, c.format) << c.family << " " << c.mode;
        EXPECT_EQ(entry.Mask, 0xFFFFFFFFu);
        EXPECT_TRUE(entry.readTimeGiven);
        EXPECT_EQ(entry.ReadTime, 12u);
    }
    FormatTarget entry;
    // Here the suffix must be absent, the reverse of ParseFormatName, which refuses a bare
    // DATETIME3.
    EXPECT_FALSE(formatter.ParseDateTimeFormatName("DATETIME3_UTC", 0, entry));
    EXPECT_FALSE(formatter.ParseDateTimeFormatName("datetime3", 0, entry));
    EXPECT_FALSE(entry.readTimeGiven);
}

TEST(RegistersForFormat, DateTimesDeviceSpecificAndUnknownCodes)
{
    ModbusFormatter formatter;
    // Codes past the date-time range, such as 86, 1000 and 0xFFFFFFFF, count as one register.
    const std::pair<uint32_t, uint32_t> cases[] = {{46, 4}, {47, 3}, {52, 6}, {70, 3},   {79, 7},
                                                   {80, 8}, {85, 6}, {86, 1}, {1000, 1}, {0xFFFFFFFF, 1}};
    for (const auto& [code, registers] : cases) {
        EXPECT_EQ(formatter.RegistersForFormat(code), registers) << code;
    }
}

TEST(GetModbusFormatEnumName, NamesTheCodesThatHaveOne)
{
    // A code without a name comes back as its unsigned decimal digits, so 46 gives "46" and the
    // largest value gives "4294967295".
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "MBF_U16_21"},
        {20, "MBF_U48_M10k_65_21"},
        {31, "MBF_PF_Nexus"},
        {39, "MBF_InvertedMaskedBool"},
        {43, "MBF_PF_ALT"},
        {44, "MBF_DateTime4_UTC"},
        {46, "46"},
        {49, "49"},
        {51, "MBF_DateTime_YMDhms_LOCAL"},
        {52, "52"},
        {55, "55"},
        {57, "MBF_DateTime3_IEC870_LOCAL"},
        {58, "58"},
        {85, "85"},
        {1000, "MBF_Device_Specific"},
        {4294967295u, "4294967295"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_STREQ(XLKYR::GetModbusFormatEnumName(code).Data(), name) << code;
    }
}

} // namespace
