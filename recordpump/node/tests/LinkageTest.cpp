// The linkage thread's queue: replacement, pre-emption, put-back, shutdown and foreign
// failures; with recording node coordinators.
#include <gtest/gtest.h>

#include "CoordinatorFakes.h"
#include "SystemLogCapture.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LinkageThread.h"
#include "testing/Wait.h"

namespace
{

using LAM::LAMLinkageThread;
using LAM::NodeCoordinators;
using testing::CallLog;
using testing::RecordingNodeCoordinator;

class Linkage : public ::testing::Test
{
protected:
    void SetUp() override { KyrShutdownEvent().Reset(); }
    // The coordinators are released before the thread is stopped: one still held in its first Link
    // would keep the thread busy there.
    void TearDown() override
    {
        for (const auto& coordinator : made) {
            coordinator->release.Set();
        }
        LAM::StopLinkageThread();
        KyrShutdownEvent().Reset();
    }

    // Each coordinator is also kept in the list, so that TearDown can release it even when a test
    // has ended early.
    IRefPtr<RecordingNodeCoordinator> Make(const std::string& name)
    {
        IRefPtr<RecordingNodeCoordinator> coordinator(new RecordingNodeCoordinator(calls, name));
        made.push_back(coordinator);
        return coordinator;
    }
    bool WaitFor(const std::string& call)
    {
        return testing::WaitUntil([&] { return calls.Contains(call); });
    }
    // The thread waits for its next request once the queue is done.
    bool WaitIdle()
    {
        // A request the thread has already taken is no longer listed. An empty queue therefore
        // does not prove that the last request has finished; tests that need this wait for a
        // recorded call.
        return testing::WaitUntil([] { return LAMLinkageThread::QueuedRequests().empty(); });
    }

    CallLog calls;
    std::vector<IRefPtr<RecordingNodeCoordinator>> made;
    IRefPtr<LAM::ILogSchema> schema{new testing::RecordingLogSchema("Data Source=d", true)};
};

// All coordinators adopt before the first one links, so the order is not adopt and link node by
// node.
TEST_F(Linkage, ALinkAdoptsThenLinksEveryCoordinatorInOrder)
{
    const auto a1 = Make("a1");
    const auto a2 = Make("a2");
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N1", a1}, {"N2", a2}}, 0xFFFE);
    ASSERT_TRUE(WaitFor("a2.Link"));
    EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"a1.Adopt", "a2.Adopt", "a1.Link", "a2.Link"}));
    LAMLinkageThread::RequestUnlink(0x100, schema, NodeCoordinators{{"N1", a1}}, 0xFFFE);
    ASSERT_TRUE(WaitFor("a1.Unlink"));
}

TEST_F(Linkage, ASecondRequestOfOneModuleReplacesTheFirst)
{
    const auto busy = Make("busy");
    // Holds the thread inside a Link, so that the requests made next stay in the queue and can be
    // looked at. The wait for the entered event makes sure the thread has really got there.
    busy->holdFirstLink = true;
    LAMLinkageThread::RequestLink(0x200, schema, NodeCoordinators{{"B", busy}}, 0xFFFD);
    ASSERT_EQ(WaitForSingleObject(busy->entered.Handle(), 10000), WAIT_OBJECT_0);
    const auto first = Make("first");
    const auto second = Make("second");
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N", first}}, 0xFFFE);
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N", second}}, 0xFFFE);
    const auto queued = LAMLinkageThread::QueuedRequests();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].coordinators->at("N").Get(), second.Get());
    // Other data sources are other targets.
    IRefPtr<LAM::ILogSchema> other(new testing::RecordingLogSchema("Data Source=e", true));
    // The same module again, but with another schema: it is queued next to the first request and
    // does not replace it.
    LAMLinkageThread::RequestLink(0x100, other, NodeCoordinators{}, 0xFFFE);
    EXPECT_EQ(LAMLinkageThread::QueuedRequests().size(), 2u);
    busy->release.Set();
    ASSERT_TRUE(WaitFor("second.Link"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(calls.Contains("first.Adopt"));
}

// The expected order is cancel, unlink, link, and the last arguments, 0xFFFC, 0xFFFD and 0xFFFE,
// fall in the same order. Module 0x900 is missing from the list because its request is already
// running.
TEST_F(Linkage, HigherClassesGoFirst)
{
    const auto busy = Make("busy");
    busy->holdFirstLink = true;
    LAMLinkageThread::RequestLink(0x900, schema, NodeCoordinators{{"B", busy}}, 0xFFF0);
    ASSERT_EQ(WaitForSingleObject(busy->entered.Handle(), 10000), WAIT_OBJECT_0);
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{}, 0xFFFE);
    LAMLinkageThread::RequestUnlink(0x200, schema, NodeCoordinators{}, 0xFFFD);
    LAMLinkageThread::RequestCancel(0x300, schema, 0xFFFC);
    LAMLinkageThread::RequestLink(0x400, schema, NodeCoordinators{}, 0xFFFE);
    std::vector<uint32_t> modules;
    for (const auto& request : LAMLinkageThread::QueuedRequests()) {
        modules.push_back(request.module);
    }
    // Equal keys: the newest first.
    EXPECT_EQ(modules, (std::vector<uint32_t>{0x300, 0x200, 0x400, 0x100}));
}

// The cancel arrives while a1 is inside its Link. That call is allowed to finish, but a2 must not
// be linked afterwards, and the request is not put back.
TEST_F(Linkage, ACancelEndsTheRunningLinkOfItsModuleForGood)
{
    const auto a1 = Make("a1");
    const auto a2 = Make("a2");
    a1->holdFirstLink = true;
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N1", a1}, {"N2", a2}}, 0xFFFE);
    ASSERT_EQ(WaitForSingleObject(a1->entered.Handle(), 10000), WAIT_OBJECT_0);
    LAMLinkageThread::RequestCancel(0x100, schema, 0xFFFE);
    a1->release.Set();
    ASSERT_TRUE(WaitIdle());
    // One more request shows the thread went past the cancel.
    const auto probe = Make("probe");
    LAMLinkageThread::RequestLink(0x500, schema, NodeCoordinators{{"P", probe}}, 0xFFFA);
    ASSERT_TRUE(WaitFor("probe.Link"));
    EXPECT_FALSE(calls.Contains("a2.Link"));
}

// The link is interrupted after a1, the unlink of the other module runs, and then the link starts
// again from the beginning. That is why both Adopt calls and a1.Link appear twice; the second
// a1.Link is not held.
TEST_F(Linkage, AnUnlinkOfAnotherModulePutsTheLinkBack)
{
    const auto a1 = Make("a1");
    const auto a2 = Make("a2");
    const auto b1 = Make("b1");
    a1->holdFirstLink = true;
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N1", a1}, {"N2", a2}}, 0xFFFE);
    ASSERT_EQ(WaitForSingleObject(a1->entered.Handle(), 10000), WAIT_OBJECT_0);
    LAMLinkageThread::RequestUnlink(0x200, schema, NodeCoordinators{{"M", b1}}, 0xFFFD);
    a1->release.Set();
    ASSERT_TRUE(WaitFor("a2.Link"));
    EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"a1.Adopt", "a2.Adopt", "a1.Link", "b1.Unlink", "a1.Adopt",
                                                       "a2.Adopt", "a1.Link", "a2.Link"}));
}

TEST_F(Linkage, RequestsAfterTheShutdownAreDropped)
{
    // The event is set before the request is made, so the request must not even reach the queue.
    // TearDown resets it for the next test.
    KyrShutdownEvent().Set();
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N", Make("a")}}, 0xFFFE);
    EXPECT_TRUE(LAMLinkageThread::QueuedRequests().empty());
}

TEST_F(Linkage, AForeignFailureEndsOnlyItsRequest)
{
    SystemLogCapture log;
    const auto bad = Make("bad");
    // The coordinator throws from its Link. The request of the next module has to be served all
    // the same, which shows that the thread survived.
    bad->throwForeign = true;
    LAMLinkageThread::RequestLink(0x100, schema, NodeCoordinators{{"N", bad}}, 0xFFFE);
    ASSERT_TRUE(WaitFor("bad.Link"));
    const auto good = Make("good");
    LAMLinkageThread::RequestLink(0x200, schema, NodeCoordinators{{"N", good}}, 0xFFFD);
    ASSERT_TRUE(WaitFor("good.Link"));
    // The entry is written by the linkage thread, so it is waited for and not read at once.
    ASSERT_TRUE(testing::WaitUntil([&] { return !log.Entries().empty(); }));
    const SystemLogEntry entry = log.Entries().front();
    EXPECT_EQ(entry.priority, 255);
    EXPECT_EQ(entry.eventCode, 100);
    // The start of the text is enough, because a line number follows that changes with the source.
    EXPECT_EQ(entry.text.rfind("Caught: 'unknown exception' file linkage line ", 0), 0u) << entry.text;
}

} // namespace
