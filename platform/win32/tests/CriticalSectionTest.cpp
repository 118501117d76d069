/*
 * Tests the critical section's ownership, nesting, blocking and mutual exclusion. Since the owner
 * may enter again, whether the section is free can be told only from another thread, which is what
 * the fixture's TryFromOtherThread does. The blocking test uses testing::WaitUntilBlocked to know
 * that its threads are waiting before it looks at their progress.
 */
#include <windows.h>

#include "testing/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

class CriticalSectionTest : public ::testing::Test
{
protected:
    void SetUp() override { InitializeCriticalSection(&cs_); }
    void TearDown() override { DeleteCriticalSection(&cs_); }

    // Runs the attempt on a new thread and joins it, so the result is complete before it is read.
    // A successful attempt leaves again at once, and the section is as free afterwards as before.
    BOOL TryFromOtherThread()
    {
        BOOL got = FALSE;
        std::thread([&] {
            got = TryEnterCriticalSection(&cs_);
            if (got) {
                LeaveCriticalSection(&cs_);
            }
        }).join();
        return got;
    }

    CRITICAL_SECTION cs_;
};

TEST_F(CriticalSectionTest, IsReEntrantForItsOwner)
{
    EnterCriticalSection(&cs_);
    EnterCriticalSection(&cs_);
    // A successful try by the owner adds a third level, so two leaves still keep others out and
    // the third lets them in.
    EXPECT_TRUE(TryEnterCriticalSection(&cs_));
    EXPECT_FALSE(TryFromOtherThread());
    LeaveCriticalSection(&cs_);
    LeaveCriticalSection(&cs_);
    EXPECT_FALSE(TryFromOtherThread()) << "still held once";
    LeaveCriticalSection(&cs_);
    EXPECT_TRUE(TryFromOtherThread());
}

TEST_F(CriticalSectionTest, ALeaveByANonOwnerReleasesNothing)
{
    EnterCriticalSection(&cs_);
    // This leave must change neither the owner nor the count; the owner's single leave below then
    // frees the section.
    std::thread([&] { LeaveCriticalSection(&cs_); }).join();
    EXPECT_FALSE(TryFromOtherThread());
    LeaveCriticalSection(&cs_);
    EXPECT_TRUE(TryFromOtherThread());
}

TEST_F(CriticalSectionTest, BlockedEntrantsAreCountedAndGetInWhenLeft)
{
    EnterCriticalSection(&cs_);
    std::atomic<int> inside{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            EnterCriticalSection(&cs_);
            ++inside;
            LeaveCriticalSection(&cs_);
        });
    }
    // Without this wait, inside could be 0 merely because the threads had not started.
    ASSERT_TRUE(testing::WaitUntilBlocked(&cs_, 2));
    EXPECT_EQ(testing::BlockedThreads(&cs_), 2u);
    EXPECT_EQ(inside, 0);
    LeaveCriticalSection(&cs_);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(testing::BlockedThreads(&cs_), 0u);
}

TEST_F(CriticalSectionTest, ExcludesOtherThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0; // guarded by the section only
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                // Entering twice makes the nesting count work under contention: the first leave
                // must not let another thread in.
                EnterCriticalSection(&cs_);
                EnterCriticalSection(&cs_);
                ++counter;
                LeaveCriticalSection(&cs_);
                LeaveCriticalSection(&cs_);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads of 20000 rounds make 80000, and a lost update would leave less.
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(CriticalSection, SpinCountVariantInitialises)
{
    CRITICAL_SECTION cs;
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
    // A null section has nobody blocked on it. The cast gives the bare nullptr the type of a
    // section pointer.
    EXPECT_EQ(testing::BlockedThreads(static_cast<const CRITICAL_SECTION*>(nullptr)), 0u);
}

} // namespace
