// Statement execution against the server's own objects, beside a bare hash lookup
// and function call on the same argument.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <unordered_map>

#include "OwnTreeFixture.h"
#include "RecordingModule.h"
#include "kyr/objects/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "recordpump/node/HypKyr.h"

namespace
{

struct OwnTree
{
    OwnTree()
    {
        auto* entry = new ManagerObj(0x200, ClassId::FeatureManager, 2, "Test Modules");
        entry->managedClass = ModuleLongNameIndex[0].classId;
        entry->capacity = 3;
        entry->setups = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(entry);
        manager = new RecordingManager(KYRPtr<ManagerObj*>(0x200, tree.List()));
        tree.Adopt(manager);
        module = manager->AddModule(ModuleLongNameIndex[0].classId, 0);
    }
    ~OwnTree() { manager->DestroyRegisters(); }

    OwnTreeFixture tree;
    RecordingManager* manager = nullptr;
    uint32_t module = 0;
};

OwnTree& Tree()
{
    static OwnTree* const tree = new OwnTree;
    return *tree;
}

void Invoke(benchmark::State& state, uint32_t handle, uint32_t method)
{
    // Results pile up in the argument's blob; a fresh one every so often.
    auto blob = std::make_unique<RegisteredMemoryBlob>(1 << 16);
    const PICType* argument = new (blob.get()) VoidType(blob.get());
    for (auto _ : state) {
        benchmark::DoNotOptimize(&HYP_KYR::InvokeOnObject(handle, method, *argument));
        if (blob->BytesInUse() > (1u << 20)) {
            state.PauseTiming();
            blob = std::make_unique<RegisteredMemoryBlob>(1 << 16);
            argument = new (blob.get()) VoidType(blob.get());
            state.ResumeTiming();
        }
    }
}

void BM_InvokeStringRegisterRead(benchmark::State& state)
{
    Invoke(state, Tree().module + RecordingModule::SetupOffset, 21);
}

void BM_InvokeModuleClass(benchmark::State& state)
{
    Invoke(state, Tree().module, 1);
}

// The floor: a handle lookup and a call through a function object.
void BM_BaselineMapAndFunction(benchmark::State& state)
{
    static const std::unordered_map<uint32_t, std::function<uint32_t(uint32_t)>> table{
        {0x300, [](uint32_t x) { return x + 1; }}, {0x301, [](uint32_t x) { return x * 3; }}};
    uint32_t argument = 21;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(0x301)->second(argument));
    }
}

} // namespace

BENCHMARK(BM_InvokeStringRegisterRead)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_InvokeModuleClass)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_BaselineMapAndFunction)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK_MAIN();
