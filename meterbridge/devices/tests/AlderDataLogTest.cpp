// The Alder data logs over the simulated meter: input validation, batches into the
// log buffer, the catch-up after an alarm, status answers and the record limit.
#include <gtest/gtest.h>

#include <string>

#include "AlderFixture.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/devices/LogBuffer.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::DateTime4;
using alder_testing::ExceptionCode;
using alder_testing::FileRead;
using alder_testing::Number;
using simmeter::PduRecord;
using XLKYR::AlderTranslator;

// The module of the first data log, with the log itself one above it. The modules of further logs
// follow at steps of 0x100.
constexpr uint32_t kModule = 0x8100000;
constexpr uint32_t kLog = 0x8100001;

// Simulates one data log: its header at 7000, its records in file 1, and its list of inputs in
// record 32700 of the same file.
class DataLogTest : public AlderFixture
{
protected:
    void SetUp() override
    {
        AddDataLog(kModule, 99);
        MapEntry(0x0A400001, "401100", 1);
        MapEntry(0x0A400002, "401102", 4, 2);
        MapEntry(0x0A400003, "403037", 0);
        Header(1, 12);
        // One address for each value register of a record. Input 1102 takes two registers, so a 0
        // follows it; the four words name three inputs.
        meter_.SetRecord(1, 32700, {1100, 1102, 0, 3037});
        for (uint16_t r = 1; r <= 40; ++r) {
            SetRecord(r);
        }
    }
    // Writes capacity, record length, readiness, count, first and last record, the interval and
    // the stamp. The count stays 600 whatever first and last are, which gives the remaining space
    // of 1000 - 600 in the status tests. A different stampMinute makes the log look restarted.
    void Header(uint16_t first, uint16_t last, uint16_t minutes = 15, uint16_t seconds = 0, uint16_t length = 8,
                uint16_t w5 = 0, uint16_t stampMinute = 0)
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = 1000;
        w[3] = length;
        w[4] = 1;
        w[5] = w5;
        w[6] = 600;
        w[7] = first;
        w[8] = last;
        w[14] = minutes;
        w[15] = seconds;
        const std::vector<uint16_t> stamp = DateTime4(2024, 1, 1, 0, stampMinute, 0);
        std::copy(stamp.begin(), stamp.end(), w.begin() + 16);
        meter_.SetWords(7000, w);
    }
    void SetRecord(uint16_t r)
    {
        // Four time words, then one value for 1100, two words for 1102 and 250 for 3037, eight
        // registers in all. The 700 in the time must not reach the stored time, which takes its
        // fraction from the 250 instead.
        std::vector<uint16_t> w = DateTime4(2024, 1, 1, 1, r % 60, 0, 700);
        w.insert(w.end(), {uint16_t(r), 0, uint16_t(r * 2), 250});
        meter_.SetRecord(1, r, w);
    }
    // Repeats read passes within the current transaction until one reports the end, and returns
    // its number or -1 after twenty. The caller runs Next() first when it wants a new transaction.
    int Method40(uint32_t handle = kLog)
    {
        for (int pass = 1; pass <= 20; ++pass) {
            try {
                if (ReadPass(handle, 40)) {
                    return pass;
                }
            } catch (const QOXmsg& error) {
                // Records which pass threw before the exception goes on, as the exception alone
                // would not tell.
                ADD_FAILURE() << "pass " << pass << ": " << error.Text();
                throw;
            }
        }
        return -1;
    }
    XLKYR::AlderDataLogState& Log() { return T().State().dataLogs[0]; }
    // Here the record number stands above bit 32 and the stamp below it, unlike the alarm log,
    // which shifts the record by 48. Position() >> 32 is thus the last uploaded record.
    uint64_t Position()
    {
        return LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, kLog, Log().dataLogTree);
    }
    // Times of the records the buffer holds, oldest first.
    std::vector<double> Times()
    {
        LogBuffer* buffer = LogBuffer::Instance();
        // The table is locked just for the lookup; the reference-counted pointer keeps the
        // recorder alive after the unlock. Without a recorder the result is empty.
        buffer->LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Alder", deviceId_, kLog, Log().dataLogTree);
        buffer->UnlockTable();
        std::vector<std::pair<uint32_t, double>> found;
        if (recorder) {
            for (const auto& slot : recorder->ring) {
                if (slot.used != 0) {
                    found.emplace_back(slot.position, slot.time);
                }
            }
        }
        // The slots of a ring need not lie in age order, so they are sorted by position.
        std::sort(found.begin(), found.end());
        std::vector<double> times;
        for (const auto& item : found) {
            times.push_back(item.second);
        }
        return times;
    }
    // Decodes the same time SetRecord() writes, without its milliseconds, so a test adds the
    // fraction it expects.
    static double RecordTime(uint16_t r)
    {
        double time = 0.0;
        XLKYR::CorvexTranslator::DecodeTimeWords(DateTime4(2024, 1, 1, 1, r % 60, 0).data(), 4, 45, time);
        return time;
    }
};

TEST_F(DataLogTest, TheInputsNeedTwoEqualReadsThenRecordsComeInBatches)
{
    EXPECT_EQ(Method40(), 9);
    const std::vector<PduRecord> pdus = TakeRequests();
    std::vector<PduRecord> lists;
    std::vector<PduRecord> records;
    for (const PduRecord& pdu : pdus) {
        // Function 20 reads file records; record 32700 tells the list of inputs from the logged
        // records.
        if (pdu.function == 20 && pdu.record == 32700) {
            lists.push_back(pdu);
        } else if (pdu.function == 20) {
            records.push_back(pdu);
        }
    }
    // The list is read a second time and must be the same before any record is decoded with it.
    EXPECT_EQ(lists, (std::vector<PduRecord>{FileRead(1, 32700, 4), FileRead(1, 32700, 4)}));
    // Twelve records wait, but the default batch is ten; the last two come in the next
    // transaction.
    ASSERT_EQ(records.size(), 10u);
    for (uint16_t i = 0; i < 10; ++i) {
        EXPECT_EQ(records[i], FileRead(1, uint16_t(i + 1), 8));
    }
    EXPECT_EQ(Position(), (uint64_t(10) << 32) | Log().header.stamp);
    EXPECT_EQ(Log().inputCount, 3u);

    Next();
    EXPECT_EQ(Method40(), 4) << "inputs stay valid: step 0, requests, processing, end";
    EXPECT_EQ(Position(), (uint64_t(12) << 32) | Log().header.stamp);
    const std::vector<double> times = Times();
    ASSERT_EQ(times.size(), 12u) << "no duplicates";
    EXPECT_DOUBLE_EQ(times[0], RecordTime(1) + 0.25) << "whole seconds, then the 403037 milliseconds";
    EXPECT_DOUBLE_EQ(times[11], RecordTime(12) + 0.25);

    Next();
    TakeRequests();
    Method40();
    for (const PduRecord& pdu : TakeRequests()) {
        EXPECT_NE(pdu.function, 20) << "caught up";
    }
}

TEST_F(DataLogTest, ANewStampRestartsAtTheStartRecord)
{
    Method40();
    Next();
    Method40();
    // Records 5 to 8 under a new stamp. The position still says 12 under the old one, and
    // continuing from it would skip them all.
    Header(5, 8, 15, 0, 8, 0, 1);
    // Just over a minute, so that the header is due to be read again and the new stamp is seen.
    clock_->Advance(60001);
    Next();
    TakeRequests();
    EXPECT_GT(Method40(), 0);
    std::vector<uint16_t> records;
    for (const PduRecord& pdu : TakeRequests()) {
        // The list of inputs may be read again for the new stamp, so it is kept out of the
        // comparison.
        if (pdu.function == 20 && pdu.record != 32700) {
            records.push_back(pdu.record);
        }
    }
    EXPECT_EQ(records, (std::vector<uint16_t>{5, 6, 7, 8}));
}

// A meter that stopped answering may have logged meanwhile, or restarted: the answer
// after the failure brings its header at once, not a refresh period later.
TEST_F(DataLogTest, AFailedExchangeHasTheHeaderReadAgainWithTheNextAnswer)
{
    Method40();
    Next();
    Method40();
    ASSERT_EQ(Position() >> 32, 12u);
    // The header's refresh is due: passes for the header, the step to the requests,
    // and the record requests, whose first goes unanswered.
    Header(1, 14);
    clock_->Advance(60001);
    Next();
    EXPECT_FALSE(ReadPass(kLog, 40));
    EXPECT_FALSE(ReadPass(kLog, 40));
    // Set after the two passes, so that the silence meets the record requests and not the header
    // read.
    meter_.script = {simmeter::MeterStep::Silence()};
    EXPECT_FALSE(ReadPass(kLog, 40));
    // Proves that the silence was used up here and cannot disturb the passes that follow.
    ASSERT_TRUE(meter_.script.empty());
    Next();
    Method40();
    EXPECT_EQ(Position() >> 32, 12u) << "record 13 did not come";

    // Meanwhile the meter logged two more; the manual clock does not move again.
    Header(1, 16);
    Next();
    EXPECT_GT(Method40(), 0);
    // With the clock standing still, records 15 and 16 can be known only if the header was read
    // again because of the failure.
    EXPECT_EQ(Position() >> 32, 16u);
}

// A record number, the window in use and the number that must follow. A start greater than the end
// means a window across the wrap, such as 31990 to 20.
struct NextCase
{
    uint32_t r;
    uint32_t start;
    uint32_t end;
    uint16_t next;
};

void PrintTo(const NextCase& c, std::ostream* os)
{
    *os << c.r << " in " << c.start << ".." << c.end;
}

class NextRecordTest : public ::testing::TestWithParam<NextCase>
{
};

TEST_P(NextRecordTest, StepsWithinTheRecordsInUse)
{
    EXPECT_EQ(AlderTranslator::NextRecordInRange(GetParam().r, GetParam().start, GetParam().end), GetParam().next);
}

// Within the window the number goes up by one, and 32000 goes to 1. The last record, or a number
// outside the window, leads back to the start: 9 in 5 to 9 gives 5, and so does 2. 0x80E8 is
// 33000, beyond the highest number.
INSTANTIATE_TEST_SUITE_P(Cases, NextRecordTest,
                         ::testing::Values(NextCase{32000, 31990, 20, 1}, NextCase{20, 31990, 20, 31990},
                                           NextCase{0x80E8, 31990, 20, 31990}, NextCase{31995, 31990, 20, 31996},
                                           NextCase{100, 31990, 20, 31990}, NextCase{32001, 5, 9, 5},
                                           NextCase{5, 5, 9, 6}, NextCase{9, 5, 9, 5}, NextCase{2, 5, 9, 5}),
                         [](const ::testing::TestParamInfo<NextCase>& info) {
                             // The three numbers together make each test name unique, for instance
                             // 32000In31990To20.
                             return std::to_string(info.param.r) + "In" + std::to_string(info.param.start) + "To" +
                                    std::to_string(info.param.end);
                         });

TEST(DataLogBatchTest, BatchesStayWithinFiveToAHundred)
{
    XLKYR::AlderDataLogState log;
    EXPECT_EQ(log.BatchSize(), 10u);
    // A shallow log brings the default of 10 down to the lower bound of 5.
    log.depth = 12;
    EXPECT_EQ(log.BatchSize(), 5u);
    log.depth = 1000;
    log.catchUp = 1;
    // The requested count replaces the default during a catch-up and is capped at 100. Once
    // catchUp is 0 the 50 still stored has no effect and the size is 10 again.
    log.requestedRecords = 500;
    EXPECT_EQ(log.BatchSize(), 100u);
    log.requestedRecords = 50;
    EXPECT_EQ(log.BatchSize(), 50u);
    log.catchUp = 0;
    EXPECT_EQ(log.BatchSize(), 10u);
}

// Word 5 is 1, and first and last are 0. Neither the list of inputs nor a record may be read,
// hence no function 20 at all, while the status registers still answer from the header.
TEST_F(DataLogTest, ALogNotReadyNeverRequestsRecords)
{
    Header(0, 0, 15, 0, 8, 1);
    Method40();
    Next();
    Method40();
    for (const PduRecord& pdu : TakeRequests()) {
        EXPECT_NE(pdu.function, 20);
    }
    EXPECT_EQ(Number(Invoke(kModule + 4, 21)), 1.0) << "upload complete when word 8 is 0";
    EXPECT_EQ(Number(Invoke(kModule + 3, 21)), 400.0) << "1000 - 600";
    EXPECT_EQ(Number(Invoke(kModule + 2, 21)), 0.0);
}

TEST_F(DataLogTest, StatusReadsRefreshTheHeadersAndAnswerNotAvailableBefore)
{
    // No header has been read yet, so the answer is exception 5. One pass with method 21 is enough
    // to change that.
    EXPECT_EQ(ExceptionCode(Invoke(kModule + 3, 21)), 5);
    EXPECT_TRUE(ReadPass(kModule + 3, 21));
    EXPECT_EQ(Number(Invoke(kModule + 3, 21)), 400.0);
    EXPECT_EQ(Number(Invoke(kModule + 4, 21)), 0.0);
}

TEST_F(DataLogTest, AFastLogCatchesUpAfterAnAlarm)
{
    // An interval of 30 seconds is below the default threshold of 60, which makes this a fast log.
    // Its inputs are validated, but its records stay in the meter until an alarm asks for them.
    Header(1, 30, 0, 30);
    Method40();
    Next();
    Method40();
    for (const PduRecord& pdu : TakeRequests()) {
        EXPECT_FALSE(pdu.function == 20 && pdu.record != 32700) << "a fast log waits for an alarm";
    }
    // Entries keep the record count in the high 16 bits and the log number, counted from 1, in the
    // low ones: 20 records of log 1, under alarm code 7.
    T().State().uploadOnEvent = std::make_unique<XLKYR::AlderDeviceState::UploadOnEventTable>();
    (*T().State().uploadOnEvent)[7].push_back((20u << 16) + 1);
    T().ApplyUploadOnEvent(7);
    // Five seconds between the header request and its reply.
    Next();
    // ReadPass() would send and answer in one go. Translating and running the transaction
    // separately lets the clock move between request and reply, and that delay counts in how many
    // old records are skipped.
    IRefPtr<XL::Transaction> sub = NewSub();
    EXPECT_FALSE(T().TranslateRead(kLog, 40, Void(), origin_, sub));
    clock_->Advance(5000);
    Run(sub);
    EXPECT_EQ(Log().catchUp, 1);
    // The newest record at the time of the alarm; the catch-up ends when the position gets there.
    EXPECT_EQ(Log().catchUpTarget, 30);
    EXPECT_EQ(Log().header.Word(7), 3) << "n = 2 oldest records skipped";
    TakeRequests();
    Method40();
    std::vector<uint16_t> records;
    for (const PduRecord& pdu : TakeRequests()) {
        if (pdu.function == 20 && pdu.record != 32700) {
            records.push_back(pdu.record);
        }
    }
    // Twenty records from 3 on end at 22, which leaves 23 to 30 for the transactions below.
    ASSERT_EQ(records.size(), 20u) << "the requested count widens the batch";
    EXPECT_EQ(records.front(), 3);
    EXPECT_EQ(records.back(), 22);
    Next();
    Method40();
    Next();
    Method40();
    EXPECT_EQ(Position() >> 32, 30u);
    EXPECT_EQ(Log().catchUp, 0) << "over at the target";
}

TEST_F(DataLogTest, AnIntervalOfZeroCatchesUpWithMarginOne)
{
    Header(1, 30, 0, 0);
    Method40();
    // Sets the request directly, without an alarm. Clearing the valid flag has the header read
    // again although the clock has not moved.
    Log().uploadRequested = 1;
    Log().header.valid = 0;
    Next();
    Method40();
    EXPECT_EQ(Log().catchUpTarget, 30);
    EXPECT_EQ(Log().header.Word(7), 2) << "margin 1, no division by the interval";
}

TEST_F(DataLogTest, AValueBeyondTheRecordIsNotAvailable)
{
    // Six registers leave two for values after the time. 1102 needs two of its own, and its second
    // would lie past the end of the record.
    Header(1, 2, 15, 0, 6);
    meter_.SetRecord(1, 32700, {1100, 1102});
    EXPECT_GT(Method40(), 0);
    EXPECT_EQ(Log().inputCount, 2u);
    EXPECT_EQ(Times().size(), 2u) << "recorded, with the second value not available";
}

TEST_F(DataLogTest, TheRecordLimitEndsUploadsForTheTranslatorObject)
{
    // The text of this register is the limit on uploaded records; the first batch reaches 5 at
    // once.
    AddRegister(0x8100085, 23, "5");
    Method40();
    EXPECT_TRUE(T().DataLogUploadDone());
    TakeRequests();
    // With the limit reached, a pass reports the end immediately and sends nothing to the meter.
    EXPECT_TRUE(ReadPass(kLog, 40));
    EXPECT_TRUE(TakeRequests().empty());
    // The limit holds until the next transaction, which starts with the flag cleared.
    Next();
    EXPECT_FALSE(T().DataLogUploadDone());
}

TEST_F(DataLogTest, EachLogTakesItsOwnSettingsFromTheTree)
{
    // One log with its setting texts and the numbers expected in its state. The log is counted
    // from 0, so log 3 has its module at kModule + 0x300.
    struct Case
    {
        uint32_t log;
        const char* batch; // null: no setting registers for the log
        const char* depth;
        const char* fast;
        uint32_t batchSize, logDepth, fastThreshold;
    };
    // Log 4 has no registers and must keep the defaults 10, 100 and 60, although its neighbour,
    // log 3, has settings. Log 15 checks the module offset at 0xF00.
    const Case cases[] = {
        {0, "20", "300", "90", 20, 300, 90},
        {3, "40", "600", "120", 40, 600, 120},
        {4, nullptr, nullptr, nullptr, 10, 100, 60},
        {15, "7", "50", "5", 7, 50, 5},
    };
    for (const Case& c : cases) {
        if (c.batch != nullptr) {
            const uint32_t module = kModule + 0x100 * c.log;
            AddRegister(module + 0x0C, 23, c.batch);
            AddRegister(module + 5, 23, c.depth);
            AddRegister(module + 0x0D, 23, c.fast);
        }
    }
    // A single pass on the first log must load the settings of all these logs.
    ReadPass(kLog, 40);
    for (const Case& c : cases) {
        const XLKYR::AlderDataLogState& log = T().State().dataLogs[c.log];
        EXPECT_EQ(log.batchSize, c.batchSize) << "log " << c.log;
        EXPECT_EQ(log.depth, c.logDepth) << "log " << c.log;
        EXPECT_EQ(log.fastThreshold, c.fastThreshold) << "log " << c.log;
    }
}

TEST_F(DataLogTest, AnExceptionReplyInvalidatesTheHeader)
{
    Method40();
    ASSERT_EQ(Log().header.valid, 1);
    // Takes record 11 away, the first one the second transaction asks for, so the meter answers
    // with an exception. The header must then count as out of date, since it promised a record
    // that is not there.
    meter_.SetRecord(1, 11, {});
    meter_.files.erase({1, 11});
    Next();
    Method40();
    EXPECT_EQ(Log().header.valid, 0);
}

TEST_F(DataLogTest, AnUnmappedInputClearsTheStampAndThrows)
{
    auto* entry = new ModbusInfo();
    // The entry names a handle other than the key it is stored under. Address 1104 is thus in the
    // map, but looking up its handle finds nothing.
    entry->KYRHandle = 0x0A4000FF;
    entry->ModbusAddress = "401104";
    TranslationMapWriter(map_).Insert(0x0A400009, entry);
    meter_.SetRecord(1, 32700, {1100, 1104, 0, 3037});
    try {
        for (int pass = 0; pass < 20; ++pass) {
            ReadPass(kLog, 40);
        }
        FAIL() << "no exception";
    } catch (const QOXmsg& error) {
        EXPECT_EQ(std::string(error.Text().View()),
                  "AlderTranslator::InsertDataLogResponse could not obtain KYR handle for address 1104. Retrying.");
    }
    // With the stamp and the flag cleared, the list of inputs has to be validated again before
    // records are decoded.
    EXPECT_EQ(Log().validatedStamp, 0u);
    EXPECT_EQ(Log().inputsValid, 0);
}

// Method 1000 gives the input handles of the module, 99 of them both before and after validation.
// Afterwards the log's own tree holds the mapped handles for the three listed inputs, and the
// places after them keep what the module had.
TEST_F(DataLogTest, InputHandlesComeFromTheDeviceTreeUntilTheInputsAreValid)
{
    PICType* before = Invoke(kModule, 1000);
    auto* handles = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(before);
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(handles->Count(), 99u);
    Method40();
    auto* after = dynamic_cast<PICStrucArray<ExtendedHandleType>*>(Invoke(kModule, 1000));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->Count(), 99u) << "96 inputs and 3";
    KYRObj* object = nullptr;
    ASSERT_TRUE(Log().dataLogTree->Find(kModule, object));
    auto* module = dynamic_cast<ModuleObj*>(object);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ((*module->inputs)[0].handle, 0x0A400001u);
    EXPECT_EQ((*module->inputs)[2].handle, 0x0A400003u);
    EXPECT_EQ((*module->inputs)[3].handle, 0x0A000004u) << "the module's own input beyond the list";
}

struct OverrideCase
{
    const char* name;
    const char* text;
    // 777 when the text asks for the latest record, -1 when it gives no usable start.
    int64_t v;
};

void PrintTo(const OverrideCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverrideTest : public ::testing::TestWithParam<OverrideCase>
{
};

TEST_P(OverrideTest, TheStartRecordOverrideReadsAWholeNumberOrLatest)
{
    EXPECT_EQ(AlderTranslator::StartRecordOverride(GetParam().text, 777), GetParam().v);
}

// "Latest" counts in either spelling. The whole text must be a number, so "150x" is refused rather
// than read as 150, and 99999999999 is refused because it does not fit into 32 bits.
INSTANTIATE_TEST_SUITE_P(Texts, OverrideTest,
                         ::testing::Values(OverrideCase{"Number", "150", 150}, OverrideCase{"Latest", "LATEST", 777},
                                           OverrideCase{"LatestMixed", "Latest", 777}, OverrideCase{"Other", "x", -1},
                                           OverrideCase{"Overflow", "99999999999", -1},
                                           OverrideCase{"NumberWithTail", "150x", -1}, OverrideCase{"Empty", "", -1}),
                         [](const ::testing::TestParamInfo<OverrideCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AddressListTest, AssignTellsEqualityAndAddressChecksTheIndex)
{
    XLKYR::ModbusAddressList a;
    XLKYR::ModbusAddressList b;
    // Assign() copies the other list and returns whether the two were equal before. That is why
    // the same call gives false and then true; the double read of the input list needs such an
    // answer.
    EXPECT_TRUE(a.Assign(b));
    b.Append(5);
    EXPECT_FALSE(a.Assign(b));
    EXPECT_TRUE(a.Assign(b));
    EXPECT_EQ(a.Address(0), 5);
    try {
        // Index 1 with one address is the first one out of range; it throws instead of returning a
        // value.
        a.Address(1);
        FAIL();
    } catch (const QOXmsg& error) {
        EXPECT_EQ(error.Text(), QOString("ModbusAddressList::Address index out bounds: 1; number of addresses: 1"));
    }
    // The list already holds one address, so 95 more fill it to 96. A full list refuses the next
    // with false and does not throw.
    for (int i = 1; i < 96; ++i) {
        EXPECT_TRUE(b.Append(uint16_t(i)));
    }
    EXPECT_FALSE(b.Append(1)) << "96 at most";
}

} // namespace
