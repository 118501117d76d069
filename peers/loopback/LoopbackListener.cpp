/*
 * Opens a TCP listener that only this machine can reach and reports the port really bound. The
 * caller owns the returned socket; a failure to create, bind or listen throws an error beginning
 * with the caller's name.
 */
#include "LoopbackListener.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "tools/utils/Win32IO.h"

namespace Peers
{

SOCKET ListenOnLoopback(const char* who, uint16_t port, uint16_t& bound)
{
    static IRefPtr<Win32::WinSockData> sockets = Win32::WinSockData::Instance();
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) {
        throw std::runtime_error(std::string(who) + ": no socket");
    }
    const int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        closesocket(listener);
        throw std::runtime_error(std::string(who) + ": cannot listen on port " + std::to_string(port));
    }
    // With port 0 the system picks a free port at bind, so the number is read back from the
    // socket, in network byte order.
    int length = int(sizeof address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    bound = ntohs(address.sin_port);
    return listener;
}

} // namespace Peers
