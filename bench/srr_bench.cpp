// SRR round trips: between two threads of this process through the mailboxes, against
// a mutex and condition-variable ping-pong of two threads; and to a task served over
// loopback TCP through the post office's pooled connection, against a raw QELS frame
// exchange on the same kind of connection and on plain POSIX sockets; and debug
// reports through the report server into the file worker, against an ofstream writing
// the same records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <winsock2.h>

#include "messaging/Channel.h"
#include "messaging/IPCSRR.h"
#include "messaging/IPCServer.h"
#include "messaging/SocketMgr.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/ReportServer.h"
#include "testing/BoundPort.h"

#include "posix_loopback.h"

namespace
{

constexpr uint32_t kQuit = 0xDEADu;

// A thread that answers every send with the same bytes until a message carries kQuit.
class Echo
{
public:
    Echo()
    {
        std::promise<TaskAddress> ready;
        std::future<TaskAddress> address = ready.get_future();
        thread_ = std::thread([&ready] {
            Channel channel;
            ready.set_value(channel.Own());
            std::vector<char> room(1 << 20);
            for (;;) {
                SRRMessage message;
                message.data = room.data();
                message.capacity = uint32_t(room.size());
                TaskAddress from{};
                if (SRR::Receive(channel.Own(), from, message, SRR::Infinite) != 0) {
                    continue;
                }
                bool quit = message.userWord == kQuit;
                if (message.sendType == SRRMessage::Send) {
                    SRR::Reply(channel.Own(), from, message);
                }
                if (quit) {
                    return;
                }
            }
        });
        address_ = address.get();
    }
    ~Echo()
    {
        SRRMessage quit;
        quit.userWord = kQuit;
        SRR::Post(SRR::MyAddress(), MakeLocalChannelAddress(address_), quit);
        thread_.join();
    }

    const TaskAddress& Address() const { return address_; }

private:
    std::thread thread_;
    TaskAddress address_{};
};

// One request and one reply of the payload's size through the entry points.
bool RoundTrip(const TaskAddress& me, const ChannelAddress& target, std::string& payload, std::vector<char>& back)
{
    SRRMessage request;
    request.data = payload.data();
    request.length = request.capacity = uint32_t(payload.size());
    SRRMessage reply;
    reply.data = back.data();
    reply.capacity = uint32_t(back.size());
    return SRR::Send(me, target, request, reply, SRR::Infinite) == 0 && reply.length == payload.size();
}

void BM_LocalSRRRoundTrip(benchmark::State& state)
{
    std::string payload(size_t(state.range(0)), 'p');
    std::vector<char> back(payload.size());
    Echo echo;
    const TaskAddress me = SRR::MyAddress();
    const ChannelAddress target = MakeLocalChannelAddress(echo.Address());
    for (auto _ : state) {
        if (!RoundTrip(me, target, payload, back)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_CondVarPingPong(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    std::string payload(size, 'p');
    std::vector<char> shared(size);
    std::vector<char> back(size);
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0; // 0: the caller's, 1: the echo's, 2: stop
    std::thread echo([&] {
        std::vector<char> mine(size);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return turn != 0; });
            if (turn == 2) {
                return;
            }
            // Received and sent back, as the mailbox copies in and out.
            std::memcpy(mine.data(), shared.data(), size);
            std::memcpy(shared.data(), mine.data(), size);
            turn = 0;
            changed.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        std::memcpy(shared.data(), payload.data(), size);
        turn = 1;
        changed.notify_one();
        changed.wait(lock, [&] { return turn == 0; });
        std::memcpy(back.data(), shared.data(), size);
        benchmark::DoNotOptimize(back.data());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        turn = 2;
    }
    changed.notify_one();
    echo.join();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SocketSRRRoundTrip(benchmark::State& state)
{
    std::string payload(size_t(state.range(0)), 'p');
    std::vector<char> back(payload.size());
    // Short wait slices, so that stopping the couriers takes no whole second.
    SocketMgr::SetSelectTimeForTesting(1000);
    {
        Echo echo;
        IRefPtr<IPCSRR> service = IPCSRR::GetInstance();
        SocketServer server(echo.Address(), INADDR_LOOPBACK, 0, "srr-bench");
        server.Start();
        const ChannelAddress target = MakeSocketChannelAddress(INADDR_LOOPBACK, server.Port());
        {
            IPCChannel channel(target, nullptr, nullptr);
            // The first exchange connects; the measured ones reuse the pooled connection.
            if (!RoundTrip(channel.Own(), target, payload, back)) {
                state.SkipWithError("first exchange failed");
            }
            for (auto _ : state) {
                if (!RoundTrip(channel.Own(), target, payload, back)) {
                    state.SkipWithError("round trip failed");
                    break;
                }
                benchmark::DoNotOptimize(back.data());
            }
        }
        server.Stop();
    }
    SocketMgr::SetSelectTimeForTesting(0);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// As the SRR connections do: without it the pieces of a frame wait for delayed ACKs.
void NoDelay(Socket& socket)
{
    int on = 1;
    setsockopt(socket.Handle()->GetSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               int(sizeof on));
}

void BM_RawQELSExchange(benchmark::State& state)
{
    // The same bytes an SRR exchange puts on the wire: a 64-byte header and the data.
    const std::string frame(64 + size_t(state.range(0)), 'p');
    {
        Win32::Event stop{Win32::Event::ManualReset};
        Win32::SyncVector stops;
        stops.Append(&stop);
        Socket listener(TCP_SocketAddress(INADDR_LOOPBACK, 0));
        std::unique_ptr<Socket> none;
        // Binds and listens; the short slice spares the wait for a client not yet there.
        SocketMgr::SetSelectTimeForTesting(1000);
        listener.Accept(none, stops, 0);
        SocketMgr::SetSelectTimeForTesting(0);
        const u_short port = testing::BoundPort(listener.Handle()->GetSocket());
        auto client = std::make_unique<Socket>(TCP_SocketAddress(INADDR_LOOPBACK, port));
        client->Send("", 0);
        NoDelay(*client);
        std::unique_ptr<Socket> server;
        listener.Accept(server, stops, 10000);
        NoDelay(*server);
        std::thread echo([&] {
            try {
                std::unique_ptr<char[]> buffer;
                uint32_t length = 0;
                server->Receive(buffer, length, stops, 10000); // the opening empty frame
                while (server->Receive(buffer, length, stops, 10000)) {
                    server->Send(buffer.get(), length);
                }
            } catch (const QOXmsg&) {
            }
        });
        std::unique_ptr<char[]> buffer;
        uint32_t length = 0;
        for (auto _ : state) {
            client->Send(frame.data(), frame.size());
            if (!client->Receive(buffer, length, stops, 10000) || length != frame.size()) {
                state.SkipWithError("echo failed");
                break;
            }
            benchmark::DoNotOptimize(buffer.get());
        }
        client.reset(); // the echo sees the close at once
        echo.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The same bytes again (the QELS header, a 64-byte SRR header and the data), over plain
// POSIX sockets with TCP_NODELAY.
void BM_PosixQELSExchange(benchmark::State& state)
{
    const std::string frame(8 + 64 + size_t(state.range(0)), 'p');
    if (!PosixRoundTrips(state, frame)) {
        return;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

constexpr const char* kReportKey = "bench";
const std::string kReportText(48, 't');

std::string BenchFile(const char* what)
{
    return (std::filesystem::temp_directory_path() /
            ("srr_bench_" + std::to_string(GetCurrentProcessId()) + "_" + what + ".log"))
        .string();
}

// Counts the records that reached a file another thread appends to, reading only what
// is new each time.
class RecordCounter
{
public:
    explicit RecordCounter(const std::string& path) : path_(path) {}

    // True once the file holds count records; false after ten seconds.
    bool WaitFor(int64_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char chunk[65536];
        for (;;) {
            if (!in_.is_open()) {
                in_.open(path_, std::ios::binary);
            }
            if (in_.is_open()) {
                in_.clear();
                in_.read(chunk, sizeof chunk);
                for (std::streamsize i = 0; i < in_.gcount(); ++i) {
                    records_ += chunk[i] == '\x02';
                }
            }
            if (records_ >= count) {
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            if (in_.gcount() == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

private:
    std::string path_;
    std::ifstream in_;
    int64_t records_ = 0;
};

// Each report is a send to the report server, which stamps it into the file worker's
// buffer; the time runs until every record is in the file.
void BM_ReportsIntoTheFileWorker(benchmark::State& state)
{
    const std::string path = BenchFile("worker");
    std::filesystem::remove(path);
    IRefPtr<QODL::ReportServerThread> server(new QODL::ReportServerThread("bench", path.c_str(), true));
    server->Start();
    const TaskAddress me = SRR::MyAddress();
    const TaskAddress target = SRR::LookupTask(*server);
    const QODL::ReportRqstMsg report(kReportKey, kReportText.c_str());
    std::vector<char> answer(4096);
    RecordCounter counter(path);

    const auto start = std::chrono::steady_clock::now();
    int64_t sent = 0;
    for (auto _ : state) {
        SRRMessage request;
        request.data = const_cast<uint8_t*>(report.Bytes());
        request.length = request.capacity = report.Length();
        SRRMessage reply;
        reply.data = answer.data();
        reply.capacity = uint32_t(answer.size());
        if (SRR::LocalSend(me, target, request, reply) != 0) {
            state.SkipWithError("report refused");
            break;
        }
        ++sent;
    }
    if (!counter.WaitFor(sent)) {
        state.SkipWithError("records missing from the file");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["reports_per_second"] = benchmark::Counter(double(sent) / seconds);

    server->SignalStop();
    server->Wait(INFINITE);
    server.Reset();
    std::filesystem::remove(path);
}

void BM_ReportsIntoAnOfstream(benchmark::State& state)
{
    const std::string path = BenchFile("ofstream");
    int64_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (auto _ : state) {
            // The same record: "<secs> <ms> <app> <key> <text>" and the byte 2.
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
            out << ms / 1000 << ' ' << ms % 1000 << " bench " << kReportKey << ' ' << kReportText << '\x02';
            ++written;
        }
        out.flush();
        if (!out) {
            state.SkipWithError("write failed");
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["reports_per_second"] = benchmark::Counter(double(written) / seconds);
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_LocalSRRRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_CondVarPingPong)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_SocketSRRRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_RawQELSExchange)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PosixQELSExchange)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_ReportsIntoTheFileWorker)->UseRealTime();
BENCHMARK(BM_ReportsIntoAnOfstream)->UseRealTime();

BENCHMARK_MAIN();
