// The Alder interval log over the simulated meter: setup, planning with wrap and
// reset, the record groups, status answers; and the extreme-value file.
#include <gtest/gtest.h>

#include "AlderFixture.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::DateTime4;
using alder_testing::ExceptionCode;
using alder_testing::FileRead;
using alder_testing::Number;
using alder_testing::Read;
using simmeter::PduRecord;
using XLKYR::AlderTranslator;

// Runs the interval log and the extreme-value reads through the translator against the simulated
// meter. The interval fixture loads a header at 7520 and a configuration at 3299, and the tests
// drive the log in passes: the first reads this setup, the second plans the records to fetch, and
// the next ones read them. The plan lives in the device state and the upload position in the log
// buffer, so both last beyond one transaction. Tests that set a stored position do it before the
// planning pass, because planning is where it is used.
constexpr uint32_t kLog = AlderTranslator::kIntervalLog;

// The three words of a "DATETIME3" time.
std::vector<uint16_t> DateTime3(int year, int month, int day, int hour, int minute, int second)
{
    // The short form is the long one without its last word, the milliseconds, so both share one
    // encoding.
    std::vector<uint16_t> words = DateTime4(year, month, day, hour, minute, second);
    words.pop_back();
    return words;
}

// Starts each test with a consistent setup: records 1 to 25, one for each of the 25 positions, and
// a configuration equal to the translator's own register list. A test then changes just the part
// it is about.
class IntervalTest : public AlderFixture
{
protected:
    void SetUp() override
    {
        AddDataLog(kLog - 1, 69);
        for (uint32_t i = 0; i < 25; ++i) {
            // A zero in the list is a position without a register, so there is no address to map
            // for it.
            if (AlderTranslator::kIntervalRegisters[i] != 0) {
                MapEntry(0x0A100000 + i, XLKYR::HoldingRegisterAddress(AlderTranslator::kIntervalRegisters[i]).Data());
            }
        }
        Header(1, 25, DateTime4(2024, 1, 1, 0, 0, 0));
        Configuration(
            25, std::vector<uint16_t>(AlderTranslator::kIntervalRegisters, AlderTranslator::kIntervalRegisters + 25));
    }
    // Words 7 and 8 bound the records the meter holds, word 3 is the record length and words 16 to
    // 19 are the stamp that tells one filling of the file from another. The stamp needs at least
    // four words.
    void Header(uint16_t first, uint16_t last, const std::vector<uint16_t>& stamp, uint16_t length = 16)
    {
        std::vector<uint16_t> words(20, 0);
        words[2] = 50;
        words[3] = length;
        words[4] = 1;
        words[6] = 25;
        words[7] = first;
        words[8] = last;
        for (size_t i = 0; i < 4; ++i) {
            words[16 + i] = stamp[i];
        }
        meter_.SetWords(7520, words);
    }
    // The block is 27 words, two leading words and 25 registers, which is the size the translator
    // requests at 3299. A shorter register list is filled with zeros.
    void Configuration(uint16_t count, const std::vector<uint16_t>& registers)
    {
        std::vector<uint16_t> words = {count, 7};
        words.insert(words.end(), registers.begin(), registers.end());
        words.resize(27, 0);
        meter_.SetWords(3299, words);
    }
    // Record r holding the position's register with raw words 5, 10, 15.
    void Record(uint16_t r, uint16_t reg, const std::vector<uint16_t>& time, uint16_t base)
    {
        // Word 0 is the register, words 1 to 3 the time, and the values sit at 5, 10 and 15. With
        // base 30 they are 30, 31 and 32. Word 15 is the last one, so a record must be 16 words
        // long to hold all three.
        std::vector<uint16_t> words(16, 0);
        words[0] = reg;
        for (size_t i = 0; i < 3; ++i) {
            words[1 + i] = time[i];
        }
        words[5] = base;
        words[10] = uint16_t(base + 1);
        words[15] = uint16_t(base + 2);
        meter_.SetRecord(27, r, words);
    }
    // The records 1 to 25 of one time: positions in order.
    void OneGroup(uint16_t first = 1)
    {
        // All 25 records carry the same time, which makes them one group. The base of 10 * i keeps
        // the values of different positions apart: position 3 holds 30 to 32, position 4 holds 40
        // to 42.
        for (uint16_t i = 0; i < 25; ++i) {
            Record(uint16_t(first + i), AlderTranslator::kIntervalRegisters[i], DateTime3(2024, 1, 1, 0, 15, 0),
                   uint16_t(10 * i));
        }
    }
    // One method-40 read as the core asks it: passes until true, at most 10.
    int Method40()
    {
        // The limit turns a read that does not finish into a result of -1 and a failed expectation
        // instead of an endless loop.
        for (int pass = 1; pass <= 10; ++pass) {
            if (ReadPass(kLog, 40)) {
                return pass;
            }
        }
        return -1;
    }
    // The position packs two numbers: the last uploaded record in the upper 32 bits and the header
    // stamp it belongs to in the lower 32.
    uint64_t Position() { return LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, kLog, tree_); }
    XLKYR::AlderIntervalLogState& Log() { return T().State().interval; }
};

// The 25 records go out as 10, 10 and 5 over three transactions. The stored position stays 0 until
// the whole group is in, so a partly read group does not count as uploaded.
TEST_F(IntervalTest, AGroupIsUploadedTenRecordsPerRead)
{
    OneGroup();
    EXPECT_EQ(Method40(), 3);
    std::vector<PduRecord> pdus = TakeRequests();
    ASSERT_EQ(pdus.size(), 12u);
    EXPECT_EQ(pdus[0], Read(7520, 20)) << "setup first: never read counts as due";
    EXPECT_EQ(pdus[1], Read(3299, 27));
    for (uint16_t i = 0; i < 10; ++i) {
        EXPECT_EQ(pdus[2 + i], FileRead(27, uint16_t(1 + i), 16));
    }
    Next();
    EXPECT_EQ(Method40(), 1) << "the upload goes on in the next transaction";
    EXPECT_EQ(TakeRequests().size(), 10u);
    EXPECT_EQ(Position(), 0u);
    Next();
    EXPECT_EQ(Method40(), 1);
    EXPECT_EQ(TakeRequests().size(), 5u);
    EXPECT_EQ(Position(), (uint64_t(25) << 32) | Log().header.stamp);
    EXPECT_TRUE(Log().pending.empty());
    EXPECT_TRUE(Log().groups.empty());
    Next();
    EXPECT_EQ(Method40(), 2) << "nothing pending: done, then a new check";
    EXPECT_TRUE(TakeRequests().empty());
}

// Three calls fetch the group and the fourth finds nothing pending. From then on a check sends no
// requests, and the status handles answer in groups of 25 records instead of single records.
TEST_F(IntervalTest, CaughtUpThereIsNothingToPlan)
{
    OneGroup();
    Method40();
    Next();
    Method40();
    Next();
    Method40();
    Next();
    Method40();
    TakeRequests();
    EXPECT_EQ(Method40(), 2);
    EXPECT_TRUE(TakeRequests().empty());
    EXPECT_EQ(Log().lastRecord, 25);
    EXPECT_EQ(Number(Invoke(0x08101104, 21)), 1.0);
    EXPECT_EQ(Number(Invoke(0x08101109, 21)), 2.0) << "50 / 25";
    EXPECT_EQ(Number(Invoke(0x08101103, 21)), 1.0) << "(50 - 25) / 25";
    EXPECT_EQ(Number(Invoke(0x08101102, 21)), 0.0);
}

// The file runs from 31990 through 32000 and on to 14. With 31999 stored as uploaded, the plan is
// 32000 and then 1 to 14, which is 15 records.
TEST_F(IntervalTest, RecordNumbersWrapFrom32000To1)
{
    Header(31990, 14, DateTime4(2024, 1, 1, 0, 0, 0));
    ReadPass(kLog, 40);
    const uint32_t stamp = Log().header.stamp;
    // Set after the first pass because the lower half must equal the stamp just read from the
    // header. With another stamp the position would count as belonging to an earlier filling.
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, kLog, tree_, (uint64_t(31999) << 32) | stamp);
    ReadPass(kLog, 40);
    std::vector<uint32_t> expected = {32000};
    for (uint32_t r = 1; r <= 14; ++r) {
        expected.push_back(r);
    }
    EXPECT_EQ(Log().pending, expected);
}

// The stored stamp 12345 is not the header's, so record 20 says nothing about the present file and
// the plan covers all of 5 to 8.
TEST_F(IntervalTest, AResetStampRestartsAtTheFirstRecord)
{
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, kLog, tree_, (uint64_t(20) << 32) | 12345);
    Header(5, 8, DateTime4(2024, 1, 1, 0, 0, 0));
    ReadPass(kLog, 40);
    ReadPass(kLog, 40);
    EXPECT_EQ(Log().pending, (std::vector<uint32_t>{5, 6, 7, 8}));
}

TEST_F(IntervalTest, AStoredPositionOutsideTheRangeRestartsAtTheFirstRecord)
{
    ReadPass(kLog, 40);
    // The stamp matches here, so what rules the position out is record 30 lying outside 1 to 25.
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, kLog, tree_,
                                             (uint64_t(30) << 32) | Log().header.stamp);
    ReadPass(kLog, 40);
    ASSERT_FALSE(Log().pending.empty());
    EXPECT_EQ(Log().pending.front(), 1u);
}

// A zero from the meter in place of a listed register is tolerated, but a different register is
// not: 1999 at position 4 clears the acceptance and nothing is planned.
TEST_F(IntervalTest, ZerosWhereTheListHasRegistersAreAccepted)
{
    std::vector<uint16_t> registers(AlderTranslator::kIntervalRegisters, AlderTranslator::kIntervalRegisters + 25);
    registers[3] = 0;
    registers[20] = 0;
    Configuration(25, registers);
    ReadPass(kLog, 40);
    EXPECT_EQ(Log().accepted, 1);
    registers[4] = 1999;
    Configuration(25, registers);
    // One millisecond past the five minutes makes the setup due again. Without it the changed
    // configuration would not be read.
    clock_->Advance(300001);
    Next();
    ReadPass(kLog, 40);
    ReadPass(kLog, 40);
    EXPECT_EQ(Log().accepted, 0);
    EXPECT_EQ(Log().step, 3u) << "nothing planned";
    EXPECT_TRUE(Log().pending.empty());
}

// The status handles share one setup, so whichever asks first pays for the two reads. The limit is
// exclusive: at an age of exactly 300000 ms the setup still serves, at 300001 it is read again.
TEST_F(IntervalTest, TheSetupIsReadAgainOnlyAfterFiveMinutes)
{
    EXPECT_TRUE(ReadPass(0x08101103, 21));
    EXPECT_EQ(TakeRequests().size(), 2u);
    Next();
    EXPECT_TRUE(ReadPass(0x08101103, 21));
    EXPECT_TRUE(TakeRequests().empty());
    clock_->Advance(300000);
    EXPECT_TRUE(ReadPass(0x08101109, 21));
    EXPECT_TRUE(TakeRequests().empty());
    clock_->Advance(1);
    EXPECT_TRUE(ReadPass(0x08101101, 21));
    EXPECT_EQ(TakeRequests().size(), 2u);
}

// The status answers divide by the configured count, so zero leaves them without a value. A count
// of 26 is cut to 25, which still gives 50 / 25 = 2, but the configuration is not accepted for
// planning.
TEST_F(IntervalTest, ACountOfZeroAnswersNotAvailableAndOneAbove25IsClamped)
{
    Configuration(0, {});
    ReadPass(0x08101102, 21);
    for (uint32_t handle : {0x08101102u, 0x08101103u, 0x08101104u, 0x08101109u}) {
        EXPECT_EQ(ExceptionCode(Invoke(handle, 21)), 5) << std::hex << handle;
    }
    std::vector<uint16_t> registers(AlderTranslator::kIntervalRegisters, AlderTranslator::kIntervalRegisters + 25);
    Configuration(26, registers);
    clock_->Advance(300001);
    Next();
    ReadPass(0x08101102, 21);
    EXPECT_EQ(Log().count, 25u);
    EXPECT_EQ(Log().accepted, 0);
    EXPECT_EQ(Number(Invoke(0x08101109, 21)), 2.0);
}

TEST_F(IntervalTest, ABadRecordReplyDropsThePlan)
{
    OneGroup();
    ReadPass(kLog, 40);
    ReadPass(kLog, 40);
    // Shows that a full plan existed, so the empty one below comes from the bad reply.
    ASSERT_EQ(Log().pending.size(), 25u);
    meter_.script.push_back(simmeter::MeterStep::ExceptionCode(2));
    ReadPass(kLog, 40);
    EXPECT_TRUE(Log().pending.empty());
    EXPECT_TRUE(Log().groups.empty());
}

// A length of 15 covers words 0 to 14 and leaves out word 15, the third value. The records
// themselves are good, so the length alone stops the planning.
TEST_F(IntervalTest, AHeaderRecordLengthBelowTheDecodedWordsPlansNothing)
{
    Header(1, 25, DateTime4(2024, 1, 1, 0, 0, 0), 15);
    OneGroup();
    ReadPass(kLog, 40);
    ReadPass(kLog, 40);
    EXPECT_EQ(Log().step, 3u);
    EXPECT_TRUE(Log().pending.empty());
}

// ---------------------------------------------------------------------------------------
// Extreme values

class ExtremeTest : public AlderFixture
{
protected:
    // Both handles carry quantity 5 in their third byte. That selects record 6 of file 28, one
    // above the quantity, and register 401105 for the value's format.
    static constexpr uint32_t kFirst = 0x09F00501;
    static constexpr uint32_t kSecond = 0x09E00501;

    // The record is two halves of five words, each a four-word time and then a value: words 0 to 4
    // belong to kFirst and words 5 to 9 to kSecond.
    void SetUp() override
    {
        AddRegister(kFirst);
        AddRegister(kSecond);
        MapEntry(0x0A200000, "401105", 1);
        std::vector<uint16_t> words = DateTime4(2024, 1, 1, 0, 0, 0);
        words.push_back(0xFFFF);
        const std::vector<uint16_t> later = DateTime4(2024, 1, 2, 3, 4, 5);
        words.insert(words.end(), later.begin(), later.end());
        words.push_back(12);
        meter_.SetRecord(28, 6, words);
    }
};

TEST_F(ExtremeTest, TheHalvesAnswerTheirValuesAndTimes)
{
    EXPECT_TRUE(ReadPass(kFirst, 21));
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{FileRead(28, 6, 10)}));
    double time = 0.0;
    ASSERT_TRUE(XLKYR::CorvexTranslator::DecodeTimeWords(DateTime4(2024, 1, 1, 0, 0, 0).data(), 4, 45, time));
    EXPECT_EQ(Number(Invoke(kFirst, 21)), -1.0) << "0xFFFF in the signed format of 401105";
    EXPECT_EQ(Number(Invoke(kFirst, 20)), time);
    EXPECT_EQ(Number(Invoke(kSecond, 21)), 12.0);
    // The second half lies one day, 3 hours, 4 minutes and 5 seconds later, 97445 seconds in all.
    EXPECT_EQ(Number(Invoke(kSecond, 20)), time + 86400 + 3 * 3600 + 4 * 60 + 5);
}

// The first answer comes before any read. The second comes after record 7 was read, yet without a
// map entry the format of the value is unknown.
TEST_F(ExtremeTest, NotReceivedOrUnmappedAnswersNotAvailable)
{
    EXPECT_EQ(ExceptionCode(Invoke(kFirst, 21)), 5);
    AddRegister(0x09F00601);
    meter_.SetRecord(28, 7, std::vector<uint16_t>(10, 3));
    ReadPass(0x09F00601, 21);
    EXPECT_EQ(ExceptionCode(Invoke(0x09F00601, 21)), 5) << "no map entry for 401106";
}

// One record read serves both halves and both methods within a translator object. The next object
// starts with an empty table and asks the meter again, so values do not carry over between
// transactions.
TEST_F(ExtremeTest, TheTableIsEmptiedOncePerTranslatorObject)
{
    ReadPass(kFirst, 21);
    ReadPass(kSecond, 20);
    EXPECT_EQ(TakeRequests().size(), 1u);
    Next();
    ReadPass(kSecond, 20);
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{FileRead(28, 6, 10)}));
}

} // namespace
