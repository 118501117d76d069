/*
 * Tests the small calculation modules one at a time: minimum and maximum (511, 512), external
 * pulse, Boolean and numeric (544 to 546) and feedback (567). A test describes an object tree with
 * TreeBuilder, builds a Device from it and creates the module, so the tree must be complete before
 * Build. The extreme and feedback tests then set input values and call Evaluate, while the
 * external tests hand values to OnRegisterWrite. Results are read back from the output registers,
 * the event log or the answer to a write, and failed creations are compared by their exact text.
 */
#include <limits>
#include <optional>

#include "CalcTestSupport.h"
#include "meterbridge/calc/ModuleClasses.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x100;
constexpr uint32_t kSource = 0x10;
constexpr uint32_t kEnable = 0x11;
constexpr uint32_t kReset = 0x12;
// Serves as the minimum or the maximum output, depending on the class id of the case.
constexpr uint32_t kExtreme = 0x101;
constexpr uint32_t kTrigger = 0x102;

// One tick: the source value (none: no numeric value), the Enable state, the Reset count.
struct Tick
{
    // Without a value the test stores the text "none" in the source register, so the module meets
    // something that is not a number.
    std::optional<double> source;
    bool enabled;
    // A running pulse count as the register holds it, not a flag: going from 0 to 1 is one reset.
    uint32_t resetCount;
    std::optional<double> published; // none: not available
    // The running total expected on the trigger register after this tick, so 1, 1, 1, 2 means that
    // just the first and the fourth tick pulsed.
    uint32_t triggers;
};

struct ExtremeCase
{
    const char* name;
    uint32_t classId;
    std::vector<Tick> ticks;
};

// GoogleTest finds this overload by argument type and prints the case name in messages instead of
// the bytes of the struct.
void PrintTo(const ExtremeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The plain TESTs further down share this suite name but not the fixture. The parameterized test
// runs as Cases/ExtremeModules, which matters when filtering.
class ExtremeModules : public ::testing::TestWithParam<ExtremeCase>
{
};

// The first number after creation or a reset is published and pulses the trigger whatever its
// size, so a maximum of -5.0 comes out as -5.0 and not as 0. After that a value has to be strictly
// beyond the held one: for the minimum, 5, 7, 5, -2 publishes 5, 5, 5, -2 and the trigger ends at
// 2. A disabled tick publishes "not available", yet a reset during it still clears the held 3.0,
// which lets the lower 2.0 become the new maximum.
const ExtremeCase kExtremeCases[] = {
    {"MinimumFollowsLowerValuesOnly",
     511,
     {{5.0, true, 0, 5.0, 1}, {7.0, true, 0, 5.0, 1}, {5.0, true, 0, 5.0, 1}, {-2.0, true, 0, -2.0, 2}}},
    {"MaximumOfANegativeValue", 512, {{-5.0, true, 0, -5.0, 1}, {-6.0, true, 0, -5.0, 1}}},
    {"DisabledIgnoresValues", 511, {{5.0, false, 0, std::nullopt, 0}, {4.0, true, 0, 4.0, 1}}},
    {"ResetEvenWhileDisabled", 512, {{3.0, true, 0, 3.0, 1}, {9.0, false, 1, std::nullopt, 1}, {2.0, true, 1, 2.0, 2}}},
    {"AResetCountAlreadyHeldResetsAtOnce", 511, {{std::nullopt, true, 4, std::nullopt, 0}, {1.0, true, 4, 1.0, 1}}},
    {"ANonNumericSourceIsSkipped", 511, {{2.0, true, 0, 2.0, 1}, {std::nullopt, true, 0, 2.0, 1}}},
};

TEST_P(ExtremeModules, PublishTheExtremeAndPulseTheTrigger)
{
    const ExtremeCase& c = GetParam();
    const bool maximum = c.classId == 512;
    // The output registers are named with this abbreviation plus a fixed suffix, for example "MN1
    // Minimum 1", and the module is validated against those names.
    const std::string abbreviation = maximum ? "MX1" : "MN1";
    TreeBuilder t;
    t.Register(kSource, RegisterClass::NumericVariable, 0, "source");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Register(kReset, RegisterClass::Pulse, 0, "reset");
    t.Module(kModule, c.classId, abbreviation,
             {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
              {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
              {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
             {kSource, kEnable, kReset}, {}, {kExtreme, kTrigger});
    t.Register(kExtreme, RegisterClass::NumericVariable, kModule,
               abbreviation + (maximum ? " Maximum 1" : " Minimum 1"));
    t.Register(kTrigger, RegisterClass::Pulse, kModule, abbreviation + " Trigger 1");
    Device d(t.Build());
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    // Creating the module publishes no extreme; that takes an evaluation with a number in the
    // source.
    EXPECT_TRUE(d.NotAvailable(kExtreme));
    for (size_t i = 0; i < c.ticks.size(); ++i) {
        const Tick& tick = c.ticks[i];
        if (tick.source) {
            d.SetNumber(kSource, *tick.source);
        } else {
            // The register keeps its value between ticks, so a tick without a number has to
            // overwrite the previous one.
            d.SetText(kSource, "none");
        }
        d.SetBool(kEnable, tick.enabled);
        d.SetCount(kReset, tick.resetCount);
        module->Evaluate();
        if (tick.published) {
            EXPECT_EQ(d.Number(kExtreme), *tick.published) << "tick " << i;
        } else {
            EXPECT_TRUE(d.NotAvailable(kExtreme)) << "tick " << i;
        }
        EXPECT_EQ(d.Number(kTrigger), tick.triggers) << "tick " << i;
    }
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExtremeModules, ::testing::ValuesIn(kExtremeCases),
                         [](const ::testing::TestParamInfo<ExtremeCase>& info) { return info.param.name; });

TEST(ExtremeModules, TheSourcesUserCountFollowsEnableNeverBelowZero)
{
    TreeBuilder t;
    t.Register(kSource, RegisterClass::NumericVariable, 0, "source");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Module(kModule, 511, "MN1",
             {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
              {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
              {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
             {kSource, kEnable, 0}, {}, {kExtreme, kTrigger});
    t.Register(kExtreme, RegisterClass::NumericVariable, kModule, "MN1 Minimum 1");
    t.Register(kTrigger, RegisterClass::Pulse, kModule, "MN1 Trigger 1");
    Device d(t.Build());
    d.SetNumber(kSource, 1.0);
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    // Looks the entry up again on each call, so the checks see the count as it is at that moment.
    const auto users = [&] { return d.cache->Find(kSource)->userCount; };
    d.SetBool(kEnable, true);
    module->Evaluate();
    // A second evaluation with Enable unchanged must not count the module twice; the expected
    // number of users stays 1.
    module->Evaluate();
    EXPECT_EQ(users(), 1u);
    d.SetBool(kEnable, false);
    module->Evaluate();
    EXPECT_EQ(users(), 0u);
    d.SetBool(kEnable, true);
    module->Evaluate();
    // Takes the count away while the module still regards itself as a user. Disabling it then must
    // leave 0, where a plain decrement would go below zero.
    d.cache->Find(kSource)->userCount = 0;
    d.SetBool(kEnable, false);
    module->Evaluate();
    EXPECT_EQ(users(), 0u);
}

TEST(ExtremeModules, AResetIsAnEventAboveTheCutoff)
{
    // The cast gives both list elements the type const char*; with a bare nullptr the element type
    // could not be deduced. Null selects the default cutoff of the event log.
    for (const char* cutoff : {"4u", static_cast<const char*>(nullptr)}) {
        TreeBuilder t;
        AddEventLog(t, cutoff);
        t.Register(kSource, RegisterClass::NumericVariable, 0, "source");
        t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
        t.Register(kReset, RegisterClass::Pulse, 0, "reset");
        t.Module(kModule, 512, "MX1",
                 {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
                  {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
                  {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
                 {kSource, kEnable, kReset}, {}, {kExtreme, kTrigger});
        t.Register(kExtreme, RegisterClass::NumericVariable, kModule, "MX1 Maximum 1");
        t.Register(kTrigger, RegisterClass::Pulse, kModule, "MX1 Trigger 1");
        Device d(t.Build());
        IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
        // Source and Enable are left unset, so the reset count is the one input that changes
        // before the evaluation.
        d.SetCount(kReset, 1);
        module->Evaluate();
        const std::vector<std::string> events = d.Events();
        if (cutoff == nullptr) {
            EXPECT_TRUE(events.empty()) << "priority 5 at the default cutoff";
        } else {
            // The reset has priority 5 and passes a cutoff of 4. In the text, 18 is the handle of
            // the reset register (0x12) and 256 that of the module (0x100).
            EXPECT_EQ(events, (std::vector<std::string>{"5|0|18|Pulsed|256|Reset"}));
        }
    }
}

TEST(ExtremeModules, OutputsOutliveTheModule)
{
    TreeBuilder t;
    t.Register(kSource, RegisterClass::NumericVariable, 0, "source");
    // Enable and Reset have handle 0, which means not linked. The value is still published below,
    // so an unlinked Enable counts as enabled.
    t.Module(kModule, 512, "MX1",
             {{{1, 1, 1, RegisterClass::NumericVariable}, "Source"},
              {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
              {{1, 1, 1, RegisterClass::Pulse}, "Reset"}},
             {kSource, 0, 0}, {}, {kExtreme, kTrigger});
    t.Register(kExtreme, RegisterClass::NumericVariable, kModule, "MX1 Maximum 1");
    t.Register(kTrigger, RegisterClass::Pulse, kModule, "MX1 Trigger 1");
    Device d(t.Build());
    d.SetNumber(kSource, 8.5);
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    module->Evaluate();
    // Gives up the test's reference. The published values must stay in the cache, while the write
    // hook has to be gone, because a later write would otherwise reach a module that no longer
    // exists.
    module = nullptr;
    EXPECT_EQ(d.Number(kExtreme), 8.5);
    EXPECT_EQ(d.Number(kTrigger), 1.0);
    EXPECT_EQ(d.cache->Find(kExtreme)->writeHook, nullptr);
}

// External modules with one output each.
class ExternalModules : public ::testing::Test
{
protected:
    // Builds a device with one external module whose setup 0x110 holds the event priority and
    // whose output 0x101 starts from treeValue; null gives it no start value. The results go into
    // members because ASSERT_TRUE requires a function that returns void.
    void Make(uint32_t classId, uint32_t outputClass, const char* treeValue, const char* priority = "9")
    {
        TreeBuilder t;
        AddEventLog(t);
        t.Module(kModule, classId, "EXT1", {}, {}, {0x110}, {0x101});
        t.Register(0x110, RegisterClass::NumericVariable, kModule, "EXT1 EvPriority", priority);
        t.Register(0x101, outputClass, kModule, "EXT1 Value 1", treeValue);
        device = std::make_unique<Device>(t.Build());
        module = device->Create(kModule);
        ASSERT_TRUE(module);
    }

    // Passes true as the last argument. The test of restored values needs false there and calls
    // OnRegisterWrite itself.
    PICType* Write(PICType* value, uint32_t method = 22) { return module->OnRegisterWrite(0x101, method, value, true); }

    // Declared before the module so that the module is released first when the fixture is
    // destroyed.
    std::unique_ptr<Device> device;
    IRefPtr<HYPP_ModuleBase> module;
};

TEST_F(ExternalModules, EveryPulseWriteCountsOne)
{
    Make(544, RegisterClass::Pulse, nullptr);
    // Valid only after Make, which creates the device that owns the blob. The values written below
    // are placed in it.
    auto& blob = device->blob;
    for (int i = 0; i < 3; ++i) {
        // The written number does not matter: three writes of 100 leave a count of 3, not 300. An
        // empty answer text means accepted.
        EXPECT_EQ(AnswerText(Write(new (&blob) UnsignedType(100, &blob))), "");
    }
    EXPECT_EQ(device->Number(0x101), 3.0);
    // Method 21 is not handled as a write here, so the result is null rather than an answer value.
    EXPECT_EQ(Write(new (&blob) UnsignedType(1, &blob), 21), nullptr);
    EXPECT_EQ(device->cache->Find(0x101)->flags, 6u);
    EXPECT_EQ(dynamic_cast<HYPP_EPuModule&>(*module).EventPriority(), 9u);
}

TEST_F(ExternalModules, PulseWritesAreEvents)
{
    Make(544, RegisterClass::Pulse, nullptr);
    auto& blob = device->blob;
    // A second apart: the log takes an equal event of the same second once.
    device->cache->calculationStatistics.LastCalcTimeStampThread = 1704067200;
    Write(new (&blob) UnsignedType(1, &blob));
    device->cache->calculationStatistics.LastCalcTimeStampThread = 1704067201;
    Write(new (&blob) UnsignedType(1, &blob));
    // Two equal entries, one per write: 9 is the priority from the setup register, 256 the module
    // and 257 the output (0x101).
    EXPECT_EQ(device->Events(), (std::vector<std::string>(2, "9|0|256|Wrote Control Action|257|Pulsed")));
}

TEST_F(ExternalModules, OnlyAChangedBooleanIsAnEvent)
{
    Make(545, RegisterClass::Boolean, "true");
    auto& blob = device->blob;
    // The tree starts the register at true, so this write is accepted without changing it and
    // leaves the log empty.
    EXPECT_EQ(AnswerText(Write(new (&blob) BooleanType(1, &blob))), "");
    EXPECT_TRUE(device->Events().empty()) << "true to true";
    EXPECT_EQ(AnswerText(Write(new (&blob) BooleanType(0, &blob))), "");
    EXPECT_EQ(device->Events(), (std::vector<std::string>{"9|0|256|Wrote Control Action|257|0"}));
}

TEST_F(ExternalModules, ARestoredNumberThatDiffersFromTheTreeIsAnEvent)
{
    Make(546, RegisterClass::NumericVariable, "2.5");
    auto& blob = device->blob;
    // 2.5 equals the start value in the tree, so no event results. The 7.0 below differs and is
    // logged with three decimals.
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(0x101, 22, new (&blob) Float64Type(&blob, 2.5), false)), "");
    EXPECT_TRUE(device->Events().empty());
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(0x101, 22, new (&blob) Float64Type(&blob, 7.0), false)), "");
    EXPECT_EQ(device->Events(), (std::vector<std::string>{"9|0|256|Wrote Control Action|257|7.000"}));
}

TEST_F(ExternalModules, NumericWritesAreCheckedAndStored)
{
    Make(546, RegisterClass::NumericVariable, "2.5");
    auto& blob = device->blob;
    EXPECT_EQ(device->Number(0x101), 2.5) << "start value from the tree";
    EXPECT_EQ(device->cache->Find(0x101)->flags, 0x106u);
    EXPECT_EQ(AnswerText(Write(new (&blob) Float64Type(&blob, 4.0))), "");
    EXPECT_EQ(device->Number(0x101), 4.0);
    // The refusal comes before anything is stored, so the 4.0 of the previous write remains.
    EXPECT_EQ(AnswerText(Write(MakeStringValue(&blob, "x"))), "refused 3: Value must be numeric");
    EXPECT_EQ(device->Number(0x101), 4.0);
}

TEST_F(ExternalModules, AStringRegisterRefusesANumber)
{
    // The external numeric module also accepts a string output. The kind of value a write must
    // have follows the class of the register, not that of the module.
    Make(546, RegisterClass::String, "\"abc\"");
    auto& blob = device->blob;
    EXPECT_EQ(AnswerText(Write(new (&blob) Float64Type(&blob, 4.0))), "refused 3: Value must be a valid string");
    EXPECT_EQ(AnswerText(Write(MakeStringValue(&blob, "def"))), "");
}

TEST_F(ExternalModules, BooleanWritesTakeTheState)
{
    Make(545, RegisterClass::Boolean, "true");
    auto& blob = device->blob;
    EXPECT_EQ(device->Number(0x101), 1.0);
    EXPECT_EQ(AnswerText(Write(new (&blob) BooleanType(1, &blob))), "");
    EXPECT_EQ(AnswerText(Write(new (&blob) BooleanType(0, &blob))), "");
    EXPECT_EQ(device->Number(0x101), 0.0);
    // An unsigned 1 is not taken as true: a Boolean register wants a BooleanType. This refusal
    // carries no text after its code.
    EXPECT_EQ(AnswerText(Write(new (&blob) UnsignedType(1, &blob))), "refused 3: ");
    EXPECT_EQ(device->Number(0x101), 0.0);
    // Two writes were accepted above, so at least two saves are expected; the lower bound leaves
    // room for more.
    EXPECT_GE(device->cache->SavesScheduled(), 2u);
}

TEST_F(ExternalModules, AnUnreadableTreeValueStartsAtZero)
{
    // Both texts are quoted strings where a Boolean and a number are expected. Creation still
    // succeeds, and the state and the event priority both start at 0.
    Make(545, RegisterClass::Boolean, "\"yes\"", "\"x\"");
    EXPECT_EQ(device->Number(0x101), 0.0);
    EXPECT_EQ(dynamic_cast<HYPP_EPuModule&>(*module).EventPriority(), 0u);
}

struct ExternalShape
{
    const char* name;
    uint32_t classId;
    // The number of output handles listed in the module. Just the first of them gets a register in
    // the tree.
    size_t outputs;
    uint32_t outputClass;
    const char* text;
};

void PrintTo(const ExternalShape& c, std::ostream* os)
{
    *os << c.name;
}

class ExternalValidation : public ::testing::TestWithParam<ExternalShape>
{
};

// An empty text means the module is created. The last case passes although its second handle,
// 0x1001, has no register in the tree, so one fitting output is enough.
const ExternalShape kShapes[] = {
    {"NoOutputs", 544, 0, RegisterClass::Pulse, "Output register(s) missing for External Pulse Module handle 256."},
    {"NinetySevenOutputs", 546, 97, RegisterClass::NumericVariable,
     "Too many output register(s) for External Numeric Module handle 256."},
    {"PulseOnABoolean", 544, 1, RegisterClass::Boolean,
     "Required output register of type Pulse missing for External Pulse Module handle 256."},
    {"BooleanOnANumber", 545, 1, RegisterClass::NumericVariable,
     "Required output register of type Boolean missing for External Boolean Module handle 256."},
    {"NumericOnBounded", 546, 2, RegisterClass::NumericBounded, ""},
};

TEST_P(ExternalValidation, GivesTheText)
{
    const ExternalShape& c = GetParam();
    TreeBuilder t;
    std::vector<uint32_t> outputs;
    for (size_t i = 0; i < c.outputs; ++i) {
        // Handles start at 0x1000 to stay clear of the module at 0x100; 97 outputs reach 0x1060.
        outputs.push_back(0x1000 + uint32_t(i));
    }
    t.Module(kModule, c.classId, "EXT1", {}, {}, {}, outputs);
    if (c.outputs > 0) {
        t.Register(0x1000, c.outputClass, kModule, "EXT1 Value 1");
    }
    Device d(t.Build());
    EXPECT_EQ(FailureOf([&] { d.Create(kModule); }), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExternalValidation, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ExternalShape>& info) { return info.param.name; });

struct FeedbackCase
{
    const char* name;
    std::vector<std::pair<uint32_t, bool>> ticks; // source count, enabled
    // The total on the output after the last tick, not the pulses of one evaluation.
    uint32_t pulses;
};

void PrintTo(const FeedbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class FeedbackModule : public ::testing::TestWithParam<FeedbackCase>
{
};

// The module compares the source count with the one it saw last, starting from 0, and gives one
// pulse for a difference of any size or direction. Counts of 10 and 13 therefore give 2 pulses,
// and so do 13 and 0. While disabled it still follows the count: after 10 it passes 11 and 13
// silently, and 13 is no change once it is enabled again, which leaves 1.
const FeedbackCase kFeedbackCases[] = {
    {"ThreeSourcePulsesGiveOne", {{10, true}, {13, true}}, 2},
    {"ACountGoingToZeroGivesOne", {{13, true}, {0, true}}, 2},
    {"PulsesWhileDisabledAreDropped", {{10, true}, {11, false}, {13, false}, {13, true}}, 1},
    {"NoChangeNoPulse", {{0, true}, {0, true}}, 0},
};

TEST_P(FeedbackModule, PulsesOncePerChangedEvaluation)
{
    TreeBuilder t;
    t.Register(kSource, RegisterClass::Pulse, 0, "source");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Module(kModule, 567, "FBK1",
             {{{1, 1, 1, RegisterClass::Pulse}, "Source"}, {{1, 1, 1, RegisterClass::Boolean}, "Enable"}},
             {kSource, kEnable}, {}, {0x101});
    t.Register(0x101, RegisterClass::Pulse, kModule, "FBK1 Pulse Out");
    Device d(t.Build());
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    for (const auto& [count, enabled] : GetParam().ticks) {
        d.SetCount(kSource, count);
        d.SetBool(kEnable, enabled);
        module->Evaluate();
    }
    EXPECT_EQ(d.Number(0x101), GetParam().pulses);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbackModule, ::testing::ValuesIn(kFeedbackCases),
                         [](const ::testing::TestParamInfo<FeedbackCase>& info) { return info.param.name; });

TEST(FeedbackModuleSource, WithoutACacheEntryGivesNoPulses)
{
    TreeBuilder t;
    t.Register(kSource, RegisterClass::Pulse, 0, "source");
    t.Module(kModule, 567, "FBK1",
             {{{1, 1, 1, RegisterClass::Pulse}, "Source"}, {{1, 1, 1, RegisterClass::Boolean}, "Enable"}}, {kSource, 0},
             {}, {0x101});
    t.Register(0x101, RegisterClass::Pulse, kModule, "FBK1 Pulse Out");
    Device d(t.Build());
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    // The source was never given a value, so it has no cache entry to compare with. Repeating the
    // evaluation shows that this does not turn into a pulse later.
    module->Evaluate();
    module->Evaluate();
    EXPECT_EQ(d.Number(0x101), 0.0);
    // A second device without outputs is built inside the callable, so that FailureOf receives the
    // text of the failed creation.
    EXPECT_EQ(FailureOf([&] {
                  TreeBuilder u;
                  u.Module(kModule, 567, "FBK1",
                           {{{1, 1, 1, RegisterClass::Pulse}, "Source"}, {{1, 1, 1, RegisterClass::Boolean}, "Enable"}},
                           {0, 0}, {}, {});
                  Device e(u.Build());
                  e.Create(kModule);
              }),
              "One or more required output registers missing for Feedback Module handle 256.");
}

} // namespace
