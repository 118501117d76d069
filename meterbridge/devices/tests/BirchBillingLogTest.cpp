/*
 * Checks that billing logs kept in one meter file upload in batches of ten records, resume after
 * the last running number uploaded and drop a batch whose records moved while it was read. The
 * fixture fills the file, Upload runs one transaction, and RecordReads then takes the requests the
 * simulated meter received. Progress is kept in LogBuffer between transactions, so the order of
 * uploads, writes and clock steps within a test decides what is fetched next.
 */
#include "BirchFixture.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using birch_testing::BirchFixture;
using birch_testing::FileRead;
using simmeter::PduRecord;

constexpr uint32_t kMonthly = 0x8100401;
constexpr uint32_t kDaily = 0x8100501;

// Three time words and one value make four words, matching the recordSize of 4 set in the header.
// Callers pass the running number as the minute too, so it has to stay below 60.
std::vector<uint16_t> Billing(uint16_t value, int minute)
{
    const auto t = simmeter::DateTime3(2024, 2, 1, 0, minute, 0);
    return {t[0], t[1], t[2], value};
}

class BirchBillingLogTest : public BirchFixture
{
protected:
    BirchBillingLogTest()
    {
        PublishHeaders();
        AddDataLog(0x8100400, 1);
        AddDataLog(0x8100500, 1);
        AddDataLog(0x8100600, 1);
        MapEntry(0x0A400001, "401100", 0);
        simmeter::BirchFileHeader& h = meter_.Header(4);
        h.first = 1;
        h.last = 200;
        h.fileSize = 200;
        h.count = 200;
        h.start = 1;
        h.end = 200;
        h.recordSize = 4;
        meter_.Publish(4);
        // Record 32700 lists the logged registers; 1100 is looked up in the map as address 401100.
        meter_.SetRecord(4, 32700, {1100});
        // Monthly running numbers 1 to 30: the log holds 7 to 30.
        for (uint16_t n = 1; n <= 30; ++n) {
            meter_.WriteBilling(0, Billing(n, n));
        }
    }
    uint32_t Upload(uint32_t handle)
    {
        Next();
        return ReadAll(handle, 40, 30);
    }
    XLKYR::BirchFileRecord& File() { return T().State().files[4]; }
    // The upper 32 bits hold the last running number uploaded, the lower 32 the header stamp.
    uint64_t Position(uint32_t handle)
    {
        return LogBuffer::Instance()->GetUploadPosition("Birch", deviceId_, handle, File().dataLogTree);
    }
    // Taking the requests also empties them, so a call covers what came since the one before. The
    // column list in record 32700 is left out, which leaves the data records alone to compare.
    std::vector<PduRecord> RecordReads()
    {
        std::vector<PduRecord> reads;
        for (const PduRecord& r : TakeRequests()) {
            if (r.function == 20 && r.file == 4 && r.record != 32700) {
                reads.push_back(r);
            }
        }
        return reads;
    }
    static std::vector<PduRecord> Positions(uint16_t from, uint16_t to)
    {
        std::vector<PduRecord> reads;
        for (uint16_t p = from; p <= to; ++p) {
            reads.push_back(FileRead(4, p, 4));
        }
        return reads;
    }
};

TEST_F(BirchBillingLogTest, MonthlyLogFromItsOldestRecordInBatches)
{
    Upload(kMonthly);
    EXPECT_EQ(RecordReads(), Positions(1, 10)) << "running numbers 7 to 16 from the log's first position";
    EXPECT_EQ(Position(kMonthly), (uint64_t(16) << 32) | File().header.stamp);
    EXPECT_EQ(T().RecordsRequested(), 0u) << "billing requests do not count against the record limit";
    Upload(kMonthly);
    EXPECT_EQ(RecordReads(), Positions(11, 20));
    Upload(kMonthly);
    EXPECT_EQ(RecordReads(), Positions(21, 24));
    EXPECT_EQ(Position(kMonthly), (uint64_t(30) << 32) | File().header.stamp);
    Upload(kMonthly);
    EXPECT_TRUE(RecordReads().empty());
}

TEST_F(BirchBillingLogTest, DailyFromItsUploadedRunningNumber)
{
    for (uint16_t n = 1; n <= 5; ++n) {
        meter_.WriteBilling(1, Billing(n, n));
    }
    Upload(kDaily);
    EXPECT_EQ(RecordReads(), Positions(52, 56)) << "numbers 1 to 5 at word 0 + 51 to 55";
    meter_.WriteBilling(1, Billing(6, 6));
    Upload(kDaily);
    EXPECT_TRUE(RecordReads().empty()) << "the header is fresh for an interval";
    // Steps past the refresh interval; without this the upload would still work from the old
    // header and miss number 6.
    clock_->Advance(120001);
    Upload(kDaily);
    EXPECT_EQ(RecordReads(), Positions(56, 56));
    EXPECT_EQ(Position(kDaily), (uint64_t(6) << 32) | File().header.stamp);
}

// With 31 written, the 24 records held run from 8 to 31, so number 17 moves from position 11 to
// 10. The batch read at positions 11 to 20 no longer matches its running numbers, so the position
// stays at 16 and the retry starts at position 10.
TEST_F(BirchBillingLogTest, ARecordWrittenBetweenTheHeaderReadsDiscardsTheBatch)
{
    Upload(kMonthly);
    RecordReads();
    // The check's header read sees number 31: the fetched records have moved.
    meter_.WriteBillingBeforeHeaderRead(1, 0, Billing(31, 31));
    Upload(kMonthly);
    EXPECT_EQ(RecordReads(), Positions(11, 20));
    EXPECT_EQ(Position(kMonthly), (uint64_t(16) << 32) | File().header.stamp) << "nothing recorded";
    Upload(kMonthly);
    EXPECT_EQ(RecordReads(), Positions(10, 19)) << "numbers 17 to 26 fetched again at their new positions";
    EXPECT_EQ(Position(kMonthly), (uint64_t(26) << 32) | File().header.stamp);
}

TEST_F(BirchBillingLogTest, IntervalLogConfigurationFailure)
{
    meter_.Header(4).end = 199;
    meter_.Header(4).later[2] = 5;
    meter_.Publish(4);
    Next();
    reportErrors_ = false;
    try {
        ReadAll(0x8100601, 40, 30);
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Billing log incorrect configuration detected");
    }
}

} // namespace
