// The node coordinators: linking, the tree messages, restoring logs from clean trees,
// and the inputs of an input node coordinator.
#include <gtest/gtest.h>

#include <algorithm>

#include "NodeFixture.h"
#include "recordpump/coordinators/AutoNodeCoordinator.h"
#include "recordpump/coordinators/CoordinatorHooks.h"
#include "recordpump/coordinators/EventLogControllerCoordinator.h"
#include "recordpump/coordinators/InputNodeCoordinator.h"
#include "recordpump/coordinators/LogRegisterCoordinator.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/coordinators/RecorderCoordinator.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"
#include "testing/ManualClock.h"

namespace nodetest
{
namespace
{

using frametest::EntriesWithCode;

class NodeCoordinatorTest : public NodeTest
{
protected:
    // The module coordinators stay out of the way: these tests watch the node level.
    void SetUp() override
    {
        NodeTest::SetUp();
        // Without this a restored recorder would go on to its own work, and the requests and log
        // entries checked here could contain more than the node coordinator's.
        DisableRecorders(kNode);
    }

    // Builds a coordinator on the fixture's tree coordinator and registers it as a view, so posted
    // messages reach it. It is left unlinked: a test that wants trees handled calls Link itself.
    template <class Kind>
    IRefPtr<Kind> Make()
    {
        IRefPtr<Kind> made(new Kind(tree_));
        tree_->AddView(made.Get());
        return made;
    }

    // A linked auto coordinator that restored the recorder's log; nothing requested.
    IRefPtr<AutoNodeCoordinator> LinkedWithOneLog()
    {
        tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
        const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
        node->Link();
        PostClean(tree.objects.get());
        // Linking requested the whole tree, so that is cleared; what a test reads afterwards comes
        // from its own steps.
        Node().ClearRequested();
        return node;
    }

    // Reads the requested handles and clears all requests, so each call reports only what was
    // asked since the last one. A request for the whole tree is not among the handles; HasRequest
    // shows it, and must be checked before this call clears it.
    std::vector<uint32_t> Asked()
    {
        std::vector<uint32_t> asked = Node().RequestedHandles();
        Node().ClearRequested();
        return asked;
    }
};

// Covers the life of a restored log: ignored while unlinked, restored once however often the clean
// tree comes, suspended by Unlink and active again after Link. Both logs sit under the one
// manager, so two logs go with a manager count of 1.
TEST_F(NodeCoordinatorTest, TwoCleanTreesRestoreEachLogOnce)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    tree.AddController(kController, kEventLog);
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    Progress progress;

    PostClean(tree.objects.get());
    EXPECT_EQ(node->GetLogCount(), 0u) << "unlinked: the clean tree is ignored";

    Node().ClearRequested();
    node->Link();
    EXPECT_TRUE(node->IsLinked());
    EXPECT_TRUE(Node().HasRequest()) << "linking asks for the whole tree";
    EXPECT_TRUE(Asked().empty());

    PostClean(tree.objects.get());
    // The second clean tree finds both logs already restored, so each progress line still appears
    // just once.
    PostClean(tree.objects.get());
    EXPECT_EQ(node->GetLogCount(), 2u);
    EXPECT_EQ(progress.Count("0x200@METER-7: Log restored from tree."), 1u);
    EXPECT_EQ(progress.Count("0x220@METER-7: Log restored from tree."), 1u);
    EXPECT_EQ(node->ManagerCoordinatorCount(), 1u);

    const IRefPtr<LogRegisterCoordinator> log = node->FindLogRegisterCoordinator(kLog);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->IsActive()) << "restored under a linked node";
    EXPECT_NE(dynamic_cast<RecorderCoordinator*>(log->GetParent()), nullptr);
    const IRefPtr<LogRegisterCoordinator> events = node->FindLogRegisterCoordinator(kEventLog);
    ASSERT_TRUE(events);
    EXPECT_NE(dynamic_cast<EventLogControllerCoordinator*>(events->GetParent()), nullptr);
    // The request handles of the node are those of its logs; the recorder, controller and manager
    // handles are not in the set.
    std::set<uint32_t> handles;
    node->CollectRequestHandles(handles);
    EXPECT_EQ(handles, (std::set<uint32_t>{kLog, kEventLog}));

    node->Unlink();
    EXPECT_FALSE(log->IsActive()) << "unlinking suspends the chain";
    node->Link();
    EXPECT_TRUE(log->IsActive());
}

// A swapout drops log and manager coordinators together, so nothing survives that refers to the
// old tree. Because the node is linked it asks for the whole tree, not for single handles, and the
// next clean tree builds the chain anew.
TEST_F(NodeCoordinatorTest, SwapoutEmptiesBothDictionariesAndRequestsAgain)
{
    const IRefPtr<AutoNodeCoordinator> node = LinkedWithOneLog();
    ASSERT_EQ(node->GetLogCount(), 1u);

    // Starts after the first restore, so the single restored line counted at the end belongs to
    // the restore after the swapout.
    Progress progress;
    PostSwapout();
    EXPECT_EQ(node->GetLogCount(), 0u);
    EXPECT_EQ(node->ManagerCoordinatorCount(), 0u);
    EXPECT_FALSE(node->FindLogCoordinator(kLog));
    EXPECT_TRUE(Node().HasRequest()) << "the whole tree again";
    EXPECT_EQ(progress.Count("Node METER-7 swapped out. Resetting all affected log coordinators"), 1u);

    PostClean(tree.objects.get());
    EXPECT_EQ(node->GetLogCount(), 1u) << "the next clean tree restores it from scratch";
    EXPECT_EQ(progress.Count("0x200@METER-7: Log restored from tree."), 1u);
}

// The reset itself does not depend on the link, only the request does. The dirty message that
// follows must not cause a request either, which is why HasRequest is checked after both.
TEST_F(NodeCoordinatorTest, AnUnlinkedSwapoutResetsWithoutRequesting)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->Link();
    PostClean(tree.objects.get());
    node->Unlink();
    Node().ClearRequested();
    Progress progress;
    PostSwapout();
    PostDirty();
    EXPECT_EQ(node->GetLogCount(), 0u);
    EXPECT_FALSE(Node().HasRequest());
}

// Three pending handles with three fates: 0x200 is restored, 0x240 is in the tree but invalid, and
// 0x999 is in no tree. The first two have a final outcome and leave the pending set, so an invalid
// log is not kept waiting forever.
TEST_F(NodeCoordinatorTest, OutcomesRestoredAndInvalidDropPendingHandles)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    // An event log register under a recorder does not fit it.
    tree.AddRecorder(0x140, 0x240, Inputs({kSource, 0, 0, 0}), 31);
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->AddPendingHandle(kLog);
    node->AddPendingHandle(0x240);
    node->AddPendingHandle(0x999);
    node->Link();
    Progress progress;
    PostClean(tree.objects.get());

    EXPECT_EQ(node->GetLogCount(), 1u);
    EXPECT_EQ(
        progress.Count("0x240@METER-7: Log not restored. 'Input is not a Log Register'. Configuration is invalid."),
        1u);
    Uint32Set pending;
    node->CopyPendingHandles(pending);
    EXPECT_EQ(pending.Elements(), std::vector<uint32_t>{0x999}) << "only the handle no tree reached waits";
}

// Calls RestoreLogs directly, without link or message. One handle that cannot be restored must not
// keep the others from their turn: all four get an outcome, and only 0x200, the one with 85, gets
// a coordinator.
TEST_F(NodeCoordinatorTest, RestoreLogsRecordsOutcomesAndGoesOnAfterAFailure)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    tree.AddLog(0x250, 0x777, 30); // its module is not in the tree
    // A register that is no log register. It is reported with the same text as 0x270, which is not
    // in the tree at all.
    frametest::AddRegister(*tree.objects, 0x260, kRecorder, "Plain", "1");
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    Uint32Set logs;
    for (const uint32_t handle : {0x250u, kLog, 0x260u, 0x270u}) {
        logs.Insert(handle);
    }
    NodeCoordinator::Outcomes outcomes;
    Progress progress;
    node->RestoreLogs(tree.objects.get(), logs, &outcomes);

    EXPECT_EQ(outcomes, (NodeCoordinator::Outcomes{{0x250, 73}, {kLog, 85}, {0x260, 73}, {0x270, 73}}));
    EXPECT_EQ(
        progress.Count("0x250@METER-7: Log not restored. 'Recorder Module not in tree'. Configuration is invalid."),
        1u);
    EXPECT_EQ(progress.Count("0x260@METER-7: Log not restored. 'Log Register not in tree'. Configuration is invalid."),
              1u);
    EXPECT_EQ(progress.Count("0x270@METER-7: Log not restored. 'Log Register not in tree'. Configuration is invalid."),
              1u);
    EXPECT_EQ(node->GetLogCount(), 1u);
    EXPECT_FALSE(node->FindLogRegisterCoordinator(kLog)->IsActive()) << "an unlinked node's manager is inactive";
}

// One pairing of module class and log class with what CreateLogModuleCoordinator makes of it.
// Success and failure share the kind field, so the test compares one string in either case.
struct KindCase
{
    const char* name;
    uint32_t moduleClass;
    uint32_t logClass;
    const char* kind; // or the CannotRestore text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KindCase. Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogModuleKindTest : public NodeCoordinatorTest, public ::testing::WithParamInterface<KindCase>
{
};

// A valid pair gives a coordinator placed under the manager with the log's coordinator inside; a
// pair that does not fit throws CannotRestore, whose text becomes the kind. For example 516 with
// 30 gives "recorder", while 516 with 31 gives "Input is not a Log Register".
TEST_P(LogModuleKindTest, TheModuleClassChoosesTheCoordinator)
{
    const KindCase& c = GetParam();
    const IRefPtr<ManagerCoordinator> manager(new ManagerCoordinator(kManager, tree_));
    std::string kind;
    try {
        const IRefPtr<LogModuleCoordinator> made = NodeCoordinator::CreateLogModuleCoordinator(
            manager, kRecorder, c.moduleClass, kLog, c.logClass);
        EXPECT_EQ(made->GetLogCoordinator()->GetHandle(), kLog);
        EXPECT_EQ(made->GetParent(), manager.Get());
        // The first cast that matches names the kind, so a class derived from another in this
        // chain has to be tested before its base.
        kind = dynamic_cast<SystemLogControllerCoordinator*>(made.Get()) != nullptr  ? "system"
               : dynamic_cast<EventLogControllerCoordinator*>(made.Get()) != nullptr ? "events"
               : dynamic_cast<RecorderCoordinator*>(made.Get()) != nullptr           ? "recorder"
                                                                                     : "other";
    } catch (const NodeCoordinator::CannotRestore& e) {
        kind = e.Text().Data();
    }
    EXPECT_EQ(kind, c.kind);
}

// Both parts of the pair are checked: 522 is accepted with 31 and refused with 30, and 500 is
// refused for the module class although 30 suits a recorder. The case names become test names, so
// they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Classes, LogModuleKindTest,
                         ::testing::Values(KindCase{"Recorder", 516, 30, "recorder"},
                                           KindCase{"RecorderWithEventLog", 516, 31, "Input is not a Log Register"},
                                           KindCase{"EventLogController", 522, 31, "events"},
                                           KindCase{"SystemLogController", 535, 31, "system"},
                                           KindCase{"ControllerWithDataLog", 522, 30,
                                                    "Input is not an Event Log Register"},
                                           KindCase{"OtherModule", 500, 30, "Input's parent is unexpected class"}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// The same missing manager is treated in two ways. If the tree came without having been asked for
// it, the manager is requested; if it was asked for and still did not come, it is reported with
// code 301 and not requested again, which would otherwise repeat with each tree.
TEST_F(NodeCoordinatorTest, AManagerAskedForAndNotDeliveredIsReportedNotRequested)
{
    const IRefPtr<AutoNodeCoordinator> node = LinkedWithOneLog();
    ASSERT_EQ(node->GetLogCount(), 1u);

    // The manager's branch is not sent; the feature manager still lists it.
    for (const uint32_t handle : {kManager, kRecorder, kLog, kStatus}) {
        tree.objects->Remove(handle);
    }
    PostClean(tree.objects.get());
    EXPECT_EQ(Asked(), std::vector<uint32_t>{kManager}) << "neither received nor asked for: requested";
    EXPECT_EQ(node->GetLogCount(), 1u) << "a log neither in the tree nor asked for stays";

    // The second argument of PostClean names the handles that were requested for this tree; it is
    // the only difference from the post before.
    const RequestedObjects asked = Requested({kManager});
    PostClean(tree.objects.get(), &asked);
    EXPECT_TRUE(Asked().empty());
    EXPECT_EQ(EntriesWithCode(log_, 301), std::vector<std::string>{"Manager 0x10@METER-7 does not exist."});
}

// The feature manager is where the walk starts to find managers, so without it there is nothing
// further to ask for. Once it was asked for and did not arrive, the walk makes no new request.
TEST_F(NodeCoordinatorTest, TheWalkAsksForAMissingFeatureManagerOnce)
{
    tree.objects->Remove(kFeatures);
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->Link();
    Node().ClearRequested();
    PostClean(tree.objects.get());
    EXPECT_EQ(Asked(), std::vector<uint32_t>{kFeatures});
    const RequestedObjects asked = Requested({kFeatures});
    PostClean(tree.objects.get(), &asked);
    EXPECT_FALSE(Node().HasRequest());
}

// A recorder counts as having sources only through inputs before the last three. With {kSource, 0,
// 0, 0} input 0 qualifies; with {0, kSource, 0, 0} the connected one is too late; with three
// inputs none qualifies. The controller is taken without any inputs.
TEST_F(NodeCoordinatorTest, TheWalkTakesRecordersWithSourcesAndEveryController)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    tree.AddRecorder(0x140, 0x240, Inputs({0, kSource, 0, 0})); // its connected input is among the last three
    tree.AddRecorder(0x150, 0x250, Inputs({kSource, 0, 0}));
    tree.AddController(kController, kEventLog);
    tree.manager->setups->push_back(0x160); // not sent: asked for
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->Link();
    Node().ClearRequested();
    PostClean(tree.objects.get());
    std::set<uint32_t> handles;
    node->CollectRequestHandles(handles);
    EXPECT_EQ(handles, (std::set<uint32_t>{kLog, kEventLog}));
    const std::vector<uint32_t> asked = Asked();
    // Other handles may be requested too, so this only looks for 0x160 among them.
    EXPECT_NE(std::find(asked.begin(), asked.end(), 0x160u), asked.end());

    // The recorder loses its sources: its log is still in the tree but no longer reached.
    static_cast<ModuleObj*>(tree.objects->Find(kRecorder))->inputs->front().handle = 0;
    PostClean(tree.objects.get());
    EXPECT_EQ(node->GetLogCount(), 1u);
    EXPECT_FALSE(node->FindLogCoordinator(kLog));
}

// A manager coordinator lives as long as one of its logs does. Removing 0x200 leaves 0x220 under
// it; removing that too takes the manager along.
TEST_F(NodeCoordinatorTest, RemovingTheLastLogOfAManagerDropsTheManager)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    tree.AddController(kController, kEventLog);
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->Link();
    PostClean(tree.objects.get());
    ASSERT_EQ(node->GetLogCount(), 2u);
    node->RemoveLogCoordinator(kLog);
    EXPECT_EQ(node->ManagerCoordinatorCount(), 1u) << "one of two removed: the manager stays";
    node->RemoveLogCoordinator(kEventLog);
    EXPECT_EQ(node->ManagerCoordinatorCount(), 0u);
    EXPECT_EQ(node->GetLogCount(), 0u);
}

// The database is named without its credentials: an empty one says no more than a table.
TEST_F(NodeCoordinatorTest, AnInsertionErrorNamesTheDataSourceWithoutItsCredentials)
{
    const struct
    {
        const char* dataSource;
        const char* said;
    } cases[] = {
        {"Data Source=data/empty.db", "\"Data Source=data/empty.db\""},
        {"Data Source=data/empty.db; User Id=SecretA1; Password=SecretB2", "\"Data Source=data/empty.db\""},
    };
    // Time stands still unless a test advances it, so the retry after 60 s cannot come due inside
    // the loop.
    testing::ManualClock clock;
    for (const auto& c : cases) {
        log_.Clear();
        const IRefPtr<LogSchemaReference> schema = LogSchemaReference::Lookup(c.dataSource);
        // Hides the fixture's tree on purpose of scope: each case has its own tree coordinator for
        // its data source, and the error is sent to that one rather than through Post.
        KYRTreeCoordinatorReference tree = KYRTreeCoordinatorReference::Lookup(schema, node_);
        const IRefPtr<AutoNodeCoordinator> node(new AutoNodeCoordinator(tree));
        tree->AddView(node.Get());
        node->Link();
        KYRTreeCoordinator::InsertionError message(tree.Get(), "no such table: LAM_NodeInfo");
        static_cast<PTModel*>(tree.Get())->Notify(&message);
        const std::vector<std::string> said = EntriesWithCode(log_, 500);
        ASSERT_EQ(said.size(), 1u) << c.dataSource;
        EXPECT_EQ(said[0], std::string("METER-7 - failed to write node info to database ") + c.said +
                               " because 'no such table: LAM_NodeInfo'. Will retry in 60s.");
        EXPECT_EQ(said[0].find("Secret"), std::string::npos);
        // Linking withdraws the pending retry, and removing the view detaches the node, so neither
        // reaches into the next case.
        node->Link();
        tree->RemoveView(node.Get());
    }
}

// An insertion error suspends only a linked coordinator: it is unlinked, reported with code 500
// and queued for a retry. A Link by the caller before the retry takes it out of the queue.
TEST_F(NodeCoordinatorTest, AnInsertionErrorUnlinksAndWaitsForItsRetry)
{
    testing::ManualClock clock;
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    {
        KYRTreeCoordinator::InsertionError message(tree_.Get(), "disk full");
        Post(message);
    }
    EXPECT_TRUE(EntriesWithCode(log_, 500).empty()) << "an unlinked coordinator is not suspended";

    node->Link();
    KYRTreeCoordinator::InsertionError message(tree_.Get(), "disk full");
    Post(message);
    EXPECT_FALSE(node->IsLinked());
    EXPECT_TRUE(SuspendedCoordinatorThread::IsWaiting(*node));
    EXPECT_EQ(EntriesWithCode(log_, 500),
              std::vector<std::string>{
                  "METER-7 - failed to write node info to database \"Data Source=data/frame.db\" because 'disk full'. "
                  "Will retry in 60s."});

    node->Link();
    EXPECT_FALSE(SuspendedCoordinatorThread::IsWaiting(*node)) << "linking by hand withdraws it";
    // The thread's next pass finds nothing waiting and ends.
    ASSERT_TRUE(testing::WaitUntil([] {
        return testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1 || !SuspendedCoordinatorThread::IsRunning();
    }));
    clock.Advance(1000);
    EXPECT_TRUE(testing::WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));
}

// Steps through the minute one second at a time, 60 advances of 1000 ms, and checks before each
// that the node is still unlinked. Waiting for the thread to block first keeps clock and thread in
// step.
TEST_F(NodeCoordinatorTest, ASuspendedCoordinatorIsLinkedAgainAMinuteLater)
{
    testing::ManualClock clock;
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->Link();
    node->SuspendFor("write failed");
    EXPECT_FALSE(node->IsLinked());
    Node().ClearRequested();
    for (int second = 0; second < 60 && !node->IsLinked(); ++second) {
        ASSERT_TRUE(testing::WaitUntil([] {
            return testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1 ||
                   !SuspendedCoordinatorThread::IsRunning();
        }));
        EXPECT_FALSE(node->IsLinked()) << "not before 60 s";
        clock.Advance(1000);
    }
    // The thread does the linking after the last advance, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(testing::WaitUntil([&] { return node->IsLinked(); }));
    EXPECT_TRUE(Node().HasRequest()) << "linked again, it asks for the tree";
    EXPECT_FALSE(SuspendedCoordinatorThread::IsWaiting(*node));
}

// Dirty affects the two levels differently: the manager is only marked, since its description may
// be outdated, while the log's handle is requested. The log coordinator is not dropped, as it
// would be on a swapout.
TEST_F(NodeCoordinatorTest, ADirtyTreeMarksTheManagersDirtyAndRequestsTheLogs)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    const IRefPtr<AutoNodeCoordinator> node = Make<AutoNodeCoordinator>();
    node->Link();
    PostClean(tree.objects.get());
    const IRefPtr<ManagerCoordinator> manager = node->GetManagerCoordinator(kManager);
    ASSERT_FALSE(manager->IsDirty()) << "its description was taken over";
    Node().ClearRequested();
    PostDirty();
    EXPECT_TRUE(manager->IsDirty());
    EXPECT_EQ(Asked(), std::vector<uint32_t>{kLog});
}

// A refresh works through the pending set and empties it, requesting both handles. The log that
// has a coordinator is also made active again; 0x999 has none and is only requested.
TEST_F(NodeCoordinatorTest, ARefreshAsksForThePendingLogsAndRestoresThoseItHas)
{
    const IRefPtr<AutoNodeCoordinator> node = LinkedWithOneLog();
    const IRefPtr<LogRegisterCoordinator> log = node->FindLogRegisterCoordinator(kLog);
    // Suspended by hand so that the refresh has something to undo; otherwise IsActive would hold
    // before it.
    log->Suspend();
    node->AddPendingHandle(kLog);
    node->AddPendingHandle(0x999);
    PostRefresh();
    EXPECT_TRUE(log->IsActive());
    EXPECT_EQ(node->PendingHandleCount(), 0u);
    EXPECT_EQ(Asked(), (std::vector<uint32_t>{kLog, 0x999}));

    node->Unlink();
    node->AddPendingHandle(kLog);
    PostRefresh();
    EXPECT_EQ(node->PendingHandleCount(), 1u) << "an unlinked coordinator ignores refreshes";
}

// The installed hooks are global, so the test saves them first and puts them back last. The checks
// between are EXPECT, not ASSERT, so a failed one does not skip the restore.
TEST_F(NodeCoordinatorTest, TheHooksMakeBothKindsOnTheSharedTreeCoordinator)
{
    const LAM::CoordinatorHooks saved = LAM::InstalledCoordinatorHooks();
    InstallCoordinatorHooks();
    const IRefPtr<LAM::ITreeCoordinator> tree(tree_.Get());
    const IRefPtr<LAM::INodeCoordinator> automatic = LAM::MakeNodeCoordinator(true, 7, tree);
    const IRefPtr<LAM::INodeCoordinator> inputs = LAM::MakeNodeCoordinator(false, 7, tree);
    EXPECT_TRUE(automatic->IsAuto());
    EXPECT_FALSE(inputs->IsAuto());
    EXPECT_EQ(inputs->TreeCoordinator().Get(), tree.Get());
    // Implements the interface but is not the tree coordinator these node coordinators work on, so
    // the factory refuses it with a QOXmsg.
    const IRefPtr<LAM::ITreeCoordinator> foreign(new testing::RecordingTreeCoordinator(node_));
    EXPECT_THROW(LAM::MakeNodeCoordinator(true, 7, foreign), QOXmsg);
    LAM::SetCoordinatorHooks(saved);
}

class InputNodeCoordinatorTest : public NodeCoordinatorTest
{
protected:
    // Sorted, because the order in which the set hands out its elements is not something the tests
    // rely on.
    static std::vector<uint32_t> InputsOf(InputNodeCoordinator& node)
    {
        Uint32Set inputs;
        node.CopyInputs(inputs);
        std::vector<uint32_t> handles = inputs.Elements();
        std::sort(handles.begin(), handles.end());
        return handles;
    }
};

// An input is in one place at a time: pending, then among the inputs, then held by a log
// coordinator, and back among the inputs when the log is destroyed. GetLogCount stays 1 from
// AddInput until RemoveInput.
TEST_F(InputNodeCoordinatorTest, AnInputGoesFromPendingThroughRestoredToDestroyed)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    const IRefPtr<InputNodeCoordinator> node = Make<InputNodeCoordinator>();
    // The duplicate and the zero handle are dropped, so three calls leave one pending handle.
    node->AddInput(kLog);
    node->AddInput(kLog);
    node->AddInput(0);
    EXPECT_EQ(node->PendingHandleCount(), 1u);
    EXPECT_EQ(node->GetLogCount(), 1u);

    Node().ClearRequested();
    // Moves the pending handle to the inputs before linking, so that Link finds it there and
    // requests it. Unlike the auto coordinator this one asks for its handles.
    node->AdoptPendingInputs();
    node->Link();
    EXPECT_EQ(node->PendingHandleCount(), 0u);
    EXPECT_EQ(InputsOf(*node), std::vector<uint32_t>{kLog});
    EXPECT_EQ(Asked(), std::vector<uint32_t>{kLog}) << "linking asks for the inputs";

    Progress progress;
    const RequestedObjects asked = Requested({kLog});
    PostClean(tree.objects.get(), &asked);
    EXPECT_TRUE(InputsOf(*node).empty());
    EXPECT_TRUE(node->FindLogCoordinator(kLog));
    EXPECT_EQ(node->GetLogCount(), 1u);
    EXPECT_EQ(progress.Count("0x200@METER-7: Log restored from tree."), 1u);

    node->AddInput(kLog);
    EXPECT_EQ(node->PendingHandleCount(), 0u) << "an input with a log coordinator changes nothing";

    // An asked-for log missing from the tree is destroyed if it had a coordinator, and returns to
    // the inputs. The next tree without it finds no coordinator, so it says "does not exist"
    // instead.
    tree.Reset();
    PostClean(tree.objects.get(), &asked);
    EXPECT_FALSE(node->FindLogCoordinator(kLog));
    EXPECT_EQ(InputsOf(*node), std::vector<uint32_t>{kLog});
    EXPECT_EQ(progress.Count("0x200@METER-7 has been destroyed."), 1u);
    PostClean(tree.objects.get(), &asked);
    EXPECT_EQ(progress.Count("0x200@METER-7 does not exist."), 1u);

    node->RemoveInput(kLog);
    EXPECT_EQ(node->GetLogCount(), 0u);
}

// An input added after linking is not requested until the refresh, which also moves it from
// pending to the inputs.
TEST_F(InputNodeCoordinatorTest, ARefreshRequestsThePendingInputs)
{
    const IRefPtr<InputNodeCoordinator> node = Make<InputNodeCoordinator>();
    node->Link();
    Node().ClearRequested();
    node->AddInput(kLog);
    PostRefresh();
    EXPECT_EQ(Asked(), std::vector<uint32_t>{kLog});
    EXPECT_EQ(InputsOf(*node), std::vector<uint32_t>{kLog});
    EXPECT_EQ(node->PendingHandleCount(), 0u);
}

// Where the auto coordinator forgets its logs on a swapout, this one keeps the handles: they were
// given by a caller and no walk of the tree would find them again. Both go back to the inputs, are
// requested, and are restored by the next tree.
TEST_F(InputNodeCoordinatorTest, ASwapoutReturnsEveryLogToTheInputs)
{
    tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0}));
    tree.AddController(kController, kEventLog);
    const IRefPtr<InputNodeCoordinator> node = Make<InputNodeCoordinator>();
    node->AddInput(kLog);
    node->AddInput(kEventLog);
    node->AdoptPendingInputs();
    node->Link();
    const RequestedObjects asked = Requested({kLog, kEventLog});
    PostClean(tree.objects.get(), &asked);
    ASSERT_TRUE(InputsOf(*node).empty());
    Node().ClearRequested();

    Progress progress;
    PostSwapout();
    EXPECT_EQ(InputsOf(*node), (std::vector<uint32_t>{kLog, kEventLog}));
    EXPECT_EQ(Asked(), (std::vector<uint32_t>{kLog, kEventLog}));
    PostClean(tree.objects.get(), &asked);
    EXPECT_EQ(node->GetLogCount(), 2u);
    EXPECT_TRUE(InputsOf(*node).empty());
}

} // namespace
} // namespace nodetest
