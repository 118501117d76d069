// The log register coordinator: its streams by name, counted on it and its chain,
// passed activation and tree updates, and the log's position modulus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "FrameFixture.h"
#include "recordpump/coordinators/LogRegisterCoordinator.h"
#include "recordpump/coordinators/LogStreamOwner.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"

namespace frametest
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives a log coordinator at the lower end of a manager, module and log chain, with streams that
// write down each call they get. The fixture builds the chain from the top and releases it from
// the bottom, then checks that no stream is left. The call list and the count of live streams are
// shared by all test streams through two globals, so a test clears the list after making its
// streams and before the step it looks at.
constexpr uint32_t kManager = 9;
constexpr uint32_t kModule = 10;
constexpr uint32_t kLog = 11;

// Points at the running fixture's list and is null between tests, so a late call is dropped
// instead of writing into a destroyed vector.
std::vector<std::string>* g_calls = nullptr;
// Counts constructed minus destroyed streams, which shows whether a dropped or released one is
// really gone.
std::atomic<int> g_streams{0};

// Appends without a lock. A test in which the retry thread calls streams has to wait for that
// thread's end before it reads the list.
void Call(const std::string& call)
{
    if (g_calls != nullptr) {
        g_calls->push_back(call);
    }
}

class TestStream : public DataCoordinator
{
public:
    TestStream(const QOString& stream, DataCoordinatorOwner& owner) : DataCoordinator(stream, owner) { ++g_streams; }
    ~TestStream() override { --g_streams; }
    void Poll() override { Call("Poll " + std::string(GetName().Data())); }
    void Reset() override { Call("Reset " + std::string(GetName().Data())); }
    // Writes a word for each pointer that is not null, so a text tells exactly what was passed:
    // "Tree METER-8 METER-7 clean objects requested 4 passed" has all three, "Tree METER-8 METER-8
    // refresh 3" none. The unnamed stream leaves two blanks after "Tree".
    void OnTreeUpdate(const QOString& node, bool noTree, const ObjList* tree, const RequestedObjects* requested,
                      uint32_t status, const RequestedObjects* passThrough) override
    {
        Call("Tree " + std::string(GetName().Data()) + " " + node.Data() + (noTree ? " refresh" : " clean") +
             (tree != nullptr ? " objects" : "") + (requested != nullptr ? " requested" : "") + " " +
             std::to_string(status) + (passThrough != nullptr ? " passed" : ""));
    }
    KYRRequest* RequestNext(KYRRequest*, bool) override { return nullptr; }
    void InsertUploaded(PICStrucArray<LogRecordType>*, std::optional<RequestedRange>) override {}
};

class TestLog : public LogStreamOwner<DataCoordinatorOwner>
{
public:
    using LogStreamOwner::LogStreamOwner;
    // Drops the streams while this object is still complete. They hold a reference to their owner,
    // and in a base class destructor the overrides of this class would no longer be reached.
    ~TestLog() override { DropDataCoordinators(); }
    uint32_t GetDepth() override { return 500; }
    // Called for a name that has no stream yet; a "Create" line in the list therefore means a new
    // stream, and its absence a reused one.
    DataCoordinator* CreateDataCoordinator(const QOString& stream) override
    {
        Call("Create " + std::string(stream.Data()));
        return new TestStream(stream, *this);
    }
};

class TestModule : public ModuleCoordinator
{
public:
    using ModuleCoordinator::ModuleCoordinator;
    void Update(const ObjList*, const RequestedObjects*, const RequestedObjects*) override {}
    bool IsConfigured() override { return configured; }
    // Set by a test to see that the log passes the question on to its module.
    bool configured = false;
};

class LogRegisterCoordinatorTest : public FrameTest
{
protected:
    // The base class comes first because the manager needs its tree coordinator. Each coordinator
    // is then made with the one above it. The log is not handed to anything else, so
    // log_coordinator_ is its sole reference until a test takes another.
    void SetUp() override
    {
        FrameTest::SetUp();
        g_calls = &calls_;
        manager_ = new ManagerCoordinator(kManager, tree_);
        module_ = new TestModule(kModule, manager_.Get());
        manager_->AddModuleCoordinator(module_);
        log_coordinator_ = new TestLog(kLog, module_.Get());
    }
    // Releases from the log upwards, since each coordinator counts on the one above it. The stream
    // count is checked after the whole chain is gone and before the base class takes the frame
    // down.
    void TearDown() override
    {
        log_coordinator_.Reset();
        module_.Reset();
        manager_.Reset();
        g_calls = nullptr;
        EXPECT_EQ(g_streams, 0);
        FrameTest::TearDown();
    }

    IRefPtr<ManagerCoordinator> manager_;
    IRefPtr<TestModule> module_;
    IRefPtr<TestLog> log_coordinator_;
    std::vector<std::string> calls_;
};

TEST_F(LogRegisterCoordinatorTest, AStreamIsMadeOnceByNameAndCountsOnTheWholeChain)
{
    const uint32_t managerCount = manager_->RefCount();
    IRefPtr<DataCoordinator> first = log_coordinator_->GetDataCoordinator("METER-8");
    const IRefPtr<DataCoordinator> again = log_coordinator_->GetDataCoordinator("METER-8");
    const IRefPtr<DataCoordinator> own = log_coordinator_->GetDataCoordinator("");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, own);
    EXPECT_THAT(calls_, ElementsAre("Create METER-8", "Create "));
    EXPECT_EQ(first->GetLabel(), "0xb(METER-8)@METER-7");
    // Counts references, not streams: first and again share one stream and own has the other,
    // which makes three.
    EXPECT_EQ(manager_->RefCount(), managerCount + 3) << "each reference on a stream counts on the manager";

    std::vector<IRefPtr<LAM::IDataCoordinator>> streams;
    // The same object through the interface that log acquisition uses; its collection has to show
    // the same two streams.
    const IRefPtr<LAM::ILogCoordinator> asLog(log_coordinator_.Get());
    asLog->CollectDataCoordinators(streams);
    EXPECT_EQ(streams.size(), 2u);
    streams.clear();
    first.Reset();
    EXPECT_EQ(g_streams, 2) << "the coordinator's own hold keeps them";
}

TEST_F(LogRegisterCoordinatorTest, TheLastReleaseDestroysTheCoordinatorItsStreamsAndLetsTheChainGo)
{
    // The returned references are not kept, so from here on the coordinator's own hold is all that
    // keeps the two streams.
    log_coordinator_->GetDataCoordinator("");
    log_coordinator_->GetDataCoordinator("METER-8");
    // Taken before the fixture's reference is released; the other way round the coordinator would
    // be destroyed at once.
    IRefPtr<LAM::ILogCoordinator> held(log_coordinator_.Get());
    log_coordinator_.Reset();
    EXPECT_EQ(g_streams, 2) << "still held as what log acquisition sees";
    // At this point held is the last reference. Its release destroys the coordinator with both
    // streams and gives back one count on the module, which is passed up to the manager.
    const uint32_t module = module_->RefCount();
    const uint32_t manager = manager_->RefCount();
    held.Reset();
    EXPECT_EQ(g_streams, 0);
    EXPECT_EQ(module_->RefCount(), module - 1);
    EXPECT_EQ(manager_->RefCount(), manager - 1);
}

TEST_F(LogRegisterCoordinatorTest, SuspendResetsAndRestorePollsEveryStream)
{
    log_coordinator_->GetDataCoordinator("");
    log_coordinator_->GetDataCoordinator("METER-8");
    // Removes the two "Create" lines, so the list starts with the restore.
    calls_.clear();
    log_coordinator_->Restore();
    EXPECT_TRUE(log_coordinator_->IsActive());
    log_coordinator_->Suspend();
    EXPECT_FALSE(log_coordinator_->IsActive());
    EXPECT_THAT(calls_, ElementsAre("Poll ", "Poll METER-8", "Reset ", "Reset METER-8"));
}

// Streams are updated in reverse order, METER-8 before the unnamed one, while polls and resets go
// the other way. Streams are not chosen by node either: the update of METER-8 also reaches the
// unnamed stream, with the missing pointers still null.
TEST_F(LogRegisterCoordinatorTest, TreeUpdatesReachTheStreamsLastFirstAsGiven)
{
    log_coordinator_->GetDataCoordinator("");
    log_coordinator_->GetDataCoordinator("METER-8");
    calls_.clear();
    ObjList objects;
    RequestedObjects requested;
    log_coordinator_->UpdateDataCoordinators("METER-7", false, &objects, &requested, 4, &requested);
    log_coordinator_->UpdateDataCoordinators("METER-8", true, nullptr, nullptr, 3, nullptr);
    EXPECT_THAT(calls_, ElementsAre("Tree METER-8 METER-7 clean objects requested 4 passed",
                                    "Tree  METER-7 clean objects requested 4 passed", "Tree METER-8 METER-8 refresh 3",
                                    "Tree  METER-8 refresh 3"));
}

TEST_F(LogRegisterCoordinatorTest, DroppingTheStreamsEmptiesTheCoordinator)
{
    const IRefPtr<DataCoordinator> held = log_coordinator_->GetDataCoordinator("METER-8");
    log_coordinator_->GetDataCoordinator("");
    log_coordinator_->DropDataCoordinators();
    std::vector<IRefPtr<DataCoordinator>> streams;
    log_coordinator_->CollectDataCoordinators(streams);
    EXPECT_THAT(streams, IsEmpty());
    EXPECT_EQ(g_streams, 1) << "only the one still held elsewhere";
    // The stream outlives the drop because of held, but it no longer gets a log register input
    // from its former owner.
    EXPECT_FALSE(held->GetLogRegisterInput());
    calls_.clear();
    // The name is free again after the drop, so asking for it makes a second METER-8 stream while
    // the first still exists.
    EXPECT_NE(log_coordinator_->GetDataCoordinator("METER-8"), held) << "a new stream after the drop";
    EXPECT_THAT(calls_, ElementsAre("Create METER-8"));
}

struct ModulusCase
{
    const char* name;
    uint32_t rollover;
    uint32_t modulus;
};

class ModulusTest : public LogRegisterCoordinatorTest, public ::testing::WithParamInterface<ModulusCase>
{
};

// Rollover 9999 gives 10000 positions, 0 to 9999. For 0xFFFFFFFF the sum wraps to 0 in 32 bits,
// the same value as before any register was applied, so 0 has to be read as "no modulus" and must
// not be divided by.
TEST_P(ModulusTest, TheModulusIsTheRolloverPlusOne)
{
    EXPECT_EQ(log_coordinator_->GetPositionModulus(), 0u) << "before the register is applied";
    ObjList tree;
    // Built under the coordinator's own handle, because that is the one it looks for in the tree.
    AddLogRegister(tree, kLog, kModule, GetParam().rollover);
    log_coordinator_->Update(&tree, nullptr, nullptr);
    EXPECT_EQ(log_coordinator_->GetPositionModulus(), GetParam().modulus);
    EXPECT_THAT(EntriesWithCode(log_, 100), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rollovers, ModulusTest,
                         ::testing::Values(ModulusCase{"Rollover9999", 9999, 10000}, ModulusCase{"RolloverZero", 0, 1},
                                           ModulusCase{"NeverWraps", 0xFFFFFFFFu, 0}),
                         [](const ::testing::TestParamInfo<ModulusCase>& info) { return info.param.name; });

// The wrong type does not reach the caller of Update as an exception: it is caught, logged with
// code 100, and the modulus stays 0.
TEST_F(LogRegisterCoordinatorTest, ARegisterThatIsNoLogIsReported)
{
    ObjList tree;
    AddRegister(tree, kLog, kModule, "Plain", "1");
    log_coordinator_->Update(&tree, nullptr, nullptr);
    EXPECT_EQ(log_coordinator_->GetPositionModulus(), 0u);
    const std::vector<std::string> caught = EntriesWithCode(log_, 100);
    ASSERT_EQ(caught.size(), 1u);
    // Compares just the start of the text, since the source position that follows changes with any
    // edit.
    EXPECT_EQ(caught[0].rfind("Caught: 'Not a Log Register' file ", 0), 0u) << caught[0];
}

TEST_F(LogRegisterCoordinatorTest, LogAcquisitionAsksTheModuleWhetherTheLogIsConfiguredAndAlive)
{
    const IRefPtr<LAM::ILogCoordinator> asLog(log_coordinator_.Get());
    EXPECT_FALSE(asLog->IsConfigured());
    module_->configured = true;
    EXPECT_TRUE(asLog->IsConfigured());
    node_->SetCommStatus(4);
    EXPECT_TRUE(asLog->IsNodeAlive());
    node_->SetCommStatus(0);
    EXPECT_FALSE(asLog->IsNodeAlive());
}

TEST_F(LogRegisterCoordinatorTest, AStreamSuspendsItsOwnerForARetry)
{
    // Has to exist before the owner is suspended, because the retry's 60 seconds are meant to run
    // on this clock.
    testing::ManualClock clock;
    const IRefPtr<DataCoordinator> stream = log_coordinator_->GetDataCoordinator("");
    log_coordinator_->Restore();
    calls_.clear();
    // The cast makes the call through the owner interface, which is all that a stream knows of its
    // log.
    static_cast<DataCoordinatorOwner&>(*log_coordinator_).SuspendOwnerFor("Insert failed for 0xb@METER-7.");
    EXPECT_FALSE(log_coordinator_->IsActive());
    EXPECT_THAT(calls_, ElementsAre("Reset "));
    EXPECT_TRUE(SuspendedCoordinatorThread::IsWaiting(*log_coordinator_));
    ASSERT_EQ(log_.Entries().size(), 1u);
    EXPECT_EQ(log_.Entries()[0].text, "Insert failed for 0xb@METER-7. Will retry in 60s.");

    ASSERT_TRUE(testing::WaitUntil([&] {
        if (log_coordinator_->IsActive()) {
            return true;
        }
        // Advances just while a thread is blocked on the shutdown event, so that no step is spent
        // before the retry waits. The condition is tried repeatedly, and once the owner is active
        // it returns first and leaves the clock alone.
        if (testing::BlockedThreads(KyrShutdownEvent().Handle()) >= 1) {
            clock.Advance(1000);
        }
        return false;
    }));
    // The retry thread polls the stream after it activated the owner: its end (under
    // the coordinator lock) orders the calls before they are read here.
    ASSERT_TRUE(testing::WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));
    EXPECT_THAT(calls_, ElementsAre("Reset ", "Poll ")) << "restored: the stream asks again";
}

} // namespace
} // namespace frametest
