// A loopback TCP port that was free a moment ago, for tests that must name a port
// before the listener that takes it exists.
#pragma once

#include <cstdint>

namespace testing
{

// 0 when no port could be had.
uint16_t FreeLoopbackPort();

} // namespace testing
