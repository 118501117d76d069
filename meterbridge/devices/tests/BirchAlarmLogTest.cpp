/*
 * Uploads a simulated alarm log and compares the recorded events with the alarms that were put in.
 * Tests append alarms or edit the file header, then call Upload(), which starts a new transaction
 * and reads the event log. A transaction stores at most three new records, so longer logs take
 * several calls. Two parameterized suites cover how an entry's code, type and value, and the setup
 * block of its alarm position, become handle, text, value and priority.
 */
#include "BirchFixture.h"

namespace
{

using birch_testing::BirchFixture;
using simmeter::BirchMeter;

std::vector<uint16_t> Time(int minute)
{
    return alder_testing::DateTime4(2024, 3, 4, 5, minute, 6);
}

class BirchAlarmLogTest : public BirchFixture
{
protected:
    BirchAlarmLogTest()
    {
        AddEventLog();
        PublishHeaders();
    }
    void AddAlarm(uint16_t code, uint16_t typeCode, uint16_t value = 7, uint16_t number = 1, int minute = 1)
    {
        meter_.Append(5, BirchMeter::AlarmRecord(code, number, 0, typeCode, value, Time(minute)));
    }
    // One host transaction that reads the event log until it is done.
    void Upload()
    {
        Next();
        ReadAll(0x1000, 40);
    }
    // Gives an empty string when nothing was thrown. Error reporting is switched off here and
    // stays off for the rest of the test.
    std::string UploadError()
    {
        Next();
        reportErrors_ = false;
        try {
            ReadAll(0x1000, 40);
        } catch (const QOXmsg& e) {
            return std::string(e.Text().Data());
        }
        return "";
    }
};

TEST_F(BirchAlarmLogTest, TenRecordsGoThreePerCycleOldestFirst)
{
    for (int i = 0; i < 10; ++i) {
        AddAlarm(uint16_t(i + 1), 0x11, uint16_t(100 + i));
    }
    // Total held after each cycle: three more each time, then the one left over, then no change.
    const size_t expected[] = {3, 6, 9, 10, 10};
    for (size_t held : expected) {
        Upload();
        EXPECT_EQ(Events().size(), held);
    }
    const auto events = Events();
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].value, std::to_string(100 + i));
        // Code i + 1 gives handle 0x680 + i, so code 1 is 0x680.
        EXPECT_EQ(events[i].alarm, double(0x680 + i));
    }
    // The fifth cycle read the header only: its newest record is held.
    Next();
    // Drops the earlier requests, so that only those of the cycle below are counted.
    TakeRequests();
    ReadAll(0x1000, 40);
    const auto reads = TakeRequests();
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const simmeter::PduRecord& r) { return r.file == 5; }), 0);
}

TEST_F(BirchAlarmLogTest, CountZeroFetchesNothing)
{
    Upload();
    EXPECT_TRUE(Events().empty());
}

TEST_F(BirchAlarmLogTest, SpanNotMatchingTheCountRaisesItsText)
{
    for (int i = 0; i < 4; ++i) {
        AddAlarm(uint16_t(i + 1), 0x11);
    }
    // Records 1 to 4 span four entries, which does not match 7. The edited header takes effect
    // through Publish().
    meter_.Header(5).count = 7;
    meter_.Publish(5);
    EXPECT_EQ(UploadError(), "Invalid data in Alarm Log header. Start end end portal does not match record count. "
                             "Start:1 end:4 count:7");
    // A count of 101 does not match the span either, so the expected text shows that the upper
    // limit is checked first.
    meter_.Header(5).count = 101;
    meter_.Publish(5);
    EXPECT_EQ(UploadError(), "Unexpected high count of alarm records");
    meter_.Header(5).count = 4;
    meter_.Header(5).recordSize = 12;
    meter_.Publish(5);
    EXPECT_EQ(UploadError(), "Unexpected alarm record size");
    EXPECT_TRUE(Events().empty());
}

TEST_F(BirchAlarmLogTest, WrappedSpanCountsAcrossTheFileEnd)
{
    // With five places, alarms 6 and 7 overwrite records 1 and 2, so the log runs from 3 to 5 and
    // on to 2, which makes 3 + 2 = 5 entries. One upload takes records 3, 4 and 5, whose values
    // are 2, 3 and 4.
    meter_.Header(5).last = 5;
    for (int i = 0; i < 7; ++i) {
        AddAlarm(uint16_t(i + 1), 0x11, uint16_t(i));
    }
    ASSERT_EQ(meter_.Header(5).start, 3);
    ASSERT_EQ(meter_.Header(5).end, 2);
    Upload();
    const auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].value, "2") << "oldest first: record 3";
    EXPECT_EQ(events[2].value, "4");
}

struct EntryCase
{
    const char* name;
    uint16_t code;
    uint16_t type;
    uint16_t value;
    double alarm;
    const char* valueText;
    const char* text;
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchAlarmEntryTest : public BirchAlarmLogTest, public ::testing::WithParamInterface<EntryCase>
{
};

TEST_P(BirchAlarmEntryTest, HandlesTextsAndValues)
{
    const EntryCase& c = GetParam();
    AddAlarm(c.code, c.type, c.value);
    Upload();
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].alarm, c.alarm);
    EXPECT_EQ(events[0].value, c.valueText);
    EXPECT_EQ(events[0].text, c.text);
    EXPECT_EQ(events[0].type, c.type);
}

// Codes up to 74 map to 0x67F + code, so 74 gives 0x6C9, while 75 falls back to handle 3. Startup
// and diagnostic entries give 3 whatever their code. 0x8000 means absent: as a code it gives
// handle 0, as a value an empty text. Other values are printed unsigned. An unknown type keeps its
// handle but has no text.
INSTANTIATE_TEST_SUITE_P(Entries, BirchAlarmEntryTest,
                         ::testing::Values(EntryCase{"Startup", 9, 0x30, 1, 3, "1", "Startup"},
                                           EntryCase{"Diagnostic", 9, 0x50, 1, 3, "1", "Diagnostic record"},
                                           EntryCase{"NoCode", 0x8000, 0x21, 1, 0, "1", "Inactive"},
                                           EntryCase{"NoValue", 7, 0x21, 0x8000, 0x686, "", "Inactive"},
                                           EntryCase{"UnsignedValue", 7, 0x21, 0xFFFE, 0x686, "65534", "Inactive"},
                                           EntryCase{"ReinitPosition", 74, 0x40, 2, 0x6C9, "2", "Reinitializing"},
                                           EntryCase{"ReinitOther", 75, 0x40, 2, 3, "2", "Reinitializing"},
                                           EntryCase{"DisturbanceEnd", 3, 0x28, 2, 0x682, "2", "Disturbance End"},
                                           EntryCase{"Unknown", 3, 0x33, 2, 0x682, "2", ""}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

struct SetupCase
{
    const char* name;
    uint16_t priorityClass;
    uint16_t setting;
    uint32_t priority;
    const char* text;
};

void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.name;
}

class BirchAlarmSetupTest : public BirchAlarmLogTest, public ::testing::WithParamInterface<SetupCase>
{
};

// Position 5: handle 0x684, priority class and capture setting from its setup block.
TEST_P(BirchAlarmSetupTest, PriorityAndCaptureSuffix)
{
    const SetupCase& c = GetParam();
    // The class is in the low byte; the 0x03 in the high byte must not affect the priority.
    meter_.Set(BirchMeter::AlarmSetup(5), uint16_t(0x0300 | c.priorityClass));
    meter_.Set(BirchMeter::AlarmSetup(5) + 16, c.setting);
    AddAlarm(5, 0x11, 9);
    Upload();
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].alarm, double(0x684));
    EXPECT_EQ(events[0].cause, double(5 + 0x9C3)) << "no map entry for the register";
    EXPECT_EQ(events[0].priority, c.priority);
    EXPECT_EQ(events[0].text, c.text);
}

// Classes 1, 2 and 3 give 200, 128 and 64; class 4 gives 0. Only a capture setting of 1 adds the
// suffix, and it does so whatever the class.
INSTANTIATE_TEST_SUITE_P(Setups, BirchAlarmSetupTest,
                         ::testing::Values(SetupCase{"Capture", 1, 1, 200, "Active - WFC"},
                                           SetupCase{"NoCapture", 2, 0, 128, "Active"},
                                           SetupCase{"UnsetCapture", 3, 0x8000, 64, "Active"},
                                           SetupCase{"OtherClass", 4, 1, 0, "Active - WFC"}),
                         [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

TEST_F(BirchAlarmLogTest, InactiveEntryReadsNoCaptureSetting)
{
    // The setting is 1, so a suffix would appear if it were read. The setup block's first word is
    // still read once.
    meter_.Set(BirchMeter::AlarmSetup(5) + 16, 1);
    AddAlarm(5, 0x21, 9);
    Upload();
    const auto reads = TakeRequests();
    EXPECT_EQ(std::count(reads.begin(), reads.end(), birch_testing::Read(BirchMeter::AlarmSetup(5), 1)), 1);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), birch_testing::Read(BirchMeter::AlarmSetup(5) + 16, 1)), 0);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].text, "Inactive");
}

TEST_F(BirchAlarmLogTest, ACedarDeviceKeepsItsRecordsApart)
{
    AddAlarm(5, 0x11, 9);
    // Set before Upload() starts the transaction, so the upload runs under the other protocol
    // name.
    cedar_ = true;
    Upload();
    EXPECT_EQ(std::string(T().ProtocolName().View()), "Cedar");
    EXPECT_EQ(Events().size(), 1u);
    // The recorder's files lie under the protocol name.
    LogBuffer* buffer = LogBuffer::Instance();
    buffer->LockTable();
    IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Cedar", deviceId_, 0x1000, tree_);
    // Unlocked before the assertion, because a failing ASSERT_TRUE returns at once and would leave
    // the table locked.
    buffer->UnlockTable();
    ASSERT_TRUE(recorder);
    const std::string file(recorder->RecorderFile(".override").View());
    EXPECT_NE(file.find("/Cedar." + std::to_string(deviceId_) + "/"), std::string::npos) << file;
}

TEST_F(BirchAlarmLogTest, LabelOfAPosition)
{
    // "Phase A Over" in ASCII words, high byte first.
    meter_.SetWords(10283, {0x5068, 0x6173, 0x6520, 0x4120, 0x4F76, 0x6572, 0, 0});
    EXPECT_TRUE(ReadPass(0x684, 3));
    // A label is one read of eight words. Six hold the twelve characters, and the two zero words
    // after them must not show up in the text.
    EXPECT_EQ(TakeRequests(), std::vector<simmeter::PduRecord>{birch_testing::Read(10283, 8)});
    PICType* label = Invoke(0x684, 3);
    QOString text;
    ASSERT_NE(label, nullptr);
    label->ToString(text, 0, 6, true);
    EXPECT_EQ(std::string(text.View()), "Phase A Over");
}

} // namespace
