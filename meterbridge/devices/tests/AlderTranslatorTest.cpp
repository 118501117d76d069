// The Alder translator's own work: routing, the upload-on-event file, log-file
// resets, the restart report, the extreme-value map entries and file headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "AlderFixture.h"
#include "kyr/typescpp/PICText.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "meterbridge/maps/PluginOutput.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::ExceptionCode;
using alder_testing::Read;
using simmeter::PduRecord;

// Tests the translator's own decisions: which blocks a handle reads, how the upload-on-event file
// is parsed and applied, the order of requests in a reset, when a restart is reported, and what is
// kept of a file header. Much of this rests on the device state, which the registry holds by
// device id and which outlives a single translator object. Each fixture therefore takes a fresh
// id, and tests call Next() where something must survive into a new object.
class AlderTest : public AlderFixture
{
};

// ---------------------------------------------------------------------------------------
// Routing

struct RouteCase
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    uint32_t handle;
    uint32_t method;
    // What the first pass returns. True can go together with requests: the read then needs no
    // further pass. False means that later passes have work left.
    bool done;
    std::vector<PduRecord> pdus;
};

void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

class RouteTest : public AlderFixture, public ::testing::WithParamInterface<RouteCase>
{
};

// Runs a single pass, so for the multi-step reads, such as the resets, just the opening request is
// compared.
TEST_P(RouteTest, TheFirstPassOfAReadGoesWhereTheTableSays)
{
    const RouteCase& c = GetParam();
    AddRegister(c.handle);
    EXPECT_EQ(ReadPass(c.handle, c.method), c.done);
    EXPECT_EQ(TakeRequests(), c.pdus);
}

// The cases mark the edges of the routing: 0x08000049 still reads the stamps and 0x0800004A reads
// nothing. Handles of one subject share a block, as the two alarm counts do at 7502. The last case
// shows that the method matters too, as method 20 on a status handle is done without a request.
INSTANTIATE_TEST_SUITE_P(Reads, RouteTest,
                         ::testing::Values(RouteCase{"StampTime", 0x08000003, 20, false, {Read(7640, 20)}},
                                           RouteCase{"StampValue", 0x08000049, 21, false, {Read(7640, 20)}},
                                           RouteCase{"BeyondTheStamps", 0x0800004A, 21, true, {}},
                                           RouteCase{"AlarmStatus", 154140676, 21, true, {Read(7506, 13)}},
                                           RouteCase{"AlarmCounts", 154140675, 21, true, {Read(7502, 5)}},
                                           RouteCase{"AlarmCounts2", 154140674, 21, true, {Read(7502, 5)}},
                                           RouteCase{"SerStatus", 154140682, 21, true, {Read(7606, 13)}},
                                           RouteCase{"SerCounts", 154140681, 21, true, {Read(7602, 5)}},
                                           RouteCase{"SerCounts2", 154140680, 21, true, {Read(7602, 5)}},
                                           RouteCase{"DisturbanceStatus", 0x08101004, 21, true, {Read(9565, 4)}},
                                           RouteCase{"DisturbanceCounts", 0x08101003, 21, true, {Read(9550, 16)}},
                                           RouteCase{"DisturbanceCounts2", 0x08101002, 21, true, {Read(9550, 16)}},
                                           RouteCase{"TransientStatus", 0x08101204, 21, true, {Read(9212, 23)}},
                                           RouteCase{"ResetAlarms", 26808, 22, false, {Read(7501, 1)}},
                                           RouteCase{"ResetLog1", 26809, 22, false, {Read(7001, 1)}},
                                           RouteCase{"ResetLog2", 26810, 22, false, {Read(7021, 1)}},
                                           RouteCase{"ResetLog3", 26811, 22, false, {Read(7041, 1)}},
                                           RouteCase{"ResetWaveform1", 26812, 22, false, {Read(7441, 1)}},
                                           RouteCase{"ResetWaveform2", 26813, 22, false, {Read(7461, 1)}},
                                           RouteCase{"Feature", 0x0A800202, 21, true, {Read(3900, 11)}},
                                           RouteCase{"StatusWithOtherMethod", 154140676, 20, true, {}}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// The factory hands back the general engine type, so the cast is what proves the family. The name
// must match in both places, the protocol and the trace.
TEST_F(AlderTest, TheFactoryMakesAnAlderTranslator)
{
    IRefPtr<XL::Engine> engine = MakeAlderTranslator(static_cast<uint16_t>(alder_testing::NextDeviceId()));
    auto* alder = dynamic_cast<XLKYR::AlderTranslator*>(engine.Get());
    ASSERT_NE(alder, nullptr);
    EXPECT_EQ(alder->ProtocolName(), QOString("Alder"));
    EXPECT_EQ(alder->GetTrace().name, QOString("Alder"));
}

// None of these calls follows a read. The first two handles have no value to offer, while the
// other two lack data that a read would bring.
TEST_F(AlderTest, FixedNotAvailableHandlesAnswerCodeFive)
{
    EXPECT_EQ(ExceptionCode(Invoke(0x08101203, 21)), 5);
    EXPECT_EQ(ExceptionCode(Invoke(0x08101202, 21)), 5);
    EXPECT_EQ(ExceptionCode(Invoke(0x08000005, 20)), 5) << "a stamp before any header";
    EXPECT_EQ(ExceptionCode(Invoke(0x0A80020D, 21)), 5) << "a feature before the masks";
}

// The registry may already hold a state of another family for the same device id. The translator
// must not treat it as its own, so it gets a separate Alder state and the registry's entry stays
// as it was.
TEST_F(AlderTest, AStateOfAnotherKindIsKeptAndAnAlderStateMadeBeside)
{
    class OtherState : public XLKYR::CorvexDeviceState
    {
    public:
        OtherState() : CorvexDeviceState(Kind::Birch) {}
    };
    const uint32_t id = alder_testing::NextDeviceId();
    // The id is new, so the function runs and its state becomes the registered one before any
    // translator exists.
    ModbusDeviceState* other = DeviceStateRegistry::FindOrInsert(id, [] { return std::make_unique<OtherState>(); });
    XLKYR::AlderDeviceState* first = nullptr;
    {
        XLKYR::AlderTranslator translator(id);
        first = &translator.State();
        EXPECT_NE(static_cast<ModbusDeviceState*>(first), other);
        EXPECT_EQ(translator.DeviceState(), static_cast<ModbusDeviceState*>(first));
    }
    XLKYR::AlderTranslator again(id);
    EXPECT_EQ(&again.State(), first) << "one Alder state per device";
    EXPECT_EQ(DeviceStateRegistry::Find(id), other) << "the other family's state stays alive";
}

// ---------------------------------------------------------------------------------------
// Upload on event

struct LineCase
{
    const char* name;
    const char* line;
    // The expected return value. The parsed fields are compared only when it is true, so nothing
    // is promised about them after a rejected line.
    bool used;
    XLKYR::UploadOnEventLine parsed;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

// The parser is a free function, so these cases need neither a meter nor a device.
class UploadLineTest : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(UploadLineTest, OnlyWholeMatchingLinesWithinRangeAreUsed)
{
    XLKYR::UploadOnEventLine parsed;
    ASSERT_EQ(XLKYR::ParseUploadOnEventLine(GetParam().line, parsed), GetParam().used);
    if (GetParam().used) {
        EXPECT_EQ(parsed.position, GetParam().parsed.position);
        EXPECT_EQ(parsed.log, GetParam().parsed.log);
        EXPECT_EQ(parsed.records, GetParam().parsed.records);
    }
}

// The accepted ranges are position 1 to 185, log 1 to 14 and records 0 to 100, and a line with
// four fields gets 30 records. Each limit has a case on it and one just beyond. Tabs and a
// trailing carriage return count as blanks, but a number must fill its whole field, so 7x fails.
INSTANTIATE_TEST_SUITE_P(
    Lines, UploadLineTest,
    ::testing::Values(LineCase{"SixFields", "AlarmPosition 12 Log 3 UploadRecords 50\n", true, {12, 3, 50}},
                      LineCase{"FourFields", "AlarmPosition 7 Log 2", true, {7, 2, 30}},
                      LineCase{"Limits", "AlarmPosition 185 Log 14 UploadRecords 0", true, {185, 14, 0}},
                      LineCase{"Tabs", "AlarmPosition\t1\tLog\t1\tUploadRecords\t100\r\n", true, {1, 1, 100}},
                      LineCase{"FiveFields", "AlarmPosition 7 Log 2 UploadRecords", false, {}},
                      LineCase{"SevenFields", "AlarmPosition 7 Log 2 UploadRecords 5 x", false, {}},
                      LineCase{"WrongFirstWord", "AlarmPos 7 Log 2", false, {}},
                      LineCase{"WrongSecondWord", "AlarmPosition 7 Logs 2", false, {}},
                      LineCase{"WrongThirdWord", "AlarmPosition 7 Log 2 Upload 5", false, {}},
                      LineCase{"PositionZero", "AlarmPosition 0 Log 2", false, {}},
                      LineCase{"PositionTooHigh", "AlarmPosition 186 Log 2", false, {}},
                      LineCase{"LogZero", "AlarmPosition 7 Log 0", false, {}},
                      LineCase{"LogTooHigh", "AlarmPosition 7 Log 15", false, {}},
                      LineCase{"TooManyRecords", "AlarmPosition 7 Log 2 UploadRecords 101", false, {}},
                      LineCase{"NegativeRecords", "AlarmPosition 7 Log 2 UploadRecords -1", false, {}},
                      LineCase{"NotANumber", "AlarmPosition x Log 2", false, {}},
                      LineCase{"NumberWithTail", "AlarmPosition 7x Log 2", false, {}},
                      LineCase{"Overflow", "AlarmPosition 99999999999 Log 2", false, {}},
                      LineCase{"Empty", "", false, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The file must be on disk before the first use of the state, since it is loaded as the state is
// made. The block around the stream closes it in time.
TEST_F(AlderTest, TheFileIsReadWhenTheStateIsMadeAndAppliedLastToFirst)
{
    const std::string path(XLKYR::AlderDeviceState::UploadOnEventPath(deviceId_).Data());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path);
        // The blanks stretch an otherwise valid line to 300 characters, so its length is the
        // reason it is dropped. The line after it must still be read correctly.
        out << "AlarmPosition 9 Log 4" << std::string(279, ' ') << "\n"
            << "AlarmPosition 7 Log 2\n"
            << "garbage\n"
            << "AlarmPosition 7 Log 3 UploadRecords 50\n"
            << "AlarmPosition 7 Log 2 UploadRecords 10\n"
            << "AlarmPosition 8 Log 5 UploadRecords 1";
    }
    XLKYR::AlderDeviceState& state = T().State();
    ASSERT_TRUE(state.uploadOnEvent);
    EXPECT_EQ(state.uploadOnEvent->count(9), 0u) << "a line longer than the buffer is skipped";
    // An entry packs the record count above the log number: (30 << 16) + 2 is 1966082, log 2 with
    // 30 records. The entries keep the order of the file, and log 2 appears twice.
    EXPECT_EQ((*state.uploadOnEvent)[7], (std::vector<uint32_t>{(30u << 16) + 2, (50u << 16) + 3, (10u << 16) + 2}));
    EXPECT_EQ((*state.uploadOnEvent)[8], (std::vector<uint32_t>{(1u << 16) + 5}));

    // Log numbers start at 1 and the array at 0, so index 1 is log 2. Both fields are set
    // beforehand so that the test can see them cleared.
    state.dataLogs[1].header.valid = 1;
    state.dataLogs[1].forcedRefresh = 1;
    // Entries are applied from the last to the first. Log 2 gets 10 from the last line, then log 3
    // gets 50, and then the first line overwrites log 2 with 30.
    T().ApplyUploadOnEvent(7);
    EXPECT_EQ(state.dataLogs[1].uploadRequested, 1);
    EXPECT_EQ(state.dataLogs[1].requestedRecords, 30u) << "the first listed entry of a log decides";
    EXPECT_EQ(state.dataLogs[1].header.valid, 0);
    EXPECT_EQ(state.dataLogs[1].forcedRefresh, 0);
    EXPECT_EQ(state.dataLogs[2].requestedRecords, 50u);
    EXPECT_EQ(state.dataLogs[0].uploadRequested, 0);
    // Position 100 has no entries, so nothing changes. Log 5, at index 4, is listed under position
    // 8 alone and must stay untouched.
    T().ApplyUploadOnEvent(100);
    EXPECT_EQ(state.dataLogs[4].uploadRequested, 0);
    std::filesystem::remove(path);
}

TEST_F(AlderTest, WithoutAFileTheTableIsEmpty)
{
    EXPECT_FALSE(T().State().uploadOnEvent);
    // With no table at all the call must simply do nothing, as an event can arrive on a device
    // that has no such file.
    T().ApplyUploadOnEvent(7);
    for (const XLKYR::AlderDataLogState& log : T().State().dataLogs) {
        EXPECT_EQ(log.uploadRequested, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Resets

class ResetTest : public AlderFixture
{
protected:
    // Entry 26808 sends the reset itself to register 7500. The register after it, 7501, holds the
    // value that the translator saves and restores around that write.
    void SetUp() override
    {
        AddRegister(26808);
        auto* entry = new ModbusInfo();
        entry->KYRHandle = 26808;
        entry->ModbusAddress = "407500";
        entry->RequestType = "W";
        TranslationMapWriter(map_).Insert(26808, entry);
    }
    // Passes of the reset until it reports done, each in a new translator object
    // when apart is set; at most ten.
    int RunReset(bool apart)
    {
        for (int pass = 1; pass <= 10; ++pass) {
            if (apart) {
                Next();
            }
            IRefPtr<XL::Transaction> sub = NewSub();
            bool done = false;
            try {
                // Method 22 carries the argument 1, which is the value that ends up in the reset
                // register.
                done = T().TranslateRead(26808, 22, new (&blob_) UnsignedType(1, &blob_), origin_, sub);
                // The requests run even when the pass has reported done, since that last pass may
                // have queued a write.
                Run(sub);
            } catch (const QOXmsg& e) {
                // A fatal assertion returns without a value and cannot be used in a function that
                // returns int, so the failure is recorded and -1 ends the run.
                ADD_FAILURE() << e.Text();
                return -1;
            }
            if (done) {
                return pass;
            }
        }
        return -1;
    }
};

// With 5 saved, the order is: read 7501, write 7501 to clear it, write 1 to 7500, write 5 back to
// 7501. Clearing after the reset, or restoring before it, would break the sequence. A reset state
// of 0 at the end leaves the device ready for another reset.
TEST_F(ResetTest, ASavedValueIsClearedAroundTheMapReset)
{
    meter_.Set(7501, 5);
    EXPECT_GT(RunReset(false), 0);
    const std::vector<PduRecord> pdus = TakeRequests();
    ASSERT_EQ(pdus.size(), 4u);
    EXPECT_EQ(pdus[0], Read(7501, 1));
    EXPECT_EQ(pdus[1].address, 7501u);
    EXPECT_EQ(pdus[2].address, 7500u) << "the map-driven reset";
    EXPECT_EQ(pdus[3].address, 7501u);
    EXPECT_EQ(meter_.Get(7501), 5) << "written back";
    EXPECT_EQ(meter_.Get(7500), 1);
    EXPECT_EQ(T().State().resetState, 0u);
}

// A saved 0 needs neither clearing nor restoring, which leaves one read and one write. Each pass
// runs in a new translator object, so the progress has to come from the device state.
TEST_F(ResetTest, ASavedZeroDoesOnlyTheMapReset)
{
    meter_.Set(7501, 0);
    EXPECT_GT(RunReset(true), 0) << "a reset continues in the next transaction";
    const std::vector<PduRecord> pdus = TakeRequests();
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[0], Read(7501, 1));
    EXPECT_EQ(pdus[1].address, 7500u);
}

// Without the saved value there is nothing to write back, so the reset is given up before anything
// is changed. The second pass sees the failure, reports done and clears the remembered register.
TEST_F(ResetTest, AFailedReadEndsWithoutWrites)
{
    meter_.Set(7501, 5);
    meter_.script.push_back(simmeter::MeterStep::ExceptionCode(2));
    EXPECT_EQ(RunReset(false), 2);
    EXPECT_EQ(TakeRequests(), (std::vector<PduRecord>{Read(7501, 1)}));
    EXPECT_EQ(T().State().resetRegister, 0u);
}

// The steps are chosen by a number in the device state. One that matches no step is reported with
// its value instead of being passed over, which would leave the caller asking for ever.
TEST_F(ResetTest, AnUnknownStateThrowsItsText)
{
    T().State().resetState = 9;
    IRefPtr<XL::Transaction> sub = NewSub();
    try {
        T().PerformFileResets(26808, 22, Void(), origin_, sub);
        FAIL() << "no exception";
    } catch (const QOXmsg& error) {
        EXPECT_EQ(error.Text(), QOString("Unknown reset state value 9 in AlderTranslator::PerformFileResets."));
    }
}

// ---------------------------------------------------------------------------------------
// Restart

TEST_F(AlderTest, ARestartIsReportedOnceAfterTheValueChanged)
{
    // Two handles work together: a change of the number at 0x0A002101 arms the report, and the
    // next text at 0x0A000501 delivers it. The number itself always answers false here.
    QOString message;
    PICType* text = MakeStringValue(&blob_, "Power up");
    EXPECT_FALSE(T().CheckRestart(0x0A002101, new (&blob_) Float64Type(&blob_, 100.0), message));
    EXPECT_FALSE(T().CheckRestart(0x0A000501, text, message)) << "the first value is no restart";
    EXPECT_FALSE(T().CheckRestart(0x0A002101, new (&blob_) Float64Type(&blob_, 100.0), message));
    EXPECT_FALSE(T().CheckRestart(0x0A002101, new (&blob_) Float64Type(&blob_, 0.0), message)) << "0 is ignored";
    EXPECT_FALSE(T().CheckRestart(0x0A000501, text, message));
    // The comparison value 100 must outlast the translator object, or 101 would look like a first
    // value again.
    Next();
    EXPECT_FALSE(T().CheckRestart(0x0A002101, new (&blob_) Float64Type(&blob_, 101.0), message));
    // A value of the wrong type must not use up the pending report, as the text on the following
    // line still has to deliver it.
    EXPECT_FALSE(T().CheckRestart(0x0A000501, new (&blob_) UnsignedType(1, &blob_), message)) << "not a text";
    EXPECT_TRUE(T().CheckRestart(0x0A000501, text, message));
    EXPECT_EQ(message, QOString("Device Restart: Power up"));
    EXPECT_FALSE(T().CheckRestart(0x0A000501, text, message)) << "once";
}

// ---------------------------------------------------------------------------------------
// Extreme map entries and file headers

TEST_F(AlderTest, ExtremeHandlesOfTheTreeGetMapEntries)
{
    // The third byte is the quantity. The 0x09F handles map to 401300 plus the quantity, so 0xC7,
    // or 199, gives 401499, and the 0x09E handles start at 401500. Quantity 200 would reach 401500
    // and collide with that second range.
    AddRegister(0x09E00001);
    AddRegister(0x09F0C701);
    AddRegister(0x09F0C801);
    T();
    XLKYR::AlderTranslator::AddExtremeMapEntries(map_, tree_);
    TranslationInfo* entry = nullptr;
    ASSERT_TRUE(map_->Find(0x09E00001, entry));
    EXPECT_EQ(entry->ModbusAddress, QOString("401500"));
    EXPECT_EQ(entry->RequestType, QOString("R"));
    ASSERT_TRUE(map_->Find(0x09F0C701, entry));
    EXPECT_EQ(entry->ModbusAddress, QOString("401499"));
    EXPECT_FALSE(map_->Find(0x09F0C801, entry)) << "quantity 200 is beyond the table";
    // This handle would be in range, but it was not added to the tree, and entries are made just
    // for handles found there.
    EXPECT_FALSE(map_->Find(0x09F00001, entry));
}

// Each word holds 100 plus its index, so a value read from the wrong place shows where it came
// from. The last four are replaced by the stamp, which must have at least four words.
std::vector<uint16_t> HeaderWords(std::vector<uint16_t> stamp)
{
    std::vector<uint16_t> words(20, 0);
    for (uint16_t i = 0; i < 20; ++i) {
        words[i] = uint16_t(100 + i);
    }
    for (size_t i = 0; i < 4; ++i) {
        words[16 + i] = stamp[i];
    }
    return words;
}

TEST_F(AlderTest, AChangedHeaderStampRaisesTheSetupCount)
{
    const std::vector<uint16_t> first = alder_testing::DateTime4(2024, 1, 1, 0, 0, 0);
    const std::vector<uint16_t> second = alder_testing::DateTime4(2024, 1, 1, 0, 1, 0);
    XLKYR::AlderFileHeader header;
    // Sends the header through a real request and reply, so the words are decoded from an actual
    // response. The same header object is used each time, because a change is judged against the
    // stamp it already holds.
    auto insert = [&](const std::vector<uint16_t>& stamp) {
        meter_.SetWords(7300, HeaderWords(stamp));
        IRefPtr<XL::Transaction> sub = NewSub();
        Modbus(sub).AddReadRequest("407300", 36, 20, 0xFFFFFFFF);
        Run(sub);
        auto* response = dynamic_cast<XLKYR::ModbusResponse*>(sub->GetResponse(0));
        ASSERT_NE(response, nullptr);
        T().InsertFileHeader(header, *response);
    };
    const uint32_t count = T().SetupChangeCount();
    insert(first);
    EXPECT_EQ(header.valid, 1);
    EXPECT_EQ(header.Word(1), 101);
    EXPECT_EQ(header.Word(8), 108);
    EXPECT_EQ(header.Word(12), 112);
    EXPECT_EQ(header.Word(15), 115);
    // Word 9 was sent as 109 but is not among the words the header keeps, so asking for it gives
    // 0.
    EXPECT_EQ(header.Word(9), 0);
    EXPECT_NE(header.stamp, 0u);
    EXPECT_EQ(T().SetupChangeCount(), count) << "the first stamp is no change";
    const uint32_t stamp = header.stamp;
    insert(first);
    EXPECT_EQ(T().SetupChangeCount(), count);
    // The second stamp is one minute later than the first. That is enough to count as a new setup,
    // while repeating the same stamp is not.
    insert(second);
    EXPECT_NE(header.stamp, stamp);
    EXPECT_EQ(T().SetupChangeCount(), count + 1);
}

} // namespace
