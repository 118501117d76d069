/*
 * Waits for a condition by polling it, with a bound that is a limit and not a delay. WaitUntil
 * does the work; the other waits give it a count of threads blocked or sleeping, as the platform
 * layer reports them.
 */
#include "testing/Wait.h"

#include "testing/Bounds.h"

#include "win32/platform_clock.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace testing
{

std::chrono::milliseconds Scaled(std::chrono::milliseconds bound)
{
    const char* text = std::getenv("QEL_TEST_TIME_SCALE");
    if (text == nullptr) {
        return bound;
    }
    const std::string digits(text);
    // Three digits at most, so std::stoi cannot throw. With 20 a bound of 5 seconds becomes 100;
    // 1, 101 and text such as 2x leave it as it is.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return bound;
    }
    const int scale = std::stoi(digits);
    return scale >= 2 && scale <= 100 ? bound * scale : bound;
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds bound)
{
    // The steady clock is real time, so the bound also ends a wait while a ManualClock stands
    // still.
    auto end = std::chrono::steady_clock::now() + Scaled(bound);
    for (int round = 0;; ++round) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            // One last look, for a thread that was held up between its check and the clock.
            return predicate();
        }
        // Polling only: the answer never depends on how long this pause is.
        if (round < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
}

size_t BlockedThreads(HANDLE handle)
{
    return Win32Platform::BlockedOn(handle);
}

size_t BlockedThreads(const CRITICAL_SECTION* section)
{
    return Win32Platform::BlockedOn(section);
}

size_t SleepingThreads()
{
    return Win32Platform::SleepingThreads();
}

bool WaitUntilSleeping(size_t count, std::chrono::milliseconds bound)
{
    return WaitUntil([&] { return SleepingThreads() >= count; }, bound);
}

bool WaitUntilBlocked(HANDLE handle, size_t count, std::chrono::milliseconds bound)
{
    return WaitUntil([&] { return BlockedThreads(handle) >= count; }, bound);
}

bool WaitUntilBlocked(const CRITICAL_SECTION* section, size_t count, std::chrono::milliseconds bound)
{
    return WaitUntil([&] { return BlockedThreads(section) >= count; }, bound);
}

} // namespace testing
