// The node proxy end to end through the program layer, against a scripted node that
// answers from a fixture tree; each scenario in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NodesTestSupport.h"
#include "ScriptedNode.h"
#include "TreeBuilders.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "nodes/nodecall.h"

namespace
{

using namespace nodestest;

constexpr const char* kMeter = "METER-20";

// Every message a node posts, by name, with the progress and error details.
class MessageLog : public PTView
{
public:
    // Builds the entry from the message's dynamic type and takes the lock only to append it.
    // Messages can arrive on other threads while the test reads the log.
    void Update(PTModel*, PTModel::Message* message) override
    {
        std::string entry = message->Name();
        if (auto* finished = dynamic_cast<Node::ProgramReceiveFinished*>(message)) {
            // The percentage is cut to a whole number, so a 100 in the log means the full value
            // was reached.
            entry += " " + std::to_string(static_cast<int>(finished->percent)) + " " + finished->taskId.Data();
        } else if (auto* error = dynamic_cast<CommunicationsError*>(message)) {
            // The signed cast makes the local time-out code appear as -1, which the blocking-call
            // test looks for.
            entry += " " + std::to_string(static_cast<int32_t>(error->code));
        }
        CriticalSectionDR::Acquire guard(lock_);
        entries_.push_back(entry);
    }
    std::vector<std::string> Entries() const
    {
        CriticalSectionDR::Acquire guard(lock_);
        return entries_;
    }
    // Matches the start of an entry, so "CommunicationsError" counts errors of each code while
    // "CommunicationsError 1" narrows it down. It works on a copy of the log and holds no lock
    // while counting.
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& e : Entries()) {
            n += e.rfind(prefix, 0) == 0;
        }
        return n;
    }
    // The count runs from the start of the log, not from this call. A test that has already waited
    // for one RetrieveComplete must ask for two to catch the next.
    bool WaitFor(const std::string& prefix, size_t n = 1) const
    {
        return testing::WaitUntil([&] { return Count(prefix) >= n; });
    }

private:
    mutable CriticalSectionDR lock_;
    std::vector<std::string> entries_;
};

using nodestest::Add;
using nodestest::Manager;
using nodestest::Module;
using nodestest::Reg;

// Feature manager 2 over manager 9 and 40; factory module 3 with five registers;
// module 10 below 9 with setups 20, 21 and output 22; module 41 below 40 with 42.
std::unique_ptr<ObjList> FixtureTree()
{
    auto tree = std::make_unique<ObjList>();
    Manager(*tree, 2, 0, "Feature Manager", {9, 40}, 1);
    Module(*tree, 3, 2, "Factory", {30, 31, 32, 33, 34});
    for (uint32_t h = 30; h <= 34; ++h) {
        // Each factory register holds ten times its handle as text, 33 holding "330", so a
        // stale-object case can change one by writing any other number.
        Reg(*tree, h, 3, ("Factory " + std::to_string(h)).c_str(), std::to_string(h * 10).c_str());
    }
    Manager(*tree, 9, 2, "Power Meter Manager", {10}, 5);
    Module(*tree, 10, 9, "Power Meter", {20, 21}, {22});
    Reg(*tree, 20, 10, "Volts Mode", "4");
    Reg(*tree, 21, 10, "Phase Lbls", "7");
    Reg(*tree, 22, 10, "Vln a", "230");
    Manager(*tree, 40, 2, "Other Manager", {41}, 8)->managedClass = 1;
    Module(*tree, 41, 40, "Other", {42});
    Reg(*tree, 42, 41, "Setting", "1");
    return tree;
}

// The two lists pair by position and must be changed together: 2 goes with 2000, 3 with 500, 20
// with 20. The ascending order also fixes the order in which CachedHandles reports.
const std::vector<uint32_t> kAll = {2, 3, 9, 10, 20, 21, 22, 30, 31, 32, 33, 34, 40, 41, 42};
const std::vector<uint32_t> kAllClasses = {2000, 500, 2000, 500, 20, 20, 20, 20, 20, 20, 20, 20, 2000, 500, 20};

// A started scenario, a scripted node answering from the fixture tree, and a proxy with an empty
// cache that posts to the log. Tests drive the proxy and then compare its cache, the log and the
// programs the scripted node received.
struct Rig
{
    explicit Rig(const char* node = kMeter, const std::string& sql = {}) : scenario(sql)
    {
        scenario.Start();
        scripted = std::make_unique<ScriptedNode>(scenario.Fake(), tree.get());
        proxy = MakeNodeRef(new Node(QOString(node), new ObjList(), &log));
    }
    // The proxy is released first, while the scripted node, the tree and the log it works with
    // still exist.
    ~Rig()
    {
        proxy.Reset();
        scripted.reset();
    }
    // Leaves one RetrieveComplete in the log. The assertion returns from this helper only, so the
    // calling test carries on after a failure here.
    void RetrieveAll()
    {
        proxy->RetrieveKyrs(kAll, &kAllClasses, false, QOString("all"), false);
        ASSERT_TRUE(log.WaitFor("RetrieveComplete"));
    }
    // Looks for an object of whatever type, so a partly read one counts as cached too.
    bool Cached(uint32_t handle) { return KYRPtr<KYRObj*>(handle, proxy->ObjectList()).Get() != nullptr; }
    std::vector<uint32_t> CachedHandles()
    {
        // Only handles in kAll are looked up; objects that a test adds to the tree, such as 50 or
        // 100, do not show up here.
        std::vector<uint32_t> handles;
        for (uint32_t h : kAll) {
            if (Cached(h)) {
                handles.push_back(h);
            }
        }
        return handles;
    }

    // Members are built in this order, so the tree exists when the constructor body hands it to
    // the scripted node. They are destroyed in reverse, which keeps the log alive longer than the
    // proxy.
    Scenario scenario;
    std::unique_ptr<ObjList> tree = FixtureTree();
    std::unique_ptr<ScriptedNode> scripted;
    MessageLog log;
    NodeRef proxy;
};

TEST(NodeProxyTest, WholeTreeIsCachedObjectForObjectAndASecondRetrievalSendsNothing)
{
    InChild([] {
        Rig rig;
        rig.RetrieveAll();
        EXPECT_EQ(rig.log.Count("CommunicationsError"), 0u);
        EXPECT_EQ(rig.log.Entries().back(), "RetrieveComplete");
        // Fast replies may reach 100 before the later programs are made.
        EXPECT_GE(rig.log.Count("Node::ProgramReceiveFinished 100 all"), 1u);
        for (uint32_t handle : kAll) {
            const KYRObj* expected = rig.tree->Find(handle);
            // The guard keeps the cache list locked while the fields are compared, so the object
            // cannot be replaced halfway through.
            const GuardedRWPointer<KYRObj*> got = KYRPtr<KYRObj*>(handle, rig.proxy->ObjectList()).Guard();
            ASSERT_NE(got.Get(), nullptr) << handle;
            EXPECT_STREQ(got->name.Data(), expected->name.Data()) << handle;
            EXPECT_EQ(got->classId, expected->classId) << handle;
            EXPECT_EQ(got->parent, expected->parent) << handle;
            EXPECT_EQ(got->HasSecurityLevel(128), expected->HasSecurityLevel(128)) << handle;
            const KYRObj& gotObject = *got.Get();
            // The class id alone would not show that the proxy built the wrong C++ type, so the
            // dynamic types are compared as well.
            EXPECT_EQ(typeid(gotObject), typeid(*expected)) << handle;
            if (const auto* module = dynamic_cast<const ModuleObj*>(expected)) {
                // Compares the handle lists themselves, since the two modules hold separate
                // vectors.
                EXPECT_EQ(*static_cast<const ModuleObj*>(got.Get())->setups, *module->setups) << handle;
            }
        }
        const size_t sent = rig.scenario.Fake().SentCount();
        // 15 objects at 40 statements a program.
        EXPECT_GE(rig.scripted->Answers().Programs().size(), 3u);
        const size_t before = rig.log.Entries().size();
        rig.proxy->RetrieveKyrs(kAll, &kAllClasses, false, QOString("again"), false);
        const std::vector<std::string> entries = rig.log.Entries();
        // With everything cached the three messages are posted before RetrieveKyrs returns, so the
        // log can be read at once without waiting.
        ASSERT_EQ(entries.size(), before + 3);
        EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(before), entries.end()),
                  (std::vector<std::string>{"Node::ProgramReceiveStarted", "Node::ProgramReceiveFinished 100 again",
                                            "RetrieveComplete"}));
        EXPECT_EQ(rig.scenario.Fake().SentCount(), sent);
    });
}

TEST(NodeProxyTest, DuplicatesAreReadOnceInOneGroup)
{
    InChild([] {
        Rig rig;
        rig.proxy->RetrieveKyrs({20, 22, 20}, 20, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete"));
        const auto programs = rig.scripted->Answers().Programs();
        ASSERT_EQ(programs.size(), 1u);
        // A program is recorded as one handle per statement. Selection reverses the request, so 22
        // comes first and 20 last.
        EXPECT_EQ(programs[0].front(), 22u);
        EXPECT_EQ(programs[0].back(), 20u);
        EXPECT_TRUE(rig.Cached(20));
        EXPECT_TRUE(rig.Cached(22));
        EXPECT_EQ(rig.proxy->GetState(), NodeCommunicator::Idle);
    });
}

TEST(NodeProxyTest, IncompleteObjectIsReadWithoutTheCommonPartUnlessForced)
{
    InChild([] {
        Rig rig;
        rig.proxy->RetrieveKyr(20, 1, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete"));
        // Class 1 gives a plain object; class 20 then reads only the register's part.
        rig.proxy->RetrieveKyr(20, 20, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete", 2));
        auto programs = rig.scripted->Answers().Programs();
        ASSERT_EQ(programs.size(), 2u);
        // The common part takes 5 statements and the register part 2. The second request finds the
        // common part cached and sends 2; the forced one reads both again, 5 + 2 = 7.
        EXPECT_EQ(programs[0].size(), 5u);
        EXPECT_EQ(programs[1].size(), 2u);
        rig.proxy->RetrieveKyr(20, 20, true, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete", 3));
        programs = rig.scripted->Answers().Programs();
        ASSERT_EQ(programs.size(), 3u);
        EXPECT_EQ(programs[2].size(), 7u);
        const GuardedRWPointer<RegisterObj*> reg = KYRPtr<RegisterObj*>(20, rig.proxy->ObjectList()).Guard();
        ASSERT_NE(reg.Get(), nullptr);
        // The name came with the common part and must still be there after the object has become a
        // register.
        EXPECT_STREQ(reg->name.Data(), "Volts Mode");
    });
}

TEST(NodeProxyTest, BadProgramIsRetriedOneObjectAProgram)
{
    InChild([] {
        Rig rig;
        rig.scripted->Answers().SetBadProgramHandle(21);
        rig.proxy->RetrieveKyrs({20, 21, 22}, 20, false, QOString("t"));
        // The resent programs come back in order and the last one succeeds.
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete"));
        EXPECT_TRUE(testing::WaitUntil([&] { return rig.proxy->RetryThreadCount() == 0; }));
        const auto programs = rig.scripted->Answers().Programs();
        ASSERT_EQ(programs.size(), 4u);
        // Three registers at 7 statements make 21, which fits the limit of 40, so they share the
        // first program. After it fails, each object is sent again in a program of its own with 7
        // statements.
        EXPECT_EQ(programs[0].size(), 21u);
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(programs[i].size(), 7u);
        }
        // Handle 21 spoils two programs, the shared one and its own resend, yet one error is
        // posted. A retry that can still rescue the other objects is not reported as a second
        // failure.
        EXPECT_EQ(rig.log.Count("CommunicationsError 1"), 1u);
        EXPECT_TRUE(rig.Cached(20));
        EXPECT_TRUE(rig.Cached(22));
        EXPECT_FALSE(rig.Cached(21));
        // The state is polled because it may return to Idle after the last message has been
        // logged.
        EXPECT_TRUE(testing::WaitUntil([&] { return rig.proxy->GetState() == NodeCommunicator::Idle; }));
    });
}

TEST(NodeProxyTest, TimeoutIsReportedAtOnce)
{
    InChild([] {
        Rig rig;
        rig.scripted->Answers().SetTimeoutHandle(20);
        rig.proxy->RetrieveKyrs({20, 22}, 20, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("CommunicationsError"));
        // A time-out reported by the node has code 2 and, unlike a bad program, leads to no
        // resend: the first program stays the only one.
        EXPECT_EQ(rig.log.Count("CommunicationsError 2"), 1u);
        EXPECT_EQ(rig.scripted->Answers().Programs().size(), 1u);
    });
}

TEST(NodeProxyTest, LookupHostGetsOneObjectAProgram)
{
    InChild([] {
        // This node's type is LOOKUPHOST with a limit of 1 statement, while the meter would take
        // the same three objects in one program of 21.
        Rig rig("LOOKUP.B");
        rig.proxy->RetrieveKyrs({20, 22, 30}, 20, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete"));
        // The limit is tested after each object's statements.
        const auto programs = rig.scripted->Answers().Programs();
        ASSERT_EQ(programs.size(), 3u);
        for (const auto& program : programs) {
            EXPECT_EQ(program.size(), 7u);
        }
        EXPECT_EQ(rig.CachedHandles(), (std::vector<uint32_t>{20, 22, 30}));
    });
}

// ---------------------------------------------------------------------------------------
// The stale-object check.

struct StaleCase
{
    std::string name;
    // Applied to the node's own tree after the proxy has cached it, so the cache is what becomes
    // out of date.
    std::function<void(ObjList& tree)> change;
    // Cached before the check (none: the whole tree).
    std::vector<uint32_t> dropFirst;
    // Handles left in the cache, in the ascending order of kAll.
    std::vector<uint32_t> expected;
};

void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.name;
}

class StaleTest : public ::testing::TestWithParam<StaleCase>
{
};

TEST_P(StaleTest, RemovesWhatChanged)
{
    const StaleCase c = GetParam();
    InChild([&c] {
        Rig rig;
        rig.RetrieveAll();
        for (uint32_t h : c.dropFirst) {
            rig.proxy->RemoveKyr(h);
        }
        {
            // The scripted node reads the tree while answering, so the change is made under the
            // same lock.
            CriticalSectionDR::Acquire guard(rig.scripted->Answers().Lock());
            c.change(*rig.tree);
        }
        rig.proxy->attempt_to_determine_dirty_kyrs(QOString("check"));
        ASSERT_TRUE(rig.log.WaitFor("Node::DirtyKyrsDetermined"));
        EXPECT_EQ(rig.CachedHandles(), c.expected);
        EXPECT_EQ(rig.log.Count("Node::DirtyKyrsDetermined"), 1u);
        // The one RetrieveComplete is from RetrieveAll. The check ends with DirtyKyrsDetermined
        // and adds none of its own.
        EXPECT_EQ(rig.log.Count("RetrieveComplete"), 1u);
    });
}

auto Counter(uint32_t handle, uint32_t value)
{
    // The cast is unchecked, so the handle must belong to a manager in the tree.
    return
        [handle, value](ObjList& tree) { static_cast<ManagerObj*>(tree.Find(handle))->aggregateSetupCounter = value; };
}

// A changed manager 9 takes 10, 20, 21 and 22 with it, whereas a changed feature manager 2 loses
// just its own entry. If manager 40 is missing it counts as changed, so 41 and 42 go too. A
// different value in factory register 33, or a missing factory module 3, empties the cache
// altogether.
INSTANTIATE_TEST_SUITE_P(
    Chains, StaleTest,
    ::testing::Values(
        StaleCase{"Unchanged", [](ObjList&) {}, {}, kAll},
        StaleCase{"ChangedManagerLosesItsSubtree", Counter(9, 6), {}, {2, 3, 30, 31, 32, 33, 34, 40, 41, 42}},
        StaleCase{"ChangedFeatureManagerLosesOnlyItself",
                  Counter(2, 2),
                  {},
                  {3, 9, 10, 20, 21, 22, 30, 31, 32, 33, 34, 40, 41, 42}},
        StaleCase{
            "ManagerNotCachedCountsAsChanged", [](ObjList&) {}, {40}, {2, 3, 9, 10, 20, 21, 22, 30, 31, 32, 33, 34}},
        StaleCase{"ChangedFactoryRegisterEmptiesTheCache",
                  [](ObjList& tree) { static_cast<RegisterObj*>(tree.Find(33))->SetValueText(new QOString("1")); },
                  {},
                  {}},
        StaleCase{"FactoryModuleNotCachedEmptiesTheCache", [](ObjList&) {}, {3}, {}}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

TEST(NodeProxyTest, CheckWithoutFeatureManagerThrows)
{
    InChild([] {
        Rig rig;
        // Nothing is cached yet, so there is no feature manager to start from. The call throws
        // before it sends anything.
        EXPECT_THROW(rig.proxy->attempt_to_determine_dirty_kyrs(QOString("check")), QOXmsg);
        EXPECT_EQ(rig.scenario.Fake().SentCount(), 0u);
    });
}

// ---------------------------------------------------------------------------------------
// Blocking calls.

TEST(NodeCallTest, RetrievesWaitsAndReportsNothingToDo)
{
    InChild([] {
        Rig rig;
        // The result tells whether anything had to be fetched: true here, and false for the
        // repeated call below, which finds both objects cached.
        EXPECT_TRUE(RetrieveRemoteObjects({20, 22}, nullptr, 10000, false, false, rig.proxy));
        EXPECT_TRUE(rig.Cached(20));
        const size_t sent = rig.scenario.Fake().SentCount();
        EXPECT_FALSE(RetrieveRemoteObjects({20, 22}, nullptr, 10000, false, false, rig.proxy));
        EXPECT_EQ(rig.scenario.Fake().SentCount(), sent);
        EXPECT_EQ(rig.proxy->ViewCount(), 1) << "the call's view left with it";
    });
}

TEST(NodeCallTest, TimeoutPostsTheErrorAndCancelsTheGroups)
{
    InChild([] {
        Rig rig;
        // The scripted node accepts the program and stays silent, so only the 50 ms limit can end
        // the call.
        rig.scripted->silent = true;
        try {
            RetrieveRemoteObjects({20}, nullptr, 50, false, false, rig.proxy);
            ADD_FAILURE() << "no time-out";
        } catch (const NodeUtility_TimeoutExceeded& e) {
            EXPECT_STREQ(e.Text().Data(), "No response from METER-20 waited for 50 ms ");
        }
        // The call posts this error itself with code -1, so other views of the node learn of the
        // time-out too.
        EXPECT_EQ(rig.log.Count("CommunicationsError -1"), 1u);
        // The groups must be gone, or a late reply would still find a request whose caller has
        // given up.
        EXPECT_EQ(rig.proxy->OutstandingCount(), 0u);
    });
}

TEST(NodeCallTest, FailedRetrievalThrowsNodeError)
{
    InChild([] {
        Rig rig;
        rig.scripted->Answers().SetBadProgramHandle(20);
        // A lone object cannot be split into smaller programs, so its failure ends the call with
        // an exception and not with a false result.
        EXPECT_THROW(RetrieveRemoteObjects({20}, nullptr, 10000, false, false, rig.proxy), NodeUtility_NodeError);
        EXPECT_EQ(rig.proxy->OutstandingCount(), 0u);
    });
}

TEST(NodeCallTest, ToleratedBadProgramDoesNotEndTheCall)
{
    InChild([] {
        Rig rig;
        rig.proxy->SetTolerateBadProgram(true);
        rig.scripted->Answers().SetBadProgramHandle(20);
        // The single-object program fails; the tolerant node still completes the group.
        EXPECT_TRUE(RetrieveRemoteObjects({20}, nullptr, 10000, false, false, rig.proxy));
        EXPECT_TRUE(testing::WaitUntil([&] { return rig.proxy->GetState() == NodeCommunicator::Idle; }));
        // Tolerance changes how the call ends, not what is posted: the error still reaches the
        // log.
        EXPECT_EQ(rig.log.Count("CommunicationsError 1"), 1u);
    });
}

struct NotifyCase
{
    std::string name;
    bool tolerate;
    // Makers rather than finished messages, because a message needs the node and the call's tag,
    // and both exist only once the child process has set them up.
    std::vector<std::function<PTModel::Message*(Node*, const QOString&)>> messages;
    bool signalled;
    // Read only when signalled is true; otherwise the wait just returns false.
    bool success;
};

void PrintTo(const NotifyCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotifyTest : public ::testing::TestWithParam<NotifyCase>
{
};

// The caller owns the new message.
PTModel::Message* Finished(Node* n, const QOString& tag, float percent)
{
    return new Node::ProgramReceiveFinished(n, percent, tag);
}

TEST_P(NotifyTest, FlagsAndSignal)
{
    const NotifyCase c = GetParam();
    InChild([&c] {
        Scenario s;
        NodeRef node = MakeNodeRef(new Node(QOString(kMeter), new ObjList()));
        node->SetTolerateBadProgram(c.tolerate);
        NodeCall call(node, QOString("tag"));
        const QOString other("other");
        for (const auto& make : c.messages) {
            std::unique_ptr<PTModel::Message> message(make(node.Get(), call.Tag()));
            // Notify reaches the call directly, so its flags are up to date when the loop ends and
            // no waiting is needed.
            node->Notify(message.get());
        }
        if (!c.signalled) {
            // A wait of 0 ms only looks at the signal: false if it is not set, true after success,
            // an exception after an error.
            EXPECT_FALSE(call.Wait(0));
        } else if (c.success) {
            EXPECT_TRUE(call.Wait(0));
        } else {
            EXPECT_THROW(call.Wait(0), NodeUtility_NodeError);
        }
    });
}

using MessageMaker = std::function<PTModel::Message*(Node*, const QOString&)>;
const MessageMaker kError1 = [](Node* n, const QOString&) { return new CommunicationsError(n, 0, 1, QOString("x")); };
const MessageMaker kError2 = [](Node* n, const QOString&) { return new CommunicationsError(n, 0, 2, QOString("x")); };
const MessageMaker kFull = [](Node* n, const QOString& tag) { return Finished(n, tag, 100.0f); };
// Just below 100, to show that the percentage is not rounded up.
const MessageMaker kAlmost = [](Node* n, const QOString& tag) { return Finished(n, tag, 99.5f); };
const MessageMaker kOtherTag = [](Node* n, const QOString&) { return Finished(n, QOString("other"), 100.0f); };
// Carries no tag, so a call cannot tell from this message alone whose retrieval has finished.
const MessageMaker kDone = [](Node* n, const QOString&) { return new RetrieveComplete(n); };
const MessageMaker kDirty = [](Node* n, const QOString&) { return new Node::DirtyKyrsDetermined(n); };

// A call succeeds when its own tag reaches 100 and a completion message follows. At 99.5, with
// another tag, or with the completion first, it keeps waiting. Errors carry no tag and end the
// wait at once, except code 1 on a tolerant node; code 2 ends it there too.
INSTANTIATE_TEST_SUITE_P(
    Messages, NotifyTest,
    ::testing::Values(NotifyCase{"BadProgramEndsAPlainNode", false, {kError1}, true, false},
                      NotifyCase{"BadProgramIgnoredWhenTolerated", true, {kError1}, false, false},
                      NotifyCase{"TimeoutEndsEvenWhenTolerated", true, {kError2}, true, false},
                      NotifyCase{"FullThenCompleteSucceeds", false, {kFull, kDone}, true, true},
                      NotifyCase{"DirtyKyrsCompleteAlsoCounts", false, {kFull, kDirty}, true, true},
                      NotifyCase{"AlmostFullKeepsWaiting", false, {kAlmost, kDone}, false, false},
                      NotifyCase{"OtherTagIgnored", false, {kOtherTag, kDone}, false, false},
                      NotifyCase{"CompleteBeforeFullIgnored", false, {kDone, kFull}, false, false}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return info.param.name; });

TEST(NodeCallTest, CancelAtExitEndsAWaitWithNodeError)
{
    InChild([] {
        Scenario s;
        NodeRef node = MakeNodeRef(new Node(QOString(kMeter), new ObjList()));
        // The call must exist before the thread starts, or CancelAll could run with nothing to
        // cancel.
        NodeCall call(node, ThreadTag());
        std::thread cancel([] { NodeCall::CancelAll(); });
        // The wait has no time limit, so only the cancellation can end it, whether that comes
        // before or after the wait begins.
        EXPECT_THROW(call.Wait(INFINITE), NodeUtility_NodeError);
        cancel.join();
    });
}

TEST(NodeCallTest, AscendTreeStopsAfterEightPasses)
{
    InChild([] {
        Rig rig;
        // A chain of ten modules, each the parent of the next.
        {
            CriticalSectionDR::Acquire guard(rig.scripted->Answers().Lock());
            for (uint32_t h = 100; h < 110; ++h) {
                // Module 100 hangs below the feature manager and each later one below its
                // predecessor, so climbing from 109 passes 108, 107 and so on, one parent at a
                // time. That takes more than eight passes.
                Module(*rig.tree, h, h == 100 ? 2 : h - 1, "Chain", {});
            }
        }
        try {
            AscendTree(10000, nullptr, rig.proxy, {109});
            ADD_FAILURE() << "no limit";
        } catch (const NodeUtility_except& e) {
            EXPECT_STREQ(e.Text().Data(), "Validator::AscendTree max_tries exceeded");
        }
        // Register 22 has just 10, 9 and 2 above it, well inside the limit, so the same function
        // succeeds here.
        EXPECT_TRUE(AscendTree(10000, nullptr, rig.proxy, {22}));
        EXPECT_TRUE(rig.Cached(10));
        EXPECT_TRUE(rig.Cached(9));
    });
}

TEST(NodeCallTest, FactorySetupReadsTheFirstSevenRegisters)
{
    InChild([] {
        Rig rig;
        {
            CriticalSectionDR::Acquire guard(rig.scripted->Answers().Lock());
            auto* factory = static_cast<ModuleObj*>(rig.tree->Find(3));
            // Five more registers bring the module's setup list to ten, 30 to 39. The first seven
            // end at 36, so 37 must stay uncached.
            for (uint32_t h = 35; h < 40; ++h) {
                Reg(*rig.tree, h, 3, "More", "1");
                factory->setups->push_back(h);
            }
        }
        GetFactoryModuleSetup(10000, false, rig.proxy);
        for (uint32_t h = 30; h < 37; ++h) {
            EXPECT_TRUE(rig.Cached(h)) << h;
        }
        EXPECT_FALSE(rig.Cached(37));
        const size_t programs = rig.scripted->Answers().Programs().size();
        GetPowerMeterModule(10000, false, rig.proxy);
        EXPECT_EQ(rig.scripted->Answers().Programs().size(), programs) << "no power meter manager cached";
        // Reading the feature manager's setup brings in managers 9 and 40. With 9 cached, the next
        // GetPowerMeterModule call finds its module 10 and reads setups 20 and 21.
        GetFeatureManagerSetup(10000, false, rig.proxy);
        EXPECT_TRUE(rig.Cached(9));
        EXPECT_TRUE(rig.Cached(40));
        GetPowerMeterModule(10000, false, rig.proxy);
        EXPECT_TRUE(rig.Cached(10));
        EXPECT_TRUE(rig.Cached(20));
        EXPECT_TRUE(rig.Cached(21));
    });
}

// Clock module 50 under the feature manager with its four setup registers.
void AddClockModule(Rig& rig)
{
    CriticalSectionDR::Acquire guard(rig.scripted->Answers().Lock());
    // The id set here is what GetClockModuleSetup checks; module 10, which keeps the builder's own
    // id, is refused as not being a clock module.
    Module(*rig.tree, 50, 2, "Clock", {51, 52, 53, 54})->classId = 526;
    Reg(*rig.tree, 51, 50, "TZ Offset 1A", "-18000");
    Reg(*rig.tree, 52, 50, "DST Offset", "3600");
    Reg(*rig.tree, 53, 50, "DST Start1", "100");
    Reg(*rig.tree, 54, 50, "DST End1", "200");
}

TEST(NodeCallTest, ClockModuleSetupReadsTheModuleThenItsRegisters)
{
    InChild([] {
        Rig rig;
        AddClockModule(rig);
        GetClockModuleSetup(50, rig.proxy);
        {
            const TimedKyrObjListPtrWithSave list = rig.proxy->ObjectList();
            // Holds the list locked while the plain pointer to the module and its settings are in
            // use.
            const GuardedKYRObjListPtr guard = list.Lock();
            const ModuleObj* clock = KYRPtr<ModuleObj*>(50, list).Get();
            ASSERT_NE(clock, nullptr);
            EXPECT_EQ(clock->classId, 526u);
            // The settings come from the values the node gave.
            const ClockModuleSettings settings = GetClockModuleOffsets(*clock);
            EXPECT_EQ(settings.timeZoneRegister, 51u);
            EXPECT_EQ(settings.timeZoneOffset, -18000);
            EXPECT_EQ(settings.daylightOffset, 3600);
            // The zone number is taken from the register's name: the "1A" that ends "TZ Offset 1A"
            // is read as hexadecimal, 26 in decimal.
            EXPECT_EQ(settings.zoneNumber, 0x1Au);
            // DST Start1 and DST End1 form one pair, hence a single transition from 100 to 200.
            ASSERT_EQ(settings.transitions.size(), 1u);
            EXPECT_EQ(settings.transitions[0].startValue, 100);
            EXPECT_EQ(settings.transitions[0].endValue, 200);
        }
        // The module is read before any of its registers.
        const auto programs = rig.scripted->Answers().Programs();
        // SIZE_MAX stands for "not seen". The loop lowers each index to the first program that
        // holds the module or one of its registers.
        size_t module = SIZE_MAX;
        size_t firstRegister = SIZE_MAX;
        for (size_t i = 0; i < programs.size(); ++i) {
            for (uint32_t h : programs[i]) {
                if (h == 50) {
                    module = std::min(module, i);
                } else if (h >= 51 && h <= 54) {
                    firstRegister = std::min(firstRegister, i);
                }
            }
        }
        EXPECT_LT(module, firstRegister);
        // Without this check the comparison above would also pass if no register had been read at
        // all.
        EXPECT_NE(firstRegister, SIZE_MAX);
        GetClockModuleSetup(50, rig.proxy);
        EXPECT_EQ(rig.scripted->Answers().Programs().size(), programs.size()) << "all cached: nothing sent";
    });
}

struct ClockSetupCase
{
    std::string name;
    uint32_t handle;
    // Runs after the clock module has been added, so it can spoil that module or the cache before
    // the call.
    std::function<void(Rig&)> prepare;
    std::string error;
};

void PrintTo(const ClockSetupCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClockSetupErrorTest : public ::testing::TestWithParam<ClockSetupCase>
{
};

TEST_P(ClockSetupErrorTest, RefusesAndReadsNoRegisters)
{
    const ClockSetupCase c = GetParam();
    InChild([&c] {
        Rig rig;
        AddClockModule(rig);
        c.prepare(rig);
        try {
            GetClockModuleSetup(c.handle, rig.proxy);
            ADD_FAILURE() << "no exception";
        } catch (const QOXmsg& e) {
            EXPECT_EQ(e.Text().Data(), c.error);
        }
        // 20 and 21 are the setups of module 10, asked for in the wrong-class case; 51 to 54
        // belong to the clock module. None may be read once the module has been refused.
        for (uint32_t h : {20u, 21u, 51u, 52u, 53u, 54u}) {
            EXPECT_FALSE(rig.Cached(h)) << h;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Clock, ClockSetupErrorTest,
    ::testing::Values(ClockSetupCase{"RefusedByTheNode", 50,
                                     [](Rig& rig) { rig.scripted->Answers().SetRefusedHandle(50); },
                                     "The Clock Module does not exist"},
                      ClockSetupCase{"RegisterIsNoModule", 42, [](Rig&) {}, "The Clock Module does not exist"},
                      ClockSetupCase{"OtherModuleClass", 10, [](Rig&) {}, "This is not a Clock Module"},
                      ClockSetupCase{"CachedWithoutSetupList", 50,
                                     [](Rig& rig) {
                                         // Has the right class but no setup list, so it passes the
                                         // class check and fails at the list. A local object is
                                         // enough because the cache stores a copy.
                                         ModuleObj cached(50, 526, 2, QOString("Clock"));
                                         cached.securityLevels = std::make_unique<SecurityLevels>();
                                         rig.proxy->add_kyr_to_cache(&cached, nullptr);
                                     },
                                     "Module is corrupt"}),
    [](const ::testing::TestParamInfo<ClockSetupCase>& info) { return info.param.name; });

TEST(NodeCommunicatorTest, CancelAllWithARetryBlockedInItsSend)
{
    InChild([] {
        Rig rig;
        rig.scripted->Answers().SetBadProgramHandle(21);
        // The first program fails; the retry thread's first resend waits at the gate.
        rig.scripted->holdFrom = 1;
        rig.proxy->RetrieveKyrs({20, 21, 22}, 20, false, QOString("t"));
        // Makes sure the retry thread is really inside its send before the cancellation starts.
        ASSERT_TRUE(testing::WaitUntilBlocked(rig.scripted->Gate()));
        // Releasing the proxy needs a thread of its own: the retry is held at the gate, and this
        // thread has to stay free to open it.
        std::thread cancel([&] { rig.proxy.Reset(); });
        // Replies racing the cancellation would reach deleted groups.
        rig.scripted->silent = true;
        rig.scripted->OpenGate();
        cancel.join();
        EXPECT_TRUE(rig.proxy.IsNull());
    });
}

TEST(NodeProxyTest, ExceptionsForNodeOnlyWhenARecordHoldsOne)
{
    InChild([] {
        Rig rig;
        rig.proxy->RetrieveKyr(20, 20, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete"));
        EXPECT_EQ(rig.log.Count("Node::ExceptionsForNode"), 0u);
        // The module has no update period: the node answers that read with a failure.
        rig.proxy->RetrieveKyr(10, 500, false, QOString("t"));
        ASSERT_TRUE(rig.log.WaitFor("RetrieveComplete", 2));
        EXPECT_EQ(rig.log.Count("Node::ExceptionsForNode"), 1u);
        const std::vector<std::string> entries = rig.log.Entries();
        ASSERT_GE(entries.size(), 2u);
        // The exception notice comes directly before the completion, so a view that acts on
        // RetrieveComplete has already heard of the failed read.
        EXPECT_EQ(entries[entries.size() - 2], "Node::ExceptionsForNode");
        EXPECT_TRUE(rig.Cached(10)) << "a failed attribute read keeps the object";
    });
}

TEST(NodeRegistryTest, MakesOneNodeASourceAndNoneForOtherNames)
{
    InChild([] {
        Scenario s;
        EXPECT_EQ(VantoroNetwork::Instance(), nullptr) << "the system never creates it";
        VantoroNetwork registry;
        const NodeRef first = registry.GetNode(QOString(kMeter));
        ASSERT_FALSE(first.IsNull());
        EXPECT_STREQ(first->NodeName().Data(), kMeter);
        EXPECT_TRUE(first->Known());
        // Asking again by the same name returns the same object, so users of a node share one
        // cache.
        EXPECT_EQ(registry.GetNode(QOString(kMeter)).Get(), first.Get());
        // A name that is not a known source gives a null reference, which callers have to test
        // for.
        EXPECT_TRUE(registry.GetNode(QOString("NO.SUCH.SOURCE")).IsNull());
    });
}

} // namespace
