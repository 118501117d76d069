// The value cache and the log buffer: stores against a plain map, recorder saves
// against writing the same bytes, look-ups against a map, the event duplicate scan by
// depth, reads that reload released records, and the cache file save.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <com.h>
#include <suite.h>

#include "RecorderFixtures.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/DataLogRecorder.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/evt_rec.h"
#include "meterbridge/maps/XMLKYRTree.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using namespace devices_testing;

struct Setup
{
    // The comma operator fixes the order: COM is initialised, then the suite components are
    // registered, then the document is made, and only that last value reaches the member. The body
    // runs with the installation already in place.
    Setup()
        : installation((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                        testing::TestInstallation::Document("")))
    {
        // The caches' files are the devices' to write.
        RegisterDeviceFamilies();
        XLKYR::StopBackgroundSaves();
    }
    testing::TestInstallation installation;
};

// One installation serves all the benchmarks and lasts until the process exits. Those that need it
// call this before their timed loop and before they make a cache or recorder, so the set-up cost
// is not measured.
Setup& Installation()
{
    static Setup setup;
    return setup;
}

void BM_CacheSetValue(benchmark::State& state)
{
    Installation();
    // Argument 0 stores the same 1.0 on each turn; argument 1 alternates, starting with 2.0, so
    // each store differs from the one before.
    const bool changed = state.range(0) != 0;
    IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache);
    // Held across the whole loop, so the entry pointer is used under the lock and the cost of
    // locking stays out of the figure.
    cache->Lock();
    cache->AddHandle(1, 0x10, 0);
    XLKYR::CacheValue* entry = cache->Find(1);
    RegisteredMemoryBlob scratch(4096);
    // Both values live in scratch, which has to outlast the loop that passes them to SetValue.
    PICType* values[2] = {new (&scratch) Float64Type(&scratch, 1.0), new (&scratch) Float64Type(&scratch, 2.0)};
    size_t turn = 0;
    for (auto _ : state) {
        if (changed) {
            turn ^= 1;
        }
        benchmark::DoNotOptimize(cache->SetValue(1, entry, values[turn], 1));
    }
    cache->Unlock();
}
BENCHMARK(BM_CacheSetValue)->Arg(0)->Arg(1)->ArgName("changed");

void BM_MapStoreBaseline(benchmark::State& state)
{
    std::unordered_map<uint32_t, double> store;
    double value = 1.0;
    for (auto _ : state) {
        // With argument 1 the value grows 2.0, 3.0, 4.0 and so on, so each store is a change. With
        // argument 0 it stays 1.0, and after the first insertion the comparison finds it equal.
        value += state.range(0) != 0 ? 1.0 : 0.0;
        // try_emplace leaves an existing element alone, so the old value is still there to compare
        // before it is overwritten.
        auto [it, added] = store.try_emplace(1, value);
        const bool stored = added || it->second != value;
        it->second = value;
        benchmark::DoNotOptimize(stored);
    }
}
BENCHMARK(BM_MapStoreBaseline)->Arg(0)->Arg(1)->ArgName("changed");

// The casts are unchecked: module must be the handle of a ModuleObj in the tree and reg that of a
// RegisterObj. Callers here pass device numbers 1 to 4, one per benchmark, so their recorders do
// not share an identity.
template <typename Recorder>
IRefPtr<Recorder> Make(uint32_t module, uint32_t reg, const IRefPtr<TranslationTree>& tree, uint32_t device)
{
    KYRObj* m = nullptr;
    KYRObj* r = nullptr;
    tree->Find(module, m);
    tree->Find(reg, r);
    return IRefPtr<Recorder>(
        new Recorder("Bench", device, static_cast<ModuleObj*>(m), static_cast<RegisterObj*>(r), tree, 0));
}

// The event and its fields are all placed in the caller's blob, which must live as long as the
// event is used. Only the second field varies, so two events differ just when their codes differ.
PICType* MakeEvent(RegisteredMemoryBlob* b, uint32_t code)
{
    return new (b)
        EventType(new (b) UnsignedType(1, b), new (b) UnsignedType(code, b), new (b) UnsignedType(0x100, b),
                  new (b) Float64Type(b, 1.0), new (b) UnsignedType(0x200, b), new (b) Float64Type(b, 2.0), b);
}

// 100 records added, then one save; records per second and the bytes of the file.
void BM_DataAppendAndSave(benchmark::State& state)
{
    Installation();
    IRefPtr<TranslationTree> tree = RecorderTree(TreeShape{.dataDepth = "1000u"});
    auto recorder = Make<XLKYR::DataLogRecorder>(kDataModule, kDataLog, tree, 1);
    RegisteredMemoryBlob blob(1 << 16);
    std::vector<PICType*> values{new (&blob) Float64Type(&blob, 1.5), new (&blob) BooleanType(1, &blob)};
    // Saved once outside the timed loop, so any work particular to a first save is not charged to
    // the measured iterations.
    recorder->Save();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            recorder->AddDataRecord(double(i), values, 0, 0, 0);
        }
        recorder->Save();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["file_bytes"] = double(std::filesystem::file_size(std::string(recorder->File().View())));
}
BENCHMARK(BM_DataAppendAndSave);

void BM_EventAppendAndSave(benchmark::State& state)
{
    Installation();
    IRefPtr<TranslationTree> tree = RecorderTree(TreeShape{.eventDepth = "100u"});
    auto recorder = Make<XLKYR::EventLogRecorder>(kEventModule, kEventLog, tree, 2);
    RegisteredMemoryBlob blob(1 << 20);
    uint32_t code = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            // The code carries on across iterations, 1 to 100 in the first and 101 to 200 in the
            // second, so an event does not repeat an earlier one. With a depth of 100, one
            // iteration adds as many events as the log is deep.
            ++code;
            recorder->AddRecord(double(code), MakeEvent(&blob, code), 0, 0);
        }
        recorder->Save();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["file_bytes"] = double(std::filesystem::file_size(std::string(recorder->File().View())));
}
BENCHMARK(BM_EventAppendAndSave);

// Writing the bytes of one data-log save of 100 records, as one file.
void BM_FwriteBaseline(benchmark::State& state)
{
    Installation();
    const std::string path = Installation().installation.Directory() + "/fwrite.bin";
    // 58 + 100 * 32 gives 3258 bytes. The buffer is built once, and mode "wb" truncates, so the
    // file keeps that size however many iterations run.
    const std::string bytes(58 + 100 * 32, 'x');
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FwriteBaseline);

void BM_FindRecorder(benchmark::State& state)
{
    Installation();
    static IRefPtr<TranslationTree> tree = RecorderTree();
    LogBuffer* buffer = LogBuffer::Instance();
    constexpr uint32_t kRecorders = 10000;
    // The library may call this function several times while it settles the iteration count. The
    // static tree and flag keep the 10000 recorders, devices 100000 to 109999, from being set up
    // again on each call.
    static const bool filled = [&] {
        buffer->LockTable();
        for (uint32_t d = 0; d < kRecorders; ++d) {
            buffer->FindRecorder("Bench", 100000 + d, kEventLog, tree);
        }
        buffer->UnlockTable();
        return true;
    }();
    (void)filled;
    uint32_t d = 0;
    for (auto _ : state) {
        // The table lock is taken and dropped per look-up, so its cost is part of this figure; the
        // map baseline has no lock.
        buffer->LockTable();
        benchmark::DoNotOptimize(buffer->FindRecorder("Bench", 100000 + d, kEventLog, tree));
        buffer->UnlockTable();
        // 7919 shares no factor with 10000, so the walk 0, 7919, 5838, 3757 and so on reaches all
        // the devices before it repeats, without going through them in order.
        d = (d + 7919) % kRecorders;
    }
}
BENCHMARK(BM_FindRecorder);

void BM_MapLookupBaseline(benchmark::State& state)
{
    std::unordered_map<uint64_t, int> table;
    for (uint32_t d = 0; d < 10000; ++d) {
        // The same 10000 keys as in BM_FindRecorder, and the loop below steps through them in the
        // same order, so the two figures compare like with like.
        table.emplace(LogBuffer::Key(100000 + d, kEventLog), int(d));
    }
    uint32_t d = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(LogBuffer::Key(100000 + d, kEventLog)));
        d = (d + 7919) % 10000;
    }
}
BENCHMARK(BM_MapLookupBaseline);

// The duplicate scan runs over the whole ring.
void BM_EventAppendByDepth(benchmark::State& state)
{
    Installation();
    const std::string depth = std::to_string(state.range(0)) + "u";
    IRefPtr<TranslationTree> tree = RecorderTree(TreeShape{.eventDepth = depth});
    auto recorder = Make<XLKYR::EventLogRecorder>(kEventModule, kEventLog, tree, 3);
    RegisteredMemoryBlob blob(1 << 20);
    // Adds as many events as the depth before timing starts, so the first timed append already
    // meets a filled ring.
    for (uint32_t i = 0; i < uint32_t(state.range(0)); ++i) {
        recorder->AddRecord(double(i), MakeEvent(&blob, i), 0, 0);
    }
    uint32_t code = 0;
    for (auto _ : state) {
        ++code;
        // A fresh blob per iteration keeps memory flat over long runs; its construction is timed
        // along with the append.
        RegisteredMemoryBlob scratch(512);
        // Times start at 1000001, far above the fill's largest of depth - 1, so no timed event
        // repeats both the time and the code of a filled one.
        benchmark::DoNotOptimize(recorder->AddRecord(1e6 + code, MakeEvent(&scratch, code), 0, 0));
    }
}
BENCHMARK(BM_EventAppendByDepth)->Arg(10)->Arg(1000)->ArgName("depth");

// A read of 60 records whose payloads were released: each comes back from the file.
void BM_GetLogsAfterRelease(benchmark::State& state)
{
    Installation();
    IRefPtr<TranslationTree> tree = RecorderTree(TreeShape{.dataDepth = "60u"});
    auto recorder = Make<XLKYR::DataLogRecorder>(kDataModule, kDataLog, tree, 4);
    RegisteredMemoryBlob blob(1 << 16);
    std::vector<PICType*> values{new (&blob) Float64Type(&blob, 1.5), new (&blob) BooleanType(1, &blob)};
    for (int i = 0; i < 60; ++i) {
        recorder->AddDataRecord(double(i), values, 0, 0, 0);
    }
    // Has to come before the loop, since the reads fetch the payloads back from the file.
    recorder->Save();
    for (auto _ : state) {
        RegisteredMemoryBlob reply(1 << 16);
        // The records were added with 0 to 59 as their first argument, and the range 0 to 100
        // spans them all.
        benchmark::DoNotOptimize(recorder->GetLogs(new (&reply) RangeType(0, 100, &reply)));
    }
}
BENCHMARK(BM_GetLogsAfterRelease);

struct SaveFixture
{
    // Gives handles 1 to 5000 a register in the list and a persistent entry in the cache. The tree
    // is attached last, once the list is complete.
    SaveFixture()
    {
        auto* list = new ObjList;
        cache = IRefPtr<XLKYR::Cache>(new XLKYR::Cache);
        cache->protocolName = "Bench";
        cache->deviceId = 5;
        cache->Lock();
        RegisteredMemoryBlob scratch(1 << 16);
        for (uint32_t h = 1; h <= 5000; ++h) {
            list->Insert(h, new RegisterObj(h, 9, 0, " Value", "0"));
            cache->AddHandle(h, XLKYR::Cache::kPersistent, 0);
            XLKYR::CacheValue* entry = cache->Find(h);
            // The value is placed in the entry's own blob, so it does not depend on any buffer of
            // this constructor. Handle 3, for example, holds 1.5.
            entry->value = new (entry->blob.get()) Float64Type(entry->blob.get(), h * 0.5);
        }
        cache->Unlock();
        cache->tree = IRefPtr<TranslationTree>(new TranslationTree(list));
    }
    IRefPtr<XLKYR::Cache> cache;
};

// Written by the save hook and read once Save returns. It is global so that the hook needs no
// capture.
std::chrono::steady_clock::time_point g_snapshotEnd;

void BM_CacheSave(benchmark::State& state)
{
    Installation();
    static SaveFixture fixture;
    // The locked time relies on this hook running inside each Save; without a new stamp the
    // subtraction would use the previous iteration's.
    XLKYR::Cache::saveHook = [](XLKYR::Cache&) { g_snapshotEnd = std::chrono::steady_clock::now(); };
    double locked = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        fixture.cache->Save();
        locked += std::chrono::duration<double, std::micro>(g_snapshotEnd - start).count();
    }
    XLKYR::Cache::saveHook = nullptr;
    // The mean per save in microseconds: three saves of 190, 200 and 210 add up to 600 and report
    // 200.
    state.counters["lock_held_us"] = locked / double(state.iterations());
}
BENCHMARK(BM_CacheSave)->Unit(benchmark::kMillisecond);

// Builds the XML document for 5000 registers in memory and drops it, with no cache lock and no
// file save.
void BM_WriteTreeBaseline(benchmark::State& state)
{
    Installation();
    ObjList list;
    for (uint32_t h = 1; h <= 5000; ++h) {
        list.Insert(h, new RegisterObj(h, 9, 0, " Value", "2.5"));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteXMLKYRTree(list));
    }
}
BENCHMARK(BM_WriteTreeBaseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
