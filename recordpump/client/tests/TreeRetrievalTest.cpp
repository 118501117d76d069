// Tree retrievals of remote nodes through the tree watch or from the device, and of
// the own node from its own tree; each scenario in a process of its own, against the
// scripted node and the tree-watch stand-in.
#include <gtest/gtest.h>

#include <cmath>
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
#include "recordpump/client/Arbwatch.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManagers.h"
#include "recordpump/client/PersistentNodeManager.h"
#include "recordpump/client/TreeRetrieval.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/qodl/QODiagnostic.h"

namespace
{

using namespace clienttest;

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
    explicit Rig(bool treeWatch, std::unique_ptr<ObjList> deviceTree = DeviceTree())
        : tree_(std::move(deviceTree)), noWatch_("QEL_NO_ARBWATCH", treeWatch ? nullptr : "1")
    {
        scenario.Start();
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
        if (manager) {
            manager->RemoveView(&journal);
        }
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
    }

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
        return testing::WaitUntil([] { return LiveRetrievals() == 0; });
    }
    // Seconds until the next tree request may go.
    double RetryIn() { return -manager->GetRequestUpdateTime(); }
    std::string Comment() { return std::string(manager->GetComments().View()); }
    // Read once the retrieval has ended.
    std::string Trace() const { return trace_.str(); }
    size_t PeerRequests(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& request : peer.Requests()) {
            n += request.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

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
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree "), 1u);
        EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree none"), 0u);
        EXPECT_GT(rig.node->ProgramCount(), 0u);
        EXPECT_EQ(manager.GetTreeState(), 4);
        EXPECT_NE(std::string(manager.GetDeviceType().View()).find("\"ION7650\""), std::string::npos);
        EXPECT_NE(std::string(manager.GetSerialNumber().View()).find("\"SN-0001\""), std::string::npos);
        EXPECT_EQ(manager.GetAggregateSetupCount(), 5);
        EXPECT_EQ(manager.GetRequestStatus(), 0u);
        EXPECT_EQ(manager.GetRequestedObjectCount(), 0);
        EXPECT_EQ(NodeManager::RunningTreeRequests(), 0u);
        const std::string trace = rig.Trace();
        for (const std::string line : {": using LinkPilot", ": retrieved requisite remote kyrs from METER-20\ttook ",
                                       ": retrieved kyrs from METER-20\ttook ", ": returning tree METER-20"}) {
            EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
        }
        EXPECT_NE(trace.find("TreeRequest 0x"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("back on line"), std::string::npos) << "the tree was never taken off line";
    });
}

TEST(TreeRetrieval, UnknownNodeIsAnsweredWithoutListAndNeverContacted)
{
    InChild([] {
        Rig rig(false);
        NodeManager& manager = rig.Manage(kUnknownNode);
        ASSERT_TRUE(rig.Retrieve());
        EXPECT_EQ(rig.journal.Lines(),
                  (std::vector<std::string>{"NodeManager::DirtyTree", "NodeManager::CleanTree none"}));
        EXPECT_EQ(rig.scenario.Fake().SentCount(), 0u);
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
    double retry;
    uint16_t status; // 0: not checked
    size_t online; // requests that put the tree back on line
    size_t dirty; // dirty notices after the manager's first
    const char* trace;
};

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
        if (record.tree == "older") {
            record.tree = TreeText(*DeviceTree(4));
        }
        rig.peer.SetNode(kDevice, record);
        PersistentNodeManager::SetFreshTreeCookieForTesting(c.freshCookie);
        const size_t dirtyBefore = rig.PeerRequests("dirty\nMETER-20");
        ASSERT_TRUE(rig.Retrieve());
        EXPECT_EQ(rig.Comment(), c.comment);
        if (std::string(c.comment).empty()) {
            EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree "), 1u);
            EXPECT_EQ(rig.PeerRequests("\nupdate\n"), 1u) << "the device's data went back to the tree watch";
            EXPECT_EQ(rig.manager->GetRequestStatus(), 0u);
        } else {
            EXPECT_EQ(rig.journal.Count("NodeManager::CleanTree"), 0u);
            EXPECT_NEAR(rig.RetryIn(), c.retry, 2.0);
            EXPECT_EQ(rig.manager->GetRequestedObjectCount(), 1) << "the batch waits for the retry";
        }
        if (c.status != 0) {
            EXPECT_EQ(rig.manager->GetCommStatus(), c.status);
        }
        EXPECT_EQ(rig.PeerRequests("online\nRECORDPUMP.LOCAL\nMETER-20"), c.online);
        EXPECT_EQ(rig.PeerRequests("dirty\nMETER-20") - dirtyBefore, c.dirty);
        EXPECT_NE(rig.Trace().find(c.trace), std::string::npos) << c.trace << "\n" << rig.Trace();
        EXPECT_EQ(rig.Trace().find(": using LinkPilot"), std::string::npos);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeWatchRetrieval,
    ::testing::Values(
        // The device's setup has changed since the tree watch stored its tree.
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
                  ": put tree METER-20 back on line"}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

} // namespace
