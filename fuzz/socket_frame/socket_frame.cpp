// Socket-frame bytes from a peer: written into one end of a loopback connection, which
// then closes; the other end receives frames until it fails. Only the socket layer's
// own exceptions may come out, and every frame must hold what its header announced. An
// accept that fails (the machine out of descriptors, a connection reset in the backlog)
// ends the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <windows.h>
#include <winsock2.h>

#include "messaging/SocketMgr.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_socket_frame: %s\n", what);
        std::abort();
    }
}

// One listening socket for the whole run.
struct Loopback
{
    Loopback() : listener(TCP_SocketAddress(INADDR_LOOPBACK, 0))
    {
        SocketMgr::SetSelectTimeForTesting(1000);
        stops.Append(&stop);
        std::unique_ptr<Socket> none;
        listener.Accept(none, stops, 0);
        sockaddr_in address;
        int length = int(sizeof address);
        getsockname(listener.Handle()->GetSocket(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    Socket listener;
    Win32::Event stop{Win32::Event::ManualReset};
    Win32::SyncVector stops;
    u_short port = 0;
};

void Feed(u_short port, const uint8_t* data, size_t size)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A listener that failed is gone; the input then ends unread.
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && size > 0) {
        // The receiver may stop reading early; the rest then fails to send.
        send(s, reinterpret_cast<const char*>(data), int(size), 0);
    }
    closesocket(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A listener whose accept failed is invalid for good; the next input gets a new one.
    static std::unique_ptr<Loopback> loop;
    if (!loop) {
        // Listening anew fails as an accept does; the next input tries again.
        try {
            loop = std::make_unique<Loopback>();
        } catch (const SocketExc&) {
            return 0;
        }
    }
    IRefPtr<SocketMgr> manager = SocketMgr::Instance();
    std::thread feeder(Feed, loop->port, data, size);
    std::unique_ptr<Socket> server;
    bool accepted = false;
    try {
        accepted = loop->listener.Accept(server, loop->stops, 60000);
    } catch (const SocketExc&) {
    }
    if (!accepted || !server) {
        feeder.join();
        loop.reset();
        return 0;
    }
    size_t consumed = 0;
    try {
        for (;;) {
            std::unique_ptr<char[]> buffer;
            uint32_t length = 0;
            if (!server->Receive(buffer, length, loop->stops, 60000)) {
                break;
            }
            consumed += 8 + length;
            Check(consumed <= size, "more frame bytes than were sent");
            Check((length == 0) == (buffer == nullptr), "buffer and length disagree");
            if (length > 0) {
                Check(std::memcmp(buffer.get(), data + consumed - length, length) == 0, "payload differs");
            }
        }
    } catch (const SocketExc&) {
    }
    // Closing before the feeder is done makes its send fail, never block.
    server.reset();
    feeder.join();
    return 0;
}
