// A loopback TCP port that was free a moment ago, for tests that must name a port
// before the listener that takes it exists.
#pragma once

#include <cstdint>
#include <string>

namespace testing
{

// Below the kernel's ephemeral range where it can, so that no listener that another
// process starts on port 0 takes it first. 0 when no port could be had.
uint16_t FreeLoopbackPort();

// The diagnosticPortBase attribute, with its leading space, of a test installation's
// <configuration .../>: software node `node`'s debug-log console then listens on a
// port that was free a moment ago, not on the default base's fixed one. Throws
// std::runtime_error when no port could be had.
std::string FreeDiagnosticPortBase(int node);

} // namespace testing
