// Remote requests through the program layer and the fake connection, against the
// scripted node; each scenario in a process of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "kyr/typescpp/PICNumeric.h"
#include "messaging/nmm_mesg.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/RemoteKYRRequest.h"
#include "tools/utils/RefBase.h"

namespace
{

using namespace clienttest;

// Writes "result <handle> <number>" (or "result <handle> other") to the journal.
class ResultStatement : public ClientStatement
{
public:
    ResultStatement(NotificationJournal& journal, uint32_t handle, uint32_t method = 1)
        : ClientStatement(handle, method), journal_(journal)
    {
    }
    void Deliver(uint32_t handle, uint32_t, PICType*, PICType* result) override
    {
        // The cast yields null for a null result as well as for another type, so both are written
        // as "other".
        auto* number = dynamic_cast<UnsignedType*>(result);
        journal_.Add("result " + std::to_string(handle) + " " +
                     (number != nullptr ? std::to_string(number->AsUnsigned()) : std::string("other")));
    }

private:
    NotificationJournal& journal_;
};

// Sent to run once, as a poll is.
IRefPtr<RemoteKYRRequest> RunOnceRequest(const char* node)
{
    // The counted pointer takes the new request at once, so the callers share its ownership by
    // reference count and need no delete.
    IRefPtr<RemoteKYRRequest> request(new RemoteKYRRequest(node));
    // Attributes are read, altered and set back whole, so the fields not touched here keep the
    // request's own values.
    ProgramAttributes once = request->GetAttributes();
    once.ProgramFrequency = 1;
    request->SetAttributes(once);
    return request;
}

// The program layer over the fake connection, the scripted device and a journal.
struct Rig
{
    // The work is in the body because it needs the scenario started and the tree built, and
    // members are initialized before the body runs.
    Rig()
    {
        scenario.Start();
        node = std::make_unique<ScriptedClientNode>(scenario.Fake(), tree.get());
    }
    ClientScenario scenario;
    // Declared before the node, which gets it as a raw pointer: members are destroyed in reverse
    // order, so the tree outlives the node.
    std::unique_ptr<ObjList> tree = DeviceTree();
    std::unique_ptr<ScriptedClientNode> node;
    NotificationJournal journal;
};

// A message without a PIC part counts as having no actions. A test that a bit is absent would pass
// on such a message, so it should be paired with a test that another bit is present.
uint16_t ActionsOf(const VSIN_Message& message)
{
    const PIC_Message* pic = message.GetPIC_Message();
    return pic != nullptr ? pic->GetActions() : 0;
}

TEST(RemoteRequest, AnswerReachesStatementsBetweenStartAndEnd)
{
    InChild([] {
        Rig rig;
        ScriptedClientNode& node = *rig.node;
        NotificationJournal& journal = rig.journal;
        IRefPtr<RemoteKYRRequest> request = RunOnceRequest(kDevice);
        request->AddView(&journal);
        ResultStatement first(journal, kDeviceTypeRegister);
        ResultStatement second(journal, kMeterModule);
        request->AddStatement(&first, &journal);
        request->AddStatement(&second, &journal);
        EXPECT_EQ(request->GetRequestId(), 0u);
        EXPECT_TRUE(request->IsChanged());

        // Holding the reply keeps the request in flight, so its id can be seen to change from 0
        // before the answer arrives.
        node.Hold(true);
        request->Send();
        EXPECT_FALSE(request->IsChanged());
        ASSERT_TRUE(testing::WaitUntil([&] { return node.HeldCount() == 1; }));
        EXPECT_NE(request->GetRequestId(), 0u);
        node.Release();
        ASSERT_TRUE(journal.WaitFor("KYRRequest::EndOfRequest"));
        // Results follow the order in which the statements were added, 30 before 10, and lie
        // between the start and end notifications.
        EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"KYRRequest::StartOfRequest", "result 30 20",
                                                             "result 10 500", "KYRRequest::EndOfRequest"}));
        // One inner list means that both statements travelled in a single program.
        EXPECT_EQ(node.Programs(), (std::vector<std::vector<uint32_t>>{{30, 10}}));
        request->RemoveView(&journal);
    });
}

TEST(RemoteRequest, UnreachableNodeCannotSendAndLogsOncePerChange)
{
    InChild([] {
        ClientScenario scenario;
        scenario.Start();
        NotificationJournal journal;
        IRefPtr<RemoteKYRRequest> request(new RemoteKYRRequest(kUnknownNode));
        request->AddView(&journal);
        ResultStatement first(journal, 30);
        ResultStatement second(journal, 31);
        request->AddStatement(&first, &journal);
        request->Send();
        // Nothing changed since the first attempt, so this one notifies the view again but adds no
        // second log entry.
        request->Send();
        ASSERT_EQ(journal.Count("KYRRequest::CannotSend"), 2u);
        const std::string line = journal.Lines().front();
        EXPECT_NE(line.find(kUnknownNode), std::string::npos) << line;
        EXPECT_EQ(scenario.Log().Matching("file rkyrrqt line 135").size(), 1u);

        // A new statement changes the request, which lets the next failed send be logged again:
        // three notifications in total, but two log entries.
        request->AddStatement(&second, &journal);
        request->Send();
        EXPECT_EQ(journal.Count("KYRRequest::CannotSend"), 3u);
        const std::vector<LogEntry> logged = scenario.Log().Matching("file rkyrrqt line 135");
        // This stops the scenario on a wrong size, since the lines below index both entries.
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[0].priority, 255);
        EXPECT_EQ(logged[0].code, 100);
        EXPECT_EQ(scenario.Fake().SentCount(), 0u);
        request->RemoveView(&journal);
    });
}

TEST(RemoteRequest, AddingToAnActiveProgramCancelsItOnTheNodeFirst)
{
    InChild([] {
        Rig rig;
        ClientScenario& scenario = rig.scenario;
        ScriptedClientNode& node = *rig.node;
        NotificationJournal& journal = rig.journal;
        node.silent = true;
        IRefPtr<RemoteKYRRequest> request(new RemoteKYRRequest(kDevice));
        ResultStatement first(journal, 30);
        ResultStatement second(journal, 31);
        request->AddStatement(&first, &journal);
        // A standing program stays active on the node after it is sent.
        ProgramAttributes standing = request->GetAttributes();
        standing.ProgramFrequency = 3;
        request->SetAttributes(standing);
        request->Send();
        ASSERT_EQ(scenario.Fake().SentCount(), 1u);
        ASSERT_TRUE(request->Program()->IsActive());

        // No Send follows, so the second message counted below comes from AddStatement itself.
        request->AddStatement(&second, &journal);
        EXPECT_FALSE(request->Program()->IsActive());
        ASSERT_EQ(scenario.Fake().SentCount(), 2u);
        const uint16_t actions = ActionsOf(scenario.Fake().SentMessage(1));
        // The message must take the program off the node without starting it again: the Destroy
        // bit is set and the Execute bit is clear.
        EXPECT_NE(actions & PIC_MessageImpl::Destroy, 0);
        EXPECT_EQ(actions & PIC_MessageImpl::Execute, 0);
        // Cancelling on the node does not empty the program; it holds the old statement and the
        // new one, ready for another send.
        EXPECT_EQ(request->Program()->StatementCount(), 2u);
    });
}

TEST(RemoteRequest, FailedProgramBecomesFailureWithItsCodeAndActions)
{
    InChild([] {
        Rig rig;
        ClientScenario& scenario = rig.scenario;
        ScriptedClientNode& node = *rig.node;
        NotificationJournal& journal = rig.journal;
        // Handle 31 belongs to the second statement, so one bad statement among good ones is
        // enough to fail the whole program.
        node.SetBadProgram(31);
        IRefPtr<RemoteKYRRequest> request = RunOnceRequest(kDevice);
        request->AddView(&journal);
        ResultStatement first(journal, 30);
        ResultStatement second(journal, 31);
        request->AddStatement(&first, &journal);
        request->AddStatement(&second, &journal);
        request->Send();
        ASSERT_TRUE(journal.WaitFor("KYRRequest::Failure"));
        // The failure's detail is compared with the actions of the message really sent, so the
        // test does not fix their bit values.
        const uint16_t sent = ActionsOf(scenario.Fake().SentMessage(0));
        // The failure is the sole line: there is no start notification and no result for handle
        // 30, although that statement was good.
        EXPECT_EQ(journal.Lines(),
                  (std::vector<std::string>{"KYRRequest::Failure " + std::to_string(PIC_MessageImpl::BadProgram) + "/" +
                                            std::to_string(sent)}));
        request->RemoveView(&journal);
    });
}

TEST(RemoteRequest, RequestGoneBeforeItsReplyGetsNothing)
{
    InChild([] {
        Rig rig;
        ClientScenario& scenario = rig.scenario;
        ScriptedClientNode& node = *rig.node;
        NotificationJournal& journal = rig.journal;
        // The statement is created outside the inner block so that it outlives the request that
        // refers to it.
        auto statement = std::make_unique<ResultStatement>(journal, 30);
        {
            IRefPtr<RemoteKYRRequest> request = RunOnceRequest(kDevice);
            request->AddView(&journal);
            request->AddStatement(statement.get(), &journal);
            node.Hold(true);
            request->Send();
            // The reply must already be waiting at the node before the request goes; otherwise the
            // test would not cover a late reply.
            ASSERT_TRUE(testing::WaitUntil([&] { return node.HeldCount() == 1; }));
            request->RemoveView(&journal);
        }
        node.Release();
        // The journal is read after the connection has settled, because an empty journal proves
        // nothing while the reply may still be on its way.
        ASSERT_TRUE(scenario.Fake().Settle());
        EXPECT_TRUE(journal.Lines().empty());
    });
}

} // namespace
