// The Alder EN50160 log over the simulated meter, with the zone pinned.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "AlderFixture.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/xl/Cache.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::DateTime4;
using alder_testing::Read;
using simmeter::PduRecord;
using XLKYR::AlderTranslator;

// 2024-01-01 00:00:00 local (a Monday) in a zone five hours behind UTC, no daylight time.
constexpr int64_t kMondayMidnight = 1704067200 + 5 * 3600;

// Sets the platform's zone for as long as the object lives and puts it back in the destructor, so
// a failed assertion cannot leave the zone changed for later tests.
class PinnedZone
{
public:
    PinnedZone()
    {
        TIME_ZONE_INFORMATION info{};
        // Bias is in minutes and is added to local time to get UTC, so 300 matches the 5 * 3600
        // seconds in kMondayMidnight.
        info.Bias = 300;
        Win32Platform::SetTimeZoneInformationForTesting(&info);
    }
    ~PinnedZone() { Win32Platform::SetTimeZoneInformationForTesting(nullptr); }
};

struct PeriodCase
{
    const char* name;
    int64_t deviceTime;
    uint32_t firstWeekDay;
    uint64_t start;
};

void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeriodTest : public ::testing::TestWithParam<PeriodCase>
{
protected:
    // As a member it is built before the test body runs and destroyed with the fixture.
    PinnedZone zone_;
};

TEST_P(PeriodTest, TheWeekStartsOnTheFirstWeekDay)
{
    // Days count from 1 for Sunday to 7 for Saturday. The start is one second past local midnight
    // of the latest such day, today included, and 0 when the day is out of range.
    EXPECT_EQ(AlderTranslator::ComputePeriodStart(uint64_t(GetParam().deviceTime), GetParam().firstWeekDay),
              GetParam().start);
}

// In "SecondBefore" it is still Sunday 23:59:59, so a week starting on Monday began seven days
// before kMondayMidnight. In "Sunday" the time is a Thursday, and the latest Sunday is the day
// before that Monday.
INSTANTIATE_TEST_SUITE_P(
    Days, PeriodTest,
    ::testing::Values(PeriodCase{"OnTheDay", kMondayMidnight + 12 * 3600, 2, uint64_t(kMondayMidnight + 1)},
                      PeriodCase{"AtMidnight", kMondayMidnight, 2, uint64_t(kMondayMidnight + 1)},
                      PeriodCase{"SecondBefore", kMondayMidnight - 1, 2, uint64_t(kMondayMidnight - 7 * 86400 + 1)},
                      PeriodCase{"Sunday", kMondayMidnight + 3 * 86400, 1, uint64_t(kMondayMidnight - 86400 + 1)},
                      PeriodCase{"Saturday", kMondayMidnight + 5 * 86400 + 7, 7,
                                 uint64_t(kMondayMidnight + 5 * 86400 + 1)},
                      PeriodCase{"DayZero", kMondayMidnight, 0, 0}, PeriodCase{"DayEight", kMondayMidnight, 8, 0},
                      PeriodCase{"NoValue", kMondayMidnight, 0x8000, 0}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return std::string(info.param.name); });

TEST(En50160AddressTest, ElementsWalkTheRowsOfTheHandle)
{
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x8101301, 3), QOString("438272p12"));
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x8101301, 0), QOString("438271p11"));
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x8101301, 14), QOString("438281p11"));
    // This handle has elements 0 to 14. An index past the end gives an empty address, and so does
    // a handle the table does not know.
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x8101301, 15), QOString(""));
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x8101701, 29), QOString("438403p15"));
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x8101401, 95), QOString("438397p95"));
    EXPECT_EQ(AlderTranslator::En50160ElementAddress(0x1234, 0), QOString(""));
}

class En50160Test : public AlderFixture
{
protected:
    void SetUp() override
    {
        AddDataLog(0x8101300, 15);
        AddDataLog(0x8101700, 30);
        // Each table row gets a 30-word dataset on the meter and a matching address block in the
        // map, so a row can be fetched in one read.
        for (const AlderTranslator::En50160Row& row : AlderTranslator::kEn50160Table) {
            map_->transactionConfig->datasetAddressBlocks.push_back(
                {uint16_t(row.reg - 1), uint16_t(row.reg - 1 + 29), 30});
            std::vector<uint16_t> words(30);
            for (uint16_t e = 0; e < 30; ++e) {
                // The value tells where it came from: word 5 of a row whose reg ends in 72 holds
                // 7205.
                words[e] = uint16_t(row.reg % 100 * 100 + e);
            }
            meter_.datasets[row.reg] = words;
        }
        for (uint32_t i = 0; i < 15; ++i) {
            MapEntry(0x0A500000 + i, AlderTranslator::En50160ElementAddress(0x8101301, i).Data());
        }
        for (uint32_t i = 0; i < 30; ++i) {
            MapEntry(0x0A510000 + i, AlderTranslator::En50160ElementAddress(0x8101701, i).Data());
        }
        // Wednesday noon with a first week day of 2, so the current period starts on Monday
        // 2024-01-01, one second past midnight.
        meter_.SetWords(3034, DateTime4(2024, 1, 3, 12, 0, 0));
        meter_.Set(3905, 2);
        meter_.SetWords(3912, {0, 8});
        meter_.SetWords(3914, {0, 7});
        meter_.Set(3916, 0);
    }
    // Installs a new cache holding just the switch that the uploads look up, so whatever the
    // device's cache held before is dropped.
    void Enable(bool on)
    {
        IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache());
        cache->AddHandle(0x0A800001, 0, 0);
        RegisteredMemoryBlob blob(256);
        cache->SetValue(0x0A800001, cache->Find(0x0A800001), new (&blob) BooleanType(on ? 1 : 0, &blob), 1);
        T().DeviceData()->cache = cache;
    }
    int Upload(uint32_t handle)
    {
        for (int pass = 1; pass <= 10; ++pass) {
            if (ReadPass(handle, 40)) {
                return pass;
            }
        }
        return -1;
    }
    uint64_t Position(uint32_t handle)
    {
        return LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, handle, tree_);
    }

    PinnedZone zone_;
};

TEST_F(En50160Test, SwitchedOffEveryReadCompletesAtOnce)
{
    // No switch value has been put in the cache yet, and that counts as off, just like the false
    // stored next.
    EXPECT_EQ(Upload(0x8101301), 1);
    Enable(false);
    EXPECT_EQ(Upload(0x8101301), 1);
    EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(En50160Test, OneRecordPerWeekWithTheInfoShared)
{
    Enable(true);
    // The first pass asks for the clock and the other shared information, the second for the
    // datasets, and the third stores the record.
    EXPECT_EQ(Upload(0x8101301), 3);
    const std::vector<PduRecord> pdus = TakeRequests();
    ASSERT_GE(pdus.size(), 12u);
    EXPECT_EQ(pdus[0], Read(3034, 4));
    size_t datasets = 0;
    for (const PduRecord& pdu : pdus) {
        datasets += pdu.address >= 38271 && pdu.address <= 38281 ? 1 : 0;
    }
    EXPECT_EQ(datasets, 11u) << "eleven rows, eleven reads";
    EXPECT_EQ(Position(0x8101301), uint64_t(kMondayMidnight + 1));
    EXPECT_EQ(Upload(0x8101301), 2) << "this week is uploaded";
    // Another log's upload also takes two passes, because the information read for the first log
    // is still fresh and is shared between them.
    EXPECT_EQ(Upload(0x8101701), 2) << "no info round within ten minutes";
    for (const PduRecord& pdu : TakeRequests()) {
        EXPECT_NE(pdu.address, 3034u);
    }
    // One millisecond past ten minutes, so the shared information has expired and the next upload
    // starts with the clock again.
    clock_->Advance(600001);
    Next();
    Enable(true);
    ReadPass(0x8101401, 40);
    EXPECT_EQ(TakeRequests()[0], Read(3034, 4));
}

TEST_F(En50160Test, TheAlternateElementsFollowTheCounters)
{
    Enable(true);
    ReadPass(0x8101701, 40);
    // Changes the meter after the counters were read. The addresses below still follow the 8 that
    // the state holds, not this 5.
    meter_.SetWords(3912, {0, 5});
    auto addresses = [this] {
        IRefPtr<XL::Transaction> sub = NewSub();
        T().TranslateRead(0x8101701, 40, Void(), origin_, sub);
        std::vector<std::string> seen;
        for (uint32_t i = 0; i < sub->RequestCount(); ++i) {
            seen.emplace_back(dynamic_cast<XLKYR::ModbusRequest*>(sub->GetRequest(i))->registers.address.View());
        }
        Run(sub);
        return seen;
    };
    EXPECT_EQ(addresses(), (std::vector<std::string>{"438401p6", "438402p6", "438403p6"})) << "A 8 > B 7";
    EXPECT_TRUE(ReadPass(0x8101701, 40));
    // With A at 5 and B at 7 the comparison turns round and the p16 elements are chosen in place
    // of p6.
    T().State().en50160.counterA = 5;
    // Without going back to 0 the week would count as uploaded and no datasets would be requested.
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, 0x8101701, tree_, 0);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"438401p16", "438402p16", "438403p16"}));
}

TEST_F(En50160Test, AnInvalidFirstWeekDayUploadsNothing)
{
    Enable(true);
    // 0x8000 is no day from 1 to 7, so the period start is 0, the information is not marked valid
    // and the position does not move.
    meter_.Set(3905, 0x8000);
    EXPECT_EQ(Upload(0x8101301), 3);
    EXPECT_EQ(Position(0x8101301), 0u);
    EXPECT_EQ(T().State().en50160.valid, 0);
}

TEST_F(En50160Test, AValueBeyondTheReceivedWordsIsNotAvailableAndTheRecordStillGoes)
{
    Enable(true);
    // 0x0A50000E is element 14, the last one of this log. One element without a value does not
    // hold back the record, so the position still moves to this week.
    MapEntry(0x0A50000E, "438281p11", 4, 2);
    EXPECT_EQ(Upload(0x8101301), 3);
    EXPECT_EQ(Position(0x8101301), uint64_t(kMondayMidnight + 1));
}

TEST_F(En50160Test, AMissingDatasetReplyFinishesWithoutARecord)
{
    Enable(true);
    ReadPass(0x8101301, 40);
    // One dataset request is answered with an exception, so the replies never reach the total. The
    // upload waits one more pass, then finishes, and the position stays at 0 because no record was
    // stored.
    meter_.script = {simmeter::MeterStep::ExceptionCode(2)};
    EXPECT_FALSE(ReadPass(0x8101301, 40));
    EXPECT_FALSE(ReadPass(0x8101301, 40)) << "short of the total";
    EXPECT_TRUE(ReadPass(0x8101301, 40));
    EXPECT_EQ(Position(0x8101301), 0u);
}

} // namespace
