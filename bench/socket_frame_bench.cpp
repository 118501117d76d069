// A "QELS" frame round trip over loopback (framed send, receive, echo), against the
// same bytes exchanged over plain POSIX sockets with TCP_NODELAY.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>
#include <winsock2.h>

#include "messaging/SocketMgr.h"
#include "testing/BoundPort.h"

#include "posix_loopback.h"

namespace
{

struct Pair
{
    Pair() : listener(TCP_SocketAddress(INADDR_LOOPBACK, 0))
    {
        stops.Append(&stop);
        // Binds and listens; the short slice spares the wait for a client not yet there.
        SocketMgr::SetSelectTimeForTesting(1000);
        std::unique_ptr<Socket> none;
        listener.Accept(none, stops, 0);
        SocketMgr::SetSelectTimeForTesting(0);
        port = testing::BoundPort(listener.Handle()->GetSocket());
    }
    Socket listener;
    Win32::Event stop{Win32::Event::ManualReset};
    Win32::SyncVector stops;
    u_short port = 0;
};

void BM_FrameRoundTrip(benchmark::State& state)
{
    const std::string payload(size_t(state.range(0)), 'p');
    Pair pair;
    auto client = std::make_unique<Socket>(TCP_SocketAddress(INADDR_LOOPBACK, pair.port));
    client->Send("", 0);
    std::unique_ptr<Socket> server;
    pair.listener.Accept(server, pair.stops, 10000);
    std::thread echo([&] {
        try {
            std::unique_ptr<char[]> buffer;
            uint32_t length = 0;
            server->Receive(buffer, length, pair.stops, 10000); // the opening empty frame
            while (server->Receive(buffer, length, pair.stops, 10000)) {
                server->Send(buffer.get(), length);
            }
        } catch (const QOXmsg&) {
        }
    });
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    for (auto _ : state) {
        client->Send(payload.data(), payload.size());
        if (!client->Receive(buffer, length, pair.stops, 10000) || length != payload.size()) {
            state.SkipWithError("echo failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.get());
    }
    client.reset(); // the echo sees the close at once
    echo.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()) * 2);
}

// The same bytes (header and payload) over plain POSIX sockets with TCP_NODELAY.
void BM_PosixRoundTrip(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    std::string frame(8 + size, 'p');
    std::memcpy(frame.data(), "QELS", 4);
    for (int i = 0; i < 4; ++i) {
        frame[4 + size_t(i)] = char((size >> (8 * i)) & 0xFF);
    }
    if (!PosixRoundTrips(state, frame)) {
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * 2);
}

} // namespace

BENCHMARK(BM_FrameRoundTrip)->Arg(100)->Arg(4096)->Arg(65536);
BENCHMARK(BM_PosixRoundTrip)->Arg(100)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
