// Local BreakDownTime (the Windows zone rules worked out per call) against the C
// library's localtime_r, and the UTC breakdown, under one pinned zone.
#include "tools/utils/TimeConversion.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

namespace
{

constexpr int64_t kStart = 1704067200; // 2024-01-01 00:00:00 UTC
constexpr int64_t kStride = 7919; // walks through both halves of the year

void PinZone()
{
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
}

void BM_BreakDownTimeLocal(benchmark::State& state)
{
    PinZone();
    int64_t t = kStart;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BreakDownTime(1, t));
        t = t + kStride < kStart + 366 * 86400 ? t + kStride : kStart;
    }
}
BENCHMARK(BM_BreakDownTimeLocal);

void BM_LocaltimeR(benchmark::State& state)
{
    PinZone();
    int64_t t = kStart;
    std::tm result{};
    for (auto _ : state) {
        const time_t tt = static_cast<time_t>(t);
        benchmark::DoNotOptimize(localtime_r(&tt, &result));
        t = t + kStride < kStart + 366 * 86400 ? t + kStride : kStart;
    }
}
BENCHMARK(BM_LocaltimeR);

void BM_BreakDownTimeUtc(benchmark::State& state)
{
    int64_t t = kStart;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BreakDownTime(0, t));
        t += kStride;
    }
}
BENCHMARK(BM_BreakDownTimeUtc);

void BM_GmtimeR(benchmark::State& state)
{
    int64_t t = kStart;
    std::tm result{};
    for (auto _ : state) {
        const time_t tt = static_cast<time_t>(t);
        benchmark::DoNotOptimize(gmtime_r(&tt, &result));
        t += kStride;
    }
}
BENCHMARK(BM_GmtimeR);

} // namespace

BENCHMARK_MAIN();
