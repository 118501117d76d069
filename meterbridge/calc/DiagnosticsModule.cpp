/*
 * Publishes timing and load figures of the calculation and of the cache refresh as output
 * registers. The kRows table drives everything: ReadSetup makes one value object per row and
 * points the cache entry of the matching output at it, and Publish refills those objects from the
 * cache's statistics. Evaluate also clears the hourly refresh sums when the clock enters a new
 * hour, so this module changes the statistics it reports. ReadSetup has to run before Evaluate,
 * which writes through the value pointers made there.
 */
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using Statistics = XLKYR::CalculationStatistics;
using Refresh = XLKYR::RefreshStatistics;

// A zero count yields 0 rather than a division by zero, as can happen for the hourly averages just
// after their sums are cleared.
double Mean(double sum, uint32_t count)
{
    return count == 0 ? 0.0 : sum / double(count);
}

// One output: the text searched for in register names, the kind of number it holds and how to read
// it. A double holds each 32-bit count exactly, so one function type serves both kinds; read is
// null for the row that Evaluate increments by hand.
struct Statistic
{
    const char* name;
    bool counted; // UnsignedType, else Float64Type
    double (*read)(const Statistics& s, const Refresh& r);
};

// Binding order; row 15 is the module's own count of resets.
const Statistic kRows[HYPP_DiaModule::kStatistics] = {
    {"DeviceID", true, [](const Statistics& s, const Refresh&) { return double(s.DeviceID); }},
    {"LastCalcPeriodDevice", false, [](const Statistics& s, const Refresh&) { return s.LastCalcPeriodDevice; }},
    {"NumCalcSecDevice", true, [](const Statistics& s, const Refresh&) { return double(s.NumCalcSecDevice); }},
    {"AvgCalcPeriodDevice", false,
     [](const Statistics& s, const Refresh&) { return Mean(s.CalcPeriodSumDevice, s.NumCalcSecDevice); }},
    {"NumCritEntersDevice", true, [](const Statistics& s, const Refresh&) { return double(s.NumCritEntersDevice); }},
    {"NumTryEnterFailsDevice", true,
     [](const Statistics& s, const Refresh&) { return double(s.NumTryEnterFailsDevice); }},
    {"LastHighSpeedCacheUpdateTime", false, [](const Statistics&, const Refresh& r) { return r.highSpeed.lastTime; }},
    {"LastHighSpeedCacheUpdatePeriod", false,
     [](const Statistics&, const Refresh& r) { return r.highSpeed.lastPeriod; }},
    {"AvgHighSpeedCacheUpdateRate", false,
     [](const Statistics&, const Refresh& r) { return Mean(r.highSpeed.periodSum, r.highSpeed.periodCount); }},
    {"AvgHighSpeedCacheUpdateRateOneHourReset", false,
     [](const Statistics&, const Refresh& r) { return Mean(r.highSpeed.hourPeriodSum, r.highSpeed.hourPeriodCount); }},
    {"LastLowSpeedCacheUpdateTime", false, [](const Statistics&, const Refresh& r) { return r.lowSpeed.lastTime; }},
    {"LastLowSpeedCacheUpdatePeriod", false, [](const Statistics&, const Refresh& r) { return r.lowSpeed.lastPeriod; }},
    {"AvgLowSpeedCacheUpdateRate", false,
     [](const Statistics&, const Refresh& r) { return Mean(r.lowSpeed.periodSum, r.lowSpeed.periodCount); }},
    {"AvgLowSpeedCacheUpdateRateOneHourReset", false,
     [](const Statistics&, const Refresh& r) { return Mean(r.lowSpeed.hourPeriodSum, r.lowSpeed.hourPeriodCount); }},
    {"CacheUpdateStatsReset", true, nullptr},
    {"CalcThreadID", true, [](const Statistics& s, const Refresh&) { return double(s.CalcThreadID); }},
    {"NumCalcThreads", true, [](const Statistics& s, const Refresh&) { return double(s.NumCalcThreads); }},
    {"NumDevicesThisThread", true, [](const Statistics& s, const Refresh&) { return double(s.NumDevicesThisThread); }},
    {"LastCalcPeriodThread", false, [](const Statistics& s, const Refresh&) { return s.LastCalcPeriodThread; }},
    {"LastCalcTimeStampThread", false, [](const Statistics& s, const Refresh&) { return s.LastCalcTimeStampThread; }},
    {"NumCalcSecThread", true, [](const Statistics& s, const Refresh&) { return double(s.NumCalcSecThread); }},
    {"AvgCalcPeriodThread", false,
     [](const Statistics& s, const Refresh&) { return Mean(s.CalcPeriodSumThread, s.NumCalcSecThread); }},
    {"LastCPUTimeThread", false, [](const Statistics& s, const Refresh&) { return s.LastCPUTimeThread; }},
    {"AvgCPUTimeTotalThread", false,
     [](const Statistics& s, const Refresh&) { return Mean(s.CPUTimeTotalThread, s.NumCalcSecThread); }},
    {"NumSecOverflowThread", true, [](const Statistics& s, const Refresh&) { return double(s.NumSecOverflowThread); }},
    {"AvgSecOverflowThread", false,
     [](const Statistics& s, const Refresh&) { return Mean(s.SecOverflowSumThread, s.NumSecOverflowThread); }},
    {"NumWaitOverflowThread", true,
     [](const Statistics& s, const Refresh&) { return double(s.NumWaitOverflowThread); }},
    {"NumCritEntersThread", true, [](const Statistics& s, const Refresh&) { return double(s.NumCritEntersThread); }},
    {"NumTryEnterFailsThread", true,
     [](const Statistics& s, const Refresh&) { return double(s.NumTryEnterFailsThread); }},
    {"NumCritBlocksThread", true, [](const Statistics& s, const Refresh&) { return double(s.NumCritBlocksThread); }},
};

// These positions count from zero and must move with the table: 13 is the last row that depends on
// the refresh sums, and 14 is the reset count that the remark above the table calls row 15.
constexpr size_t kResetRow = 14;
constexpr size_t kLastRefreshRow = 13;

} // namespace

bool HYPP_DiaModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    RegisteredMemoryBlob* blob = KeepBlob(4096);
    notAvailable_ = new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
    for (uint32_t output : outputs) {
        CreateCacheEntry(output, notAvailable_, 0);
    }
    // The value object is made even when no register is found, because Publish writes through
    // these pointers without a null test.
    for (size_t i = 0; i < kStatistics; ++i) {
        PICType* value = nullptr;
        if (kRows[i].counted) {
            value = counts_[i] = new (blob) UnsignedType(0, blob);
        } else {
            value = reals_[i] = new (blob) Float64Type(blob, 0.0);
        }
        // The search returns the first register whose name contains the text.
        // AvgHighSpeedCacheUpdateRate is also part of AvgHighSpeedCacheUpdateRateOneHourReset, so
        // the shorter-named output has to come first in the list, and the low-speed pair likewise.
        const RegisterObj* reg = FindRegisterByName(kRows[i].name, tree);
        if (reg == nullptr) {
            continue;
        }
        // The entry points straight at the module's value object, so SetRaw in Publish changes
        // what the cache holds without another lookup. The object lives in a kept blob, so the
        // entry needs none of its own.
        if (XLKYR::CacheValue* entry = cache->Find(reg->handle)) {
            entry->value = value;
            entry->referenceValue = nullptr;
            entry->blob.reset();
        }
    }
    lastResetTime_ = 0;
    return true;
}

void HYPP_DiaModule::Publish(size_t first, size_t last)
{
    for (size_t i = first; i <= last; ++i) {
        if (kRows[i].read == nullptr) {
            continue;
        }
        const double v = kRows[i].read(cache->calculationStatistics, cache->refreshStatistics);
        if (kRows[i].counted) {
            counts_[i]->SetRaw(static_cast<uint32_t>(v));
        } else {
            reals_[i]->SetRaw(v);
        }
    }
}

void HYPP_DiaModule::Evaluate()
{
    const uint32_t now = static_cast<uint32_t>(CurrentTime());
    // Rows 0 to 13 are published before the sums are cleared, so the step that crosses the hour
    // still shows the averages of the hour just ended.
    Publish(0, kLastRefreshRow);
    // Clock hours are compared, not elapsed time: 7199 and 7200 fall in hours 1 and 2, so a reset
    // may follow the previous one by a second.
    if (now / 3600 != lastResetTime_ / 3600) {
        XLKYR::RefreshStatistics& r = cache->refreshStatistics;
        for (XLKYR::RefreshCycleStatistics* speed : {&r.highSpeed, &r.lowSpeed}) {
            // The first reset after setup also drops the overall sums, so those averages leave out
            // the periods gathered before it.
            if (lastResetTime_ == 0) {
                speed->periodSum = 0.0;
                speed->periodCount = 0;
            }
            speed->hourPeriodSum = 0.0;
            speed->hourPeriodCount = 0;
        }
        lastResetTime_ = now;
        counts_[kResetRow]->SetRaw(counts_[kResetRow]->Raw() + 1);
    }
    Publish(kResetRow + 1, kStatistics - 1);
    for (uint32_t output : outputs) {
        if (XLKYR::CacheValue* entry = cache->Find(output)) {
            entry->time = now;
        }
    }
}
