// The communications-server connection: frames per second and round trips through two
// connections and the stand-in server, against a raw loopback echo of the same frame
// in the same run; round trips of 1, 4 and 16 pairs of nodes at once, each on a thread
// of its own (all in one process, as the server's connections are); and the receive
// queue's sorted insert at 100 and 1024 entries.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CommServer.h"
#include "NetUserTestSupport.h"
#include "network/NOM.h"
#include "network/NetUser.h"
#include "posix_loopback.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"

namespace
{

using namespace netusertest;

// One installation, one server and two connected nodes for the program.
class BenchLink
{
public:
    static BenchLink& Get()
    {
        static BenchLink link;
        return link;
    }

    bool Ok() const { return ok_; }
    NetUser& A() { return *a_; }
    NetUser& B() { return *b_; }
    VSIN_Address AddressA() const { return addressA_; }
    VSIN_Address AddressB() const { return addressB_; }

    struct Pair
    {
        std::unique_ptr<NetUser> a;
        std::unique_ptr<NetUser> b;
        VSIN_Address addressA;
        VSIN_Address addressB;
    };
    static constexpr int kPairs = 16;
    // Pair i of kPairs, connected at start.
    Pair& PairAt(int i) { return pairs_[size_t(i)]; }

private:
    static std::string PairName(char side, int i) { return std::string("PAIR") + side + std::to_string(i) + ".LOCAL"; }

    static std::string NodesSql()
    {
        std::string sql = "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
                          "(17, 'PEER.LOCAL', 1, 2);";
        for (int i = 0; i < kPairs; ++i) {
            for (const char side : {'A', 'B'}) {
                sql += "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (" +
                       std::to_string(200 + 2 * i + (side == 'B' ? 1 : 0)) + ", '" + PairName(side, i) + "', 1, 2);";
            }
        }
        return sql;
    }

    BenchLink() : fixture_(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES, NodesSql())
    {
        RegisterSuiteComponents();
        const uint16_t port = server_.Start(0);
        fixture_.Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(fixture_.Database().ConnectionString()) +
            "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" + std::to_string(port) + "\"/>"));
        NOM::ResetForTests();
        ok_ = NOM::Instance()->AddressOfNode("RECORDPUMP.LOCAL", addressA_) &&
              NOM::Instance()->AddressOfNode("PEER.LOCAL", addressB_);
        a_ = std::make_unique<NetUser>("RECORDPUMP.LOCAL");
        b_ = std::make_unique<NetUser>("PEER.LOCAL");
        ok_ = ok_ && a_->Connect(0) && b_->Connect(0) && server_.WaitConnected("PEER.LOCAL", true);
        pairs_.resize(kPairs);
        for (int i = 0; i < kPairs && ok_; ++i) {
            Pair& pair = pairs_[size_t(i)];
            ok_ = NOM::Instance()->AddressOfNode(PairName('A', i).c_str(), pair.addressA) &&
                  NOM::Instance()->AddressOfNode(PairName('B', i).c_str(), pair.addressB);
            pair.a = std::make_unique<NetUser>(PairName('A', i).c_str());
            pair.b = std::make_unique<NetUser>(PairName('B', i).c_str());
            ok_ = ok_ && pair.a->Connect(0) && pair.b->Connect(0) && server_.WaitConnected(PairName('B', i), true);
        }
    }

    testing::NetworkFixture fixture_;
    commserver::CommServer server_;
    std::unique_ptr<NetUser> a_;
    std::unique_ptr<NetUser> b_;
    std::vector<Pair> pairs_;
    VSIN_Address addressA_;
    VSIN_Address addressB_;
    bool ok_ = false;
};

VSIN_Message Sized(uint32_t frameLength, const VSIN_Address& from, const VSIN_Address& to)
{
    VSIN_Message message = MessageOfLength(frameLength - 8);
    message.Header()->source = from;
    message.Header()->destination = to;
    return message;
}

// Arg: frame length. A to B and back through the server, one message at a time.
void BM_NetUserRoundTrip(benchmark::State& state)
{
    BenchLink& link = BenchLink::Get();
    if (!link.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    const uint32_t size = uint32_t(state.range(0));
    const VSIN_Message there = Sized(size, link.AddressA(), link.AddressB());
    const VSIN_Message back = Sized(size, link.AddressB(), link.AddressA());
    VSIN_Message received;
    for (auto _ : state) {
        link.A().Send(there, 0xFFFFFFFF);
        link.B().Receive(received, 0xFFFFFFFF);
        link.B().Send(back, 0xFFFFFFFF);
        link.A().Receive(received, 0xFFFFFFFF);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * size);
}
BENCHMARK(BM_NetUserRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();

// Threads: pairs at once, each thread A to B and back through the server on its own
// pair. round_trips/s is that of all pairs; against the one-pair figure
// it shows how far they go side by side.
void BM_NetUserRoundTripsAtOnce(benchmark::State& state)
{
    BenchLink& link = BenchLink::Get();
    if (!link.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    BenchLink::Pair& pair = link.PairAt(state.thread_index());
    const VSIN_Message there = Sized(100, pair.addressA, pair.addressB);
    const VSIN_Message back = Sized(100, pair.addressB, pair.addressA);
    VSIN_Message received;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pair.a->Send(there, 0xFFFFFFFF);
        pair.b->Receive(received, 0xFFFFFFFF);
        pair.b->Send(back, 0xFFFFFFFF);
        pair.a->Receive(received, 0xFFFFFFFF);
    }
    // Each thread's own rate; the counters of the threads are summed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["round_trips/s"] = seconds > 0 ? double(state.iterations()) / seconds : 0.0;
}
BENCHMARK(BM_NetUserRoundTripsAtOnce)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The same frame echoed over a plain loopback connection: the floor of the above
// (one hop each way instead of two).
void BM_RawLoopbackEcho(benchmark::State& state)
{
    const std::string frame = Frame(Sized(uint32_t(state.range(0)), VSIN_Address(1, 1, 1), VSIN_Address(2, 1, 1)));
    if (PosixRoundTrips(state, frame)) {
        state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(frame.size()));
    }
}
BENCHMARK(BM_RawLoopbackEcho)->Arg(100)->Arg(4096)->UseRealTime();

// Arg: frame length. Batches of 64 frames from A to B, the queues kept busy.
void BM_NetUserFrames(benchmark::State& state)
{
    BenchLink& link = BenchLink::Get();
    if (!link.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    constexpr int kBatch = 64;
    const VSIN_Message message = Sized(uint32_t(state.range(0)), link.AddressA(), link.AddressB());
    VSIN_Message received;
    for (auto _ : state) {
        int sent = 0;
        int taken = 0;
        while (taken < kBatch) {
            // Sends while there is room, so the sender never waits on a full queue alone.
            while (sent < kBatch && link.A().SendQueueCount() < 8) {
                link.A().Send(message, 0xFFFFFFFF);
                ++sent;
            }
            if (sent - taken > 0) {
                link.B().Receive(received, 0xFFFFFFFF);
                ++taken;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_NetUserFrames)->Arg(100)->Arg(4096)->UseRealTime();

// ---------------------------------------------------------------------------------------

class SortedProbe : public NetSortedQueue<NetMessage>
{
public:
    SortedProbe() : NetSortedQueue<NetMessage>(1) {}
    using NetSortedQueue<NetMessage>::Insert;
    void Remove(const std::vector<IRefPtr<NetMessage>>& items)
    {
        list_.remove_if([&](const IRefPtr<NetMessage>& queued) {
            for (const auto& item : items) {
                if (queued == item) {
                    return true;
                }
            }
            return false;
        });
    }
};

// Arg: entries queued. Each iteration inserts 16 messages of mixed priorities; they are
// taken out again untimed.
void BM_NetSortedQueueInsert(benchmark::State& state)
{
    constexpr int kBatch = 16;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> priority(0, 15);
    SortedProbe queue;
    for (int64_t i = 0; i < state.range(0); ++i) {
        queue.Insert(IRefPtr<NetMessage>(new NetMessage(PicMessage(uint16_t(i), uint8_t(priority(random))))));
    }
    std::vector<std::vector<IRefPtr<NetMessage>>> pool(64);
    for (auto& batch : pool) {
        for (int i = 0; i < kBatch; ++i) {
            batch.emplace_back(new NetMessage(PicMessage(uint16_t(i), uint8_t(priority(random)))));
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        const auto& batch = pool[next++ % pool.size()];
        for (const auto& item : batch) {
            queue.Insert(item);
        }
        state.PauseTiming();
        queue.Remove(batch);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_NetSortedQueueInsert)->Arg(100)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
