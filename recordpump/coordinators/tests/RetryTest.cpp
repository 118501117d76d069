// The retry thread: due times on the tick, withdrawal, and its own end and restart.
#include "recordpump/coordinators/SuspendedCoordinatorThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "SystemLogCapture.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"

namespace
{

using testing::ManualClock;
using testing::WaitUntil;

// Serves as its own RetryHolder(), so the reference counted on behalf of the retry set is the
// object's own. The counter is atomic because the test polls it while the retry thread may be
// raising it.
class Coordinator : public RefBase, public RetryTarget
{
public:
    RefBase* RetryHolder() override { return this; }
    const CriticalSectionDR& RetryNodeLock() override { return lock; }
    void Retry() override { ++retries; }

    CriticalSectionDR lock;
    std::atomic<int> retries{0};
};

class RetryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE(WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));
    }

    // One pass a second: each Advance waits until the thread waits again (or has ended).
    void AdvanceSeconds(ManualClock& clock, int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            // The clock may move only once a thread is blocked on the shutdown event; moved
            // earlier, the step could pass before the retry thread has begun its wait. The second
            // condition lets the remaining steps run through after the thread has ended.
            ASSERT_TRUE(WaitUntil([] {
                return testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1 ||
                       !SuspendedCoordinatorThread::IsRunning();
            }));
            clock.Advance(1000);
        }
    }

    SystemLogCapture log_;
};

TEST_F(RetryTest, ACoordinatorIsRetriedSixtySecondsLaterAcrossTheTickWrap)
{
    // 30 s before the 32-bit tick wraps.
    ManualClock clock(0xFFFFFFFFull - 30000);
    IRefPtr<Coordinator> c(new Coordinator());
    {
        const CriticalSectionDR::Acquire node(c->lock);
        // Due 60000 ms on from tick 4294937295, which in 32 bits wraps to 29999. A plain "now >=
        // due" would hold at once, so the zero retries after 59 s show that the wrap is handled.
        SuspendedCoordinatorThread::Schedule(*c, "Data source write failed for METER.1.");
    }
    ASSERT_EQ(log_.Entries().size(), 1u);
    EXPECT_EQ(log_.Entries()[0].text, "Data source write failed for METER.1. Will retry in 60s.");
    EXPECT_EQ(log_.Entries()[0].priority, 63);
    EXPECT_EQ(log_.Entries()[0].eventCode, 500);
    EXPECT_TRUE(SuspendedCoordinatorThread::IsRunning());
    EXPECT_EQ(c->RefCount(), 2u) << "the retry set holds it";

    AdvanceSeconds(clock, 59);
    EXPECT_EQ(c->retries, 0);
    EXPECT_TRUE(SuspendedCoordinatorThread::IsWaiting(*c));
    AdvanceSeconds(clock, 1);
    ASSERT_TRUE(WaitUntil([&] { return c->retries == 1; }));
    // Waiting for the end of the thread comes before the count below, so that no reference held
    // during the retry is still included.
    ASSERT_TRUE(WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); })) << "nothing waits any more";
    EXPECT_EQ(c->RefCount(), 1u);
}

TEST_F(RetryTest, AWithdrawnCoordinatorIsSkippedAndTheThreadStartsAgain)
{
    ManualClock clock;
    IRefPtr<Coordinator> first(new Coordinator());
    IRefPtr<Coordinator> second(new Coordinator());
    SuspendedCoordinatorThread::Schedule(*first, "one");
    SuspendedCoordinatorThread::Schedule(*second, "two");
    {
        // Cancel is called with CoordinatorLock() held, as in the stream fixture's owner.
        const CriticalSectionDR::Acquire hold(CoordinatorLock());
        SuspendedCoordinatorThread::Cancel(*first);
    }
    EXPECT_EQ(first->RefCount(), 1u);
    AdvanceSeconds(clock, 60);
    ASSERT_TRUE(WaitUntil([&] { return second->retries == 1; }));
    EXPECT_EQ(first->retries, 0);
    ASSERT_TRUE(WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));

    SuspendedCoordinatorThread::Schedule(*first, "again");
    EXPECT_TRUE(SuspendedCoordinatorThread::IsRunning());
    // A second suspension while waiting sets the new due time.
    AdvanceSeconds(clock, 30);
    // Scheduled at 30 s, the due time moves from 60 s to 90 s. At 61 s there is still no retry; at
    // 91 s there is exactly one.
    SuspendedCoordinatorThread::Schedule(*first, "again");
    AdvanceSeconds(clock, 31);
    EXPECT_EQ(first->retries, 0);
    AdvanceSeconds(clock, 30);
    ASSERT_TRUE(WaitUntil([&] { return first->retries == 1; }));
}

} // namespace
