// Program groups and the node communicator, driven through their callbacks with a
// communicator that records what it is told; each scenario in a process of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "ScriptedNode.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "nodes/kyrcomm.h"
#include "nodes/methodnames.h"
#include "nodes/node.h"
#include "nodes/pgmgroup.h"

namespace
{

using namespace nodestest;

// Turns each callback into a short string, so a test can compare the whole sequence at once.
// Callbacks may arrive on another thread than the one that runs the test, which is why the list is
// reached only under lock_.
class RecordingComm : public NodeCommunicator
{
public:
    // The base class is constructed before name_, so it gets the argument and not the member.
    explicit RecordingComm(const char* name = "METER-20") : NodeCommunicator(QOString(name)), name_(name) {}
    // Cancels while the overrides, the lock and the event list still exist. Left to the base
    // destructor, a late callback would no longer reach this class and its members would be gone.
    ~RecordingComm() override { CancelAll(); }

    QOString NodeName() const override { return QOString(name_.c_str()); }
    void OnSendComplete(ProgramGroup*) override { Record("send-complete"); }
    void OnCreateModulesComplete(ProgramGroup*) override { Record("create-complete"); }
    void OnDestroyModulesComplete(ProgramGroup*) override { Record("destroy-complete"); }
    void OnRetrieveComplete(ProgramGroup*) override { Record("retrieve-complete"); }
    void OnDirtyKyrsDetermined(ProgramGroup*) override { Record("managers-complete"); }
    void OnFactoryRegistersRead(ProgramGroup*) override { Record("factory-complete"); }
    void OnProgramSendStarted() override { Record("send-started"); }
    void OnProgramSendFinished() override { Record("send-finished"); }
    void OnProgramReceiveStarted() override { Record("started"); }
    void OnProgramReceiveFinished(float& percent, QOString& taskId) override
    {
        // The percentage is cut to a whole number. An empty task id leaves a trailing space, as in
        // "finished 100 ".
        Record("finished " + std::to_string(static_cast<int>(percent)) + " " + taskId.Data());
    }
    void OnCommunicationsError(uint32_t code, uint32_t actions) override
    {
        Record("error " + std::to_string(code) + " " + std::to_string(actions));
        // The base class still has to handle the error, since it moves the state to Error;
        // recording alone would hide that change from the tests.
        NodeCommunicator::OnCommunicationsError(code, actions);
    }

    std::vector<std::string> Events()
    {
        // Returns a copy made under the lock, so the caller can inspect it while more events
        // arrive.
        CriticalSectionDR::Acquire guard(lock_);
        return events_;
    }
    void Clear()
    {
        CriticalSectionDR::Acquire guard(lock_);
        events_.clear();
    }

private:
    void Record(const std::string& e)
    {
        CriticalSectionDR::Acquire guard(lock_);
        events_.push_back(e);
    }
    std::string name_;
    // Guards events_ against callbacks from other threads.
    CriticalSectionDR lock_;
    std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

// With nothing to wait for, Close itself runs the completion, so the events can be checked right
// after it without waiting. Progress for zero programs is reported as 100.
TEST(GroupTest, ClosingAGroupWithoutProgramsCompletesIt)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::RetrieveObjects, QOString("t"));
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Busy);
        group->Close();
        EXPECT_EQ(comm.Events(), (Events{"started", "finished 100 t", "retrieve-complete"}));
        EXPECT_EQ(comm.OutstandingCount(), 0u);
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Idle);
    });
}

// Progress is programs back divided by a total of programs plus three for each communicator on the
// failed list. The first group has no failures, so its four programs give 25, 50 and 75.
TEST(GroupTest, ProgressCountsFailedCommunicatorsThreeTimes)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::CheckManagers, QOString("t"));
        std::vector<KYRProgram*> programs;
        for (int i = 0; i < 4; ++i) {
            programs.push_back(group->NewProgram());
        }
        group->callback_program_finished(programs[0]);
        group->callback_program_finished(programs[1]);
        group->callback_program_finished(programs[2]);
        EXPECT_EQ(comm.Events(), (Events{"finished 25 t", "finished 50 t", "finished 75 t"}));

        comm.Clear();
        // The first group still has one program out; the new task id keeps the events of the two
        // groups apart.
        ProgramGroup* second = comm.NewGroup(ProgramGroup::CheckManagers, QOString("u"));
        programs.clear();
        for (int i = 0; i < 4; ++i) {
            programs.push_back(second->NewProgram());
        }
        // Two communicators in one program make its failure one that is held back instead of
        // reported at once.
        second->AddCommunicatorToProgram(programs[0], new KyrCommunicator(5, second));
        second->AddCommunicatorToProgram(programs[0], new KyrCommunicator(6, second));
        second->callback_program_error(programs[0], PIC_MessageImpl::BadProgram, 9);
        second->callback_program_finished(programs[1]);
        second->callback_program_finished(programs[2]);
        // The total is now 4 + 2 * 3 = 10. The rejected program counts as back but reports
        // nothing, so the next two give 2/10 = 20 and 3/10 = 30.
        EXPECT_EQ(comm.Events(), (Events{"finished 20 u", "finished 30 u"}));
        // The last one back hands the failed list on: not a retrieve, so an error.
        second->callback_program_finished(programs[3]);
        // Code 1 is the bad program. The actions are 0 and not the 9 passed with the rejection, so
        // the delayed report does not carry them.
        EXPECT_EQ(comm.Events().back(), "error 1 0");
    });
}

// A rejected program does not tell which of its objects is at fault, so the objects are sent again
// one by one. The retry waits until no other program of the group is out.
TEST(GroupTest, BadProgramOfSeveralObjectsIsRetriedWhenTheLastProgramIsBack)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::RetrieveObjects, QOString("t"));
        KYRProgram* several = group->NewProgram();
        KYRProgram* other = group->NewProgram();
        for (uint32_t h : {5u, 6u, 7u}) {
            auto* c = new KyrCommunicator(h, group);
            // Building may move this pointer on to another program, so it is set back for each
            // object and all three start in the same one.
            KYRProgram* current = several;
            c->BuildRetrieveStatements(&current, true);
        }
        group->Close();
        // Counted after the close, so the growth below comes from the retry alone.
        const size_t sent = s.Fake().SentCount();
        group->callback_program_error(several, PIC_MessageImpl::BadProgram, 15);
        // The rejection stays silent while the other program is still out.
        EXPECT_EQ(comm.Events(), Events{});
        group->callback_program_finished(other);
        // One program an object, sent by the retry thread.
        EXPECT_TRUE(testing::WaitUntil([&] { return s.Fake().SentCount() == sent + 3; }));
        // Wait for the retry thread to end before reading the count, which it may still be
        // changing.
        EXPECT_TRUE(testing::WaitUntil([&] { return comm.RetryThreadCount() == 0; }));
        // Both original programs are back, leaving one new program each for objects 5, 6 and 7.
        EXPECT_EQ(group->Outstanding(), 3u);
    });
}

// Splitting cannot help a program with one object, and a timeout is not retried either, so both
// reach the communicator immediately with their own action values.
TEST(GroupTest, SingleObjectFailuresAndTimeoutsAreReportedAtOnce)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::RetrieveObjects, QOString("t"));
        KYRProgram* single = group->NewProgram();
        KYRProgram* timedOut = group->NewProgram();
        // Never comes back, which keeps the group open and accounts for the one outstanding
        // program at the end.
        group->NewProgram();
        auto* c = new RegisterCommunicator(5, group);
        KYRProgram* current = single;
        // Seven statements in a row: the communicator is listed once.
        c->BuildRetrieveStatements(&current, true);
        group->callback_program_error(single, PIC_MessageImpl::BadProgram, 15);
        group->callback_program_error(timedOut, PIC_MessageImpl::Timeout, 7);
        EXPECT_EQ(comm.Events(), (Events{"error 1 15", "error 2 7"}));
        // The state changes although the group still has a program out.
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Error);
        EXPECT_EQ(group->Outstanding(), 1u);
    });
}

// Until Close is called more programs could be added, so a count of zero does not yet mean the
// group is done. Progress already says 100, but the completion callback comes only from Close.
TEST(GroupTest, LastProgramBeforeTheCloseDoesNotComplete)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::ReadFactoryRegisters, QOString());
        KYRProgram* program = group->NewProgram();
        group->callback_program_finished(program);
        EXPECT_EQ(comm.Events(), (Events{"finished 100 "}));
        EXPECT_EQ(comm.OutstandingCount(), 1u);
        group->Close();
        EXPECT_EQ(comm.Events().back(), "factory-complete");
        EXPECT_EQ(comm.OutstandingCount(), 0u);
    });
}

// The priority in use at the first send holds for the whole group, whatever the global is set to
// afterwards.
TEST(GroupTest, AttributePartsAreFixedAtTheFirstSend)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        // This is the value both messages must carry. The variable is global, but the child
        // process keeps the change away from other tests.
        ClientProgramPriority = 4;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::RetrieveObjects, QOString("t"));
        for (uint32_t priority : {3u, 6u}) {
            KYRProgram* program = group->NewProgram();
            KYRProgram* current = program;
            (new KyrCommunicator(5 + priority, group))->BuildRetrieveStatements(&current, true);
            group->SendProgram(program);
            // Changed only after the send, so the second program goes out while the global is 3
            // and must still carry 4.
            ClientProgramPriority = priority;
        }
        ASSERT_EQ(s.Fake().SentCount(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const VSIN_Message sent = s.Fake().SentMessage(i);
            ASSERT_NE(sent.GetPIC_Message(), nullptr);
            EXPECT_EQ(sent.GetPIC_Message()->GetPriority(), 4) << i;
            EXPECT_EQ(sent.GetPIC_Message()->GetFrequency(), 1) << i;
        }
        // Each send is framed by its own pair of events.
        EXPECT_EQ(comm.Events(), (Events{"send-started", "send-finished", "send-started", "send-finished"}));
        // An empty program is dropped unsent.
        group->SendProgram(group->NewProgram());
        EXPECT_EQ(s.Fake().SentCount(), 2u);
        // NewProgram had raised the count to three; dropping the empty program takes it back to
        // two.
        EXPECT_EQ(group->Outstanding(), 2u);
    });
}

// A device "T730.DEV" of a type whose programs hold at most 924 bytes.
const char* const kT730Device =
    "INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms) "
    "VALUES (3, 'T730-X', 1, 3, FALSE, 0);"
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, "
    "OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, "
    "OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES "
    "(60, 'T730.DEV', 3, 1, 1, '11', TRUE, 0, 128, 1800, 3, 3, 1, 30000, FALSE);"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (160, 1, 'T730.DEV', 'T730');";

// Building writes sends the full program by itself and moves the pointer to a new one; the test
// never calls SendProgram.
TEST(GroupTest, WriteThatWouldPassTheByteLimitStartsAFreshProgram)
{
    InChild([] {
        Scenario s(kT730Device);
        s.Start();
        RecordingComm comm("T730.DEV");
        // The limit follows from the device type of T730.DEV, so the scenario needs the extra
        // rows.
        ASSERT_EQ(comm.ProgramSizeLimit(), 924u);
        ProgramGroup* group = comm.NewGroup(ProgramGroup::Send, QOString("t"));
        KYRProgram* first = group->NewProgram();
        // Kept across the loop, unlike in the retrieve tests, so the writes pile up in one program
        // until it is full.
        KYRProgram* current = first;
        // The labels alone take 30 * 40 = 1200 bytes, which cannot fit in 924, so at least one
        // switch is certain.
        for (uint32_t h = 10; h < 40; ++h) {
            auto* c = new KyrCommunicator(h, group);
            c->Object()->SetLabel(new QOString(std::string(40, 'L').c_str()));
            c->Object()->SetComment(new QOString(MethodName(128)));
            c->BuildWriteStatements(&current);
        }
        EXPECT_NE(current, first);
        ASSERT_GE(s.Fake().SentCount(), 1u);
        const VSIN_Message message = s.Fake().SentMessage(0);
        const PIC_Message* pic = message.GetPIC_Message();
        ASSERT_NE(pic, nullptr);
        EXPECT_LE(pic->GetProgramLength(), 924u);
        // The lower bound shows that the program was well filled before the switch and not cut
        // early.
        EXPECT_GT(pic->GetProgramLength(), 800u);
    });
}

// Same limit with larger values: one calendar has 10 labels of 40 characters, so three need 1200
// bytes for the labels alone.
TEST(GroupTest, CalendarWritesKeepEveryProgramWithinTheByteLimit)
{
    InChild([] {
        Scenario s(kT730Device);
        s.Start();
        RecordingComm comm("T730.DEV");
        ProgramGroup* group = comm.NewGroup(ProgramGroup::Send, QOString("t"));
        KYRProgram* first = group->NewProgram();
        KYRProgram* current = first;
        // Declared outside the loop so that the label arrays outlive the building of the
        // statements.
        RegisteredMemoryBlob arena;
        for (uint32_t h = 10; h < 13; ++h) {
            auto* c = new CalendarCommunicator(h, group);
            auto* labels = new (&arena) StringArrayType(&arena);
            for (int i = 0; i < 10; ++i) {
                labels->Append(MakeStringValue(&arena, QOString(std::string(40, 'A' + i).c_str())));
            }
            // Hands the labels over as if method 605 had answered them, which fills the object
            // without a device.
            c->TakeResult(h, 605, nullptr, labels);
            c->Object()->SetComment(new QOString(MethodName(606)));
            c->BuildWriteStatements(&current);
        }
        EXPECT_NE(current, first);
        ASSERT_GE(s.Fake().SentCount(), 1u);
        // Checks each program sent so far; one still being filled is not among them.
        for (size_t i = 0; i < s.Fake().SentCount(); ++i) {
            const VSIN_Message message = s.Fake().SentMessage(i);
            const PIC_Message* pic = message.GetPIC_Message();
            ASSERT_NE(pic, nullptr);
            EXPECT_LE(pic->GetProgramLength(), 924u) << i;
            // One calendar's labels already make 400 characters, so a smaller program would mean
            // that one was sent without them.
            EXPECT_GT(pic->GetProgramLength(), 400u) << i;
        }
    });
}

// Calls GroupComplete directly, without programs or a close, to show that a group can be completed
// only once.
TEST(NodeCommunicatorTest, StatesAndCompletionOfAGroupThatIsNotOutstanding)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        EXPECT_STREQ(comm.NodeType().Data(), "ION7650");
        EXPECT_EQ(comm.StatementLimit(), 40u);
        comm.SetState(NodeCommunicator::Error);
        // A new group moves the communicator from Error to Busy, so an earlier error does not
        // stick.
        ProgramGroup* group = comm.NewGroup(ProgramGroup::CheckManagers, QOString("t"));
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Busy);
        EXPECT_TRUE(comm.GroupComplete(group));
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Idle);
        // Not outstanding any more, it belongs to whoever took it: no second callback.
        EXPECT_FALSE(comm.GroupComplete(group));
        EXPECT_EQ(comm.Events(), (Events{"managers-complete"}));
        // A retry for a group that left does nothing.
        comm.StartRetry(group, {});
        EXPECT_EQ(comm.RetryThreadCount(), 0u);
        // The successful GroupComplete took the group out of the set, so the test has to delete it
        // itself.
        delete group;

        std::ostringstream out;
        ProgramGroup* open = comm.NewGroup(ProgramGroup::RetrieveObjects, QOString("task"));
        open->NewProgram();
        comm.PrintState(out);
        // A search from position 0 that returns 0 is a test for the prefix. State 1 is Busy. The
        // text is checked in two parts because the addresses between them differ from run to run.
        EXPECT_EQ(out.str().rfind("State: 1\nAddr: ", 0), 0u) << out.str();
        EXPECT_NE(out.str().find("\tPurpose: 0\tTaskId: task\n\tTotal programs: 1\nKYRProgram Addr: "),
                  std::string::npos);
        // Cancelling also clears a group that was never closed and returns the state to Idle.
        comm.CancelAll();
        EXPECT_EQ(comm.OutstandingCount(), 0u);
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Idle);
    });
}

// A retrieve in which no handle yields a statement ends like an empty group: it completes at once,
// so the caller is not left waiting.
TEST(NodeCommunicatorTest, SkippedHandlesSendNothing)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        comm.Retrieve({6, 7}, {123456, 0}, {false, false}, QOString("t"), false);
        EXPECT_EQ(s.Fake().SentCount(), 0u);
        EXPECT_EQ(comm.Events(), (Events{"started", "finished 100 t", "retrieve-complete"}));
    });
}

// A skipped handle next to a usable one must not cost the statements built for the other.
TEST(NodeCommunicatorTest, LastWalkedHandleSkippedStillSendsTheModule)
{
    InChild([] {
        Scenario s;
        s.Start();
        ObjList tree;
        auto* module = new ModuleObj(4, 500, 2, QOString("Module"));
        // Present but empty, as for a module that has no setups.
        module->setups = std::make_unique<std::vector<uint32_t>>();
        module->objectList = &tree;
        tree.Insert(4, module);
        // Has to exist before the retrieve, since it supplies the answers from the tree.
        ScriptedNode scripted(s.Fake(), &tree);
        RecordingComm comm;
        comm.Retrieve({6, 4}, {123456, 500}, {false, true}, QOString("t"), false);
        ASSERT_EQ(scripted.Answers().Programs().size(), 1u);
        // One program with fourteen statements, all for handle 4. The parentheses matter: braces
        // would make a list of the two numbers 14 and 4.
        EXPECT_EQ(scripted.Answers().Programs()[0], std::vector<uint32_t>(14, 4));
        // The group leaves the set before its callback runs, so wait for the callback.
        EXPECT_TRUE(testing::WaitUntil([&] {
            // One copy serves both checks; calling back() on an empty list would be undefined.
            const Events events = comm.Events();
            return !events.empty() && events.back() == "retrieve-complete";
        })) << testing::PrintToString(comm.Events());
        EXPECT_EQ(comm.OutstandingCount(), 0u);
    });
}

// Twelve statements go out in five programs: three hold a single statement, and the rest share
// programs of two and seven. The expected list fixes the order as well as the sizes.
TEST(NodeCommunicatorTest, CalendarSendsItsLargeValuesInProgramsOfTheirOwn)
{
    InChild([] {
        Scenario s;
        s.Start();
        ObjList tree;
        auto* calendar = new CalendarObj(46, 46, 2, QOString("Calendar"));
        calendar->objectList = &tree;
        tree.Insert(46, calendar);
        ScriptedNode scripted(s.Fake(), &tree);
        RecordingComm comm;
        comm.Retrieve({46}, {46}, {true}, QOString("t"), false);
        const auto programs = scripted.Answers().Programs();
        std::vector<size_t> sizes;
        for (const auto& p : programs) {
            sizes.push_back(p.size());
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 1, 2, 7}));
    });
}

// The handles of one check share a message instead of getting one each.
TEST(NodeCommunicatorTest, ManagersCheckIsOneProgram)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        comm.CheckManagers({9, 40, 2}, QOString("t"));
        ASSERT_EQ(s.Fake().SentCount(), 1u);
        // The middle handle is 0 and gets no statement, so the expected bytes cover only 30 and
        // 34, both with method 21.
        comm.CheckFactoryRegisters(30, 0, 34);
        ASSERT_EQ(s.Fake().SentCount(), 2u);
        // Nothing answers in this scenario, so both groups stay outstanding.
        EXPECT_EQ(comm.OutstandingCount(), 2u);
        const std::vector<uint8_t> expected = ProgramBytes({30, 34}, 21);
        const VSIN_Message message = s.Fake().SentMessage(1);
        const PIC_Message* pic = message.GetPIC_Message();
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(pic->GetProgram(), pic->GetProgram() + pic->GetProgramLength()), expected);
    });
}

// The second handle is invalid and building its statement throws. The exception reaches the
// caller, but the half-built group must go first, or the communicator would stay Busy with nothing
// to wait for.
TEST(NodeCommunicatorTest, RetrievalThatCannotBeBuiltLeavesNoGroup)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        EXPECT_THROW(comm.Retrieve({5, 0xFFFFFFFFu}, {20, 20}, {true, true}, QOString("t"), false),
                     ClientStatement::NotValidKYRHandle);
        EXPECT_EQ(comm.OutstandingCount(), 0u);
        EXPECT_EQ(comm.GetState(), NodeCommunicator::Idle);
    });
}

// One row of the error table: the state before, the error, then the expected state and whether the
// view hears of it.
struct ErrorCase
{
    // Also becomes part of the test name, so it may hold only letters and digits.
    std::string name;
    bool tolerate;
    NodeCommunicator::State before;
    // 1 is a bad program and 2 a timeout.
    uint32_t code;
    NodeCommunicator::State after;
    bool posted;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ErrorCase. Without
// it a failure would print the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class NodeErrorTest : public ::testing::TestWithParam<ErrorCase>
{
};

// Keeps only the message names, in order of arrival. There is no lock, as the test reads them on
// its own thread right after the call.
class ErrorNames : public PTView
{
public:
    void Update(PTModel*, PTModel::Message* message) override { names.push_back(message->Name()); }
    std::vector<std::string> names;
};

TEST_P(NodeErrorTest, StateAndMessage)
{
    const ErrorCase c = GetParam();
    InChild([&c] {
        Scenario s;
        ErrorNames view;
        Node node(QOString("METER-20"), new ObjList(), &view);
        node.SetTolerateBadProgram(c.tolerate);
        node.SetState(c.before);
        node.OnCommunicationsError(c.code, 3);
        EXPECT_EQ(node.GetState(), c.after);
        // An empty list is expected when the error is dropped, so an extra message fails the test
        // as much as a missing one.
        EXPECT_EQ(view.names, c.posted ? Events{"CommunicationsError"} : Events{});
        node.RemoveView(&view);
    });
}

// Tolerance affects only the state and only for code 1: the node stays Busy, but the message is
// still posted. A timeout goes to Error regardless, and an idle node ignores the error completely,
// with no change of state and no message.
INSTANTIATE_TEST_SUITE_P(
    Codes, NodeErrorTest,
    ::testing::Values(ErrorCase{"BadProgram", false, NodeCommunicator::Busy, 1, NodeCommunicator::Error, true},
                      ErrorCase{"ToleratedKeepsBusy", true, NodeCommunicator::Busy, 1, NodeCommunicator::Busy, true},
                      ErrorCase{"TimeoutEvenWhenTolerated", true, NodeCommunicator::Busy, 2, NodeCommunicator::Error,
                                true},
                      ErrorCase{"IdleDropsIt", false, NodeCommunicator::Idle, 2, NodeCommunicator::Idle, false}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// The only program is back and its two replacements may not be counted yet when Close runs. Close
// must not take that gap for the end of the group.
TEST(GroupTest, RetryStartedBeforeTheCloseKeepsTheGroupOpenUntilItsProgramsAreBack)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingComm comm;
        ProgramGroup* group = comm.NewGroup(ProgramGroup::RetrieveObjects, QOString("t"));
        KYRProgram* both = group->NewProgram();
        for (uint32_t h : {5u, 6u}) {
            KYRProgram* current = both;
            (new KyrCommunicator(h, group))->BuildRetrieveStatements(&current, true);
        }
        // Rejected before the close: the retry is on its way when the group closes.
        group->callback_program_error(both, PIC_MessageImpl::BadProgram, 15);
        group->Close();
        // Both conditions are needed: the thread has ended, and objects 5 and 6 each have a
        // program out.
        ASSERT_TRUE(testing::WaitUntil([&] { return comm.RetryThreadCount() == 0 && group->Outstanding() == 2; }));
        EXPECT_EQ(comm.OutstandingCount(), 1u);
        // Looks through all events, because a premature completion need not be the last one.
        for (const std::string& e : comm.Events()) {
            EXPECT_NE(e, "retrieve-complete");
        }
    });
}

} // namespace
