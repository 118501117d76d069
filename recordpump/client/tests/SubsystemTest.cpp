// The client thread's passes, its error reports and the client's stop.
#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SystemLogCapture.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// The client thread appends to both lists in PassManager::Update while the test thread reads them
// through Passes and Updated, so both sides take this lock. g_throw is read outside the lock and
// is atomic for that reason.
std::mutex g_lock;
std::vector<bool> g_passes;
std::vector<std::string> g_updated;
std::atomic<bool> g_throw{false};

class PassManager : public NodeManager
{
public:
    explicit PassManager(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node)) {}
    void Start() override {}
    void Update(bool fullPass) override
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_passes.push_back(fullPass);
            g_updated.emplace_back(nodeName_.Data());
        }
        // The throw comes after the pass is recorded and the lock released, so a failing pass
        // still counts in Passes.
        if (g_throw) {
            throw QOXmsg("pass failed");
        }
    }
    using NodeManager::Update;
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }

private:
    IRefPtr<KYRRequest> poll_;
};

std::vector<std::string> Updated()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_updated;
}

size_t Passes()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_passes.size();
}

// The client thread waits between passes on the shutdown event.
bool ThreadWaits()
{
    // Tests call this before they advance the clock. An advance made while the thread is still
    // busy with its pass could come before its wait begins, and that wait would then last longer
    // than the test allows for.
    return testing::WaitUntilBlocked(ClientShutdownEvent().Handle());
}

class SubsystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        ResetClientShutdownForTesting();
        ResetTickSecondsForTesting();
        TickSeconds();
        // The flag and both lists are globals that outlive a test, so what the last one left has
        // to go before the next starts its thread.
        g_throw = false;
        std::lock_guard<std::mutex> guard(g_lock);
        g_passes.clear();
        g_updated.clear();
    }
    void TearDown() override
    {
        // The stop comes first, so that the resets do not change the shutdown state and the
        // settings under a running client thread. It also covers a test that a failed ASSERT ended
        // before its own stop.
        StopClientSubsystem();
        ResetClientShutdownForTesting();
        ResetClientSettingsForTesting();
    }

    testing::ManualClock clock_;
};

TEST_F(SubsystemTest, PassesComeEverySecondAndTheFirstFullOneAfter300Seconds)
{
    NodeManager::Reference manager = NodeManager::Lookup(
        "N1", [](const QOString& n) -> NodeManager* { return new PassManager(n); });
    StartClientSubsystem();
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 1; }));
    ASSERT_TRUE(ThreadWaits());
    clock_.Advance(999);
    clock_.Advance(1);
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 2; }));
    ASSERT_TRUE(ThreadWaits());
    // 1 s and 298 s make 299 s, one short of the 300, so the third pass is still a partial one.
    clock_.Advance(298000);
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 3; }));
    ASSERT_TRUE(ThreadWaits());
    clock_.Advance(2000); // 301 s after the start
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 4; }));
    ASSERT_TRUE(ThreadWaits());
    // This pass comes at 302 s and is partial again: the full pass at 301 s started a new period.
    clock_.Advance(1000);
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 5; }));
    StopClientSubsystem();
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_passes, (std::vector<bool>{false, false, false, true, false}));
}

TEST_F(SubsystemTest, ANodeAskedForObjectsIsUpdatedAtOnceWithoutTheClockOrAPass)
{
    const NodeManager::Factory factory = [](const QOString& n) -> NodeManager* { return new PassManager(n); };
    NodeManager::Reference first = NodeManager::Lookup("N1", factory);
    NodeManager::Reference second = NodeManager::Lookup("N2", factory);
    WakeClientPass(); // left from before the start: nothing of its own
    StartClientSubsystem();
    // One pass updates both managers, so it adds two entries.
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 2; }));
    ASSERT_TRUE(ThreadWaits());
    EXPECT_EQ(Passes(), 2u);
    second->RequestObjects(nullptr);
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 3; })) << "the clock stands still";
    ASSERT_TRUE(ThreadWaits());
    EXPECT_EQ(Updated(), (std::vector<std::string>{"N1", "N2", "N2"})) << "only the node asked";
    // The ordinary pass updates both nodes again: 3 entries and 2 more make 5.
    clock_.Advance(1000);
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 5; })) << "the second still brings its pass";
    StopClientSubsystem();
}

TEST_F(SubsystemTest, AFailingPassIsReportedAndTheNextComesASecondLater)
{
    SystemLogCapture log;
    g_throw = true;
    NodeManager::Reference manager = NodeManager::Lookup(
        "N1", [](const QOString& n) -> NodeManager* { return new PassManager(n); });
    StartClientSubsystem();
    ASSERT_TRUE(testing::WaitUntil([&] { return log.Entries().size() == 1; }));
    EXPECT_EQ(log.Entries()[0].text, "Caught: 'pass failed' file subsys line 118");
    ASSERT_TRUE(ThreadWaits());
    clock_.Advance(1000);
    ASSERT_TRUE(testing::WaitUntil([] { return Passes() == 2; }));
    StopClientSubsystem();
}

TEST_F(SubsystemTest, TheStopWaitsForLiveRetrievalsAtMost10000Milliseconds)
{
    // No thread stands behind this retrieval; only the count is raised, and that is enough to hold
    // the stop.
    EnterLiveRetrieval();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopClientSubsystem();
        stopped = true;
    });
    // The stop must already be waiting, or part of the 9999 ms would pass before its limit starts
    // to run.
    ASSERT_TRUE(testing::WaitUntilBlocked(NoLiveRetrievalsEvent()));
    clock_.Advance(9999);
    EXPECT_FALSE(stopped);
    clock_.Advance(1);
    stopper.join();
    EXPECT_TRUE(stopped);
    // The stop gave up with the count still at 1, so the test takes its own entry back.
    LeaveLiveRetrieval();
    EXPECT_EQ(LiveRetrievals(), 0u);

    ResetClientShutdownForTesting();
    EnterLiveRetrieval();
    stopped = false;
    std::thread second([&] {
        StopClientSubsystem();
        stopped = true;
    });
    // The clock is not advanced here, so the join returns only because the count fell to zero. If
    // that happens before the stop reaches its wait, there is nothing left to wait for.
    LeaveLiveRetrieval(); // the last one ends: the stop goes on at once
    second.join();
    EXPECT_TRUE(stopped);
}

} // namespace
