// A second reader of the system log's errors: a service whose system log cannot be
// reached still says what went wrong where its service manager keeps its output.
#pragma once

#include <ostream>

// Set once at start-up, before any write; null: none. Every entry of priority 128 or
// more (ERROR, CRITICAL) is also written there as its echo line, whatever its routing.
extern std::ostream* SystemLogErrorStream;
