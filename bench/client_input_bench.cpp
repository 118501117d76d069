// Register inputs: the lookup of an existing input, beside a hash-map lookup of the
// same handle; and position results for 10,000 log inputs of one node, beside as many
// enter/leave pairs of the node's field lock.
#include <benchmark/benchmark.h>

#include <suite.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/LogRegisterInput.h"
#include "recordpump/client/NodeManager.h"

namespace
{

// Times two operations on register inputs, each beside a bare equivalent: looking up an existing
// input against a hash map, and updating positions against entering and leaving a lock. Inputs
// installs a finder that supplies this manager for the node, then creates the log inputs, so no
// real acquisition starts. The benchmarks hold the returned references while they run.
class QuietManager : public NodeManager
{
public:
    // The poll request exists from construction, so GetLockOwner has one to return until Stop
    // releases it.
    explicit QuietManager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node)) {}
    void Start() override {}
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }
    QOString GetSiteName() override { return "Site"; }
    void Stop() override
    {
        // The base class stops first, while the poll request is still held.
        NodeManager::Stop();
        poll_.Reset();
    }

private:
    IRefPtr<KYRRequest> poll_;
};

NodeManager::Reference FindQuiet(const QOString& node)
{
    return NodeManager::Lookup(node, [](const QOString& n) -> NodeManager* { return new QuietManager(n); });
}

std::vector<LogRegisterInput::Reference> Inputs(uint32_t count)
{
    RegisterSuiteComponents();
    // The finder must be in place before the first Find, so that the inputs' node gets a
    // QuietManager.
    RegisterInput::SetManagerFinder(&FindQuiet);
    std::vector<LogRegisterInput::Reference> inputs;
    for (uint32_t i = 0; i < count; ++i) {
        inputs.push_back(LogRegisterInput::Find(CompleteObjectHandle(0x1000 + i, "BENCH")));
    }
    return inputs;
}

void BM_RegisterInputLookup(benchmark::State& state)
{
    const auto inputs = Inputs(1000);
    // This is 0x11F4, one of the handles 0x1000 to 0x13E7 just created, so the lookup succeeds.
    // Building it outside the loop keeps that cost out of the timing.
    const CompleteObjectHandle handle(0x1000 + 500, "BENCH");
    for (auto _ : state) {
        RegisterInput::Reference found = RegisterInput::Lookup(handle, nullptr);
        benchmark::DoNotOptimize(found.Get());
    }
}
BENCHMARK(BM_RegisterInputLookup);

void BM_HashMapLookup(benchmark::State& state)
{
    std::unordered_map<CompleteObjectHandle, void*, CompleteObjectHandleHash> map;
    for (uint32_t i = 0; i < 1000; ++i) {
        // Only the keys matter; the map's own address serves as a filler value.
        map.emplace(CompleteObjectHandle(0x1000 + i, "BENCH"), &map);
    }
    const CompleteObjectHandle handle(0x1000 + 500, "BENCH");
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(handle));
    }
}
BENCHMARK(BM_HashMapLookup);

void BM_UpdatePosition10000(benchmark::State& state)
{
    const auto inputs = Inputs(10000);
    uint32_t position = 0;
    for (auto _ : state) {
        // The position grows each round, so every input gets a value other than its last.
        ++position;
        for (const auto& input : inputs) {
            input->UpdatePosition(position);
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_UpdatePosition10000)->Unit(benchmark::kMillisecond);

void BM_FieldLockPairs10000(benchmark::State& state)
{
    const auto inputs = Inputs(1);
    // One input is enough to reach the lock, since all of them belong to the node BENCH. No other
    // thread here competes for it, so this is the cost of an uncontended pair.
    CriticalSectionDR& lock = inputs[0]->FieldLock();
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            lock.Enter();
            lock.Leave();
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FieldLockPairs10000)->Unit(benchmark::kMillisecond);

} // namespace
