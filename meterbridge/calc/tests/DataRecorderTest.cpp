/*
 * Tests a module that appends one line of its source values to a data log when a record pulse
 * arrives while it is enabled. Make builds a device from a Shape, Sources fills the source entries
 * with chosen ages, Step sets the control inputs and evaluates once, and Records reads a log back
 * as text. Record and reset inputs are running counts, so a pulse is a rise over the previous
 * Step. Further cases cover reset, the shared LogBuffer behind the log, destruction and defective
 * setups.
 */
#include <cstdio>
#include <filesystem>

#include "CalcTestSupport.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "meterbridge/devices/BufRecorder.h"
#include "meterbridge/devices/LogBuffer.h"
#include "testing/DebugOutputCapture.h"
#include "testing/ManualClock.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x400;
constexpr uint32_t kSources[] = {0x401, 0x402, 0x403};
constexpr uint32_t kEnable = 0x410;
constexpr uint32_t kRecord = 0x411;
constexpr uint32_t kRearm = 0x412;
constexpr uint32_t kReset = 0x413;
constexpr uint32_t kDepth = 0x420;
constexpr uint32_t kThreshold = 0x421;
constexpr uint32_t kAction = 0x422;
constexpr uint32_t kDataLog = 0x430;
constexpr uint32_t kState = 0x431;
constexpr uint32_t kLeft = 0x432;
constexpr uint32_t kComplete = 0x433;
constexpr double kNow = 1704067200.0;

// A null threshold or action leaves that setup register out of the tree altogether, so the module
// falls back on its own default.
struct Shape
{
    std::vector<uint32_t> sources{kSources[0], kSources[1], kSources[2]};
    const char* depth = "10u";
    const char* threshold = nullptr;
    const char* action = nullptr;
    bool withReset = true;
    size_t outputCount = 4;
    uint32_t dataLogClass = 30;
    const char* cutoff = nullptr; // the event log's "Cutoff" register
};

IRefPtr<TranslationTree> RecorderTree(const Shape& shape)
{
    TreeBuilder t;
    t.Register(kSources[0], RegisterClass::NumericVariable, 0, "source 1");
    t.Register(kSources[1], RegisterClass::NumericBounded, 0, "source 2");
    t.Register(kSources[2], RegisterClass::Boolean, 0, "source 3");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Register(kRecord, RegisterClass::Pulse, 0, "record");
    t.Register(kRearm, RegisterClass::Pulse, 0, "rearm");
    t.Register(kReset, RegisterClass::Pulse, 0, "reset");
    const uint32_t n = uint32_t(shape.sources.size());
    std::vector<Block> blocks = {{{n, n, 1, 25, 24, 21}, "Source"},
                                 {{1, 1, 1, 21}, "Enable"},
                                 {{1, 1, 1, 26}, "Record"},
                                 {{1, 1, 1, 26}, "Rearm"}};
    // Handles must stay in block order: sources, enable, record, rearm, reset. Reset comes last,
    // so leaving it out shifts nothing. Handle 0 marks an unlinked source but still counts in n.
    std::vector<uint32_t> inputs = shape.sources;
    inputs.insert(inputs.end(), {kEnable, kRecord, kRearm});
    if (shape.withReset) {
        blocks.push_back({{1, 1, 1, 26}, "Reset"});
        inputs.push_back(kReset);
    }
    std::vector<uint32_t> setups = {kDepth};
    if (shape.threshold != nullptr) {
        setups.push_back(kThreshold);
        t.Register(kThreshold, RegisterClass::NumericVariable, kModule, "DR1 Staleness Threshold", shape.threshold);
    }
    if (shape.action != nullptr) {
        setups.push_back(kAction);
        t.Register(kAction, 22, kModule, "DR1 Staleness Action", shape.action);
    }
    t.Bounded(kDepth, kModule, "DR1 Depth", 1, 2000)->SetValueText(new QOString(shape.depth));
    const std::vector<uint32_t> all = {kDataLog, kState, kLeft, kComplete};
    // Shortens only the module's output list; the four registers are created regardless.
    // outputCount must not exceed 4, or the range runs past the end of all.
    const std::vector<uint32_t> outputs(all.begin(), all.begin() + long(shape.outputCount));
    t.Module(kModule, 537, "DR1", blocks, inputs, setups, outputs);
    t.Register(kDataLog, shape.dataLogClass, kModule, "DR1 Data Log");
    t.Register(kState, RegisterClass::Boolean, kModule, "DR1 Log State");
    t.Register(kLeft, RegisterClass::NumericVariable, kModule, "DR1 Records Left");
    t.Register(kComplete, RegisterClass::Pulse, kModule, "DR1 Record Complete");

    AddEventLog(t, shape.cutoff);
    return t.Build();
}

class DataRecorder : public ::testing::Test
{
protected:
    // A device of its own: recorder files outlive the test.
    void Make(const Shape& shape)
    {
        device_ = std::make_unique<Device>(RecorderTree(shape));
        device_->cache->calculationStatistics.LastCalcTimeStampThread = kNow;
        module = device_->Create(kModule);
    }
    Device& d() { return *device_; }

    // Sources set a given number of seconds ago; NaN: no cache entry.
    void Sources(std::vector<double> values, std::vector<uint32_t> agesSeconds)
    {
        for (size_t i = 0; i < values.size(); ++i) {
            if (std::isnan(values[i])) {
                continue;
            }
            if (i == 2) {
                d().SetBool(kSources[i], values[i] != 0.0);
            } else {
                d().SetNumber(kSources[i], values[i]);
            }
            // The arithmetic is unsigned 32-bit, so with an age larger than the tick count the
            // result wraps, and subtracting it from the tick count still gives the age. Find needs
            // the entry that the set call above made.
            d().cache->Find(kSources[i])->ticks = GetTickCount() - agesSeconds[i] * 1000;
        }
    }
    // records and resets are totals, not pulses to add: repeating the same number brings no new
    // pulse. Rearm is left untouched.
    void Step(bool enabled, uint32_t records, uint32_t resets = 0)
    {
        d().SetBool(kEnable, enabled);
        d().SetCount(kRecord, records);
        d().SetCount(kReset, resets);
        module->Evaluate();
    }
    std::vector<std::string> Records(uint32_t handle) { return d().Records(handle); }

    // Members are destroyed in reverse order, so the module is released before the device it was
    // created from, and the clock goes last.
    testing::ManualClock clock;
    std::unique_ptr<Device> device_;
    IRefPtr<HYPP_ModuleBase> module;
};

struct RecordCase
{
    const char* name;
    std::vector<uint32_t> sources;
    const char* threshold;
    const char* action;
    std::vector<double> values; // NaN: no cache entry
    std::vector<uint32_t> ages;
    std::vector<std::string> records;
};

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class DataRecorderRecords : public DataRecorder, public ::testing::WithParamInterface<RecordCase>
{
};

const double kNoEntry = std::numeric_limits<double>::quiet_NaN();
// Must stand above kRecordCases, which copies it: objects at namespace scope are initialised in
// their order of definition within a file.
const std::vector<uint32_t> kAll = {kSources[0], kSources[1], kSources[2]};

// A source is stale once its age reaches the threshold: with 120, ages 119, 120 and 121 give one
// fresh and two stale values, and with 0 even an age of 0 is stale. Without the two setup
// registers, 120 seconds and N/A apply. A linked source without an entry keeps its column as N/A,
// but an unlinked one has no column, so 1, 2, 1 with handle 0 in the middle gives "1,1".
const RecordCase kRecordCases[] = {
    {"AStaleSourceIsNotAvailable", kAll, "120u", "Log N/A", {1, 2, 1}, {0, 200, 10}, {"1,N/A,1"}},
    {"LastKnownValueKeepsTheOldValue", kAll, "120u", "Last-Known-Value", {1, 2, 1}, {0, 200, 10}, {"1,2,1"}},
    {"StaleFromTheThresholdOn", kAll, "120u", "Log N/A", {1, 2, 0}, {119, 120, 121}, {"1,N/A,N/A"}},
    {"TheDefaultThresholdIs120Seconds", kAll, nullptr, nullptr, {1, 2, 0}, {119, 120, 0}, {"1,N/A,0"}},
    {"ThresholdZeroMakesEverySourceStale", kAll, "0u", "Log N/A", {1, 2, 1}, {0, 0, 0}, {"N/A,N/A,N/A"}},
    {"ASourceWithoutEntryIsNotAvailable", kAll, nullptr, nullptr, {1, 2, kNoEntry}, {0, 0, 0}, {"1,2,N/A"}},
    {"UnlinkedSourcesLeaveNoPlaceholder",
     {kSources[0], 0, kSources[2]},
     nullptr,
     nullptr,
     {1, 2, 1},
     {0, 0, 0},
     {"1,1"}},
    {"NoSourceLinkedRecordsNothing", {0, 0, 0}, nullptr, nullptr, {1, 2, 1}, {0, 0, 0}, {}},
};

TEST_P(DataRecorderRecords, OneRecordPerPulseAndRecordCompletePulses)
{
    const RecordCase& c = GetParam();
    Shape shape;
    shape.sources = c.sources;
    shape.threshold = c.threshold;
    shape.action = c.action;
    Make(shape);
    ASSERT_TRUE(module);
    Sources(c.values, c.ages);
    Step(true, 1);
    EXPECT_EQ(Records(kDataLog), c.records);
    // Holds for the case without linked sources too: the pulse is completed although no record was
    // written.
    EXPECT_EQ(d().Number(kComplete), 1.0);
    EXPECT_EQ(d().cache->Find(kComplete)->time, kNow);
    EXPECT_EQ(d().Number(kState), 0.0);
    EXPECT_EQ(d().Value(kLeft), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataRecorderRecords, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST_F(DataRecorder, RecordsOnlyOnPulsesWhileEnabledAndCountsItsSourcesUsers)
{
    Make({});
    Sources({1, 2, 1}, {0, 0, 0});
    Step(false, 1);
    EXPECT_EQ(d().cache->Find(kSources[0])->userCount, 0u);
    // The count is still 1, already seen while disabled, so enabling brings no record and only
    // raises the user count of the sources.
    Step(true, 1);
    EXPECT_TRUE(Records(kDataLog).empty()) << "the pulse seen while disabled is dropped";
    EXPECT_EQ(d().cache->Find(kSources[0])->userCount, 1u);
    Step(true, 3);
    EXPECT_EQ(Records(kDataLog), (std::vector<std::string>{"1,2,1"})) << "two pulses in one tick give one record";
    EXPECT_EQ(d().Number(kComplete), 1.0);
    d().cache->Find(kSources[1])->userCount = 0;
    Step(false, 3);
    EXPECT_EQ(d().cache->Find(kSources[0])->userCount, 0u);
    EXPECT_EQ(d().cache->Find(kSources[1])->userCount, 0u) << "never below 0";
}

TEST_F(DataRecorder, AResetEmptiesTheLogAndIsAnEventAboveTheCutoff)
{
    Shape shape;
    shape.cutoff = "4u";
    Make(shape);
    Sources({1, 2, 1}, {0, 0, 0});
    Step(true, 1);
    Step(true, 2);
    EXPECT_EQ(Records(kDataLog).size(), 2u);
    // Reset acts although the module is disabled. In the event text 1043 is the reset handle 0x413
    // and 1024 the module; the leading 5 lies above the cutoff of 4.
    Step(false, 2, 1);
    EXPECT_TRUE(Records(kDataLog).empty());
    EXPECT_EQ(Records(kEventLog), (std::vector<std::string>{"5|0|1043|Pulsed|1024|Reset"}));
}

TEST_F(DataRecorder, AResetAtTheDefaultCutoffIsNoEvent)
{
    Make({});
    Step(false, 0, 1);
    EXPECT_TRUE(Records(kEventLog).empty());
}

TEST_F(DataRecorder, WithoutAResetInputTheFourGroupFormHoldsAndResetNeverFires)
{
    Shape shape;
    shape.withReset = false;
    shape.cutoff = "0u";
    Make(shape);
    ASSERT_TRUE(module);
    EXPECT_EQ(dynamic_cast<HYPP_DreModule*>(module.Get())->SourceCount(), 3u);
    Sources({1, 2, 1}, {0, 0, 0});
    // The reset register does move to 5 but is not linked. With a cutoff of 0 a reset event would
    // show, and the SourceCount of 3 shows that the missing group is not taken from the sources.
    Step(true, 1, 5);
    EXPECT_EQ(Records(kDataLog).size(), 1u);
    EXPECT_TRUE(Records(kEventLog).empty());
}

TEST_F(DataRecorder, ADepthTheLogBufferRefusesStillPulsesAndIsTracedOnce)
{
    Shape shape;
    // Within the 1 to 2000 that the module accepts, yet more than LogBuffer takes. Record Complete
    // still reaches 2, while the refusal is traced once for two pulses.
    shape.depth = "1500u";
    Make(shape);
    ASSERT_TRUE(module);
    Sources({1, 2, 1}, {0, 0, 0});
    LogBuffer::Instance()->trace.enabled = true;
    testing::DebugOutputCapture output;
    Step(true, 1);
    Step(true, 2);
    // The trace switch belongs to the shared instance, so it goes off again here and does not
    // carry over into later tests.
    LogBuffer::Instance()->trace.enabled = false;
    EXPECT_EQ(d().Number(kComplete), 2.0);
    EXPECT_EQ(output.Lines(), (std::vector<std::string>{"LOGBUF: Depth register value too large\n"}));
}

TEST_F(DataRecorder, DestructionSavesAndDropsTheRecorder)
{
    Make({});
    Sources({1, 2, 1}, {0, 0, 0});
    Step(true, 1);
    Step(true, 2);
    const uint64_t key = LogBuffer::Key(d().cache->deviceId, kDataLog);
    module = nullptr;
    LogBuffer::Instance()->LockTable();
    const bool held = bool(LogBuffer::Instance()->Lookup(key));
    LogBuffer::Instance()->UnlockTable();
    EXPECT_FALSE(held);
    // Made anew from its file.
    EXPECT_EQ(Records(kDataLog), (std::vector<std::string>{"1,2,1", "1,2,1"}));
}

struct DefectCase
{
    const char* name;
    Shape shape;
    const char* text; // "" builds
};

void PrintTo(const DefectCase& c, std::ostream* os)
{
    *os << c.name;
}

class DataRecorderDefects : public DataRecorder, public ::testing::WithParamInterface<DefectCase>
{
};

// A lambda without captures converts to the function pointer, so a table row can change one field
// and keep the other defaults.
Shape With(void (*change)(Shape&))
{
    Shape shape;
    change(shape);
    return shape;
}

// Depth is accepted at 2000 and refused at 0 and 2001. The 97 sources are all unlinked, so the
// limit goes by entries in the list and not by links.
const DefectCase kDefectCases[] = {
    {"Depth2000Builds", With([](Shape& s) { s.depth = "2000u"; }), ""},
    {"Depth2001", With([](Shape& s) { s.depth = "2001u"; }),
     "Setup register (Depth) outside valid range for DataRecorder Module handle 1024."},
    {"Depth0", With([](Shape& s) { s.depth = "0u"; }),
     "Setup register (Depth) outside valid range for DataRecorder Module handle 1024."},
    {"ThreeOutputs", With([](Shape& s) { s.outputCount = 3; }),
     "One or more required output registers missing for DataRecorder Module handle 1024."},
    {"DataLogOfAnotherClass", With([](Shape& s) { s.dataLogClass = 31; }),
     "Required output register ( Data Log) missing for DataRecorder Module handle 1024."},
    {"NinetySevenSources", With([](Shape& s) { s.sources.assign(97, 0); }),
     "Too many inputs for Data Rec Modules module handle 1024"},
};

TEST_P(DataRecorderDefects, StopTheBuildWithTheirText)
{
    const DefectCase& c = GetParam();
    std::string text = FailureOf([&] { Make(c.shape); });
    EXPECT_EQ(text, c.text);
    // When Create fails, the assignment in Make never happens and module stays null, so text and
    // module must agree.
    EXPECT_EQ(bool(module), text.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DataRecorderDefects, ::testing::ValuesIn(kDefectCases),
                         [](const ::testing::TestParamInfo<DefectCase>& info) { return info.param.name; });

} // namespace
