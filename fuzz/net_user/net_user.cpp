// Bytes from the communications server on a real connection: a loopback listener the
// installation names as the server accepts the node's connection, takes its hello,
// accepts it and writes the input after the first byte, at most (first byte * 4 + 1)
// bytes a write. The node takes the frames as its receive thread does and hands them
// out through Receive: every frame that decodes, when no bad length ends the stream
// first, and each message must encode again. Then the peer closes and the connection
// must report itself broken. Every wait is bounded, and the input's connection, its
// threads and the peer's thread are gone before the next input.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <com.h>
#include <suite.h>

#include "network/NOM.h"
#include "network/NetMessage.h"
#include "network/NetUser.h"
#include "testing/BoundPort.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"
#include "tools/utils/Win32IO.h"

namespace
{

constexpr long kBoundMicroseconds = 10L * 1000 * 1000;
constexpr uint32_t kReceiveBoundMs = 10000;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_net_user: %s\n", what);
        std::abort();
    }
}

// True when the socket became readable (or writable) within the bound.
bool Ready(SOCKET s, bool write)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{kBoundMicroseconds / 1000000, 0};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait) > 0;
}

// The directory's fixture installation on SQLite, its communications server port
// moved to a loopback listener of the system's choosing.
struct Server
{
    Server()
        : fixture((CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(),
                   testing::DatabaseBackend::SQLite),
                  QEL_NETWORK_FIXTURES)
    {
        sockets = Win32::WinSockData::Instance();
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 4) == 0,
              "no listener");
        fixture.Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(fixture.Database().ConnectionString()) +
            "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
            std::to_string(testing::BoundPort(listener)) + "\"/>"));
        NOM::ResetForTests();
    }

    testing::NetworkFixture fixture;
    IRefPtr<Win32::WinSockData> sockets;
    SOCKET listener = INVALID_SOCKET;
};

Server& TheServer()
{
    static Server server;
    return server;
}

// The messages of the stream that decode, and whether a bad length ends it.
struct Frames
{
    uint32_t whole = 0;
    bool badLength = false;
};

Frames FramesOf(const uint8_t* at, const uint8_t* end)
{
    Frames frames;
    while (at < end && !frames.badLength) {
        NetMessage message;
        message.BeginReceive();
        NetMessage::Step step = NetMessage::Step::More;
        while (step == NetMessage::Step::More && at < end) {
            DWORD missing = 0;
            char* buffer = message.ReceiveBuffer(missing);
            const DWORD n = DWORD(std::min<size_t>(size_t(missing), size_t(end - at)));
            std::memcpy(buffer, at, n);
            at += n;
            step = message.ContinueReceive(n);
        }
        frames.whole += step == NetMessage::Step::Whole ? 1 : 0;
        frames.badLength = step == NetMessage::Step::BadLength;
    }
    return frames;
}

// Tells the peer that the node is done, so it may close.
class Done
{
public:
    void Set()
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
        changed_.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::microseconds(kBoundMicroseconds), [this] { return done_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
};

// One connection's server side: the hello read, the answer "accepted", the bytes, and
// the close once the node is done with them.
void Serve(SOCKET listener, const uint8_t* data, size_t size, size_t chunk, Done& done)
{
    if (!Ready(listener, false)) {
        return;
    }
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return;
    }
    char hello[NetUser::kHelloLength];
    size_t got = 0;
    while (got < sizeof hello && Ready(s, false)) {
        const int n = recv(s, hello + got, int(sizeof hello - got), 0);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    const char accepted[4] = {0, 0, 0, 0};
    if (got == sizeof hello && send(s, accepted, sizeof accepted, 0) == int(sizeof accepted)) {
        // A node that ended the connection makes the next write fail.
        for (size_t at = 0; at < size && Ready(s, true);) {
            const int n = send(s, reinterpret_cast<const char*>(data + at), int(std::min(chunk, size - at)), 0);
            if (n <= 0) {
                break;
            }
            at += size_t(n);
        }
        done.Wait();
    }
    closesocket(s);
}

void CheckMessage(const VSIN_Message& message)
{
    NetMessage again(message);
    if (again.Encode()) {
        Check(again.FrameLength() == again.Message().GetLength() + 8, "frame length");
    }
}

void Exchange(const uint8_t* data, size_t size, Done& done)
{
    const Frames frames = FramesOf(data + 1, data + size);
    NetUser user("RECORDPUMP.LOCAL");
    bool connected = false;
    try {
        connected = user.Connect(0);
    } catch (const MessagePasser::Exception&) {
    }
    Check(connected, "the node did not connect to its server");
    uint32_t received = 0;
    try {
        VSIN_Message message;
        if (!frames.badLength) {
            // The peer is still there: every frame must come out.
            for (; received < frames.whole; ++received) {
                Check(user.Receive(message, kReceiveBoundMs), "Receive stopped with the connection open");
                CheckMessage(message);
            }
            done.Set();
        }
        // A bad length closes the connection at once; what was queued before it may
        // be dropped with the connection.
        for (;;) {
            Check(user.Receive(message, kReceiveBoundMs), "Receive stopped without a broken connection");
            Check(++received <= frames.whole, "more messages than frames that decode");
            CheckMessage(message);
        }
    } catch (const NetUser::Timeout&) {
        Check(false, "a frame or the broken connection did not come within the bound");
    } catch (const MessagePasser::BrokenConnection&) {
        Check(frames.badLength || received == frames.whole, "the connection broke before its frames were through");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    Server& server = TheServer();
    Done done;
    std::thread peer(Serve, server.listener, data + 1, size - 1, size_t(data[0]) * 4 + 1, std::ref(done));
    Exchange(data, size, done);
    done.Set();
    peer.join();
    return 0;
}
