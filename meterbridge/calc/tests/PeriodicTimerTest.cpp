/*
 * Drives a timer module through a simulated clock and checks at which seconds its trigger count
 * moves. Tree builds a small register tree, Device is made from it and holds the register values,
 * and each run sets LastCalcTimeStampThread and calls Evaluate, so no real time passes. Clock and
 * inputs have to be set before Evaluate, because the outcome is read right after it. Further tests
 * turn the clock back and create modules from bad or absent settings.
 */
#include "CalcTestSupport.h"
#include "meterbridge/calc/ModuleClasses.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x500;
constexpr uint32_t kEnable = 0x11;
constexpr uint32_t kSync = 0x12;
constexpr uint32_t kTrigger = 0x503;
constexpr uint32_t kDay = 1704067200; // 2024-01-01 00:00:00 UTC

// A null period leaves the Period register without a value, which is how the default gets tested.
// The sync mode is stored as given, so callers write the inner quotes themselves.
IRefPtr<TranslationTree> Tree(const char* period, const char* syncMode)
{
    TreeBuilder t;
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Register(kSync, RegisterClass::Pulse, 0, "sync");
    t.Module(kModule, 518, "PT1",
             {{{1, 1, 1, RegisterClass::Boolean}, "Enable"}, {{1, 1, 1, RegisterClass::Pulse}, "Sync"}},
             {kEnable, kSync}, {0x501, 0x502}, {kTrigger});
    auto* p = t.Bounded(0x501, kModule, "PT1 Period", 1, 1e9);
    if (period != nullptr) {
        p->SetValueText(new QOString(period));
    }
    t.Register(0x502, 22, kModule, "PT1 Sync Mode", syncMode);
    t.Register(kTrigger, RegisterClass::Pulse, kModule, "PT1 Trigger");
    return t.Build();
}

struct TimerCase
{
    const char* name;
    const char* period;
    const char* syncMode;
    bool syncLinked;
    uint32_t from, to; // evaluated every second, inclusive
    std::vector<uint32_t> syncs; // times of Sync pulses
    std::vector<uint32_t> disabled; // times when Enable is off
    std::vector<uint32_t> pulses; // times of Trigger pulses
};

void PrintTo(const TimerCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeriodicTimer : public ::testing::TestWithParam<TimerCase>
{
};

// At(10, 7, 13) is kDay + 36000 + 420 + 13, which is 36433 seconds after midnight.
constexpr uint32_t At(uint32_t h, uint32_t m, uint32_t s)
{
    return kDay + h * 3600 + m * 60 + s;
}

// Without a linked Sync the pulses fall on multiples of the period counted from 1970, not from the
// first evaluation: 1704067200 leaves 3 when divided by 7, so the first pulse comes 4 seconds
// after midnight. A sync at second 5 moves a period of 10 to 15 and 25. A sync at second 3 with
// Enable off has no effect; the period runs from second 4, when Enable is back, to 14.
const TimerCase kCases[] = {
    {"QuarterHours",
     "900",
     "\"No Trig on Sync\"",
     false,
     At(10, 7, 13),
     At(10, 30, 5),
     {},
     {},
     {At(10, 15, 0), At(10, 30, 0)}},
    {"SevenSecondsSince1970",
     "7",
     "\"No Trig on Sync\"",
     false,
     At(0, 0, 0),
     At(0, 0, 20),
     {},
     {},
     {At(0, 0, 4), At(0, 0, 11), At(0, 0, 18)}},
    {"SyncRestartsThePeriod",
     "10",
     "\"No Trig on Sync\"",
     true,
     At(1, 0, 0),
     At(1, 0, 30),
     {At(1, 0, 5)},
     {},
     {At(1, 0, 15), At(1, 0, 25)}},
    {"TriggerOnSyncFiresAtOnce",
     "10",
     "\"Trigger on Sync mode\"",
     true,
     At(1, 0, 0),
     At(1, 0, 16),
     {At(1, 0, 5)},
     {},
     {At(1, 0, 5), At(1, 0, 15)}},
    {"SyncWhileDisabledIsDropped",
     "10",
     "\"Trigger on Sync\"",
     true,
     At(1, 0, 0),
     At(1, 0, 15),
     {At(1, 0, 3)},
     {At(1, 0, 3)},
     {At(1, 0, 14)}},
};

TEST_P(PeriodicTimer, PulsesOnSchedule)
{
    const TimerCase& c = GetParam();
    Device d(Tree(c.period, c.syncMode));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    uint32_t syncCount = 0;
    // The count is 0 before the first evaluation, so the first sync shows as a step from 0 to 1.
    if (c.syncLinked) {
        d.SetCount(kSync, syncCount);
    }
    std::vector<uint32_t> pulses;
    double last = 0.0;
    for (uint32_t t = c.from; t <= c.to; ++t) {
        const bool off = std::find(c.disabled.begin(), c.disabled.end(), t) != c.disabled.end();
        d.SetBool(kEnable, !off);
        if (std::find(c.syncs.begin(), c.syncs.end(), t) != c.syncs.end()) {
            d.SetCount(kSync, ++syncCount);
        }
        // The clock stands a quarter second past t, so a pulse has to come even though no
        // evaluation hits the whole second.
        d.cache->calculationStatistics.LastCalcTimeStampThread = t + 0.25;
        module->Evaluate();
        // Trigger is a running count, so a pulse shows as a change since the previous second.
        if (d.Number(kTrigger) != last) {
            last = d.Number(kTrigger);
            pulses.push_back(t);
        }
    }
    EXPECT_EQ(pulses, c.pulses);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodicTimer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// At 10:07 the next quarter is 10:15. Keeping that time after the clock drops to 9:07 would
// silence the timer for over an hour, so the single pulse at 9:15 shows that the schedule was made
// anew.
TEST(PeriodicTimerClock, GoingBackAnHourReschedulesFromTheEarlierTime)
{
    Device d(Tree("900", "\"No Trig on Sync\""));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    d.cache->calculationStatistics.LastCalcTimeStampThread = At(10, 7, 0);
    module->Evaluate();
    d.cache->calculationStatistics.LastCalcTimeStampThread = At(9, 7, 0);
    module->Evaluate();
    d.cache->calculationStatistics.LastCalcTimeStampThread = At(9, 15, 0);
    module->Evaluate();
    EXPECT_EQ(d.Number(kTrigger), 1.0);
}

TEST(PeriodicTimerSetup, BadSetupsRefuseTheBuild)
{
    // Zero lies below the lower bound of 1 that Tree gives the Period register.
    Device zero(Tree("0", "\"No Trig on Sync\""));
    EXPECT_EQ(FailureOf([&] { zero.Create(kModule); }), "Invalid register value (Period) for PeriodicTimer Module");
    Device mode(Tree("900", "\"Sometimes\""));
    EXPECT_EQ(FailureOf([&] { mode.Create(kModule); }), "Invalid register value (Sync Mode) for PeriodicTimer Module");
    Device missing(Tree(nullptr, "\"No Trig on Sync\""));
    IRefPtr<HYPP_ModuleBase> module = missing.Create(kModule);
    ASSERT_TRUE(module);
    EXPECT_EQ(dynamic_cast<HYPP_PerModule&>(*module).period, 900u) << "no value keeps the default";
}

} // namespace
