/*
 * Tests how tick counts, UTC file time, sleeps, waits and timers follow the clock that is current
 * in the process. A testing::ManualClock takes that place for as long as it lives and moves on
 * Advance; its destruction puts back the clock it replaced. The wait tests block a second thread
 * on an event that nobody signals, confirm through testing::WaitUntilBlocked that it is waiting,
 * and then move or swap the clock.
 */
#include <windows.h>

#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "win32/platform_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace
{

// Joins the halves into one count of 100 ns units. The high half is widened before the shift,
// because shifting a 32-bit value by 32 is undefined.
ULONGLONG FileTimeValue(const FILETIME& ft)
{
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(Clock, RealTickIsMonotonicAndNotZero)
{
    ULONGLONG a = GetTickCount64();
    ULONGLONG b = GetTickCount64();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
    EXPECT_NE(GetTickCount(), 0u);
}

TEST(Clock, RealFileTimeIsTheUnixTimeSince1601)
{
    // time() reads the coarse clock, which can trail the fine one by a tick
    // across a second boundary, so both bounds come from the fine clock.
    FILETIME ft;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t before = ts.tv_sec;
    GetSystemTimeAsFileTime(&ft);
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t after = ts.tv_sec;
    // A second holds 10,000,000 units of 100 ns, and 11644473600 seconds lie between 1601 and
    // 1970.
    ULONGLONG seconds = FileTimeValue(ft) / 10000000 - 11644473600ull;
    EXPECT_GE(seconds, ULONGLONG(before));
    EXPECT_LE(seconds, ULONGLONG(after));
}

TEST(Clock, ManualClockMovesTickAndUtcTogether)
{
    testing::ManualClock clock(5000, 130000000000000000ull);
    EXPECT_FALSE(Win32Platform::CurrentClock().RunsInRealTime());
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    EXPECT_EQ(FileTimeValue(ft), 130000000000000000ull);
    EXPECT_EQ(GetTickCount64(), 5000u);
    // 1500 ms are 15,000,000 units of 100 ns, and the tick goes from 5000 to 6500.
    clock.Advance(1500);
    GetSystemTimeAsFileTime(&ft);
    EXPECT_EQ(FileTimeValue(ft), 130000000000000000ull + 15000000);
    EXPECT_EQ(GetTickCount(), 6500u);
}

TEST(Clock, ManualClocksNestAndPutBackWhatTheyReplaced)
{
    Win32Platform::Clock* real = &Win32Platform::CurrentClock();
    {
        testing::ManualClock outer(100);
        {
            testing::ManualClock inner(200);
            EXPECT_EQ(GetTickCount64(), 200u);
        }
        // The outer clock still stands at its own 100, so time on the inner one has not leaked
        // into it.
        EXPECT_EQ(GetTickCount64(), 100u);
        outer.Advance(5);
        EXPECT_EQ(GetTickCount64(), 105u);
    }
    EXPECT_EQ(&Win32Platform::CurrentClock(), real);
}

TEST(Clock, SleepZeroReturnsWithoutTheClockMoving)
{
    testing::ManualClock clock;
    // Nobody advances this clock, so a sleep that waited for it to move would hang the test.
    Sleep(0);
    EXPECT_EQ(GetTickCount64(), testing::ManualClock::kDefaultStartTick);
}

TEST(Clock, AWaitKeepsItsRemainingTimeAcrossAClockChange)
{
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = WaitForSingleObject(ev, 100000);
        done = true;
    });
    ASSERT_TRUE(testing::WaitUntilBlocked(ev));
    {
        // Real time to manual: under 100 s were left.
        testing::ManualClock clock;
        // Slightly less than 100000 ms remain after the real time already spent, so this step
        // leaves the wait pending and the second 50000 runs it out.
        clock.Advance(50000);
        EXPECT_FALSE(done);
        EXPECT_EQ(testing::BlockedThreads(ev), 1u);
        clock.Advance(50000);
        EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
    }
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);

    done = false;
    std::thread waiter2;
    {
        // The wait begins on the manual clock: begun on the real one, a slow machine
        // could spend its 10 ms before the switch.
        testing::ManualClock clock;
        waiter2 = std::thread([&] {
            result = WaitForSingleObject(ev, 10);
            done = true;
        });
        // The wait must have begun before the clock moves, or its 10 ms would count from the
        // advanced time.
        ASSERT_TRUE(testing::WaitUntilBlocked(ev));
        clock.Advance(9);
        EXPECT_FALSE(done);
    }
    // Back on the real clock 1 ms remains.
    EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
    waiter2.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
    CloseHandle(ev);
}

TEST(Clock, RealClockTimeoutsAndTimersEndInRealTime)
{
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(ev, 20), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 20u);

    HANDLE t = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    LARGE_INTEGER due;
    // A negative due time counts from now, while a positive one would name an absolute UTC time.
    due.QuadPart = -200000; // 20 ms
    start = GetTickCount64();
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    HANDLE both[2] = {ev, t};
    // The event at index 0 stays unsignalled, so the result must name the timer at index 1. The
    // 10000 ms merely bound a failing run.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    EXPECT_GE(GetTickCount64() - start, 20u);
    CloseHandle(t);
    CloseHandle(ev);
}

} // namespace
