// A wait over 64 handles against the standard library's nearest equivalent: one
// mutex guarding 64 manual flags, scanned for the lowest set one (any) or checked
// all set (all), which is the work a condition-variable design does per wake.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <vector>

namespace
{

constexpr int kHandles = 64;

std::vector<HANDLE> ManualEvents(bool allSet)
{
    std::vector<HANDLE> h;
    for (int i = 0; i < kHandles; ++i) {
        h.push_back(CreateEventA(nullptr, TRUE, allSet || i == kHandles - 1, nullptr));
    }
    return h;
}

void CloseEvents(const std::vector<HANDLE>& h)
{
    for (HANDLE e : h) {
        CloseHandle(e);
    }
}

// Only the last is signalled; manual events, so nothing is consumed between rounds.
void BM_WaitFor64HandlesAny(benchmark::State& state)
{
    const std::vector<HANDLE> h = ManualEvents(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaitForMultipleObjects(kHandles, h.data(), FALSE, 0));
    }
    CloseEvents(h);
}
BENCHMARK(BM_WaitFor64HandlesAny);

void BM_WaitFor64HandlesAll(benchmark::State& state)
{
    const std::vector<HANDLE> h = ManualEvents(true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaitForMultipleObjects(kHandles, h.data(), TRUE, 0));
    }
    CloseEvents(h);
}
BENCHMARK(BM_WaitFor64HandlesAll);

struct Flags
{
    std::mutex lock;
    std::array<bool, kHandles> set{};
};

void BM_MutexFlags64Any(benchmark::State& state)
{
    Flags flags;
    flags.set[kHandles - 1] = true;
    for (auto _ : state) {
        int found = -1;
        {
            const std::lock_guard<std::mutex> guard(flags.lock);
            for (int i = 0; i < kHandles; ++i) {
                if (flags.set[i]) {
                    found = i;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_MutexFlags64Any);

void BM_MutexFlags64All(benchmark::State& state)
{
    Flags flags;
    flags.set.fill(true);
    for (auto _ : state) {
        bool all = true;
        {
            const std::lock_guard<std::mutex> guard(flags.lock);
            for (int i = 0; i < kHandles; ++i) {
                all = all && flags.set[i];
            }
        }
        benchmark::DoNotOptimize(all);
    }
}
BENCHMARK(BM_MutexFlags64All);

} // namespace

BENCHMARK_MAIN();
