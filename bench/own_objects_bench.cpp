// Statement execution against the server's own objects, beside a bare hash lookup
// and function call on the same argument; and one-shot programs from the request
// handler to the reply handed to the connection, beside as many no-op units through
// a bare worker queue.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "OwnTreeFixture.h"
#include "ProgramRequests.h"
#include "RecordingModule.h"
#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "network/MessagePasser.h"
#include "nodes/mssngr.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/progman.h"
#include "testing/NetworkFixture.h"
#include "tools/utils/Lockable.h"
#include "tools/utils/QueueDrivenThread.h"

namespace
{

// Times method calls on a small object tree, then whole program requests up to their replies, with
// a cheaper floor for both. Tree() builds one shared manager and module, and the invoke benchmarks
// call their handles from one, four or eight threads. ServingNode starts the program manager over
// CountingPasser, which takes the place of the network and signals an event once the expected
// number of sends has gone out. That number has to be set before the requests go in; the no-op
// baseline does the same with a countdown.
struct OwnTree
{
    OwnTree()
    {
        auto* entry = new ManagerObj(0x200, ClassId::FeatureManager, 2, "Test Modules");
        entry->managedClass = ModuleLongNameIndex[0].classId;
        entry->capacity = 3;
        entry->setups = std::make_unique<std::vector<uint32_t>>();
        // The entry must be in the tree before the manager is built, because the manager is given
        // a pointer naming handle 0x200 in the tree's list. AddModule comes last, as it yields the
        // handle the benchmarks call.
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
    // The first caller builds the tree and threads arriving meanwhile wait, since a function-local
    // static is initialized once. It is held by pointer and not deleted, so no teardown runs at
    // exit.
    static OwnTree* const tree = new OwnTree;
    return *tree;
}

// Every benchmark thread runs this with a blob and argument of its own, so the threads share the
// tree but not the memory the results go to.
void Invoke(benchmark::State& state, uint32_t handle, uint32_t method)
{
    // Results pile up in the argument's blob; a fresh one every so often.
    auto blob = std::make_unique<RegisteredMemoryBlob>(1 << 16);
    const PICType* argument = new (blob.get()) VoidType(blob.get());
    for (auto _ : state) {
        benchmark::DoNotOptimize(&HYP_KYR::InvokeOnObject(handle, method, *argument));
        if (blob->BytesInUse() > (1u << 20)) {
            state.PauseTiming();
            // The argument is tied to the blob it was built with, so both are replaced together,
            // once more than 1048576 bytes are in use. The clock is stopped meanwhile to keep the
            // swap out of the figures.
            blob = std::make_unique<RegisteredMemoryBlob>(1 << 16);
            argument = new (blob.get()) VoidType(blob.get());
            state.ResumeTiming();
        }
    }
}

void BM_InvokeStringRegisterRead(benchmark::State& state)
{
    Invoke(state, Tree().module + RecordingModule::SetupOffset, Method::Register_read_value);
}

void BM_InvokeModuleClass(benchmark::State& state)
{
    Invoke(state, Tree().module, Method::KYR_read_class);
}

// The floor: a handle lookup and a call through a function object.
void BM_BaselineMapAndFunction(benchmark::State& state)
{
    static const std::unordered_map<uint32_t, std::function<uint32_t(uint32_t)>> table{
        {0x300, [](uint32_t x) { return x + 1; }}, {0x301, [](uint32_t x) { return x * 3; }}};
    uint32_t argument = 21;
    for (auto _ : state) {
        // Key 0x301 is in the table, so the iterator needs no check; the argument 21 gives 63.
        benchmark::DoNotOptimize(table.find(0x301)->second(argument));
    }
}

// Counts what is sent and tells when a count is reached; nothing is ever received.
class CountingPasser : public MessagePasser
{
public:
    // The event reached_ resets itself when a wait returns, so the next batch starts unsignalled.
    // The class leaves never_ unset for good.
    CountingPasser()
        : never_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), reached_(CreateEventA(nullptr, FALSE, FALSE, nullptr))
    {
    }
    bool Send(const VSIN_Message&, uint32_t) override
    {
        // Testing for equality signals once per target. With 2000 sent, Expect(1000) sets the
        // target to 3000, and the send that brings the count to 3000 sets the event.
        if (++sent_ == target_.load()) {
            SetEvent(reached_);
        }
        return true;
    }
    bool Receive(VSIN_Message&, uint32_t timeoutMs) override
    {
        // Sits out the caller's timeout instead of returning at once, so a loop polling for
        // messages doesn't spin.
        WaitForSingleObject(never_, timeoutMs);
        return false;
    }
    bool Connect(uint32_t) override { return true; }
    bool Disconnect(uint32_t) override { return true; }
    uint32_t SendQueueCount() override { return 0; }
    uint32_t ReceiveQueueCount() override { return 0; }

    // Waits until count more sends have happened.
    void Expect(uint64_t count) { target_.store(sent_.load() + count); }
    void Wait() { WaitForSingleObject(reached_, INFINITE); }

private:
    HANDLE never_;
    HANDLE reached_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> target_{0};
};

CountingPasser* g_passer = nullptr;

// Keeps the newest passer in g_passer, through which the benchmark sets its target and waits.
MessagePasser* MakeCountingPasser(const QOString&)
{
    g_passer = new CountingPasser;
    return g_passer;
}

constexpr int kPrograms = 1000;
constexpr const char* kOwnNode = "RECORDPUMP.LOCAL";
constexpr const char* kRequester = "HYP.B";

// The program manager started on the fixture installation over the counting passer.
struct ServingNode
{
    ServingNode() : fixture(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES)
    {
        // The factory is set before the manager starts, so that connections opened from then on go
        // through the counting passer.
        NodeMessenger::SetConnectionFactory(&MakeCountingPasser);
        HYP_ProgramManager::Start(kOwnNode, 5000);
        HYP_ProgramManager::CreateInstance(kOwnNode).Resume();
        const uint32_t reg = Tree().module + RecordingModule::SetupOffset;
        std::vector<StatementCall> calls(10, StatementCall{reg, 21});
        // Create, execute and destroy travel in one message, so a single request covers the
        // program's whole life: ten calls on the same register, each with 21.
        const PIC_Message program = RequestProgram(
            1, PIC_MessageImpl::Create | PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, 1, calls);
        request = std::make_unique<VSIN_Message>(RequestMessage(NodeMessenger::AddressOfNode(kRequester),
                                                                NodeMessenger::AddressOfNode(kOwnNode), 1, program));
    }

    // Declared ahead of the fixture because members are initialized in declaration order: COM and
    // the suite's components are ready before the fixture is constructed.
    struct Components
    {
        Components()
        {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            RegisterSuiteComponents();
        }
    } components;
    testing::NetworkFixture fixture;
    std::unique_ptr<VSIN_Message> request;
};

void BM_OneShotProgramsToTheirReplies(benchmark::State& state)
{
    // The library may call this function several times while it settles on an iteration count; the
    // static keeps the node from being started again.
    static ServingNode* const node = new ServingNode;
    for (auto _ : state) {
        // Set before the first request: a reply sent earlier would already be in the starting
        // count, and the wait would then need one send too many.
        g_passer->Expect(kPrograms);
        for (int i = 0; i < kPrograms; ++i) {
            HYP_ProgramManager::HandleRequest(kRequester, node->request.get());
        }
        g_passer->Wait();
    }
    state.SetItemsProcessed(state.iterations() * kPrograms);
}

class NoOpUnit : public InvokableObject
{
public:
    NoOpUnit(Lockable& target, std::atomic<int>& done, HANDLE finished)
        : target_(target), done_(done), finished_(finished)
    {
    }
    InvokableObject* Clone() const override { return new NoOpUnit(target_, done_, finished_); }
    void Invoke() override
    {
        // The counter is held by reference, so clones share it, and the unit that takes it from 1
        // to 0 wakes the benchmark.
        if (--done_ == 0) {
            SetEvent(finished_);
        }
    }
    LONG Acquire() override { return target_.TakeHold(); }
    void Release() override { target_.DropHold(); }

private:
    Lockable& target_;
    std::atomic<int>& done_;
    HANDLE finished_;
};

// The floor: as many units through a bare worker.
void BM_BaselineNoOpUnits(benchmark::State& state)
{
    Lockable target;
    QueueDrivenThread worker;
    worker.Resume();
    HANDLE finished = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> left{0};
    for (auto _ : state) {
        // Filled before anything is queued, or the worker could count down from zero and miss the
        // moment it reaches zero again.
        left.store(kPrograms);
        for (int i = 0; i < kPrograms; ++i) {
            worker.Enqueue(30, new NoOpUnit(target, left, finished));
        }
        WaitForSingleObject(finished, INFINITE);
    }
    // The worker stops before the event is closed and the target goes out of scope, as its units
    // refer to both.
    worker.Stop();
    CloseHandle(finished);
    state.SetItemsProcessed(state.iterations() * kPrograms);
}

} // namespace

BENCHMARK(BM_InvokeStringRegisterRead)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_InvokeModuleClass)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_BaselineMapAndFunction)->Threads(1)->Threads(4)->Threads(8);
// Wall time is used because the work is done on other threads, which the calling thread's CPU time
// would leave out.
BENCHMARK(BM_OneShotProgramsToTheirReplies)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineNoOpUnits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
