#include "testing/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace testing
{

namespace
{

// The lowest port the kernel hands out for bind(0) and connect().
uint16_t EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    return range >> low && low > 0 && low <= 65535 ? uint16_t(low) : uint16_t(32768);
}

// The port that `port` (0: any) got bound to on loopback, or 0.
uint16_t BindOnce(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    uint16_t bound = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        bound = ntohs(address.sin_port);
    }
    ::close(s);
    return bound;
}

} // namespace

uint16_t FreeLoopbackPort()
{
    // Below the ephemeral range: until our listener binds it, a port from bind(0) could
    // go to any other process's listener on port 0, and a client would then reach that.
    constexpr uint16_t kFirst = 20000;
    const uint16_t low = EphemeralLow();
    if (low > kFirst + 1000) {
        std::random_device seed;
        std::mt19937 random(seed() ^ uint32_t(::getpid()));
        std::uniform_int_distribution<unsigned> pick(kFirst, low - 1u);
        for (int attempt = 0; attempt < 64; ++attempt) {
            if (const uint16_t port = BindOnce(uint16_t(pick(random)))) {
                return port;
            }
        }
    }
    return BindOnce(0);
}

std::string FreeDiagnosticPortBase(int node)
{
    const uint16_t port = FreeLoopbackPort();
    if (port == 0 || port <= node) {
        throw std::runtime_error("no free loopback port for a debug-log console");
    }
    return " diagnosticPortBase=\"" + std::to_string(int(port) - node) + "\"";
}

} // namespace testing
