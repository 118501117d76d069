// The port a socket of the Winsock stand-in is bound to, for tests that let the system
// pick one and then tell a client where to go.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace testing
{

// 0 when the socket is not bound.
uint16_t BoundPort(SOCKET s);

} // namespace testing
