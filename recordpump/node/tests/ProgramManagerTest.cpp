// The program manager between the router (over a fake connection) and the own tree;
// scenarios that start the router run in a process of their own.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <vector>

#include "FailureValues.h"
#include "NodesTestSupport.h"
#include "OwnTreeFixture.h"
#include "ProgramRequests.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "messaging/nmm_included.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "testing/FreePort.h"
#include "testing/ManualClock.h"
#include "testing/StderrCapture.h"

namespace
{

using namespace nodestest;

// Both entries are of class ClassId::Object. kObject answers the ordinary object methods the tests
// call; only kCounter is offered kCountMethod, so its count rises only when a test's program calls
// it.
constexpr uint32_t kObject = 0x10;
constexpr uint32_t kCounter = 0x11;
constexpr uint32_t kCountMethod = 200;

// The server's side: the fixture directory, the router over the fake connection, the
// own tree, and the manager made with its thread suspended.
class ServerSide
{
public:
    // The fixture is ready for requests when this returns, but the manager's thread still sleeps.
    // Requests and replies pile up in its queue until a test calls Resume or starts the server
    // thread, which lets tests check counts and order without racing the worker.
    explicit ServerSide(const std::string& ownNode = {}, const std::string& extraSql = {}) : scenario_(extraSql)
    {
        // The installation document must be rewritten before Start below, because Start already
        // judges the ownNode setting and logs whether remote writes are open. An empty ownNode
        // keeps the fixture's own document.
        if (!ownNode.empty()) {
            scenario_.Fixture().Installation().Rewrite(testing::TestInstallation::Document(
                "<configuration connection=\"" +
                testing::TestInstallation::Escape(scenario_.Fixture().Database().ConnectionString()) + "\"" +
                testing::FreeDiagnosticPortBase(12) + "/><passwordKey file=\"passwordkey\"/>" +
                scenario_.Fixture().WithPasswords(ownNode)));
        }
        tree.AddEntry(new KYRObj(kObject, ClassId::Object, 2, "plain"));
        tree.AddObject(kObject);
        tree.AddEntry(new KYRObj(kCounter, ClassId::Object, 2, "counter"));
        TestObject& counter = tree.AddObject(kCounter);
        // The method answers with the number of calls so far, so the first run yields 1 and the
        // second 2. The result is built in the argument's blob and so lives as long as that blob,
        // not just for the length of the call.
        counter.Offer(kCountMethod, [this](const PICType& argument) -> const PICType& {
            ++counted;
            return *new (argument.Blob()) UnsignedType(counted.load(), argument.Blob());
        });
        // Start comes before CreateInstance. In the gap between the two, requests are answered
        // with a nack, which RequestBeforeTheManagerExistsIsNakd relies on.
        HYP_ProgramManager::Start(kLocalNode, 5000);
        manager = &HYP_ProgramManager::CreateInstance(kLocalNode);
    }
    // The subsystem is stopped in the destructor body, before any member is destroyed, because the
    // manager's thread may still be using the tree, the counter and the fake connection.
    ~ServerSide() { StopServerSubsystem(); }

    FakePasser& Fake() { return scenario_.Fake(); }
    LogRecorder& Log() { return scenario_.Log(); }

    // The default session is the same for every call, so repeated calls look like one continuing
    // sender and add no removal of its programs to the queue. A failed ASSERT here leaves only
    // this helper, not the calling test.
    void Receive(const PIC_Message& program, uint32_t session = 100, const VSIN_Password& password = {})
    {
        ASSERT_TRUE(Fake().InjectAndSettle(RequestMessage(kRemoteAddress, kLocalAddress, session, program, password)));
    }
    // True as soon as at least count messages have gone out since the fixture was made; the count
    // is a running total, not the number since the last wait. Callers assert the result before
    // they index into the sent messages.
    bool WaitSent(size_t count)
    {
        return testing::WaitUntil([&] { return Fake().SentCount() >= count; });
    }
    // The returned reference points into sent_, which the next call overwrites. Take what is
    // needed from one reply before asking for another. The index counts from zero in sending
    // order, and the message must carry a PIC message because the pointer is dereferenced
    // unchecked.
    const PIC_Message& SentProgram(size_t i)
    {
        sent_ = Fake().SentMessage(i);
        return *sent_.GetPIC_Message();
    }

    OwnTreeFixture tree;
    // Not owned here: the pointer comes from the process-wide instance and must not be used after
    // StopServerSubsystem.
    HYP_ProgramManager* manager = nullptr;
    // Atomic because the manager's thread increments it while the test's thread reads it.
    std::atomic<uint32_t> counted{0};

private:
    // Declared after the tree, so it is built after it and destroyed before it, whatever the
    // constructor's initialiser list suggests.
    Scenario scenario_;
    VSIN_Message sent_;
};

// The program is filed, run and removed in one pass, so it leaves nothing behind for later cycles.
PIC_Message OneShot(uint16_t pid, const std::vector<StatementCall>& calls)
{
    return RequestProgram(pid, PIC_MessageImpl::Create | PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, 1, calls);
}

// Only Create is requested, without Destroy, so the program stays filed under its pid and node and
// runs again on later cycles. It also runs once when it is created.
PIC_Message Standing(uint16_t pid, const std::vector<StatementCall>& calls, uint8_t frequency = 5)
{
    return RequestProgram(pid, PIC_MessageImpl::Create, frequency, calls);
}

// A reply the store posts; the manager queues a copy.
void Post(HYP_ProgramManager& manager, const char* node, uint16_t pid, uint8_t frequency)
{
    PIC_Message reply;
    reply.SetPID(pid);
    // The frequency decides the reply's place in the queue: with 1 it counts as a one-time reply
    // and goes ahead of waiting programs, with 5 it waits behind them.
    reply.SetFrequency(frequency);
    manager.PostMessage(node, &reply);
}

// Starts no router and so runs in the shared test process, which is why it has to put the
// process-wide state back at its end.
TEST(ProgramManagerTest, InstanceBeforeStartRaises)
{
    try {
        HYP_ProgramManager::Instance();
        FAIL() << "no exception";
    } catch (const QOXmsg& failure) {
        EXPECT_STREQ(failure.Text().Data(), "HYP_ProgramManager::NotInitialized");
    }
    EXPECT_THROW(HYP_ProgramManager::QueueProgram(kRemoteNode, PIC_Message()), QOXmsg);
    // Work still queued when the manager stops is released unrun.
    HYP_ProgramManager& manager = HYP_ProgramManager::CreateInstance("SERVER.NODE");
    // There is one manager per process: a second call hands back the first instance even when
    // given another node name.
    EXPECT_EQ(&HYP_ProgramManager::CreateInstance("OTHER"), &manager);
    HYP_ProgramManager::QueueProgram(kRemoteNode, OneShot(1, {{kObject, 1}}));
    Post(manager, kRemoteNode, 2, 1);
    // One program and one reply make 2, so the count covers both kinds of work. The thread was not
    // resumed, so neither can have been taken yet.
    EXPECT_EQ(manager.QueuedCount(), 2u);
    StopServerSubsystem();
    EXPECT_THROW(HYP_ProgramManager::Instance(), QOXmsg);
    // The event belongs to the process and would otherwise stay signalled for later tests that
    // expect a thread to block on it.
    ServerShutdownEvent().Reset();
}

TEST(ProgramManagerTest, SessionsAndTheDestroyOfAllOfANodesPrograms)
{
    InChild([] {
        ServerSide server;
        // The first request only records its session.
        server.Receive(Standing(1, {{kObject, 1}}), 100);
        EXPECT_EQ(server.manager->QueuedCount(), 1u);
        EXPECT_EQ(HYP_ProgramManager::SessionOf(kRemoteNode), 100u);
        server.Receive(Standing(2, {{kObject, 1}}), 100);
        EXPECT_EQ(server.manager->QueuedCount(), 2u);
        // A new session: the program is preceded by the removal of everything filed.
        server.Receive(Standing(3, {{kObject, 1}}), 200);
        // Two programs were waiting; the changed session adds a removal and then the program
        // itself, 2 + 2 = 4.
        EXPECT_EQ(server.manager->QueuedCount(), 4u);
        EXPECT_EQ(HYP_ProgramManager::SessionOf(kRemoteNode), 200u);

        server.manager->Resume();
        ASSERT_TRUE(server.WaitSent(4));
        // Programs 1 and 2 are filed first, then the removal takes both away, and program 3 is
        // filed after it. Were the removal queued behind program 3, nothing would be left.
        EXPECT_EQ(server.manager->FiledCount(), 1u);
        EXPECT_TRUE(server.manager->IsFiled(3, kRemoteNode));
        std::vector<uint16_t> actions;
        for (size_t i = 0; i < 4; ++i) {
            actions.push_back(server.SentProgram(i).GetActions());
        }
        // Standing asks for Create alone, yet its replies report Execute as well, because creating
        // a program also runs it. The removal gets a reply of its own, in its place in the order.
        const uint16_t created = PIC_MessageImpl::Create | PIC_MessageImpl::Execute;
        EXPECT_EQ(actions, (std::vector<uint16_t>{created, created, PIC_MessageImpl::DestroyAllMine, created}));
    });
}

TEST(ProgramManagerTest, RequestWithoutAProgramIsOnlyReported)
{
    InChild([] {
        ServerSide server;
        testing::StderrCapture error;
        // The header is an ordinary request that allows a nack, but a time message is included in
        // place of a program. Even so no nack is sent: the checks below find nothing queued and
        // nothing sent, only the line on stderr.
        VSIN_Header header(0, VSIN_Header::Request | VSIN_Header::Nakable, AddressFromValue(kRemoteAddress),
                           AddressFromValue(kLocalAddress), VSIN_Password());
        ASSERT_TRUE(server.Fake().InjectAndSettle(VSIN_Message(header, TimeMessageIncluded())));
        EXPECT_EQ(server.manager->QueuedCount(), 0u);
        const std::string line = "\nThere is no PIC message in the request ...";
        EXPECT_EQ(error.Text(), line);
        EXPECT_EQ(HYP_ProgramManager::SessionOf(kRemoteNode), 0u);
        EXPECT_EQ(server.Fake().SentCount(), 0u);
    });
}

TEST(ProgramManagerTest, BusyFromTwentyQueuedAndStoppingSendsNothing)
{
    InChild([] {
        ServerSide server;
        // All requests share one session, so each adds exactly one entry. The limit is inclusive:
        // 19 entries are not busy, the twentieth makes the manager busy.
        for (uint16_t pid = 1; pid <= 19; ++pid) {
            server.Receive(OneShot(pid, {{kObject, 1}}));
        }
        EXPECT_FALSE(server.manager->IsBusy());
        server.Receive(OneShot(20, {{kObject, 1}}));
        EXPECT_TRUE(server.manager->IsBusy());
        // The manager was not resumed, so all twenty programs are still queued here; stopping
        // drops them without running or answering them.
        StopServerSubsystem();
        EXPECT_EQ(server.Fake().SentCount(), 0u);
        EXPECT_THROW(HYP_ProgramManager::Instance(), QOXmsg);
    });
}

TEST(ProgramManagerTest, OneTimeRepliesOvertakeProgramsAndStandingRepliesDoNot)
{
    InChild([] {
        ServerSide server;
        // Everything is queued before Resume, so the sending order comes from the queue's rules
        // and not from timing. Arrival order is 50, 7, 60. Reply 60 has frequency 1 and moves to
        // the front, while the standing reply 50 falls behind program 7, giving 60, 7, 50.
        Post(*server.manager, kRemoteNode, 50, 5);
        server.Receive(OneShot(7, {{kObject, 1}}));
        Post(*server.manager, kRemoteNode, 60, 1);
        server.manager->Resume();
        ASSERT_TRUE(server.WaitSent(3));
        std::vector<uint16_t> pids;
        for (size_t i = 0; i < 3; ++i) {
            pids.push_back(server.SentProgram(i).GetPID());
        }
        EXPECT_EQ(pids, (std::vector<uint16_t>{60, 7, 50}));
        // Index 1 is the answer to program 7, whose one call returns the object's class id as
        // text.
        EXPECT_EQ(ResultTexts(server.SentProgram(1)), (std::vector<std::string>{std::to_string(ClassId::Object)}));
    });
}

TEST(ProgramManagerTest, ReplyBytes)
{
    InChild([] {
        ServerSide server;
        // Neither filed nor run: the reply carries only the pid.
        server.Receive(RequestProgram(7, 0, 1, {}), 0x12345678);
        server.manager->Resume();
        ASSERT_TRUE(server.WaitSent(1));
        // Byte order differs between fields: the pid is sent high byte first, while the session
        // appears low byte first because it is handed back untouched. The whole vector is
        // compared, so an extra byte at the end would fail as well.
        const std::vector<uint8_t> expected{
            0x00, 0x1A, // length
            0x00, 0x00, // message id
            0x00, // flags: no request, no password
            0xC0, 0x01, 0x00, 0x0C, // source: the own node
            0xC0, 0x02, 0x00, 0x0D, // destination: the requester
            0x78, 0x56, 0x34, 0x12, // the requester's session, as it sent it
            0x01, 0x00, // a PIC message included
            0x00, 0x00, // actions
            0x00, // status
            0x00, 0x07, // pid
        };
        EXPECT_EQ(server.Fake().Sent()[0], expected);
    });
}

TEST(ProgramManagerTest, ReplyToAnUnknownNodeIsLogged)
{
    InChild([] {
        ServerSide server;
        Post(*server.manager, "NO.SUCH.NODE", 1, 1);
        server.manager->Resume();
        // Nothing will be sent, so the log entry is the only sign that the worker has dealt with
        // the reply.
        ASSERT_TRUE(testing::WaitUntil([&] { return !server.Log().Matching("progman").empty(); }));
        const std::vector<LogEntry> entries = server.Log().Matching("progman");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].priority, 255);
        EXPECT_EQ(entries[0].code, 100);
        EXPECT_EQ(entries[0].source, kLocalNode);
        // rfind with position 0 tests for a prefix. The text goes on with a source line number,
        // which is left out so that edits to the manager do not break the test.
        EXPECT_EQ(
            entries[0].text.rfind("Caught: 'NO.SUCH.NODE cannot be found in the NOM database.' file progman line ", 0),
            0u)
            << entries[0].text;
        EXPECT_EQ(server.Fake().SentCount(), 0u);
    });
}

// Kept at namespace scope because the hook is a plain function pointer and cannot carry captured
// state.
std::atomic<int> g_hookCalls{0};
std::string g_hookText;

void RecordingFailureHook(const char* text)
{
    // The text is stored before the counter rises. The test waits for the counter, so by the time
    // it reads the text the write is complete.
    g_hookText = text;
    g_hookCalls.fetch_add(1);
}

TEST(ProgramManagerTest, TheFailureHookHearsOfEveryCaughtFailureWhileSet)
{
    InChild([] {
        ServerSide server;
        // Installed before Resume, so the hook is in place when the worker meets the first
        // failure.
        g_ProgramManagerFailureHook = &RecordingFailureHook;
        Post(*server.manager, "NO.SUCH.NODE", 1, 1);
        server.manager->Resume();
        ASSERT_TRUE(testing::WaitUntil([&] { return g_hookCalls.load() == 1; }));
        EXPECT_EQ(g_hookText, "NO.SUCH.NODE cannot be found in the NOM database.");
        g_ProgramManagerFailureHook = nullptr;
        Post(*server.manager, "NO.SUCH.NODE", 1, 1);
        // Two log entries show that both failures were logged, with and without a hook. The hook's
        // count staying at 1 shows that clearing the pointer switched off only the hook.
        ASSERT_TRUE(testing::WaitUntil([&] { return server.Log().Matching("progman").size() == 2; }));
        EXPECT_EQ(g_hookCalls.load(), 1);
    });
}

TEST(ProgramManagerTest, ReplyBufferSizeFollowsTheOwnNodeType)
{
    InChild([] {
        // Adds near misses to the node types: one in lower case, one with a digit appended and an
        // empty one. All three must get the smaller buffer, so the type is compared exactly, case
        // included.
        ServerSide server({}, "INSERT INTO SoftwareNodeType (ID, Type) VALUES (5, 'lookuphost'), (6, 'LOOKUPHOST2'),"
                              " (7, '');"
                              "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES"
                              " (20, 'LOWER.B', 2, 5), (21, 'LONGER.B', 2, 6), (22, 'UNTYPED.B', 2, 7);");
        EXPECT_EQ(HYP_ProgramManager::LocalNodeType(), "RECORDPUMP");
        EXPECT_EQ(HYP_ProgramManager::LocalNodeName(), kLocalNode);
        EXPECT_EQ(HYP_ProgramManager::LocalNodeAddress(), kLocalAddress);
        const struct
        {
            const char* node;
            uint32_t size;
        } cases[] = {{"LOOKUP.B", 409600}, {"NOT.A.NODE", 409600}, {"LOWER.B", 65536},
                     {"LONGER.B", 65536},  {"UNTYPED.B", 65536},   {"HYP.B", 65536}};
        // Each pass replaces the process-wide node type, so the size is read straight after
        // loading. It is read twice, from the manager and through the global function the store
        // uses, and the two must agree.
        for (const auto& c : cases) {
            HYP_ProgramManager::LoadLocalNodeType(c.node);
            EXPECT_EQ(HYP_ProgramManager::ReplyBufferSize(), c.size) << c.node;
            // The store sizes its result buffers through the installed hooks.
            EXPECT_EQ(::ReplyBufferSize(), c.size) << c.node;
        }
    });
}

TEST(ProgramManagerTest, StandingProgramsRunOnEverySecondOfTheServerThread)
{
    InChild([] {
        // Made before the server so that the thread's timed waits run on manual time from the
        // beginning.
        testing::ManualClock clock;
        ServerSide server;
        server.Receive(Standing(1, {{kCounter, kCountMethod}}));
        // The test does not call Resume itself: starting the server thread is enough to get the
        // manager working on its queue.
        RH_ServerSubsystemThread::Start();
        // Created and run once.
        ASSERT_TRUE(server.WaitSent(1));
        EXPECT_EQ(server.counted.load(), 1u);
        HANDLE shutdown = ServerShutdownEvent().Handle();
        for (uint32_t second = 1; second <= 3; ++second) {
            // Time moves only once the thread is blocked in its wait; advanced earlier, the step
            // could pass before the wait began and that cycle would not come.
            ASSERT_TRUE(testing::WaitUntilBlocked(shutdown));
            clock.Advance(RH_ServerSubsystemThread::kCyclePeriodMs);
            ASSERT_TRUE(server.WaitSent(1 + second));
            EXPECT_EQ(server.counted.load(), 1 + second);
            // Reply 0 belongs to the creation, so the reply for second n has index n and carries n
            // + 1: after the first second, reply 1 reads "2". The program's frequency of 5 does
            // not thin this out; every cycle runs it once.
            EXPECT_EQ(ResultTexts(server.SentProgram(second)), (std::vector<std::string>{std::to_string(1 + second)}));
        }
        // The first cycle raised the manager's thread.
        EXPECT_EQ(GetThreadPriority(server.manager->ThreadHandle()), THREAD_PRIORITY_HIGHEST);
        RH_ServerSubsystemThread* thread = RH_ServerSubsystemThread::Instance();
        ASSERT_NE(thread, nullptr);
        // The shutdown event ends the thread's wait, and an exit code of 0 shows an orderly end.
        // The wait is bounded, so a thread that hangs fails the test instead of blocking it.
        ServerShutdownEvent().Set();
        EXPECT_EQ(WaitForSingleObject(thread->CompletionEvent(), 10000), WAIT_OBJECT_0);
        EXPECT_EQ(thread->ExitCode(), 0u);
    });
}

// Runs in the shared process since no router is started, and therefore resets the shutdown event
// both before and after.
TEST(ProgramManagerTest, AFailingCycleDoesNotStopTheServerThread)
{
    testing::ManualClock clock;
    ServerShutdownEvent().Reset();
    {
        // Without a manager every cycle raises.
        RH_ServerSubsystemThread thread;
        thread.Resume();
        // Each pass needs the thread back in its wait, so reaching the next pass proves that it
        // survived the cycle before. The wait after the loop does the same for the last one.
        for (int cycle = 0; cycle < 3; ++cycle) {
            ASSERT_TRUE(testing::WaitUntilBlocked(ServerShutdownEvent().Handle()));
            clock.Advance(RH_ServerSubsystemThread::kCyclePeriodMs);
        }
        ASSERT_TRUE(testing::WaitUntilBlocked(ServerShutdownEvent().Handle()));
        // A timeout of 0 only polls: WAIT_TIMEOUT means the completion event is not set and the
        // thread is still running.
        EXPECT_EQ(WaitForSingleObject(thread.CompletionEvent(), 0), WAIT_TIMEOUT);
        // Set inside the block, so the thread is told to finish before its object goes out of
        // scope.
        ServerShutdownEvent().Set();
    }
    ServerShutdownEvent().Reset();
}

TEST(ProgramManagerTest, ProgramBytesThatDoNotDecodeAreAnsweredAsABadProgram)
{
    InChild([] {
        ServerSide server;
        // Only the program bytes are replaced. The pid stays intact, which lets the manager
        // address its BadProgram reply to the right program.
        PIC_Message garbage = OneShot(1, {});
        const std::vector<uint8_t> bytes{0xFF, 0x13, 0x00, 0x7A, 0x42};
        garbage.SetProgram(bytes.data(), static_cast<uint32_t>(bytes.size()));
        server.Receive(garbage);
        server.Receive(OneShot(2, {{kCounter, kCountMethod}}));
        server.manager->Resume();
        ASSERT_TRUE(server.WaitSent(2));
        EXPECT_EQ(server.SentProgram(0).GetPID(), 1);
        EXPECT_EQ(server.SentProgram(0).GetStatus(), PIC_MessageImpl::BadProgram);
        EXPECT_EQ(server.SentProgram(0).GetResultLength(), 0u);
        // The worker goes on with the next program.
        EXPECT_EQ(server.SentProgram(1).GetStatus(), PIC_MessageImpl::Good);
        // The result is "1", so this was the counter's first run and the undecodable program
        // called nothing.
        EXPECT_EQ(ResultTexts(server.SentProgram(1)), (std::vector<std::string>{"1"}));
    });
}

TEST(ProgramManagerTest, RequestBeforeTheManagerExistsIsNakd)
{
    InChild([] {
        // Uses Scenario directly, because ServerSide would also create the manager.
        Scenario scenario;
        HYP_ProgramManager::Start(kLocalNode, 5000);
        const VSIN_Message request = RequestMessage(kRemoteAddress, kLocalAddress, 100, OneShot(1, {{kObject, 1}}));
        ASSERT_TRUE(scenario.Fake().InjectAndSettle(request));
        EXPECT_EQ(scenario.Log().Matching("HYP_ProgramManager::NotInitialized").size(), 1u);
        ASSERT_EQ(scenario.Fake().SentCount(), 1u);
        // The nack carries the request's program back, so the sender can tell from the pid which
        // one was turned away.
        const VSIN_Message nack = scenario.Fake().SentMessage(0);
        EXPECT_NE(nack.Header()->flags & VSIN_Header::Naked, 0);
        EXPECT_EQ(nack.GetPIC_Message()->GetPID(), 1);
    });
}

// Remote writes and the installation's write password.
struct AccessCase
{
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* ownNode; // "" none
    const char* user; // null: no header password
    const char* password;
    bool write;
    bool local; // called on the test's thread, not through a request
    // The expected outcome: true if the call goes through, false if it is refused with failure 11.
    bool runs;
};

class RemoteAccessTest : public ::testing::TestWithParam<AccessCase>
{
};

// WithPasswords replaces the {{PASSWORD:module:value}} placeholder with the value sealed for that
// module. A small number for user 0 is compared in the two-byte form, and the text below in the
// eight-byte form.
const char* kNumeric = "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:4711}}\"/>";
const char* kText = "<ownNode writeUser=\"3\" writePassword=\"{{PASSWORD:ownNode:secret}}\"/>";
// Sealed under another module: it does not decrypt.
const char* kForeign = "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNodeX:4711}}\"/>";
// Not sealed at all.
const char* kPlain = "<ownNode writeUser=\"0\" writePassword=\"4711\"/>";
// Six characters of text are the longest text password; seven are not valid.
const char* kSixLetters = "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:OwnPW9}}\"/>";
// The first six letters equal the password in kSixLetters, so a check that merely cut the text
// short would accept that one. The case expects a refusal.
const char* kEightLetters = "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:OwnPW987}}\"/>";
// A number above 65535 takes the 8-byte form even for user 0.
const char* kLargeNumber = "<ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:70000}}\"/>";

StatementCall LabelWrite()
{
    // The argument is built by a function because it has to live in the blob of whoever makes the
    // call: the request encoder for a remote call, the local arena for a direct one.
    return {kObject, 128, [](RegisteredMemoryBlob* blob) -> PICType* { return MakeStringValue(blob, "Feeder"); }};
}

TEST_P(RemoteAccessTest, WritesNeedThePasswordOnceOneIsSet)
{
    const AccessCase c = GetParam();
    InChild([&c] {
        ServerSide server(c.ownNode);
        const StatementCall call = c.write ? LabelWrite() : StatementCall{kObject, 3};
        std::vector<std::string> results;
        // A direct call on the test's thread has no remote sender, so no access level applies to
        // it. A call without an argument still needs a value, hence the VoidType.
        if (c.local) {
            RegisteredMemoryBlob arena;
            PICType* argument = call.argument ? call.argument(&arena) : new (&arena) VoidType(&arena);
            const PICType& result = HYP_KYR::InvokeOnObject(call.handle, call.method, *argument);
            results.push_back(FailureCode(result) != 0 ? "failure " + std::to_string(FailureCode(result)) : "ran");
        } else {
            const VSIN_Password password = c.user != nullptr ? VSIN_Password(c.user, c.password) : VSIN_Password();
            server.Receive(OneShot(1, {call}), 100, password);
            server.manager->Resume();
            ASSERT_TRUE(server.WaitSent(1));
            results = ResultTexts(server.SentProgram(0));
            ASSERT_EQ(results.size(), 1u);
            // A read returns its own text, so everything except the refusal is folded into "ran"
            // for one comparison. Whether a write really took effect is checked on the label
            // below.
            if (results[0] != "failure 11") {
                results[0] = "ran";
            }
        }
        EXPECT_EQ(results, (std::vector<std::string>{c.runs ? "ran" : "failure 11"}));
        const QOString label = server.tree.FindEntry(kObject)->LabelOrName();
        // LabelOrName falls back to the entry's name while no label is set, so "plain" proves that
        // a refused write left the object unchanged.
        EXPECT_STREQ(label.Data(), c.write && c.runs ? "Feeder" : "plain");
        const std::vector<LogEntry> refusals = server.Log().Matching("Refused");
        if (c.runs) {
            EXPECT_TRUE(refusals.empty());
        } else {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals[0].text,
                      "Refused " + std::string(MethodNameOf(128).Data()) + " on object 0x10 from node HYP.B");
            EXPECT_EQ(refusals[0].priority, 63);
            EXPECT_EQ(refusals[0].code, 100);
        }
        // The start warns once when writes are open, and not when a password closes them
        // (a password that does not decrypt closes them too).
        const std::vector<LogEntry> open = server.Log().Matching("Remote writes are open");
        // Depends only on whether a setting exists, not on whether its password is usable: the
        // foreign and unsealed settings produce no warning either.
        ASSERT_EQ(open.size(), *c.ownNode == '\0' ? 1u : 0u);
        if (!open.empty()) {
            EXPECT_EQ(open[0].text,
                      "Remote writes are open: every node may write this server's objects (setup registers, data "
                      "sources, module states); to close them, set <ownNode writeUser=\"0\" writePassword=\"...\"/> "
                      "in installation.xml");
            EXPECT_EQ(open[0].priority, 63);
            EXPECT_EQ(open[0].code, 100);
        }
        // Goes through every entry, those from the start included, so a setting that fails to
        // decrypt must not put its password into the log either.
        for (const LogEntry& entry : server.Log().Entries()) {
            EXPECT_EQ(entry.text.find("4711"), std::string::npos) << entry.text;
            EXPECT_EQ(entry.text.find("secret"), std::string::npos) << entry.text;
        }
    });
}

// LargeNumberTwoByteFormRefused uses 4464 because 70000 - 65536 = 4464, the value left if the
// number were cut to two bytes. Accepting it would mean that the configured number had been
// truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteAccessTest,
    ::testing::Values(AccessCase{"NoSettingWriteRuns", "", nullptr, nullptr, true, false, true},
                      AccessCase{"NoSettingAnyPasswordWriteRuns", "", "0", "999", true, false, true},
                      AccessCase{"SettingReadRuns", kNumeric, nullptr, nullptr, false, false, true},
                      AccessCase{"SettingWriteWithoutPasswordRefused", kNumeric, nullptr, nullptr, true, false, false},
                      AccessCase{"SettingWriteWrongPasswordRefused", kNumeric, "0", "4712", true, false, false},
                      AccessCase{"TwoBytePasswordWriteRuns", kNumeric, "0", "4711", true, false, true},
                      AccessCase{"EightBytePasswordWriteRuns", kText, "3", "secret", true, false, true},
                      AccessCase{"OtherUserRefused", kText, "4", "secret", true, false, false},
                      AccessCase{"LocalCallerWriteRuns", kText, nullptr, nullptr, true, true, true},
                      AccessCase{"ForeignSealRefusesEveryWrite", kForeign, "0", "4711", true, false, false},
                      AccessCase{"UnsealedPasswordRefusesEveryWrite", kPlain, "0", "4711", true, false, false},
                      AccessCase{"SixLetterTextWriteRuns", kSixLetters, "0", "OwnPW9", true, false, true},
                      AccessCase{"SixLetterTextOtherTextRefused", kSixLetters, "0", "OwnPW8", true, false, false},
                      AccessCase{"LongerTextRefusesEveryWrite", kEightLetters, "0", "OwnPW9", true, false, false},
                      AccessCase{"LongerTextStillReads", kEightLetters, nullptr, nullptr, false, false, true},
                      AccessCase{"LargeNumberWriteRuns", kLargeNumber, "0", "70000", true, false, true},
                      AccessCase{"LargeNumberTwoByteFormRefused", kLargeNumber, "0", "4464", true, false, false}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

TEST(ProgramManagerTest, StandingProgramsRunWithTheirSendersCurrentLevel)
{
    InChild([] {
        ServerSide server(kNumeric);
        server.Receive(Standing(1, {LabelWrite()}), 100, VSIN_Password("0", "4711"));
        server.manager->Resume();
        ASSERT_TRUE(server.WaitSent(1));
        EXPECT_STREQ(server.tree.FindEntry(kObject)->LabelOrName().Data(), "Feeder");
        // The sender's next request carries no password: its standing program may
        // no longer write.
        server.Receive(OneShot(2, {{kObject, 2}}), 100);
        ASSERT_TRUE(server.WaitSent(2));
        EXPECT_EQ(HYP_ProgramManager::GrantedLevel(kRemoteNode), HYP_KYR::kReadLevel);
        // Stands in for one cycle of the server thread, which this test does not start.
        server.manager->RunDuePrograms();
        ASSERT_TRUE(server.WaitSent(3));
        // Reply 0 is from the creation, reply 1 from the one-time read, and reply 2 from this
        // second run. The level is looked up per node at run time, not stored with the program
        // when it was filed.
        EXPECT_EQ(ResultTexts(server.SentProgram(2)), (std::vector<std::string>{"failure 11"}));
        EXPECT_EQ(server.Log().Matching("Refused").size(), 1u);
        // Threads without a caller are not restricted.
        RegisteredMemoryBlob arena;
        EXPECT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kObject, 128, *MakeStringValue(&arena, "Local"))), 0u);
    });
}

} // namespace
