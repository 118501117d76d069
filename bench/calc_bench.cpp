// One engine tick over 1000 devices of 50 modules on 4 threads, with and without a
// thread that takes the cache locks in bursts, against the same evaluations in one loop
// without engine or locks; and the evaluation order of 500 chained modules against a
// plain sort of 500 rankers by rank.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/maps/TranslationMap.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// Measures the calculation engine on generated devices and sets plain loops beside it. Each device
// gets a tree of Minimum modules, a cache holding one source value, and a module list put in
// evaluation order. The tick benchmark registers all devices with the thread pool, moves a manual
// clock and waits for every thread, while its baseline evaluates the same shared devices directly.
// The sequence benchmarks use a chained device of their own and a bare array of rankers.
constexpr uint32_t kDevices = 1000;
constexpr uint32_t kModules = 50;
constexpr uint32_t kSource = 0x10;

// Minimum modules on one source; with chained, each reads the previous one's output.
IRefPtr<TranslationTree> DeviceTree(uint32_t modules, bool chained)
{
    auto* list = new ObjList;
    list->Insert(kSource, new RegisterObj(kSource, 25, 0, "source"));
    for (uint32_t m = 0; m < modules; ++m) {
        // Handles go in steps of 4: module 2 is 0x1008 with outputs 0x1009 and 0x100A. MakeDevice
        // uses the same formula, so change both together.
        const uint32_t h = 0x1000 + m * 4;
        auto* module = new ModuleObj(h, 511, 0, QOString("MN" + std::to_string(m + 1)));
        module->inputClasses = std::make_unique<InputClassesList>();
        // Classes, names and input handles are parallel lists. Class 25 is that of the source
        // register and also of each module's first output, so either can feed the first input.
        module->inputClasses->Append({1, 1, 1, 25});
        module->inputClasses->Append({1, 1, 1, 21});
        module->inputClasses->Append({1, 1, 1, 26});
        module->inputNames = std::make_unique<std::vector<QOString>>(
            std::vector<QOString>{"Source", "Enable", "Reset"});
        // A chained module reads its predecessor's first output: module 2, at 0x1008, reads
        // 0x1005. Module 0 has no predecessor and reads the source register.
        const uint32_t source = chained && m > 0 ? h - 4 + 1 : kSource;
        module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(std::vector<CompleteObjectHandle>{
            CompleteObjectHandle(source), CompleteObjectHandle(0), CompleteObjectHandle(0)});
        module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{h + 1, h + 2});
        list->Insert(h, module);
        list->Insert(h + 1, new RegisterObj(h + 1, 25, h, module->name + " Minimum 1"));
        list->Insert(h + 2, new RegisterObj(h + 2, 26, h, module->name + " Trigger 1"));
    }
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

struct Device
{
    IRefPtr<TranslationTree> tree;
    IRefPtr<XLKYR::Cache> cache;
    IRefPtr<HYPP_ModuleList> modules;
};

Device MakeDevice(uint32_t id, uint32_t modules, bool chained)
{
    Device d;
    d.tree = DeviceTree(modules, chained);
    d.cache = IRefPtr<XLKYR::Cache>(new XLKYR::Cache);
    d.cache->tree = d.tree;
    d.cache->deviceId = id;
    RegisteredMemoryBlob blob(128);
    // The cache stays locked while its source is filled and the modules are created and put in
    // order.
    d.cache->Lock();
    // The handle has to be in the cache before Find can give SetValue its entry.
    d.cache->AddHandle(kSource, 0, 0);
    d.cache->SetValue(kSource, d.cache->Find(kSource), new (&blob) Float64Type(&blob, id), 0);
    d.modules = IRefPtr<HYPP_ModuleList>(new HYPP_ModuleList);
    for (uint32_t m = 0; m < modules; ++m) {
        d.modules->AddModule(CreateHYPPModule(0x1000 + m * 4, d.cache, d.tree));
    }
    // The order can be worked out only when all modules are in the list; BM_EvaluateLoopBaseline
    // later walks this sequence.
    d.modules->BuildSequence(d.tree);
    d.cache->Unlock();
    return d;
}

std::vector<Device>& Devices()
{
    // Built on the first call and kept, so the tick benchmark and its baseline work on the same
    // 50,000 modules and pay for their construction once.
    static std::vector<Device> devices = [] {
        std::vector<Device> all;
        for (uint32_t id = 1; id <= kDevices; ++id) {
            all.push_back(MakeDevice(id, kModules, false));
        }
        return all;
    }();
    return devices;
}

void BM_EngineTick(benchmark::State& state)
{
    const bool contended = state.range(0) != 0;
    testing::ManualClock clock;
    CalculationEngine::SetDirectoryForTesting([](uint32_t) { return true; });
    // Four bits are set in the mask, for the four threads of the pool; it is set before StartPool.
    Win32Platform::SetProcessAffinityMaskForTesting(0xF);
    CalculationEngine::StartPool("bench");
    for (Device& d : Devices()) {
        CalculationEngine::RegisterDevice(d.cache->deviceId, nullptr, d.cache, d.tree, d.modules);
    }
    const auto threads = CalculationEngine::Threads();
    const auto tick = [&] {
        // The counts are taken before the clock moves. Taken afterwards, they could already
        // include the new tick, and the wait would be for one that never comes.
        std::vector<uint32_t> before;
        for (const auto& t : threads) {
            before.push_back(t->CompletedTicks());
        }
        clock.Advance(1000);
        // Waiting for each thread in turn makes a tick last as long as its slowest thread.
        for (size_t i = 0; i < threads.size(); ++i) {
            testing::WaitUntil([&] { return threads[i]->CompletedTicks() > before[i]; });
        }
    };
    // Seven ticks run outside the timing, so the measured ones do not include the engine's start.
    for (int i = 0; i < 7; ++i) {
        tick();
    }
    std::atomic<bool> stop{false};
    std::thread locker;
    if (contended) {
        locker = std::thread([&] {
            while (!stop.load()) {
                // Every seventh device is locked, 143 of the 1000 in a pass. The inner loop tests
                // stop as well, so that join need not wait for a whole pass.
                for (size_t i = 0; i < Devices().size() && !stop.load(); i += 7) {
                    Devices()[i].cache->Lock();
                    // A short hold, as a reply path would keep the lock.
                    for (int spin = 0; spin < 2000; ++spin) {
                        benchmark::DoNotOptimize(spin);
                    }
                    Devices()[i].cache->Unlock();
                }
            }
        });
    }
    for (auto _ : state) {
        tick();
    }
    stop.store(true);
    // Without contention no thread was started and there is nothing to join.
    if (locker.joinable()) {
        locker.join();
    }
    uint32_t tryFails = 0;
    uint32_t overflows = 0;
    uint64_t evaluations = 0;
    for (const auto& t : threads) {
        overflows += t->WaitOverflows();
        CalculationEngineStatistics s;
        for (Device& d : Devices()) {
            // A thread adds to the sums only for devices it has statistics of; s is read only
            // after a true result.
            if (t->StatisticsOf(d.cache->deviceId, s)) {
                tryFails += s.NumTryEnterFailsDevice;
                evaluations += s.NumCalcSecDevice;
            }
        }
    }
    state.counters["wait_overflows"] = overflows;
    state.counters["try_failures"] = tryFails;
    state.counters["device_evaluations"] = double(evaluations);
    CalculationEngine::StopPool();
    CalculationEngine::SetDirectoryForTesting(nullptr);
    Win32Platform::SetProcessAffinityMaskForTesting(0);
}
// The work happens on the pool's threads, so wall time is measured; the CPU time of the calling
// thread would miss it.
BENCHMARK(BM_EngineTick)->Arg(0)->Arg(1)->ArgNames({"contended"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvaluateLoopBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        for (Device& d : Devices()) {
            // One thread evaluates all 50,000 modules per iteration, taking no cache lock itself.
            for (HYPP_ModuleBase* m : d.modules->Sequence()) {
                m->Evaluate();
            }
        }
    }
}
BENCHMARK(BM_EvaluateLoopBaseline)->Unit(benchmark::kMillisecond);

void BM_BuildSequence500Chained(benchmark::State& state)
{
    Device d = MakeDevice(1, 500, true);
    for (auto _ : state) {
        // Each iteration needs a fresh list, so creating and filling it counts in the time along
        // with the ordering.
        IRefPtr<HYPP_ModuleList> list(new HYPP_ModuleList);
        for (HYPP_ModuleBase* m : d.modules->Sequence()) {
            list->AddModule(IRefPtr<HYPP_ModuleBase>(m));
        }
        benchmark::DoNotOptimize(list->BuildSequence(d.tree));
    }
}
BENCHMARK(BM_BuildSequence500Chained)->Unit(benchmark::kMicrosecond);

void BM_SortRankersBaseline(benchmark::State& state)
{
    std::vector<SequenceRanker> rankers(500);
    for (uint32_t i = 0; i < 500; ++i) {
        // Ranks fall as handles rise, from 500 at 0x1000 to 1 at 0x17CC, so the input is in
        // exactly reversed order.
        rankers[i] = SequenceRanker{0x1000 + i * 4, int32_t(500 - i)};
    }
    for (auto _ : state) {
        // Sorting works in place; without a new copy every iteration after the first would sort
        // sorted data. The copy is part of the measured time.
        std::vector<SequenceRanker> copy = rankers;
        std::stable_sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_SortRankersBaseline)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
