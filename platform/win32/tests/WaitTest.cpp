// Windows' wait rules on the waitable-object core, as one table of scenarios.
#include <windows.h>

#include "testing/ManualClock.h"
#include "testing/Wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{

using testing::BlockedThreads;
using testing::ManualClock;
using testing::WaitUntil;
using testing::WaitUntilBlocked;

// A wait on another thread whose result the test reads once it is done.
class AsyncWait
{
public:
    // The vector is copied into the thread's function, so the array given to the wait stays valid
    // even when the caller passes a temporary list.
    AsyncWait(std::vector<HANDLE> handles, bool all, DWORD ms)
        : thread_([this, handles, all, ms] {
              // The result is stored before done_ is set, so whoever sees done_ as true also sees
              // the final result.
              result_ = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), all, ms);
              done_ = true;
          })
    {
    }
    // Joins without a time limit, so the wait must have been ended by the time the object goes out
    // of scope.
    ~AsyncWait()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Done() const { return done_; }
    // Bounded: fails the test instead of hanging when the wait never ends.
    DWORD Result()
    {
        // If the wait does not end in time, the thread is left unjoined and the initial 0xDEAD is
        // returned, which also fails the caller's comparison.
        EXPECT_TRUE(WaitUntil([this] { return Done(); }));
        if (thread_.joinable() && done_) {
            thread_.join();
        }
        return result_;
    }

private:
    std::atomic<DWORD> result_{0xDEADu};
    std::atomic<bool> done_{false};
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread uses result_ and done_ as soon as it starts.
    std::thread thread_;
};

HANDLE Event(bool manual, bool initial)
{
    HANDLE h = CreateEventA(nullptr, manual, initial, nullptr);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_NE(h, nullptr);
    return h;
}

HANDLE Semaphore(LONG initial, LONG maximum)
{
    HANDLE h = CreateSemaphoreA(nullptr, initial, maximum, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

// Works only while the count is below the maximum, since the release would otherwise be refused.
// There must be no waiter on the semaphore either, as it would take the released count.
LONG SemaphoreCount(HANDLE s)
{
    // Reads the count by releasing one and taking it back.
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    return previous;
}

// This is a real wait and consumes what it finds: a set auto-reset event becomes unset and a
// semaphore loses one count.
bool Signalled(HANDLE h)
{
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

void CloseAll(std::initializer_list<HANDLE> handles)
{
    for (HANDLE h : handles) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

// --- scenarios ---

void AutoEventWakesOneOfThree()
{
    HANDLE ev = Event(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
            ++woken;
        });
    }
    // All three must be queued before the first set, or the number of blocked threads below would
    // not be known.
    ASSERT_TRUE(WaitUntilBlocked(ev, 3));
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(SetEvent(ev));
        // The set is decided under the core lock: exactly one waiter left the queue.
        EXPECT_EQ(BlockedThreads(ev), size_t(3 - round));
        // Lets the woken thread come back before the next round, so each round accounts for
        // exactly one thread.
        EXPECT_TRUE(WaitUntil([&] { return woken == round; }));
        EXPECT_FALSE(Signalled(ev)) << "an auto-reset event stays set after waking a waiter";
    }
    for (auto& t : threads) {
        t.join();
    }
    CloseAll({ev});
}

void ManualEventWakesAll()
{
    HANDLE ev = Event(true, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
            ++woken;
        });
    }
    ASSERT_TRUE(WaitUntilBlocked(ev, 3));
    ASSERT_TRUE(SetEvent(ev));
    // One set empties the whole queue, unlike an auto-reset event, which lets go of one waiter.
    EXPECT_EQ(BlockedThreads(ev), 0u);
    EXPECT_TRUE(WaitUntil([&] { return woken == 3; }));
    for (auto& t : threads) {
        t.join();
    }
    // The event outlasts the waiters it woke and stays set until ResetEvent.
    EXPECT_TRUE(Signalled(ev));
    EXPECT_TRUE(ResetEvent(ev));
    EXPECT_FALSE(Signalled(ev));
    CloseAll({ev});
}

void WaitAnyLowestIndexAutoEvents()
{
    HANDLE h[3] = {Event(false, false), Event(false, true), Event(false, true)};
    // Indexes 1 and 2 are both set, and the lower one is reported as WAIT_OBJECT_0 + 1 and reset.
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(Signalled(h[1]));
    EXPECT_TRUE(Signalled(h[2])) << "only the reported object changes";
    CloseAll({h[0], h[1], h[2]});
}

void WaitAnyLowestIndexSemaphores()
{
    HANDLE h[3] = {Semaphore(0, 5), Semaphore(1, 5), Semaphore(2, 5)};
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    // The reported semaphore went from 1 to 0, while the one after it keeps its 2.
    EXPECT_EQ(SemaphoreCount(h[1]), 0);
    EXPECT_EQ(SemaphoreCount(h[2]), 2);
    CloseAll({h[0], h[1], h[2]});
}

void WaitAnyBlockedWokenByHigherIndex()
{
    HANDLE h[3] = {Event(false, false), Event(false, false), Semaphore(0, 3)};
    AsyncWait w({h[0], h[1], h[2]}, false, INFINITE);
    // The release must find the wait already queued; otherwise the test would cover the path where
    // an object is ready at once.
    ASSERT_TRUE(WaitUntilBlocked(h[2]));
    ASSERT_TRUE(ReleaseSemaphore(h[2], 2, nullptr));
    EXPECT_EQ(w.Result(), WAIT_OBJECT_0 + 2);
    // Two counts were released and the waiter took one, so one is left.
    EXPECT_EQ(SemaphoreCount(h[2]), 1);
    CloseAll({h[0], h[1], h[2]});
}

void WaitAllConsumesNothingUntilBothReady()
{
    HANDLE ev = Event(false, false);
    HANDLE sem = Semaphore(0, 1);
    AsyncWait all({ev, sem}, true, INFINITE);
    ASSERT_TRUE(WaitUntilBlocked(sem));
    // Another waiter on the semaphore alone takes a count while the event is unset:
    // the wait-all is deferred and has consumed nothing.
    AsyncWait other({sem}, false, INFINITE);
    ASSERT_TRUE(WaitUntilBlocked(sem, 2));
    // The wait-all was queued first but cannot finish without the event, so the single count goes
    // to the second waiter.
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(other.Result(), WAIT_OBJECT_0);
    EXPECT_FALSE(all.Done());
    ASSERT_TRUE(SetEvent(ev));
    EXPECT_FALSE(all.Done()) << "the semaphore is at 0";
    // The wait-all is still queued on the event: half of its condition being met neither ends the
    // wait nor resets the event.
    EXPECT_EQ(BlockedThreads(ev), 1u);
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(all.Result(), WAIT_OBJECT_0);
    // Both objects were taken in the same step: the event is unset and the semaphore is back at 0.
    EXPECT_FALSE(Signalled(ev));
    EXPECT_EQ(SemaphoreCount(sem), 0);
    CloseAll({ev, sem});
}

void WaitAllTimeoutZero()
{
    HANDLE ev = Event(false, true);
    HANDLE sem = Semaphore(0, 1);
    HANDLE h[2] = {ev, sem};
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(Signalled(ev)) << "a failed wait-all took nothing";
    // The check above consumed the event, so it has to be set again before the second attempt.
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(2, h, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(Signalled(ev));
    EXPECT_EQ(SemaphoreCount(sem), 0);
    CloseAll({ev, sem});
}

void TimeoutZeroReportsAndConsumes()
{
    struct Case
    {
        const char* what;
        // A function, not a handle, so that each object is created only when its row runs and is
        // closed right after.
        std::function<HANDLE()> make;
        // The first wait shows whether the object was signalled, the second whether the first one
        // used it up. An auto-reset event gives success then time-out, while a semaphore of 2
        // succeeds twice.
        DWORD first;
        DWORD second;
    } cases[] = {
        {"auto event set", [] { return Event(false, true); }, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"manual event set", [] { return Event(true, true); }, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"event unset", [] { return Event(false, false); }, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"semaphore 1", [] { return Semaphore(1, 2); }, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"semaphore 2", [] { return Semaphore(2, 2); }, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"semaphore 0", [] { return Semaphore(0, 2); }, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        HANDLE h = c.make();
        EXPECT_EQ(WaitForSingleObject(h, 0), c.first) << c.what;
        EXPECT_EQ(WaitForSingleObject(h, 0), c.second) << c.what;
        CloseAll({h});
    }
    // A free mutex is taken by a zero wait: another thread then finds it owned.
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    DWORD other = 0;
    // It has to be another thread, because the owner can take its own mutex again without waiting.
    std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseAll({m});
}

void TimeoutEndsOnlyAfterAdvance()
{
    // Time stands still unless Advance is called, so the 1000 ms limit is tested without waiting
    // for it.
    ManualClock clock;
    HANDLE ev = Event(false, false);
    AsyncWait w({ev}, false, 1000);
    ASSERT_TRUE(WaitUntilBlocked(ev));
    // One millisecond short of the limit, so the wait must still be queued.
    clock.Advance(999);
    EXPECT_EQ(BlockedThreads(ev), 1u);
    EXPECT_FALSE(w.Done());
    clock.Advance(1);
    EXPECT_EQ(BlockedThreads(ev), 0u) << "Advance ends due waits before it returns";
    EXPECT_EQ(w.Result(), WAIT_TIMEOUT);
    // The time-out consumed nothing and a later set is still seen.
    ASSERT_TRUE(SetEvent(ev));
    EXPECT_TRUE(Signalled(ev));
    CloseAll({ev});
}

void SleepEndsOnlyAfterAdvance()
{
    ManualClock clock;
    std::atomic<bool> done{false};
    ULONGLONG start = GetTickCount64();
    std::thread t([&] {
        Sleep(500);
        done = true;
    });
    // The sleep must have begun before the clock moves, or its 500 ms would be counted from a
    // later start.
    ASSERT_TRUE(testing::WaitUntilSleeping());
    clock.Advance(499);
    EXPECT_EQ(testing::SleepingThreads(), 1u);
    EXPECT_FALSE(done);
    clock.Advance(1);
    EXPECT_EQ(testing::SleepingThreads(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    t.join();
    // The tick count moved by exactly the 499 + 1 ms given to Advance.
    EXPECT_EQ(GetTickCount64() - start, 500u);
}

void TickCountWraps()
{
    // 0xFFFFFF00 + 512 is 0x100000100. The 64-bit count keeps the carry, while the 32-bit count
    // keeps the low half, 0x100.
    ManualClock clock(0xFFFFFF00ull);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    clock.Advance(512);
    EXPECT_EQ(GetTickCount(), 0x100u);
    EXPECT_EQ(GetTickCount64(), 0x100000100ull);
}

void SemaphoreLimits()
{
    struct
    {
        LONG initial;
        LONG maximum;
    } refused[] = {{0, 0}, {0, -1}, {-1, 5}, {6, 5}};
    // Refused are a maximum of 0, a negative maximum, a negative initial count and an initial
    // count above the maximum.
    for (auto r : refused) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreA(nullptr, r.initial, r.maximum, nullptr), nullptr) << r.initial << "/" << r.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HANDLE s = Semaphore(1, 3);
    LONG previous = -1;
    // 1 + 2 reaches the maximum of 3 exactly, which is still allowed, and the count before the
    // release is reported.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 1);
    previous = -1;
    // 3 + 1 would pass the maximum. The release is refused as a whole, and previous keeps its -1.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << "count unchanged by the refused release";
    }
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseAll({s});
}

void MutexRecursionAndOwner()
{
    // Created as owned, which counts as one acquisition. The wait makes it two, so two releases
    // succeed and the third fails.
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    std::thread([&] {
        otherRelease = ReleaseMutex(m);
        // The last error belongs to the thread that made the failing call, so it must be read here
        // and carried out in a variable.
        otherError = GetLastError();
    }).join();
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseAll({m});
}

void MutexAbandonedByEndedOwner()
{
    HANDLE ev = Event(false, false);
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    // The thread ends without releasing, so the mutex is already abandoned when the wait below
    // begins.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    HANDLE h[2] = {ev, m};
    // The abandoned result carries the index too: the mutex is at index 1, hence WAIT_ABANDONED_0
    // + 1.
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_ABANDONED_0 + 1);
    // The ownership came with it, and the abandonment is reported once.
    DWORD other = 0;
    std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    // A second acquisition by the new owner reports plain success. Together with the abandoned one
    // it calls for two releases.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseAll({ev, m});
}

void MutexAbandonedWakesBlockedWaiter()
{
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE go = Event(false, false);
    std::thread owner([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(go, INFINITE), WAIT_OBJECT_0);
    });
    // The owner takes the mutex before it waits on go, so once it is blocked here it surely holds
    // the mutex.
    ASSERT_TRUE(WaitUntilBlocked(go));
    AsyncWait w({m}, false, INFINITE);
    ASSERT_TRUE(WaitUntilBlocked(m));
    ASSERT_TRUE(SetEvent(go));
    // The end of the owner is what hands the mutex to the waiter, with no call to ReleaseMutex.
    owner.join();
    EXPECT_EQ(w.Result(), WAIT_ABANDONED_0);
    CloseAll({m, go});
}

void PeriodicTimerFiresOncePerPeriod()
{
    ManualClock clock;
    // The second argument is FALSE, so this timer resets itself when a wait takes its signal.
    HANDLE t = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    ASSERT_NE(t, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = 0; // at once
    ASSERT_TRUE(SetWaitableTimer(t, &due, 1000, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    // The first signal was consumed, and the next comes a full 1000 ms after the due time.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    clock.Advance(999);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    clock.Advance(1);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    // A blocked waiter is woken by the Advance that reaches the period.
    AsyncWait w({t}, false, INFINITE);
    ASSERT_TRUE(WaitUntilBlocked(t));
    clock.Advance(1000);
    EXPECT_EQ(w.Result(), WAIT_OBJECT_0);
    // Three periods at once leave one signal, not three.
    clock.Advance(3000);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    // Cancelling also stops the period: five more of them pass without a signal.
    ASSERT_TRUE(CancelWaitableTimer(t));
    clock.Advance(5000);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    CloseAll({t});
}

void TimerDueTimes()
{
    ManualClock clock;
    struct Case
    {
        const char* what;
        // Negative values are relative, in units of 100 ns: -2500000 is 250 ms, and -1 is rounded
        // up to a full millisecond. Positive values are absolute UTC file times, where 20000000
        // units are 2 s.
        LONGLONG due;
        ULONGLONG firesAfter;
    } cases[] = {
        {"relative 250 ms", -2500000, 250},
        {"relative 1 ms rounded up", -1, 1},
        {"absolute 2 s ahead", LONGLONG(ManualClock::kDefaultStartUtc) + 20000000, 2000},
        {"absolute in the past", LONGLONG(ManualClock::kDefaultStartUtc) - 1, 0},
    };
    // All rows share one clock, which the first two move by 251 ms. The absolute rows are
    // therefore shifted by the time gone since the start.
    for (const Case& c : cases) {
        HANDLE t = CreateWaitableTimerA(nullptr, TRUE, nullptr);
        LARGE_INTEGER due;
        // Absolute times are taken against the clock's current UTC.
        due.QuadPart = c.due < 0 ? c.due : c.due + LONGLONG(clock.UtcFileTime() - ManualClock::kDefaultStartUtc);
        ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE)) << c.what;
        // Skipped for a due time in the past, where firesAfter - 1 would wrap around to a huge
        // unsigned value.
        if (c.firesAfter > 0) {
            EXPECT_FALSE(Signalled(t)) << c.what;
            clock.Advance(c.firesAfter - 1);
            EXPECT_FALSE(Signalled(t)) << c.what;
            clock.Advance(1);
        }
        EXPECT_TRUE(Signalled(t)) << c.what;
        EXPECT_TRUE(Signalled(t)) << c.what << ": a manual-reset timer stays signalled";
        CloseAll({t});
    }
}

void ThreadSelfHandleSignalsAtExit()
{
    HANDLE go = Event(true, false);
    std::promise<HANDLE> self;
    std::thread t([&] {
        HANDLE h = nullptr;
        // Must run inside the new thread, since the pseudo-handle names the thread that uses it.
        // The promise then hands the real handle to the test.
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        self.set_value(h);
        WaitForSingleObject(go, INFINITE);
    });
    HANDLE h = self.get_future().get();
    // The thread cannot have ended yet, because go is still unset.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(SetEvent(go));
    t.join();
    // The duplicated handle remains valid after the join and now reports the end of the thread.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "a thread stays signalled";
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_NE(code, STILL_ACTIVE);
    CloseAll({h, go});
}

void HandleCountLimits()
{
    std::vector<HANDLE> h;
    // One more than the limit of 64 handles per wait. They are manual-reset and set, so a
    // successful wait changes nothing and the rows do not affect each other.
    for (int i = 0; i < 65; ++i) {
        h.push_back(Event(true, true));
    }
    struct
    {
        DWORD count;
        BOOL all;
        DWORD expected;
        // 0 is the value set before each call, so a successful wait must leave the last error as
        // it was.
        DWORD error;
    } cases[] = {
        {65, FALSE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
        {65, TRUE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
        {0, FALSE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
        {64, FALSE, WAIT_OBJECT_0, 0},
        {64, TRUE, WAIT_OBJECT_0, 0},
        {1, TRUE, WAIT_OBJECT_0, 0},
    };
    for (auto c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, h.data(), c.all, 0), c.expected) << c.count << " " << c.all;
        EXPECT_EQ(GetLastError(), c.error) << c.count << " " << c.all;
    }
    for (HANDLE e : h) {
        CloseHandle(e);
    }
}

void BadHandlesAndDuplicates()
{
    HANDLE ev = Event(true, true);
    HANDLE dup = nullptr;
    // dup is a different handle value for the same event, so a check that compares only handle
    // values would not catch the pair {ev, dup}.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    HANDLE closed = Event(true, true);
    // No handle is created between here and the end of the table, so the closed value cannot be
    // reused for a new object.
    CloseAll({closed});
    struct
    {
        const char* what;
        // In the row with ev first, ev alone would satisfy the wait, yet the closed handle behind
        // it makes the call fail. Naming an object twice is refused for wait-all and allowed for
        // wait-any, which reports the lower index.
        std::vector<HANDLE> handles;
        BOOL all;
        DWORD expected;
        DWORD error;
    } cases[] = {
        {"null", {nullptr}, FALSE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"closed", {closed}, FALSE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"garbage", {reinterpret_cast<HANDLE>(0x12345)}, FALSE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"process pseudo-handle", {GetCurrentProcess()}, FALSE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"valid then invalid", {ev, closed}, FALSE, WAIT_FAILED, ERROR_INVALID_HANDLE},
        {"same handle twice, all", {ev, ev}, TRUE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
        {"same object twice, all", {ev, dup}, TRUE, WAIT_FAILED, ERROR_INVALID_PARAMETER},
        {"same handle twice, any", {ev, ev}, FALSE, WAIT_OBJECT_0, 0},
    };
    for (auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(DWORD(c.handles.size()), c.handles.data(), c.all, 0), c.expected) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    CloseAll({ev, dup});
}

void HandleClosedDuringWait()
{
    ManualClock clock;
    // Signalled through a second handle after the waited one is closed.
    HANDLE ev = Event(false, false);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    AsyncWait w({ev}, false, INFINITE);
    ASSERT_TRUE(WaitUntilBlocked(ev));
    // Closes the handle being waited on; dup still refers to the event and can set it.
    CloseAll({ev});
    ASSERT_TRUE(SetEvent(dup));
    EXPECT_EQ(w.Result(), WAIT_OBJECT_0);
    CloseAll({dup});
    // The only handle closed: the wait keeps the object alive until it times out.
    HANDLE lone = Event(false, false);
    AsyncWait w2({lone}, false, 100);
    ASSERT_TRUE(WaitUntilBlocked(lone));
    CloseAll({lone});
    // No handle is left to set the event, so reaching the 100 ms limit is the only way for this
    // wait to end.
    clock.Advance(100);
    EXPECT_EQ(w2.Result(), WAIT_TIMEOUT);
}

DWORD WINAPI ReturnParameter(LPVOID p)
{
    // The parameter is a small number carried in a pointer, and its low 32 bits become the exit
    // code.
    return DWORD(reinterpret_cast<uintptr_t>(p));
}

void SuspendCountOneThenZero()
{
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 128, ReturnParameter, reinterpret_cast<LPVOID>(uintptr_t(7)), CREATE_SUSPENDED,
                            &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    // A thread created suspended is not signalled and reports STILL_ACTIVE, as a running one does.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The return value is the count before the call: 1 starts the thread, and the second call
    // finds 0 and changes nothing.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(ResumeThread(t), 0u);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseAll({t});
}

// Incremented on a created thread and read by the test, hence atomic. The test that uses it sets
// it to 0 first.
std::atomic<int> g_ranRoutine{0};

DWORD WINAPI MarkRan(LPVOID)
{
    ++g_ranRoutine;
    return 0;
}

// Linux lists each live thread of the process as a directory named by its kernel thread id, so
// this relies on Win32 thread ids being those ids. A failed stat counts as gone.
bool ThreadGone(DWORD tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) != 0;
}

void ClosedNeverResumedThreadNeverRuns()
{
    g_ranRoutine = 0;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 2048, MarkRan, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    // Proves that the suspended thread exists as a kernel thread, so that its later disappearance
    // means something.
    ASSERT_FALSE(ThreadGone(id));
    // This was the only handle, so nobody can resume the thread any more and it has to end without
    // entering its routine.
    CloseAll({t});
    EXPECT_TRUE(WaitUntil([&] { return ThreadGone(id); }));
    EXPECT_EQ(g_ranRoutine, 0);
}

void ComputerNameUpperCaseShort()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    // On input the size of the buffer including the null, on output the length without it, at most
    // 15.
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(size, std::strlen(name));
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, 15u);
    for (const char* p = name; *p; ++p) {
        // The cast is needed because toupper is undefined for negative values other than EOF, and
        // char may be signed.
        EXPECT_EQ(*p, std::toupper(static_cast<unsigned char>(*p))) << name;
        // A dot would mean that a full domain name came through instead of the short host name.
        EXPECT_NE(*p, '.') << name;
    }
}

// One row of the table: a function that holds the checks, and the name under which it is reported.
struct Scenario
{
    const char* name;
    void (*run)();
};

// A scenario runs only if it is listed here; defining the function is not enough.
const Scenario kScenarios[] = {
    {"AutoEventWakesOneOfThree", AutoEventWakesOneOfThree},
    {"ManualEventWakesAll", ManualEventWakesAll},
    {"WaitAnyLowestIndexAutoEvents", WaitAnyLowestIndexAutoEvents},
    {"WaitAnyLowestIndexSemaphores", WaitAnyLowestIndexSemaphores},
    {"WaitAnyBlockedWokenByHigherIndex", WaitAnyBlockedWokenByHigherIndex},
    {"WaitAllConsumesNothingUntilBothReady", WaitAllConsumesNothingUntilBothReady},
    {"WaitAllTimeoutZero", WaitAllTimeoutZero},
    {"TimeoutZeroReportsAndConsumes", TimeoutZeroReportsAndConsumes},
    {"TimeoutEndsOnlyAfterAdvance", TimeoutEndsOnlyAfterAdvance},
    {"SleepEndsOnlyAfterAdvance", SleepEndsOnlyAfterAdvance},
    {"TickCountWraps", TickCountWraps},
    {"SemaphoreLimits", SemaphoreLimits},
    {"MutexRecursionAndOwner", MutexRecursionAndOwner},
    {"MutexAbandonedByEndedOwner", MutexAbandonedByEndedOwner},
    {"MutexAbandonedWakesBlockedWaiter", MutexAbandonedWakesBlockedWaiter},
    {"PeriodicTimerFiresOncePerPeriod", PeriodicTimerFiresOncePerPeriod},
    {"TimerDueTimes", TimerDueTimes},
    {"ThreadSelfHandleSignalsAtExit", ThreadSelfHandleSignalsAtExit},
    {"HandleCountLimits", HandleCountLimits},
    {"BadHandlesAndDuplicates", BadHandlesAndDuplicates},
    {"HandleClosedDuringWait", HandleClosedDuringWait},
    {"SuspendCountOneThenZero", SuspendCountOneThenZero},
    {"ClosedNeverResumedThreadNeverRuns", ClosedNeverResumedThreadNeverRuns},
    {"ComputerNameUpperCaseShort", ComputerNameUpperCaseShort},
};

class Waits : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(Waits, Scenario)
{
    // A failed ASSERT inside a scenario leaves that function only, and GoogleTest records the
    // failure for this row.
    GetParam().run();
}

// GoogleTest finds this by its name and argument type and prints the scenario's name in place of
// the raw bytes of the struct.
void PrintTo(const Scenario& c, std::ostream* os)
{
    *os << c.name;
}

// The name becomes part of the test name, so it must be unique in the table and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Waits, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace
