// The acquisition client's node pass over many managers with nothing due, beside one
// empty virtual call per manager: managers of the pass's own, and the client's remote
// managers of devices of the network directory (SQLite, no tree watch); and a request
// to the own node of 100 statements, beside 100 direct calls of the objects' entry point.
#include <benchmark/benchmark.h>

#include <suite.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "network/NodeGroups.h"
#include "nodes/nodalpgm.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/NodeManagers.h"
#include "testing/NetworkFixture.h"
#include "testing/ScopedEnvironment.h"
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

// A device of the directory, known, with its tree and its poll just answered.
class IdleRemoteManager : public RemoteNodeManager
{
public:
    explicit IdleRemoteManager(const QOString& node) : RemoteNodeManager(node) { fields_.treeState = TreeState::Clean; }
};

NodeManager* MakeIdleRemote(const QOString& node)
{
    return new IdleRemoteManager(node);
}

// Devices BENCH-1000.. on the fixture's first site, each with its source in the suite's
// namespace, in a directory of their own.
class RemoteDevices
{
public:
    static RemoteDevices& Get()
    {
        static RemoteDevices* devices = new RemoteDevices; // the directory outlives the pass
        return *devices;
    }
    static constexpr int kCount = 10000;

private:
    static std::string Devices()
    {
        const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                    std::to_string(1000 + kCount - 1) + ") ";
        return numbers +
               "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
               "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
               "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) SELECT i, 'BENCH-' || i, 1, 2, "
               "1, i, TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE FROM n;" +
               numbers +
               "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) SELECT 100000 + i, 1, 'BENCH-' || i, "
               "'Bench ' || i FROM n;";
    }

    RemoteDevices()
        : fixture_((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                    testing::DatabaseBackend::SQLite),
                   QEL_NETWORK_FIXTURES, Devices())
    {
        // The remote managers' diagnostic option belongs to the client's group.
        RegisterClientDiagnostics(QOString());
    }

    testing::ScopedEnvironment noWatch_{"QEL_NO_ARBWATCH", "1"};
    testing::NetworkFixture fixture_;
};

void BM_RunNodePassRemote(benchmark::State& state)
{
    RemoteDevices::Get();
    NodeManager::SetReceiveQueueCountForTesting(0);
    std::vector<NodeManager::Reference> managers;
    for (int64_t i = 0; i < state.range(0); ++i) {
        managers.push_back(NodeManager::Lookup(("BENCH-" + std::to_string(1000 + i)).c_str(), MakeIdleRemote));
        // Its poll sent unchanged and just answered.
        managers.back()->GetLockOwner()->ClearChanged();
        managers.back()->GetLockOwner()->SetTime(TickSeconds());
    }
    if (!IsKnownNode(managers.back()->GetNodeName()) || managers.back()->GetSiteName() != "SITE-A1") {
        state.SkipWithError("the devices are not in the directory");
        return;
    }
    for (auto _ : state) {
        NodeManager::RunNodePass(false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Nothing was due: no manager began a retrieval.
    for (const auto& manager : managers) {
        if (manager->GetRequestStatus() != TreeRequestStatus::Ready) {
            state.SkipWithError("a manager had something due");
            break;
        }
    }
}
BENCHMARK(BM_RunNodePassRemote)->Arg(1000)->Arg(10000);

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
