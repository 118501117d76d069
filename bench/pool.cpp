// UnsignedPool near full: 65535 numbers with one free, then the free and allocate
// cycle of a program identifier; a std::set of free numbers is the baseline.
#include "tools/utils/UnsignedPool.h"

#include <benchmark/benchmark.h>

#include <set>

namespace
{

constexpr uint32_t kMaximum = 65535;

void BM_PoolNearFullCycle(benchmark::State& state)
{
    UnsignedPool pool(1, kMaximum);
    while (true) {
        try {
            pool.Allocate();
        } catch (const UnsignedPool::NoBitsAvail&) {
            break;
        }
    }
    // The free number sits at the given place in the range.
    const auto number = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        pool.Free(number);
        benchmark::DoNotOptimize(pool.Allocate());
    }
}
BENCHMARK(BM_PoolNearFullCycle)->Arg(1)->Arg(32768)->Arg(65534);

void BM_StdSetNearFullCycle(benchmark::State& state)
{
    std::set<uint32_t> freeNumbers;
    const auto number = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        freeNumbers.insert(number);
        auto it = freeNumbers.begin();
        benchmark::DoNotOptimize(*it);
        freeNumbers.erase(it);
    }
}
BENCHMARK(BM_StdSetNearFullCycle)->Arg(1)->Arg(32768)->Arg(65534);

void BM_PoolFillFromEmpty(benchmark::State& state)
{
    for (auto _ : state) {
        UnsignedPool pool(1, kMaximum);
        for (uint32_t i = 1; i < kMaximum; ++i) {
            benchmark::DoNotOptimize(pool.Allocate());
        }
    }
    state.SetItemsProcessed(state.iterations() * (kMaximum - 1));
}
BENCHMARK(BM_PoolFillFromEmpty)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
