// Object coordinators: references shared with the parents, the active flag and the
// node lock, suspension with its retry, the register and module lookups, and the
// manager coordinator's pass over its modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "FrameFixture.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/coordinators/RegisterCoordinator.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"

namespace frametest
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handle of the manager coordinator that each test builds. Tree objects belong to it when they
// give 9 as their parent, and 9 is the number its own lookup error shows.
constexpr uint32_t kManager = 9;

// Number of test modules and registers now in existence. Constructors raise it and destructors
// lower it, so a test can tell a coordinator that was destroyed from one that merely lost a
// reference.
std::atomic<int> g_alive{0};
// Points at the running fixture's calls_ between SetUp and TearDown, and is null otherwise, in
// which case Call drops what it is given.
std::vector<std::string>* g_calls = nullptr;

void Call(const std::string& call)
{
    if (g_calls != nullptr) {
        g_calls->push_back(call);
    }
}

// Stands in for a real module and records what the manager does to it. Its Update replaces the
// inherited one and leaves the dirty flag alone, so a module stays dirty until the test calls
// MarkClean.
class TestModule : public ModuleCoordinator
{
public:
    TestModule(uint32_t handle, KYRCoordinator* parent) : ModuleCoordinator(handle, parent) { ++g_alive; }
    ~TestModule() override { --g_alive; }
    void Update(const ObjList*, const RequestedObjects*, const RequestedObjects*) override
    {
        // The flag is read at the moment of the update, so "Update 10 dirty" proves that the
        // marking came before this call and not after it.
        Call("Update " + std::to_string(GetHandle()) + (IsDirty() ? " dirty" : ""));
        if (onUpdate) {
            onUpdate();
        }
    }
    // Records the call and then passes it on. Without the base call the flag would never be set,
    // and the " dirty" suffix in Update would not appear.
    void MarkDirty() override
    {
        Call("MarkDirty " + std::to_string(GetHandle()));
        ModuleCoordinator::MarkDirty();
    }
    // Optional hook run at the end of Update, while the manager is still in its pass over the
    // modules. It lets a test change the manager's state from inside that pass.
    std::function<void()> onUpdate;
};

// Records only the registers that reach ApplyRegister. The inherited Update does the lookup first,
// so a register that fails it leaves no "Apply" entry.
class TestRegister : public RegisterCoordinator
{
public:
    TestRegister(uint32_t handle, KYRCoordinator* parent) : RegisterCoordinator(handle, parent) { ++g_alive; }
    ~TestRegister() override { --g_alive; }
    void ApplyRegister(const RegisterObj* description) override
    {
        Call("Apply " + std::to_string(description->handle));
    }
};

class ObjectCoordinatorTest : public FrameTest
{
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        g_calls = &calls_;
        manager_ = new ManagerCoordinator(kManager, tree_);
    }
    // The order matters. Releasing the manager destroys the modules it still holds, and only then
    // can the count be expected to be zero. References local to the test body are gone by this
    // time, so a count above zero means that something else still holds a coordinator.
    void TearDown() override
    {
        manager_.Reset();
        g_calls = nullptr;
        EXPECT_EQ(g_alive, 0);
        FrameTest::TearDown();
    }

    // Makes a module below the manager and registers it there. The module then has two references,
    // the returned one and the manager's; a caller that ignores the result leaves just the
    // manager's.
    IRefPtr<TestModule> AddModuleCoordinator(uint32_t handle)
    {
        IRefPtr<TestModule> module(new TestModule(handle, manager_.Get()));
        manager_->AddModuleCoordinator(module);
        return module;
    }

    IRefPtr<ManagerCoordinator> manager_;
    std::vector<std::string> calls_;
};

// A reference to a coordinator is counted on its parents too. The manager's 3 is its own reference
// plus one passed up from the module and one from the register. Dropping the module's takes it to
// 2, dropping the register's to 1.
TEST_F(ObjectCoordinatorTest, AReferenceCountsOnEveryAncestorAndTheLastReleaseLetsThemGo)
{
    // The plain pointer adds no reference, so the counts below are not disturbed by looking at
    // them.
    ManagerCoordinator* manager = manager_.Get();
    IRefPtr<TestModule> module(new TestModule(10, manager));
    IRefPtr<TestRegister> reg(new TestRegister(11, module.Get()));
    EXPECT_EQ(manager->RefCount(), 3u) << "the test's, the module's and the register's";
    EXPECT_EQ(module->RefCount(), 2u);
    EXPECT_EQ(reg->GetParent(), module.Get());
    EXPECT_EQ(reg->GetTreeCoordinator(), tree_.Get()) << "found through the parents";

    module.Reset();
    EXPECT_EQ(g_alive, 2) << "the register keeps its module";
    EXPECT_EQ(manager->RefCount(), 2u);
    reg.Reset();
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(manager->RefCount(), 1u);
}

// The manager's reference to a module is the exception to counting on the parents: the module
// shows 2, but once the test lets go the manager shows 1. If that hold were counted upwards,
// manager and module would keep each other alive for good.
TEST_F(ObjectCoordinatorTest, TheManagersOwnHoldOnItsModulesDoesNotKeepItAlive)
{
    IRefPtr<TestModule> module = AddModuleCoordinator(10);
    EXPECT_EQ(module->RefCount(), 2u);
    module.Reset();
    EXPECT_EQ(manager_->RefCount(), 1u);
    EXPECT_EQ(g_alive, 1);
    ASSERT_TRUE(manager_->FindModuleCoordinator(10));
    EXPECT_EQ(manager_->GetModuleCount(), 1u);

    manager_.Reset();
    EXPECT_EQ(g_alive, 0) << "the manager's destruction released its module";
}

TEST_F(ObjectCoordinatorTest, ModuleCoordinatorsAreAddedReplacedAndRemovedByHandle)
{
    const IRefPtr<TestModule> first = AddModuleCoordinator(10);
    // A second coordinator with the same handle takes the first one's place. The manager drops its
    // reference to the first, which leaves only the test's.
    const IRefPtr<TestModule> second = AddModuleCoordinator(10);
    EXPECT_EQ(manager_->FindModuleCoordinator(10), IRefPtr<ModuleCoordinator>(second.Get()));
    EXPECT_EQ(first->RefCount(), 1u) << "replaced";
    AddModuleCoordinator(12);
    EXPECT_THAT(manager_->GetModuleHandles(), ElementsAre(10u, 12u));

    manager_->RemoveModuleCoordinator(10);
    // Removing a handle that the manager does not have is harmless and leaves the other modules in
    // place.
    manager_->RemoveModuleCoordinator(99);
    EXPECT_FALSE(manager_->FindModuleCoordinator(10));
    EXPECT_EQ(manager_->GetModuleCount(), 1u);
    EXPECT_EQ(second->RefCount(), 1u);
}

TEST_F(ObjectCoordinatorTest, EveryCoordinatorOfTheNodeSharesTheNodeManagersLock)
{
    const IRefPtr<TestModule> module = AddModuleCoordinator(10);
    const IRefPtr<TestRegister> reg(new TestRegister(11, module.Get()));
    // Addresses are compared because it must be the very same lock object, found by the manager
    // directly and by the register through its parents.
    EXPECT_EQ(&manager_->GetLock(), &node_->FieldLock());
    EXPECT_EQ(&reg->GetLock(), &node_->FieldLock());
    EXPECT_EQ(reg->GetNodeName(), kNode);
    EXPECT_EQ(reg->GetCompleteHandle(), CompleteObjectHandle(11, kNode));
    EXPECT_EQ(reg->GetLogSchema(), schema_);
}

TEST_F(ObjectCoordinatorTest, SuspendingOrRestoringAManagerDoesTheSameToItsModules)
{
    const IRefPtr<TestModule> first = AddModuleCoordinator(10);
    const IRefPtr<TestModule> second = AddModuleCoordinator(12);
    // New coordinators start inactive, so anything that needs an active one has to call Restore
    // first. Restoring the manager is enough for the modules already added to it.
    EXPECT_FALSE(manager_->IsActive()) << "made inactive";
    EXPECT_FALSE(first->IsActive());

    manager_->Restore();
    EXPECT_TRUE(manager_->IsActive());
    EXPECT_TRUE(first->IsActive());
    EXPECT_TRUE(second->IsActive());
    manager_->Suspend();
    EXPECT_FALSE(manager_->IsActive());
    EXPECT_FALSE(first->IsActive());
    EXPECT_FALSE(second->IsActive());
}

// One communication status and whether the node counts as alive with it. Of the values tried, 3
// and 4 do; their neighbours 2 and 5 do not.
struct AliveCase
{
    uint16_t status;
    bool alive;
};

class NodeAliveTest : public ObjectCoordinatorTest, public ::testing::WithParamInterface<AliveCase>
{
};

TEST_P(NodeAliveTest, TheNodeIsAliveWhenLateOrAlive)
{
    const IRefPtr<TestModule> module = AddModuleCoordinator(10);
    const IRefPtr<TestRegister> reg(new TestRegister(11, module.Get()));
    // The status is set after the coordinators exist, so the answers below must follow the node's
    // present status and not one noted at construction.
    node_->SetCommStatus(GetParam().status);
    EXPECT_EQ(manager_->IsNodeAlive(), GetParam().alive);
    EXPECT_EQ(reg->IsNodeAlive(), GetParam().alive) << "the register asks its parent";
    EXPECT_TRUE(reg->IsConfigured());
}

INSTANTIATE_TEST_SUITE_P(CommStatus, NodeAliveTest,
                         ::testing::Values(AliveCase{0, false}, AliveCase{2, false}, AliveCase{3, true},
                                           AliveCase{4, true}, AliveCase{5, false}),
                         [](const ::testing::TestParamInfo<AliveCase>& info) {
                             // The status goes into the test name, so two cases with the same
                             // status would clash.
                             return "Status" + std::to_string(info.param.status);
                         });

// Lookups of the coordinator's own object in a tree.
struct LookupCase
{
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    uint32_t handle;
    // Chooses the lookup: FindModule on a coordinator below the manager, or FindRegister on one
    // below module 10.
    bool asModule;
    // The whole expected text. The object's handle is printed in decimal but the parents in
    // hexadecimal, so parent 10 appears as 0xa and 99 as 0x63.
    const char* text;
};

class LookupTest : public ObjectCoordinatorTest, public ::testing::WithParamInterface<LookupCase>
{
};

TEST_P(LookupTest, AMissingOrWrongObjectRaisesTheDefinitionError)
{
    // Each object serves a case: 10 is a module and so no register, 12 has a parent other than the
    // coordinator's module 10, and 14 is a register and so no module. Handles 13 and 4933 are left
    // out on purpose to be absent.
    ObjList tree;
    AddManager(tree, kManager, 2, {10});
    AddModule(tree, 10, kManager, {});
    AddRegister(tree, 11, 10, "Good", "1");
    AddRegister(tree, 12, 99, "Moved", "1");
    AddRegister(tree, 14, kManager, "Not a module", "1");

    const IRefPtr<TestModule> module = AddModuleCoordinator(10);
    try {
        if (GetParam().asModule) {
            IRefPtr<TestModule> other(new TestModule(GetParam().handle, manager_.Get()));
            other->FindModule(&tree);
        } else {
            IRefPtr<TestRegister> reg(new TestRegister(GetParam().handle, module.Get()));
            reg->FindRegister(&tree);
        }
        // Reached only when the lookup returns normally, which would otherwise let the test pass
        // without checking any text.
        FAIL() << "no exception";
    } catch (const KYRCoordinator::DefnException& e) {
        EXPECT_EQ(e.Text(), GetParam().text);
    }
}

// In the NotARegister case object 10 has parent 9 while the coordinator's parent is 10, so both
// checks would fail. The expected text shows that the type is checked before the parent.
INSTANTIATE_TEST_SUITE_P(Texts, LookupTest,
                         ::testing::Values(LookupCase{"AbsentObject", 4933, false, "4933 is not in tree."},
                                           LookupCase{"NotARegister", 10, false, "10 is not a register in tree."},
                                           LookupCase{"ParentMoved", 12, false,
                                                      "12's parent is inconsistent.  Was 0xa. Is now 0x63"},
                                           LookupCase{"AbsentModule", 13, true, "13 is not in tree."},
                                           LookupCase{"NotAModule", 14, true, "14 is not a module in tree."}),
                         [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// Update catches the definition error that FindRegister would raise and logs it, so a bad register
// does not throw into the caller. The parent 98 shows as 0x62 in the text.
TEST_F(ObjectCoordinatorTest, ARegisterUpdateAppliesItsRegisterOrLogsWhyNot)
{
    ObjList tree;
    AddModule(tree, 10, kManager, {});
    AddRegister(tree, 11, 10, "Good", "1");
    AddRegister(tree, 12, 98, "Moved", "1");
    const IRefPtr<TestModule> module = AddModuleCoordinator(10);
    const IRefPtr<TestRegister> good(new TestRegister(11, module.Get()));
    const IRefPtr<TestRegister> moved(new TestRegister(12, module.Get()));

    good->Update(&tree, nullptr, nullptr);
    moved->Update(&tree, nullptr, nullptr);
    moved->Update(&tree, nullptr, nullptr);
    EXPECT_THAT(calls_, ElementsAre("Apply 11"));
    const std::vector<SystemLogEntry> entries = log_.Entries();
    ASSERT_EQ(entries.size(), 2u) << "reported on every update";
    EXPECT_EQ(entries[0].priority, 255);
    EXPECT_EQ(entries[0].eventCode, 100);
    EXPECT_EQ(entries[0].computer, "Unknown");
    // Only the beginning is compared, since the source file and what follows it in the text depend
    // on the build.
    EXPECT_EQ(entries[0].text.rfind("Caught: '12's parent is inconsistent.  Was 0xa. Is now 0x62' file ", 0), 0u)
        << entries[0].text;
}

TEST_F(ObjectCoordinatorTest, SuspendingForAReasonRetriesSixtySecondsLater)
{
    testing::ManualClock clock;
    const IRefPtr<TestModule> module = AddModuleCoordinator(10);

    // The module has not been restored yet, so SuspendFor neither logs nor queues a retry.
    module->SuspendFor("Inactive already.");
    EXPECT_THAT(log_.Entries(), IsEmpty()) << "an inactive coordinator is left alone";
    EXPECT_FALSE(SuspendedCoordinatorThread::IsWaiting(*module));

    manager_->Restore();
    module->SuspendFor("METER-7 - records could not be inserted.");
    EXPECT_FALSE(module->IsActive());
    EXPECT_TRUE(manager_->IsActive()) << "only the coordinator itself";
    ASSERT_EQ(log_.Entries().size(), 1u);
    EXPECT_EQ(log_.Entries()[0].text, "METER-7 - records could not be inserted. Will retry in 60s.");
    EXPECT_TRUE(SuspendedCoordinatorThread::IsWaiting(*module));
    // The three are the test's reference, the manager's and the retry set's. The last one keeps a
    // waiting coordinator in existence until it is retried or withdrawn.
    EXPECT_EQ(module->RefCount(), 3u) << "the retry set holds it";

    // Walks the manual clock through the delay. The module is checked with 0 to 59 seconds gone,
    // and the sixtieth advance brings the total to 60000 ms, when the retry is due.
    for (int second = 0; second < 60; ++second) {
        // The clock moves only once a thread is blocked on the shutdown event, which keeps the
        // retry thread's passes in step with the seconds. The second condition ends the wait if
        // that thread has already finished.
        ASSERT_TRUE(testing::WaitUntil([] {
            return testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1 ||
                   !SuspendedCoordinatorThread::IsRunning();
        }));
        EXPECT_FALSE(module->IsActive()) << "at second " << second;
        clock.Advance(1000);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return module->IsActive(); }));
    // The thread must have ended before the count is read, as the retry may still hold its
    // reference just after the module turns active.
    ASSERT_TRUE(testing::WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));
    EXPECT_EQ(module->RefCount(), 2u);
}

TEST_F(ObjectCoordinatorTest, RestoringByHandWithdrawsAWaitingCoordinator)
{
    testing::ManualClock clock;
    const IRefPtr<TestModule> module = AddModuleCoordinator(10);
    manager_->Restore();
    module->SuspendFor("Write failed.");
    ASSERT_TRUE(SuspendedCoordinatorThread::IsWaiting(*module));

    // Suspending the manager reaches the module, which is already inactive but still waiting. It
    // has to leave the retry set, or the retry would later restart a module that was suspended
    // deliberately.
    manager_->Suspend();
    EXPECT_FALSE(SuspendedCoordinatorThread::IsWaiting(*module)) << "suspension withdraws it too";
    module->Restore();
    module->SuspendFor("Write failed again.");
    module->Restore();
    EXPECT_FALSE(SuspendedCoordinatorThread::IsWaiting(*module));
    EXPECT_EQ(module->RefCount(), 2u);
    // Nothing waits: the thread ends in its next pass.
    ASSERT_TRUE(testing::WaitUntil([&] {
        if (!SuspendedCoordinatorThread::IsRunning()) {
            return true;
        }
        // This condition also drives the clock: whenever the thread is found asleep it gets one
        // more second, and returning false makes WaitUntil look again.
        if (testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1) {
            clock.Advance(1000);
        }
        return false;
    }));
}

class ManagerUpdateTest : public ObjectCoordinatorTest
{
protected:
    void SetUp() override
    {
        ObjectCoordinatorTest::SetUp();
        AddManager(tree_objects_, kManager, 2, {10, 12, 14}, 5);
        // An inactive manager ignores Update, so each test in this group needs it restored first.
        manager_->Restore();
        // The test reads the requests the update leaves.
        Node().ClearRequested();
    }
    std::vector<uint32_t> Requested() { return Node().RequestedHandles(); }

    // Starts with just the manager, whose setups name 10, 12 and 14 and whose setup count is 5.
    // Tests add the module objects that the update is meant to find.
    ObjList tree_objects_;
};

TEST_F(ManagerUpdateTest, ModulesTheTreeLacksAreRequestedTogether)
{
    AddModuleCoordinator(10);
    AddModuleCoordinator(12);
    AddModuleCoordinator(14);
    // No request set is passed, so the absent modules count as not yet asked for: they are
    // requested and nothing is logged. They are marked dirty but not updated, as there is no
    // object to update from.
    manager_->Update(&tree_objects_, nullptr, nullptr);
    EXPECT_THAT(Requested(), ElementsAre(10u, 12u, 14u));
    EXPECT_THAT(log_.Entries(), IsEmpty());
    EXPECT_THAT(calls_, ElementsAre("MarkDirty 10", "MarkDirty 12", "MarkDirty 14"))
        << "the first pass counts as a change";
}

TEST_F(ManagerUpdateTest, AModuleAskedForAndNotDeliveredIsLoggedAndNotAskedForAgain)
{
    AddModule(tree_objects_, 10, kManager, {});
    AddModuleCoordinator(10);
    AddModuleCoordinator(12);
    AddModuleCoordinator(14);
    RequestedObjects requested;
    // Module 12 was asked for and is still absent, so it is logged, as 0xc, and not requested
    // again. Module 14 is absent too but was not asked for, so it alone is requested.
    requested.levels = {{12, 1}};
    manager_->Update(&tree_objects_, &requested, &requested);

    EXPECT_THAT(Requested(), ElementsAre(14u));
    const std::vector<SystemLogEntry> entries = log_.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Module 0xc@METER-7 does not exist.");
    EXPECT_EQ(entries[0].priority, 63);
    EXPECT_EQ(entries[0].eventCode, 301);
    EXPECT_EQ(entries[0].computer, "RECORDPUMP");
    EXPECT_EQ(entries[0].target, "");
    // Marking and updating alternate module by module; the manager does not mark all of them
    // first.
    EXPECT_THAT(calls_, ElementsAre("MarkDirty 10", "Update 10 dirty", "MarkDirty 12", "MarkDirty 14"));
}

TEST_F(ManagerUpdateTest, ASetupCountChangeMarksEveryModuleDirtyBeforeItsUpdate)
{
    AddModule(tree_objects_, 10, kManager, {});
    AddModule(tree_objects_, 12, kManager, {});
    const IRefPtr<TestModule> first = AddModuleCoordinator(10);
    const IRefPtr<TestModule> second = AddModuleCoordinator(12);
    manager_->Update(&tree_objects_, nullptr, nullptr);
    // The test clears the flags itself because TestModule's Update does not, and a leftover flag
    // would make the next pass look like a change.
    first->MarkClean();
    second->MarkClean();
    calls_.clear();

    manager_->Update(&tree_objects_, nullptr, nullptr);
    EXPECT_THAT(calls_, ElementsAre("Update 10", "Update 12")) << "same setup count: nothing dirty";
    EXPECT_EQ(manager_->GetSetupCount(), 5u);
    calls_.clear();

    // Only the count changes, from 5 to 6, while the list of setups stays as it was. The count
    // alone is therefore what makes the manager mark its modules.
    static_cast<ManagerObj*>(tree_objects_.Find(kManager))->setupCount = 6;
    manager_->Update(&tree_objects_, nullptr, nullptr);
    EXPECT_THAT(calls_, ElementsAre("MarkDirty 10", "Update 10 dirty", "MarkDirty 12", "Update 12 dirty"));
    EXPECT_EQ(manager_->GetSetupCount(), 6u);
    EXPECT_FALSE(manager_->IsDirty());
}

TEST_F(ManagerUpdateTest, ASuspensionDuringTheUpdateStopsBeforeTheNextModule)
{
    AddModule(tree_objects_, 10, kManager, {});
    AddModule(tree_objects_, 12, kManager, {});
    const IRefPtr<TestModule> first = AddModuleCoordinator(10);
    AddModuleCoordinator(12);
    // Suspends the manager from within module 10's update. The manager must look at its active
    // flag again before the next module, so 12 is not even marked dirty.
    first->onUpdate = [this] { manager_->Suspend(); };
    manager_->Update(&tree_objects_, nullptr, nullptr);
    EXPECT_THAT(calls_, ElementsAre("MarkDirty 10", "Update 10 dirty"));

    calls_.clear();
    manager_->Update(&tree_objects_, nullptr, nullptr);
    EXPECT_THAT(calls_, IsEmpty()) << "an inactive manager does nothing";
}

// The manager looks itself up before it touches a module. When that fails the error is caught and
// logged with code 100, and no module is marked or updated.
TEST_F(ManagerUpdateTest, AManagerMissingFromTheTreeIsLogged)
{
    AddModuleCoordinator(10);
    ObjList empty;
    manager_->Update(&empty, nullptr, nullptr);
    EXPECT_THAT(calls_, IsEmpty());
    const std::vector<std::string> caught = EntriesWithCode(log_, 100);
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0].rfind("Caught: '9 is not in tree.' file ", 0), 0u) << caught[0];
}

TEST_F(ObjectCoordinatorTest, MarkingAManagerDirtyMarksItsModules)
{
    const IRefPtr<TestModule> module = AddModuleCoordinator(10);
    // Both are cleaned first, so the flags seen afterwards can only come from the manager's
    // MarkDirty.
    module->MarkClean();
    manager_->MarkClean();
    manager_->MarkDirty();
    EXPECT_TRUE(manager_->IsDirty());
    EXPECT_TRUE(module->IsDirty());
    // The same count, 0, is accepted once the module is clean. A dirty module reports a change
    // whatever the count, and a clean one only when the count differs, as 1 does.
    EXPECT_FALSE(module->IsSetupUnchanged(0)) << "dirty";
    module->MarkClean();
    EXPECT_TRUE(module->IsSetupUnchanged(0));
    EXPECT_FALSE(module->IsSetupUnchanged(1));
}

} // namespace
} // namespace frametest
