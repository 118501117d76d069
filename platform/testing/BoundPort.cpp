/*
 * Asks the system for a socket's local port, giving 0 when the query fails.
 */
#include "testing/BoundPort.h"

namespace testing
{

uint16_t BoundPort(SOCKET s)
{
    sockaddr_in address{};
    int length = int(sizeof address);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

} // namespace testing
