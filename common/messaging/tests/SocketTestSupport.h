// Loopback helpers for the socket tests: a listening Socket on an ephemeral port and a
// raw client that writes chosen bytes.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "messaging/SocketMgr.h"
#include "testing/BoundPort.h"

namespace sockettest
{

// A time-out for waits that must succeed, far above what a loaded machine takes.
constexpr DWORD kGenerous = 30000;

// Shortens every wait slice while a test runs, so stop objects are seen sooner.
class FastSlices
{
public:
    explicit FastSlices(long microseconds = 50000) { SocketMgr::SetSelectTimeForTesting(microseconds); }
    ~FastSlices() { SocketMgr::SetSelectTimeForTesting(0); }
    FastSlices(const FastSlices&) = delete;
    FastSlices& operator=(const FastSlices&) = delete;
};

// A stop list with one event that nothing sets unless the test does.
struct Stops
{
    Stops() { list.Append(&event); }
    Win32::Event event{Win32::Event::ManualReset};
    Win32::SyncVector list;
};

// A socket listening on 127.0.0.1 at a port the system picks.
class Listener
{
public:
    Listener() : socket_(TCP_SocketAddress(INADDR_LOOPBACK, 0))
    {
        std::unique_ptr<Socket> none;
        // The first Accept binds and listens; nobody is there yet.
        EXPECT_FALSE(socket_.Accept(none, stops_.list, 0));
        port_ = testing::BoundPort(socket_.Handle()->GetSocket());
        EXPECT_NE(port_, 0);
    }

    u_short Port() const { return port_; }
    Socket& Get() { return socket_; }

    std::unique_ptr<Socket> AcceptOne()
    {
        std::unique_ptr<Socket> accepted;
        EXPECT_TRUE(socket_.Accept(accepted, stops_.list, 10000));
        return accepted;
    }

private:
    Socket socket_;
    Stops stops_;
    u_short port_ = 0;
};

// A plain Windows-sockets client for writing exact bytes.
class RawClient
{
public:
    explicit RawClient(u_short port) : manager_(SocketMgr::Instance())
    {
        s_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Write(const std::string& bytes)
    {
        if (!bytes.empty()) {
            EXPECT_EQ(send(s_, bytes.data(), int(bytes.size()), 0), int(bytes.size()));
        }
    }
    void Close()
    {
        if (s_ != INVALID_SOCKET) {
            closesocket(s_);
            s_ = INVALID_SOCKET;
        }
    }
    SOCKET Get() const { return s_; }

private:
    IRefPtr<SocketMgr> manager_;
    SOCKET s_ = INVALID_SOCKET;
};

inline std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s += char(v);
    }
    return s;
}

// Up to count bytes straight from the socket, fewer when the peer closes.
inline std::string ReadRaw(SOCKET s, size_t count)
{
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count) {
        int n = recv(s, out.data() + got, int(count - got), 0);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

} // namespace sockettest
