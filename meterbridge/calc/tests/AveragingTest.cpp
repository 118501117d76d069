/*
 * Drives an averaging module through evaluations and compares its output registers with results
 * worked out by hand. Tree builds the device layout the tests share, varying the mode, the Operate
 * Now link and the number of sources. The running tests set cache values through Device, call
 * Evaluate and read the outputs, while the setup test expects Create to fail.
 */
#include <cmath>

#include "CalcTestSupport.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x600;
constexpr uint32_t kSourceA = 0x10;
constexpr uint32_t kSourceB = 0x11;
constexpr uint32_t kEnable = 0x20;
constexpr uint32_t kReset = 0x21;
constexpr uint32_t kOperate = 0x22;
constexpr uint32_t kFirstOutput = 0x700;

IRefPtr<TranslationTree> Tree(const char* mode, bool operateLinked, uint32_t sources = 96)
{
    TreeBuilder t;
    t.Register(kSourceA, RegisterClass::NumericVariable, 0, "a");
    t.Register(kSourceB, RegisterClass::NumericBounded, 0, "b");
    t.Register(kEnable, RegisterClass::Boolean, 0, "enable");
    t.Register(kReset, RegisterClass::Pulse, 0, "reset");
    t.Register(kOperate, RegisterClass::Pulse, 0, "operate");
    // The first two sources are linked, and handle 0 leaves the others open. Enable, reset and
    // operate must follow straight after the sources, in the same order as the blocks passed to
    // Module.
    std::vector<uint32_t> inputs(sources, 0);
    inputs[0] = kSourceA;
    inputs[1] = kSourceB;
    inputs.insert(inputs.end(), {kEnable, kReset, operateLinked ? kOperate : 0});
    std::vector<uint32_t> outputs;
    for (uint32_t i = 0; i < 96; ++i) {
        outputs.push_back(kFirstOutput + i);
    }
    t.Module(kModule, 592, "AVG1",
             {{{sources, sources, 1, RegisterClass::NumericVariable, RegisterClass::NumericBounded}, "Source"},
              {{1, 1, 1, RegisterClass::Boolean}, "Enable"},
              {{1, 1, 1, RegisterClass::Pulse}, "Reset"},
              {{1, 1, 1, RegisterClass::Pulse}, "Operate Now"}},
             inputs, {0x601}, outputs);
    t.Register(0x601, 22, kModule, "AVG1 Calc Mode", mode);
    for (uint32_t i = 0; i < 96; ++i) {
        t.Register(kFirstOutput + i, RegisterClass::NumericVariable, kModule, "AVG1 Value " + std::to_string(i + 1));
    }
    return t.Build();
}

struct AverageCase
{
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    const char* mode;
    std::vector<double> samples;
    std::vector<double> shown;
};

void PrintTo(const AverageCase& c, std::ostream* os)
{
    *os << c.name;
}

class Averaging : public ::testing::TestWithParam<AverageCase>
{
};

// The shown values build up sample by sample. The averages are 1, 3 / 2, 6 / 3 and 12 / 4; for
// RMS, 3 and 4 give sqrt((9 + 16) / 2) = sqrt(12.5).
const AverageCase kCases[] = {
    {"Average", "\"Average Mode\"", {1, 2, 3, 6}, {1, 1.5, 2, 3}},
    {"Rms", "\"the RMS Mode\"", {3, 4}, {3, std::sqrt(12.5)}},
};

TEST_P(Averaging, ShowsTheRunningResultOnEveryEvaluation)
{
    Device d(Tree(GetParam().mode, false));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    ASSERT_TRUE(module);
    auto& b = d.blob;
    // Source B holds an exception from the start, so its output must stay not available while that
    // of source A moves on.
    d.Set(kSourceB, new (&b) ExceptionType(new (&b) UnsignedType(5, &b), new (&b) VoidType(&b), &b));
    for (size_t i = 0; i < GetParam().samples.size(); ++i) {
        d.SetNumber(kSourceA, GetParam().samples[i]);
        module->Evaluate();
        EXPECT_DOUBLE_EQ(d.Number(kFirstOutput), GetParam().shown[i]) << "sample " << i;
        EXPECT_TRUE(d.NotAvailable(kFirstOutput + 1)) << "a source without a number";
    }
    // The module must count as a user of the source while it is enabled and give that up once
    // disabled, as the last check shows.
    EXPECT_EQ(d.cache->Find(kSourceA)->userCount, 1u);
    d.SetBool(kEnable, false);
    module->Evaluate();
    EXPECT_TRUE(d.NotAvailable(kFirstOutput));
    EXPECT_EQ(d.cache->Find(kSourceA)->userCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Averaging, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AverageCase>& info) { return info.param.name; });

TEST(AveragingOperateNow, ALinkedIdleInputTakesNoSamples)
{
    Device d(Tree("\"Average Mode\"", true));
    IRefPtr<HYPP_ModuleBase> module = d.Create(kModule);
    d.SetNumber(kSourceA, 4.0);
    // A count of 0 is the starting point: with the input linked, two evaluations without a rise
    // must leave the output empty.
    d.SetCount(kOperate, 0);
    module->Evaluate();
    module->Evaluate();
    EXPECT_TRUE(d.NotAvailable(kFirstOutput));
    d.SetCount(kOperate, 1);
    module->Evaluate();
    EXPECT_EQ(d.Number(kFirstOutput), 4.0);
    d.SetNumber(kSourceA, 8.0);
    // Reset and operate arrive together, and the 4 must be gone: without the reset the average
    // would be (4 + 8) / 2 = 6.
    d.SetCount(kReset, 1);
    d.SetCount(kOperate, 2);
    module->Evaluate();
    EXPECT_EQ(d.Number(kFirstOutput), 8.0) << "reset, then the same evaluation samples";
}

TEST(AveragingSetup, ShapesAndModesThatRefuseTheBuild)
{
    // One source fewer than the 96 of the other tests. The handle in the expected text is kModule,
    // 0x600, in decimal.
    Device fewer(Tree("\"Average Mode\"", false, 95));
    EXPECT_EQ(FailureOf([&] { fewer.Create(kModule); }),
              "Invalid module configuration for Averaging Module handle 1536.");
    Device mode(Tree("\"Median\"", false));
    EXPECT_EQ(FailureOf([&] { mode.Create(kModule); }), "Invalid register value (Calc Mode) for Averaging Module");
}

} // namespace
