// The Alder alarm and SER logs into the event log 0x1000 over the simulated meter:
// cycles, record windows, priorities, texts, status answers and labels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The stamp the alarm header carries in its words 16 to 18, high word first: 0, 1 and 2 give
// 0x10002. Its top 16 bits must stay zero, because Id() adds the record number there.
constexpr uint64_t kStamp = (uint64_t(0) << 32) | (uint64_t(1) << 16) | 2;

// Builds an upload position from the stamp in the low 48 bits and the record number above them:
// Id(kStamp, 3) is 0x0003000000010002. A changed stamp therefore makes a different position even
// for the same record number.
uint64_t Id(uint64_t stamp, uint32_t r)
{
    return stamp + (uint64_t(r) << 48);
}

// Puts an alarm header at 7500 and a SER header at 7600, close enough for one read of 120
// registers to bring both. Tests rewrite a header or a record and then run cycles against it.
class AlarmTest : public AlderFixture
{
protected:
    // Both logs start with a count of 0, so a test sees just the records it sets up itself. The
    // SER size 0x8000 marks that log as not available, and no SER records are requested for it.
    void SetUp() override
    {
        AddEventLog();
        AlarmHeader(0, 0, 0);
        SerHeader(0x8000, 0, 0, 0);
    }
    // Writes the 20 header words: capacity in 2, record size in 3, mode in 4, then count, oldest
    // and newest record in 6 to 8. Oldest and newest bound the window of records to read, and
    // nothing here checks that they agree with the count.
    void AlarmHeader(uint16_t count, uint16_t oldest, uint16_t newest, uint16_t size = 16, uint64_t stamp = kStamp)
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = 500;
        w[3] = size;
        w[4] = 1;
        w[6] = count;
        w[7] = oldest;
        w[8] = newest;
        // The casts cut the stamp into three 16-bit words, so anything above bit 47 would be lost.
        w[16] = uint16_t(stamp >> 32);
        w[17] = uint16_t(stamp >> 16);
        w[18] = uint16_t(stamp);
        meter_.SetWords(7500, w);
    }
    // The layout is that of the alarm header. With words 16 and 17 left at 0, the 9 in word 18
    // makes the whole SER stamp 9, which the SER test needs for its expected keys.
    void SerHeader(uint16_t size, uint16_t count, uint16_t oldest, uint16_t newest, uint16_t recordSize = 10)
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = size;
        w[3] = recordSize;
        w[4] = 1;
        w[6] = count;
        w[7] = oldest;
        w[8] = newest;
        w[18] = 9;
        meter_.SetWords(7600, w);
    }
    // Stores record r in file 26 as 16 registers, the smallest size the header check accepts. The
    // default raw value 0x8000 stands for no value and gives an event with an empty value text.
    void Alarm(uint16_t r, uint16_t code, uint16_t type, uint16_t raw = 0x8000, uint16_t number = 0, uint16_t w10 = 0,
               uint16_t w12 = 0, uint16_t w2 = 0)
    {
        std::vector<uint16_t> w(16, 0);
        w[0] = code;
        w[1] = number;
        w[2] = w2;
        w[3] = type;
        w[4] = raw;
        // The second follows the record number, so neighbouring records have different times. The
        // four time words fill 5 to 8 and leave words 10 and 12 free for the arguments.
        const std::vector<uint16_t> time = DateTime4(2024, 1, 1, 0, 0, r % 60);
        std::copy(time.begin(), time.end(), w.begin() + 5);
        w[10] = w10;
        w[12] = w12;
        meter_.SetRecord(26, r, w);
    }
    // Runs one upload in a new transaction: passes repeat until one reports that nothing more is
    // to be read. Returns the number of that pass, or -1 after ten, so a cycle that never ends
    // fails the test instead of hanging it. Exceptions go through to the caller.
    int Cycle()
    {
        Next();
        for (int pass = 1; pass <= 10; ++pass) {
            if (ReadPass(0x1000, 40)) {
                return pass;
            }
        }
        return -1;
    }
    // The position stored for the alarm log, comparable with Id(); it is 0 while nothing has been
    // uploaded.
    uint64_t Position() { return LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, 0x1000, tree_); }
};

TEST_F(AlarmTest, TenRecordsComeThreePerCycleOldestFirst)
{
    for (uint16_t r = 1; r <= 10; ++r) {
        Alarm(r, 0, 0x0300);
    }
    AlarmHeader(10, 1, 10);
    // Three records a cycle bring the position to 3, 6 and 9, and the fourth cycle has just record
    // 10 left.
    const uint32_t last[] = {3, 6, 9, 10};
    for (uint32_t cycle = 0; cycle < 4; ++cycle) {
        EXPECT_EQ(Cycle(), 3) << "no setup reads for code 0";
        EXPECT_EQ(Position(), Id(kStamp, last[cycle])) << cycle;
    }
    EXPECT_EQ(Events().size(), 10u);
    // Drops the requests of the first four cycles, so that the comparison below covers the fifth
    // one alone.
    TakeRequests();
    EXPECT_EQ(Cycle(), 3);
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(7500, 120)}))
        << "caught up: no record reads; both headers in one read";
    EXPECT_EQ(Events().size(), 10u) << "no duplicates";
}

TEST_F(AlarmTest, TheRequestTraceOfOneCycle)
{
    Alarm(4, 7, 0x0101);
    Alarm(5, 0, 0x0300);
    AlarmHeader(2, 4, 5);
    // The setup word of an alarm code lies at 10282 + 20 * code, here 10422, the address expected
    // at the end of the trace. In 0x0102 the low byte 2 is the class, and the high byte must not
    // count.
    meter_.Set(10282 + 20 * 7, 0x0102);
    // One pass more than for records with code 0, because the setup word of code 7 is read after
    // the records.
    EXPECT_EQ(Cycle(), 4);
    EXPECT_EQ(TakeRequests(),
              (std::vector<PduRecord>{Read(7500, 120), FileRead(26, 4, 16), FileRead(26, 5, 16), Read(10422, 1)}));
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].priority, 128u) << "class 2 from the masked low byte";
    EXPECT_EQ(events[1].priority, 0u);
}

// Record numbers run from 1 to 32000 and then start again at 1, so a window may have an oldest
// number greater than its newest. A single pass is enough here, as the list of records is built
// from the header reply.
TEST_F(AlarmTest, RecordNumbersWrap)
{
    AlarmHeader(5, 31999, 2);
    ReadPass(0x1000, 40);
    ASSERT_TRUE(T().EventState());
    EXPECT_EQ(T().EventState()->alarmRecords, (std::vector<uint16_t>{31999, 32000, 1}));
    // Acts as if record 31999 had been uploaded; the next window has to begin one later and cross
    // the wrap.
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, 0x1000, tree_, Id(kStamp, 31999));
    Next();
    ReadPass(0x1000, 40);
    EXPECT_EQ(T().EventState()->alarmRecords, (std::vector<uint16_t>{32000, 1, 2}));
}

TEST_F(AlarmTest, AStoredNumberOutsideTheRangeOrAnotherStampRestartsAtTheOldest)
{
    AlarmHeader(5, 20, 24);
    // Record 3 lies outside 20 to 24 under the right stamp. The second case below is the reverse:
    // 21 is in the window, but the stamp is one off.
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, 0x1000, tree_, Id(kStamp, 3));
    ReadPass(0x1000, 40);
    EXPECT_EQ(T().EventState()->alarmRecords, (std::vector<uint16_t>{20, 21, 22}));
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, 0x1000, tree_, Id(kStamp + 1, 21));
    Next();
    ReadPass(0x1000, 40);
    EXPECT_EQ(T().EventState()->alarmRecords, (std::vector<uint16_t>{20, 21, 22}));
    // A position equal to the newest record under the right stamp leaves nothing to request.
    LogBuffer::Instance()->SetUploadPosition("Alder", deviceId_, 0x1000, tree_, Id(kStamp, 24));
    Next();
    ReadPass(0x1000, 40);
    EXPECT_TRUE(T().EventState()->alarmRecords.empty()) << "caught up";
}

// A header the translator must refuse, with the exact text of the exception it throws.
struct HeaderFault
{
    const char* name;
    uint16_t count;
    uint16_t size;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const HeaderFault& c, std::ostream* os)
{
    *os << c.name;
}

class AlarmHeaderTest : public AlarmTest, public ::testing::WithParamInterface<HeaderFault>
{
};

TEST_P(AlarmHeaderTest, ABadHeaderThrowsItsText)
{
    AlarmHeader(GetParam().count, 1, 2, GetParam().size);
    // Caught by hand because the text is compared as well as the type. FAIL() covers the case that
    // nothing is thrown.
    try {
        ReadPass(0x1000, 40);
        FAIL() << "no exception";
    } catch (const QOXmsg& error) {
        EXPECT_EQ(std::string(error.Text().View()), GetParam().text);
    }
    // A refused header must not leave record numbers behind for a later pass to request.
    EXPECT_TRUE(T().EventState()->alarmRecords.empty());
}

// Both values lie just past their limit: 32001 is one more than the highest record number, and 15
// is one register short of 16. The lambda turns the names into test names, so they must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Faults, AlarmHeaderTest,
    ::testing::Values(HeaderFault{"HighCount", 32001, 16, "Unexpected high count of alarm records"},
                      HeaderFault{"SmallRecord", 3, 15,
                                  "Unexpected small alarm record size 15. Expected at least 16 registers."}),
    [](const ::testing::TestParamInfo<HeaderFault>& info) { return std::string(info.param.name); });

// Classes 1, 2 and 3 give the priorities 200, 128 and 64. The six records need two cycles, since a
// cycle takes three.
TEST_F(AlarmTest, PrioritiesByClassAndForDiagnostics)
{
    Alarm(1, 1, 0x0101);
    Alarm(2, 2, 0x0101);
    Alarm(3, 3, 0x0101);
    AlarmHeader(3, 1, 3);
    meter_.Set(10282 + 20 * 1, 1);
    meter_.Set(10282 + 20 * 2, 0xFF02);
    meter_.Set(10282 + 20 * 3, 3);
    Cycle();
    Alarm(4, 186, 0x0101);
    Alarm(5, 9, 0x0500, 7);
    Alarm(6, 0x8000, 0x0101);
    AlarmHeader(6, 1, 6);
    // Class 1 would give code 9 the priority 200; the expected 64 shows that a diagnostic record
    // does not take its priority from the setup word.
    meter_.Set(10282 + 20 * 9, 1);
    Cycle();
    const auto events = Events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].priority, 200u);
    EXPECT_EQ(events[1].priority, 128u);
    EXPECT_EQ(events[2].priority, 64u);
    EXPECT_EQ(events[3].priority, 0u) << "code 186 has no setup";
    EXPECT_EQ(events[4].priority, 64u) << "a diagnostic record";
    EXPECT_EQ(events[4].text, "Diagnostic record - EN50160 - Summary bit-at least one EN50160 evaluation has failed");
    EXPECT_EQ(events[4].alarm, 3.0);
    EXPECT_EQ(events[4].cause, double(0xABB));
    EXPECT_EQ(events[5].alarm, 0.0) << "alarm code 0x8000";
}

// The position may move only after the events are in the buffer; otherwise the record of a failed
// append would never be asked for again.
TEST_F(AlarmTest, AFailedAppendLeavesThePosition)
{
    // The object under this handle is taken out first, and the replacement has a depth text that
    // is no number, which makes the append throw. The test changes the text through its own
    // pointer after the insert, so the list must hold this very object.
    list_->Remove(0x0F40002);
    auto* depth = new BoundedObj(0x0F40002, 24, 0x0F40000, " Depth");
    depth->SetValueText(new QOString("none"));
    list_->Insert(0x0F40002, depth);
    Alarm(1, 0, 0x0300);
    AlarmHeader(1, 1, 1);
    EXPECT_THROW(Cycle(), QOXmsg);
    depth->SetValueText(new QOString("500u"));
    EXPECT_EQ(Position(), 0u);
}

TEST_F(AlarmTest, ACodeFromTheTriggerRangeIsSkippedAndAlarmsTriggerDataLogs)
{
    const std::string path(XLKYR::AlderDeviceState::UploadOnEventPath(deviceId_).Data());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Alarm code 7 asks for 40 records of log 2. Logs count from 1 in the file and from 0 in
    // dataLogs, hence index 1 below. The temporary stream closes at the end of the statement, so
    // the file is complete before the cycle reads it.
    std::ofstream(path) << "AlarmPosition 7 Log 2 UploadRecords 40\n";
    Alarm(1, 178, 0x0101);
    Alarm(2, 7, 0x0101);
    AlarmHeader(2, 1, 2);
    Cycle();
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(T().State().dataLogs[1].uploadRequested, 1);
    EXPECT_EQ(T().State().dataLogs[1].requestedRecords, 40u);
    // Leaves no table behind for a later test with the same path. The checks above are EXPECTs, so
    // a failing one still lets this line run; an ASSERT would return before it.
    std::filesystem::remove(path);
}

// One alarm record and the event expected from it. The fields from code to w2 go into Alarm(), the
// rest are compared.
struct RecordCase
{
    const char* name;
    uint16_t code;
    uint16_t type;
    uint16_t raw;
    // What it selects depends on the record type: a register address (1234), an input, a relay or
    // a data log.
    uint16_t number;
    uint16_t w10;
    uint16_t w12;
    uint16_t w2;
    std::string text;
    // For ordinary types this joins the low digits of the two type bytes: 0x0201 gives 0x21 and
    // 0x0550 gives 0x50. Transients (0x0B) and waveshapes (0x0D) have the codes 9 and 6 of their
    // own.
    uint32_t typeCode;
    // A handle derived from number, or from the high byte of w2 for byte codes. Input 66 gives 66
    // + 0xA6D, while input 67 is out of range and falls back to code + 0x9C3, as does a register
    // without a map entry. Data log 13 gives 2612, log 16 gives 2615.
    uint32_t cause;
    // Normally code + 0x67F, so code 200 gives 1863. Startup and diagnostic records give 3, and so
    // does a reinitializing record with code 200, but not one with code 110.
    uint32_t alarm;
    // Empty for raw 0x8000. A register value is signed, so 0xFFFE reads "-2", but an input keeps
    // 40000 as it is.
    std::string value;
};

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class AlarmRecordTest : public AlarmTest, public ::testing::WithParamInterface<RecordCase>
{
};

TEST_P(AlarmRecordTest, TheRecordBecomesItsEvent)
{
    const RecordCase& c = GetParam();
    // Register 1234 is known to the map as "401234"; the two cases with that number get this
    // handle as their cause, and 999 finds none.
    MapEntry(0x0A300000, "401234", 1);
    Alarm(1, c.code, c.type, c.raw, c.number, c.w10, c.w12, c.w2);
    AlarmHeader(1, 1, 1);
    Cycle();
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, c.text);
    EXPECT_EQ(events[0].type, c.typeCode);
    EXPECT_EQ(events[0].cause, double(c.cause));
    EXPECT_EQ(events[0].alarm, double(c.alarm));
    EXPECT_EQ(events[0].value, c.value);
}

// The high digit of the low type byte selects direction and confidence: 7 is downstream with low
// confidence, A downstream and 5 upstream with very high confidence, and B adds nothing. The
// suffixes from w10 and w12 appear on an active record, not on an inactive one with the same
// words.
INSTANTIATE_TEST_SUITE_P(
    Records, AlarmRecordTest,
    ::testing::Values(
        RecordCase{"TransientSubNumber", 190, 0x310B, 0x8000, 0, 0, 0, 0, "Transient Detected", 9, 0xAB7 + 3,
                   190 + 0x67F, ""},
        RecordCase{"WaveshapeSubNumber", 190, 0x110D, 0x8000, 1, 0, 0, 0, "Waveshape", 6, 0xAAF + 1, 190 + 0x67F, ""},
        RecordCase{"WaveshapeFour", 190, 0x010D, 0x8000, 4, 0, 0, 0, "Waveshape", 6, 0xAB7, 190 + 0x67F, ""},
        RecordCase{"UnknownWithDirection", 190, 0x0071, 0x8000, 0, 0, 0, 0,
                   "Unknown event entry type - Downstream - Low Confidence", 1, 0, 190 + 0x67F, ""},
        RecordCase{"ActiveWithSuffixes", 200, 0x0101, 5, 1234, 0x1000, 0x1000, 0, "Active - WFC - 100ms", 0x11,
                   0x0A300000, 200 + 0x67F, "5"},
        RecordCase{"InactiveWithoutSuffixes", 200, 0x0201, 0xFFFE, 1234, 0x1000, 0x1000, 0, "Inactive", 0x21,
                   0x0A300000, 200 + 0x67F, "-2"},
        RecordCase{"UnmappedRegister", 200, 0x0102, 5, 999, 0, 0, 0, "Active", 0x12, 200 + 0x9C3, 200 + 0x67F, "5"},
        RecordCase{"UnknownDiagnostic", 200, 0x0500, 25, 0, 0, 0, 0,
                   "Diagnostic record - Unknown diagnostic error code.", 0x50, 0xABB, 3, "25"},
        RecordCase{"ByteCode", 200, 0x0105, 0x8000, 0, 0, 0, 0x3400, "Active", 0x15, 0x34 + 0xA36, 200 + 0x67F, ""},
        RecordCase{"OtherByteCode", 200, 0x0205, 0x8000, 0, 0, 0, 0x3600, "Inactive", 0x25, 0, 200 + 0x67F, ""},
        RecordCase{"Input", 200, 0x0106, 40000, 66, 0, 0, 0, "Active", 0x16, 66 + 0xA6D, 200 + 0x67F, "40000"},
        RecordCase{"InputOutOfRange", 200, 0x0206, 1, 67, 0, 0, 0, "Inactive", 0x26, 200 + 0x9C3, 200 + 0x67F, "1"},
        RecordCase{"Relay", 200, 0x0107, 0x8000, 5, 0, 0, 0, "Active", 0x17, 5 + 0xA63, 200 + 0x67F, ""},
        RecordCase{"OtherRelay", 200, 0x0207, 0x8000, 6, 0, 0, 0, "Inactive", 0x27, 0xA69, 200 + 0x67F, ""},
        RecordCase{"DisturbanceDataLog", 200, 0x0108, 0x8000, 13, 0, 0, 0, "Disturbance Start", 0x18, 2612, 200 + 0x67F,
                   ""},
        RecordCase{"DisturbanceEnd", 200, 0x0209, 0x8000, 16, 0, 0, 0, "Disturbance End", 0x29, 2615, 200 + 0x67F, ""},
        RecordCase{"Startup", 200, 0x0300, 0x8000, 0, 0, 0, 0, "Startup", 0x30, 0, 3, ""},
        RecordCase{"ReinitializingOutOfPositions", 200, 0x0400, 0x8000, 6, 0, 0, 0, "Reinitializing", 0x40, 0xA69, 3,
                   ""},
        RecordCase{"ReinitializingDataLog", 110, 0x0400, 0x8000, 14, 0, 0, 0, "Reinitializing", 0x40, 2613, 110 + 0x67F,
                   ""},
        RecordCase{"DiagnosticUpstream", 200, 0x0550, 1, 0, 0, 0, 0,
                   "Diagnostic record - Impulsive Transient Alarm - Disabled - Upstream - Very High Confidence", 0x50,
                   0xABB, 3, "1"},
        RecordCase{"VeryHigh", 200, 0x00A1, 0x8000, 0, 0, 0, 0,
                   "Unknown event entry type - Downstream - Very High Confidence", 1, 0, 200 + 0x67F, ""},
        RecordCase{"NoDirectionAboveA0", 200, 0x00B1, 0x8000, 0, 0, 0, 0, "Unknown event entry type", 1, 0, 200 + 0x67F,
                   ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// The known diagnostic codes have gaps: 22 and 30 have texts, 25 between them has none. In
// FormatEventValue the first argument is the raw word, and 0x8000 there gives an empty text
// whatever the number is.
TEST(AlarmTextTest, DiagnosticCodesAndValues)
{
    EXPECT_EQ(AlderTranslator::DiagnosticCodeText(30), QOString("Email Failure"));
    EXPECT_EQ(AlderTranslator::DiagnosticCodeText(22), QOString("EN50160 - Not used Exception"));
    EXPECT_EQ(AlderTranslator::DiagnosticCodeText(25), QOString("Unknown diagnostic error code."));
    EXPECT_EQ(AlderTranslator::DiagnosticCodeText(0), QOString("Unknown diagnostic error code."));
    EXPECT_EQ(XLKYR::CorvexTranslator::FormatEventValue(0x8000, 5.0), QOString(""));
    EXPECT_EQ(XLKYR::CorvexTranslator::FormatEventValue(1, 230.5), QOString("230.5"));
    EXPECT_EQ(XLKYR::CorvexTranslator::FormatEventValue(1, 1e6), QOString("1e+06"));
    EXPECT_EQ(XLKYR::CorvexTranslator::FormatEventValue(1, 0.000125), QOString("0.000125"));
}

// ---------------------------------------------------------------------------------------
// SER

TEST_F(AlarmTest, SerRecordsComeTenPerCycleIntoChannelTwo)
{
    for (uint16_t r = 1; r <= 12; ++r) {
        std::vector<uint16_t> w = DateTime4(2024, 1, 1, 1, 0, r);
        // Four time words and these six make the ten registers a SER record must have: the input
        // number, then its state, so odd records are ON and even ones OFF.
        w.insert(w.end(), {uint16_t(r), uint16_t(r % 2), 0, 0x8000, 0, 0});
        meter_.SetRecord(31, r, w);
    }
    SerHeader(100, 12, 1, 12);
    // Equal to word 18 of SerHeader().
    const uint64_t stamp = 9;
    EXPECT_EQ(Cycle(), 3);
    // SER progress is kept as the last key of its own channel. Ten of the twelve records come in
    // the first cycle and two in the second.
    EXPECT_EQ(LogBuffer::Instance()->GetLastChannelKey("Alder", deviceId_, tree_), Id(stamp, 10));
    EXPECT_EQ(Position(), 0u) << "SER records leave the alarm position";
    Cycle();
    EXPECT_EQ(LogBuffer::Instance()->GetLastChannelKey("Alder", deviceId_, tree_), Id(stamp, 12));
    const auto events = Events();
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[0].priority, 32u);
    EXPECT_EQ(events[0].value, "ON");
    EXPECT_EQ(events[1].value, "OFF");
    EXPECT_EQ(events[0].cause, double(1 + 0xA6D));
    EXPECT_EQ(events[0].alarm, double(1 + 0xA6D));
    EXPECT_EQ(events[0].text, "SER");
    TakeRequests();
    Cycle();
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(7500, 120)}));
}

// The SER record size must match exactly, so 12 is refused although it is larger than 10, whereas
// the alarm header has just a minimum. A log size of 0x8000 is no error: the three records it
// announces are not requested.
TEST_F(AlarmTest, SerHeaderFaults)
{
    SerHeader(100, 3, 1, 3, 12);
    try {
        ReadPass(0x1000, 40);
        FAIL() << "no exception";
    } catch (const QOXmsg& error) {
        EXPECT_EQ(std::string(error.Text().View()), "Unexpected SER record size 12. Expected 10 registers.");
    }
    SerHeader(0x8000, 3, 1, 3);
    Next();
    ReadPass(0x1000, 40);
    EXPECT_TRUE(T().EventState()->serRecords.empty());
}

// 0x1000 adds a sync text, which a further 0x0002 turns into "Lost"; 0x0001 adds nothing. An
// accuracy of 0x8000 is left out, any other stands behind its template after a bar.
TEST(SerTextTest, StatusBitsAndAccuracy)
{
    EXPECT_EQ(AlderTranslator::SerStatusText(0x1000, 25),
              QOString("Good time sync signal received") + "GPS timesync accuracy: {0}|" + "25");
    EXPECT_EQ(AlderTranslator::SerStatusText(0x1002, 0x8000), QOString("Lost"));
    EXPECT_EQ(AlderTranslator::SerStatusText(0x0001, 0x8000), QOString(""));
    EXPECT_EQ(AlderTranslator::SerStatusText(0x0001, 3), QOString("GPS timesync accuracy: {0}|3"));
}

// ---------------------------------------------------------------------------------------
// Status answers and labels

struct StatusCase
{
    const char* name;
    uint32_t handle;
    std::vector<uint16_t> words; // header words 2 to 8
    // The value is compared only when this is -1.
    int64_t code; // exception code, or -1
    double value;
};

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusTest : public AlarmTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(StatusTest, TheHeaderBlockAnswers)
{
    const StatusCase& c = GetParam();
    // Handles from 154140680 on belong to the SER log, the lower ones to the alarm log.
    const uint32_t base = c.handle >= 154140680 ? 7600 : 7500;
    for (size_t i = 0; i < c.words.size(); ++i) {
        meter_.Set(base + 2 + uint32_t(i), c.words[i]);
    }
    meter_.SetWords(base + 16, {0, 1, 2});
    AddRegister(c.handle);
    // One read pass must be enough; Invoke() then answers from the header that pass brought.
    EXPECT_TRUE(ReadPass(c.handle, 21));
    PICType* answer = Invoke(c.handle, 21);
    EXPECT_EQ(ExceptionCode(answer), c.code);
    if (c.code < 0) {
        EXPECT_EQ(Number(answer), c.value);
    }
}

// Remaining is capacity minus count: 500 - 120 = 380, and 100 - 30 = 70 for SER. It needs mode 1
// in word 4. A count or capacity of 0x8000 gives exception 5 instead of a number.
INSTANTIATE_TEST_SUITE_P(
    Answers, StatusTest,
    ::testing::Values(StatusCase{"CaughtUpNoneHeld", 154140676, {0, 0, 0, 0, 0, 0, 0}, -1, 1.0},
                      StatusCase{"NotCaughtUp", 154140676, {0, 0, 0, 0, 4, 1, 4}, -1, 0.0},
                      StatusCase{"HeldUnknown", 154140676, {0, 0, 0, 0, 0x8000, 1, 4}, 5, 0},
                      StatusCase{"Remaining", 154140675, {500, 16, 1, 0, 120, 1, 120}, -1, 380.0},
                      StatusCase{"RemainingOtherMode", 154140675, {500, 16, 2, 0, 120, 1, 120}, 5, 0},
                      StatusCase{"Full", 154140674, {500, 16, 1, 0, 500, 1, 500}, -1, 1.0},
                      StatusCase{"NotFull", 154140674, {500, 16, 1, 0, 499, 1, 499}, -1, 0.0},
                      StatusCase{"FullUnknown", 154140674, {0x8000, 16, 1, 0, 499, 1, 499}, 5, 0},
                      StatusCase{"SerCaughtUpNoneHeld", 154140682, {0, 10, 0, 0, 0, 0, 0}, -1, 1.0},
                      StatusCase{"SerRemaining", 154140681, {100, 10, 1, 0, 30, 1, 30}, -1, 70.0},
                      StatusCase{"SerFull", 154140680, {100, 10, 1, 0, 100, 1, 100}, -1, 1.0}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The meter refuses the header read with exception 2, yet the caller gets 5. The second half shows
// that an answer also needs a read in its own transaction.
TEST_F(AlarmTest, AStatusAnswerWithoutItsReplyIsNotAvailable)
{
    meter_.script.push_back(simmeter::MeterStep::ExceptionCode(2));
    ReadPass(154140675, 21);
    EXPECT_EQ(ExceptionCode(Invoke(154140675, 21)), 5);
    Next();
    EXPECT_EQ(ExceptionCode(Invoke(154140676, 21)), 5) << "no read in this transaction";
}

TEST_F(AlarmTest, ALabelIsReadAndFoundUnderItsRegister)
{
    // 0x680 is 0x67F + 1, the handle of alarm code 1. Its label begins at 10303, one register
    // after the setup word at 10282 + 20 * 1.
    AddRegister(0x680, 23, "Base label");
    // Two ASCII characters per register, high byte first: 0x564F is "VO". The spaces that fill up
    // the 16 characters must be gone from the label.
    meter_.SetWords(10303, {0x564F, 0x4C54, 0x4147, 0x4520, 0x2020, 0x2020, 0x2020, 0x2020});
    EXPECT_TRUE(ReadPass(0x680, 3));
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(10303, 8)}));
    PICType* label = Invoke(0x680, 3);
    ASSERT_NE(label, nullptr);
    QOString text;
    label->ToString(text, 0, 6, true);
    EXPECT_EQ(text, QOString("VOLTAGE"));
}

} // namespace
