// The message router over a fake connection, each scenario in a process of its own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "qodl/QODiagnostic.h"
#include "testing/StderrCapture.h"

namespace
{

using namespace nodestest;

// Holds copies, so a record stays valid after the handler has returned and its message is gone.
struct Served
{
    std::string from;
    uint16_t pid;
};

// Guards g_served, which the handler appends to while the test body reads it through
// ServedRequests.
CriticalSectionDR g_servedLock;
std::vector<Served> g_served;
// How the handler ends: by recording the request, or by throwing one of two unrelated kinds of
// exception, which the router reports differently.
enum class ServerMode
{
    Record,
    ThrowProgramXmsg,
    ThrowNomFailure
};
// Changed only between messages, once a settle call has returned, so that the mode applies to
// exactly the requests injected after it.
ServerMode g_mode = ServerMode::Record;

// Throws before it records, so a request that failed leaves no entry. In the failure test pids 3
// and 4 throw, and the list then holds pid 5 alone.
void RecordingServer(const QOString& from, VSIN_Message* message)
{
    if (g_mode == ServerMode::ThrowProgramXmsg) {
        throw KYRProgram::NoSuchStatement();
    }
    if (g_mode == ServerMode::ThrowNomFailure) {
        throw QOXmsg("Error accessing the NOM : the database is away");
    }
    CriticalSectionDR::Acquire guard(g_servedLock);
    g_served.push_back({from.Data(), message->GetPID()});
}

// Returns a copy made under the lock, so the caller can index it with no lock held.
std::vector<Served> ServedRequests()
{
    CriticalSectionDR::Acquire guard(g_servedLock);
    return g_served;
}

// The default 5 stays clear of 16, the frequency that exempts a node from the discard rule.
ProgramAttributes Standing(uint32_t frequency = 5)
{
    ProgramAttributes a;
    a.ProgramFrequency = frequency;
    return a;
}

// The Nack that the router sent for a message.
void ExpectNackOf(const VSIN_Message& original, const std::vector<uint8_t>& sent)
{
    const VSIN_Message nack = Parse(sent);
    EXPECT_EQ(nack.Header()->source, original.Header()->destination);
    EXPECT_EQ(nack.Header()->destination, original.Header()->source);
    // Naked is added, Request and Nakable are taken away and the other bits carry over: Request
    // with Nakable becomes Naked alone. Without Nakable the Nack cannot be refused in turn, so two
    // sides never Nak each other in a loop.
    EXPECT_EQ(nack.Header()->flags,
              (original.Header()->flags | VSIN_Header::Naked) & ~(VSIN_Header::Request | VSIN_Header::Nakable));
    // The length is worked out afresh on a copy, to show that the router left a correct one in the
    // message it sent.
    VSIN_Message copy(nack);
    copy.ComputeLength();
    EXPECT_EQ(nack.GetLength(), copy.GetLength());
    EXPECT_EQ(nack.GetLength(), 4 + nack.Header()->length + nack.Payload()->GetLength());
}

// The counts run on through the whole scenario, so the order of the steps matters. The sent
// messages are the Nack of pid 4, the Nack of pid 6, the program itself and the Nack of the old
// reply, at indexes 0 to 3. The served requests are pids 5 and 7.
TEST(RouterTest, RefusalsAndDeliveries)
{
    InChild([] {
        Scenario s;
        s.Start();
        FakePasser& fake = s.Fake();

        // Without a server handler a request is Nak'd.
        const VSIN_Message early = MakeRequest(4, PIC_MessageImpl::Create);
        ASSERT_TRUE(fake.InjectAndSettle(early));
        ASSERT_EQ(fake.SentCount(), 1u);
        ExpectNackOf(early, fake.Sent()[0]);

        // The handler applies to later requests only: the refused one is not delivered again, so
        // the list starts with pid 5.
        NodeMessenger::SetServerHandler(&RecordingServer);
        const VSIN_Message known = MakeRequest(5, PIC_MessageImpl::Create);
        ASSERT_TRUE(fake.InjectAndSettle(known));
        ASSERT_EQ(ServedRequests().size(), 1u);
        EXPECT_EQ(ServedRequests()[0].from, kRemoteNode);
        EXPECT_EQ(ServedRequests()[0].pid, 5);
        // A delivered request gets no answer from the router itself, so the count stays at 1.
        EXPECT_EQ(fake.SentCount(), 1u);

        // A source the directory does not know, even after a reload.
        const VSIN_Message stranger = MakeRequest(6, PIC_MessageImpl::Create, 0x40010063);
        ASSERT_TRUE(fake.InjectAndSettle(stranger));
        ASSERT_EQ(fake.SentCount(), 2u);
        ExpectNackOf(stranger, fake.Sent()[1]);
        // A data server by its group, node part 0.
        ASSERT_TRUE(fake.InjectAndSettle(MakeRequest(7, PIC_MessageImpl::Create, 0x00010000)));
        ASSERT_EQ(ServedRequests().size(), 2u);
        EXPECT_EQ(ServedRequests()[1].pid, 7);

        // Another destination is dropped unanswered.
        ASSERT_TRUE(fake.InjectAndSettle(MakeRequest(8, PIC_MessageImpl::Create, kRemoteAddress, 0x40010063)));
        // Both counts stand still: the message was neither refused nor handed to the server.
        EXPECT_EQ(fake.SentCount(), 2u);
        EXPECT_EQ(ServedRequests().size(), 2u);

        // A reply of another session: Nak'd when Nakable, else left alone.
        RecordingProgram program;
        program.Register();
        RecordingStatement read(program, 5);
        program.AddStatement(&read);
        program.Send(Standing());
        // The third message is the program going out, which is why the next Nack is found at index
        // 3.
        ASSERT_EQ(fake.SentCount(), 3u);
        // The pid is that of the live program, so only the session number tells this reply from a
        // valid one.
        const VSIN_Message old = MakeReply(1, PIC_MessageImpl::Execute, UnsignedResults({1}), SessionId + 1);
        ASSERT_TRUE(fake.InjectAndSettle(old));
        ASSERT_EQ(fake.SentCount(), 4u);
        ExpectNackOf(old, fake.Sent()[3]);
        ASSERT_TRUE(
            fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Execute, UnsignedResults({1}), SessionId + 1, 0)));
        // The last argument 0 leaves Nakable out, and the same stale reply now passes without an
        // answer.
        EXPECT_EQ(fake.SentCount(), 4u);
        // Neither stale reply reached the program, although its pid matched.
        EXPECT_TRUE(program.Events().empty());

        // A request that is not Nakable is never answered.
        NodeMessenger::SetServerHandler(nullptr);
        ASSERT_TRUE(fake.InjectAndSettle(MakeRequest(9, PIC_MessageImpl::Create, kRemoteAddress, kLocalAddress, 0)));
        EXPECT_EQ(fake.SentCount(), 4u);
        // Locals are destroyed in reverse order, so the statement goes before the program that was
        // given its address and has to be taken out first.
        program.RemoveStatement(&read);
    });
}

// With 6 messages waiting against a threshold of 4, an ordinary reply is dropped, but a Destroy
// reply and a reply from a frequency-16 node get through. The drop has to be checked first: once b
// has been sent at frequency 16, the node's replies are no longer dropped, whichever program they
// are for.
TEST(RouterTest, DiscardRuleKeepsStateChangesAndFrequency16Nodes)
{
    InChild([] {
        Scenario s;
        s.Start();
        FakePasser& fake = s.Fake();
        QODiagnosticExt* group = KYRProgram::DiagnosticGroup();
        std::ostringstream out;
        // Diagnostic output goes to a local stream, which the group must let go of before the
        // stream is destroyed.
        group->SetLocal(&out);
        DiagCommand set;
        set.code = DiagCommand::Set;
        set.optionName = "log_discards";
        set.argument = "on";
        ASSERT_TRUE(KYRProgram::DiagnosticCommand(set));

        RecordingProgram a, b;
        a.Register();
        b.Register();
        RecordingStatement ra(a, 5), rb(b, 6);
        a.AddStatement(&ra);
        b.AddStatement(&rb);
        a.Send(Standing()); // pid 1
        EXPECT_EQ(NodeMessenger::DiscardThreshold(), 4u);
        // The fake reports six waiting messages, two above the threshold, and keeps doing so until
        // it is set back to 0.
        fake.queueCount = 6;

        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Execute, UnsignedResults({3}))));
        EXPECT_TRUE(a.Events().empty());
        // The program hears nothing of the dropped reply; the log line is the only trace of it.
        EXPECT_NE(out.str().find("PID: 1  STATUS: Good  ACTIONS:  execute"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("password: "), std::string::npos);

        // The queue still stands at 6, so the Destroy reply meets the same limit that dropped the
        // Execute reply, and only its action lets it through.
        a.Deactivate();
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Destroy)));
        EXPECT_TRUE(s.Log().Matching("InvalidFreeOfPID").empty());
        // Had the destroy been discarded, this free would be the first and succeed.
        EXPECT_THROW(KYRProgram::FreePid(1), KYRProgram::InvalidFreeOfPID);

        // A node once sent a frequency-16 program is always heard.
        b.Send(Standing(16)); // pid 2
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(2, PIC_MessageImpl::Execute, UnsignedResults({4}))));
        // The same kind of reply at the same queue length is now delivered. In "deliver 6=4" the 6
        // is the number given to rb and the 4 is the value in the reply.
        EXPECT_EQ(b.Events(), (std::vector<std::string>{"started", "deliver 6=4", "finished"}));

        // The routing trace, while the group is on.
        set.optionName = "show_mssngr_transactions";
        // The command is used again with its argument still "on"; only the option name has
        // changed.
        ASSERT_TRUE(KYRProgram::DiagnosticCommand(set));
        fake.queueCount = 0;
        // The step that was waiting already read the switch.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(2, PIC_MessageImpl::Execute, UnsignedResults({5}))));
        // Clears the discard lines and whatever the previous reply wrote, so the trace covers just
        // the two messages that follow.
        out.str("");
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(2, PIC_MessageImpl::Execute, UnsignedResults({5}))));
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(2, PIC_MessageImpl::Execute, {}, SessionId + 1)));
        const std::string trace = out.str();
        EXPECT_NE(trace.find("\nreading from NodePriorQ"), std::string::npos) << trace;
        EXPECT_NE(trace.find("\nread from NodePriorQ :mssngr received message from  13.2.1 to  12.1.1\n"),
                  std::string::npos)
            << trace;
        EXPECT_NE(trace.find("\nProcessing response on: "), std::string::npos);
        EXPECT_NE(trace.find("\nProcessed response on: "), std::string::npos);
        // The pair names the addressee, 12.1.1 with pid 2, and not the sender 13.2.1.
        EXPECT_NE(trace.find("Invalid session received in mssngr\nNacking client message for <node,pid> < 12.1.1,2>"),
                  std::string::npos)
            << trace;
        a.RemoveStatement(&ra);
        b.RemoveStatement(&rb);
        // The stream is destroyed before the scenario, so output written during the shutdown would
        // otherwise go to a dead object.
        group->SetLocal(nullptr);
    });
}

// A broken connection, a timeout and two exceptions from the handler come one after the other, and
// the request with pid 5 then shows that the same router still delivers. Only the end of the
// connection stops it.
TEST(RouterTest, FailuresOfOneMessageDoNotStopRouting)
{
    InChild([] {
        Scenario s;
        s.Start();
        FakePasser& fake = s.Fake();
        NodeMessenger::SetServerHandler(&RecordingServer);

        fake.InjectFailure(FakePasser::Kind::Broken);
        ASSERT_TRUE(fake.Settle());
        // The second 5000 is the reconnect after the break, made with the same value as the first
        // connect.
        EXPECT_EQ(fake.Connects(), (std::vector<uint32_t>{5000, 5000}));
        fake.InjectFailure(FakePasser::Kind::Timeout);
        ASSERT_TRUE(fake.Settle());

        g_mode = ServerMode::ThrowProgramXmsg;
        {
            // The block keeps the capture to this one message.
            testing::StderrCapture err;
            ASSERT_TRUE(fake.InjectAndSettle(MakeRequest(3, PIC_MessageImpl::Create)));
            EXPECT_NE(err.Text().find("\nCaught NoSuchStatement"), std::string::npos) << err.Text();
        }
        const auto caught = s.Log().Matching("Caught: 'NoSuchStatement' file ");
        ASSERT_EQ(caught.size(), 1u);
        EXPECT_EQ(caught[0].priority, 255);
        EXPECT_EQ(caught[0].code, 100);

        g_mode = ServerMode::ThrowNomFailure;
        const VSIN_Message request = MakeRequest(4, PIC_MessageImpl::Create);
        ASSERT_TRUE(fake.InjectAndSettle(request));
        const auto nom = s.Log().Matching(
            "Caught 'Error accessing the NOM : the database is away' in NodeMessenger::main()");
        ASSERT_EQ(nom.size(), 1u);
        EXPECT_EQ(nom[0].priority, 63);
        // One answer after two failing requests: the KYRProgram exception for pid 3 is only
        // reported, while the QOXmsg for pid 4 also gets its sender a Nack.
        ASSERT_EQ(fake.SentCount(), 1u);
        ExpectNackOf(request, fake.Sent()[0]);

        g_mode = ServerMode::Record;
        ASSERT_TRUE(fake.InjectAndSettle(MakeRequest(5, PIC_MessageImpl::Create)));
        ASSERT_EQ(ServedRequests().size(), 1u);
        EXPECT_EQ(ServedRequests()[0].pid, 5);

        // The end of the connection ends the router.
        fake.InjectFailure(FakePasser::Kind::End);
        HANDLE router = NodeMessenger::Instance(kLocalNode);
        // The wait is limited to ten seconds, so a router that fails to end fails the test instead
        // of hanging it.
        EXPECT_EQ(WaitForSingleObject(router, 10000), WAIT_OBJECT_0);
        CloseHandle(router);
    });
}

// No Scenario is built here, so nothing has set the router up and Send has to throw.
TEST(RouterTest, SendBeforeTheRouterExistsFails)
{
    InChild([] {
        VSIN_Message message = MakeRequest(1, 0);
        try {
            NodeMessenger::Send(AddressFromValue(kRemoteAddress), &message);
            ADD_FAILURE() << "no failure";
        } catch (const QOXmsg& failure) {
            EXPECT_STREQ(failure.Text().Data(), "NodeMessenger has not been initialized");
        }
    });
}

// The scenario is never started, so CheckLocalNode itself makes the connection. A foreign node is
// refused before any connect, a failed connect can be tried again, and a repeated call keeps the
// connection it finds.
TEST(RouterTest, CheckLocalNodeRefusesAnotherWorkstationsNode)
{
    InChild([] {
        Scenario s;
        try {
            NodeMessenger::CheckLocalNode(kRemoteNode, 5000);
            ADD_FAILURE() << "no failure";
        } catch (const QOXmsg& failure) {
            const std::string text = failure.Text().Data();
            // The workstation's name stands between the two pieces and differs by machine, so only
            // the start and the end of the text are compared.
            EXPECT_EQ(text.rfind("HYP.B is not registered on the workstation '", 0), 0u) << text;
            EXPECT_NE(text.find("' in the NOM database."), std::string::npos);
        }
        EXPECT_EQ(NodeMessenger::Connection(), nullptr);

        // The first connect attempt fails and the second succeeds, one for each of the next two
        // calls.
        PlanConnects({false, true});
        try {
            NodeMessenger::CheckLocalNode(kLocalNode, 1234);
            ADD_FAILURE() << "no failure";
        } catch (const QOXmsg& failure) {
            EXPECT_STREQ(failure.Text().Data(), "Connection timed out");
        }
        NodeMessenger::CheckLocalNode(kLocalNode, 1234);
        EXPECT_EQ(CurrentFake().Connects(), std::vector<uint32_t>{1234});
        MessagePasser* connection = NodeMessenger::Connection();
        // A repeat with the same arguments must leave the connection object in place, hence the
        // comparison of pointers.
        NodeMessenger::CheckLocalNode(kLocalNode, 1234);
        EXPECT_EQ(NodeMessenger::Connection(), connection);
        EXPECT_EQ(NodeMessenger::AddressOfNode(kLocalNode), kLocalAddress);
        EXPECT_EQ(NodeMessenger::NameOfAddress(AddressFromValue(kRemoteAddress)), QOString(kRemoteNode));
        try {
            NodeMessenger::NameOfAddress(AddressFromValue(0x40010063));
            ADD_FAILURE() << "no failure";
        } catch (const NodeMessenger::NoSuchNode& unknown) {
            // An unknown address has no name to report, so the exception carries the address as
            // hexadecimal text.
            EXPECT_EQ(unknown.Name(), QOString("0x40010063"));
        }
    });
}

} // namespace
