// The communications-server connection: frames per second and round trips through two
// connections and the stand-in server, against a raw loopback echo of the same frame
// in the same run; and the receive queue's sorted insert at 100 and 1024 entries.
#include <benchmark/benchmark.h>

#include <com.h>
#include <suite.h>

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

private:
    BenchLink()
        : fixture_(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
                   "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
                   "(17, 'PEER.LOCAL', 1, 2);")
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
    }

    testing::NetworkFixture fixture_;
    commserver::CommServer server_;
    std::unique_ptr<NetUser> a_;
    std::unique_ptr<NetUser> b_;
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
