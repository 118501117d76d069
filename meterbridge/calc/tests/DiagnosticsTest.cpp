/*
 * Checks the module of class 525, which publishes engine and cache-refresh statistics as output
 * registers. Each test builds a small device whose output names choose the statistics to show,
 * fills the statistics structures in the device's cache, evaluates the module directly and reads
 * the outputs back as numbers. No engine thread is started: the module's idea of time comes from
 * LastCalcTimeStampThread, which the helper sets once before the module is created and again
 * before each evaluation. Publishing and resetting both happen inside one evaluation, so expected
 * outputs and the counts left in the cache are checked separately.
 */
#include "CalcTestSupport.h"
#include "meterbridge/calc/ModuleClasses.h"

using namespace calctest;

namespace
{

constexpr uint32_t kModule = 0x300;
constexpr uint32_t kFirstOutput = 0x301;
// 2024-01-01 13:59:59 UTC.
constexpr uint32_t kBeforeTwo = 1704117599;

// A diagnostics module whose outputs carry the given names, in order.
struct DiagnosticsDevice
{
    explicit DiagnosticsDevice(const std::vector<std::string>& names) : d(Build(names))
    {
        // The stamp goes in before the module is created, so the module comes to life inside the
        // 13:00 hour and not at time 0. The hour tests depend on this starting point.
        d.cache->calculationStatistics.LastCalcTimeStampThread = kBeforeTwo;
        module = d.Create(kModule);
    }

    // Outputs get consecutive handles from 0x301 in the order of the names, so names[2] becomes
    // register 0x303. The prefix "DIA1 " is the module's own label; the rest of the register name
    // is what selects the statistic.
    static IRefPtr<TranslationTree> Build(const std::vector<std::string>& names)
    {
        TreeBuilder t;
        std::vector<uint32_t> outputs;
        for (size_t i = 0; i < names.size(); ++i) {
            outputs.push_back(kFirstOutput + uint32_t(i));
            t.Register(outputs.back(), RegisterClass::NumericVariable, kModule, "DIA1 " + names[i]);
        }
        t.Module(kModule, 525, "DIA1", {}, {}, {}, outputs);
        return t.Build();
    }

    void EvaluateAt(uint32_t now)
    {
        // The quarter second makes the stamp fractional, which lets a test see whether an output's
        // time is cut to whole seconds. 0.25 is exact in binary, so sums with it can be compared
        // for equality.
        d.cache->calculationStatistics.LastCalcTimeStampThread = now + 0.25;
        module->Evaluate();
    }
    double Output(size_t i) { return d.Number(kFirstOutput + uint32_t(i)); }

    Device d;
    IRefPtr<HYPP_ModuleBase> module;
};

TEST(Diagnostics, StatisticsBindByContainmentAndTheLaterRowWins)
{
    // The first name contains the second as its beginning, so two statistics match output 0. The
    // plain row takes it first, the one-hour row then rebinds it, and output 1 stays unbound
    // although its name is an exact match. "Spare" matches no statistic.
    DiagnosticsDevice dia({"AvgHighSpeedCacheUpdateRateOneHourReset", "AvgHighSpeedCacheUpdateRate", "DeviceID",
                           "Spare", "LastHighSpeedCacheUpdateTime"});
    ASSERT_TRUE(dia.module);
    // Bound outputs show their statistic at once, the others stay not available.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(dia.d.NotAvailable(kFirstOutput + i), i == 1 || i == 3) << i;
    }
    XLKYR::RefreshCycleStatistics& high = dia.d.cache->refreshStatistics.highSpeed;
    high.lastTime = 1704117590.5;
    // The two averages are made to differ so that the output shows which row won: 6.0 / 3 is 2 for
    // the plain row and 10.0 / 2 is 5 for the one-hour row.
    high.periodSum = 6.0;
    high.periodCount = 3;
    high.hourPeriodSum = 10.0;
    high.hourPeriodCount = 2;
    dia.d.cache->calculationStatistics.DeviceID = 7;
    dia.EvaluateAt(kBeforeTwo);
    EXPECT_EQ(dia.Output(0), 5.0) << "the one-hour row rebinds the output the plain row took first";
    EXPECT_TRUE(dia.d.NotAvailable(kFirstOutput + 1));
    EXPECT_EQ(dia.Output(2), 7.0);
    EXPECT_TRUE(dia.d.NotAvailable(kFirstOutput + 3));
    EXPECT_EQ(dia.Output(4), 1704117590.5);
    for (uint32_t i = 0; i < 5; ++i) {
        // The evaluation ran at kBeforeTwo + 0.25, yet the values carry the whole second. Unbound
        // outputs get the time as well.
        EXPECT_EQ(dia.d.cache->Find(kFirstOutput + i)->time, double(kBeforeTwo)) << i;
    }
    RegisteredMemoryBlob blob;
    // Outputs refuse client writes: the module returns null for the write of 1.0, and the register
    // keeps the 7 it published.
    EXPECT_EQ(dia.module->OnRegisterWrite(kFirstOutput + 2, 22, new (&blob) Float64Type(&blob, 1.0), true), nullptr);
    EXPECT_EQ(dia.Output(2), 7.0);
}

TEST(Diagnostics, RefreshAveragesResetEachHourAndTheWholeLifeOnesOnce)
{
    DiagnosticsDevice dia({"AvgHighSpeedCacheUpdateRate", "AvgHighSpeedCacheUpdateRateOneHourReset",
                           "AvgLowSpeedCacheUpdateRate", "AvgLowSpeedCacheUpdateRateOneHourReset",
                           "CacheUpdateStatsReset", "LastLowSpeedCacheUpdatePeriod"});
    XLKYR::RefreshStatistics& r = dia.d.cache->refreshStatistics;
    // A cycle counts towards the whole-life sums and the hour's sums alike; they part only when
    // the module resets one of them. A low count of 0 leaves the last period alone, which also
    // avoids dividing by zero.
    auto cycles = [&r](double highSum, uint32_t highCount, double lowSum, uint32_t lowCount) {
        r.highSpeed.periodSum += highSum;
        r.highSpeed.periodCount += highCount;
        r.highSpeed.hourPeriodSum += highSum;
        r.highSpeed.hourPeriodCount += highCount;
        r.lowSpeed.periodSum += lowSum;
        r.lowSpeed.periodCount += lowCount;
        r.lowSpeed.hourPeriodSum += lowSum;
        r.lowSpeed.hourPeriodCount += lowCount;
        r.lowSpeed.lastPeriod = lowCount != 0 ? lowSum / lowCount : r.lowSpeed.lastPeriod;
    };
    // The four averages and the reset count are what the outputs show; the two counts are what
    // remains in the cache afterwards. An average can be 2.0 while its count is already 0, because
    // values are published before the reset.
    struct Step
    {
        uint32_t now;
        double high, highHour, low, lowHour;
        uint32_t resets;
        uint32_t highCountAfter, highHourCountAfter;
    };
    // What the translator had gathered before the module's first evaluation is dropped.
    cycles(4.0, 2, 30.0, 3);
    // Step one publishes 4.0 / 2 = 2 and 30.0 / 3 = 10, then clears both kinds of sum. By step
    // three the high-speed sums are 1.0 + 3.0 over 2 cycles, again 2, and only the hour's are
    // cleared. Step four therefore shows 0 for the hour and still 2 for the whole life.
    const Step steps[] = {
        // Built at 13:59:59: the first evaluation resets.
        {kBeforeTwo, 2.0, 2.0, 10.0, 10.0, 1, 0, 0},
        // The same hour: nothing is reset.
        {kBeforeTwo, 1.0, 1.0, 20.0, 20.0, 1, 1, 1},
        // 14:00:00 publishes the 13:00 hour, then resets the hour's sums only.
        {kBeforeTwo + 1, 2.0, 2.0, 20.0, 20.0, 2, 2, 0},
        {kBeforeTwo + 2, 2.0, 0.0, 20.0, 0.0, 2, 2, 0},
    };
    // Cycles the translator completes before each step: (high sum, count), (low sum, count).
    const std::pair<double, uint32_t> gathered[][2] = {
        {{0, 0}, {0, 0}}, {{1.0, 1}, {20.0, 1}}, {{3.0, 1}, {0, 0}}, {{0, 0}, {0, 0}}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        cycles(gathered[i][0].first, gathered[i][0].second, gathered[i][1].first, gathered[i][1].second);
        const Step& s = steps[i];
        dia.EvaluateAt(s.now);
        EXPECT_EQ(dia.Output(0), s.high) << "step " << i;
        EXPECT_EQ(dia.Output(1), s.highHour) << "step " << i;
        EXPECT_EQ(dia.Output(2), s.low) << "step " << i;
        EXPECT_EQ(dia.Output(3), s.lowHour) << "step " << i;
        EXPECT_EQ(dia.Output(4), s.resets) << "step " << i;
        EXPECT_EQ(r.highSpeed.periodCount, s.highCountAfter) << "step " << i;
        EXPECT_EQ(r.highSpeed.hourPeriodCount, s.highHourCountAfter) << "step " << i;
    }
    EXPECT_EQ(dia.Output(5), 20.0) << "the last period is the translator's, never reset";
}

struct RowCase
{
    const char* name;
    double expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in a
// failure in place of the struct's raw bytes.
void PrintTo(const RowCase& c, std::ostream* os)
{
    *os << c.name;
}

class DiagnosticsRows : public ::testing::TestWithParam<RowCase>
{
};

// Engine statistics as set below; averages over a zero count are 0.
const RowCase kRowCases[] = {
    {"DeviceID", 7},
    {"LastCalcPeriodDevice", 0.125},
    {"NumCalcSecDevice", 4},
    {"AvgCalcPeriodDevice", 0.25},
    {"NumCritEntersDevice", 2},
    {"NumTryEnterFailsDevice", 6},
    {"CalcThreadID", 4321},
    {"NumCalcThreads", 3},
    {"NumDevicesThisThread", 5},
    {"LastCalcPeriodThread", 0.75},
    {"LastCalcTimeStampThread", kBeforeTwo + 0.25},
    {"NumCalcSecThread", 8},
    {"AvgCalcPeriodThread", 0.5},
    {"LastCPUTimeThread", 0.0625},
    {"AvgCPUTimeTotalThread", 0.125},
    {"NumSecOverflowThread", 0},
    {"AvgSecOverflowThread", 0.0},
    {"NumWaitOverflowThread", 1},
    {"NumCritEntersThread", 9},
    {"NumTryEnterFailsThread", 11},
    {"NumCritBlocksThread", 13},
};

TEST_P(DiagnosticsRows, CopyTheEngineStatistics)
{
    // One name gives one output, so Output(0) is the statistic of this row whichever it is.
    DiagnosticsDevice dia({GetParam().name});
    XLKYR::CalculationStatistics& s = dia.d.cache->calculationStatistics;
    s.DeviceID = 7;
    s.LastCalcPeriodDevice = 0.125;
    s.NumCalcSecDevice = 4;
    // Averages are derived from a sum and a count: 1.0 / 4 gives the 0.25 of AvgCalcPeriodDevice,
    // and below 4.0 / 8 gives 0.5 and 1.0 / 8 gives 0.125 for the thread.
    s.CalcPeriodSumDevice = 1.0;
    s.NumCritEntersDevice = 2;
    s.NumTryEnterFailsDevice = 6;
    s.CalcThreadID = 4321;
    s.NumCalcThreads = 3;
    s.NumDevicesThisThread = 5;
    s.LastCalcPeriodThread = 0.75;
    s.NumCalcSecThread = 8;
    s.CalcPeriodSumThread = 4.0;
    s.LastCPUTimeThread = 0.0625;
    s.CPUTimeTotalThread = 1.0;
    s.SecOverflowSumThread = 3.0; // without a count
    s.NumWaitOverflowThread = 1;
    s.NumCritEntersThread = 9;
    s.NumTryEnterFailsThread = 11;
    s.NumCritBlocksThread = 13;
    // This call also supplies the LastCalcTimeStampThread row, whose expected value includes the
    // quarter second added by the helper.
    dia.EvaluateAt(kBeforeTwo);
    EXPECT_EQ(dia.Output(0), GetParam().expected);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DiagnosticsRows, ::testing::ValuesIn(kRowCases),
                         [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

} // namespace
