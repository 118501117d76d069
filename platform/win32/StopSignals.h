// SIGINT, SIGTERM and SIGHUP for the service dispatcher and the console handlers: while
// a receiver is added the process takes the three signals and hands each, in order, to
// the newest receiver on a thread of its own; with the last receiver gone the handlers
// from before come back.
#pragma once

#include <functional>

namespace Win32Platform
{

using StopSignalReceiver = std::function<void(int signal)>;

int AddStopSignalReceiver(StopSignalReceiver receiver);
void RemoveStopSignalReceiver(int id);

} // namespace Win32Platform
