/*
 * Drives ModbusFormatter with tables of format codes and checks the conversion between 16-bit
 * registers and numbers, text or times in both directions. Decode fills a record from words,
 * Encode fills words from a register spec, and a round trip over the date-time codes ties the two
 * together. Times are seconds since 1970 in UTC. The time zone is a process-wide test setting, so
 * tests that depend on it set it before converting and clear it afterwards. The last tests check
 * the switch from local to daylight codes, the shared formatter and register counts.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "meterbridge/maps/ModbusFormatter.h"
#include "testing/ManualClock.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using XLKYR::ModbusDecodeRecord;
using XLKYR::ModbusFormatter;
using Words = std::vector<uint16_t>;

// NaN compares unequal even to itself, so the test looks for it with isnan and not with ==.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN(); // no value expected
constexpr double kEndOf2020 = 1609459199; // 2020-12-31 23:59:59 UTC
// Lies past 2147483647, the largest signed 32-bit second count, so a conversion that narrows to 32
// bits fails on it.
constexpr double kMid2040 = 2222166615; // 2040-06-01 12:30:15 UTC

// One row of the decode table. A row with text expects that text; otherwise a NaN number expects
// no value, and any other number expects itself.
struct DecodeCase
{
    const char* name;
    uint32_t format;
    // Selects bits without shifting them down: 0x1234 under 0x00F0 gives 0x30, which is 48. Code 8
    // ignores it, so 0xFF still yields 123456. For ASCII it can drop an outer byte: with ABCDE and
    // a closing zero byte, 0xFF00 drops the zero and 0x00FF drops the A.
    uint32_t mask;
    Words words;
    // Kept apart from the size of words so that a row can offer fewer registers than it holds;
    // ASCII with a count of 0 has no value.
    uint16_t count;
    bool checkNotAvailable;
    // Compared as a whole number with the masked raw value: 7.9 becomes 7 and matches 0x0007, and
    // 0x12FE under mask 0x00FF matches 0xFE. For the F32 formats the first word is the low half of
    // the raw value, so the words 0x3FC0, 0x0000 match 0x00003FC0 but pass as 1.5 when the marker
    // is 0x3FC00000.
    double notAvailable;
    double number; // kNone: no value
    const char* text = nullptr;
    // Given explicitly because an expected text may hold zero bytes: ABCDE plus its zero byte is 6
    // long, where strlen would say 5.
    uint32_t textLength = 0;
};

// GoogleTest finds this overload through the argument type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Decode : public ::testing::TestWithParam<DecodeCase>
{
};

// Zone without daylight saving, five hours behind UTC, so LOCAL codes are not UTC.
class PinnedZone
{
public:
    // The bias is in minutes and is added to local time to get UTC, so 300 shows up as 18000
    // seconds in the expected values. The zeroed transition dates leave the zone without daylight
    // time.
    PinnedZone(LONG bias = 300)
    {
        TIME_ZONE_INFORMATION info{};
        info.Bias = bias;
        Win32Platform::SetTimeZoneInformationForTesting(&info);
    }
    // Null removes the pinned zone on every way out of the scope, also when an ASSERT returns from
    // the test early.
    ~PinnedZone() { Win32Platform::SetTimeZoneInformationForTesting(nullptr); }
};

TEST_P(Decode, GivesNumberTextOrNoValue)
{
    const DecodeCase& c = GetParam();
    PinnedZone zone;
    ModbusDecodeRecord record;
    record.format = c.format;
    record.mask = c.mask;
    record.checkNotAvailable = c.checkNotAvailable ? 1 : 0;
    record.notAvailableValue = c.notAvailable;
    // No row expects this number, so a decode that reports a value without storing one is caught.
    record.number = 12345;
    // A known format returns true even when its registers hold nothing usable; that case shows
    // only in hasValue.
    ASSERT_TRUE(ModbusFormatter().Decode(c.words.data(), c.count, record));
    if (c.text != nullptr) {
        ASSERT_TRUE(record.hasValue);
        // The kind is 1 for text and 0 for a number.
        EXPECT_EQ(record.valueKind, 1u);
        EXPECT_EQ(std::string(record.text.View()), std::string(c.text, c.textLength));
    } else if (std::isnan(c.number)) {
        EXPECT_FALSE(record.hasValue);
    } else {
        ASSERT_TRUE(record.hasValue);
        EXPECT_EQ(record.valueKind, 0u);
        EXPECT_DOUBLE_EQ(record.number, c.number);
    }
}

constexpr uint32_t kAll = 0xFFFFFFFF;

// M10K words are base-10000 digits: 12, 3456 is 12 * 10000 + 3456 = 123456. In the signed form
// each word has its own sign, 0xFFF4 being -12 and 0xF280 being -3456. BCD holds one digit per
// byte, PACKEDBCD one per nibble. PF32 folds values beyond 1 back, 1.25 to 2 - 1.25 = 0.75. In
// DATETIME4, 0x0C1F is month 12 and day 31, 0x7817 is year 1900 + 120 and hour 23, 0x3B3B is
// 59:59, and milliseconds of 0xFFFF count as -1.
const DecodeCase kDecodeCases[] = {
    {"U16_21_Mask00F0", 0, 0x00F0, {0x1234}, 1, false, 0, 48},
    {"S16_21", 1, 0xFFFF, {0xFFFE}, 1, false, 0, -2},
    {"U16_12", 2, 0xFFFF, {0x1234}, 1, false, 0, 0x3412},
    {"S16_12", 3, 0xFFFF, {0xFEFF}, 1, false, 0, -2},
    {"U32_4321", 4, kAll, {0x0001, 0x0002}, 2, false, 0, 65538},
    {"U32_4321_Masked", 4, 0x0000FFFF, {0x0001, 0x0002}, 2, false, 0, 2},
    {"S32_4321", 5, kAll, {0xFFFF, 0xFFFE}, 2, false, 0, -2},
    {"U32_2143", 6, kAll, {0x0002, 0x0001}, 2, false, 0, 65538},
    {"S32_2143", 7, kAll, {0xFFFE, 0xFFFF}, 2, false, 0, -2},
    {"U32_M10K_4321", 8, kAll, {12, 3456}, 2, false, 0, 123456},
    {"U32_M10K_4321_NoMask", 8, 0xFF, {12, 3456}, 2, false, 0, 123456},
    {"S32_M10K_4321", 9, kAll, {0xFFF4, 0xF280}, 2, false, 0, -123456},
    {"U32_M10K_2143", 10, kAll, {3456, 12}, 2, false, 0, 123456},
    {"S32_M10K_2143", 11, kAll, {0xF280, 0xFFF4}, 2, false, 0, -123456},
    {"F32_4321", 12, kAll, {0x3FC0, 0x0000}, 2, false, 0, 1.5},
    {"F32_2143", 13, kAll, {0x0000, 0x3FC0}, 2, false, 0, 1.5},
    {"F32_NaN", 12, kAll, {0x7FC0, 0x0000}, 2, false, 0, kNone},
    {"F32_Infinity", 12, kAll, {0x7F80, 0x0000}, 2, false, 0, std::numeric_limits<double>::infinity()},
    {"U64_M10K_21_87", 14, kAll, {1, 2, 3, 4}, 4, false, 0, 4000300020001},
    {"U64_M10K_21_87_AtLimit", 14, kAll, {9998, 9999, 9999, 9999}, 4, false, 0, 9999999999999998},
    {"U64_M10K_21_87_AboveLimit", 14, kAll, {9999, 9999, 9999, 9999}, 4, false, 0, kNone},
    {"S64_M10K_21_87", 15, kAll, {0xFFFF, 0, 0, 0}, 4, false, 0, -1},
    {"S64_M10K_21_87_BelowLimit", 15, kAll, {0xD8F1, 0xD8F1, 0xD8F1, 0xD8F1}, 4, false, 0, kNone},
    {"U64_M10K_87_21", 16, kAll, {4, 3, 2, 1}, 4, false, 0, 4000300020001},
    {"S64_M10K_87_21", 17, kAll, {0, 0, 0, 0xFFFF}, 4, false, 0, -1},
    {"U48_M10K_21_65", 18, kAll, {1, 2, 3}, 3, false, 0, 300020001},
    {"U48_M10K_21_65_AtLimit", 18, kAll, {9999, 9999, 9999}, 3, false, 0, 999999999999},
    {"U48_M10K_21_65_AboveLimit", 18, kAll, {10000, 9999, 9999}, 3, false, 0, kNone},
    {"S48_M10K_21_65", 19, kAll, {0xFFFF, 0xFFFF, 0xFFFF}, 3, false, 0, -100010001},
    {"U48_M10K_65_21", 20, kAll, {3, 2, 1}, 3, false, 0, 300020001},
    {"S48_M10K_65_21", 21, kAll, {0xFFFF, 0, 0}, 3, false, 0, -100000000},
    {"U64_87_21", 22, kAll, {0, 0, 1, 0}, 4, false, 0, 65536},
    {"S64_87_21", 23, kAll, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 4, false, 0, -1},
    {"U64_21_87", 24, kAll, {0, 1, 0, 0}, 4, false, 0, 65536},
    {"S64_21_87", 25, kAll, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}, 4, false, 0, -2},
    {"U48_65_21", 26, kAll, {1, 0, 0}, 3, false, 0, 4294967296},
    {"S48_65_21", 27, kAll, {0xFFFF, 0xFFFF, 0xFFFF}, 3, false, 0, -1},
    {"U48_21_65", 28, kAll, {0, 0, 1}, 3, false, 0, 4294967296},
    {"S48_21_65", 29, kAll, {0xFFFF, 0xFFFF, 0xFFFF}, 3, false, 0, -1},
    {"S16_1_15_Negative", 30, kAll, {0x8005}, 1, false, 0, -5},
    {"S16_1_15_Positive", 30, kAll, {0x0005}, 1, false, 0, 5},
    {"PF_NEXUS_1500", 31, kAll, {1500}, 1, false, 0, 0.5},
    {"PF_NEXUS_500", 31, kAll, {500}, 1, false, 0, -0.5},
    {"PF_NEXUS_3900", 31, kAll, {3900}, 1, false, 0, 0.1},
    {"PF_NEXUS_4000", 31, kAll, {4000}, 1, false, 0, kNone},
    {"BCD", 32, kAll, {0x0102, 0x0304}, 2, false, 0, 1234},
    {"PACKEDBCD", 33, kAll, {0x1234, 0x5678}, 2, false, 0, 12345678},
    {"ASCII", 34, kAll, {0x4142, 0x4344, 0x4500}, 3, false, 0, 0, "ABCDE\0", 6},
    {"ASCII_MaskFF00", 34, 0xFF00, {0x4142, 0x4344, 0x4500}, 3, false, 0, 0, "ABCDE", 5},
    {"ASCII_Mask00FF", 34, 0x00FF, {0x4142, 0x4344, 0x4500}, 3, false, 0, 0, "BCDE\0", 5},
    {"ASCII_NoRegisters", 34, kAll, {0x4142}, 0, false, 0, kNone},
    {"ASCII_REVERSE", 35, kAll, {0x4241}, 1, false, 0, 0, "AB", 2},
    {"U16_21_ARRAY", 36, kAll, {0x0201}, 1, false, 0, 0, "\x01\x02", 2},
    {"U16_12_ARRAY", 37, kAll, {0x0102}, 1, false, 0, 0, "\x01\x02", 2},
    {"MASKEDBOOL", 38, 0x0010, {0x1213}, 1, false, 0, 0x10},
    {"INVERTEDMASKEDBOOL", 39, 0x0001, {0x1213}, 1, false, 0, 1},
    {"F64_87_21", 40, kAll, {0x3FF8, 0, 0, 0}, 4, false, 0, 1.5},
    {"F64_12_78", 41, kAll, {0, 0, 0, 0x3FF8}, 4, false, 0, 1.5},
    {"PF32_Folds125", 42, kAll, {0x3FA0, 0x0000}, 2, false, 0, 0.75},
    {"PF32_FoldsMinus15", 42, kAll, {0xBFC0, 0x0000}, 2, false, 0, -0.5},
    {"PF32_Keeps08", 42, kAll, {0x3F4C, 0xCCCD}, 2, false, 0, double(0.8f)},
    {"PF_ALT_999", 43, kAll, {999}, 1, false, 0, -99.9},
    {"PF_ALT_1000", 43, kAll, {1000}, 1, false, 0, 100},
    {"PF_ALT_1500", 43, kAll, {1500}, 1, false, 0, 50},
    {"PF_ALT_0", 43, kAll, {0}, 1, false, 0, 0},
    {"PF_ALT_2500", 43, kAll, {2500}, 1, false, 0, 0},
    // Not available: the raw value of the format's width.
    {"NA_U16", 0, 0xFFFF, {0xFFFF}, 1, true, 65535, kNone},
    {"NA_U16_CheckOff", 0, 0xFFFF, {0xFFFF}, 1, false, 65535, 65535},
    {"NA_U16_Truncated", 0, 0xFFFF, {0x0007}, 1, true, 7.9, kNone},
    {"NA_S16_MaskedRaw", 1, 0x00FF, {0x12FE}, 1, true, 0xFE, kNone},
    {"NA_U32", 4, kAll, {0xFFFF, 0xFFFF}, 2, true, 4294967295.0, kNone},
    {"NA_M10K_Combined", 8, kAll, {12, 3456}, 2, true, 123456, kNone},
    {"NA_F32_LowHalfW0", 12, kAll, {0x3FC0, 0x0000}, 2, true, 0x00003FC0, kNone},
    {"NA_F32_2143_LowHalfW0", 13, kAll, {0x0000, 0x3FC0}, 2, true, 0x3FC00000, kNone},
    {"NA_F32_OtherOrderPasses", 12, kAll, {0x3FC0, 0x0000}, 2, true, 0x3FC00000, 1.5},
    {"NA_NotForU64M10K", 14, kAll, {1, 0, 0, 0}, 4, true, 1, 1},
    {"NA_NotForPFNexus", 31, kAll, {500}, 1, true, 500, -0.5},
    // Date-times.
    {"DATETIME4_UTC", 44, kAll, {0x0C1F, 0x7817, 0x3B3B, 0xFFFF}, 4, false, 0, kEndOf2020 - 0.001},
    {"DATETIME4_UTC_NAMillisOnly", 44, kAll, {0x0C1F, 0x7817, 0x3B3B, 0xFFFF}, 4, true, 0xFFFF, kEndOf2020},
    {"DATETIME4_UTC_NA", 44, kAll, {0xFFFF, 0xFFFF, 0xFFFF, 5}, 4, true, 0xFFFF, kNone},
    {"DATETIME3_UTC", 47, kAll, {0x0C1F, 0x7817, 0x3B3B}, 3, false, 0, kEndOf2020},
    {"DATETIME3_LOCAL", 48, kAll, {0x0C1F, 0x7817, 0x3B3B}, 3, false, 0, kEndOf2020 + 18000},
    {"DATETIME3_DST", 49, kAll, {0x0C1F, 0x7817, 0x3B3B}, 3, false, 0, kEndOf2020 + 18000},
    // Past the 32-bit signed seconds; the formats of the foundation's conversion give -1
    // only outside the years 1970 to 9999.
    {"DATETIME4_UTC_20380119", 44, kAll, {0x0113, 0x8A03, 0x0E08, 0}, 4, false, 0, 2147483648.0},
    {"DATETIME4_UTC_2039", 44, kAll, {0x0101, 0x8B00, 0x0000, 500}, 4, false, 0, 2177452800.5},
    {"DATETIME4_UTC_2155", 44, kAll, {0x0C1F, 0xFF17, 0x3B3B, 0}, 4, false, 0, 5869583999.0},
    {"DATETIME3_UTC_2040", 47, kAll, {0x0101, 0x8C00, 0x0000}, 3, false, 0, 2208988800.0},
    {"DATETIME3_LOCAL_2040", 48, kAll, {0x0601, 0x8C0C, 0x1E0F}, 3, false, 0, kMid2040 + 18000},
    {"DATETIME_YMDHMS_UTC_20380119", 50, kAll, {2038, 1, 19, 3, 14, 8}, 6, false, 0, 2147483648.0},
    {"DATETIME_YMDHMS_UTC_2039", 50, kAll, {2039, 1, 1, 0, 0, 0}, 6, false, 0, 2177452800.0},
    {"DATETIME_YMDHMS_UTC_2040", 50, kAll, {2040, 6, 1, 12, 30, 15}, 6, false, 0, kMid2040},
    {"DATETIME_YMDHMS_UTC_2100NoLeapDay", 50, kAll, {2100, 2, 29, 0, 0, 0}, 6, false, 0, 4107542400.0},
    {"DATETIME_YMDHMS_UTC_9999", 50, kAll, {9999, 12, 31, 23, 59, 59}, 6, false, 0, 253402300799.0},
    {"DATETIME_YMDHMS_UTC_10000", 50, kAll, {10000, 1, 1, 0, 0, 0}, 6, false, 0, -1},
    {"DATETIME_YMDHMS_UTC_1969", 50, kAll, {1969, 12, 31, 23, 59, 59}, 6, false, 0, -1},
    {"DATETIME6_SMHDMY_UTC_2040", 74, kAll, {15, 30, 12, 1, 6, 2040}, 6, false, 0, kMid2040},
    {"DATETIME7_YMDHMS_UTC_2040", 77, kAll, {2040, 6, 1, 12, 30, 15, 250}, 7, false, 0, kMid2040 + 0.25},
    {"DATETIME_YMDHMS_UTC", 50, kAll, {2020, 12, 31, 23, 59, 59}, 6, false, 0, kEndOf2020},
    {"DATETIME_YMDHMS_Normalised", 50, kAll, {2020, 12, 31, 23, 59, 60}, 6, false, 0, kEndOf2020 + 1},
    {"DATETIME_IEC870_UTC", 53, kAll, {20, 0x0C1F, 0x173B, 59999}, 4, false, 0, kEndOf2020 + 0.999},
    {"DATETIME3_IEC870_UTC", 56, kAll, {20, 0x0C1F, 0x173B, 59999}, 4, false, 0, kEndOf2020},
    {"DATETIME3_MDYHMS_UTC", 59, kAll, {0x1F0C, 0x1714, 0x3B3B}, 3, false, 0, kEndOf2020},
    {"DATETIME4_MDYHMS_UTC", 62, kAll, {0x1F0C, 0x1714, 0x3B3B, 1500}, 4, false, 0, kEndOf2020 + 0.5},
    {"DATETIME2_S2000_UTC", 65, kAll, {0, 0}, 2, false, 0, 946684800},
    {"DATETIME2_S2000_NA", 65, kAll, {0xFFFF, 0xFFFF}, 2, true, 0xFFFF, kNone},
    {"DATETIME3_S2000_UTC", 68, kAll, {0, 1, 0x0C05}, 3, false, 0, 946684801.005},
    {"DATETIME4_SHMMDY_UTC", 71, kAll, {0x5900, 0x2359, 0x1231, 0x2020}, 4, false, 0, kEndOf2020},
    {"DATETIME6_SMHDMY_UTC", 74, kAll, {59, 59, 23, 31, 12, 2020}, 6, false, 0, kEndOf2020},
    {"DATETIME7_YMDHMS_UTC", 77, kAll, {2020, 12, 31, 23, 59, 59, 250}, 7, false, 0, kEndOf2020 + 0.25},
    {"DATETIME8_MDYDOWHMSC_UTC", 80, kAll, {12, 31, 20, 5, 23, 59, 59, 50}, 8, false, 0, kEndOf2020 + 0.5},
    {"DATETIME6_MDYHMMS_UTC", 83, kAll, {12, 31, 2020, 23, 59, 59500}, 6, false, 0, kEndOf2020 + 0.5},
    {"DATETIME6_MDYHMMS_MinusOne", 83, kAll, {12, 31, 1969, 23, 59, 59000}, 6, false, 0, kNone},
};

std::string DecodeName(const ::testing::TestParamInfo<DecodeCase>& info)
{
    return info.param.name;
}

// Calendar fields that overflow are carried on, not refused: second 60 of the last minute of 2020
// gives the next second, and 29 February 2100, which is not a leap year, becomes 1 March,
// 4107542400. Code 50 gives -1 for the years 1969 and 10000, while code 83 reports no value for
// the last second of 1969.
INSTANTIATE_TEST_SUITE_P(Formats, Decode, ::testing::ValuesIn(kDecodeCases), DecodeName);

// 86 is the first code after the date-time range, which ends at 85. An unknown code makes Decode
// itself return false, unlike a known format whose registers hold no value.
TEST(Decode, UnknownCodesAreRefused)
{
    const uint16_t words[8] = {};
    for (uint32_t code : {86u, 1000u, 0xFFFFFFFFu}) {
        ModbusDecodeRecord record;
        record.format = code;
        EXPECT_FALSE(ModbusFormatter().Decode(words, 1, record)) << code;
        EXPECT_FALSE(record.hasValue);
    }
}

// Daylight time in force: DST codes take the daylight bias, LOCAL codes the bias alone;
// the host's state now decides, whatever the decoded date.
TEST(Decode, LocalAndDaylightOffsetsFollowTheHostNow)
{
    struct Case
    {
        const char* what;
        int month; // of the host clock
        double local;
        double dst;
    };
    // The registers hold 31 December in both runs and only the host's month changes. In July the
    // DST code takes (300 - 60) * 60 = 14400 seconds; in January it gets 300 * 60 = 18000, the
    // same as the LOCAL code.
    for (const Case& c : {Case{"summer", 7, kEndOf2020 + 18000, kEndOf2020 + 14400},
                          Case{"winter", 1, kEndOf2020 + 18000, kEndOf2020 + 18000}}) {
        TIME_ZONE_INFORMATION info{};
        info.Bias = 300;
        info.DaylightBias = -60;
        // With year 0 these are recurring rules: the day field is the week within the month and
        // weekday 0 is Sunday. Daylight time ends on the first Sunday of November and starts on
        // the second Sunday of March, both at 2:00.
        info.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
        info.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};
        Win32Platform::SetTimeZoneInformationForTesting(&info);
        SYSTEMTIME now{2021, WORD(c.month), 0, 15, 12, 0, 0, 0};
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&now, &ft));
        // The start time is a 64-bit FILETIME joined from its two halves. The clock has to live
        // until the Decode calls below are done, since the daylight offset depends on the current
        // time.
        testing::ManualClock clock(testing::ManualClock::kDefaultStartTick,
                                   (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        const uint16_t words[3] = {0x0C1F, 0x7817, 0x3B3B};
        for (const auto& [code, expected] : {std::pair{48u, c.local}, std::pair{49u, c.dst}}) {
            ModbusDecodeRecord record;
            record.format = code;
            ASSERT_TRUE(ModbusFormatter().Decode(words, 3, record));
            EXPECT_DOUBLE_EQ(record.number, expected) << c.what << " " << code;
        }
        Win32Platform::SetTimeZoneInformationForTesting(nullptr);
    }
}

TEST(Decode, UnreadableZoneAddsNothing)
{
    TIME_ZONE_INFORMATION info{};
    info.Bias = 300;
    info.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
    // Month 13 does not exist, which makes the zone query fail. A LOCAL code must then use an
    // offset of 0 and not the bias of 300 that the structure still holds.
    info.DaylightDate = SYSTEMTIME{0, 13, 0, 1, 2, 0, 0, 0};
    Win32Platform::SetTimeZoneInformationForTesting(&info);
    TIME_ZONE_INFORMATION probe{};
    // Proves the setup first: with a readable zone the final check would be testing something
    // else.
    EXPECT_EQ(GetTimeZoneInformation(&probe), TIME_ZONE_ID_INVALID);
    const uint16_t words[3] = {0x0C1F, 0x7817, 0x3B3B};
    ModbusDecodeRecord record;
    record.format = 48;
    const bool decoded = ModbusFormatter().Decode(words, 3, record);
    // Cleared before the asserts, because ASSERT_TRUE returns at once on failure and would leave
    // the unreadable zone to later tests.
    Win32Platform::SetTimeZoneInformationForTesting(nullptr);
    ASSERT_TRUE(decoded);
    EXPECT_DOUBLE_EQ(record.number, kEndOf2020);
}

struct EncodeCase
{
    const char* name;
    uint32_t format;
    double value;
    // Null makes the row a number write that uses value. Otherwise the text and its length are
    // written and value is ignored.
    const char* text;
    uint32_t textLength;
    // The number of registers asked for. The result can be lower: AB with a count of 3 reports 1,
    // and a refused write reports 0.
    uint16_t count;
    uint32_t result;
    // Just these words are compared, so a row ends with E where the word after the last written
    // one must stay untouched.
    Words words; // the first words of the array
};

void PrintTo(const EncodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Encode : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(Encode, FillsWordsAndCountsThem)
{
    const EncodeCase& c = GetParam();
    PinnedZone zone;
    ModbusRegisterSpec registers = c.text != nullptr
                                       ? ModbusRegisterSpec::TextWrite("400001", c.format,
                                                                       QOString(c.text, c.textLength), c.count)
                                       : ModbusRegisterSpec::NumberWrite("400001", c.format, 0xFFFF, c.value, c.count);
    // Longer than the widest row, which takes 8 registers, and prefilled so that a word Encode
    // left alone differs from a written zero.
    Words words(10, 0xEEEE);
    EXPECT_EQ(ModbusFormatter().Encode(registers, words.data()), c.result);
    EXPECT_EQ(Words(words.begin(), words.begin() + c.words.size()), c.words);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint16_t E = 0xEEEE; // untouched

// U16 keeps the low 16 bits, so 70000 becomes 70000 - 65536 = 4464, while the 32-bit codes clamp:
// U32 turns -5 into 0 and 1e20 into its maximum. F32 clamps to the largest finite float. U64_M10K
// clamps to 9998, 9999, 9999, 9999, the highest value Decode still accepts. NaN and infinity are
// refused with a result of 0 and no word written. Text shorter than the count is padded with zero
// words up to it, and longer text is cut at it.
const EncodeCase kEncodeCases[] = {
    {"U16_21", 0, 65535, nullptr, 0, 1, 1, {0xFFFF}},
    {"U16_21_Minus1", 0, -1, nullptr, 0, 1, 1, {0xFFFF}},
    {"U16_21_Truncates", 0, 1.9, nullptr, 0, 1, 1, {1, E}},
    {"U16_21_Low16Bits", 0, 70000, nullptr, 0, 1, 1, {4464}},
    {"U16_21_Huge", 0, 1e300, nullptr, 0, 1, 1, {0xFFFF}},
    {"S16_21", 1, -2, nullptr, 0, 1, 1, {0xFFFE}},
    {"U16_12", 2, 0x1234, nullptr, 0, 1, 1, {0x3412}},
    {"U32_4321", 4, 123456, nullptr, 0, 2, 2, {0x0001, 0xE240, E}},
    {"U32_4321_SaturatesLow", 4, -5, nullptr, 0, 2, 2, {0, 0}},
    {"U32_4321_SaturatesHigh", 4, 1e20, nullptr, 0, 2, 2, {0xFFFF, 0xFFFF}},
    {"S32_4321", 5, -2, nullptr, 0, 2, 2, {0xFFFF, 0xFFFE}},
    {"S32_4321_Saturates", 5, -1e20, nullptr, 0, 2, 2, {0x8000, 0x0000}},
    {"U32_2143", 6, 123456, nullptr, 0, 2, 2, {0xE240, 0x0001}},
    {"S32_2143", 7, -2, nullptr, 0, 2, 2, {0xFFFE, 0xFFFF}},
    {"U32_M10K_4321", 8, 123456, nullptr, 0, 2, 2, {12, 3456}},
    {"U32_M10K_4321_Saturates", 8, 1e12, nullptr, 0, 2, 2, {65535, 9999}},
    {"S32_M10K_4321", 9, -123456, nullptr, 0, 2, 2, {0xFFF4, 0xF280}},
    {"U32_M10K_2143", 10, 123456, nullptr, 0, 2, 2, {3456, 12}},
    {"S32_M10K_2143", 11, -123456, nullptr, 0, 2, 2, {0xF280, 0xFFF4}},
    {"F32_4321", 12, 1.5, nullptr, 0, 2, 2, {0x3FC0, 0x0000}},
    {"F32_4321_Saturates", 12, 1e39, nullptr, 0, 2, 2, {0x7F7F, 0xFFFF}},
    {"F32_2143", 13, 1.5, nullptr, 0, 2, 2, {0x0000, 0x3FC0}},
    {"U64_M10K_21_87", 14, 4000300020001, nullptr, 0, 4, 4, {1, 2, 3, 4, E}},
    {"U64_M10K_21_87_Saturates", 14, 1e17, nullptr, 0, 4, 4, {9998, 9999, 9999, 9999}},
    {"U64_M10K_21_87_At2Pow63", 14, 9223372036854775808.0, nullptr, 0, 4, 4, {9998, 9999, 9999, 9999}},
    {"S64_M10K_21_87", 15, -1, nullptr, 0, 4, 4, {0xFFFF, 0, 0, 0}},
    {"U64_M10K_87_21", 16, 4000300020001, nullptr, 0, 4, 4, {4, 3, 2, 1}},
    {"S64_M10K_87_21", 17, -10001, nullptr, 0, 4, 4, {0, 0, 0xFFFF, 0xFFFF}},
    {"U48_M10K_21_65", 18, 300020001, nullptr, 0, 3, 3, {1, 2, 3, E}},
    {"S48_M10K_21_65", 19, -100010001, nullptr, 0, 3, 3, {0xFFFF, 0xFFFF, 0xFFFF}},
    {"U48_M10K_65_21", 20, 300020001, nullptr, 0, 3, 3, {3, 2, 1}},
    {"U64_87_21_Above2Pow63", 22, 9223372036854777856.0, nullptr, 0, 4, 4, {0x8000, 0, 0, 0x0800}},
    {"U64_87_21_Saturates", 22, 1e30, nullptr, 0, 4, 4, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"U64_87_21_Negative", 22, -1, nullptr, 0, 4, 4, {0, 0, 0, 0}},
    {"S64_87_21", 23, -1, nullptr, 0, 4, 4, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"U64_21_87", 24, 65536, nullptr, 0, 4, 4, {0, 1, 0, 0}},
    {"S64_21_87", 25, -2, nullptr, 0, 4, 4, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"U48_65_21", 26, 0x123456789A, nullptr, 0, 3, 3, {0x12, 0x3456, 0x789A, E}},
    {"U48_21_65", 28, 0x123456789A, nullptr, 0, 3, 3, {0x789A, 0x3456, 0x12}},
    {"MASKEDBOOL", 38, 16, nullptr, 0, 1, 1, {16}},
    {"F64_87_21", 40, 1.5, nullptr, 0, 4, 4, {0x3FF8, 0, 0, 0}},
    {"F64_12_78", 41, 1.5, nullptr, 0, 4, 4, {0, 0, 0, 0x3FF8}},
    {"S16_1_15_NotEncodable", 30, 1, nullptr, 0, 1, 0, {E}},
    {"PF_NEXUS_NotEncodable", 31, 1, nullptr, 0, 1, 0, {E}},
    {"BCD_NotEncodable", 32, 1, nullptr, 0, 1, 0, {E}},
    {"PACKEDBCD_NotEncodable", 33, 1, nullptr, 0, 1, 0, {E}},
    {"PF32_NotEncodable", 42, 1, nullptr, 0, 2, 0, {E}},
    {"PF_ALT_NotEncodable", 43, 1, nullptr, 0, 1, 0, {E}},
    {"DeviceSpecific", 1000, 1, nullptr, 0, 1, 0, {E}},
    {"Code86", 86, 1, nullptr, 0, 1, 0, {E}},
    {"NaN", 0, std::numeric_limits<double>::quiet_NaN(), nullptr, 0, 1, 0, {E}},
    {"Infinity", 4, kInf, nullptr, 0, 2, 0, {E, E}},
    {"DateTimeInfinity", 47, -kInf, nullptr, 0, 3, 0, {E}},
    {"ASCII", 34, 0, "ABCD", 4, 2, 2, {0x4142, 0x4344, E}},
    {"ASCII_REVERSE", 35, 0, "ABCD", 4, 2, 2, {0x4241, 0x4443}},
    {"U16_21_ARRAY", 36, 0, "AB", 2, 1, 1, {0x4241}},
    {"U16_12_ARRAY", 37, 0, "AB", 2, 1, 1, {0x4142}},
    {"TextLongerThanCount", 34, 0, "ABCDEF", 6, 2, 2, {0x4142, 0x4344, E}},
    {"TextShorterThanCount", 34, 0, "AB", 2, 3, 1, {0x4142, 0, 0, E}},
    {"EmptyText", 34, 0, "", 0, 2, 0, {E, E}},
    {"DATETIME3_UTC", 47, kEndOf2020, nullptr, 0, 3, 3, {0x0C1F, 0x7817, 0x3B3B, E}},
    {"DATETIME3_LOCAL", 48, kEndOf2020 + 18000, nullptr, 0, 3, 3, {0x0C1F, 0x7817, 0x3B3B}},
    {"DATETIME4_UTC_Millis", 44, kEndOf2020 + 0.89, nullptr, 0, 4, 4, {0x0C1F, 0x7817, 0x3B3B, 890}},
    {"DATETIME_IEC870_UTC", 53, kEndOf2020 + 0.5, nullptr, 0, 4, 4, {20, 0x0C1F, 0x173B, 59500}},
    {"DATETIME3_IEC870_UTC", 56, kEndOf2020 + 0.5, nullptr, 0, 4, 4, {20, 0x0C1F, 0x173B, 59000}},
    {"DATETIME2_S2000_UTC", 65, 946684800, nullptr, 0, 2, 2, {0, 0, E}},
    {"DATETIME2_S2000_Before2000", 65, 0, nullptr, 0, 2, 2, {0, 0}},
    {"DATETIME3_S2000_UTC", 68, 946684801.25, nullptr, 0, 3, 3, {0, 1, 250}},
    {"DATETIME4_SHMMDY_UTC", 71, 1704067199, nullptr, 0, 4, 4, {0x5900, 0x2359, 0x1231, 0x2023}},
    {"DATETIME8_MDYDOWHMSC_UTC", 80, kEndOf2020 + 0.25, nullptr, 0, 8, 8, {12, 31, 20, 5, 23, 59, 59, 25}},
    {"DATETIME6_MDYHMMS_UTC", 83, kEndOf2020 + 0.5, nullptr, 0, 6, 6, {12, 31, 2020, 23, 59, 59500}},
};

std::string EncodeName(const ::testing::TestParamInfo<EncodeCase>& info)
{
    return info.param.name;
}

// IEC870 stores milliseconds within the minute: 59.5 seconds become 59500, and the variant without
// fractions writes 59000. S2000 counts from the year 2000, so an earlier time clamps to 0. SHMMDY
// writes decimal digits as nibbles, the year 2023 as 0x2023. In code 80 the fourth word is the
// weekday with Sunday as 1, so 5 is a Thursday, and the last word holds hundredths, 0.25 giving
// 25.
INSTANTIATE_TEST_SUITE_P(Formats, Encode, ::testing::ValuesIn(kEncodeCases), EncodeName);

// Text needs two bytes per register, and one write may carry at most 125 registers: 250 bytes
// pass, 252 would need 126. The requested count of 200 lies above that limit, so it does not cut
// the text before the check.
TEST(Encode, RefusedTextsThrow)
{
    ModbusFormatter formatter;
    Words words(200);
    const struct
    {
        uint32_t length;
        const char* message;
    } cases[] = {
        {3, "Multiple register write request contains odd number of bytes: 3"},
        {252, "Multiple register write request exceeds maximum number of registers allowed"},
    };
    for (const auto& c : cases) {
        const ModbusRegisterSpec registers = ModbusRegisterSpec::TextWrite("400001", 34,
                                                                           QOString(std::string(c.length, 'x')), 200);
        try {
            formatter.Encode(registers, words.data());
            ADD_FAILURE() << c.length;
        } catch (const QOXmsg& e) {
            EXPECT_STREQ(e.Text().Data(), c.message);
        }
    }
    const ModbusRegisterSpec longest = ModbusRegisterSpec::TextWrite("400001", 34, QOString(std::string(250, 'x')),
                                                                     200);
    EXPECT_EQ(formatter.Encode(longest, words.data()), 125u);
}

// Every date-time code reads back what it wrote, to its precision, in a pinned zone.
TEST(Encode, DateTimesReadBack)
{
    // Both directions use the same offset, so it cancels out here; the sign of the offset is
    // checked by the fixed tables.
    PinnedZone zone;
    ModbusFormatter formatter;
    for (const double whole : {kEndOf2020, kMid2040}) {
        // A quarter second is exact in binary, as 250 milliseconds and as 25 hundredths, so a
        // format that keeps fractions must return it without rounding.
        const double value = whole + 0.25;
        for (uint32_t code = 44; code <= 85; ++code) {
            // A count of 8 is enough for the widest date-time code; narrower ones report how many
            // registers they used.
            const ModbusRegisterSpec registers = ModbusRegisterSpec::NumberWrite("400001", code, 0xFFFF, value, 8);
            uint16_t words[8] = {};
            const uint32_t written = formatter.Encode(registers, words);
            ASSERT_EQ(written, formatter.RegistersForFormat(code)) << code;
            ModbusDecodeRecord record;
            record.format = code;
            // Decode gets the count that Encode reported, so both must agree on the length of the
            // format.
            ASSERT_TRUE(formatter.Decode(words, uint16_t(written), record)) << code;
            ASSERT_TRUE(record.hasValue) << code;
            // The codes 44 to 85 come in threes, UTC, LOCAL and DST for one layout. Code 66 gives
            // (66 - 44) / 3 = 7, the S2000 layout with whole seconds.
            const uint32_t family = (code - 44) / 3;
            // DATETIME3, YMDHMS, IEC870 without millis, MDYHMS, S2000, SHMMDY, SMHDMY keep whole seconds.
            const bool keepsWholeSeconds = family == 1 || family == 2 || family == 4 || family == 5 || family == 7 ||
                                           family == 9 || family == 10;
            EXPECT_DOUBLE_EQ(record.number, keepsWholeSeconds ? whole : value) << code;
        }
    }
}

// With the flag set, the middle code of a date-time triple moves to the one after it: 45 becomes
// 46 and 84 becomes 85. UTC and DST codes, the codes 43 and 86 on either side of the range, and
// unknown codes come back as they are.
TEST(AlternateFormat, LocalCodesBecomeDaylightCodesWithTheFlag)
{
    ModbusFormatter formatter;
    const struct
    {
        uint32_t code;
        bool flag;
        uint32_t alternate;
    } cases[] = {{45, true, 46}, {44, true, 44}, {45, false, 45}, {46, true, 46}, {84, true, 85},
                 {85, true, 85}, {0, true, 0},   {43, true, 43},  {86, true, 86}, {1000, true, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(formatter.AlternateFormat(c.code, c.flag), c.alternate) << c.code << " " << c.flag;
    }
}

TEST(GetModbusFormatter, OneInstanceAndRegisterCounts)
{
    ModbusFormatter* formatter = XLKYR::GetModbusFormatter();
    ASSERT_NE(formatter, nullptr);
    // Repeated calls return the same pointer, so a caller must not delete it.
    EXPECT_EQ(formatter, XLKYR::GetModbusFormatter());
    ModbusRegisterSpec registers;
    // An unknown code still counts as one register, although Decode refuses it and Encode writes
    // nothing for it.
    registers.format = 1000;
    EXPECT_EQ(formatter->RegisterCountOf(registers), 1u);
    registers.format = 80;
    EXPECT_EQ(formatter->RegisterCountOf(registers), 8u);
}

} // namespace
