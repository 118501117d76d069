/*
 * Tests two calculation modules, a pulse counter and a logic gate. CounterTree and GateTree build
 * register trees from setup texts; a Device creates the module, the test sets inputs, calls
 * Evaluate and reads the outputs back. Counter tests check which setups are accepted, at creation
 * and on later writes, and how the accumulator wraps. Gate tests check mode texts, three-valued
 * logic, triggers, the latch and event records. Pulse registers hold running counts and the
 * modules react to changes since their previous Evaluate, so the order of steps within a test
 * matters.
 */
#include <optional>

#include "CalcTestSupport.h"
#include "meterbridge/calc/ModuleClasses.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x200;
constexpr uint32_t kSource = 0x10;
constexpr uint32_t kEnable = 0x11;
constexpr uint32_t kReset = 0x12;
constexpr uint32_t kMultiplier = 0x201;
constexpr uint32_t kCountMode = 0x202;
constexpr uint32_t kPreset = 0x203;
constexpr uint32_t kRollValue = 0x204;
constexpr uint32_t kAccumulator = 0x205;
constexpr uint32_t kRollover = 0x206;

struct CounterSetup
{
    const char* multiplier = "1";
    const char* countMode = "\"Up\"";
    const char* preset = "0";
    const char* rollValue = "0";
};

IRefPtr<TranslationTree> CounterTree(const CounterSetup& s)
{
    TreeBuilder t;
    t.Register(kSource, RegisterClass::Pulse, 0, "source");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Register(kReset, RegisterClass::Pulse, 0, "reset");
    t.Module(kModule, 520, "CNT1",
             {{{1, 1, 1, RegisterClass::Pulse}, "Source"},
              {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
              {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
             {kSource, kEnable, kReset}, {kMultiplier, kCountMode, kPreset, kRollValue}, {kAccumulator, kRollover});
    const auto bounded = [&](uint32_t h, const char* name, const char* value) {
        t.Bounded(h, kModule, name, -1e9, 1e9)->SetValueText(new QOString(value));
    };
    bounded(kMultiplier, "CNT1 Multiplier", s.multiplier);
    t.Register(kCountMode, 22, kModule, "CNT1 Count Mode", s.countMode);
    bounded(kPreset, "CNT1 Preset", s.preset);
    bounded(kRollValue, "CNT1 RollValue", s.rollValue);
    t.Register(kAccumulator, RegisterClass::NumericVariable, kModule, "CNT1 Accumulatr");
    t.Register(kRollover, RegisterClass::Pulse, kModule, "CNT1 Rollover");
    return t.Build();
}

struct CheckCase
{
    const char* name;
    double multiplier, preset, rollValue;
    // 0 counts up, 1 counts down.
    uint32_t countMode;
    const char* problem; // "" fits
};

void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

class CounterCheckSetup : public ::testing::TestWithParam<CheckCase>
{
};

// With a roll value of 0 only the multiplier is checked. Otherwise a later failing test replaces
// the message of an earlier one: preset 10, roll value 10 and multiplier 0 give the equality
// message, not the one for a zero multiplier, and with multiplier 1 the range message wins, since
// 1 is more than the range of 0. Direction depends on mode and sign together: -5 counting down
// moves up from 0 towards 100, while 5 moves away from it.
const CheckCase kChecks[] = {
    {"NoWrapMultiplierZero", 0, 10, 0, 0, "Counter setup error: Multiplier equals 0"},
    {"NoWrapAnythingElse", -7, 50, 0, 1, ""},
    {"PresetEqualsRollValue", 0, 10, 10, 0, "Counter setup error: Preset equals RollValue"},
    {"RangeReplacesPresetEquals", 1, 10, 10, 0, "Counter setup error: Multiplier > Preset-RollValue range"},
    {"DownAwayFromRollValue", 5, 0, 100, 1, "Counter setup error: Counts **away** from RollValue"},
    {"NegativeDownCountsUp", -5, 0, 100, 1, ""},
    {"MultiplierBeyondRange", 150, 0, 100, 0, "Counter setup error: Multiplier > Preset-RollValue range"},
    {"CountingDownToRollValue", 1, 100, 0, 1, ""},
};

TEST_P(CounterCheckSetup, ReportsTheLastFailingTest)
{
    const CheckCase& c = GetParam();
    Device d(CounterTree({}));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    auto& counter = dynamic_cast<HYPP_CounterModule&>(*module);
    counter.multiplier = c.multiplier;
    counter.preset = c.preset;
    counter.rollValue = c.rollValue;
    counter.countMode = c.countMode;
    const PICType* problem = counter.CheckSetup(&d.blob);
    // AnswerText puts a prefix such as "refused 3: " in front, 11 characters, and the cut leaves
    // the bare message. A nullptr means that the setup fits.
    EXPECT_EQ(problem == nullptr ? std::string() : AnswerText(problem).substr(11), c.problem);
}

INSTANTIATE_TEST_SUITE_P(Cases, CounterCheckSetup, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(CounterReadSetup, ATreeSetupThatDoesNotFitStopsTheBuild)
{
    CounterSetup s;
    s.multiplier = "150";
    s.rollValue = "100";
    Device d(CounterTree(s));
    EXPECT_EQ(FailureOf([&] { d.Create(kModule); }),
              "Counter setup error: Multiplier > Preset-RollValue range for Counter Module handle 512");
    s.multiplier = "2e9";
    Device e(CounterTree(s));
    EXPECT_EQ(FailureOf([&] { e.Create(kModule); }),
              "CNT1 Multiplier value 2000000000.00 is invalid. The values must be in the range from "
              "-1000000000.00 to 1000000000.00. for Multiplier. Counter Module handle 512");
    s = {};
    s.countMode = "\"Sideways\"";
    Device f(CounterTree(s));
    EXPECT_EQ(FailureOf([&] { f.Create(kModule); }),
              "Invalid string value for enumerated register for Count Mode. Counter Module handle 512");
}

struct WrapCase
{
    const char* name;
    CounterSetup setup;
    double start;
    uint32_t pulses;
    double accumulator;
    uint32_t rollovers;
};

void PrintTo(const WrapCase& c, std::ostream* os)
{
    *os << c.name;
}

class CounterWrap : public ::testing::TestWithParam<WrapCase>
{
};

// The accumulator moves by pulses times multiplier, then back by whole ranges. 90 + 160 = 250 goes
// back two ranges of 100 and leaves 50. Down from 100 by 350 gives -250, and three ranges of 90
// bring it to 20. Reaching the roll value already wraps: 99 + 1 gives 0, not 100. On the far side
// -250 moves by two ranges to -50, still below the preset, and the rollover count drops by 2,
// which as an unsigned 32-bit number is 4294967294.
const WrapCase kWraps[] = {
    {"UpByTwoWraps", {"1", "\"Up\"", "0", "100"}, 90, 160, 50, 2},
    {"ReachingRollValueWraps", {"1", "\"Up\"", "0", "100"}, 99, 1, 0, 1},
    {"DownToRollValue", {"1", "\"Count Down\"", "100", "10"}, 11, 1, 100, 1},
    {"DownThreeWraps", {"1", "\"Down\"", "100", "10"}, 100, 350, 20, 3},
    {"FarSideMovesBack", {"1", "\"Upwards\"", "0", "100"}, -251, 1, -50, 4294967294u},
    {"NoRollValueNoWrap", {"2.5", "\"Up\"", "0", "0"}, 0, 1000, 2500, 0},
};

TEST_P(CounterWrap, WrapsTowardsThePreset)
{
    const WrapCase& c = GetParam();
    Device d(CounterTree(c.setup));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    // Create leaves the preset in the accumulator, so the start value goes in afterwards; Evaluate
    // counts on from what the cache holds.
    d.SetNumber(kAccumulator, c.start);
    d.SetCount(kSource, c.pulses);
    module->Evaluate();
    EXPECT_EQ(d.Number(kAccumulator), c.accumulator);
    EXPECT_EQ(d.Number(kRollover), c.rollovers);
}

INSTANTIATE_TEST_SUITE_P(Cases, CounterWrap, ::testing::ValuesIn(kWraps),
                         [](const ::testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

TEST(Counter, ResetComesBeforeThePulsesOfTheSameTickAndCountsWrapModulo2To32)
{
    CounterSetup s;
    s.preset = "10";
    Device d(CounterTree(s));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    EXPECT_EQ(d.Number(kAccumulator), 10.0);
    d.SetCount(kSource, 4294967290u);
    d.SetBool(kEnable, false);
    module->Evaluate();
    EXPECT_EQ(d.Number(kAccumulator), 10.0) << "pulses while disabled are dropped";
    // The count seen while disabled is still remembered, so the next difference is 5 - 4294967290
    // modulo 2^32 = 11, and 10 + 11 gives 21.
    d.SetBool(kEnable, true);
    d.SetCount(kSource, 5);
    module->Evaluate();
    EXPECT_EQ(d.Number(kAccumulator), 21.0);
    // Both counts move in one tick: the reset first brings back 10, then the 3 new pulses give 13.
    // In the other order the result would be 10.
    d.SetCount(kReset, 1);
    d.SetCount(kSource, 8);
    module->Evaluate();
    EXPECT_EQ(d.Number(kAccumulator), 13.0);
}

TEST(Counter, ClientWritesRestartFromThePresetRestoredOnesDoNot)
{
    CounterSetup s;
    s.rollValue = "100";
    Device d(CounterTree(s));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    d.SetCount(kSource, 30);
    module->Evaluate();
    EXPECT_EQ(d.Number(kAccumulator), 30.0);
    // The last argument tells a client write (true) from a restored value (false). Both are
    // accepted here, but only the client write puts the new preset into the accumulator.
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kPreset, 22, new (&d.blob) Float64Type(&d.blob, 50.0), false)), "");
    EXPECT_EQ(d.Number(kAccumulator), 30.0) << "a restored value keeps the count";
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kPreset, 22, new (&d.blob) Float64Type(&d.blob, 40.0), true)), "");
    EXPECT_EQ(d.Number(kAccumulator), 40.0);
    EXPECT_EQ(dynamic_cast<HYPP_CounterModule&>(*module).preset, 40.0);
    EXPECT_EQ(module->OnRegisterWrite(kPreset, 21, new (&d.blob) Float64Type(&d.blob, 1.0), true), nullptr);
    EXPECT_EQ(module->OnRegisterWrite(kAccumulator, 22, new (&d.blob) Float64Type(&d.blob, 1.0), true), nullptr);
}

TEST(Counter, ARefusedWriteLeavesTheSetupAndItsEntryAsTheyWere)
{
    CounterSetup s;
    s.rollValue = "100";
    Device d(CounterTree(s));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    const double timeBefore = d.cache->Find(kRollValue)->time;
    // Counting up by 1 from preset 0 never reaches -100, so the new value fails when judged
    // together with the other three. Field, cached value and time must then all stay as they were.
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kRollValue, 22, new (&d.blob) Float64Type(&d.blob, -100.0), true)),
              "refused 3: Counter setup error: Counts **away** from RollValue");
    auto& counter = dynamic_cast<HYPP_CounterModule&>(*module);
    EXPECT_EQ(counter.rollValue, 100.0);
    EXPECT_EQ(d.Number(kRollValue), 100.0);
    EXPECT_EQ(d.cache->Find(kRollValue)->time, timeBefore);
    EXPECT_EQ(d.Number(d.cache->Find(kRollValue)->referenceValue ? kRollValue : 0), 100.0);
    // Turning the direction has the same effect with the roll value still at 100. A written string
    // comes without the quotes that the tree texts carry.
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kCountMode, 22, MakeStringValue(&d.blob, "Down"), true)),
              "refused 3: Counter setup error: Counts **away** from RollValue");
    EXPECT_EQ(counter.countMode, 0u);
}

// AndOr: three sources and the Latch Reset.
constexpr uint32_t kGate = 0x300;
constexpr uint32_t kResult = 0x311;
constexpr uint32_t kTrigger = 0x312;
constexpr uint32_t kInverse = 0x313;
constexpr uint32_t kPrevious = 0x314;

// Sources take handles from 0x20 up, so more than 16 would run into the latch reset at 0x30. An
// unlinked latch reset keeps its register but has handle 0 in the input list. The event log mode
// is fixed to on; eventLog decides whether the tree has a log at all.
IRefPtr<TranslationTree> GateTree(const char* mode, const char* update = "\"Instantaneous\"", uint32_t sources = 3,
                                  bool latchLinked = true, bool eventLog = false)
{
    TreeBuilder t;
    if (eventLog) {
        AddEventLog(t);
    }
    std::vector<uint32_t> inputs;
    for (uint32_t i = 0; i < sources; ++i) {
        t.Register(0x20 + i, RegisterClass::Boolean, 0, "in" + std::to_string(i));
        inputs.push_back(0x20 + i);
    }
    t.Register(0x30, RegisterClass::Pulse, 0, "latch reset");
    inputs.push_back(latchLinked ? 0x30 : 0);
    t.Module(
        kGate, 521, "AO1",
        {{{sources, sources, 1, RegisterClass::Boolean}, "Source"}, {{1, 1, 1, RegisterClass::Pulse}, "Latch Reset"}},
        inputs, {0x301, 0x302, 0x303}, {kResult, kTrigger, kInverse, kPrevious});
    t.Register(0x301, 22, kGate, "AO1 Mode", mode);
    t.Register(0x302, 22, kGate, "AO1 EvLog Mode", "\"Log On\"");
    t.Register(0x303, 22, kGate, "AO1 Update Mode", update);
    t.Register(kResult, RegisterClass::Boolean, kGate, "AO1 Result");
    t.Register(kTrigger, RegisterClass::Pulse, kGate, "AO1 Trigger");
    t.Register(kInverse, RegisterClass::Boolean, kGate, "AO1 Inverse Result");
    t.Register(kPrevious, RegisterClass::Boolean, kGate, "AO1 Previous Latch Result");
    return t.Build();
}

struct ModeCase
{
    const char* text;
    int mode; // -1: refused
};

class AndOrModeText : public ::testing::TestWithParam<ModeCase>
{
};

// Options are tried as NAND, NOR, AND, OR, numbered 0 to 3, and the first one contained in the
// text wins. NAND must come before AND and NOR before OR, as the longer word contains the shorter.
// XOR contains OR and therefore selects it. Case counts: "Majority" has a small "or" in it and is
// still refused.
const ModeCase kModeTexts[] = {{"\"NAND gate\"", 0}, {"\"Logical OR\"", 3}, {"\"XOR\"", 3},
                               {"\"NOR\"", 1},       {"\"AND\"", 2},        {"\"Majority\"", -1}};

TEST_P(AndOrModeText, SelectsTheFirstContainedOption)
{
    Device d(GateTree(GetParam().text));
    IRefPtr<HYPP_ModuleBase> module;
    const std::string failure = FailureOf([&] { module = d.Create(kGate); });
    if (GetParam().mode < 0) {
        EXPECT_EQ(failure, "Invalid register value (Mode) for AndOr Module handle 768.");
    } else {
        ASSERT_TRUE(module) << failure;
        EXPECT_EQ(dynamic_cast<HYPP_AndModule&>(*module).mode, uint32_t(GetParam().mode));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AndOrModeText, ::testing::ValuesIn(kModeTexts),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             std::string n;
                             // GoogleTest takes no spaces or quotes in test names, so "NAND gate"
                             // becomes NANDgate. The cast is needed since isalnum is undefined for
                             // negative char values.
                             for (const char* p = info.param.text; *p; ++p) {
                                 if (isalnum(static_cast<unsigned char>(*p))) {
                                     n += *p;
                                 }
                             }
                             return n;
                         });

// Input values: 'T', 'F', 'n' (a number: not available), '-' (no entry).
struct LogicCase
{
    const char* name;
    const char* mode;
    const char* inputs;
    std::optional<bool> result; // none: not available
};

void PrintTo(const LogicCase& c, std::ostream* os)
{
    *os << c.name;
}

class AndOrLogic : public ::testing::TestWithParam<LogicCase>
{
};

// Inputs without an entry are left out, so no inputs at all give the neutral result: true for AND,
// false for OR. A number counts as not available and makes the result not available unless another
// input settles it, as one true does for OR in "nTn" and one false for NAND in "TFn".
const LogicCase kLogic[] = {
    {"AndWithAFalse", "\"AND\"", "TTF", false},
    {"AndWithANumber", "\"AND\"", "TTn", std::nullopt},
    {"AndOfNothing", "\"AND\"", "---", true},
    {"OrAllFalse", "\"OR\"", "FFF", false},
    {"OrOneTrueBeatsNotAvailable", "\"OR\"", "nTn", true},
    {"OrOfNothing", "\"OR\"", "---", false},
    {"NandWithAFalse", "\"NAND\"", "TFn", true},
    {"NandAllTrue", "\"NAND\"", "TT-", false},
    {"NorWithATrue", "\"NOR\"", "FTn", false},
    {"NorOfNothing", "\"NOR\"", "---", true},
    {"NorWithANumber", "\"NOR\"", "Fn-", std::nullopt},
};

TEST_P(AndOrLogic, GivesTheThreeValuedResult)
{
    const LogicCase& c = GetParam();
    Device d(GateTree(c.mode));
    for (uint32_t i = 0; i < 3; ++i) {
        if (c.inputs[i] == 'T' || c.inputs[i] == 'F') {
            d.SetBool(0x20 + i, c.inputs[i] == 'T');
        } else if (c.inputs[i] == 'n') {
            d.SetNumber(0x20 + i, 1.0);
        }
    }
    IRefPtr<HYPP_ModuleBase> module = d.Create(kGate);
    ASSERT_TRUE(module);
    module->Evaluate();
    if (c.result) {
        EXPECT_EQ(d.Number(kResult), *c.result ? 1.0 : 0.0);
        EXPECT_EQ(d.Number(kInverse), *c.result ? 0.0 : 1.0);
    } else {
        EXPECT_TRUE(d.NotAvailable(kResult));
        EXPECT_TRUE(d.NotAvailable(kInverse));
    }
    // A first result of true already counts as a change to true. An empty optional compares
    // unequal to true, so a result that is not available expects 0.
    EXPECT_EQ(d.Number(kTrigger), c.result == std::optional<bool>(true) ? 1.0 : 0.0);
    EXPECT_TRUE(d.NotAvailable(kPrevious)) << "instantaneous mode";
}

INSTANTIATE_TEST_SUITE_P(Cases, AndOrLogic, ::testing::ValuesIn(kLogic),
                         [](const ::testing::TestParamInfo<LogicCase>& info) { return info.param.name; });

TEST(AndOr, TriggerCountsEachChangeToTrue)
{
    Device d(GateTree("\"OR\"", "\"Instantaneous\"", 1));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kGate);
    // Steps 2, 4, 6 and 9 count. The sixth goes from not available to true, which counts like a
    // change from false; leaving true does not count.
    for (const char* step : {"F", "T", "F", "T", "n", "T", "n", "F", "T"}) {
        if (*step == 'n') {
            d.SetNumber(0x20, 3.0);
        } else {
            d.SetBool(0x20, *step == 'T');
        }
        module->Evaluate();
    }
    EXPECT_EQ(d.Number(kTrigger), 4.0);
}

TEST(AndOr, ALatchHoldsTrueUntilTheLatchReset)
{
    Device d(GateTree("\"AND\"", "\"Latching\"", 2));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kGate);
    d.SetBool(0x20, true);
    d.SetBool(0x21, true);
    module->Evaluate();
    EXPECT_EQ(d.Number(kResult), 1.0);
    d.SetBool(0x21, false);
    module->Evaluate();
    EXPECT_EQ(d.Number(kResult), 1.0) << "latched";
    EXPECT_EQ(d.Number(kPrevious), 0.0);
    // The pulse stores the latched true as the previous result and lets the result follow the
    // inputs again, here true and false, which gives 0. The rise to true after that is the second
    // trigger; the time spent latched added none.
    d.SetCount(0x30, 1);
    module->Evaluate();
    EXPECT_EQ(d.Number(kPrevious), 1.0);
    EXPECT_EQ(d.Number(kResult), 0.0);
    EXPECT_EQ(d.Number(kInverse), 1.0);
    d.SetBool(0x21, true);
    module->Evaluate();
    EXPECT_EQ(d.Number(kResult), 1.0);
    EXPECT_EQ(d.Number(kTrigger), 2.0);
}

TEST(AndOr, LatchingNeedsALinkedLatchResetAndUserCountsOnlyRise)
{
    Device d(GateTree("\"AND\"", "\"Latching\"", 2, false));
    EXPECT_EQ(FailureOf([&] { d.Create(kGate); }),
              "Latch Reset input must be linked in Latching mode for AndOr Module handle 768.");
    Device e(GateTree("\"AND\"", "\"Instantaneous\"", 10));
    e.SetBool(0x20, true);
    IRefPtr<HYPP_ModuleBase> module = e.Create(kGate);
    ASSERT_TRUE(module);
    // Two evaluations must register the gate once as a user of its source; counting again on each
    // tick would give 2 here.
    module->Evaluate();
    module->Evaluate();
    EXPECT_EQ(e.cache->Find(0x20)->userCount, 1u);
}

} // namespace

namespace
{

TEST(AndOr, EachChangedInputOfAChangedResultIsAnEvent)
{
    Device d(GateTree("\"OR\"", "\"Instantaneous\"", 3, true, true));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kGate);
    ASSERT_TRUE(module);
    auto step = [&](bool a, bool b, bool c) {
        d.SetBool(0x20, a);
        d.SetBool(0x21, b);
        d.SetBool(0x22, c);
        module->Evaluate();
    };
    step(false, false, false);
    EXPECT_TRUE(d.Events().empty()) << "the first result is no change";
    // Two inputs change along with the result, so two records follow, for handles 32 and 33; the
    // third input stays false and has none.
    step(true, true, false);
    const std::string result = std::to_string(kResult);
    EXPECT_EQ(d.Events(),
              (std::vector<std::string>{"15|0|32|TRUE|" + result + "|TRUE", "15|0|33|TRUE|" + result + "|TRUE"}));
    step(false, true, false);
    EXPECT_EQ(d.Events().size(), 2u) << "the result stayed";
    // Only 0x21 is recorded. The fall of 0x20 came in the step before, where the result stayed
    // true, so the inputs become the new base even in an Evaluate that writes no event.
    step(false, false, false);
    EXPECT_EQ(d.Events().size(), 3u);
    EXPECT_EQ(d.Events().back(), "15|0|33|FALSE|" + result + "|FALSE");
}

} // namespace
