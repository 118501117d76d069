// Tree retrievals of remote nodes through the tree watch or from the device, and of
// the own node from its own tree; each scenario in a process of its own, against the
// scripted node and the tree-watch stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "TreeWatchPeer.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/Arbwatch.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManagers.h"
#include "recordpump/client/PersistentNodeManager.h"
#include "recordpump/client/TreeRetrieval.h"
#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"
#include "testing/StdoutCapture.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/TimeConversion.h"

namespace
{

using namespace clienttest;

// Gives a tree as the text that a tree-watch record holds in its tree field.
std::string TreeText(const ObjList& tree)
{
    std::ostringstream text;
    SaveObjectTree(tree, text);
    return text.str();
}

// The program layer, the scripted device, the tree watch (or QEL_NO_ARBWATCH=1), the
// client's trace, and a manager of the device with a journal on it.
class Rig
{
public:
    // The environment variable is set while the members are built, so it is in place before the
    // body starts the program layer. The scripted node gets a plain pointer to the tree, which
    // stays owned by the Rig.
    explicit Rig(bool treeWatch, std::unique_ptr<ObjList> deviceTree = DeviceTree(), const std::string& extraSql = {})
        : scenario(extraSql), tree_(std::move(deviceTree)), noWatch_("QEL_NO_ARBWATCH", treeWatch ? nullptr : "1")
    {
        scenario.Start();
        // The peer is started first because its port is known only then, and the scenario needs
        // that port before a manager asks the tree watch for anything.
        if (treeWatch) {
            scenario.UseTreeWatchPort(peer.Start(0));
        }
        node = std::make_unique<ScriptedClientNode>(scenario.Fake(), tree_.get());
        RP_MaxTreeRequests = 6;
        RP_MaxTreeRequestsPerSite = 2;
        RP_PollingPeriod_s = 30;
        RP_MaxPollingPeriod_s = 450;
        GetClientSubsystemDiagnostics().SetLocal(&trace_);
    }
    ~Rig()
    {
        // The manager is null when a test never called Manage. Otherwise the journal has to be
        // taken off, because it is a member and ends with the Rig.
        if (manager) {
            manager->RemoveView(&journal);
        }
        // The diagnostics hold a pointer to trace_, which is destroyed right after this body, so
        // they must let go of it here.
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
    }

    // The journal is added before the watch flags are set, so that it also sees notices the flags
    // bring about. The returned reference stays good as long as the manager member holds the node.
    NodeManager& Manage(const char* name = kDevice)
    {
        manager = NodeManager::FindRemote(name);
        manager->AddView(&journal);
        ArbwatchOption()->SetValue(1);
        NodeManager::SetWatchFlags(name, 1, true);
        return *manager.Get();
    }
    // Asks for the handles and lets the retrieval run to its end.
    bool Retrieve(std::vector<uint32_t> handles = {kMeterOutput})
    {
        Uint32Set set;
        for (uint32_t handle : handles) {
            set.Insert(handle);
        }
        manager->RequestObjects(&set);
        manager->Update(false);
        // True means only that no retrieval is live any more, not that it succeeded. Callers tell
        // the outcome from the comment, the journal and the retry time.
        return testing::WaitUntil([] { return LiveRetrievals() == 0; });
    }
    // Seconds until the next tree request may go.
    double RetryIn() { return -manager->GetRequestUpdateTime(); }
    std::string Comment() { return std::string(manager->GetComments().View()); }
    // Read once the retrieval has ended.
    std::string Trace() const { return trace_.str(); }
    // Counts the requests that contain the text; a request that contains it twice still counts
    // once.
    size_t PeerRequests(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& request : peer.Requests()) {
            n += request.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // The scripted node answers from this tree, so a change made here shows in later reads. Hold
    // the lock of the node's answers while changing it.
    ObjList& Device() { return *tree_; }

    ClientScenario scenario;
    treewatch::TreeWatchPeer peer;
    std::unique_ptr<ScriptedClientNode> node;
    NotificationJournal journal;
    NodeManager::Reference manager;

private:
    std::unique_ptr<ObjList> tree_;
    testing::ScopedEnvironment noWatch_;
    std::ostringstream trace_;
};

TEST(TreeRetrieval, FromTheDeviceWithoutTheTreeWatch)
{
    InChild([] {
        Rig rig(false);
        NodeManager& manager = rig.Manage();
        ASSERT_TRUE(rig.Retrieve());
        // The trailing space matches a notice with a list as well as the one that reads "none", so
        // the next count is needed to show that a list was handed over.
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree "), 1u);
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree none"), 0u);
        EXPECT_GT(rig.node->ProgramCount(), 0u);
        EXPECT_EQ(manager.GetTreeState(), 4);
        EXPECT_EQ(std::string(manager.GetDeviceType().View()), "ION7650");
        EXPECT_EQ(std::string(manager.GetSerialNumber().View()), "SN-0001");
        // The default device tree has setup count 5. Other tests pass a count of their own to
        // DeviceTree and expect to read that one back.
        EXPECT_EQ(manager.GetAggregateSetupCount(), 5);
        EXPECT_EQ(manager.GetRequestStatus(), 0u);
        EXPECT_EQ(manager.GetRequestedObjectCount(), 0);
        EXPECT_EQ(NodeManager::RunningTreeRequests(), 0u);
        // The proxy's programs carry the device's password of unattended operation 1.
        ASSERT_GT(rig.scenario.Fake().SentCount(), 0u);
        const VSIN_Message sent = rig.scenario.Fake().SentMessage(0);
        ASSERT_EQ(sent.Header()->password.GetLength(), 8u);
        // The password field is 8 bytes long: the text is its last 5, after 3 bytes that are
        // skipped here.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.Header()->password.GetBytes()) + 3, 5), "alpha");
        const std::string trace = rig.Trace();
        for (const std::string line : {": using LinkPilot", ": retrieved requisite remote kyrs from METER-20\ttook ",
                                       ": retrieved kyrs from METER-20\ttook ", ": returning tree METER-20"}) {
            EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
        }
        EXPECT_NE(trace.find("TreeRequest 0x"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("back on line"), std::string::npos) << "the tree was never taken off line";
    });
}

// With one retrieval a site, the second device's waits for the first's end; the end
// wakes the client's pass, so no second of the clock is needed for either.
TEST(TreeRetrieval, TheNextRetrievalOfABusySiteStartsWhenTheFirstEndsWhileTheClockStandsStill)
{
    InChild([] {
        // The clock is optional so that it can be dropped before the stop, while the rest of the
        // test is still in scope.
        std::optional<testing::ManualClock> clock(std::in_place);
        Rig rig(false, DeviceTree(),
                "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
                "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
                "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES "
                "(27, 'METER-27', 1, 2, 1, '14', TRUE, 10, 200, 2500, 4, 5, 2, 40000, TRUE);"
                "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (111, 1, 'METER-27', "
                "'Meter 27');");
        rig.Manage();
        NodeManager::Reference neighbour = NodeManager::FindRemote("METER-27");
        NotificationJournal neighbourJournal;
        neighbour->AddView(&neighbourJournal);
        // Read now, so the passes keep the limit while the clock stands still.
        NodeManager::RefreshSettings();
        RP_MaxTreeRequestsPerSite = 1;
        // With the answers held back, the first retrieval cannot end and keeps the only slot of
        // the site.
        rig.node->Hold(true);
        Uint32Set handles;
        handles.Insert(kMeterOutput);
        // Both nodes are asked before the client thread starts, so its first pass finds both
        // requests and has to choose between them.
        rig.manager->RequestObjects(&handles);
        neighbour->RequestObjects(&handles);
        StartClientSubsystem();
        ASSERT_TRUE(testing::WaitUntil([&] { return rig.node->HeldCount() > 0; }));
        // Once the thread waits, the pass has been through both managers. Without this, a count of
        // 1 could merely mean that the second node had not been looked at yet.
        ASSERT_TRUE(testing::WaitUntilBlocked(ClientShutdownEvent().Handle())) << "the first pass is over";
        EXPECT_EQ(NodeManager::RunningTreeRequests(), 1u) << "the site has one slot";
        // Holding ends before the release, so that the second retrieval's programs are answered as
        // they come instead of being held in their turn.
        rig.node->Hold(false);
        rig.node->Release();
        ASSERT_TRUE(testing::WaitUntil([&] {
            return rig.journal.Count("NodeManager::CleanTree ") == 1 &&
                   neighbourJournal.Count("NodeManager::CleanTree ") == 1;
        }));
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree none"), 0u);
        EXPECT_EQ(neighbourJournal.Count("NodeManager::CleanTree none"), 0u);
        // The stop waits for threads that sleep on the clock.
        clock.reset();
        StopClientSubsystem();
        // The journal is a local and the neighbour may be kept elsewhere, so the view is taken off
        // before the journal goes out of scope.
        neighbour->RemoveView(&neighbourJournal);
        EXPECT_EQ(LiveRetrievals(), 0u);
    });
}

TEST(TreeRetrieval, UnknownNodeIsAnsweredWithoutListAndNeverContacted)
{
    InChild([] {
        Rig rig(false);
        NodeManager& manager = rig.Manage(kUnknownNode);
        ASSERT_TRUE(rig.Retrieve());
        // The whole journal is compared, so the order counts too: the tree is first called dirty,
        // then the request is answered without a list.
        EXPECT_EQ(rig.journal.Lines(),
                  (std::vector<std::string>{"NodeManager::DirtyTree", "NodeManager::CleanTree none"}));
        EXPECT_EQ(rig.scenario.Fake().SentCount(), 0u);
        // An unknown node is a final answer and not a failure to retry, so nothing stays pending.
        EXPECT_EQ(manager.GetRequestStatus(), 0u);
        EXPECT_NE(rig.Trace().find(": NO-SUCH-NODE - > Node does not exist"), std::string::npos) << rig.Trace();
    });
}

// What the tree watch holds of the device when the retrieval asks, and what follows.
struct WatchCase
{
    const char* name;
    treewatch::NodeRecord record; // its tree "older" stands for the device's tree at setup count 4
    const char* freshCookie; // the cookie a retrieval's holder starts with
    const char* comment; // empty: the retrieval succeeded
    // Seconds until the next try; looked at only when the comment is not empty.
    double retry;
    uint16_t status; // 0: not checked
    size_t online; // requests that put the tree back on line
    size_t dirty; // dirty notices after the manager's first
    const char* trace;
    // Run on the device and the tree watch before the retrieval.
    std::function<void(ScriptedClientNode&, treewatch::TreeWatchPeer&)> script = {};
    bool linkPilot = false; // the retrieval went to the device alone
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages. Without
// it, the case would be shown as raw bytes.
void PrintTo(const WatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class TreeWatchRetrieval : public ::testing::TestWithParam<WatchCase>
{
};

TEST_P(TreeWatchRetrieval, OutcomeFollowsTheTreeWatch)
{
    const WatchCase c = GetParam();
    InChild([c] {
        Rig rig(true);
        rig.Manage();
        treewatch::NodeRecord record = c.record;
        // "older" is a marker and not tree text. It is replaced by a tree of setup count 4, while
        // the device itself stands at 5, so the stored values and the device's disagree.
        if (record.tree == "older") {
            record.tree = TreeText(*DeviceTree(4));
        }
        rig.peer.SetNode(kDevice, record);
        PersistentNodeManager::SetFreshTreeCookieForTesting(c.freshCookie);
        // Manage may already have sent a dirty notice, so the count so far is taken here and
        // subtracted below. A case with dirty 1 expects exactly one notice from this point on.
        const size_t dirtyBefore = rig.PeerRequests("dirty\nMETER-20");
        // An empty std::function tests false, so cases without a script go straight to the
        // retrieval.
        if (c.script) {
            c.script(*rig.node, rig.peer);
        }
        ASSERT_TRUE(rig.Retrieve());
        EXPECT_EQ(rig.Comment(), c.comment);
        if (std::string(c.comment).empty()) {
            EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree "), 1u);
            // When the device alone was asked there is no tree watch to write back to, so no
            // update request is expected.
            if (!c.linkPilot) {
                EXPECT_EQ(rig.PeerRequests("\nupdate\n"), 1u) << "the device's data went back to the tree watch";
            }
            EXPECT_EQ(rig.manager->GetRequestStatus(), 0u);
        } else {
            // There is no trailing space here, so this rules out every CleanTree notice, with a
            // list or without.
            EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree"), 0u);
            // The retry time runs down from the moment of failure, so the 2 s leave room for what
            // passed before it is read.
            EXPECT_NEAR(rig.RetryIn(), c.retry, 2.0);
            EXPECT_EQ(rig.manager->GetRequestedObjectCount(), 1) << "the batch waits for the retry";
        }
        if (c.status != 0) {
            EXPECT_EQ(rig.manager->GetCommStatus(), c.status);
        }
        // A tree that was never checked out must not be put back, so the case held by another node
        // expects 0.
        EXPECT_EQ(rig.PeerRequests("online\nRECORDPUMP.LOCAL\nMETER-20"), c.online);
        EXPECT_EQ(rig.PeerRequests("dirty\nMETER-20") - dirtyBefore, c.dirty);
        EXPECT_NE(rig.Trace().find(c.trace), std::string::npos) << c.trace << "\n" << rig.Trace();
        // Checked both ways: the line must be there when the device alone was asked and must be
        // missing in all the other cases.
        EXPECT_EQ(rig.Trace().find(": using LinkPilot") != std::string::npos, c.linkPilot);
    });
}

// The four numbers after the comment are retry, status, online and dirty. NotResponding with 60,
// 15, 1, 1 thus expects a retry in 60 s, communication status 15, one request that puts the tree
// back on line and one more dirty notice. In CookieMatch the record's 7 equals the fresh cookie
// "7", and the retrieval succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeWatchRetrieval,
    ::testing::Values(
        WatchCase{"CleanWithoutTree", {"clean", "", 4, ""}, "", "", 0, 0, 1, 0, ": returning tree METER-20"},
        // A tree whose values are not as the device reads them: the device's setup has
        // changed since the tree watch stored it.
        WatchCase{"CleanButOlder",
                  {"clean", "", 4, "older"},
                  "",
                  "Configuration changed during processing.",
                  60,
                  0,
                  1,
                  0,
                  ": METER-20 \tCaught \"Configuration changed during processing.\""},
        WatchCase{"CookieMatch", {"clean", "", 7, ""}, "7", "", 0, 0, 1, 0, ": returning tree METER-20"},
        WatchCase{"HeldByAnother",
                  {"offline", "VALIDATE.B", 4, ""},
                  "",
                  "Tree in use by VALIDATE.B",
                  10,
                  0,
                  0,
                  0,
                  ": tree METER-20 already in use by VALIDATE.B"},
        WatchCase{"Dirty", {"dirty", "", 4, ""}, "", "Tree is dirty", 10, 0, 1, 0, ": put tree METER-20 back on line"},
        WatchCase{"NotResponding",
                  {"not_responding", "", 4, ""},
                  "",
                  "Arbwatch can't talk to node",
                  60,
                  15,
                  1,
                  1,
                  ": put tree METER-20 back on line"},
        // Checked out, then the device does not answer: put back as it was.
        WatchCase{"DeviceSilent",
                  {"clean", "", 4, ""},
                  "",
                  "Request timed out but was not nack'd",
                  300,
                  0,
                  1,
                  0,
                  ": put tree METER-20 back on line",
                  [](ScriptedClientNode& node, treewatch::TreeWatchPeer&) {
                      // The 300 here shortens the wait for the device and has nothing to do with
                      // the row's 300, which is the retry in seconds. Each case runs in a process
                      // of its own, so the setting does not reach the others.
                      TreeRetrievalThread::SetCommonTimeoutForTesting(300);
                      node.silent = true;
                  }},
        // The tree watch does not answer the probe: the device alone is asked.
        WatchCase{"TreeWatchGone",
                  {"clean", "", 4, ""},
                  "",
                  "",
                  0,
                  0,
                  0,
                  0,
                  ": returning tree METER-20",
                  [](ScriptedClientNode&, treewatch::TreeWatchPeer& peer) { peer.Stop(); },
                  true}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

// How the device fails a retrieval made without the tree watch, and what follows.
struct DeviceCase
{
    const char* name;
    // Runs once the manager exists and the timeout is shortened, but before anything is asked of
    // the device.
    std::function<void(ScriptedClientNode&)> script;
    const char* comment;
    double retry;
    const char* trace;
};

// Serves the same end as the one for WatchCase: a failed case is shown by its name.
void PrintTo(const DeviceCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceFailure : public ::testing::TestWithParam<DeviceCase>
{
};

TEST_P(DeviceFailure, RetriesAsTheFailureTableSays)
{
    const DeviceCase c = GetParam();
    InChild([c] {
        Rig rig(false);
        rig.Manage();
        // A silent device ends the retrieval only through this timeout, so it is shortened before
        // the script makes the device fail.
        TreeRetrievalThread::SetCommonTimeoutForTesting(300);
        c.script(*rig.node);
        ASSERT_TRUE(rig.Retrieve());
        EXPECT_EQ(rig.Comment(), c.comment);
        EXPECT_NEAR(rig.RetryIn(), c.retry, 2.0);
        EXPECT_EQ(rig.manager->GetRequestedObjectCount(), 1) << "the batch waits for the retry";
        // A failure that will be retried sends no CleanTree at all. A notice without a list would
        // tell the views that the request is over, as it does for an unknown node.
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree"), 0u);
        EXPECT_NE(rig.Trace().find(c.trace), std::string::npos) << c.trace << "\n" << rig.Trace();
    });
}

// The kind of failure decides the retry. A device that answers nothing, or answers that the
// feature manager is not there, is left alone for 300 s, while a timeout of that one read is tried
// again after 10 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFailure,
    ::testing::Values(DeviceCase{"Silent", [](ScriptedClientNode& node) { node.silent = true; },
                                 "Request timed out but was not nack'd", 300,
                                 ": METER-20 - > Caught \"No response from METER-20"},
                      DeviceCase{"ProgramTimesOut", [](ScriptedClientNode& node) { node.SetTimeout(kFeatureManager); },
                                 "Communications problem (timeout) while retrieving setup information", 10,
                                 "\tCommState = timeout"},
                      DeviceCase{"FeatureManagerMissing",
                                 [](ScriptedClientNode& node) { node.SetValue(kFeatureManager, ExceptionValue(9)); },
                                 "Node does not have a Feature Manager", 300,
                                 ": METER-20 \tCaught \"Node does not have a Feature Manager\""}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

TEST(TreeRetrieval, TimeOutOfTheDeviceIsLogged)
{
    InChild([] {
        Rig rig(false);
        rig.Manage();
        TreeRetrievalThread::SetCommonTimeoutForTesting(300);
        rig.node->silent = true;
        // A retrieval that times out still runs to its end, so Retrieve returns true here and the
        // failure shows in the log.
        ASSERT_TRUE(rig.Retrieve());
        const std::vector<LogEntry> logged = rig.scenario.Log().Matching("failed to return in the time allotted");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].text, "METER-20 failed to return in the time allotted and was not nack'd.");
        EXPECT_EQ(logged[0].priority, 63);
        EXPECT_EQ(logged[0].code, 102);
    });
}

// A coordinator that fails in a way nobody expects.
class ThrowingView : public PTView
{
public:
    // Throws only on CleanTree, that is, when the tree has been fetched and is being handed to the
    // views. The thrown int is no exception class, so handlers for those do not catch it.
    void Update(PTModel*, PTModel::Message* message) override
    {
        if (dynamic_cast<NodeManager::CleanTree*>(message) != nullptr) {
            throw 7;
        }
    }
};

TEST(TreeRetrieval, AnUnexpectedExceptionAbandonsTheNode)
{
    InChild([] {
        Rig rig(false);
        NodeManager& manager = rig.Manage();
        ThrowingView view;
        manager.AddView(&view);
        ASSERT_TRUE(rig.Retrieve());
        // The view is a local, so the manager must drop it before the scope ends.
        manager.RemoveView(&view);
        EXPECT_EQ(rig.Comment(), "Caught unknown exception");
        // The node is not given one of the usual retry times, which read as negative numbers here.
        EXPECT_EQ(manager.GetRequestUpdateTime(), 4294967295.0);
        EXPECT_EQ(rig.scenario.Log().Matching("Caught: 'unknown exception' file rnodeman line 733").size(), 1u);
        EXPECT_NE(rig.Trace().find(": METER-20 \tCaught \"unknown exception\""), std::string::npos) << rig.Trace();
    });
}

TEST(TreeRetrieval, ClientStopLeavesTheTablesPendingAndReleasesTheTree)
{
    InChild([] {
        Rig rig(true);
        rig.Manage();
        rig.peer.SetNode(kDevice, treewatch::NodeRecord{"clean", "", 4, ""});
        // Holding the answers keeps the retrieval in the middle of its work, with the tree checked
        // out of the tree watch.
        rig.node->Hold(true);
        Uint32Set handles;
        handles.Insert(kMeterOutput);
        rig.manager->RequestObjects(&handles);
        rig.manager->Update(false);
        // The stop must meet a retrieval that is already talking to the device. Set any earlier,
        // the event could end it before there is a tree to put back.
        ASSERT_TRUE(testing::WaitUntil([&] { return rig.node->HeldCount() > 0; }));
        // Only the event is set. StopClientSubsystem would also wait for the live retrieval, which
        // cannot go on while this thread still holds back the device's answers.
        ClientShutdownEvent().Set();
        rig.node->Hold(false);
        rig.node->Release();
        ASSERT_TRUE(testing::WaitUntil([] { return LiveRetrievals() == 0; }));
        // The stop does not count as an answer: the handle stays requested and no view is told
        // anything.
        EXPECT_EQ(rig.manager->GetRequestedObjectCount(), 1);
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree"), 0u);
        // The tree is put back even though the retrieval was cut short; otherwise it would stay
        // checked out in this node's name.
        EXPECT_EQ(rig.PeerRequests("online\nRECORDPUMP.LOCAL\nMETER-20"), 1u);
    });
}

TEST(TreeRetrieval, TheClientStopEndsARetrievalWaitingForTheDevice)
{
    InChild([] {
        Rig rig(false);
        rig.Manage();
        rig.node->silent = true;
        Uint32Set handles;
        handles.Insert(kMeterOutput);
        rig.manager->RequestObjects(&handles);
        rig.manager->Update(false);
        // A program has reached the device by now and will never be answered, so the retrieval is
        // inside its wait when the stop comes.
        ASSERT_TRUE(rig.node->WaitForPrograms(1));
        ASSERT_EQ(LiveRetrievals(), 1u);
        StopClientSubsystem();
        // The stop also returns when its own time limit runs out, so the count is what shows that
        // the retrieval really ended.
        EXPECT_EQ(LiveRetrievals(), 0u);
        EXPECT_TRUE(rig.scenario.Log().Matching("failed to return").empty()) << "not logged while stopping";
    });
}

// Compares every tree it is handed with the expected one, object for object.
class TreeComparer : public PTView
{
public:
    explicit TreeComparer(const ObjList& expected) : expected_(expected) {}
    void Update(PTModel*, PTModel::Message* message) override
    {
        auto* clean = dynamic_cast<NodeManager::CleanTree*>(message);
        // Other messages, and a CleanTree without a list, are passed over and do not count as
        // trees.
        if (clean == nullptr || clean->Objects() == nullptr) {
            return;
        }
        std::ostringstream got;
        std::ostringstream want;
        // The objects are written out as handle, class, parent and name, in the order the list
        // gives them. Other differences between two objects go unnoticed.
        for (const auto& [handle, object] : *clean->Objects()) {
            got << handle << " " << object->classId << " " << object->parent << " " << object->name.View() << "\n";
        }
        for (const auto& [handle, object] : expected_) {
            want << handle << " " << object->classId << " " << object->parent << " " << object->name.View() << "\n";
        }
        // The content must be the same but the list must be another object, so handing out the own
        // tree itself would not count as a match.
        matches += got.str() == want.str() && clean->Objects() != &expected_ ? 1 : 0;
        ++trees;
    }
    // The counts are raised on the thread that sends the message and read on the test's thread.
    std::atomic<int> trees{0};
    std::atomic<int> matches{0};

private:
    // Only a reference is kept, so the expected tree has to outlive this view.
    const ObjList& expected_;
};

// Global because the source set in the test is a lambda without captures, which can reach the tree
// only this way.
TimedKyrObjListPtrWithSave g_ownTree(nullptr);

TEST(TreeRetrieval, TheOwnNodeIsAnsweredFromACopyOfTheOwnTree)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        std::ostringstream trace;
        GetClientSubsystemDiagnostics().SetLocal(&trace);
        std::unique_ptr<ObjList> own = DeviceTree(9);
        // Taken before the pointer is released below. From then on g_ownTree owns the tree, and
        // the reference stays good as long as g_ownTree holds it.
        const ObjList& expected = *own;
        g_ownTree = TimedKyrObjListPtrWithSave(30, own.release());
        SetOwnTreeSource([] { return g_ownTree; });
        const NodeManager::Reference manager = NodeManager::FindLocal(kOwnNode);
        TreeComparer comparer(expected);
        manager->AddView(&comparer);
        NodeManager::SetWatchFlags(kOwnNode, 1, true);
        Uint32Set handles;
        handles.Insert(kMeterOutput);
        manager->RequestObjects(&handles);
        manager->Update(false);
        ASSERT_TRUE(testing::WaitUntil([] { return LiveRetrievals() == 0; }));
        manager->RemoveView(&comparer);
        // Both must be 1: one tree was handed over, and that one matched.
        EXPECT_EQ(comparer.trees.load(), 1);
        EXPECT_EQ(comparer.matches.load(), 1);
        EXPECT_EQ(manager->GetAggregateSetupCount(), 9);
        EXPECT_EQ(manager->GetRequestStatus(), 0u);
        // The trace is a local of this test, so the diagnostics are detached before it is read and
        // destroyed.
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
        const std::string text = trace.str();
        EXPECT_NE(text.find(": parsing local tree RECORDPUMP.LOCAL"), std::string::npos) << text;
        EXPECT_NE(text.find(": completed RECORDPUMP.LOCAL"), std::string::npos) << text;
        // Nothing went to the scripted device: the own node is answered without any program.
        EXPECT_EQ(scenario.Fake().SentCount(), 0u);
        SetOwnTreeSource(nullptr);
    });
}

TEST(TreeRetrieval, PollsCarryTheSetupReadsAndAChangedCountFetchesTheTreeAgain)
{
    InChild([] {
        Rig rig(false);
        NodeManager& manager = rig.Manage();
        ASSERT_TRUE(rig.Retrieve());
        ASSERT_EQ(manager.GetTreeState(), 4);
        // The count after the first retrieval is the base for telling what the poll adds.
        const size_t programs = rig.node->ProgramCount();

        // The first poll after the setup is learned goes at once.
        {
            testing::StdoutCapture out;
            manager.Update(false);
            EXPECT_NE(out.Text().find("\tSENDING OVERDUE POLLING REQUEST METER-20"), std::string::npos) << out.Text();
        }
        ASSERT_TRUE(testing::WaitUntil([&] { return manager.GetTreeState() == 3; }));
        // The poll is a single program that carries all three setup reads together.
        ASSERT_EQ(rig.node->ProgramCount(), programs + 1);
        EXPECT_EQ(rig.node->Programs().back(),
                  (std::vector<uint32_t>{kDeviceTypeRegister, kSerialNumberRegister, kFeatureManager}));
        EXPECT_EQ(manager.GetCommStatus(), 4);

        {
            // The device's answers are read from this tree on another thread, so the change from 5
            // to 6 is made under their lock.
            CriticalSectionDR::Acquire guard(rig.node->Answers().Lock());
            dynamic_cast<ManagerObj*>(rig.Device().Find(kFeatureManager))->aggregateSetupCounter = 6;
        }
        // A poll of only the setup reads is due after 300 s.
        manager.GetLockOwner()->SetTime(TickSeconds() - 301.0);
        manager.Update(false);
        // The poll's answer brings the count of 6, which no longer agrees with the 5 of the tree
        // already fetched.
        ASSERT_TRUE(testing::WaitUntil([&] { return manager.GetTreeState() == 1; }));

        // The answer alone only marks the change; it takes this next update to move the state on
        // from 1 to 2.
        manager.Update(false);
        EXPECT_EQ(manager.GetTreeState(), 2);
        EXPECT_EQ(rig.journal.Count("NodeManager::DirtyTree"), 1u);
        // Without this the next request could still have to wait for its retry time.
        manager.SetTreeRetryTime(0);
        // RequestObjects is not called again: the dirty tree alone makes this update fetch it
        // anew.
        manager.Update(false);
        ASSERT_TRUE(testing::WaitUntil([] { return LiveRetrievals() == 0; }));
        // One list from the first retrieval and one from the second.
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree "), 2u);
        EXPECT_EQ(manager.GetAggregateSetupCount(), 6);
        EXPECT_EQ(manager.GetTreeState(), 3);
        EXPECT_NE(rig.Trace().find("METER-20: TREE IS DIRTY!!! SetupDirty"), std::string::npos) << rig.Trace();
    });
}

TEST(TreeRetrieval, ATreeWrittenBackServesTheNextRetrieval)
{
    InChild([] {
        Rig rig(true);
        NodeManager& manager = rig.Manage();
        rig.peer.SetNode(kDevice, treewatch::NodeRecord{"clean", "", 4, ""});
        ASSERT_TRUE(rig.Retrieve());
        // The record was set without a tree, so the text found in it now was written back by the
        // retrieval.
        const treewatch::NodeRecord written = rig.peer.Node(kDevice);
        ASSERT_EQ(written.state, "clean");
        ASSERT_NE(written.tree.find("Power Meter"), std::string::npos);
        // The first poll after the setup is learned comes before the next tree request.
        manager.Update(false);
        ASSERT_TRUE(testing::WaitUntil([&] { return manager.GetTreeState() == 3; }));
        // Includes the poll above, so that its program is not counted as part of the second
        // retrieval.
        const size_t programs = rig.node->ProgramCount();

        manager.SetTreeRetryTime(0);
        ASSERT_TRUE(rig.Retrieve());
        EXPECT_EQ(rig.Comment(), "");
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree "), 2u);
        // Each of the two retrievals checks the tree out and puts it back once.
        EXPECT_EQ(rig.PeerRequests("online\nRECORDPUMP.LOCAL\nMETER-20"), 2u);
        // The difference is what the second retrieval sent. With 20 programs before it and 25
        // after, that would be 5, which is below 20.
        EXPECT_LT(rig.node->ProgramCount() - programs, programs) << "the stored tree spared most reads";
    });
}

} // namespace
