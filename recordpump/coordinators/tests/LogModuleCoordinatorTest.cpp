// The log module coordinators: what they take over of their module, the polling
// control's veto, the other nodes' trees they watch, and the configured flag.
#include <gtest/gtest.h>

#include "NodeFixture.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/picarry.h"
#include "recordpump/coordinators/EventLogControllerCoordinator.h"
#include "recordpump/coordinators/LogRegisterCoordinator.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/coordinators/RecorderCoordinator.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/ManualClock.h"
#include "tools/utils/MemoryBlob.h"

namespace nodetest
{
namespace
{

using frametest::EntriesWithCode;

// Shows the configuration's completion, which the recorder input configuration reports.
template <class Kind>
class Completing : public Kind
{
public:
    using Kind::Kind;
    // Needs this-> because the base class depends on the template parameter; an unqualified call
    // would not be looked up there.
    void Complete() { this->ConfigurationCompleted(); }
};

// Adds storage for the setup values that the tests hand to a coordinator directly, without a tree.
class LogModuleTest : public ManagerTest
{
protected:
    // The values are placed in this blob with placement new and are not deleted one by one, so
    // they may be used as long as the fixture lives.
    RegisteredMemoryBlob blob_;
};

struct SourceCase
{
    const char* name;
    std::vector<uint32_t> handles;
    // False passes a null list, which is a different case from a list with no connected input.
    bool present;
    bool expected;
};

// Found by the test library through the argument's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SourceInputsTest : public ::testing::TestWithParam<SourceCase>
{
};

// An input counts as a source if its handle is not 0 and at least three inputs follow it. In {7,
// 0, 0, 0} the 7 is at index 0, below 4 - 3 = 1, and counts. In {0, 0, 1, 2, 3} just the indexes 0
// and 1 are looked at, and both are unconnected. With three inputs there is nothing to look at.
TEST_P(SourceInputsTest, OnlyInputsBeforeTheLastThreeCount)
{
    const SourceCase& c = GetParam();
    std::vector<CompleteObjectHandle> inputs;
    for (const uint32_t handle : c.handles) {
        // The node name stays empty: whether an input is connected depends on its handle here.
        inputs.emplace_back(handle, QOString());
    }
    EXPECT_EQ(RecorderCoordinator::HasSourceInputs(c.present ? &inputs : nullptr), c.expected);
}

// The names become part of the test names, so they have to be unique and may hold letters and
// digits but no blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(Inputs, SourceInputsTest,
                         ::testing::Values(SourceCase{"Absent", {}, false, false},
                                           SourceCase{"ThreeConnected", {1, 2, 3}, true, false},
                                           SourceCase{"FourthFromLastConnected", {7, 0, 0, 0}, true, true},
                                           SourceCase{"OnlyTheLastThreeConnected", {0, 0, 1, 2, 3}, true, false},
                                           SourceCase{"SecondOfFive", {0, 9, 0, 0, 0}, true, true}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

struct SetupCase
{
    const char* name;
    uint16_t index;
    const char* text; // null: the number 500
    // The expected answer of ApplySetup: whether index and type fitted. It says nothing about
    // whether a text was a known mode.
    bool taken;
    // Depth and mode are checked in every case, so a setup that is refused must leave both at
    // their starting values, 0xFFFFFFFF and 0.
    uint32_t depth;
    uint16_t mode;
};

void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecorderSetupTest : public LogModuleTest, public ::testing::WithParamInterface<SetupCase>
{
};

// Index 1 takes a number as the depth and index 2 takes a text as the record mode. The right index
// with the wrong type is refused just like an unknown index.
TEST_P(RecorderSetupTest, TheDepthAndTheRecordModeAreTakenByIndexAndType)
{
    const SetupCase& c = GetParam();
    // No Update is run, so the settings of the tree are not read and the fields still have their
    // starting values.
    const IRefPtr<RecorderCoordinator> recorder = Recorder();
    PICType* value = nullptr;
    if (c.text == nullptr) {
        value = new (&blob_) UnsignedType(500, &blob_);
    } else {
        // Includes the terminating zero: "500" takes 4 bytes.
        const uint32_t count = uint32_t(std::strlen(c.text)) + 1;
        // The characters come from the same blob as the array made over them, so both have the
        // same lifetime.
        auto* storage = static_cast<uint8_t*>(blob_.Allocate(count));
        std::memcpy(storage, c.text, count);
        value = new (&blob_) Char08Array(count, storage, &blob_);
    }
    EXPECT_EQ(recorder->ApplySetup(c.index, *value), c.taken);
    EXPECT_EQ(recorder->GetDepth(), c.depth);
    EXPECT_EQ(recorder->GetRecordMode(), c.mode);
}

// Upper and lower case do not matter for a mode, but the hyphens do: "STOP-WHEN-FULL" gives 2,
// while "stop when full" is taken and gives 0, the same mode as before any setup. A caller can't
// tell an unknown text from the return value.
INSTANTIATE_TEST_SUITE_P(
    Setups, RecorderSetupTest,
    ::testing::Values(SetupCase{"DepthNumber", 1, nullptr, true, 500, 0},
                      SetupCase{"DepthText", 1, "500", false, 0xFFFFFFFF, 0},
                      SetupCase{"Circular", 2, "Circular", true, 0xFFFFFFFF, 1},
                      SetupCase{"StopWhenFullInCapitals", 2, "STOP-WHEN-FULL", true, 0xFFFFFFFF, 2},
                      SetupCase{"StopWhenFullWithBlanks", 2, "stop when full", true, 0xFFFFFFFF, 0},
                      SetupCase{"ModeNumber", 2, nullptr, false, 0xFFFFFFFF, 0},
                      SetupCase{"OtherIndex", 3, nullptr, false, 0xFFFFFFFF, 0}),
    [](const ::testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

TEST_F(LogModuleTest, ARecorderWithThreeInputsRecordsNothingAndReArmsThroughTheThird)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder();
    // Just the third input matters for re-arming. Its empty node name means the recorder's own
    // node, so the answer is 0x13 on METER-7.
    const std::vector<CompleteObjectHandle> three = {{0x11, ""}, {0x12, "OTHER-1"}, {0x13, ""}};
    recorder->SetInputHandles(&three);
    EXPECT_FALSE(recorder->GetHasSourceInputs());
    EXPECT_EQ(recorder->GetReArmInput(), CompleteObjectHandle(0x13, kNode)) << "the own node filled in";
    std::vector<CompleteObjectHandle> recorded;
    recorder->CollectRecordedInputs(&three, recorded);
    EXPECT_TRUE(recorded.empty());

    // Six inputs leave the indexes 0 to 2 for recording. 0x11 and 0x21 are taken, the unconnected
    // one between them is skipped, and 0x22 at index 5 falls into the last three. Unlike the
    // re-arm input, the collected handles keep an empty node name as it was given.
    const std::vector<CompleteObjectHandle> six = {{0x11, ""}, {0, ""}, {0x21, "OTHER-1"},
                                                   {0, ""},    {0, ""}, {0x22, ""}};
    recorder->CollectRecordedInputs(&six, recorded);
    EXPECT_EQ(recorded, (std::vector<CompleteObjectHandle>{{0x11, ""}, {0x21, "OTHER-1"}}));

    const std::vector<uint32_t> one = {kLog};
    recorder->SetOutputHandles(&one);
    EXPECT_EQ(recorder->GetStatusOutputHandle(), 0u);
    const std::vector<uint32_t> two = {kLog, kStatus};
    recorder->SetOutputHandles(&two);
    EXPECT_EQ(recorder->GetStatusOutputHandle(), kStatus);
}

// Follows one complete pass: an active recorder gets a tree with everything it needs, takes over
// depth, mode, inputs and outputs, turns clean and leaves a pending configuration behind. The
// log's depth is checked first to show that being active alone reads nothing.
TEST_F(LogModuleTest, ACleanTreeHandsTheModuleOverAndStartsAConfiguration)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder("\"STOP-WHEN-FULL\"");
    ASSERT_TRUE(recorder->IsActive());
    EXPECT_EQ(recorder->GetLogCoordinator()->GetDepth(), 0xFFFFFFFFu) << "not read yet";
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_FALSE(recorder->IsDirty());
    EXPECT_EQ(recorder->GetDepth(), 500u);
    EXPECT_TRUE(recorder->IsStopWhenFull());
    EXPECT_EQ(recorder->GetStatusOutputHandle(), kStatus);
    EXPECT_EQ(recorder->GetReArmInput(), CompleteObjectHandle(0x401, kNode));
    const auto pending = recorder->GetPending();
    ASSERT_TRUE(pending.Get() != nullptr);
    // The recorded source is the sole input of the configuration, with the own node's name filled
    // in; the re-arm input is not among them.
    EXPECT_EQ(pending->inputs, std::vector<CompleteObjectHandle>{CompleteObjectHandle(kSource, kNode)});

    // A configuration left pending could otherwise finish for a module that is no longer active.
    recorder->Suspend();
    EXPECT_TRUE(recorder->GetPending().Get() == nullptr) << "suspending drops the configuration under way";
}

// The veto comes before any reading or asking: the depth stays unread, no configuration starts and
// no tree request goes out. Because the recorder stays dirty, the same call with the same tree
// does the whole work once polling is allowed again.
TEST_F(LogModuleTest, APollingDisabledRecorderSkipsItsUpdate)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder();
    DisableRecorders(kNode);
    // Requests made while the recorder was set up would otherwise be taken for requests of the
    // vetoed update.
    Node().ClearRequested();
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_TRUE(recorder->IsDirty());
    EXPECT_EQ(recorder->GetDepth(), 0xFFFFFFFFu);
    EXPECT_TRUE(recorder->GetPending().Get() == nullptr);
    EXPECT_FALSE(Node().HasRequest());

    ResetPollingControlForTesting();
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_FALSE(recorder->IsDirty());
    EXPECT_EQ(recorder->GetDepth(), 500u);
}

TEST_F(LogModuleTest, MissingRequiredRegistersAreRequestedThenReportedOnce)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder();
    // One missing register is enough: the update asks for depth, mode and log together, not just
    // for the mode.
    tree.objects->Remove(kMode);
    // With a label the warning starts with "Feeder 3 [Data Log]"; without one it has just the
    // name, as in the next test.
    static_cast<KYRObj*>(tree.objects->Find(kLog))->SetLabel(new QOString("Feeder 3"));
    Node().ClearRequested();
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_EQ(Node().RequestedHandles(), (std::vector<uint32_t>{kDepth, kMode, kLog}));
    EXPECT_TRUE(EntriesWithCode(log_, 101).empty());

    // The first update had no list of requested objects, so a missing one could still arrive and
    // nothing was logged. This list says that the three were asked for; the mode is still absent
    // from the tree, so now the absence is reported. The recorder stays dirty, because it still
    // lacks a setting.
    const RequestedObjects asked = Requested({kDepth, kMode, kLog});
    recorder->Update(tree.objects.get(), &asked, nullptr);
    EXPECT_EQ(EntriesWithCode(log_, 101),
              std::vector<std::string>{"* WARNING *  Feeder 3 [Data Log] (0x200@METER-7) missing required kyrs (111). "
                                       "This may degrade Record Pump performance."});
    EXPECT_EQ(log_.Entries().back().priority, 191);
    EXPECT_TRUE(recorder->IsDirty());
}

TEST_F(LogModuleTest, ASetupThatIsNoRegisterIsWaitedForAndReportedOnceAsked)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder();
    // Adds the handle of a module to the recorder's setups. The object is then present in the tree
    // but has the wrong type, which is handled like a missing one: silence at first, a warning
    // once the handle was asked for, with 120 in the text in place of 111.
    static_cast<ModuleObj*>(tree.objects->Find(kRecorder))->setups->push_back(kController);
    frametest::AddModule(*tree.objects, kController, kManager, {}, 1, 500);
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_TRUE(recorder->IsDirty());
    EXPECT_TRUE(EntriesWithCode(log_, 101).empty());
    const RequestedObjects asked = Requested({kController});
    recorder->Update(tree.objects.get(), &asked, nullptr);
    EXPECT_EQ(EntriesWithCode(log_, 101),
              std::vector<std::string>{"* WARNING *  Data Log (0x200@METER-7) missing required kyrs (120). "
                                       "This may degrade Record Pump performance."});
}

TEST_F(LogModuleTest, AnotherNodesInsertionErrorSuspendsTheModule)
{
    // Made before the module is suspended, so that the retry's waiting time is under the test's
    // control and no real 60 seconds pass.
    testing::ManualClock clock;
    const IRefPtr<RecorderCoordinator> recorder = Recorder();
    KYRTreeCoordinator::InsertionError failed(tree_.Get(), "OTHER-1 - failed to write node info");
    // The message names OTHER-1 but arrives through the own node's tree; the recorder suspends
    // itself and its log all the same.
    recorder->ReceiveMessage(tree_.Get(), &failed);
    EXPECT_FALSE(recorder->IsActive());
    EXPECT_FALSE(recorder->GetLogCoordinator()->IsActive());
    EXPECT_EQ(EntriesWithCode(log_, 500),
              std::vector<std::string>{"OTHER-1 - failed to write node info Will retry in 60s."});
    // The second delivery must not log again or start another retry, since the first one has
    // already made the module inactive.
    recorder->ReceiveMessage(tree_.Get(), &failed);
    EXPECT_EQ(EntriesWithCode(log_, 500).size(), 1u) << "an inactive module ignores the messages";
    // Restores the module by hand while its retry may still be waiting. The test then waits until
    // a thread is blocked on the shutdown event or the retry thread has ended, so the clock is not
    // advanced before the thread has begun to wait.
    recorder->Restore();
    ASSERT_TRUE(testing::WaitUntil([] {
        return testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1 || !SuspendedCoordinatorThread::IsRunning();
    }));
    clock.Advance(1000);
}

// Walks through the life of a recorder's tie to another node's tree: attached by a refresh of that
// node, asked for liveness, passing on its dirty tree, detached, attached again and finally left
// by the destructor.
TEST_F(LogModuleTest, ForeignTreesAttachOnRefreshAndCountForNodeAlive)
{
    const NodeManager::Reference other = frametest::SetupNodeManager::For("OTHER-1");
    IRefPtr<RecorderCoordinator> recorder = Recorder();
    node_->SetCommStatus(4);
    EXPECT_TRUE(recorder->IsNodeAlive());

    NodeManager::Refresh refresh(other.Get(), "OTHER-1");
    // The refresh has no model, so the recorder goes by the node in the message when it attaches.
    recorder->ReceiveMessage(nullptr, &refresh);
    EXPECT_EQ(recorder->ForeignNodes(), std::vector<QOString>{"OTHER-1"});
    // Looks up the tree coordinator by schema and node; the view found on it shows that the
    // recorder attached to this same object.
    KYRTreeCoordinatorReference foreign = KYRTreeCoordinatorReference::Lookup(schema_, other);
    EXPECT_TRUE(foreign->HasView(recorder.Get()));
    recorder->ReceiveMessage(nullptr, &refresh);
    EXPECT_EQ(foreign->ViewCount(), 1) << "attached once";

    // The recorder is alive if its own node and each attached foreign node are. METER-7 has status
    // 4 here, but OTHER-1 has none set yet. Later 4 and 3 together count as alive, and 0 on the
    // own node ends it again.
    EXPECT_FALSE(recorder->IsNodeAlive()) << "the other node is not alive";
    other->SetCommStatus(3);
    EXPECT_TRUE(recorder->IsNodeAlive());
    EXPECT_TRUE(recorder->GetLogCoordinator()->IsNodeAlive()) << "the log asks its module";
    node_->SetCommStatus(0);
    EXPECT_FALSE(recorder->IsNodeAlive());

    // The other node's tree turns dirty: this module is read again.
    Node().ClearRequested();
    // The recorder has to be clean before the message, or the dirty flag checked afterwards would
    // prove nothing. The requests are cleared again because this update may have made some.
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    ASSERT_FALSE(recorder->IsDirty());
    Node().ClearRequested();
    NodeManager::DirtyTree dirty(other.Get());
    recorder->ReceiveMessage(foreign.Get(), &dirty);
    EXPECT_TRUE(recorder->IsDirty());
    // The request goes to the recorder's own node and names the module itself, although it was the
    // other node's tree that changed.
    EXPECT_EQ(Node().RequestedHandles(), std::vector<uint32_t>{kRecorder});

    recorder->DetachForeignTrees();
    EXPECT_FALSE(foreign->HasView(recorder.Get()));
    EXPECT_TRUE(recorder->ForeignNodes().empty());
    recorder->ReceiveMessage(nullptr, &refresh);
    ASSERT_EQ(foreign->ViewCount(), 1) << "attached again on use";

    // Destroying the coordinator leaves every foreign tree.
    manager_->RemoveModuleCoordinator(kRecorder);
    // The manager's reference has to go first. This one is then the last, and releasing it runs
    // the destructor that takes the view off the foreign tree.
    recorder.Reset();
    EXPECT_EQ(foreign->ViewCount(), 0);
}

TEST_F(LogModuleTest, MarkDirtyClearsTheConfiguredFlag)
{
    const IRefPtr<Completing<EventLogControllerCoordinator>> controller(
        new Completing<EventLogControllerCoordinator>(kController, manager_.Get(), kEventLog));
    EXPECT_FALSE(controller->IsConfigured());
    controller->Complete();
    EXPECT_TRUE(controller->IsConfigured());
    EXPECT_TRUE(controller->GetLogCoordinator()->IsConfigured()) << "the log asks its module";
    // Marking dirty withdraws the completion, so a later configuration has to complete again
    // before the module counts as configured.
    controller->MarkDirty();
    EXPECT_FALSE(controller->IsConfigured());

    // A recorder also needs connected source inputs.
    const IRefPtr<Completing<RecorderCoordinator>> recorder(
        new Completing<RecorderCoordinator>(kRecorder, manager_.Get(), kLog));
    // Completion is remembered even while there are no inputs. IsConfigured turns true as soon as
    // inputs are set, without a second completion.
    recorder->Complete();
    EXPECT_FALSE(recorder->IsConfigured());
    // Three unconnected inputs follow, because a source within the last three would not count:
    // index 0 is below 4 - 3 = 1.
    const std::vector<CompleteObjectHandle> inputs = Inputs({kSource, 0, 0, 0});
    recorder->SetInputHandles(&inputs);
    EXPECT_TRUE(recorder->IsConfigured());
}

} // namespace
} // namespace nodetest
