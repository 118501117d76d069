// A node manager's update: pings, polls, tree-request limits and the request
// notifications, on the manual clock.
#include <suite.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/PollingControl.h"
#include "testing/ManualClock.h"
#include "testing/StdoutCapture.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// A request that stays where it is queued, so the tests see the pending list.
class HeldRequest : public KYRRequest
{
public:
    explicit HeldRequest(const QOString& node) : node_(node) {}
    RegisteredMemoryBlob* GetBlob() override { return &blob_; }
    QOString GetNodeName() override { return node_; }
    bool CanQueue() override { return false; }
    void Send() override {}
    // The three methods work on the plain public flag below, so a test can also put the poll in
    // the state that a statement or a send would leave it in.
    bool IsChanged() override { return changed; }
    void MarkChanged() override { changed = true; }
    void ClearChanged() override { changed = false; }
    uint32_t GetRequestId() override { return 0; }
    void Cancel() override {}
    void AddToProgram(IRStatement*) override {}
    void RemoveFromProgram(IRStatement*) override {}
    bool changed = false;

private:
    QOString node_;
    RegisteredMemoryBlob blob_;
};

int g_retrievals = 0;
// The nodes whose retrievals started, in order.
std::vector<std::string> g_started;

class PollManager : public NodeManager
{
public:
    // The poll is made with the manager and is also its lock owner, so what an update queues as
    // its poll can be compared with Poll().
    explicit PollManager(const QOString& node) : NodeManager(node), poll_(new HeldRequest(node)) {}
    // Left empty so the manager does not become a view of its poll by itself; a test that needs
    // the real start calls NodeManager::Start() by its qualified name.
    void Start() override {}
    void NotifyTreeDirty() override { notices++; }
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new HeldRequest(nodeName_); }
    // Starts no thread. The first call gives 0x1000, the second 0x2000: distinct values that serve
    // only as identities, with no object behind them. They must not be dereferenced, and
    // treeRetrieval has to be cleared before the manager goes.
    TreeRetrievalThread* NewTreeRetrieval() override
    {
        ++g_retrievals;
        g_started.emplace_back(nodeName_.Data());
        return reinterpret_cast<TreeRetrievalThread*>(uintptr_t(0x1000 * g_retrievals));
    }
    QOString GetSiteName() override { return site; }
    bool IsNodeKnown() override { return known; }
    // The base stops first, while GetLockOwner() still gives the poll; after the reset it gives
    // null.
    void Stop() override
    {
        NodeManager::Stop();
        poll_.Reset();
    }

    // Direct access to the manager's own fields: a write here skips whatever the setters do
    // besides storing the value.
    Fields& State() { return fields_; }
    HeldRequest* Poll() { return static_cast<HeldRequest*>(poll_.Get()); }
    bool known = true;
    int notices = 0;
    QOString site = "S1";

private:
    IRefPtr<KYRRequest> poll_;
};

// The factory handed to Lookup. The static_casts of looked-up managers to PollManager hold only
// because they are made here.
NodeManager* MakePollManager(const QOString& node)
{
    return new PollManager(node);
}

// Keeps the message names in the order they came. The tests have it on their stack, so each
// removes it from the manager before it goes out of scope.
struct Recorder : PTView
{
    void Update(PTModel*, PTModel::Message* message) override { names.push_back(message->Name()); }
    std::vector<std::string> names;
};

class UpdateTest : public ::testing::Test
{
protected:
    // Settings and clock are put in order before the manager is looked up. The receive queue count
    // is fixed at 0 so it does not hold back sends, and with treeState 3 a plain update gets as
    // far as the poll; tests of the tree path write another state.
    void SetUp() override
    {
        RegisterSuiteComponents();
        ResetClientShutdownForTesting();
        ResetClientSettingsForTesting();
        ClientSettingsFromDefaults();
        ResetTickSecondsForTesting();
        // The value is dropped: the first reading after the reset is taken here, before a manager
        // exists or a test moves the clock.
        TickSeconds();
        NodeManager::SetReceiveQueueCountForTesting(0);
        ref_ = NodeManager::Lookup("N1", MakePollManager);
        manager_ = static_cast<PollManager*>(ref_.Get());
        manager_->State().treeState = 3;
        g_retrievals = 0;
        g_started.clear();
    }
    void TearDown() override
    {
        // Some of these were already released by the test itself. Releasing twice is harmless: the
        // second call finds nothing and returns false.
        for (auto* thread : entered_) {
            NodeManager::ReleaseTreeRequest(thread);
        }
        // The field may hold a made-up handle, so it is cleared before the last reference stops
        // and deletes the manager.
        manager_->State().treeRetrieval = nullptr;
        ref_.Reset();
        NodeManager::SetReceiveQueueCountForTesting(-1);
        SetPollingControlSource(nullptr);
        ResetClientSettingsForTesting();
    }
    // The numbers in the tests follow from these: a poll is due after more than 30 s, pinged after
    // more than 600 s, a ping is late after more than 900 s, intervals are capped at 450 s, and
    // tree requests at 6 in all and 2 for a site.
    static void ClientSettingsFromDefaults()
    {
        RP_LateProgramThreshold_s = 600;
        RP_ExpiredProgramThreshold_s = 900;
        RP_PollingPeriod_s = 30;
        RP_MaxPollingPeriod_s = 450;
        RP_MaxTreeRequests = 6;
        RP_MaxTreeRequestsPerSite = 2;
    }
    size_t Pending() { return manager_->State().pending.size(); }
    // Takes up a slot as a running retrieval of some other node would. Entering checks no limit,
    // so a test can put five on one site although the setting allows two; TearDown frees them.
    void Enter(uintptr_t id, const char* site)
    {
        auto* thread = reinterpret_cast<TreeRetrievalThread*>(id);
        NodeManager::EnterTreeRequest(thread, site);
        entered_.push_back(thread);
    }
    // An update without the settings read, as the node pass does after reading them.
    std::string UpdateCapturing(bool full = false)
    {
        testing::StdoutCapture out;
        manager_->Update(full);
        return out.Text();
    }

    testing::ManualClock clock_;
    NodeManager::Reference ref_;
    PollManager* manager_ = nullptr;
    std::vector<TreeRetrievalThread*> entered_;
};

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(UpdateTest, AnUnknownNodeGetsDoesNotExistOnAFullPassAndNoPoll)
{
    Recorder views;
    manager_->AddView(&views);
    manager_->known = false;
    // 40 s is past the 30 s interval, so the missing poll is due to the unknown node and not to
    // the time.
    clock_.Advance(40000);
    manager_->Update(false);
    EXPECT_EQ(manager_->GetCommStatus(), 0);
    manager_->Update(true);
    EXPECT_EQ(manager_->GetCommStatus(), 14);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(views.names, (std::vector<std::string>{NodeManager::kRefresh}));
    manager_->RemoveView(&views);
}

TEST_F(UpdateTest, ThePollGoesWhenItsIntervalHasPassed)
{
    // The age must exceed the interval: at exactly 30 s nothing goes, at 31 s the poll is queued.
    // HeldRequest never leaves the list by itself, so the third update meets it still pending.
    clock_.Advance(30000);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 0u) << "30 s is not more than the interval";
    clock_.Advance(1000);
    manager_->Update(false);
    ASSERT_EQ(Pending(), 1u);
    EXPECT_EQ(manager_->State().pending.front().Get(), manager_->Poll());
    manager_->Update(false);
    EXPECT_EQ(Pending(), 1u) << "a pending poll is not sent again";
}

// Runs through the clock: poll queued at 31 s, not late at 631 s (age 600), pinged at 632 s (age
// 601), and at 1533 s the ping itself is 901 s old, which sets status 3 and adds a second ping.
TEST_F(UpdateTest, LatePollsArePingedAndLatePingsMakeTheNodeLate)
{
    clock_.Advance(31000);
    manager_->Update(false);
    ASSERT_EQ(Pending(), 1u);
    // Send() does nothing here, so the test stamps the poll's time by hand; its age counts from
    // this moment.
    manager_->Poll()->SetTime(TickSeconds());
    clock_.Advance(600000);
    EXPECT_FALSE(Contains(UpdateCapturing(), "PINGING")) << "600 s is not late yet";
    clock_.Advance(1000);
    const std::string out = UpdateCapturing();
    EXPECT_TRUE(Contains(out, "\t!!!!! PINGING N1")) << out;
    ASSERT_EQ(Pending(), 2u);
    EXPECT_EQ(NodeManager::PingCount(), 1u);
    // Holds its own reference because the newer ping's answer clears the pending list, and this
    // ping is still signalled afterwards.
    const KYRRequestRef firstPing = manager_->State().pending.back();
    manager_->Update(false);
    EXPECT_EQ(Pending(), 2u) << "the ping is not late yet";

    clock_.Advance(901000);
    EXPECT_TRUE(Contains(UpdateCapturing(), "PINGING"));
    EXPECT_EQ(manager_->GetCommStatus(), 3);
    EXPECT_EQ(Pending(), 3u);
    EXPECT_EQ(NodeManager::PingCount(), 2u);

    // The newest ping answers: everything before it expires.
    KYRRequest* newest = manager_->State().pending.back().Get();
    // The list holds poll, first ping and second ping. The answer to the last one takes all three
    // off, but the ping count falls only from 2 to 1, as a ping is counted until it is answered or
    // fails itself.
    newest->SignalStart();
    newest->SignalEnd();
    EXPECT_EQ(manager_->GetCommStatus(), 2);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(NodeManager::PingCount(), 1u) << "the older ping stays until its own answer";
    firstPing->SignalFailure(2, 0);
    EXPECT_EQ(NodeManager::PingCount(), 0u);
    EXPECT_EQ(manager_->GetCommStatus(), 6) << "nothing before it to expire";
}

TEST_F(UpdateTest, ANegativeAgeCountsAsOverdue)
{
    // A time 100 s ahead gives an age of -100. Without the special case, such a poll would have to
    // wait until the clock had caught up and the interval had passed as well.
    manager_->Poll()->SetTime(TickSeconds() + 100.0);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 1u);
}

TEST_F(UpdateTest, APollAnsweredBeforeTheFirstTreeLeavesThePendingListAndTheTreeIsThenRequested)
{
    // The manager's own start, which the fixture's manager leaves out.
    manager_->NodeManager::Start();
    manager_->State().treeState = 0;
    // A register input's statement changed the poll before anything asked for the tree.
    manager_->Poll()->changed = true;
    manager_->Update(false);
    ASSERT_EQ(Pending(), 1u);
    manager_->Poll()->changed = false; // as its send leaves it
    manager_->Poll()->SignalStart();
    manager_->Poll()->SignalEnd();
    EXPECT_EQ(Pending(), 0u);

    manager_->RequestObjects(nullptr);
    manager_->Update(false);
    EXPECT_EQ(g_retrievals, 1) << "the answered poll must not hold the tree back";
    // The retrieval was started by the manager and not by Enter, so it is listed here for TearDown
    // to free its slot.
    entered_.push_back(manager_->State().treeRetrieval);
    manager_->GetLockOwner()->RemoveView(manager_);
}

TEST_F(UpdateTest, SiteAndProcessLimitsHoldBackTheNode)
{
    // Makes the poll due, so an empty pending list shows that a limit held it back.
    clock_.Advance(31000);
    Enter(0x10, "S1");
    Enter(0x20, "S1");
    std::string out = UpdateCapturing();
    EXPECT_TRUE(Contains(out, " \t!!!N1: SITE IS BUSY")) << out;
    EXPECT_EQ(Pending(), 0u);
    // Leaves one retrieval on S1, below its limit of 2. With five more on S2 the total is 6, so
    // now the process limit is the one that holds the node.
    NodeManager::ReleaseTreeRequest(reinterpret_cast<TreeRetrievalThread*>(0x10));
    for (uintptr_t i = 1; i <= 5; ++i) {
        Enter(0x100 * i, "S2");
    }
    out = UpdateCapturing();
    EXPECT_TRUE(Contains(out, " \t!!!N1: DEVICE HAS MANY TREE REQUESTS")) << out;
    EXPECT_EQ(Pending(), 0u);
}

// A held node is looked at on every pass, and without this rule would print its line each time.
// The last reason told is what counts, not the time since: a minute later it stays silent, but a
// new reason is told on the next pass.
TEST_F(UpdateTest, AHeldNodeTellsWhyOnlyWhenTheReasonChanges)
{
    clock_.Advance(31000);
    Enter(0x10, "S1");
    Enter(0x20, "S1");
    EXPECT_TRUE(Contains(UpdateCapturing(), "N1: SITE IS BUSY"));
    EXPECT_EQ(UpdateCapturing(), "") << "a woken pass within the second";
    clock_.Advance(60000);
    EXPECT_EQ(UpdateCapturing(), "") << "still held for the same reason a minute on";
    NodeManager::ReleaseTreeRequest(reinterpret_cast<TreeRetrievalThread*>(0x10));
    for (uintptr_t i = 1; i <= 5; ++i) {
        Enter(0x100 * i, "S2");
    }
    EXPECT_TRUE(Contains(UpdateCapturing(), "N1: DEVICE HAS MANY TREE REQUESTS")) << "another reason, told at once";
    EXPECT_EQ(UpdateCapturing(), "");
    EXPECT_EQ(Pending(), 0u);
}

// The limit is 100 itself, not more than 100: at 99 the same poll goes, with the clock unchanged.
TEST_F(UpdateTest, NothingIsSentWhileTheReceiveQueueHoldsAHundredMessages)
{
    clock_.Advance(31000);
    NodeManager::SetReceiveQueueCountForTesting(100);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 0u);
    NodeManager::SetReceiveQueueCountForTesting(99);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 1u);
}

// At namespace scope so that the source lambda can return it without a capture; the test exchanges
// the control between cases while the source stays set.
IRefPtr<IPollingControl> g_control;

class FixedControl : public IPollingControl
{
public:
    explicit FixedControl(int32_t interval) : interval_(interval) {}
    int32_t GetPollingInterval(const QOString&) override { return interval_; }
    QOStringSet PollingDisabledNodes() override { return {}; }

private:
    int32_t interval_;
};

TEST_F(UpdateTest, PollingIntervalsAreBoundedBySettings)
{
    EXPECT_EQ(NodeManager::PollingIntervalFor("N1"), 30) << "no polling control";
    SetPollingControlSource([] { return g_control; });
    // Zero and negative intervals fall back to the polling period of 30 s, and 10000 is cut to the
    // maximum of 450. Positive values below the period stand, so 1 stays 1: the period is a
    // default and not a lower bound.
    const std::pair<int32_t, int32_t> cases[] = {{0, 30}, {-5, 30}, {1, 1}, {120, 120}, {450, 450}, {10000, 450}};
    for (const auto& [given, expected] : cases) {
        g_control = new FixedControl(given);
        EXPECT_EQ(NodeManager::PollingIntervalFor("N1"), expected) << given;
    }
    // Frees the last control. The source stays set until TearDown and gives null in the meantime.
    g_control = nullptr;
}

// Two parts on one poll. With only the setup read it is still held at 299 s and goes at 301 s.
// With a second statement 31 s are enough, but only once the status is no longer 9.
TEST_F(UpdateTest, APollOfOnlySetupReadsOrANodeThatCannotBeReachedWaits300Seconds)
{
    class Empty : public ClientStatement
    {
    public:
        Empty() : ClientStatement(2, 100) {}
        void Deliver(uint32_t, uint32_t, PICType*, PICType*) override {}
    } setupRead, other;
    manager_->Poll()->AddStatement(&setupRead, manager_);
    // Cleared after each added statement so that age alone decides; a changed poll would go
    // without waiting.
    manager_->Poll()->changed = false;
    clock_.Advance(299000);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 0u);
    clock_.Advance(2000);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 1u);
    // Takes the poll off the pending list, so the second part starts from an empty one.
    manager_->RetireRequest(manager_->Poll());

    manager_->Poll()->AddStatement(&other, manager_);
    manager_->Poll()->changed = false;
    manager_->Poll()->SetTime(TickSeconds());
    manager_->SetCommStatus(9);
    clock_.Advance(31000);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 0u) << "cannot send";
    manager_->SetCommStatus(4);
    manager_->Update(false);
    EXPECT_EQ(Pending(), 1u);
    // The statements were added with the manager as the view, so it is taken off the poll before
    // the manager goes.
    manager_->Poll()->RemoveView(manager_);
}

TEST_F(UpdateTest, TheFirstPollAfterTheSetupIsLearnedGoesAtOnceAsOverdue)
{
    // The clock has not moved since SetUp, so the state alone makes the poll go. The attributes
    // checked below, priority 3 and frequency 1, are the overdue pair that the PollAttributes
    // table gives for setting 0.
    manager_->State().treeState = 4;
    const std::string out = UpdateCapturing();
    EXPECT_TRUE(Contains(out, "\tSENDING OVERDUE POLLING REQUEST N1")) << out;
    ASSERT_EQ(Pending(), 1u);
    EXPECT_EQ(manager_->Poll()->GetAttributes().ProgramPriority, 3u);
    EXPECT_EQ(manager_->Poll()->GetAttributes().Frequency, 1u);
}

TEST_F(UpdateTest, AliveKeepsThePasswordStatuses)
{
    // Statuses 11 and 12 survive the alive status 4; the others tried, 14 among them, give way to
    // it. The starting status is written straight to the field so that SetCommStatus runs just
    // once for a case.
    const std::pair<uint16_t, uint16_t> cases[] = {{0, 4}, {2, 4}, {9, 4}, {11, 11}, {12, 12}, {14, 4}};
    for (const auto& [before, after] : cases) {
        manager_->State().commStatus = before;
        manager_->SetCommStatus(4);
        EXPECT_EQ(manager_->GetCommStatus(), after) << before;
    }
    EXPECT_GE(manager_->GetTimeSinceUpdate(), 0.0);
    // The alive status is also stamped on the record of the node's site, with the current time as
    // the clock has not moved.
    EXPECT_EQ(NodeManager::SiteRecordFor("S1").lastAliveTime, TickSeconds());
}

TEST_F(UpdateTest, CannotSendKeepsItsTextAsTheCommentOtherStatusesClearIt)
{
    // Keeps its own reference: SignalCannotSend takes the request off the pending list, and it is
    // signalled once more after that. NewAttachedRequest made the manager its view, hence the
    // RemoveView at the end.
    IRefPtr<KYRRequest> request(manager_->NewAttachedRequest().Get());
    manager_->QueueRequest(request.Get());
    request->SignalCannotSend("N1 is not connected");
    EXPECT_EQ(manager_->GetCommStatus(), 9);
    EXPECT_STREQ(manager_->GetComments().Data(), "N1 is not connected");
    EXPECT_EQ(Pending(), 0u);
    request->SignalFailure(2, 0);
    EXPECT_EQ(manager_->GetCommStatus(), 6);
    EXPECT_STREQ(manager_->GetComments().Data(), "");
    request->RemoveView(manager_);
}

TEST_F(UpdateTest, CompletedPollsSmoothTheUpdateInterval)
{
    manager_->SetCommStatus(4);
    KYRRequest* poll = manager_->Poll();
    poll->AddView(manager_);
    // Pairs of milliseconds advanced and the average then expected. The first answer has no
    // predecessor and leaves -1; the second sets 20. Then 25 s blends in as 0.8 * 20 + 0.2 * 25 =
    // 21. The 80 s step replaces the average, where the same blend would have given 32.8.
    const std::pair<uint64_t, double> steps[] = {{0, -1.0}, {20000, 20.0}, {25000, 21.0}, {80000, 80.0}};
    for (const auto& [advance, average] : steps) {
        clock_.Advance(advance);
        poll->SignalStart();
        EXPECT_DOUBLE_EQ(manager_->GetAverageUpdateInterval(), average) << advance;
    }
    EXPECT_DOUBLE_EQ(NodeManager::SiteRecordFor("S1").averageUpdateInterval, 80.0);
    poll->RemoveView(manager_);
}

// What PollAttributes must give for one setting: F is the Frequency and P the ProgramPriority, for
// a normal and for an overdue poll.
struct AttributeCase
{
    int32_t setting;
    uint32_t normalF, normalP, overdueF, overdueP;
};

TEST(PollAttributes, FollowTheirSettings)
{
    // Only setting 0 tells normal polls (3, 1) from overdue ones (1, 3); from 1 to 6 both get the
    // same pair. Values outside the range take the nearest end: 7 acts as 6 and -1 as 0.
    const AttributeCase cases[] = {
        {0, 3, 1, 1, 3}, {1, 3, 0, 3, 0}, {2, 4, 0, 4, 0}, {3, 5, 0, 5, 0},  {4, 1, 0, 1, 0},
        {5, 1, 0, 1, 0}, {6, 0, 6, 0, 6}, {7, 0, 6, 0, 6}, {-1, 3, 1, 1, 3},
    };
    for (const AttributeCase& c : cases) {
        ProgPriorityPumpHostPoll_0To6 = c.setting;
        ProgPriorityPumpHostOverdue_0To6 = c.setting;
        const ProgramAttributes normal = NodeManager::PollAttributes(false);
        const ProgramAttributes overdue = NodeManager::PollAttributes(true);
        EXPECT_EQ(normal.Frequency, c.normalF) << c.setting;
        EXPECT_EQ(normal.ProgramPriority, c.normalP) << c.setting;
        EXPECT_EQ(overdue.Frequency, c.overdueF) << c.setting;
        EXPECT_EQ(overdue.ProgramPriority, c.overdueP) << c.setting;
        // These fields do not depend on the setting or on whether the poll is overdue.
        for (const ProgramAttributes* a : {&normal, &overdue}) {
            EXPECT_EQ(a->Priority, 0u);
            EXPECT_EQ(a->Services, 2u);
            EXPECT_EQ(a->Word4, 0u);
            EXPECT_EQ(a->Word5, 2u);
            EXPECT_EQ(a->ProgramFrequency, 1u);
            EXPECT_EQ(a->Word8, 2u);
            EXPECT_EQ(a->User(), nullptr);
            EXPECT_EQ(a->Password(), nullptr);
        }
    }
    // A plain TEST has no fixture to tidy up after it, so the settings changed here are reset by
    // hand.
    ResetClientSettingsForTesting();
}

// The dirty state is handled in two passes: the first moves state 1 to 2, tells the views and sets
// a retry time; a pass after that time starts the retrieval. Here 11 s is past the 10 s.
TEST_F(UpdateTest, ADirtyTreeBecomesATreeRequestTenSecondsLater)
{
    manager_->State().treeState = 1;
    Recorder views;
    manager_->AddView(&views);
    manager_->Update(false);
    EXPECT_EQ(manager_->GetTreeState(), 2);
    EXPECT_EQ(manager_->notices, 1);
    EXPECT_EQ(views.names, (std::vector<std::string>{NodeManager::kDirtyTree}));
    EXPECT_EQ(manager_->GetRequestedObjectCount(), -1);
    EXPECT_EQ(g_retrievals, 0) << "the retry time is 10 s ahead";
    clock_.Advance(11000);
    manager_->Update(false);
    EXPECT_EQ(g_retrievals, 1);
    EXPECT_EQ(NodeManager::RunningTreeRequests(), 1u);
    EXPECT_EQ(manager_->GetRequestStatus(), 1u);
    // The retrieval takes the table, then finds nothing more.
    TreeRetrievalThread* thread = manager_->State().treeRetrieval;
    // The retrieval has to take its table with the same handle the manager holds; the timeout
    // below then frees the slot and keeps its text as the comment.
    ASSERT_NE(manager_->TakeRequestedObjects(thread), nullptr);
    manager_->TreeRequestTimedOut(60, "busy", thread);
    EXPECT_EQ(NodeManager::RunningTreeRequests(), 0u);
    EXPECT_EQ(manager_->GetRequestStatus(), 4u) << "retrying";
    EXPECT_STREQ(manager_->GetComments().Data(), "busy");
    manager_->RemoveView(&views);
    manager_->SetComments("");
}

// Nodes that ask for their trees, each on its site; the retrievals they start.
class HeldNodes
{
public:
    PollManager* Add(const std::string& name, const char* site)
    {
        refs_.push_back(NodeManager::Lookup(name.c_str(), MakePollManager));
        auto* manager = static_cast<PollManager*>(refs_.back().Get());
        // Set before the caller asks for the tree, so the node is held under the right site. The
        // name is kept in sites_ too, which still answers after Remove has let the manager go.
        manager->site = site;
        manager->State().treeState = 3;
        sites_[name] = site;
        return manager;
    }
    // Ends the oldest retrieval still running; its node's site, or "" when none runs.
    std::string EndOldest()
    {
        // ended_ moves past retrievals already released through End(), for which the release
        // returns false. The post-increment in the return makes the next call begin after the one
        // just ended.
        for (; ended_ < g_started.size(); ++ended_) {
            if (NodeManager::ReleaseTreeRequest(Thread(ended_))) {
                return sites_[g_started[ended_++]];
            }
        }
        return "";
    }
    std::map<std::string, int> RunningBySite()
    {
        // Begins with zeros so that at() finds each site even when nothing runs there. The count
        // is right only if retrievals were ended through EndOldest() alone, because it trusts
        // ended_.
        std::map<std::string, int> running{{"A", 0}, {"B", 0}, {"C", 0}};
        for (size_t i = ended_; i < g_started.size(); ++i) {
            running[sites_[g_started[i]]] += 1;
        }
        return running;
    }
    // The position of the name in g_started gives the handle, which works as long as a node starts
    // only once in the test.
    void End(const std::string& name)
    {
        const auto at = std::find(g_started.begin(), g_started.end(), name);
        ASSERT_NE(at, g_started.end()) << name;
        ASSERT_TRUE(NodeManager::ReleaseTreeRequest(Thread(size_t(at - g_started.begin())))) << name;
    }
    // Drops the reference, with which the node also leaves the waiting count. The empty entry
    // stays in the vector, hence the checks for null in the loops.
    void Remove(const std::string& name)
    {
        for (NodeManager::Reference& ref : refs_) {
            if (ref && name == ref->GetNodeName().Data()) {
                ref.Reset();
            }
        }
    }
    // The body runs before refs_ is destroyed, so slots are freed and the made-up handles cleared
    // while the managers still live.
    ~HeldNodes()
    {
        for (size_t i = 0; i < g_started.size(); ++i) {
            NodeManager::ReleaseTreeRequest(Thread(i));
        }
        for (NodeManager::Reference& ref : refs_) {
            if (ref) {
                static_cast<PollManager*>(ref.Get())->State().treeRetrieval = nullptr;
            }
        }
    }
    std::map<std::string, std::string> sites_;

private:
    // The inverse of NewTreeRetrieval: index 0 gives 0x1000, index 1 gives 0x2000.
    static TreeRetrievalThread* Thread(size_t i) { return reinterpret_cast<TreeRetrievalThread*>(0x1000 * (i + 1)); }
    std::vector<NodeManager::Reference> refs_;
    size_t ended_ = 0;
};

TEST_F(UpdateTest, FreedSlotsGoToTheNodesHeldFirstAcrossSitesWithoutAPass)
{
    // With 3 slots in all and 2 for a site, eight nodes are enough to meet both limits: A1 and A2
    // fill site A, A3 is passed over, and B1 takes the third slot.
    RP_MaxTreeRequests = 3;
    testing::StdoutCapture out;
    HeldNodes nodes;
    for (const char* name : {"A1", "A2", "A3", "B1", "A4", "B2", "B3", "B4"}) {
        nodes.Add(name, name[0] == 'A' ? "A" : "B")->RequestObjects(nullptr);
    }
    NodeManager::ServeWaitingNodes();
    EXPECT_EQ(g_started, (std::vector<std::string>{"A1", "A2", "B1"}));
    EXPECT_EQ(NodeManager::WaitingNodeCount(), 5u);
    nodes.Remove("B3"); // gone while held: never served
    EXPECT_EQ(NodeManager::WaitingNodeCount(), 4u);
    // A1 ends: A3, held first; B1 ends: A4 waits for a slot of A, B2 takes B's.
    for (const std::string ended : {"A1", "B1", "A2", "A3"}) {
        nodes.End(ended);
        // Five have started by now, and A4 and B4 wait. A slot is free, but a receive queue of 100
        // stops the serving; neither node may lose its place through the failed attempt, so A4
        // starts once the count is 0 again.
        if (ended == "A2") {
            NodeManager::SetReceiveQueueCountForTesting(100);
            NodeManager::ServeWaitingNodes();
            EXPECT_EQ(g_started.size(), 5u);
            EXPECT_EQ(NodeManager::WaitingNodeCount(), 2u) << "A4 keeps its place while nothing can be sent";
            NodeManager::SetReceiveQueueCountForTesting(0);
        }
        NodeManager::ServeWaitingNodes();
    }
    EXPECT_EQ(g_started, (std::vector<std::string>{"A1", "A2", "B1", "A3", "B2", "A4", "B4"}));
    EXPECT_EQ(NodeManager::WaitingNodeCount(), 0u);
}

TEST_F(UpdateTest, ManyHeldNodesOnFewSitesAreEachServedOnceInTheOrderHeldAndNoneIsLeft)
{
    testing::StdoutCapture out;
    HeldNodes nodes;
    std::map<std::string, std::vector<std::string>> asked; // by site, in the order asked
    const char* sites[] = {"A", "B", "C"};
    for (int i = 299; i >= 0; --i) {
        const std::string name = "M" + std::to_string(i);
        // 7 leaves 1 when divided by 3, so this is i % 3: a hundred nodes for each site, taken in
        // turn. M299 goes to C.
        const char* site = sites[(i * 7) % 3];
        nodes.Add(name, site)->RequestObjects(nullptr);
        asked[site].push_back(name);
    }
    std::set<std::string> removed;
    for (int round = 0;; ++round) {
        NodeManager::ServeWaitingNodes();
        const size_t waiting = NodeManager::WaitingNodeCount();
        // Each node is waiting, started or removed. A sum below 300 would mean a lost node, one
        // above it a node served twice.
        ASSERT_EQ(waiting + g_started.size() + removed.size(), 300u) << "round " << round;
        if (waiting == 0) {
            break;
        }
        // No slot stays free while a node of its site waits.
        const std::map<std::string, int> running = nodes.RunningBySite();
        if (NodeManager::RunningTreeRequests() < 6u) {
            for (const char* site : sites) {
                // A node still waits if it was neither removed nor started. If one does while
                // fewer than 6 run, its site must already have its 2.
                const bool waits = std::any_of(asked[site].begin(), asked[site].end(), [&](const std::string& n) {
                    return removed.count(n) == 0 && std::find(g_started.begin(), g_started.end(), n) == g_started.end();
                });
                EXPECT_TRUE(!waits || running.at(site) == 2) << "round " << round << " site " << site;
            }
        }
        // Six start in round 0 and one more in each later round, so 26 have started here. M150 and
        // M0 still wait and can be removed while held.
        if (round == 20) {
            for (const char* name : {"M0", "M150", "M299"}) {
                if (std::find(g_started.begin(), g_started.end(), name) == g_started.end()) {
                    nodes.Remove(name);
                    removed.insert(name);
                }
            }
        }
        // Nodes are waiting at this point, so an empty result would mean that nothing runs and no
        // slot will ever be freed for them.
        ASSERT_NE(nodes.EndOldest(), "") << "round " << round;
    }
    EXPECT_EQ(removed.size(), 2u) << "M299 was asked first and started at once";
    std::map<std::string, std::vector<std::string>> started;
    for (const std::string& name : g_started) {
        started[nodes.sites_[name]].push_back(name);
    }
    // The order is compared within a site only; across sites a node may start before one asked
    // earlier whose site was full.
    for (auto& [site, names] : asked) {
        names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return removed.count(n); }),
                    names.end());
        EXPECT_EQ(started[site], names) << site;
    }
}

} // namespace

namespace
{

TEST_F(UpdateTest, AStoppedManagerHearsNothingOfRequestsStillOnTheirWay)
{
    // The test's own reference keeps the request alive past the manager, whose pending list held
    // it too.
    KYRRequestRef request = manager_->NewAttachedRequest();
    manager_->QueueRequest(request.Get());
    ASSERT_EQ(Pending(), 1u);
    ref_.Reset(); // the last reference: stopped and deleted
    EXPECT_EQ(request->ViewCount(), 0);
    request->SignalEnd(); // nobody to tell
    // manager_ dangles after the reset. TearDown uses both it and ref_, so a new manager is looked
    // up under the same name.
    ref_ = NodeManager::Lookup("N1", MakePollManager);
    manager_ = static_cast<PollManager*>(ref_.Get());
}

} // namespace
