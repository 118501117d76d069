/*
 * Tests a module that copies its source to a last value output and raises a trigger count when the
 * source has moved far enough from the value last published. Tree builds registers around one such
 * module with the wanted delta; a Device creates the module from it, takes the inputs and is read
 * back after Evaluate. The parameterised cases run their steps through one module, so a step
 * depends on those before it. The remaining tests cover writes to the delta and the last value,
 * and a delta that fails at creation.
 */
#include <optional>

#include "CalcTestSupport.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x400;
constexpr uint32_t kSource = 0x10;
constexpr uint32_t kEnable = 0x11;
constexpr uint32_t kDelta = 0x401;
constexpr uint32_t kLast = 0x402;
constexpr uint32_t kTrigger = 0x403;

// The delta text is not checked here: Tree("2e9") builds, and the bounds of plus and minus 1e9
// take effect in Create. The input handles must follow the order of the two input blocks, source
// then enable.
IRefPtr<TranslationTree> Tree(const char* delta)
{
    TreeBuilder t;
    t.Register(kSource, RegisterClass::NumericVariable, 0, "source");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Module(
        kModule, 626, "COV1",
        {{{1, 1, 1, RegisterClass::Boolean, RegisterClass::NumericVariable, RegisterClass::NumericBounded}, "Source"},
         {{1, 1, 1, RegisterClass::Boolean}, "Enable"}},
        {kSource, kEnable}, {kDelta}, {kLast, kTrigger});
    t.Bounded(kDelta, kModule, "COV1 Delta", -1e9, 1e9)->SetValueText(new QOString(delta));
    t.Register(kLast, RegisterClass::NumericVariable, kModule, "COV1 Last Value");
    t.Register(kTrigger, RegisterClass::Pulse, kModule, "COV1 Trigger");
    return t.Build();
}

// A step: 'v' a source value, 'x' an exception value, 'd' disabled, 'e' enabled again.
struct Step
{
    char kind;
    double value;
    std::optional<double> last; // none: not available
    // Running total after the step, not the pulses of that step alone.
    uint32_t triggers;
};

struct CovCase
{
    const char* name;
    const char* delta;
    std::vector<Step> steps;
};

void PrintTo(const CovCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChangeOfValue : public ::testing::TestWithParam<CovCase>
{
};

// The base is the last published value, not the last seen one: after 10.0, 10.4 is 0.4 away and
// waits, and 10.5 is 0.5 away and goes out. A first value of 0.2 also waits, as if measured from
// 0. 16777217 needs 25 bits, so as a float it rounds to 16777216 and the difference is 0.
const CovCase kCases[] = {
    {"ReportsChangesOfAtLeastDelta", "0.5", {{'v', 10.0, 10.0, 1}, {'v', 10.4, 10.0, 1}, {'v', 10.5, 10.5, 2}}},
    {"SmallFirstValueWaits", "0.5", {{'v', 0.2, std::nullopt, 0}, {'v', -0.5, -0.5, 1}}},
    {"SinglePrecisionHidesTheChange", "0.5", {{'v', 16777216.0, 16777216.0, 1}, {'v', 16777217.0, 16777216.0, 1}}},
    {"DeltaZeroReportsEveryValue", "0", {{'v', 1.0, 1.0, 1}, {'v', 1.0, 1.0, 2}}},
    {"NegativeDeltaReportsEveryValue", "-1", {{'v', 0.0, 0.0, 1}}},
    {"AnExceptionSourceChangesNothing", "0.5", {{'v', 3.0, 3.0, 1}, {'x', 0.0, 3.0, 1}}},
    {"DisableThenEnablePublishesOnce",
     "0.5",
     {{'v', 3.0, 3.0, 1}, {'d', 3.0, std::nullopt, 1}, {'e', 3.0, 3.0, 2}, {'v', 3.0, 3.0, 2}}},
};

TEST_P(ChangeOfValue, PublishesAndPulses)
{
    Device d(Tree(GetParam().delta));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        d.SetBool(kEnable, s.kind != 'd');
        if (s.kind == 'x') {
            auto& b = d.blob;
            d.Set(kSource, new (&b) ExceptionType(new (&b) UnsignedType(5, &b), new (&b) VoidType(&b), &b));
        } else {
            d.SetNumber(kSource, s.value);
        }
        module->Evaluate();
        if (s.last) {
            EXPECT_EQ(d.Number(kLast), *s.last) << "step " << i;
        } else {
            EXPECT_TRUE(d.NotAvailable(kLast)) << "step " << i;
        }
        EXPECT_EQ(d.Number(kTrigger), s.triggers) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeOfValue, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CovCase>& info) { return info.param.name; });

TEST(ChangeOfValueWrites, DeltaWritesAreBoundedAndForceTheNextPublication)
{
    Device d(Tree("0.5"));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    d.SetNumber(kSource, 4.0);
    module->Evaluate();
    EXPECT_EQ(d.Number(kTrigger), 1.0);
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kDelta, 22, new (&d.blob) Float64Type(&d.blob, 2e9), true)),
              "refused 3: COV1 Delta value 2000000000.00 is invalid. The values must be in the range from "
              "-1000000000.00 to 1000000000.00.");
    EXPECT_EQ(AnswerText(module->OnRegisterWrite(kDelta, 22, new (&d.blob) Float64Type(&d.blob, 1.5), true)), "");
    EXPECT_EQ(d.Number(kDelta), 1.5);
    // The source is still 4.0, so only the accepted delta write explains this second pulse; the
    // force is used up by the next Evaluate.
    module->Evaluate();
    EXPECT_EQ(d.Number(kTrigger), 2.0) << "forced";
    module->Evaluate();
    EXPECT_EQ(d.Number(kTrigger), 2.0);
}

TEST(ChangeOfValueWrites, ARestoredLastValueIsTheBaseOfLaterComparisons)
{
    Device d(Tree("0.5"));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    // With false as the last argument the write restores a saved value. It is taken over without a
    // pulse; 7.25 is then only 0.25 away, while 7.5 reaches the delta.
    EXPECT_EQ(module->OnRegisterWrite(kLast, 22, new (&d.blob) Float64Type(&d.blob, 7.0), false), nullptr);
    EXPECT_EQ(d.Number(kLast), 7.0);
    d.SetNumber(kSource, 7.25);
    module->Evaluate();
    EXPECT_EQ(d.Number(kTrigger), 0.0);
    d.SetNumber(kSource, 7.5);
    module->Evaluate();
    EXPECT_EQ(d.Number(kLast), 7.5);
    EXPECT_EQ(d.Number(kTrigger), 1.0);
    // The answer is nullptr here as for the restored write above, so only the unchanged 7.5 shows
    // that nothing was written.
    EXPECT_EQ(module->OnRegisterWrite(kLast, 22, new (&d.blob) Float64Type(&d.blob, 1.0), true), nullptr)
        << "clients do not write the output";
    EXPECT_EQ(d.Number(kLast), 7.5);
}

TEST(ChangeOfValueSetup, ATreeDeltaOutsideTheBoundsStopsTheBuild)
{
    Device d(Tree("2e9"));
    EXPECT_EQ(FailureOf([&] { d.Create(kModule); }),
              "COV1 Delta value 2000000000.00 is invalid. The values must be in the range from -1000000000.00 to "
              "1000000000.00. for ChangeOfValue Module handle 1024");
}

} // namespace
