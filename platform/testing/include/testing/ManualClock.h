// A clock for tests: it stands still until Advance, which moves the tick and the UTC
// time together, fires due timers and ends due waits before it returns. Installed for
// the platform while the object lives; the clock it replaced is put back after.
#pragma once

#include <windows.h>

namespace Win32Platform
{
class Clock;
}

namespace testing
{

class ManualClock
{
public:
    static constexpr ULONGLONG kDefaultStartTick = 0x10000;
    // 2024-01-01 00:00:00 UTC.
    static constexpr ULONGLONG kDefaultStartUtc = 133485408000000000ull;

    explicit ManualClock(ULONGLONG startTick = kDefaultStartTick, ULONGLONG startUtc = kDefaultStartUtc);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void Advance(ULONGLONG milliseconds);
    ULONGLONG Tick() const;
    // UTC as a file time.
    ULONGLONG UtcFileTime() const;

private:
    class Time;
    Time* time_; // outlives the object: a thread may still be reading it
    Win32Platform::Clock* previous_;
};

} // namespace testing
