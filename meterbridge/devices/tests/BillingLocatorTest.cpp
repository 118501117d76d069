/*
 * Checks how the monthly, daily and interval locators turn a file header and the last uploaded
 * record number into the oldest number, the newest number and the next position to read. Each
 * table row fills one header, and its kind letter picks the locator to build. A separate test
 * covers the interval locator's check of its computed last record against the header.
 */
#include <gtest/gtest.h>

#include <string>

#include "meterbridge/devices/BirchTranslator.h"

namespace
{

using XLKYR::BirchFileHeader;

struct LocatorCase
{
    const char* name;
    char kind; // 'M' monthly, 'D' daily, 'I' interval
    uint16_t first;
    uint16_t latest;
    uint16_t lastUploaded;
    uint16_t oldest;
    uint16_t next;
};

void PrintTo(const LocatorCase& c, std::ostream* os)
{
    *os << c.name;
}

class BillingLocatorTest : public ::testing::TestWithParam<LocatorCase>
{
};

TEST_P(BillingLocatorTest, OldestAndNextPosition)
{
    const LocatorCase& c = GetParam();
    BirchFileHeader header;
    header.words[0] = c.first;
    header.words[7] = 200;
    header.words[9] = uint16_t(c.first + 199);
    // All three counters get the same number, so a row works for any kind without knowing which
    // counter its locator reads.
    header.later[0] = c.latest;
    header.later[1] = c.latest;
    header.later[2] = c.latest;
    IRefPtr<XLKYR::BillingLogRecordLocator> locator;
    switch (c.kind) {
    case 'M':
        locator = IRefPtr<XLKYR::BillingLogRecordLocator>(
            new XLKYR::MonthlyBillingLogRecordLocator(header, c.lastUploaded));
        break;
    case 'D':
        locator = IRefPtr<XLKYR::BillingLogRecordLocator>(
            new XLKYR::DailyBillingLogRecordLocator(header, c.lastUploaded));
        break;
    default:
        locator = IRefPtr<XLKYR::BillingLogRecordLocator>(
            new XLKYR::MinuteBillingLogRecordLocator(header, c.lastUploaded));
        break;
    }
    EXPECT_EQ(locator->Oldest(), c.oldest);
    EXPECT_EQ(locator->Newest(), c.latest);
    EXPECT_EQ(locator->NextPosition(), c.next);
}

// In these rows the newest record sits at the end of its section: positions 1 to 24 monthly, 25 to
// 56 daily, 57 to 200 interval. Oldest is latest minus the section size, but not below 0.
// MonthlyResumed fetches number 29, one before the newest at 24, hence 23. DailyUploadedTooOld
// starts at 100 - 32 + 1 = 69, hence position 25.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BillingLocatorTest,
    ::testing::Values(
        // Monthly 30 held: A = 6, nothing uploaded, the first fetch is number 7 at the log's first position.
        LocatorCase{"MonthlyFresh", 'M', 1, 30, 0, 6, 1}, LocatorCase{"MonthlyResumed", 'M', 1, 30, 28, 6, 23},
        LocatorCase{"MonthlyFewerThanItsSize", 'M', 1, 5, 0, 0, 20},
        // Daily 5 with 3 uploaded: position word 0 + 54.
        LocatorCase{"DailyResumed", 'D', 1, 5, 3, 0, 55}, LocatorCase{"DailyUploadedTooOld", 'D', 1, 100, 10, 68, 25},
        LocatorCase{"IntervalFresh", 'I', 1, 500, 0, 356, 57},
        // 16-bit arithmetic around the top of the counter.
        LocatorCase{"MonthlyAtTheTop", 'M', 1, 65535, 65534, 65511, 24}),
    [](const ::testing::TestParamInfo<LocatorCase>& info) { return std::string(info.param.name); });

TEST(BillingLocator, IntervalLastRecordIsCheckedAgainstTheEndRecord)
{
    BirchFileHeader header;
    header.words[0] = 1;
    header.words[7] = 200;
    header.words[9] = 199;
    header.later[2] = 10;
    try {
        XLKYR::MinuteBillingLogRecordLocator locator(header, 0);
        FAIL() << "last = 1 + 56 + 144 - 1 = 200";
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Billing log incorrect configuration detected");
    }
    // The same header passes once its end record equals the computed 200.
    header.words[9] = 200;
    XLKYR::MinuteBillingLogRecordLocator locator(header, 0);
    EXPECT_EQ(locator.LastRecord(), 200);
    EXPECT_EQ(locator.FirstRecord(), 57);
    EXPECT_EQ(locator.RecordCount(), 144);
}

} // namespace
