/*
 * Checks thread processor times, the process affinity mask and the contention count of a critical
 * section. The affinity test replaces the process mask through a test hook and has to take the
 * replacement out again, as it would otherwise reach later callers. The contention test needs a
 * second thread, since re-entry by the owner does not count as waiting.
 */
#include <windows.h>

#include "testing/Wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

// High part 1 and low part 2 give 4294967298.
ULONGLONG Hundreds(const FILETIME& t)
{
    return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

TEST(GetThreadTimes, GivesTheCallingThreadsTimesOnly)
{
    // Nonzero start values show that the zeros expected below were written by the call.
    FILETIME creation{1, 1}, exit{1, 1}, kernel{}, user{};
    ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user));
    EXPECT_EQ(Hundreds(creation), 0u);
    EXPECT_EQ(Hundreds(exit), 0u);
    FILETIME kernel2{}, user2{};
    ASSERT_TRUE(GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel2, &user2));
    EXPECT_GE(Hundreds(kernel2) + Hundreds(user2), Hundreds(kernel) + Hundreds(user));
    EXPECT_FALSE(GetThreadTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    EXPECT_EQ(GetLastError(), 6u);
}

TEST(GetProcessAffinityMask, TheSeamReplacesTheProcessMask)
{
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_NE(process, 0u);
    EXPECT_EQ(process & ~system, 0u) << "the process runs on the machine's CPUs";
    EXPECT_LE(process, 0xFFFFFFFFu);
    Win32Platform::SetProcessAffinityMaskForTesting(0xF0);
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(process, 0xF0u);
    // Zero takes the replacement out, so the real mask answers again.
    Win32Platform::SetProcessAffinityMaskForTesting(0);
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_NE(process, 0xF0u);
}

TEST(CriticalSectionContention, CountsOnlyEntriesThatWaited)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(GetCriticalSectionContentionCount(&cs), 0u) << "own re-entry";
    std::thread other([&] {
        if (!TryEnterCriticalSection(&cs)) {
            EnterCriticalSection(&cs);
        }
        LeaveCriticalSection(&cs);
    });
    // Releasing earlier could let the other thread's try succeed without a wait, and the count
    // would stay 0.
    ASSERT_TRUE(testing::WaitUntilBlocked(&cs));
    LeaveCriticalSection(&cs);
    other.join();
    EXPECT_EQ(GetCriticalSectionContentionCount(&cs), 1u);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(GetCriticalSectionContentionCount(nullptr), 0u);
}

} // namespace
