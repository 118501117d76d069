// The real clock, the clock slot and the tick, time and Sleep calls that read it.
#include "KernelObject.h"

#include "win32/platform_clock.h"

#include <time.h>

namespace Win32Platform
{

namespace
{

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;
// The monotonic clock counts from boot; the offset keeps a fresh boot's tick off 0.
constexpr ULONGLONG kTickOffset = 3600000;

class RealClock : public Clock
{
public:
    ULONGLONG Tick() override
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec) / 1000000 + kTickOffset;
    }
    ULONGLONG UtcFileTime() override
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // File time counts 100 ns units: 10000000 to a second, and one for each 100 ns of the
        // remainder.
        return kUnixEpochAsFileTime + ULONGLONG(ts.tv_sec) * 10000000 + ULONGLONG(ts.tv_nsec) / 100;
    }
    bool RunsInRealTime() const override { return true; }
};

RealClock& TheRealClock()
{
    // Never deleted, so threads still running at process exit can go on reading it.
    static RealClock* clock = new RealClock;
    return *clock;
}

std::atomic<Clock*>& ClockSlot()
{
    static std::atomic<Clock*> slot{&TheRealClock()};
    return slot;
}

} // namespace

Clock& CurrentClock()
{
    // Pairs with the release store in InstallClock, so a thread that sees a new clock also sees it
    // fully built.
    return *ClockSlot().load(std::memory_order_acquire);
}

// Null stands for the real clock both as argument and as result, so the returned value can be
// passed back to restore the previous clock. The core lock is held throughout: no wait can compute
// a deadline from one clock and have it judged by the other. Woken waiters need that lock too, so
// they go on only after the new clock is stored.
Clock* InstallClock(Clock* clock)
{
    Clock* next = clock ? clock : &TheRealClock();
    Core& core = TheCore();
    std::lock_guard<std::mutex> lk(core.lock);
    Clock* previous = ClockSlot().load(std::memory_order_relaxed);
    ULONGLONG oldNow = previous->Tick();
    ULONGLONG newNow = next->Tick();
    for (KernelObject* t : core.activeTimers) {
        t->Rebase(oldNow, newNow);
    }
    RebaseDeadlinesLocked(oldNow, newNow);
    ClockSlot().store(next, std::memory_order_release);
    return previous == &TheRealClock() ? nullptr : previous;
}

} // namespace Win32Platform

using namespace Win32Platform;

ULONGLONG GetTickCount64()
{
    return CurrentClock().Tick();
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the value wraps about every 49.7 days.
    return static_cast<DWORD>(CurrentClock().Tick());
}

void Sleep(DWORD dwMilliseconds)
{
    SleepCore(dwMilliseconds);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    ULONGLONG t = CurrentClock().UtcFileTime();
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}
