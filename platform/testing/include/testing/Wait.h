// Bounded waits in real time for tests, whatever clock the platform runs on, and the
// query of threads blocked on a handle or a critical section, so that a test knows a
// thread is blocked instead of sleeping and hoping.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

namespace testing
{

constexpr std::chrono::milliseconds kDefaultWaitBound{10000};

// Polls predicate until it holds (true) or bound has passed in real time (false).
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds bound = kDefaultWaitBound);

// Threads now blocked in a wait that includes the handle's object.
size_t BlockedThreads(HANDLE handle);
// Threads now blocked entering the critical section.
size_t BlockedThreads(const CRITICAL_SECTION* section);

// Threads now in Sleep.
size_t SleepingThreads();

// Waits (bounded, real time) until at least count threads are blocked on the handle.
bool WaitUntilBlocked(HANDLE handle, size_t count = 1, std::chrono::milliseconds bound = kDefaultWaitBound);
bool WaitUntilBlocked(const CRITICAL_SECTION* section, size_t count = 1,
                      std::chrono::milliseconds bound = kDefaultWaitBound);
bool WaitUntilSleeping(size_t count = 1, std::chrono::milliseconds bound = kDefaultWaitBound);

} // namespace testing
