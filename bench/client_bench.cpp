// The acquisition client's node pass over many managers with nothing due, beside one
// empty virtual call per manager; and a request to the own node of 100 statements,
// beside 100 direct calls of the objects' entry point.
#include <benchmark/benchmark.h>

#include <suite.h>

#include <memory>
#include <string>
#include <vector>

#include "kyr/objects/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "nodes/nodalpgm.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// A known node whose poll was just answered: every update finds nothing to do.
class IdleManager : public NodeManager
{
public:
    explicit IdleManager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node))
    {
        fields_.treeState = 3;
    }
    void Start() override {}
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }
    QOString GetSiteName() override { return "Site"; }
    bool IsNodeKnown() override { return true; }

private:
    IRefPtr<KYRRequest> poll_;
};

NodeManager* MakeIdle(const QOString& node)
{
    return new IdleManager(node);
}

std::vector<NodeManager::Reference> Managers(int64_t count)
{
    std::vector<NodeManager::Reference> managers;
    for (int64_t i = 0; i < count; ++i) {
        managers.push_back(NodeManager::Lookup(("NODE" + std::to_string(i)).c_str(), MakeIdle));
    }
    return managers;
}

void BM_RunNodePass(benchmark::State& state)
{
    RegisterSuiteComponents();
    NodeManager::SetReceiveQueueCountForTesting(0);
    const auto managers = Managers(state.range(0));
    for (const auto& manager : managers) {
        manager->GetLockOwner()->SetTime(TickSeconds()); // just answered: not due for 30 s
    }
    for (auto _ : state) {
        NodeManager::RunNodePass(false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunNodePass)->Arg(1000)->Arg(10000);

struct Visitor
{
    virtual ~Visitor() = default;
    virtual void Visit() {}
};

void BM_EmptyVirtualPerManager(benchmark::State& state)
{
    std::vector<std::unique_ptr<Visitor>> visitors;
    for (int64_t i = 0; i < state.range(0); ++i) {
        visitors.push_back(std::make_unique<Visitor>());
    }
    for (auto _ : state) {
        for (auto& visitor : visitors) {
            visitor->Visit();
            benchmark::DoNotOptimize(visitor.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmptyVirtualPerManager)->Arg(1000)->Arg(10000);

PICType* Echo(uint32_t, uint32_t, PICType* argument)
{
    return argument;
}
bool NeverDue(uint32_t, uint32_t, PICType*)
{
    return false;
}
uint32_t BufferSize()
{
    return 65536;
}
const ObjectFrameworkHooks kHooks = {Echo, NeverDue, BufferSize};

class Sink : public ClientStatement
{
public:
    explicit Sink(uint32_t handle) : ClientStatement(handle, Method::Register_read_value) {}
    void Deliver(uint32_t, uint32_t, PICType*, PICType* result) override { benchmark::DoNotOptimize(result); }
};

void BM_LocalRequestSend100(benchmark::State& state)
{
    InstallObjectFrameworkHooks(&kHooks);
    IRefPtr<LocalKYRRequest> request(new LocalKYRRequest("OWN"));
    std::vector<std::unique_ptr<Sink>> statements;
    for (uint32_t i = 0; i < 100; ++i) {
        statements.push_back(std::make_unique<Sink>(0x100 + i));
        request->AddStatement(statements.back().get(), nullptr);
    }
    for (auto _ : state) {
        request->Send();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    InstallObjectFrameworkHooks(nullptr);
}
BENCHMARK(BM_LocalRequestSend100);

void BM_DirectInvoke100(benchmark::State& state)
{
    InstallObjectFrameworkHooks(&kHooks);
    RegisteredMemoryBlob blob;
    PICType* argument = new (&blob) UnsignedType(5, &blob);
    for (auto _ : state) {
        for (uint32_t i = 0; i < 100; ++i) {
            benchmark::DoNotOptimize(InvokeOnObject(0x100 + i, 21, argument));
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
    InstallObjectFrameworkHooks(nullptr);
}
BENCHMARK(BM_DirectInvoke100);

} // namespace

BENCHMARK_MAIN();
