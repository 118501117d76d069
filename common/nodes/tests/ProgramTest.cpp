// Programs, the pid pool and the reaper, each scenario in a process of its own with
// the fixture directory and a fake connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NodesTestSupport.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "qodl/QODiagnostic.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/UnsignedPool.h"

namespace
{

using namespace nodestest;

// Attributes for a program that runs once: frequency 1 goes out with actions 0x0F, and the answer
// ends the program's hold on its pid. The services value also decides the payload: 0 gives one
// that reports IsSleep, 1 one that reports IsAwaken.
ProgramAttributes OneShot(uint32_t services = 2)
{
    ProgramAttributes a;
    a.ProgramFrequency = 1;
    a.Services = services;
    return a;
}

// Attributes for a program that stays on the node: frequency 5 goes out with actions 0x03, and the
// pid is kept from reply to reply until a change, Deactivate or a broken connection takes it away.
ProgramAttributes Standing(uint32_t frequency = 5)
{
    ProgramAttributes a;
    a.ProgramFrequency = frequency;
    return a;
}

// The reference is good for as long as the message lives, so callers keep the message in a
// variable or finish with the result inside one expression.
const PIC_Message& PicOf(const VSIN_Message& message)
{
    const PIC_Message* pic = message.GetPIC_Message();
    EXPECT_NE(pic, nullptr);
    return *pic;
}

// The session id as it stands in a sent message, lowest byte first: 0x11223344 would give 44 33 22
// 11.
std::vector<uint8_t> SessionBytes()
{
    return {static_cast<uint8_t>(SessionId), static_cast<uint8_t>(SessionId >> 8),
            static_cast<uint8_t>(SessionId >> 16), static_cast<uint8_t>(SessionId >> 24)};
}

TEST(ProgramWireTest, OneShotProgramAndItsReply)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingProgram program;
        // Replies are offered to registered programs. The second program below is sent without
        // this call because no reply to it is checked.
        program.Register();
        RecordingStatement read(program, 5, 1);
        program.AddStatement(&read);
        program.Send(OneShot(0));
        ASSERT_EQ(s.Fake().SentCount(), 1u);
        const VSIN_Message sent = s.Fake().SentMessage(0);
        EXPECT_EQ(sent.Header()->flags, VSIN_Header::Request | VSIN_Header::Nakable);
        EXPECT_EQ(sent.Header()->sessionId, SessionId);
        EXPECT_EQ(sent.Header()->source.GetValue(), kLocalAddress);
        EXPECT_EQ(sent.Header()->destination.GetValue(), kRemoteAddress);
        NodeMessage* payload = const_cast<NodeMessage*>(sent.Payload());
        ASSERT_NE(payload->AsPollPIC_Message(), nullptr);
        // Two frequencies travel in one message: the payload's is 3 here, while that of the
        // program inside it, checked below, is 1.
        EXPECT_EQ(payload->GetFrequency(), 3);
        EXPECT_TRUE(payload->IsSleep());
        const PIC_Message& pic = PicOf(sent);
        EXPECT_EQ(pic.GetActions(), 0x0F);
        EXPECT_EQ(pic.GetPID(), 1);
        EXPECT_EQ(pic.GetFrequency(), 1);
        const std::vector<uint8_t> expected = ProgramBytes({5}, 1);
        EXPECT_EQ(std::vector<uint8_t>(pic.GetProgram(), pic.GetProgram() + pic.GetProgramLength()), expected);

        ASSERT_TRUE(s.Fake().InjectAndSettle(
            MakeReply(1, PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, UnsignedResults({42}))));
        EXPECT_EQ(program.Events(), (std::vector<std::string>{"started", "deliver 5=42", "finished"}));
        // A one-shot gives up its pid with its answer but still counts as active, so IsActive does
        // not tell whether a pid is held.
        EXPECT_EQ(program.CurrentPid(), 0);
        EXPECT_TRUE(program.IsActive());
        EXPECT_NE(program.LastResults(), 0);

        RecordingProgram awaken;
        // One statement may sit in two programs at the same time; the duplicate check concerns a
        // single program.
        awaken.AddStatement(&read);
        awaken.Send(OneShot(1));
        const VSIN_Message second = s.Fake().SentMessage(1);
        EXPECT_TRUE(const_cast<NodeMessage*>(second.Payload())->IsAwaken());
        // Pid 1 has been given up by now, yet the next program gets 2: unused numbers are handed
        // out before returned ones.
        EXPECT_EQ(PicOf(second).GetPID(), 2);
        awaken.RemoveStatement(&read);
    });
}

TEST(ProgramWireTest, StandingProgramAndItsCancellationByteForByte)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingProgram program;
        RecordingStatement first(program, 5);
        RecordingStatement second(program, 6);
        program.AddStatement(&first);
        program.Send(Standing());
        ASSERT_EQ(s.Fake().SentCount(), 1u);
        EXPECT_EQ(PicOf(s.Fake().SentMessage(0)).GetActions(), 0x03);
        EXPECT_EQ(PicOf(s.Fake().SentMessage(0)).GetFrequency(), 5);

        // The node holds it: sending again sends nothing.
        program.Send(Standing());
        EXPECT_EQ(s.Fake().SentCount(), 1u);

        // A change cancels at once.
        program.AddStatement(&second);
        ASSERT_EQ(s.Fake().SentCount(), 2u);
        // The expected message is put together from 13 fixed bytes, the 4 session bytes, which are
        // known only at run time, and 15 fixed payload bytes, 32 in total. A change in the wire
        // layout of the cancellation shows up here.
        std::vector<uint8_t> expected = {0x00, 0x22, 0x00, 0x00, 0x21, 0xC0, 0x01, 0x00, 0x0C, 0xC0, 0x02, 0x00, 0x0D};
        for (uint8_t b : SessionBytes()) {
            expected.push_back(b);
        }
        const std::vector<uint8_t> payload = {0x02, 0xC0, 0x02, 0x00, 0x0D, 0x03, 0x00, 0x00,
                                              0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x00};
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(s.Fake().Sent()[1], expected);
        // The program lets go of its pid as soon as it has sent the cancellation, without waiting
        // for the node. Pid 1 itself is not yet free, which is why the next send carries pid 2.
        EXPECT_FALSE(program.IsActive());
        EXPECT_EQ(program.CurrentPid(), 0);

        program.Send(Standing());
        ASSERT_EQ(s.Fake().SentCount(), 3u);
        EXPECT_EQ(PicOf(s.Fake().SentMessage(2)).GetPID(), 2);
        program.RemoveStatement(&first);
        program.RemoveStatement(&second);
        // Removal is strict: a statement that is no longer in the program is an error, not a
        // no-op.
        EXPECT_THROW(program.RemoveStatement(&second), KYRProgram::NoSuchStatement);
    });
}

TEST(ProgramWireTest, EmptyProgramSendsNothingAndReportsBadProgram)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingProgram program;
        program.Send(OneShot());
        EXPECT_EQ(s.Fake().SentCount(), 0u);
        // The error comes from inside Send, with no reply and no registration involved. Its second
        // number is the actions the program would have gone out with, 15 being 0x0F.
        EXPECT_EQ(program.Events(), std::vector<std::string>{"error 1 15"});
        EXPECT_FALSE(program.IsActive());
        RecordingStatement read(program, 5);
        program.AddStatement(&read);
        // The refused second add leaves the first in place, so one RemoveStatement is enough
        // afterwards.
        EXPECT_THROW(program.AddStatement(&read), KYRProgram::StatementAddedTwice);
        program.RemoveStatement(&read);
    });
}

TEST(ProgramWireTest, SendFailuresLeaveTheProgramActive)
{
    InChild([] {
        Scenario s;
        s.Start();
        RecordingProgram program;
        RecordingStatement read(program, 5);
        program.AddStatement(&read);
        ProgramAttributes bad = Standing();
        bad.SetFirstText("256");
        try {
            program.Send(bad);
            ADD_FAILURE() << "no InvalidPassword";
        } catch (const KYRProgram::InvalidPassword& failure) {
            EXPECT_STREQ(failure.Text().Data(), "Security USER256 is not valid");
        }
        // By the time the password is refused, the program has been given pid 1 and marked active.
        // The exception does not undo this, so the caller is left with an active program that
        // never went out.
        EXPECT_TRUE(program.IsActive());
        EXPECT_EQ(program.CurrentPid(), 1);
        EXPECT_EQ(s.Fake().SentCount(), 0u);

        RecordingProgram lost("NO.SUCH.NODE");
        lost.AddStatement(&read);
        try {
            lost.Send(Standing());
            ADD_FAILURE() << "no NoSuchNode";
        } catch (const NodeMessenger::NoSuchNode& failure) {
            EXPECT_STREQ(failure.Text().Data(), "NO.SUCH.NODE cannot be found in the NOM database.");
        }
        EXPECT_TRUE(lost.IsActive());

        s.Fake().breakSends = true;
        RecordingProgram broken;
        broken.AddStatement(&read);
        // Unlike the two failures above, a broken connection is not thrown to the caller: Send
        // returns normally and the failure appears among the scenario's reports.
        broken.Send(Standing());
        EXPECT_TRUE(broken.IsActive());
        EXPECT_EQ(Scenario::Reports(),
                  std::vector<std::string>{"The connection with the communications server is broken."});
        // The cancellation that could not be sent stays, and the next one deletes it.
        broken.Deactivate();
        // Pids 1 and 2 went to the two programs whose sends threw, so this one holds 3. It keeps
        // the number because its cancellation failed as well.
        EXPECT_EQ(broken.CurrentPid(), 3);
        // The fake records a message before it throws, so failed sends count in SentCount and the
        // last one recorded is the cancellation.
        EXPECT_EQ(PicOf(s.Fake().SentMessage(s.Fake().SentCount() - 1)).GetActions(), 0x09);
        s.Fake().breakSends = false;
        const size_t before = s.Fake().SentCount();
        broken.CancelOnNode();
        EXPECT_EQ(broken.CurrentPid(), 0);
        // The retry drops the pid without sending, even though the connection works again by now.
        EXPECT_EQ(s.Fake().SentCount(), before);
        broken.RemoveStatement(&read);
        // Its cancellation cannot find the node either.
        EXPECT_THROW(lost.RemoveStatement(&read), NodeMessenger::NoSuchNode);
        // Its password cannot be formed for the cancellation either.
        EXPECT_THROW(program.RemoveStatement(&read), NodeMessenger::InvalidPassword);
    });
}

TEST(ProgramReplyTest, RepliesReachTheRightCallbacks)
{
    InChild([] {
        Scenario s;
        s.Start();
        FakePasser& fake = s.Fake();
        RecordingProgram a;
        a.Register();
        RecordingStatement a1(a, 5), a2(a, 6);
        a.AddStatement(&a1);
        a.AddStatement(&a2);
        a.Send(Standing()); // pid 1

        // A count that differs.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Execute, UnsignedResults({1}))));
        // A reply is checked as a whole before delivery: one result for two statements produces
        // this error and no "started" or "deliver" event. The 3 is the actions value a standing
        // program is sent with.
        EXPECT_EQ(a.Events(), std::vector<std::string>{"error 1 3"});
        const auto strange = s.Log().Matching("when processing response - PID=1");
        ASSERT_EQ(strange.size(), 1u);
        EXPECT_EQ(strange[0].priority, 255);
        EXPECT_EQ(strange[0].code, 100);
        EXPECT_NE(strange[0].text.find("Received results with 1 statements:<"), std::string::npos);

        // Bytes that do not decode.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Execute, {0xFF, 0xFF, 0xFF})));
        EXPECT_EQ(a.Events().back(), "error 1 3");
        // The log is never cleared, so the count includes the entry of the previous reply: 1, then
        // 2, then 3 below.
        EXPECT_EQ(s.Log().Matching("when processing response - PID=1").size(), 2u);

        // An array of unknown structures whose element is of another class.
        ASSERT_TRUE(fake.InjectAndSettle(
            MakeReply(1, PIC_MessageImpl::Execute,
                      {0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0x8F, 0x7C, 0xF8, 0xF3, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0x10})));
        EXPECT_EQ(a.Events().back(), "error 1 3");
        // Three bad replies in a row leave the same last event, so the number of events is what
        // proves that this one was reported too.
        EXPECT_EQ(a.Events().size(), 3u);
        EXPECT_EQ(s.Log().Matching("when processing response - PID=1").size(), 3u);

        // Good results, in statement order.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Execute, UnsignedResults({7, 8}))));
        const std::vector<std::string> events = a.Events();
        // Skips the three errors above. The earlier failures have not ended the program: it is
        // still served under pid 1.
        EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()),
                  (std::vector<std::string>{"started", "deliver 5=7", "deliver 6=8", "finished"}));

        // A Nak'd reply.
        ASSERT_TRUE(fake.InjectAndSettle(
            MakeReply(1, PIC_MessageImpl::Execute, {}, SessionId, VSIN_Header::Naked | VSIN_Header::Nakable)));
        // A refused reply is reported with status 7, where unusable results gave status 1, and it
        // is handled before its empty result list could count as a mismatch.
        EXPECT_EQ(a.Events().back(), "error 7 3");

        // A status without execute; a plain create acknowledgement calls nothing.
        const size_t seen = a.Events().size();
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Create)));
        EXPECT_EQ(a.Events().size(), seen);

        // Once changed, the old pid's replies are not offered; its cancellation frees it.
        a.RemoveStatement(&a2);
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Execute, UnsignedResults({9}))));
        EXPECT_EQ(a.Events().size(), seen);
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Destroy)));
        EXPECT_TRUE(s.Log().Matching("InvalidFreeOfPID").empty());
        // A second free of the same pid is a stray: logged, and the router lives.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(1, PIC_MessageImpl::Destroy)));
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(0, PIC_MessageImpl::Destroy)));
        const auto stray = s.Log().Matching("Caught Exception KYRProgram::InvalidFreeOfPID:");
        // One entry for the repeated free of pid 1 and one for pid 0, which is never handed out
        // because numbering starts at 1.
        ASSERT_EQ(stray.size(), 2u);
        EXPECT_EQ(stray[1].priority, 255);
        EXPECT_EQ(stray[1].code, 100);
        EXPECT_NE(stray[1].text.find("unsolicited free for pid: 0  -- aborting."), std::string::npos);

        // An unmatched plain reply is dropped.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(44, PIC_MessageImpl::Execute, UnsignedResults({1}))));

        // Routing goes on: the changed program is sent and answered.
        a.Send(Standing());
        const uint16_t pid = a.CurrentPid();
        // Pid 1 is free again, but the pool still has unused numbers and gives 2.
        EXPECT_EQ(pid, 2);
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(pid, PIC_MessageImpl::Execute, UnsignedResults({3}))));
        EXPECT_EQ(a.Events().back(), "finished");
        a.RemoveStatement(&a1);
    });
}

TEST(ProgramReplyTest, ABrokenConnectionFailsEveryProgramStillWaitingForItsAnswerOnce)
{
    InChild([] {
        Scenario s;
        s.Start();
        FakePasser& fake = s.Fake();
        // The four programs stand for four states at the moment of the break: sent and unanswered,
        // answered, standing with results, and never sent.
        RecordingProgram waiting, answered, standing, unsent;
        RecordingStatement r1(waiting, 5), r2(answered, 5), r3(standing, 5), r4(unsent, 5);
        waiting.AddStatement(&r1);
        answered.AddStatement(&r2);
        standing.AddStatement(&r3);
        unsent.AddStatement(&r4);
        for (RecordingProgram* program : {&waiting, &answered, &standing, &unsent}) {
            program->Register();
        }
        waiting.Send(OneShot()); // pid 1
        answered.Send(OneShot()); // pid 2
        standing.Send(Standing()); // pid 3
        // An error carries the actions of the program that failed, so the one-shots report this
        // combination while the standing program reports 3.
        const uint16_t oneShot = PIC_MessageImpl::Request | PIC_MessageImpl::Create | PIC_MessageImpl::Execute |
                                 PIC_MessageImpl::Destroy;
        ASSERT_TRUE(fake.InjectAndSettle(
            MakeReply(2, PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, UnsignedResults({4}))));
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(3, PIC_MessageImpl::Execute, UnsignedResults({6}))));
        // Sent while the connection is broken: it never left.
        fake.breakSends = true;
        // Send does not throw here and the program keeps waiting for an answer, so it fails
        // together with the others once the receiving side notices the break.
        unsent.Send(OneShot()); // pid 4
        fake.breakSends = false;

        // Makes the router's next Receive throw. Settle then returns only when the router is
        // waiting for items again, which shows that it survived the failure and makes the events
        // below complete.
        fake.InjectFailure(FakePasser::Kind::Broken);
        ASSERT_TRUE(fake.Settle());
        const std::string failed = "error 7 " + std::to_string(oneShot);
        EXPECT_EQ(waiting.Events(), std::vector<std::string>{failed});
        EXPECT_EQ(unsent.Events(), std::vector<std::string>{failed});
        // Its answer arrived before the break, so it has nothing left to fail and gets no error.
        EXPECT_EQ(answered.Events(), (std::vector<std::string>{"started", "deliver 5=4", "finished"}));
        // A standing program's results stop with the connection: it fails too.
        EXPECT_EQ(standing.Events(), (std::vector<std::string>{"started", "deliver 5=6", "finished", "error 7 3"}));
        // Failing a program also clears its pid. That is what keeps the late answer to pid 1 below
        // from being delivered.
        EXPECT_EQ(waiting.CurrentPid(), 0);
        EXPECT_EQ(unsent.CurrentPid(), 0);

        // A second break fails nothing again, and an answer that comes late is not offered.
        fake.InjectFailure(FakePasser::Kind::Broken);
        ASSERT_TRUE(fake.Settle());
        ASSERT_TRUE(fake.InjectAndSettle(
            MakeReply(1, PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, UnsignedResults({9}))));
        EXPECT_EQ(waiting.Events().size(), 1u);
        EXPECT_EQ(unsent.Events().size(), 1u);
        EXPECT_EQ(standing.Events().size(), 4u);

        // Sent again as its owner does, the program is answered as before.
        waiting.Deactivate();
        waiting.Send(OneShot());
        const uint16_t pid = waiting.CurrentPid();
        // A new send takes a new pid, and the reply has to name it: the number is read back from
        // the program, not assumed.
        ASSERT_NE(pid, 0);
        ASSERT_TRUE(fake.InjectAndSettle(
            MakeReply(pid, PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy, UnsignedResults({8}))));
        EXPECT_EQ(waiting.Events().back(), "finished");
        for (auto [program, statement] : {std::pair{&waiting, &r1}, std::pair{&answered, &r2},
                                          std::pair{&standing, &r3}, std::pair{&unsent, &r4}}) {
            program->RemoveStatement(statement);
        }
    });
}

TEST(ProgramReplyTest, EachReplyReachesTheLiveProgramThatHoldsItsPidAmongMany)
{
    InChild([] {
        Scenario s;
        s.Start();
        FakePasser& fake = s.Fake();
        constexpr int kPrograms = 40;
        // Held through pointers so that the objects stay where they are while the vector grows:
        // the statements keep references to their programs, and the programs are registered by
        // address.
        std::vector<std::unique_ptr<RecordingProgram>> programs;
        std::vector<std::unique_ptr<RecordingStatement>> statements;
        for (int i = 0; i < kPrograms; ++i) {
            programs.push_back(std::make_unique<RecordingProgram>());
            statements.push_back(std::make_unique<RecordingStatement>(*programs.back(), 5));
            programs.back()->AddStatement(statements.back().get());
            programs.back()->Register();
            programs.back()->Send(Standing());
        }
        // Holding a pid without being live: never offered a reply.
        RecordingProgram outside;
        RecordingStatement outsideRead(outside, 5);
        outside.AddStatement(&outsideRead);
        outside.Send(Standing());
        const uint16_t outsidePid = outside.CurrentPid();
        // The pid is valid and in use, so the missing registration is the one reason why the reply
        // goes nowhere.
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(outsidePid, PIC_MessageImpl::Execute, UnsignedResults({1}))));
        EXPECT_TRUE(outside.Events().empty());

        // Answers come in the opposite order of the sends and carry 100 + i, so the value names
        // the program it was meant for: the last program must show 139, the first 100. A lookup by
        // arrival order would mix them up.
        for (int i = kPrograms - 1; i >= 0; --i) {
            const uint16_t pid = programs[size_t(i)]->CurrentPid();
            ASSERT_TRUE(
                fake.InjectAndSettle(MakeReply(pid, PIC_MessageImpl::Execute, UnsignedResults({uint32_t(100 + i)}))));
        }
        for (int i = 0; i < kPrograms; ++i) {
            EXPECT_EQ(programs[size_t(i)]->Events(),
                      (std::vector<std::string>{"started", "deliver 5=" + std::to_string(100 + i), "finished"}))
                << i;
        }

        // A program sent again holds only its new pid: the old one's replies are not
        // its, and its destroy reply frees the pid without an invalid free.
        RecordingProgram& resent = *programs[7];
        const uint16_t old = resent.CurrentPid();
        // Send would do nothing here, since the node already holds the unchanged program. Transmit
        // sends it regardless and moves the program to a new pid.
        resent.Transmit(Standing());
        const uint16_t renewed = resent.CurrentPid();
        ASSERT_NE(renewed, old);
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(old, PIC_MessageImpl::Execute, UnsignedResults({5}))));
        // Still the three events of the first reply; the accepted reply below adds three more and
        // brings the count to 6.
        EXPECT_EQ(resent.Events().size(), 3u);
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(old, PIC_MessageImpl::Destroy)));
        ASSERT_TRUE(fake.InjectAndSettle(MakeReply(renewed, PIC_MessageImpl::Execute, UnsignedResults({6}))));
        EXPECT_EQ(resent.Events().back(), "finished");
        EXPECT_EQ(resent.Events().size(), 6u);
        EXPECT_TRUE(s.Log().Matching("InvalidFreeOfPID").empty());

        for (int i = 0; i < kPrograms; ++i) {
            programs[size_t(i)]->RemoveStatement(statements[size_t(i)].get());
        }
        outside.RemoveStatement(&outsideRead);
    });
}

TEST(PidPoolTest, LimitOfThreeReclaimsAFreedPid)
{
    InChild([] {
        // Set before the layer starts, so the limit applies from the first pid on, and declared
        // first, so it outlives the scenario.
        testing::ScopedEnvironment limit("QEL_APPPIC_PID_LIMIT", "3");
        Scenario s;
        s.Start();
        EXPECT_EQ(KYRProgram::PidLimit(), 3);
        std::vector<std::unique_ptr<RecordingProgram>> programs;
        std::vector<std::unique_ptr<RecordingStatement>> statements;
        for (int i = 0; i < 5; ++i) {
            programs.push_back(std::make_unique<RecordingProgram>());
            statements.push_back(std::make_unique<RecordingStatement>(*programs.back(), 10 + i));
            programs.back()->AddStatement(statements.back().get());
        }
        for (int i = 0; i < 3; ++i) {
            programs[i]->Register();
            programs[i]->Send(Standing());
            EXPECT_EQ(programs[i]->CurrentPid(), i + 1);
        }
        // Cancelling alone does not make pid 2 available: it can be used again after the node's
        // destroy reply, injected next.
        programs[1]->Deactivate();
        ASSERT_TRUE(s.Fake().InjectAndSettle(MakeReply(2, PIC_MessageImpl::Destroy)));
        programs[3]->Send(Standing());
        // Pids 1 and 3 are still held and the limit is 3, so the pool has no unused number left.
        // It turns to the returned ones, finds 2, and logs that it reclaimed one.
        EXPECT_EQ(programs[3]->CurrentPid(), 2);
        const auto reclaimed = s.Log().Matching("Reclaimed '1' unused program ids for re-use");
        ASSERT_EQ(reclaimed.size(), 1u);
        EXPECT_EQ(reclaimed[0].priority, 191);
        EXPECT_EQ(reclaimed[0].source, kLocalNode);

        // Pids 1, 2 and 3 are all held and none waits to be reclaimed, so the send fails.
        EXPECT_THROW(programs[4]->Send(Standing()), UnsignedPool::NoBitsAvail);
        EXPECT_EQ(s.Log().Matching("There are no available program ids to allocate").size(), 1u);
        // The pid is taken before the program is marked active. A failure at this point leaves it
        // inactive, whereas a bad password, found later, leaves it active.
        EXPECT_FALSE(programs[4]->IsActive());
        for (size_t i = 0; i < programs.size(); ++i) {
            programs[i]->RemoveStatement(statements[i].get());
        }
        EXPECT_EQ(s.Log().Matching("Environment 'QEL_APPPIC_PID_LIMIT' set to '3' ").size(), 1u);
    });
}

struct LimitCase
{
    const char* name;
    const char* value;
    // A refused value does not stop the start-up: the limit becomes 65535 and a log entry quotes
    // the value.
    bool refused;
};

class PidLimitTest : public ::testing::TestWithParam<LimitCase>
{
};

TEST_P(PidLimitTest, RefusedValuesGiveTheDefault)
{
    // GetParam is a static member in GoogleTest, so the lambda can call it without capturing the
    // test.
    InChild([] {
        const LimitCase& c = GetParam();
        testing::ScopedEnvironment limit("QEL_APPPIC_PID_LIMIT", c.value);
        Scenario s;
        s.Start();
        // The accepted range is 1 to 65535: "65535" and "1" are taken as they are, while "0" and
        // "65536" lie just outside and give 65535.
        EXPECT_EQ(KYRProgram::PidLimit(), c.refused ? 65535 : std::atoi(c.value));
        const auto refused = s.Log().Matching("QEL_APPPIC_PID_LIMIT");
        // The log is checked for refused values alone, because an accepted setting is logged as
        // well, in other words.
        if (c.refused) {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].priority, 191);
            EXPECT_NE(refused[0].text.find(std::string("'") + c.value + "'"), std::string::npos);
        }
    });
}

const LimitCase kLimitCases[] = {
    {"Empty", "", true},         {"Text", "many", true},      {"Zero", "0", true},
    {"TooLarge", "65536", true}, {"Highest", "65535", false}, {"One", "1", false},
};

INSTANTIATE_TEST_SUITE_P(Values, PidLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(PidPoolTest, HighestPidIsHandedOutAwaitedAndFreed)
{
    InChild([] {
        Scenario s;
        s.Start();
        uint16_t pid = 0;
        // Uses up the whole range, 1 to 65535. The counter is wider than a pid because a 16-bit
        // one would wrap to 0 after 65535 and the loop would not end.
        for (uint32_t i = 1; i <= 65535; ++i) {
            pid = KYRProgram::AllocatePid();
        }
        EXPECT_EQ(pid, 65535);
        // FreePid accepts a pid only after this call has announced that its release is expected.
        // 65535 is announced and passes; 7 is handed out but not announced, so freeing it throws.
        KYRProgram::WaitForFreePid(pid);
        KYRProgram::FreePid(pid);
        try {
            KYRProgram::FreePid(7);
            ADD_FAILURE() << "no InvalidFreeOfPID";
        } catch (const KYRProgram::InvalidFreeOfPID& failure) {
            EXPECT_STREQ(failure.Text().Data(), "\nNode layer reported an unsolicited free for pid: 7");
        }
        // The only freed pid comes back once the pool is used up.
        EXPECT_EQ(KYRProgram::AllocatePid(), 65535);
    });
}

TEST(ReaperTest, UnregisteredProgramIsDestroyedAndOfferedNoReply)
{
    InChild([] {
        Scenario s;
        s.Start();
        // Allocated with new because Unregister gives the program to the reaper, which destroys it
        // on its own time; the test must not delete it.
        auto* program = new RecordingProgram;
        program->Register();
        RecordingStatement read(*program, 5);
        program->AddStatement(&read);
        program->Send(Standing());
        auto* other = new RecordingProgram;
        other->Register();
        EXPECT_EQ(KYRProgram::LiveCount(), 2u);
        // The threshold follows the number of registered programs and is twice that number in both
        // checks: 4 for two programs, 2 once one is gone.
        EXPECT_EQ(NodeMessenger::DiscardThreshold(), 4u);
        KYRProgram::Unregister(program);
        // Read without waiting, so the cancellation is sent by Unregister itself and not later by
        // the reaper.
        EXPECT_EQ(PicOf(s.Fake().SentMessage(1)).GetActions(), 0x09);
        EXPECT_THROW(KYRProgram::Unregister(program), KYRProgram::NoSuchProgram);
        // The wait also keeps the statement on the stack alive until the program that points to it
        // has been destroyed.
        ASSERT_TRUE(testing::WaitUntil([] { return RecordingProgram::Destroyed() == 1; }));
        // The object no longer exists, so the pointer serves purely as an address to look up.
        EXPECT_FALSE(KYRProgram::IsLive(program));
        EXPECT_EQ(KYRProgram::LiveCount(), 1u);
        EXPECT_EQ(NodeMessenger::DiscardThreshold(), 2u);
        // Null is accepted without an exception, while an unknown program throws.
        KYRProgram::Unregister(nullptr);
        KYRProgram::Unregister(other);
        KYRProgram::Terminate();
        EXPECT_EQ(KYRProgram::LiveCount(), 0u);
        EXPECT_EQ(s.Fake().disconnects, 1);
        // Termination does not reset the layer: a later Initialize is still refused, so one
        // process can start it once.
        EXPECT_THROW(KYRProgram::Initialize(5000, kLocalNode, nullptr, false), KYRProgram::AlreadyInitialized);
    });
}

TEST(ReaperTest, TerminateDuringAPassReturnsOnceTheReaperHasEnded)
{
    InChild([] {
        Scenario s;
        s.Start();
        // Many programs are handed over at once to give the reaper work that is likely still going
        // on when Terminate is called.
        for (int i = 0; i < 50; ++i) {
            auto* program = new RecordingProgram;
            program->Register();
            KYRProgram::Unregister(program);
        }
        KYRProgram::Terminate();
        // A repeated Terminate must return as well and not wait for a reaper that has already
        // ended.
        KYRProgram::Terminate();
        EXPECT_EQ(KYRProgram::LiveCount(), 0u);
    });
}

// A program whose destruction waits for the test, holding the reaper inside its pass.
class BlockingProgram : public RecordingProgram
{
public:
    BlockingProgram(HANDLE release, std::atomic<int>& order) : release_(release), order_(order) {}
    ~BlockingProgram() override
    {
        // The wait is limited to ten seconds, so a test that stops before setting the event does
        // not hold the reaper for good.
        WaitForSingleObject(release_, 10000);
        // Appends the digit 1 to a decimal record of who finished when; the terminating thread
        // appends 2. Starting from 0, the reaper ending first gives 1 and then 12, while the other
        // order would give 21.
        order_ = order_ * 10 + 1;
    }

private:
    HANDLE release_;
    std::atomic<int>& order_;
};

TEST(ReaperTest, TerminateInTheMiddleOfAPassWaitsForItsEnd)
{
    InChild([] {
        Scenario s;
        s.Start();
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> order{0};
        auto* program = new BlockingProgram(release, order);
        program->Register();
        KYRProgram::Unregister(program);
        // Returns once the reaper is waiting inside the destructor, so Terminate is certain to be
        // called during a pass.
        ASSERT_TRUE(testing::WaitUntilBlocked(release));
        std::thread terminate([&] {
            KYRProgram::Terminate();
            order = order * 10 + 2;
        });
        EXPECT_EQ(order, 0);
        SetEvent(release);
        terminate.join();
        EXPECT_EQ(order, 12);
        EXPECT_EQ(KYRProgram::LiveCount(), 0u);
        // Closed only after Terminate has returned, when the reaper can no longer be waiting on
        // the event.
        CloseHandle(release);
    });
}

// ---------------------------------------------------------------------------------------

TEST(DiagnosticsTest, GroupSwitchesCommandsAndPrinters)
{
    InChild([] {
        Scenario s;
        s.Start();
        QODiagnosticExt* group = KYRProgram::DiagnosticGroup();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->Name(), QOString("apppic"));
        std::ostringstream out;
        group->SetLocal(&out);

        DiagCommand get;
        get.code = DiagCommand::Get;
        get.optionName = "show";
        EXPECT_TRUE(KYRProgram::DiagnosticCommand(get));
        EXPECT_STREQ(get.result.Data(), "show: ");
        for (const char* key : {"show_programs_sent", "log_discards", "show_pic_messages", "show_pid_changes",
                                "show_mssngr_transactions"}) {
            EXPECT_FALSE(KYRProgram::SwitchOn(key)) << key;
            // Shows that the switch exists and is off; the false above alone could also mean an
            // unknown name.
            ASSERT_NE(group->FindOption(key), nullptr) << key;
        }
        EXPECT_EQ(group->FindOption("show_pid_changes")->Name(DiagnosticOption::GetMode),
                  QOString("Show pid allocates and frees"));

        RecordingProgram program;
        program.Register();
        RecordingStatement read(program, 0x2A, 1);
        // Method 7 has no printable name here and appears as a number in the list below, while
        // method 1 appears as KYR_read_class.
        RecordingStatement odd(program, 0x2B, 7);
        program.AddStatement(&read);
        program.AddStatement(&odd);
        std::ostringstream printed;
        program.Print(printed);
        // Searching from position 0 for a match at 0 tests the beginning of the text. The address
        // after it changes from run to run, so the rest is checked by a separate search.
        EXPECT_EQ(printed.str().rfind("KYRProgram: < Type: nodestest::RecordingProgram\n\tAddress: 0x", 0), 0u)
            << printed.str();
        EXPECT_NE(printed.str().find("\n\tNode: HYP.B\n\tpid: 0\n\tFrequency: 0\n\tPriority: 0\n\tServices: 2>\n\t\n"),
                  std::string::npos)
            << printed.str();
        std::ostringstream statements;
        program.PrintStatements(statements);
        EXPECT_EQ(statements.str().rfind("\n{\n\t0x2a KYR_read_class ", 0), 0u) << statements.str();
        EXPECT_NE(statements.str().find("\t0x2b 7 "), std::string::npos);
        EXPECT_NE(statements.str().find("\n}\n\n"), std::string::npos);

        std::ostringstream bytes;
        const uint8_t some[] = {0x0B, 0x00, 0xFF, 1, 2, 3, 4, 5, 6};
        KYRProgram::PrintBytes(bytes, some, sizeof some);
        // Bytes are printed in hexadecimal without leading zeros or separators, eight to a line:
        // 0B, 00, FF and 1 to 5 give "b0ff12345", and the ninth byte starts a new line.
        EXPECT_EQ(bytes.str(), "\nKYRProgram containing 9bytes:\nb0ff12345\n6");

        std::ostringstream address;
        // Prints the pointer through a stream to get the text form that the display command takes
        // as its argument.
        address << static_cast<const void*>(&program);
        DiagCommand display;
        display.code = DiagCommand::Get;
        display.optionName = "display";
        display.argument = address.str().c_str();
        EXPECT_TRUE(KYRProgram::DiagnosticCommand(display));
        EXPECT_NE(std::string(display.result.Data()).find("KYR_read_class"), std::string::npos);
        // An address that matches no program is answered with a message instead of being followed.
        display.argument = "0x10";
        KYRProgram::DiagnosticCommand(display);
        EXPECT_STREQ(display.result.Data(), "display: #No program at address 0x10\n");

        // Pid lines only while the group is enabled.
        DiagCommand set;
        set.code = DiagCommand::Set;
        set.optionName = "show_pid_changes";
        set.argument = "on";
        EXPECT_TRUE(KYRProgram::DiagnosticCommand(set));
        // Without a stream the group counts as disabled, so the pid taken by the next send leaves
        // no line although the switch is on.
        group->SetLocal(nullptr);
        program.Send(Standing());
        group->SetLocal(&out);
        EXPECT_EQ(out.str(), "");
        program.Deactivate();
        // Cancelling pid 1 prints the line, since the stream is back in place and the switch has
        // stayed on.
        EXPECT_NE(out.str().find("Waiting-for-free-of-pid: 1"), std::string::npos) << out.str();

        get.optionName = "show";
        KYRProgram::DiagnosticCommand(get);
        EXPECT_NE(std::string(get.result.Data()).find("KYRProgram: < Type: "), std::string::npos);
        program.RemoveStatement(&read);
        program.RemoveStatement(&odd);
        // The stream is a local that is destroyed before the scenario, so the group must let go of
        // it before the block ends.
        group->SetLocal(nullptr);
    });
}

} // namespace
