// A "QELS" frame round trip over loopback (framed send, receive, echo), against a raw
// send and receive of the same bytes over the same kind of connection.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>
#include <winsock2.h>

#include "messaging/SocketMgr.h"
#include "testing/BoundPort.h"

namespace
{

bool ReadAll(SOCKET s, char* buffer, size_t count)
{
    size_t got = 0;
    while (got < count) {
        int n = recv(s, buffer + got, int(count - got), 0);
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
    }
    return true;
}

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
            server->Receive(buffer, length, pair.stops, 10000);  // the opening empty frame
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
    client.reset();  // the echo sees the close at once
    echo.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()) * 2);
}

void BM_RawRoundTrip(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    const std::string payload(size, 'p');
    Pair pair;
    IRefPtr<SocketMgr> manager = SocketMgr::Instance();
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(pair.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    SOCKET server = accept(pair.listener.Handle()->GetSocket(), nullptr, nullptr);
    std::thread echo([&] {
        std::unique_ptr<char[]> buffer(new char[size]);
        while (ReadAll(server, buffer.get(), size)) {
            send(server, buffer.get(), int(size), 0);
        }
    });
    std::unique_ptr<char[]> back(new char[size]);
    for (auto _ : state) {
        send(client, payload.data(), int(size), 0);
        if (!ReadAll(client, back.get(), size)) {
            state.SkipWithError("echo failed");
            break;
        }
        benchmark::DoNotOptimize(back.get());
    }
    shutdown(client, SD_SEND);
    echo.join();
    closesocket(server);
    closesocket(client);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * 2);
}

} // namespace

BENCHMARK(BM_FrameRoundTrip)->Arg(100)->Arg(4096)->Arg(65536);
BENCHMARK(BM_RawRoundTrip)->Arg(100)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
