// Saving the server's own tree against writing the same tree into memory; the log
// acquisition switches with all of them off against one critical section; and
// queueing link requests of 255 modules against appending to a deque.
#include <benchmark/benchmark.h>

#include <suite.h>
#include <windows.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <sstream>

#include "VersionStub.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamFlags.h"
#include "recordpump/node/LinkageThread.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "tools/utils/CriticalSectionDR.h"

namespace
{

namespace fs = std::filesystem;

// A fresh own tree in a folder of its own, with count more registers.
class BenchTree
{
public:
    // Builds the subsystem on an empty folder named after the count, such as own_tree_bench-10000,
    // and then fills its tree directly.
    explicit BenchTree(int64_t count) : folder_(fs::temp_directory_path() / ("own_tree_bench-" + std::to_string(count)))
    {
        // The static's initializer runs once per process, so the components are registered a
        // single time however many trees are built.
        static const bool registered = [] {
            RegisterSuiteComponents();
            ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                       ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
            return true;
        }();
        (void)registered;
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Drops the state an earlier tree may have left, so that the subsystem starts from the new
        // folder.
        ResetKyrSubsystemForTesting();
        InitializeKyrSubsystem("BENCH.NODE", QOString(folder_.c_str()), "", "");
        // The lock is held to the end of the constructor and so covers all the inserts.
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        for (int64_t i = 0; i < count; ++i) {
            // Handles run on from 0x1000000, so they stay distinct: with 100000 registers the last
            // is 0x101869F.
            auto* entry = new RegisterObj(uint32_t(0x1000000 + i), 47, 2, QOString("register"), QOString("\"text\""));
            entry->objectList = list.Get();
            list->Insert(entry->handle, entry);
        }
    }
    ~BenchTree()
    {
        // The subsystem is reset while its folder still exists, and the folder is removed
        // afterwards.
        ResetKyrSubsystemForTesting();
        fs::remove_all(folder_);
    }

private:
    fs::path folder_;
};

void BM_SaveKyrTree(benchmark::State& state)
{
    BenchTree tree(state.range(0));
    double held = 0.0;
    for (auto _ : state) {
        // The whole attempt holds the read lock and the subsystem's lock.
        const auto start = std::chrono::steady_clock::now();
        SaveKyrTree(1);
        held += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    // The mean per save: 10 iterations that add up to 50 ms give 5.
    state.counters["lock_held_ms"] = benchmark::Counter(held / double(state.iterations()));
}
BENCHMARK(BM_SaveKyrTree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SaveObjectTreeIntoMemory(benchmark::State& state)
{
    BenchTree tree(state.range(0));
    for (auto _ : state) {
        // A new stream each time makes every pass write from empty, so the growth of the buffer is
        // part of the cost.
        std::ostringstream text;
        // The temporary returned by Lock() lives until the end of the full expression, so the tree
        // stays locked during the whole write.
        SaveObjectTree(*KyrSubsystemTree().Lock().Get(), text);
        benchmark::DoNotOptimize(text.tellp());
    }
}
BENCHMARK(BM_SaveObjectTreeIntoMemory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FlagsFindAllOff(benchmark::State& state)
{
    // Puts the flags in their reset state first, so that the lookup measures the path with every
    // switch off.
    LAM::Flags::ResetForTesting();
    const CompleteObjectHandle log(0x100, "NODE.A");
    for (auto _ : state) {
        benchmark::DoNotOptimize(LAM::Flags::Find(log));
    }
}
BENCHMARK(BM_FlagsFindAllOff);

void BM_CriticalSectionEnterLeave(benchmark::State& state)
{
    CriticalSectionDR lock;
    for (auto _ : state) {
        // The guard needs its name: an unnamed temporary would leave the section before the next
        // statement.
        const CriticalSectionDR::Acquire hold(lock);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CriticalSectionEnterLeave);

void BM_QueueLinkRequests(benchmark::State& state)
{
    KyrShutdownEvent().Reset();
    const LAM::NodeCoordinators none;
    for (auto _ : state) {
        // Handles run from 0x100 to 0xFF00 while the last argument falls from 0xFFFE to 0xFF00, so
        // each module has a distinct pair.
        for (uint32_t module = 1; module <= 255; ++module) {
            LAM::LAMLinkageThread::RequestLink(module << 8, nullptr, none, uint16_t(0xFFFF - module));
        }
        // An unlink of every module pre-empts and replaces its link.
        for (uint32_t module = 1; module <= 255; ++module) {
            LAM::LAMLinkageThread::RequestUnlink(module << 8, nullptr, none, uint16_t(0xFFFF - module));
        }
    }
    // Stopping the thread falls outside the timed loop, and the event is reset afterwards so that
    // a later benchmark doesn't find it set.
    LAM::StopLinkageThread();
    KyrShutdownEvent().Reset();
}
BENCHMARK(BM_QueueLinkRequests);

void BM_DequeAppend(benchmark::State& state)
{
    for (auto _ : state) {
        // The deque is built and destroyed inside the loop, so its allocations are timed too.
        std::deque<LAM::LinkageRequest> queue;
        for (uint32_t module = 1; module <= 255; ++module) {
            queue.emplace_back(LAM::LinkageRequest::Link, module << 8, nullptr, nullptr, uint16_t(0xFFFF - module));
        }
        // Nothing is replaced here: the unlinks join the links, and the deque ends with 510
        // entries.
        for (uint32_t module = 1; module <= 255; ++module) {
            queue.emplace_back(LAM::LinkageRequest::Unlink, module << 8, nullptr, nullptr, uint16_t(0xFFFF - module));
        }
        benchmark::DoNotOptimize(queue.size());
    }
}
BENCHMARK(BM_DequeAppend);

} // namespace

BENCHMARK_MAIN();
