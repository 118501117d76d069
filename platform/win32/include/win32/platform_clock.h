// The replaceable process-wide clock under every tick count, wait time-out, Sleep and
// waitable timer of the Win32 stand-in. Not part of the Windows API: tests install a
// manual clock through it.
#pragma once

#include "win32/types.h"

struct CRITICAL_SECTION;

namespace Win32Platform
{

class Clock
{
public:
    virtual ~Clock() = default;
    // Milliseconds, 64 bits, monotonic.
    virtual ULONGLONG Tick() = 0;
    // Current UTC as a file time (100 ns since 1601-01-01).
    virtual ULONGLONG UtcFileTime() = 0;
    // True: timed waits sleep in real time until their deadline. False: the clock
    // moves only when told, and calls ClockAdvanced() each time it does.
    virtual bool RunsInRealTime() const = 0;
};

// The clock in use (the real one unless another is installed).
Clock& CurrentClock();
// Installs clock (nullptr: the real clock) and returns the one it replaces (nullptr
// for the real clock), for the caller to put back. Tick readers do not lock, so a
// clock once installed must never be freed. Pending
// time-outs and timers keep the time they still had to run.
Clock* InstallClock(Clock* clock);
// Called by a clock that does not run in real time after it moved: fires due timers
// and ends due waits before it returns.
void ClockAdvanced();

// Threads currently blocked in a wait that includes the handle's object (0 for an
// unknown handle). Meant for tests that must know a thread is blocked.
size_t BlockedOn(HANDLE handle);
// Threads currently in Sleep.
size_t SleepingThreads();
// Threads currently blocked entering the critical section.
size_t BlockedOn(const CRITICAL_SECTION* section);

} // namespace Win32Platform
