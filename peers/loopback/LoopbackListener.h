// The listening socket of a stand-in peer. The outside protocols carry no credential,
// so the peers take connections from this machine only.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace Peers
{

// A socket listening on 127.0.0.1 at the port (0: any free one), with the port it
// bound. Raises std::runtime_error naming `who` when it cannot listen.
SOCKET ListenOnLoopback(const char* who, uint16_t port, uint16_t& bound);

} // namespace Peers
