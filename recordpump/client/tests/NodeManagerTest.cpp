// The node managers' registry, accessors, client-wide tables, listings and the
// client's node pass.
#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace
{

// Atomic because the lookup tests create managers from more than one thread. SetUp sets the
// counters back to 0 for each test.
std::atomic<int> g_created{0};
std::atomic<int> g_stopped{0};
std::atomic<int> g_deleted{0};
std::vector<std::string> g_updates;
std::mutex g_updatesLock;

// A manager without network: its polling request answers locally and its update
// only notes the node.
class TestManager : public NodeManager
{
public:
    explicit TestManager(const QOString& node) : NodeManager(node), request_(new LocalKYRRequest(node)) { g_created++; }
    ~TestManager() override { g_deleted++; }

    void Start() override {}
    void Stop() override
    {
        NodeManager::Stop();
        g_stopped++;
    }
    // Notes the node name, with " full" added for a full pass. The using declaration after it
    // keeps the base's other Update overloads visible, which this override would hide.
    void Update(bool fullPass) override
    {
        std::lock_guard<std::mutex> guard(g_updatesLock);
        g_updates.push_back(std::string(nodeName_.Data()) + (fullPass ? " full" : ""));
    }
    using NodeManager::Update;
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return request_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }

    // Gives the fields without taking their lock, so a test uses it only while no other thread
    // works on the manager.
    Fields& State() { return fields_; }
    bool HasDataSelector() const { return dataSelector_.GetInterfacePtr() != nullptr; }

private:
    IRefPtr<KYRRequest> request_;
};

NodeManager* MakeTestManager(const QOString& node)
{
    return new TestManager(node);
}

TestManager* AsTest(const NodeManager::Reference& reference)
{
    return static_cast<TestManager*>(reference.Get());
}

class NodeManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        ResetClientShutdownForTesting();
        g_created = g_stopped = g_deleted = 0;
        std::lock_guard<std::mutex> guard(g_updatesLock);
        g_updates.clear();
    }
    void TearDown() override
    {
        NodeManager::SetReleaseLatchForTesting(nullptr);
        NodeManager::SetPassYieldHookForTesting(nullptr);
        ResetClientShutdownForTesting();
        // The registry is shared by the tests, and a manager stays in it while a reference lives.
        // References held by a test body are gone by now, so a name still listed means one was
        // leaked.
        EXPECT_TRUE(NodeManager::ListNodeNames().IsEmpty()) << "a test left a manager registered";
    }

    testing::ManualClock clock_;
};

TEST_F(NodeManagerTest, TwoThreadsLookingUpOneNewNameGetOneManager)
{
    // Both threads spin on go, so the two lookups start as close together as possible. One
    // creation and equal pointers show that the loser gets the winner's manager. Each thread
    // writes its own reference, which is read only after the joins.
    std::atomic<bool> go{false};
    NodeManager::Reference a;
    NodeManager::Reference b;
    std::thread first([&] {
        while (!go) {
        }
        a = NodeManager::Lookup("N1", MakeTestManager);
    });
    std::thread second([&] {
        while (!go) {
        }
        b = NodeManager::Lookup("N1", MakeTestManager);
    });
    go = true;
    first.join();
    second.join();
    EXPECT_EQ(g_created, 1);
    EXPECT_EQ(a.Get(), b.Get());
    a.Reset();
    EXPECT_EQ(g_deleted, 0);
    b.Reset();
    EXPECT_EQ(g_stopped, 1);
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(NodeManagerTest, WithoutFactoryNothingIsMade)
{
    EXPECT_FALSE(NodeManager::Lookup("N1", nullptr));
    EXPECT_EQ(g_created, 0);
}

TEST_F(NodeManagerTest, ALookupRacingTheLastReleaseKeepsTheManager)
{
    NodeManager::Reference kept;
    NodeManager::Reference first = NodeManager::Lookup("N1", MakeTestManager);
    NodeManager* manager = first.Get();
    // The hook runs inside the last release. It clears itself first, so the later release of kept
    // does not run it again, and the join holds the release until the other thread has its
    // reference. The recheck must then find the manager in use: it is not deleted, and kept gets
    // the same object without a second creation.
    NodeManager::SetReleaseLatchForTesting([&] {
        NodeManager::SetReleaseLatchForTesting(nullptr);
        // Between the count reaching 0 and the recheck, another thread finds it.
        std::thread([&] { kept = NodeManager::Lookup("N1", MakeTestManager); }).join();
    });
    first.Reset();
    EXPECT_EQ(kept.Get(), manager);
    EXPECT_EQ(g_created, 1);
    EXPECT_EQ(g_deleted, 0);
    EXPECT_TRUE(NodeManager::ListNodeNames().Contains("N1"));
    kept.Reset();
    EXPECT_EQ(g_deleted, 1);
    EXPECT_FALSE(NodeManager::ListNodeNames().Contains("N1"));
}

TEST_F(NodeManagerTest, AFactoryThatThrowsLeavesNoEntry)
{
    EXPECT_THROW(NodeManager::Lookup("N1", [](const QOString&) -> NodeManager* { throw QOXmsg("no"); }), QOXmsg);
    // A null factory can only find, so an empty result shows that the failed creation left nothing
    // under the name; the next lookup can then make a manager as usual.
    EXPECT_FALSE(NodeManager::Lookup("N1", nullptr));
    NodeManager::Reference later = NodeManager::Lookup("N1", MakeTestManager);
    EXPECT_TRUE(later);
}

struct StatusRow
{
    const char* name;
    bool retrieval;
    bool requested;
    bool retry;
    bool inProgress;
    int64_t retryOffset; // from now; 1 << 40 means never
    uint32_t code;
    const char* text;
};

// GoogleTest calls this to print a parameter; without it a failure would show the raw bytes of the
// row.
void PrintTo(const StatusRow& row, std::ostream* os)
{
    *os << row.name;
}

constexpr int64_t kNever = int64_t(1) << 40;

// With a retrieval the tables decide: a retry table gives 2 even beside a requested one, no table
// gives 3, a requested or in-progress one gives 1. Without a retrieval, having neither a requested
// nor a retry table means 0, even with an in-progress table and a later retry time. Otherwise the
// retry time decides: now or earlier gives 5, the largest 32-bit value gives 65535, another later
// time gives 4.
const StatusRow kStatusRows[] = {
    {"RetrievalWithRetryTable", true, true, true, false, 0, 2, "abandoned"},
    {"RetrievalWithNoTables", true, false, false, false, 0, 3, "processing"},
    {"RetrievalWithRequested", true, true, false, false, 0, 1, "requesting"},
    {"RetrievalWithInProgress", true, false, false, true, 0, 1, "requesting"},
    {"NoTables", false, false, false, true, 10, 0, "ready"},
    {"RetryTimeReached", false, true, false, false, 0, 5, "blocked"},
    {"RetryTimePassed", false, false, true, false, -5, 5, "blocked"},
    {"Never", false, true, false, false, kNever, 65535, "unknown"},
    {"RetryInTheFuture", false, true, false, false, 30, 4, "retrying"},
};

class RequestStatus : public NodeManagerTest, public ::testing::WithParamInterface<StatusRow>
{
};

TEST_P(RequestStatus, FollowsTheTable)
{
    const StatusRow& row = GetParam();
    NodeManager::Reference ref = NodeManager::Lookup("N1", MakeTestManager);
    auto& state = AsTest(ref)->State();
    // The address only makes the pointer non-null and has no object behind it, so it is cleared
    // again before ref releases the manager.
    state.treeRetrieval = row.retrieval ? reinterpret_cast<TreeRetrievalThread*>(0x1000) : nullptr;
    if (row.requested) {
        state.requested = std::make_unique<RequestedObjects>();
    }
    if (row.retry) {
        state.retry = std::make_unique<RequestedObjects>();
    }
    if (row.inProgress) {
        state.inProgress = std::make_unique<RequestedObjects>();
    }
    // The manual clock does not move between this line and the status call, so an offset of 0 is
    // exactly now and not a second ago.
    state.treeRetryTime = row.retryOffset == kNever ? 4294967295u
                                                    : uint32_t(ClientSecondsSince1970() + row.retryOffset);
    EXPECT_EQ(ref->GetRequestStatus(), row.code);
    EXPECT_STREQ(NodeManager::RequestStatusName(row.code), row.text);
    state.treeRetrieval = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestStatus, ::testing::ValuesIn(kStatusRows),
                         [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

TEST_F(NodeManagerTest, RequestedObjectCountAndUpdateTime)
{
    NodeManager::Reference ref = NodeManager::Lookup("N1", MakeTestManager);
    auto& state = AsTest(ref)->State();
    EXPECT_EQ(ref->GetRequestedObjectCount(), 0);
    ref->RequestObjects(nullptr);
    EXPECT_EQ(ref->GetRequestedObjectCount(), -1) << "an empty table";
    Uint32Set handles;
    handles.Insert(0x10);
    handles.Insert(0x20);
    ref->RequestObjects(&handles);
    // Merging keeps the highest level per handle: 0x20 goes from 1 to 5 and stays at 5 when 3 is
    // asked for. The count below adds the tables, 3 handles requested and 1 to retry.
    ref->RequestHandleSet({{0x20, 5}, {0x30, 2}});
    ref->RequestHandleSet({{0x20, 3}});
    EXPECT_EQ(state.requested->levels, (std::unordered_map<uint32_t, uint32_t>{{0x10, 1}, {0x20, 5}, {0x30, 2}}));
    state.retry = std::make_unique<RequestedObjects>();
    state.retry->levels[0x40] = 1;
    EXPECT_EQ(ref->GetRequestedObjectCount(), 4);

    EXPECT_EQ(ref->GetRequestUpdateTime(), 0.0);
    state.treeRetryTime = 4294967295u;
    EXPECT_EQ(ref->GetRequestUpdateTime(), 4294967295.0);
    // The result is the clock minus the retry time: 20 s ahead gives -20, and 50 s later the time
    // is 30 s past.
    state.treeRetryTime = ClientSecondsSince1970() + 20;
    EXPECT_EQ(ref->GetRequestUpdateTime(), -20.0);
    clock_.Advance(50000);
    EXPECT_EQ(ref->GetRequestUpdateTime(), 30.0);
}

TEST_F(NodeManagerTest, TheTreeBecomesDirtyUnlessARequestIsScheduled)
{
    NodeManager::Reference ref = NodeManager::Lookup("N1", MakeTestManager);
    auto& state = AsTest(ref)->State();
    // Indexed by the state before the call: 2 stays 2, while 0, 1, 3 and 4 become 1.
    const uint16_t expected[] = {1, 1, 2, 1, 1};
    for (uint16_t from = 0; from <= 4; ++from) {
        state.treeState = from;
        ref->MarkTreeDirty();
        EXPECT_EQ(ref->GetTreeState(), expected[from]) << from;
    }
}

TEST_F(NodeManagerTest, CommentsAreKeptPerNodeAndAnEmptyOneRemovesTheEntry)
{
    NodeManager::Reference one = NodeManager::Lookup("N1", MakeTestManager);
    NodeManager::Reference two = NodeManager::Lookup("N2", MakeTestManager);
    one->SetComments("Node does not exist");
    two->SetComments("busy");
    EXPECT_STREQ(one->GetComments().Data(), "Node does not exist");
    one->SetComments("");
    EXPECT_STREQ(one->GetComments().Data(), "");
    EXPECT_STREQ(two->GetComments().Data(), "busy");
    two->SetComments("");
    EXPECT_STREQ(two->GetComments().Data(), "");
}

TEST_F(NodeManagerTest, WatchSwitchesEqualToTheDefaultHaveNoEntry)
{
    NodeManager::SetWatchFlags("N1", 2, true);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 2u);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N2"), 0u);
    NodeManager::SetWatchFlagsForAll(2, true);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N2"), 2u);
    // N1's entry went with the change: switching the default now moves it too.
    NodeManager::SetWatchFlagsForAll(2, false);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 0u);

    // N1 now has an entry of its own, 5, and the default's bit 2 is added to it as well, giving 7.
    // Taking 5 away leaves 2, equal to the default, so the entry goes and N1 follows the default
    // to 0.
    NodeManager::SetWatchFlags("N1", 5, true);
    NodeManager::SetWatchFlagsForAll(2, true);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 7u);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N3"), 2u);
    NodeManager::SetWatchFlags("N1", 5, false);
    NodeManager::SetWatchFlagsForAll(2, false);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 0u);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N3"), 0u);
}

std::string Listing(void (NodeManager::*list)(std::ostream&), NodeManager& manager)
{
    std::ostringstream os;
    (manager.*list)(os);
    return os.str();
}

TEST_F(NodeManagerTest, Listings)
{
    NodeManager::Reference ref = NodeManager::Lookup("N1", MakeTestManager);
    auto& state = AsTest(ref)->State();
    state.deviceType = "ION 7650";
    state.serialNumber = "PA-0001";
    state.aggregateSetupCount = 42;
    EXPECT_EQ(Listing(&NodeManager::DiagSetup, *ref.Get()),
              "N1: setup parameters\n device type - ION 7650\n serial number - PA-0001\n aggregate count - 42");

    const auto tree = [&] { return Listing(&NodeManager::DiagTreeRequest, *ref.Get()); };
    EXPECT_EQ(tree(), "N1: no tree requests pending");
    ref->RequestObjects(nullptr);
    const uint32_t now = ClientSecondsSince1970();
    state.treeRetryTime = now - 12;
    EXPECT_EQ(tree(), "N1:  awaiting next free request for 12s");
    state.treeRetryTime = now + 40;
    EXPECT_EQ(tree(), "N1:  retry tree request in 40s");
    state.treeRetryTime = 4294967295u;
    EXPECT_EQ(tree(), "N1:  tree request abandoned (see system log)");
    // With a retrieval attached the same retry times read differently and the number 17 appears:
    // the largest value still reads as abandoned, while the current time reads as waiting for the
    // response.
    ref->AttachTreeRetrieval(reinterpret_cast<TreeRetrievalThread*>(0x1000), 17);
    EXPECT_EQ(tree(), "N1:  abandoned 17 (see system log)");
    state.treeRetryTime = now;
    EXPECT_EQ(tree(), "N1:  awaiting response from 17");
    ref->AttachTreeRetrieval(nullptr, 0);

    // The levels are in an unordered map, yet the listing is hexadecimal and ascending, so 2a
    // comes after 10. The ids are read from the tables instead of being written out, and the test
    // only asks that they differ.
    state.requested->levels = {{0x2a, 1}, {0x10, 1}};
    state.inProgress = std::make_unique<RequestedObjects>();
    state.inProgress->levels = {{0xff00, 2}};
    std::ostringstream expected;
    expected << "N1: requested kyrs\n requestID:" << state.requested->id
             << " 10 2a\n requestID:" << state.inProgress->id << " ff00";
    EXPECT_EQ(Listing(&NodeManager::DiagRequestedObjects, *ref.Get()), expected.str());
    EXPECT_NE(state.requested->id, state.inProgress->id);
}

TEST_F(NodeManagerTest, TheTreeRequestTableCountsPerSite)
{
    auto* a = reinterpret_cast<TreeRetrievalThread*>(0x1000);
    auto* b = reinterpret_cast<TreeRetrievalThread*>(0x2000);
    NodeManager::EnterTreeRequest(a, "SiteA");
    NodeManager::EnterTreeRequest(b, "SiteA");
    EXPECT_EQ(NodeManager::RunningTreeRequests(), 2u);
    EXPECT_EQ(NodeManager::SiteRecordFor("SiteA").runningTreeRequests, 2);
    EXPECT_EQ(NodeManager::FindTreeRequest(a), &NodeManager::SiteRecordFor("SiteA"));
    EXPECT_TRUE(NodeManager::ReleaseTreeRequest(a));
    EXPECT_FALSE(NodeManager::ReleaseTreeRequest(a));
    EXPECT_EQ(NodeManager::FindTreeRequest(a), nullptr);
    EXPECT_TRUE(NodeManager::ReleaseTreeRequest(b));
    EXPECT_EQ(NodeManager::SiteRecordFor("SiteA").runningTreeRequests, 0);
    EXPECT_EQ(NodeManager::SiteRecordFor("SiteB").lastAliveTime, -1.0);
}

// The yields of a pass, as the number of updates done before each.
std::vector<size_t> g_yieldsAt;

TEST_F(NodeManagerTest, APassYieldsEveryTenthNodeCountingDown)
{
    std::vector<NodeManager::Reference> managers;
    for (int i = 0; i < 25; ++i) {
        managers.push_back(NodeManager::Lookup(("N" + std::to_string(i)).c_str(), MakeTestManager));
    }
    g_yieldsAt.clear();
    NodeManager::SetPassYieldHookForTesting([] {
        // The hook takes the lock that Update holds while noting a node, so it must be called
        // between updates; a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(g_updatesLock);
        g_yieldsAt.push_back(g_updates.size());
    });
    NodeManager::RunNodePass(true);
    // The pass counts down, so with 25 nodes the yields come with 19 and 9 nodes left, after 6 and
    // 16 updates, and not after 10 and 20.
    EXPECT_EQ(g_yieldsAt, (std::vector<size_t>{6, 16}));
    ASSERT_EQ(g_updates.size(), 25u);
    EXPECT_EQ(g_updates[0].substr(g_updates[0].size() - 5), " full");
}

TEST_F(NodeManagerTest, TheShutdownEventEndsAPassBeforeTheNextNode)
{
    class Stopping : public TestManager
    {
    public:
        using TestManager::TestManager;
        void Update(bool fullPass) override
        {
            TestManager::Update(fullPass);
            // Either node may come first, so both set the event when updated and only the number
            // of updates is compared. TearDown resets the shutdown state for the next test.
            ClientShutdownEvent().Set();
        }
        using TestManager::Update;
    };
    NodeManager::Reference a = NodeManager::Lookup("A",
                                                   [](const QOString& n) -> NodeManager* { return new Stopping(n); });
    NodeManager::Reference b = NodeManager::Lookup("B",
                                                   [](const QOString& n) -> NodeManager* { return new Stopping(n); });
    NodeManager::RunNodePass(false);
    EXPECT_EQ(g_updates.size(), 1u);
}

class FakeSelector : public ComPlatform::Object<IDataSelector>
{
public:
    HRESULT Select(BSTR, uint32_t* number, VARIANT*) override
    {
        *number = 1;
        return S_OK;
    }
};

TEST_F(NodeManagerTest, TheDataSelectorIsUsedWhenRegistered)
{
    {
        // The block releases this manager before the class is registered. Were it still held, the
        // second lookup would return it, without a selector, instead of making a new one.
        NodeManager::Reference without = NodeManager::Lookup("N1", MakeTestManager);
        EXPECT_FALSE(AsTest(without)->HasDataSelector());
    }
    const CLSID clsid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    const DWORD cookie = ComPlatform::RegisterClass(clsid, kDataSelectorProgId, ComPlatform::FactoryOf<FakeSelector>());
    {
        NodeManager::Reference with = NodeManager::Lookup("N1", MakeTestManager);
        EXPECT_TRUE(AsTest(with)->HasDataSelector());
    }
    // The second manager is gone by now, so its selector is no longer held through it when the
    // class is withdrawn, and later tests do not find this class registered.
    ComPlatform::RevokeClass(cookie);
}

} // namespace
