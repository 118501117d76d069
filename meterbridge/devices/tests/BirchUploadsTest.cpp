// Many host transactions over one Birch meter that keeps writing: the event log and a
// data log end up holding each of the meter's records once, in order.
#include "BirchFixture.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using birch_testing::BirchFixture;
using simmeter::BirchMeter;

// Repeats whole transactions against one device, with an event log and one data log whose modules
// are built here without the demo tree.
class BirchUploadsTest : public BirchFixture
{
protected:
    BirchUploadsTest()
    {
        PublishHeaders();
        AddEventLog();
        AddDataLog(0x8100000, 1);
        // Ties the input handle to register 1100, the same register the column record below names.
        MapEntry(0x0A400001, "401100", 0);
        meter_.Header(1).recordSize = 4;
        // Only 50 record numbers serve the 90 records the test appends, so numbers come round
        // again and the upload has to follow the file past its end.
        meter_.Header(1).last = 50;
        meter_.SetRecord(1, 32700, {1100});
    }
    // Returns the stored times in order of their ring position, not of time, so that the caller
    // can check the order of storage. Without a recorder the list is empty.
    std::vector<double> DataValues()
    {
        LogBuffer* buffer = LogBuffer::Instance();
        buffer->LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Birch", deviceId_, 0x8100001,
                                                                    T().State().files[0].dataLogTree);
        buffer->UnlockTable();
        std::vector<std::pair<uint32_t, double>> found;
        if (recorder) {
            for (const auto& slot : recorder->ring) {
                // Slots not yet filled are passed over, otherwise they would count as records.
                if (slot.used != 0) {
                    found.emplace_back(slot.position, slot.time);
                }
            }
        }
        std::sort(found.begin(), found.end());
        std::vector<double> times;
        for (const auto& item : found) {
            times.push_back(item.second);
        }
        return times;
    }
};

TEST_F(BirchUploadsTest, EveryRecordOnceAcrossTransactionsWhileTheMeterWrites)
{
    int alarms = 0;
    int records = 0;
    // Alarms stop at 40 after 20 transactions and records at 90 after 30, so the last ten already
    // run without new data.
    for (int transaction = 0; transaction < 40; ++transaction) {
        // The meter writes between transactions.
        for (int i = 0; i < 2 && alarms < 40; ++i) {
            ++alarms;
            meter_.Append(5, BirchMeter::AlarmRecord(uint16_t(alarms % 70 + 1), 1, 0, 0x21, uint16_t(alarms),
                                                     alder_testing::DateTime4(2024, 1, 1, 0, alarms % 60, 0)));
        }
        for (int i = 0; i < 3 && records < 90; ++i) {
            ++records;
            const auto t = simmeter::DateTime3(2024, 1, 1, records / 60, records % 60, 0);
            meter_.Append(1, {t[0], t[1], t[2], uint16_t(records)});
        }
        // The clock step makes the headers stale and Next starts a transaction; without both, the
        // new records would stay unnoticed.
        clock_->Advance(120001);
        Next();
        ReadAll(0x1000, 40);
        ReadAll(0x8100001, 40, 30);
    }
    // The meter is silent now. These transactions finish what is pending and would also expose
    // records stored a second time.
    for (int transaction = 0; transaction < 20; ++transaction) {
        clock_->Advance(120001);
        Next();
        ReadAll(0x1000, 40);
        ReadAll(0x8100001, 40, 30);
    }
    const auto events = Events();
    ASSERT_EQ(events.size(), 40u);
    for (size_t i = 1; i < events.size(); ++i) {
        // The value is the alarm number. Forty events that rise by one and end at 40 must be
        // exactly 1 to 40.
        EXPECT_EQ(std::stoi(events[i].value), std::stoi(events[i - 1].value) + 1) << i;
    }
    EXPECT_EQ(events.back().value, "40");
    const std::vector<double> times = DataValues();
    ASSERT_EQ(times.size(), 90u);
    for (size_t i = 1; i < times.size(); ++i) {
        // Records are a minute apart, so a repeated record would give equal times and fail the
        // strict comparison.
        EXPECT_LT(times[i - 1], times[i]) << i;
    }
}

} // namespace
