// Requests: their notifications, statement delivery, the request manager's sending
// and the requests to the server's own node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SystemLogCapture.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "nodes/nodalpgm.h"
#include "nodes/security.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/KYRRequestManager.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/TimeConversion.h"

namespace
{

// What a view heard, and what statements got, in one order.
class Journal : public PTView
{
public:
    // The line is built in a fixed order: name, duration, then code and detail for a failure or
    // the text for a request that cannot be sent. A failure of code 3 and detail 9 after three
    // seconds reads "KYRRequest::Failure 3.000000 3/9".
    void Update(PTModel*, PTModel::Message* message) override
    {
        std::string line = message->Name();
        if (auto* m = dynamic_cast<KYRRequest::Message*>(message)) {
            line += " " + std::to_string(m->Duration());
        }
        if (auto* f = dynamic_cast<KYRRequest::Failure*>(message)) {
            line += " " + std::to_string(f->Code()) + "/" + std::to_string(f->Detail());
        }
        if (auto* c = dynamic_cast<KYRRequest::CannotSend*>(message)) {
            line += std::string(" ") + c->GetText().Data();
        }
        Add(line);
    }
    void Add(const std::string& line)
    {
        // Lines may be added on the request manager's thread while the test's thread reads them,
        // so both sides take the lock.
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() const
    {
        // A copy is returned, so the caller can compare it without holding the lock.
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // Lines takes the lock itself; taking it here too would deadlock, as the mutex is not
    // recursive.
    size_t Count() const { return Lines().size(); }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A caller's statement writing "result <handle> <value>" to the journal, where the
// value is an unsigned result's number, "E<code>" for a failure value, "void", or
// "other".
class Recorder : public ClientStatement
{
public:
    Recorder(Journal& journal, uint32_t handle, uint32_t method, const PICType* argument = nullptr)
        : ClientStatement(handle, method, argument), journal_(journal)
    {
    }
    // Writes into the same journal that may also be a view, which is how the tests see results
    // placed between notifications.
    void Deliver(uint32_t handle, uint32_t, PICType*, PICType* result) override
    {
        std::string value = "other";
        if (auto* u = dynamic_cast<UnsignedType*>(result)) {
            value = std::to_string(u->AsUnsigned());
        } else if (auto* e = dynamic_cast<ExceptionType*>(result)) {
            // The code of a failure value is itself an unsigned object, so it is unwrapped before
            // printing: code 9 becomes "E9".
            value = "E" + std::to_string(e->Code()->AsUnsigned());
        } else if (dynamic_cast<VoidType*>(result) != nullptr) {
            value = "void";
        }
        journal_.Add("result " + std::to_string(handle) + " " + value);
    }

private:
    Journal& journal_;
};

// A request whose send is scripted, recording its program side.
class ScriptedRequest : public KYRRequest
{
public:
    explicit ScriptedRequest(const char* node, Journal* journal = nullptr) : node_(node), journal_(journal) {}
    RegisteredMemoryBlob* GetBlob() override { return &blob_; }
    QOString GetNodeName() override { return node_; }
    bool CanQueue() override { return true; }
    // The attributes are copied first, then the journal line is added, and the counter goes up
    // last. A test that has seen either the line or the count can therefore read sentWith. A send
    // that throws leaves its line but is not counted.
    void Send() override
    {
        sentWith = GetAttributes();
        if (journal_ != nullptr) {
            journal_->Add(std::string("send ") + node_.Data());
        }
        if (throwInt) {
            throw 7;
        }
        if (throwXmsg) {
            throw QOXmsg("no way");
        }
        sends++;
    }
    bool IsChanged() override { return changed; }
    void MarkChanged() override { changed = true; }
    void ClearChanged() override { changed = false; }
    uint32_t GetRequestId() override { return 0; }
    void Cancel() override {}
    // The request base calls this pair as statements come and go, so the counter shows how many
    // the program side should hold.
    void AddToProgram(IRStatement*) override { inProgram++; }
    void RemoveFromProgram(IRStatement*) override { inProgram--; }

    // Atomic because the manager's thread raises it while a test polls it.
    std::atomic<int> sends{0};
    int inProgram = 0;
    bool changed = false;
    bool throwInt = false;
    bool throwXmsg = false;
    ProgramAttributes sentWith;

private:
    QOString node_;
    Journal* journal_;
    RegisteredMemoryBlob blob_;
};

class RequestTest : public ::testing::Test
{
protected:
    // The shutdown event and the tick count are shared by the whole process, so each test starts
    // by resetting them.
    void SetUp() override
    {
        ResetClientShutdownForTesting();
        ResetTickSecondsForTesting();
        // Read once while the clock stands at its start, so that later readings count from there:
        // after an advance of 5000 the request time is 5 s.
        TickSeconds();
    }
    // The event is set first because Shutdown waits for the thread to end. Only then are the
    // retriever source and the hooks taken away, so the thread cannot meet them half removed. The
    // last reset leaves the event clear for the next test.
    void TearDown() override
    {
        ClientShutdownEvent().Set();
        KYRRequestManager::Shutdown();
        KYRRequestManager::SetSecurityRetrieverSourceForTesting(nullptr);
        InstallObjectFrameworkHooks(nullptr);
        ResetClientShutdownForTesting();
    }

    // Time moves only when a test advances it, which is why durations can be compared as exact
    // text.
    testing::ManualClock clock_;
};

struct StatusCase
{
    uint32_t code;
    const char* name;
};

TEST(RequestStatus, NamesOfEveryCode)
{
    // Besides the named codes, the table probes the edges: 17 is the first code past the named
    // run, and 65534 and 65536 surround the lone 65535.
    const StatusCase cases[] = {
        {0, "pending"},
        {1, "sent"},
        {2, "expired"},
        {3, "late"},
        {4, "alive"},
        {5, "bad program"},
        {6, "timeout"},
        {7, "invalid PID"},
        {8, "site not connected"},
        {9, "cannot send"},
        {10, "device disabled"},
        {11, "invalid password"},
        {12, "password changed"},
        {13, "site not responding"},
        {14, "does not exist"},
        {15, "validating"},
        {16, "nack'd"},
        {17, "???"},
        {65534, "???"},
        {65535, "fault"},
        {65536, "???"},
    };
    for (const StatusCase& c : cases) {
        EXPECT_STREQ(KYRRequest::StatusName(c.code).Data(), c.name) << c.code;
    }
}

TEST(RequestStatus, ProgramErrorsMapToStatuses)
{
    // The index is the program error and the entry its status. The mapping is not a plain offset:
    // 3 gives 7, but 4 gives 13 and 5 gives 8.
    const uint16_t expected[] = {4, 5, 6, 7, 13, 8, 10, 16, 65535, 65535};
    for (uint32_t code = 0; code < 10; ++code) {
        EXPECT_EQ(KYRRequest::StatusOfProgramError(code), expected[code]) << code;
    }
    // The largest value checks that a code far outside the table falls back to the fault status.
    EXPECT_EQ(KYRRequest::StatusOfProgramError(0xffffffffu), 65535);
}

TEST_F(RequestTest, NotificationsCarryTheTimeSinceTheRequestTime)
{
    Journal journal;
    IRefPtr<ScriptedRequest> request(new ScriptedRequest("N1"));
    request->AddView(&journal);
    // A null view is ignored, so the count stays at one.
    request->AddView(nullptr);
    EXPECT_EQ(request->ViewCount(), 1);

    // The clock reads 5, 7, 8, 12 and 13 s at the five signals. The first start reports 5 - 0 and
    // moves the request time to 5, so the end reports 7 - 5 = 2 and the failure 8 - 5 = 3. The
    // cannot-send signal sets the time to 12 before measuring, hence 0, and the last start reports
    // 13 - 12 = 1.
    clock_.Advance(5000);
    request->SignalStart(); // request time now 5 s
    clock_.Advance(2000);
    request->SignalEnd(); // the request time stays
    clock_.Advance(1000);
    request->SignalFailure(3, 9);
    clock_.Advance(4000);
    request->SignalCannotSend("gone");
    EXPECT_DOUBLE_EQ(request->GetTime(), 12.0);
    clock_.Advance(1000);
    request->SignalStart();
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"KYRRequest::StartOfRequest 5.000000", "KYRRequest::EndOfRequest 2.000000",
                                        "KYRRequest::Failure 3.000000 3/9", "KYRRequest::CannotSend 0.000000 gone",
                                        "KYRRequest::StartOfRequest 1.000000"}));
}

TEST_F(RequestTest, ResultsGoToStatementsStillInTheRequest)
{
    Journal journal;
    // A second journal serves purely as the key under which the second statement is added; its
    // lines are not read.
    Journal other;
    IRefPtr<ScriptedRequest> request(new ScriptedRequest("N1"));
    Recorder first(journal, 10, 1);
    Recorder second(journal, 20, 1);
    RegisteredMemoryBlob blob;
    auto* value = new (&blob) UnsignedType(42, &blob);

    // Cleared first so that the check below shows AddStatement marking the request as changed.
    request->changed = false;
    KYRRequest::IRStatement* a = request->AddStatement(&first, &journal);
    KYRRequest::IRStatement* b = request->AddStatement(&second, &other);
    EXPECT_TRUE(request->changed);
    EXPECT_EQ(request->inProgram, 2);
    EXPECT_EQ(request->StatementCount(), 2u);

    a->Deliver(10, 1, nullptr, value);
    // This view was never added with AddView; removing it still takes out the statement tied to it
    // and leaves the first one alone.
    request->RemoveView(&other); // takes out the statements added for it
    EXPECT_EQ(request->inProgram, 1);
    EXPECT_EQ(request->StatementCount(), 1u);
    b->Deliver(20, 1, nullptr, value); // arrived too late: dropped
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"result 10 42"}));
}

TEST_F(RequestTest, WhileStoppingNothingIsPostedOrDelivered)
{
    Journal journal;
    IRefPtr<ScriptedRequest> request(new ScriptedRequest("N1"));
    request->AddView(&journal);
    Recorder recorder(journal, 10, 1);
    KYRRequest::IRStatement* statement = request->AddStatement(&recorder, &journal);
    RegisteredMemoryBlob blob;
    auto* value = new (&blob) UnsignedType(1, &blob);
    // The event is set after the view and the statement are in place, so the silence below comes
    // from the event and not from a lack of listeners.
    ClientShutdownEvent().Set();
    request->SignalStart();
    statement->Deliver(10, 1, nullptr, value);
    request->SignalEnd();
    request->SignalFailure(1, 1);
    request->SignalCannotSend("x");
    EXPECT_TRUE(journal.Lines().empty());
}

TEST_F(RequestTest, AViewThatThrowsIsReportedAtItsPlace)
{
    struct Thrower : PTView
    {
        void Update(PTModel*, PTModel::Message* message) override
        {
            // The start notification throws an exception that carries text and the others throw an
            // integer, so both forms of the log entry are covered.
            if (std::string(message->Name()) == KYRRequest::kStartOfRequest) {
                throw QOXmsg("view failed");
            }
            throw 1;
        }
    } thrower;
    SystemLogCapture log;
    IRefPtr<ScriptedRequest> request(new ScriptedRequest("N1"));
    request->AddView(&thrower);
    // No try block surrounds these calls: an exception that escaped a signal would fail the test,
    // and the following signals would not run.
    request->SignalStart();
    request->SignalEnd();
    request->SignalFailure(0, 0);
    request->SignalCannotSend("x");
    const auto entries = log.Entries();
    // Each signal logs once, and the differing places in the texts tell which signal caught the
    // exception.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].text, "Caught: 'view failed' file kyrrqt line 136");
    EXPECT_EQ(entries[1].text, "Caught: 'unknown exception' file kyrrqt line 163");
    EXPECT_EQ(entries[2].text, "Caught: 'unknown exception' file kyrrqt line 187");
    EXPECT_EQ(entries[3].text, "Caught: 'unknown exception' file kyrrqt line 209");
    EXPECT_EQ(entries[0].priority, 255);
    EXPECT_EQ(entries[0].eventCode, 100);
    EXPECT_EQ(entries[0].computer, "Unknown");
}

class FixedRetriever : public SecurityRetriever
{
public:
    // The user name is made from the node name, so a request given another node's security would
    // be noticed.
    NodeSecurityRef GetSecurityInfo(const QOString& node, uint32_t) override
    {
        return NodeSecurityRef(new NodeSecurityInfo(QOString("user-") + node, "secret"));
    }
    int32_t PingSecurity(const QOString&, uint32_t, uint32_t) override { return 0; }
};

TEST_F(RequestTest, QueuedRequestsAreSentInOrderWithTheRetrieversPasswords)
{
    Journal journal;
    FixedRetriever retriever;
    KYRRequestManager::SetSecurityRetrieverSourceForTesting([&] { return &retriever; });
    IRefPtr<ScriptedRequest> a(new ScriptedRequest("A", &journal));
    IRefPtr<ScriptedRequest> b(new ScriptedRequest("B", &journal));
    IRefPtr<ScriptedRequest> c(new ScriptedRequest("C", &journal));
    KYRRequestManager::Queue(a.Get());
    KYRRequestManager::Queue(b.Get());
    KYRRequestManager::Queue(c.Get());
    // The journal line is written after sentWith is copied, so once three lines are there b's
    // attributes can be read.
    ASSERT_TRUE(testing::WaitUntil([&] { return journal.Count() == 3; }));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"send A", "send B", "send C"}));
    EXPECT_STREQ(b->sentWith.User(), "user-B");
    EXPECT_STREQ(b->sentWith.Password(), "secret");
}

TEST_F(RequestTest, AThrowingRetrieverLeavesThePasswordsEmpty)
{
    Journal journal;
    KYRRequestManager::SetSecurityRetrieverSourceForTesting(
        []() -> SecurityRetriever* { throw QOXmsg("An error occurred obtaining an unattended security retriever"); });
    IRefPtr<ScriptedRequest> a(new ScriptedRequest("A", &journal));
    // Old texts are put in beforehand, so the null values at the end show that they were cleared
    // and not merely never set.
    ProgramAttributes old = a->GetAttributes();
    old.SetFirstText("stale");
    old.SetSecondText("stale");
    a->SetAttributes(old);
    KYRRequestManager::Queue(a.Get());
    // Reaching one send also shows that the missing passwords do not keep the request from going
    // out.
    ASSERT_TRUE(testing::WaitUntil([&] { return a->sends == 1; }));
    EXPECT_EQ(a->sentWith.User(), nullptr);
    EXPECT_EQ(a->sentWith.Password(), nullptr);
}

TEST_F(RequestTest, ARequestWhoseSendThrowsIsFailedAndTheNextStillGoes)
{
    Journal journal;
    FixedRetriever retriever;
    KYRRequestManager::SetSecurityRetrieverSourceForTesting([&] { return &retriever; });
    SystemLogCapture log;
    IRefPtr<ScriptedRequest> byInt(new ScriptedRequest("A", &journal));
    IRefPtr<ScriptedRequest> byXmsg(new ScriptedRequest("B", &journal));
    IRefPtr<ScriptedRequest> fine(new ScriptedRequest("C", &journal));
    byInt->throwInt = true;
    byXmsg->throwXmsg = true;
    // The views have a journal apart from the "send" lines, so the count of two below means
    // exactly the two failures.
    Journal views;
    byInt->AddView(&views);
    byXmsg->AddView(&views);
    KYRRequestManager::Queue(byInt.Get());
    KYRRequestManager::Queue(byXmsg.Get());
    KYRRequestManager::Queue(fine.Get());
    // The wait covers both threads of evidence: the good request was sent and both failures were
    // reported.
    ASSERT_TRUE(testing::WaitUntil([&] { return fine->sends == 1 && views.Count() == 2; }));
    // Both kinds of exception give the same failure, code 65535 with detail 0; what was thrown
    // shows only in the log.
    EXPECT_EQ(views.Lines(), (std::vector<std::string>{"KYRRequest::Failure 0.000000 65535/0",
                                                       "KYRRequest::Failure 0.000000 65535/0"}));
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Caught: 'unknown exception' file kyrrqt line 335");
    EXPECT_EQ(entries[1].text, "Caught: 'no way' file kyrrqt line 330");
    // The thread goes on with later requests.
    byInt->throwInt = false;
    KYRRequestManager::Queue(byInt.Get());
    // The throwing send was not counted, so a count of one here belongs to this second attempt.
    ASSERT_TRUE(testing::WaitUntil([&] { return byInt->sends == 1; }));
}

TEST_F(RequestTest, TheManagerThreadEndsWithTheShutdownEvent)
{
    Journal journal;
    IRefPtr<ScriptedRequest> a(new ScriptedRequest("A", &journal));
    // A source that gives no retriever does not stop the request from being sent.
    KYRRequestManager::SetSecurityRetrieverSourceForTesting([] { return nullptr; });
    KYRRequestManager::Queue(a.Get());
    ASSERT_TRUE(testing::WaitUntil([&] { return a->sends == 1; }));
    ClientShutdownEvent().Set();
    KYRRequestManager::Shutdown(); // returns only once the thread has ended
    SUCCEED();
}

// The own node's objects as the local requests see them: handle 1 answers its
// method number, handle 2 gives back what it got, handle 3 fails the program and
// any other handle gives a failure value of code 9.
std::vector<uint32_t> g_invoked;
// The handle is noted before the switch, so one that throws is listed as well. Results are built
// in the argument's blob, so an argument is needed even when a statement has none of its own;
// handle 2 then shows it as a void value.
PICType* FakeInvoke(uint32_t handle, uint32_t method, PICType* argument)
{
    g_invoked.push_back(handle);
    RegisteredMemoryBlob* blob = argument->Blob();
    switch (handle) {
    case 1:
        return new (blob) UnsignedType(method, blob);
    case 2:
        return argument;
    case 3:
        // The number comes back as the detail of the request's failure.
        throw ProgramFailure(42);
    default:
        return new (blob) ExceptionType(9, *new (blob) VoidType(blob), QOString("Invalid object "), blob);
    }
}
bool NotDue(uint32_t, uint32_t, PICType*)
{
    return false;
}
uint32_t BufferSize()
{
    return 65536;
}
const ObjectFrameworkHooks kHooks = {FakeInvoke, NotDue, BufferSize};

// A statement that also notes when results begin to come, to show every statement
// ran before the first delivery.
class LocalRequestTest : public RequestTest
{
protected:
    // The base fixture resets the shared state before the hooks go in, and its TearDown takes them
    // out again. The list of handles is global and would otherwise carry over from the previous
    // test.
    void SetUp() override
    {
        RequestTest::SetUp();
        InstallObjectFrameworkHooks(&kHooks);
        g_invoked.clear();
    }
};

TEST_F(LocalRequestTest, AllStatementsRunBeforeTheResultsComeInOrder)
{
    Journal journal;
    IRefPtr<LocalKYRRequest> request(new LocalKYRRequest("OWN"));
    request->AddView(&journal);
    RegisteredMemoryBlob blob;
    auto* seven = new (&blob) UnsignedType(7, &blob);
    Recorder a(journal, 1, 5);
    Recorder b(journal, 2, 0); // no argument: a void value
    Recorder c(journal, 77, 0);
    Recorder d(journal, 2, 0, seven);
    for (Recorder* r : {&a, &b, &c, &d}) {
        request->AddStatement(r, &journal);
    }
    EXPECT_STREQ(request->GetNodeName().Data(), "OWN");
    EXPECT_EQ(request->GetRequestId(), 0u);
    EXPECT_FALSE(request->IsChanged());
    // The local request does its work inside Send on the calling thread, so the checks follow
    // without any wait.
    request->Send();
    EXPECT_EQ(g_invoked, (std::vector<uint32_t>{1, 2, 77, 2}));
    // The 5 is the first statement's method number, since handle 1 answers with it, and the 7 is
    // the last statement's argument given back. The unknown handle 77 yields a failure value,
    // which counts as a result and does not stop the run.
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"KYRRequest::StartOfRequest 0.000000", "result 1 5", "result 2 void",
                                        "result 77 E9", "result 2 7", "KYRRequest::EndOfRequest 0.000000"}));
}

TEST_F(LocalRequestTest, AProgramFailureStopsTheRunAndFailsTheRequest)
{
    Journal journal;
    IRefPtr<LocalKYRRequest> request(new LocalKYRRequest("OWN"));
    request->AddView(&journal);
    Recorder a(journal, 1, 5);
    Recorder b(journal, 3, 0);
    Recorder c(journal, 1, 6);
    for (Recorder* r : {&a, &b, &c}) {
        request->AddStatement(r, &journal);
    }
    request->Send();
    // The third statement is missing: the run ended at handle 3.
    EXPECT_EQ(g_invoked, (std::vector<uint32_t>{1, 3}));
    // The first statement did run, but its result is not delivered and no start is signalled,
    // because results are handed out after the whole run has succeeded. The failure has code 0 and
    // the thrown 42 as its detail.
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"KYRRequest::Failure 0.000000 0/42"}));
}

TEST_F(LocalRequestTest, AnEmptyRequestSignalsStartAndEnd)
{
    Journal journal;
    IRefPtr<LocalKYRRequest> request(new LocalKYRRequest("OWN"));
    request->AddView(&journal);
    // With no statements there is nothing to invoke, but views still get a complete start and end
    // pair.
    request->Send();
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"KYRRequest::StartOfRequest 0.000000", "KYRRequest::EndOfRequest 0.000000"}));
}

TEST_F(LocalRequestTest, AnIntegerFromTheObjectsIsFailedByTheManagerAndTheNextRequestGoes)
{
    // Static because the hooks are installed by pointer and stay in place until TearDown, after
    // this function has returned. The lambda captures nothing, so it can serve as a plain function
    // pointer.
    static const ObjectFrameworkHooks throwing = {[](uint32_t handle, uint32_t method, PICType* argument) -> PICType* {
                                                      if (handle == 99) {
                                                          // A bare integer is not a ProgramFailure, so the
                                                          // request does not turn it into a failure itself; it
                                                          // leaves Send and is caught on the manager's thread.
                                                          throw 9;
                                                      }
                                                      return FakeInvoke(handle, method, argument);
                                                  },
                                                  NotDue, BufferSize};
    InstallObjectFrameworkHooks(&throwing);
    KYRRequestManager::SetSecurityRetrieverSourceForTesting([] { return nullptr; });
    SystemLogCapture log;
    Journal journal;
    IRefPtr<LocalKYRRequest> bad(new LocalKYRRequest("OWN"));
    IRefPtr<LocalKYRRequest> good(new LocalKYRRequest("OWN"));
    bad->AddView(&journal);
    good->AddView(&journal);
    Recorder r99(journal, 99, 0);
    Recorder r1(journal, 1, 4);
    bad->AddStatement(&r99, &journal);
    good->AddStatement(&r1, &journal);
    KYRRequestManager::Queue(bad.Get());
    KYRRequestManager::Queue(good.Get());
    // Four lines are expected: one failure from the bad request, then start, result and end from
    // the good one.
    ASSERT_TRUE(testing::WaitUntil([&] { return journal.Count() == 4; }));
    EXPECT_EQ(journal.Lines(),
              (std::vector<std::string>{"KYRRequest::Failure 0.000000 65535/0", "KYRRequest::StartOfRequest 0.000000",
                                        "result 1 4", "KYRRequest::EndOfRequest 0.000000"}));
    // The good request adds nothing to the log, so the one entry belongs to the thrown integer.
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].text, "Caught: 'unknown exception' file kyrrqt line 335");
}

} // namespace
