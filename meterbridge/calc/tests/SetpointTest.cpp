/*
 * Checks a setpoint module that switches a status on and off as a source crosses two limits, and
 * counts each turning on. Tree lays out the source, the enable input, ten setup registers and two
 * outputs; Device holds the values, and the module reads and writes them on Evaluate. The timed
 * tests set LastCalcTimeStampThread before each Evaluate, so delays pass without waiting. Further
 * tests cover stale sources, refresh intervals, writes to the setup registers and the events these
 * cause.
 */
#include <optional>

#include "CalcTestSupport.h"
#include "meterbridge/calc/ModuleClasses.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x800;
constexpr uint32_t kSource = 0x10;
constexpr uint32_t kEnable = 0x11;
constexpr uint32_t kFirstSetup = 0x801;
constexpr uint32_t kStatus = 0x811;
constexpr uint32_t kTrigger = 0x812;
constexpr uint32_t kStart = 1704067200;

// The values are register texts, which is why the mode names carry their own quotes. The defaults
// turn on above 100 after 5 seconds and off below 90 after 5 seconds.
struct SetpointSetupValues
{
    const char* high = "100";
    const char* low = "90";
    const char* on = "5";
    const char* off = "5";
    const char* inputMode = "\"Signed\"";
    const char* evalMode = "\"GreaterThan\"";
    const char* priority = "25";
    const char* polling = "10";
    const char* staleness = "30";
    const char* action = "\"Use Last-Known-Value\"";
};

IRefPtr<TranslationTree> Tree(const SetpointSetupValues& s, uint32_t sourceClass = RegisterClass::NumericVariable,
                              bool eventLog = false)
{
    TreeBuilder t;
    // The event log is added only on request, since just one test reads events.
    if (eventLog) {
        AddEventLog(t);
    }
    t.Register(kSource, sourceClass, 0, "source");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    std::vector<uint32_t> setups;
    for (uint32_t i = 0; i < 10; ++i) {
        setups.push_back(kFirstSetup + i);
    }
    t.Module(
        kModule, 513, "SP1",
        {{{1, 1, 1, RegisterClass::NumericVariable, RegisterClass::NumericBounded, RegisterClass::Boolean}, "Source"},
         {{1, 1, 1, RegisterClass::Boolean}, "Enable"}},
        {kSource, kEnable}, setups, {kStatus, kTrigger});
    // Names, values and handles run in parallel: entry 0 belongs to 0x801 and entry 7, the polling
    // period, to 0x808. A new entry has to keep all three in step.
    const char* names[10] = {"High Limit", "Low Limit",  "SusUntlON",      "SusUntlOFF",          "Input Mode",
                             "Eval Mode",  "EvPriority", "Polling Period", "Staleness Threshold", "Staleness Action"};
    const char* values[10] = {s.high,     s.low,      s.on,      s.off,       s.inputMode,
                              s.evalMode, s.priority, s.polling, s.staleness, s.action};
    for (uint32_t i = 0; i < 10; ++i) {
        const std::string name = std::string("SP1 ") + names[i];
        // The two modes and the staleness action are plain text registers; the others are numbers
        // with bounds. The bounds are very wide, so a value such as a polling period of 4 passes
        // them and meets the module's own range.
        if (i == 4 || i == 5 || i == 9) {
            t.Register(kFirstSetup + i, 22, kModule, name, values[i]);
        } else {
            t.Bounded(kFirstSetup + i, kModule, name, -1e9, 1e9)->SetValueText(new QOString(values[i]));
        }
    }
    t.Register(kStatus, RegisterClass::Boolean, kModule, "SP1 Status");
    t.Register(kTrigger, RegisterClass::Pulse, kModule, "SP1 Trigger");
    return t.Build();
}

// From each time on, the source holds the value (NaN: an exception value).
struct Change
{
    uint32_t at;
    double value;
};

// The status checks have to be in ascending time and no later than seconds, because the test moves
// to the next check only when its time comes up.
struct RunCase
{
    const char* name;
    SetpointSetupValues setup;
    std::vector<Change> changes;
    uint32_t seconds;
    std::vector<std::pair<uint32_t, int>> status; // (time, 1 on / 0 off / -1 not available)
    uint32_t triggers;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class SetpointRun : public ::testing::TestWithParam<RunCase>
{
};

// Changes a copy of the defaults. The parameter is a function pointer, so the lambdas given here
// can't capture anything.
SetpointSetupValues With(void (*change)(SetpointSetupValues&))
{
    SetpointSetupValues s;
    change(s);
    return s;
}

// In the first run 101 exceeds 100 from second 0, so the status turns on at 5; 95 lies between the
// limits and keeps it on; 89 from second 20 turns it off at 25. LessThan mirrors this: below 90
// turns on, above 100 turns off. A value equal to a limit crosses neither. Losing the source at 8
// takes the status away at once, and after its return at 10 the full delay runs again, which gives
// a second trigger at 15.
const RunCase kRuns[] = {
    {"GreaterThanWithHysteresis",
     {},
     {{0, 101}, {10, 95}, {20, 89}},
     30,
     {{4, 0}, {5, 1}, {15, 1}, {24, 1}, {25, 0}},
     1},
    {"LessThanSwapsTheLimits",
     With([](SetpointSetupValues& s) { s.evalMode = "\"LessThan\""; }),
     {{0, 80}, {10, 95}, {20, 101}},
     30,
     {{4, 0}, {5, 1}, {15, 1}, {24, 1}, {25, 0}},
     1},
    {"EqualToTheLimitsIsNeither", {}, {{0, 100}, {10, 90}}, 20, {{9, 0}, {19, 0}}, 0},
    {"AbsoluteComparesMagnitudes",
     With([](SetpointSetupValues& s) { s.inputMode = "\"Absolute\""; }),
     {{0, -150}},
     10,
     {{5, 1}},
     1},
    {"NoDelayTurnsOnAtOnce", With([](SetpointSetupValues& s) { s.on = "0"; }), {{0, 150}}, 1, {{0, 1}}, 1},
    {"ALostSourceWhileOnIsNotAvailable",
     {},
     {{0, 150}, {8, NAN}, {10, 150}},
     20,
     {{7, 1}, {8, -1}, {14, 0}, {15, 1}},
     2},
};

TEST_P(SetpointRun, FollowsTheSource)
{
    const RunCase& c = GetParam();
    Device d(Tree(c.setup));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    // Before the first evaluation the status is unknown, not off.
    EXPECT_TRUE(d.NotAvailable(kStatus));
    size_t next = 0;
    for (uint32_t t = 0; t <= c.seconds; ++t) {
        // A value is written only at the second it changes; the cache holds it for the seconds
        // after.
        for (const Change& ch : c.changes) {
            if (ch.at == t) {
                if (std::isnan(ch.value)) {
                    auto& b = d.blob;
                    // The objects are placed in the device's blob, so nothing here deletes them.
                    d.Set(kSource, new (&b) ExceptionType(new (&b) UnsignedType(5, &b), new (&b) VoidType(&b), &b));
                } else {
                    d.SetNumber(kSource, ch.value);
                }
            }
        }
        d.cache->calculationStatistics.LastCalcTimeStampThread = kStart + t;
        module->Evaluate();
        if (next < c.status.size() && c.status[next].first == t) {
            const int want = c.status[next].second;
            if (want < 0) {
                EXPECT_TRUE(d.NotAvailable(kStatus)) << "t=" << t;
            } else {
                EXPECT_EQ(d.Number(kStatus), double(want)) << "t=" << t;
            }
            ++next;
        }
    }
    // A check whose time never came up would go unnoticed without this count.
    EXPECT_EQ(next, c.status.size());
    EXPECT_EQ(d.Number(kTrigger), c.triggers);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetpointRun, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

TEST(Setpoint, ABooleanSourceTurnsOnWhileTrue)
{
    SetpointSetupValues s;
    s.on = "2";
    s.off = "2";
    Device d(Tree(s, RegisterClass::Boolean));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    // With delays of 2, true from second 0 turns the status on at 2, and false from second 3 turns
    // it off at 5.
    const bool source[] = {true, true, true, false, false, false};
    const int status[] = {0, 0, 1, 1, 1, 0};
    for (uint32_t t = 0; t < 6; ++t) {
        d.SetBool(kSource, source[t]);
        d.cache->calculationStatistics.LastCalcTimeStampThread = kStart + t;
        module->Evaluate();
        EXPECT_EQ(d.Number(kStatus), double(status[t])) << "t=" << t;
    }
}

TEST(Setpoint, StaleSourcesCountAsNotAvailableOnlyWithUseNA)
{
    for (bool useNA : {true, false}) {
        SetpointSetupValues s;
        s.on = "0";
        s.action = useNA ? "\"Use N/A\"" : "\"Use Last-Known-Value\"";
        Device d(Tree(s));
        IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
        d.SetNumber(kSource, 150);
        // The age is set by moving the tick count back. With a threshold of 30 seconds, 29000 ms
        // is still fresh and 31000 ms is stale, whichever action is chosen; the action decides
        // only what a stale source does to the status.
        d.cache->Find(kSource)->ticks = GetTickCount() - 29000;
        module->Evaluate();
        EXPECT_EQ(d.Number(kStatus), 1.0);
        d.cache->Find(kSource)->ticks = GetTickCount() - 31000;
        module->Evaluate();
        EXPECT_EQ(d.NotAvailable(kStatus), useNA);
    }
}

TEST(Setpoint, PollingPeriodLowersTheSourceIntervalAndAWriteRestoresTheMapsInterval)
{
    Device d(Tree({}));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    d.SetNumber(kSource, 1);
    // The interval of 60000 ms is longer than the polling period of 10 seconds, so evaluating
    // lowers it to 10000.
    d.cache->Find(kSource)->refreshInterval = 60000;
    d.cache->lowSpeedInterval = 45000;
    module->Evaluate();
    EXPECT_EQ(d.cache->Find(kSource)->refreshInterval, 10000u);
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kFirstSetup + 7, 22, new (&d.blob) UnsignedType(20, &d.blob), true)),
              "");
    // The write puts back 45000, the cache's low speed interval, and not the 60000 seen before.
    // The next Evaluate then lowers it to the new period of 20 seconds.
    EXPECT_EQ(d.cache->Find(kSource)->refreshInterval, 45000u);
    module->Evaluate();
    EXPECT_EQ(d.cache->Find(kSource)->refreshInterval, 20000u);
    // An interval of 0 is left alone, although it isn't the polling period.
    d.cache->Find(kSource)->refreshInterval = 0;
    module->Evaluate();
    EXPECT_EQ(d.cache->Find(kSource)->refreshInterval, 0u);
}

TEST(Setpoint, EverySetupWriteRestartsFromNotAvailable)
{
    SetpointSetupValues s;
    s.on = "0";
    Device d(Tree(s));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    auto& setpoint = dynamic_cast<HYPP_SetpointModule&>(*module);
    d.SetNumber(kSource, 150);
    module->Evaluate();
    ASSERT_TRUE(setpoint.StatusOn());
    // 2e9 exceeds the register's bound of 1e9, so the write is refused, but the status is reset
    // all the same.
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kFirstSetup, 22, new (&d.blob) Float64Type(&d.blob, 2e9), true)),
              "refused 3: SP1 High Limit value 2000000000.00 is invalid. The values must be in the range from "
              "-1000000000.00 to 1000000000.00.");
    EXPECT_TRUE(d.NotAvailable(kStatus)) << "also a refused write";
    module->Evaluate();
    EXPECT_EQ(d.Number(kStatus), 1.0);
    // The last argument is false for a restored value and true for a client's write. Both reset
    // the status.
    EXPECT_EQ(
        AnswerText(module->OnRegisterWrite(kFirstSetup + 5, 22, MakeStringValue(&d.blob, "LessThanOrEqual"), false)),
        "");
    EXPECT_EQ(setpoint.evalMode, 0u);
    EXPECT_TRUE(d.NotAvailable(kStatus)) << "a restored value too";
    // The status is an output and no setup register, so the module gives no answer at all to this
    // write.
    EXPECT_EQ(module->OnRegisterWrite(kStatus, 22, new (&d.blob) BooleanType(1, &d.blob), true), nullptr);
}

TEST(Setpoint, TurningOnAndAClientWriteWhileOnAreEvents)
{
    SetpointSetupValues s;
    s.on = "0";
    Device d(Tree(s, RegisterClass::NumericVariable, true));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    d.SetNumber(kSource, 150);
    d.cache->calculationStatistics.LastCalcTimeStampThread = kStart;
    module->Evaluate();
    const std::vector<std::string> on = d.Events();
    ASSERT_EQ(on.size(), 1u);
    // The event starts with the setpoint's priority of 25; 16 is the source's handle and 2065 is
    // 0x811, the status.
    EXPECT_EQ(on[0], "25|17|16|150.000|2065|") << "the source's value; the status has no on label";
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kFirstSetup, 22, new (&d.blob) Float64Type(&d.blob, 120), true)), "");
    std::vector<std::string> events = d.Events();
    ASSERT_EQ(events.size(), 3u);
    // Events() still holds the first event, so the write adds two: the new value of register 2049,
    // the high limit, and the status going from on to not available.
    EXPECT_EQ(events[1], "10|0|2048|Changed Setup|2049|Value Written");
    EXPECT_EQ(events[2], "25|33|2048|Changed Setup|2065|Not Available");
    // A restored value is no client write.
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kFirstSetup, 22, new (&d.blob) Float64Type(&d.blob, 130), false)), "");
    EXPECT_EQ(d.Events().size(), 3u);
}

TEST(SetpointSetup, OutOfBoundsTreeValuesRefuseTheBuild)
{
    SetpointSetupValues s;
    // A period of 4 fits the register's bounds but not the module's range of 5 to 300, so creating
    // the module fails with the module's handle, 0x800, in the message.
    s.polling = "4";
    Device d(Tree(s));
    EXPECT_EQ(FailureOf([&] { d.Create(kModule); }),
              "SP1 Polling Period value 4.00 is invalid. The values must be in the range from 5.00 to 300.00. for "
              "Setpoint Module handle 2048");
}

} // namespace
