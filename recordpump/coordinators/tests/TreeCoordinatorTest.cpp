// The tree coordinator: one per data source and node, the node information written
// from a clean tree's objects, and what its views hear about that write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FrameFixture.h"
#include "recordpump/coordinators/CoordinatorHooks.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"

namespace frametest
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handles in the tree built by DeviceTree; the remaining registers are given as plain numbers
// there.
constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kFactory = 3;
constexpr uint32_t kMeterManager = 9;
constexpr uint32_t kMeterModule = 10;
constexpr uint32_t kClockManager = 40;
constexpr uint32_t kClockModule = 41;

// Decides which clock registers exist. Both daylight dates make a usable period, none of them
// means no daylight time, and Unreadable has a start without an end.
enum class Clock
{
    None,
    WithoutDaylight,
    WithDaylight,
    Unreadable
};

// A device's tree: feature manager 2 over the meter manager and, when asked, a clock
// manager; factory module 3 whose fourth setup register and 4989 hold values, 4933 is
// listed but absent and 4935 exists unlisted.
std::unique_ptr<ObjList> DeviceTree(Clock clock, uint32_t clockSetupCount = 1)
{
    auto tree = std::make_unique<ObjList>();
    // Managers are listed in the feature manager by handle, so the clock manager is added to the
    // list before that manager is built.
    std::vector<uint32_t> managers = {kMeterManager};
    if (clock != Clock::None) {
        managers.push_back(kClockManager);
    }
    AddManager(*tree, kFeatureManager, 0, managers);
    // Positions matter here: 33 is picked as the fourth entry. 31 and 32 are listed without a
    // register, yet the node information test expects no log entry for them, in contrast to 4933.
    AddModule(*tree, kFactory, kFeatureManager, {30, 31, 32, 33, 4989, 4933});
    AddRegister(*tree, 30, kFactory, "Device Type", "\"ION7650\"");
    AddRegister(*tree, 33, kFactory, "Firmware", "12.34567");
    AddRegister(*tree, 4989, kFactory, "Options", "\"ABC\"");
    // This register exists but is not in the module's list, so its value must not show up in the
    // written information.
    AddRegister(*tree, 4935, kFactory, "Unlisted", "\"XYZ\"");
    AddManager(*tree, kMeterManager, kFeatureManager, {kMeterModule}, 1, 501);
    AddModule(*tree, kMeterModule, kMeterManager, {11, 12});
    AddRegister(*tree, 11, kMeterModule, "Volts Mode", "\"4W-WYE\"");
    AddRegister(*tree, 12, kMeterModule, "Phase Lbls", "\"ABC\"");
    if (clock != Clock::None) {
        AddManager(*tree, kClockManager, kFeatureManager, {kClockModule}, 1, 526);
        std::vector<uint32_t> setups = {42, 43};
        AddRegister(*tree, 42, kClockModule, "TZ Offset", "-300");
        AddRegister(*tree, 43, kClockModule, "DST Offset", "60");
        if (clock == Clock::WithDaylight || clock == Clock::Unreadable) {
            // The start date goes in for both kinds, the end date below for WithDaylight alone.
            setups.push_back(44);
            AddRegister(*tree, 44, kClockModule, "DST Start1", "1000");
        }
        if (clock == Clock::WithDaylight) {
            setups.push_back(45);
            AddRegister(*tree, 45, kClockModule, "DST End1", "2000");
        }
        // The count marks the state of the clock setup. The test of unreadable settings raises it
        // from 7 to 8 to get a second warning.
        AddModule(*tree, kClockModule, kClockManager, setups, clockSetupCount);
    }
    return tree;
}

class TreeCoordinatorTest : public FrameTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to go first, since the node and the coordinator used below come
        // from it.
        FrameTest::SetUp();
        // Device type and serial number come from this setup, each with its register handle; 17 is
        // the setup count expected in the written call.
        Node().SetSetup("ION7650", 30, "SN-0042", 34, 17);
        tree_->AddView(&journal_);
    }
    void TearDown() override
    {
        // The coordinator must exist at this point. Tests that let go of `tree_` therefore look it
        // up again and add the journal back before they end.
        tree_->RemoveView(&journal_);
        FrameTest::TearDown();
    }

    // The message takes the usual path: the node notifies its views, the coordinator among them,
    // which writes the node information and then tells its own views. The objects stay with the
    // caller.
    void CleanTree(const ObjList* objects)
    {
        NodeManager::CleanTree message(node_.Get(), objects, nullptr, kNode);
        node_->Notify(&message);
    }
    void DirtyTree()
    {
        NodeManager::DirtyTree message(node_.Get());
        node_->Notify(&message);
    }
    std::vector<NodeInfoCall> Calls()
    {
        // Returns a copy made under the lock, so the checks can read it without holding the
        // script.
        const std::lock_guard<std::mutex> hold(Script().lock);
        return Script().calls;
    }

    Journal journal_;
};

TEST_F(TreeCoordinatorTest, OneCoordinatorPerDataSourceAndNodeWhileReferenced)
{
    EXPECT_TRUE(node_->HasView(tree_.Get())) << "a new coordinator watches the node";
    EXPECT_TRUE(Node().HasRequest()) << "and asks for its tree";
    // The same pair of data source and node gives the same coordinator while someone holds it.
    EXPECT_EQ(KYRTreeCoordinatorReference::Lookup(schema_, node_), tree_);
    EXPECT_EQ(tree_->GetNodeName(), kNode);
    EXPECT_EQ(tree_->GetLogSchema(), schema_);
    EXPECT_EQ(tree_->GetNodeManager().Get(), node_.Get());

    const IRefPtr<LogSchemaReference> other = LogSchemaReference::Lookup("Data Source=data/other.db");
    KYRTreeCoordinatorReference second = KYRTreeCoordinatorReference::Lookup(other, node_);
    EXPECT_NE(second, tree_);
    EXPECT_EQ(KYRTreeCoordinatorReference::CachedForTesting(), 2u);
    EXPECT_EQ(node_->ViewCount(), 2);
    // Drops the last reference, which destroys the second coordinator and takes it out of both the
    // cache and the node's views.
    second.Reset();
    EXPECT_EQ(KYRTreeCoordinatorReference::CachedForTesting(), 1u);
    EXPECT_EQ(node_->ViewCount(), 1) << "a destroyed coordinator leaves the node's views";
}

TEST_F(TreeCoordinatorTest, EachDataSourceOfANodeGetsTheNodeInformation)
{
    const IRefPtr<LogSchemaReference> other = LogSchemaReference::Lookup("Data Source=data/other.db");
    const KYRTreeCoordinatorReference second = KYRTreeCoordinatorReference::Lookup(other, node_);
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    // One message from the node reaches both coordinators, and each writes to its own data source.
    CleanTree(tree.get());
    std::vector<std::string> written;
    for (const NodeInfoCall& call : Calls()) {
        written.push_back(call.dataSource + " " + call.node);
    }
    // Sorted so that the check does not depend on which coordinator hears the message first.
    std::sort(written.begin(), written.end());
    EXPECT_THAT(written, ElementsAre("Data Source=data/frame.db METER-7", "Data Source=data/other.db METER-7"));
}

TEST_F(TreeCoordinatorTest, TheHookLooksUpTheSharedCoordinator)
{
    // The hooks are shared by the whole process, so they are saved and put back at the end. The
    // checks between are EXPECTs, so a failed one does not skip the restore.
    const LAM::CoordinatorHooks saved = LAM::InstalledCoordinatorHooks();
    InstallCoordinatorHooks();
    const IRefPtr<LAM::ITreeCoordinator> found = LAM::LookupTreeCoordinator(IRefPtr<LAM::ILogSchema>(schema_), node_);
    EXPECT_EQ(found.Get(), static_cast<LAM::ITreeCoordinator*>(tree_.Get()));
    const IRefPtr<LAM::ILogSchema> foreign(new testing::RecordingLogSchema("Data Source=x", true));
    // A log schema of another class cannot be used to find a coordinator, so the lookup throws.
    EXPECT_THROW(LAM::LookupTreeCoordinator(foreign, node_), QOXmsg);
    LAM::SetCoordinatorHooks(saved);
}

TEST_F(TreeCoordinatorTest, TheNodeInformationComesFromTheSetupAndTheFactoryRegisters)
{
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::WithDaylight);
    CleanTree(tree.get());

    const std::vector<NodeInfoCall> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    const NodeInfoCall& call = calls[0];
    EXPECT_EQ(call.node, kNode);
    EXPECT_EQ(call.deviceType, "ION7650");
    EXPECT_EQ(call.deviceTypeHandle, 30u);
    EXPECT_EQ(call.serialNumber, "SN-0042");
    EXPECT_EQ(call.serialNumberHandle, 34u);
    EXPECT_EQ(call.setupCount, 17u);
    EXPECT_TRUE(call.hasTimeZone);
    // The bias has the opposite sign of the offset: a TZ Offset of -300 minutes gives 300.
    EXPECT_EQ(call.timeZoneBias, 300) << "built from the clock module's offsets";
    EXPECT_THAT(call.factory, ElementsAre("12.346", "ABC", "<none>", "<none>", "<none>"));
    EXPECT_EQ(call.phaseLabels, "ABC");
    EXPECT_EQ(call.voltsMode, "4W-WYE");
    // 0x1345 is 4933, the handle that is listed but has no register.
    EXPECT_THAT(EntriesWithCode(log_, 500), ElementsAre("0x1345@METER-7 does not exist"));
    EXPECT_THAT(journal_.Lines(), ElementsAre(NodeManager::kCleanTree));
    EXPECT_TRUE(tree_->IsNodeInfoWritten());
}

TEST_F(TreeCoordinatorTest, ANodeWithoutClockModuleGetsTheLocalTimeZone)
{
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    CleanTree(tree.get());
    const std::vector<NodeInfoCall> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].hasTimeZone);

    // Nor does a clock module without a daylight period build one.
    DirtyTree();
    const std::unique_ptr<ObjList> plain = DeviceTree(Clock::WithoutDaylight);
    CleanTree(plain.get());
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_TRUE(Calls()[1].hasTimeZone);
    // Compared with the first call and not with a fixed number, because the local time zone
    // depends on the machine. The clock module's own offset is not used.
    EXPECT_EQ(Calls()[1].timeZoneBias, calls[0].timeZoneBias);
}

TEST_F(TreeCoordinatorTest, UnreadableClockSettingsAreReportedOncePerClockSetup)
{
    const std::string warning = "Unrecognized (Clock Module) timezone settings on METER-7";
    const auto warnings = [&] {
        size_t n = 0;
        for (const std::string& text : EntriesWithCode(log_, 500)) {
            n += text == warning ? 1 : 0;
        }
        return n;
    };
    // The setup count of 7 identifies this clock setup for the rest of the test.
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::Unreadable, 7);
    CleanTree(tree.get());
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_FALSE(Calls()[0].hasTimeZone) << "no time zone rather than a wrong one";
    EXPECT_EQ(warnings(), 1u);

    DirtyTree();
    CleanTree(tree.get());
    // The information is written again without a second warning, so the warning depends on the
    // clock setup and not on the write.
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(warnings(), 1u) << "the same clock setup";

    DirtyTree();
    // The same unreadable registers with a count of 8 pass for a new setup, which is reported once
    // more.
    const std::unique_ptr<ObjList> changed = DeviceTree(Clock::Unreadable, 8);
    CleanTree(changed.get());
    EXPECT_EQ(warnings(), 2u);
}

TEST_F(TreeCoordinatorTest, AMissingFactoryModuleIsLoggedAndTheWriteGoesOn)
{
    std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    // The feature manager still lists the factory module, so the lookup finds a handle without an
    // object.
    tree->Remove(kFactory);
    CleanTree(tree.get());
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_THAT(Calls()[0].factory, ElementsAre("<none>", "<none>", "<none>", "<none>", "<none>"));
    EXPECT_THAT(EntriesWithCode(log_, 500), ElementsAre("Factory module on node METER-7 does not exist"));
    // Stops the test before the first entry is read from an empty log.
    ASSERT_FALSE(log_.Entries().empty());
    const SystemLogEntry entry = log_.Entries()[0];
    EXPECT_EQ(entry.priority, 63);
    EXPECT_EQ(entry.computer, "RECORDPUMP");
    EXPECT_EQ(entry.target, "");
}

TEST_F(TreeCoordinatorTest, AFactoryModuleWithoutSetupListStopsTheMessage)
{
    std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    // The list itself is gone, which differs from an empty list: the handler throws before the
    // write, and the exception comes out through the node's Notify.
    static_cast<ModuleObj*>(tree->Find(kFactory))->setups.reset();
    EXPECT_THROW(CleanTree(tree.get()), QOXmsg);
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_THAT(journal_.Lines(), IsEmpty()) << "not passed on";
    EXPECT_FALSE(tree_->IsNodeInfoWritten());
}

TEST_F(TreeCoordinatorTest, ACleanTreeWritesOnceUntilTheTreeIsDirty)
{
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    CleanTree(tree.get());
    // The repeated message is still passed on to the views, but the information is not written a
    // second time.
    CleanTree(tree.get());
    EXPECT_EQ(Calls().size(), 1u);

    // Clears the request made when the coordinator was created, so that the check below sees a new
    // one.
    Node().ClearRequested();
    DirtyTree();
    EXPECT_FALSE(tree_->IsNodeInfoWritten());
    EXPECT_TRUE(Node().HasRequest()) << "the tree is fetched again";
    CleanTree(tree.get());
    EXPECT_EQ(Calls().size(), 2u);
    EXPECT_THAT(journal_.Lines(), ElementsAre(NodeManager::kCleanTree, NodeManager::kCleanTree, NodeManager::kDirtyTree,
                                              NodeManager::kCleanTree));
}

TEST_F(TreeCoordinatorTest, ACleanTreeWithoutObjectsMarksTheInformationWritten)
{
    // With no objects there is nothing to write, yet the flag is set and the views still hear the
    // message.
    CleanTree(nullptr);
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_TRUE(tree_->IsNodeInfoWritten());
    EXPECT_THAT(journal_.Lines(), ElementsAre(NodeManager::kCleanTree));
}

TEST_F(TreeCoordinatorTest, AReplacedDeviceIsAnnouncedBeforeTheCleanTree)
{
    {
        const std::lock_guard<std::mutex> hold(Script().lock);
        // A status of 2 from a successful write reports a replaced device. The lock ends with the
        // block, before the clean tree sets off the write.
        Script().status = 2;
    }
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    CleanTree(tree.get());
    // The order is part of the check: views learn of the new device before they hear of its clean
    // tree.
    EXPECT_THAT(journal_.Lines(), ElementsAre(KYRTreeCoordinator::kNodeSwapout, NodeManager::kCleanTree));
    EXPECT_TRUE(tree_->IsNodeInfoWritten());
}

TEST_F(TreeCoordinatorTest, AFailedWriteIsAnnouncedAndTriedAgainOnTheNextCleanTree)
{
    {
        const std::lock_guard<std::mutex> hold(Script().lock);
        Script().result = E_FAIL;
        Script().error = "node table is read-only";
    }
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    CleanTree(tree.get());
    // The error text follows the message name, and the clean tree is passed on in spite of the
    // failure.
    EXPECT_THAT(journal_.Lines(),
                ElementsAre(std::string(KYRTreeCoordinator::kInsertionError) + " node table is read-only",
                            NodeManager::kCleanTree));
    EXPECT_FALSE(tree_->IsNodeInfoWritten());

    {
        const std::lock_guard<std::mutex> hold(Script().lock);
        Script().result = S_OK;
    }
    // No dirty tree is needed before this second try, because a failed write leaves the flag
    // unset.
    CleanTree(tree.get());
    EXPECT_EQ(Calls().size(), 2u);
    EXPECT_TRUE(tree_->IsNodeInfoWritten());
}

TEST_F(TreeCoordinatorTest, RefreshesArePassedOnAndOtherMessagesAreNot)
{
    NodeManager::Refresh refresh(node_.Get(), kNode);
    node_->Notify(&refresh);
    PTModel::Message other(node_.Get());
    node_->Notify(&other);
    // From a model that is not the coordinator's node manager.
    const NodeManager::Reference stranger = SetupNodeManager::For("METER-8");
    NodeManager::Refresh foreign(stranger.Get(), "METER-8");
    // Called directly, as the coordinator is no view of this node. The message is of a kind that
    // is otherwise passed on, so the sender alone decides.
    tree_->ReceiveMessage(stranger.Get(), &foreign);
    EXPECT_THAT(journal_.Lines(), ElementsAre(NodeManager::kRefresh));
}

TEST_F(TreeCoordinatorTest, AfterShutdownTheNodesMessagesAreDropped)
{
    // The event is shared by the process, so it is reset right after the message, before the
    // checks and the teardown.
    KyrShutdownEvent().Set();
    const std::unique_ptr<ObjList> tree = DeviceTree(Clock::None);
    CleanTree(tree.get());
    KyrShutdownEvent().Reset();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_THAT(journal_.Lines(), IsEmpty());
}

// The coordinator must stay alive until its notification is over, even if a view drops the last
// reference in the middle of it.
TEST_F(TreeCoordinatorTest, AViewLettingGoOfTheLastReferenceWhileNotifiedIsSafe)
{
    // The view holds the only reference and drops it when it hears the clean tree.
    class Dropper : public PTView
    {
    public:
        void Update(PTModel*, PTModel::Message* message) override
        {
            if (message->Name() == NodeManager::kCleanTree) {
                tree.Reset();
            }
        }
        KYRTreeCoordinatorReference tree;
    };
    // The journal is taken off first, since this coordinator is about to be destroyed and a new
    // one takes its place.
    tree_->RemoveView(&journal_);
    Dropper dropper;
    dropper.tree = tree_;
    tree_->AddView(&dropper);
    // From here the view inside the coordinator holds the one reference that keeps it alive.
    tree_.Reset();
    CleanTree(nullptr);
    EXPECT_FALSE(dropper.tree);
    // Once the message is done the coordinator is gone from the cache and from the node's views.
    EXPECT_EQ(KYRTreeCoordinatorReference::CachedForTesting(), 0u);
    EXPECT_EQ(node_->ViewCount(), 0);
    tree_ = KYRTreeCoordinatorReference::Lookup(schema_, node_);
    tree_->AddView(&journal_);
}

TEST_F(TreeCoordinatorTest, LookupsAndReleasesFromSeveralThreadsLeaveNoCoordinator)
{
    tree_->RemoveView(&journal_);
    // With the fixture's reference gone, the count can fall to zero between rounds, so lookups
    // meet coordinators that are just being released.
    tree_.Reset();
    std::atomic<bool> mismatch{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures locals by reference, which holds because the threads are joined
        // before the test goes on.
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                KYRTreeCoordinatorReference first = KYRTreeCoordinatorReference::Lookup(schema_, node_);
                KYRTreeCoordinatorReference second = KYRTreeCoordinatorReference::Lookup(schema_, node_);
                // While `first` is held, the second lookup must find the same coordinator,
                // whatever the other three threads release. The result goes into an atomic flag
                // that is checked after the join.
                if (first != second) {
                    mismatch = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(KYRTreeCoordinatorReference::CachedForTesting(), 0u);
    // Four threads with 300 rounds each must leave no view behind on the node.
    EXPECT_EQ(node_->ViewCount(), 0);
    tree_ = KYRTreeCoordinatorReference::Lookup(schema_, node_);
    tree_->AddView(&journal_);
}

} // namespace
} // namespace frametest
