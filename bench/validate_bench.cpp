// The validation worker: tasks per second for one worker against the tree-watch
// stand-in with the validation replaced, against one bare exchange with the stand-in;
// the worker's token reading over a 5000-object tree text, against plain word reads.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>

#include <memory>
#include <sstream>
#include <string>

#include "TreeWatchPeer.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/QOXmsg.h"
#include "validate/Validator.h"

namespace
{

// "STOP" ends the worker; anything else is answered at once.
void Answering(Validator& worker, const QOString& node, std::istream&)
{
    // The exception is how a queued task ends the worker; BM_WorkerTask relies on it before
    // deleting the worker.
    if (node == "STOP") {
        throw QOShutdown("benchmark over");
    }
    worker.AnswerStream() << "validated_tree\n" << worker.WorkerNumber() << "\n" << node << "\n$\n\n.";
}

// The fixture installation with the stand-in's port, for the program.
class Installation
{
public:
    // The first call sets up COM, the fixture and the peer; later callers share them. The
    // benchmarks and TreeText can thus call it in any order.
    static Installation& Get()
    {
        static Installation installation;
        return installation;
    }
    treewatch::TreeWatchPeer& Peer() { return peer_; }

private:
    // Initialisation follows declaration order: the fixture, then the peer, then the port that
    // Start returns. The body can only run after that, because the rewritten document has to name
    // this port.
    Installation() : fixture_(MakeFixture()), port_(peer_.Start(0))
    {
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(fixture_->Database().ConnectionString()) +
            "\"/><passwordKey file=\"passwordkey\"/><network treeWatchPort=\"" + std::to_string(port_) + "\"/>"));
    }
    static std::unique_ptr<testing::NetworkFixture> MakeFixture()
    {
        // COM is initialised before the components are registered and the fixture is created.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        RegisterSuiteComponents();
        return std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES);
    }

    std::unique_ptr<testing::NetworkFixture> fixture_;
    // Must stay above port_, whose initialiser calls Start on it.
    treewatch::TreeWatchPeer peer_;
    uint16_t port_;
};

void BM_WorkerTask(benchmark::State& state)
{
    treewatch::TreeWatchPeer& peer = Installation::Get().Peer();
    // Set before the worker exists, so even its first task goes to Answering.
    Validator::SetValidateSeam(&Answering);
    auto* worker = new Validator("RECORDPUMP.LOCAL");
    // Waits until the peer holds the worker's request, which keeps the start-up out of the timed
    // loop.
    if (!peer.WaitForHeld(1)) {
        state.SkipWithError("the worker did not report for work");
    }
    // The peer is shared and the library may call this function several times, so counting starts
    // from the answers already there. With 40 present, the first pass waits for the 41st.
    size_t answered = peer.Validations().size();
    for (auto _ : state) {
        peer.QueueTask("update_tree METER1 1 ");
        // Waits for the answer and then for the worker's next request, so a pass covers the full
        // cycle and the next task meets a waiting worker.
        if (!peer.WaitForValidations(++answered) || !peer.WaitForHeld(1)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    peer.QueueTask("update_tree STOP 1 ");
    // The worker has to signal completion before it is deleted. The zero timeout only polls the
    // event; WaitUntil does the repeating.
    testing::WaitUntil([&] { return WaitForSingleObject(worker->CompletionEvent(), 0) == WAIT_OBJECT_0; });
    delete worker;
    Validator::SetValidateSeam(nullptr);
}
// The worker does its job on another thread, so wall time is what counts here.
BENCHMARK(BM_WorkerTask)->UseRealTime();

void BM_BareExchange(benchmark::State& state)
{
    // Called for its effect: the peer must be running and its port configured before the exchange.
    Installation::Get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ArbwatchExchange("localhost", "get_tree_update_cookie\nMETER1\n."));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareExchange)->UseRealTime();

// 5000 registers under 50 modules of one manager, as tree text.
const std::string& TreeText()
{
    static const std::string text = [] {
        Installation::Get();
        ObjList tree;
        auto* feature = new ManagerObj(2, 2000, 0, QOString("Feature Manager"));
        // The 9 is the handle of the manager inserted below, so the two refer to each other.
        feature->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{9});
        tree.Insert(2, feature);
        auto* manager = new ManagerObj(9, 2000, 2, QOString("Manager"));
        manager->setups = std::make_unique<std::vector<uint32_t>>();
        tree.Insert(9, manager);
        uint32_t next = 100;
        // The limit covers every object. Two managers and 49 full modules of 100 objects make
        // 4902; the fiftieth module and 97 registers bring it to 5000, of which 4948 are
        // registers.
        while (tree.Entries() < 5000) {
            const uint32_t moduleHandle = next++;
            manager->setups->push_back(moduleHandle);
            auto* module = new ModuleObj(moduleHandle, 500, 9, QOString("Module"));
            module->setups = std::make_unique<std::vector<uint32_t>>();
            tree.Insert(moduleHandle, module);
            for (int r = 0; r < 99 && tree.Entries() < 5000; ++r) {
                const uint32_t h = next++;
                module->setups->push_back(h);
                tree.Insert(h, new RegisterObj(h, 20, moduleHandle, QOString("Register"), QOString("230.5")));
            }
        }
        std::ostringstream out;
        SaveObjectTree(tree, out);
        return out.str();
    }();
    return text;
}

void BM_ReadToken(benchmark::State& state)
{
    const std::string& text = TreeText();
    for (auto _ : state) {
        std::istringstream in(text);
        QOString token;
        // The body is empty because the call in the condition does the reading; EndToken ends the
        // pass.
        while (Validator::ReadToken(in, token) != Validator::EndToken) {
        }
        benchmark::DoNotOptimize(token);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadToken);

void BM_ReadWord(benchmark::State& state)
{
    const std::string& text = TreeText();
    for (auto _ : state) {
        std::istringstream in(text);
        std::string word;
        // Splits at whitespace only and stops when extraction fails at the end of the text, giving
        // the floor for BM_ReadToken over the same bytes.
        while (in >> word) {
        }
        benchmark::DoNotOptimize(word);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadWord);

} // namespace

BENCHMARK_MAIN();
