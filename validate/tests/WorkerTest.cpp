// Workers against the tree-watch stand-in in process, with the validation replaced:
// the exchanges of a task, their retries on the manual clock, and the reports.
#include <windows.h>
#include <zapp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "NetworkTestSupport.h"
#include "TreeWatchPeer.h"
#include "ValidateTestSupport.h"
#include "testing/FreePort.h"
#include "testing/Wait.h"
#include "tools/utils/CommandLine.h"
#include "validate/Validator.h"
#include "validate/validate.h"

namespace
{

using namespace validatetest;
using treewatch::Fault;

// Runs real worker threads against an in-process peer that hands out tasks, with Answering in
// place of the validation. A worker reports, the peer holds that request until a task is queued,
// and the worker sends its answer and then reports again. WaitForHeld therefore tells a test that
// a worker is idle and that its earlier requests have arrived. Retries and report intervals run on
// a manual clock moved by Advance. The validation replacement, the trouble record and this step
// are shared by all workers, so SetUp and TearDown reset them.
std::function<void()> g_beforeAnswer;

// "STOP" ends the worker as the messaging layer's shutdown would; "FAULT" runs the
// test's step before the answer goes out.
void Answering(Validator& worker, const QOString& node, std::istream& stream)
{
    if (node == "STOP") {
        // Leaves the worker's loop by exception; End relies on this and then expects exit code 3.
        throw QOShutdown("stopped for the test");
    }
    if (node == "FAULT" && g_beforeAnswer) {
        g_beforeAnswer();
    }
    // Echoes the unread task text into the answer, which lets a test match each answer to its
    // task.
    std::ostringstream rest;
    rest << stream.rdbuf();
    worker.AnswerStream() << "validated_tree\n" << worker.WorkerNumber() << "\n" << node << "\n" << rest.str() << "\n.";
}

// The text of a request frame.
std::string RequestText(const std::string& frame)
{
    uint32_t size = 0;
    // The text begins at byte 72, so a shorter frame has none, and substr would throw on a start
    // beyond the end.
    if (frame.size() < 72) {
        return {};
    }
    // The text's length is a 4-byte field at offset 32. It is copied out because the address need
    // not be aligned for a uint32_t.
    std::memcpy(&size, frame.data() + 8 + 24, 4);
    return frame.substr(72, size);
}

class WorkerTest : public ::testing::Test, protected nomtest::NomEnvironment
{
protected:
    void SetUp() override
    {
        StartFixture(testing::DatabaseBackend::SQLite, "");
        // After the suite's components, so the recording server is the one found.
        journal_ = std::make_unique<JournalCapture>();
        // Port 0 lets the peer pick a port. The configuration can only be written once that port
        // is known.
        port_ = peer_.Start(0);
        Install(port_);
        Validator::SetValidateSeam(&Answering);
        // The last reported trouble outlives a test, and a repeat of its text would be held back
        // in the next one.
        Validator::ResetTroubleForTests();
    }
    void TearDown() override
    {
        // The step may hold a lambda that captured this fixture, so it must not outlive the test.
        g_beforeAnswer = nullptr;
        Validator::SetValidateSeam(nullptr);
        peer_.Stop();
        journal_.reset();
        StopFixture();
    }

    void Install(uint16_t treeWatchPort)
    {
        // Rewrites the whole document, so the connection and key entries are repeated each time
        // even though only the port changes. The connection text is escaped because it goes into
        // an XML attribute.
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" + testing::TestInstallation::Escape(Connection()) +
            "\"/><passwordKey file=\"passwordkey\"/><network treeWatchPort=\"" + std::to_string(treeWatchPort) +
            "\"/>"));
    }

    // A worker of this computer's software node.
    static Validator* Worker() { return new Validator("RECORDPUMP.LOCAL"); }

    // Ends the workers through tasks whose validation throws (any worker may take any
    // of them), and deletes them.
    void End(std::initializer_list<Validator*> workers)
    {
        // One stopping task for each worker, all queued before the first wait: the worker waited
        // for first may not be the one that takes the first task.
        for (size_t i = 0; i < workers.size(); ++i) {
            peer_.QueueTask("update_tree STOP 1 x");
        }
        for (Validator* worker : workers) {
            // A timeout of 0 only looks at the event, and WaitUntil does the repeating.
            const bool ended = testing::WaitUntil(
                [&] { return WaitForSingleObject(worker->CompletionEvent(), 0) == WAIT_OBJECT_0; });
            // Returns before the delete, so a worker whose thread still runs is not freed under
            // it.
            ASSERT_TRUE(ended) << "the worker is left running";
            EXPECT_EQ(worker->ExitCode(), 3u);
            delete worker;
        }
    }
    void End(Validator* worker) { End({worker}); }

    std::vector<std::string> RowTexts(long priority) const
    {
        std::vector<std::string> texts;
        for (const LogRow& row : journal_->Rows()) {
            if (row.priority == priority) {
                texts.push_back(row.text);
            }
        }
        return texts;
    }

    // As a member it is in place before SetUp runs and is removed only after TearDown.
    PrivateRuntime runtime_;
    std::unique_ptr<JournalCapture> journal_;
    treewatch::TreeWatchPeer peer_;
    uint16_t port_ = 0;
};

TEST_F(WorkerTest, EachTaskIsAskedForOnceAndItsAnswerIsTheNextRequest)
{
    Validator* worker = Worker();
    const std::string number = std::to_string(worker->WorkerNumber());
    // The worker's first report has arrived and is waiting for a task.
    ASSERT_TRUE(peer_.WaitForHeld(1));
    peer_.QueueTask("update_tree METER1 1 first");
    ASSERT_TRUE(peer_.WaitForValidations(1));
    // Waits for the report that follows the answer; without it the list of requests compared below
    // could be one short.
    ASSERT_TRUE(peer_.WaitForHeld(1));
    peer_.QueueTask("dirty METER2 clean second");
    ASSERT_TRUE(peer_.WaitForValidations(2));
    ASSERT_TRUE(peer_.WaitForHeld(1));

    const auto validations = peer_.Validations();
    ASSERT_EQ(validations.size(), 2u);
    EXPECT_EQ(validations[0].kind, "validated_tree");
    EXPECT_EQ(validations[0].worker, number);
    EXPECT_EQ(validations[0].node, "METER1");
    EXPECT_EQ(validations[0].text, " first");
    // The second answer holds the second task's outcome only.
    EXPECT_EQ(validations[1].node, "METER2");
    EXPECT_EQ(validations[1].text, " second");

    std::vector<std::string> texts;
    for (const std::string& frame : peer_.Requests()) {
        texts.push_back(RequestText(frame));
    }
    const std::string report = "report_for_validate\n" + number;
    // Two tasks make five requests: report, answer, report, answer, report. An answer does not
    // double as the request for the next task.
    EXPECT_EQ(texts, (std::vector<std::string>{report, "validated_tree\n" + number + "\nMETER1\n first\n.", report,
                                               "validated_tree\n" + number + "\nMETER2\n second\n.", report}));
    End(worker);
}

TEST_F(WorkerTest, TwoWorkersHaveTheirOwnNumbers)
{
    Validator* first = Worker();
    Validator* second = Worker();
    ASSERT_TRUE(peer_.WaitForHeld(2));
    auto workers = peer_.ReportingWorkers();
    // Either worker may report first, so both lists are sorted before they are compared.
    std::sort(workers.begin(), workers.end());
    auto expected = std::vector<std::string>{std::to_string(first->WorkerNumber()),
                                             std::to_string(second->WorkerNumber())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(workers, expected);
    // The comparison above would also hold if both workers had the same number, so the difference
    // is checked separately.
    EXPECT_NE(first->WorkerNumber(), second->WorkerNumber());
    End({first, second});
}

TEST_F(WorkerTest, AParseErrorIsAnsweredAndTheWorkerGoesOn)
{
    Validator* worker = Worker();
    ASSERT_TRUE(peer_.WaitForHeld(1));
    peer_.QueueTask("check METER1 1");
    ASSERT_TRUE(peer_.WaitForValidations(1));
    const auto validations = peer_.Validations();
    EXPECT_EQ(validations[0].kind, "validate_failed");
    EXPECT_EQ(validations[0].worker, std::to_string(worker->WorkerNumber()));
    EXPECT_EQ(validations[0].text, "parse_error, stream was \n<check>");
    // A new report after the failed task shows that the worker is still running.
    ASSERT_TRUE(peer_.WaitForHeld(1));
    End(worker);
}

enum class Failure
{
    Refused,
    BadMagic,
    ShortReply,
    Closed
};

struct RetryCase
{
    const char* name;
    Failure failure;
    // True to break the exchange that carries the answer, false to break the one that asks for a
    // task.
    bool inAnswer;
};

class WorkerRetry : public WorkerTest, public ::testing::WithParamInterface<RetryCase>
{
protected:
    void Break()
    {
        switch (GetParam().failure) {
        case Failure::Refused:
            // The peer keeps running; the configuration is pointed at a port on which nothing
            // listens.
            Install(testing::FreeLoopbackPort());
            break;
        case Failure::BadMagic:
            peer_.SetFault(Fault::BadMagic);
            break;
        case Failure::ShortReply:
            peer_.SetFault(Fault::ShortMessage);
            break;
        case Failure::Closed:
            peer_.SetFault(Fault::NoReply);
            break;
        }
    }
    void Mend()
    {
        // Undoes both kinds of break, whichever was made, so the caller need not know the case.
        Install(port_);
        peer_.SetFault(Fault::None);
    }
};

TEST_P(WorkerRetry, AFailedExchangeIsReportedAndTriedAgainAfterTenSeconds)
{
    Validator* worker = nullptr;
    if (GetParam().inAnswer) {
        // The break has to come after the task has been received and before its answer is sent, so
        // it runs inside the replaced validation.
        g_beforeAnswer = [this] { Break(); };
        worker = Worker();
        ASSERT_TRUE(peer_.WaitForHeld(1));
        peer_.QueueTask("update_tree FAULT 1 tree");
    } else {
        // Broken before the worker is created, so its first exchange already fails. The step stays
        // unset in these cases, so a FAULT task that gets through later is answered like any
        // other.
        Break();
        // A reply goes out (and fails) at once only when a task waits.
        peer_.QueueTask("update_tree FAULT 1 tree");
        worker = Worker();
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return !RowTexts(20).empty(); }));
    // The report alone is not enough: the clock may move only once the worker sleeps on it, or the
    // 10 seconds would be counted from a later time.
    ASSERT_TRUE(testing::WaitUntilSleeping(1));
    const auto reports = RowTexts(20);
    // Exactly one report for the failure. The rows of priority 255 are printed on a mismatch, as
    // they would show a worker that ended instead of retrying.
    ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(RowTexts(255));
    EXPECT_EQ(reports[0].rfind("Validator caught '", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find("' while trying to communicate with Arbwatch."), std::string::npos) << reports[0];
    Mend();
    // Counted before the retry, so the wait below is for the answer sent again and not for one the
    // peer already had.
    const size_t before = peer_.Validations().size();
    // Together with the next step this makes 10000 ms: at 9999 the worker must still sleep, and
    // the last millisecond wakes it.
    Advance(9999);
    EXPECT_EQ(testing::SleepingThreads(), 1u) << "not yet";
    Advance(1);
    ASSERT_TRUE(peer_.WaitForHeld(1));
    if (GetParam().inAnswer) {
        // The answer survives the failed exchange and is sent after the wait, so the task is not
        // lost.
        ASSERT_TRUE(peer_.WaitForValidations(before + 1));
        EXPECT_EQ(peer_.Validations().back().node, "FAULT");
    }
    End(worker);
}

INSTANTIATE_TEST_SUITE_P(Failures, WorkerRetry,
                         ::testing::Values(RetryCase{"RefusedRequest", Failure::Refused, false},
                                           RetryCase{"BadMagicRequest", Failure::BadMagic, false},
                                           RetryCase{"ShortReplyRequest", Failure::ShortReply, false},
                                           RetryCase{"ClosedRequest", Failure::Closed, false},
                                           RetryCase{"RefusedAnswer", Failure::Refused, true},
                                           RetryCase{"BadMagicAnswer", Failure::BadMagic, true},
                                           RetryCase{"ClosedAnswer", Failure::Closed, true}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, TheSameTroubleIsReportedOncePer600SecondsWithItsCount)
{
    // Reported at once, at time 0. The calls at 100 and 200 seconds are held back. The one at 601
    // seconds is past the 600-second limit and reports 3 times: the two held back and itself.
    Validator::ReportTrouble("SRR response is invalid");
    Advance(100000);
    Validator::ReportTrouble("SRR response is invalid");
    Advance(100000);
    Validator::ReportTrouble("SRR response is invalid");
    Advance(401000);
    Validator::ReportTrouble("SRR response is invalid");
    const auto rows = journal_->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "Validator caught 'SRR response is invalid' while trying to communicate with Arbwatch.");
    EXPECT_EQ(rows[0].priority, 20);
    EXPECT_EQ(rows[0].code, 100);
    EXPECT_EQ(rows[0].computer, "VALIDATE");
    EXPECT_EQ(rows[0].target, "");
    EXPECT_EQ(rows[1].text, "Validator caught 'SRR response is invalid' (3 times in the last 601 seconds) while "
                            "trying to communicate with Arbwatch.");
}

TEST_F(WorkerTest, AnEmptyTroubleTextIsReportedTheFirstTime)
{
    Validator::ReportTrouble("");
    // Held back as a repeat, while the first call counts as new trouble although its text is
    // empty.
    Validator::ReportTrouble("");
    EXPECT_EQ(RowTexts(20), std::vector<std::string>{"Validator caught '' while trying to communicate with Arbwatch."});
}

TEST_F(WorkerTest, AnotherTroubleIsReportedAtOnceAndRestartsTheCount)
{
    Validator::ReportTrouble("A");
    Validator::ReportTrouble("A");
    Validator::ReportTrouble("B");
    // Reported although A came up before: only the latest trouble is compared, and that is B by
    // now.
    Validator::ReportTrouble("A");
    Validator::ReportTrouble("A");
    Advance(601000);
    // Counts 2: the repeat just before the clock moved and this call. The A held back before B is
    // no longer counted.
    Validator::ReportTrouble("A");
    EXPECT_EQ(RowTexts(20), (std::vector<std::string>{
                                "Validator caught 'A' while trying to communicate with Arbwatch.",
                                "Validator caught 'B' while trying to communicate with Arbwatch.",
                                "Validator caught 'A' while trying to communicate with Arbwatch.",
                                "Validator caught 'A' (2 times in the last 601 seconds) while trying to communicate "
                                "with Arbwatch.",
                            }));
}

TEST_F(WorkerTest, WhileTheServerShutsDownNeitherTroubleNorAWorkersEndIsReported)
{
    // Manual reset and already signalled, so it stays signalled however often it is tested. It is
    // found by its name, and it must exist before the first report.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "CommServerShutdownEvent");
    ASSERT_NE(event, nullptr);
    Validator::ReportTrouble("Connection refused");
    Validator* worker = Worker();
    ASSERT_TRUE(peer_.WaitForHeld(1));
    End(worker);
    EXPECT_TRUE(journal_->Rows().empty());
    // The event goes away with its last handle; left open, it would silence the reports of later
    // tests in this process.
    CloseHandle(event);
}

TEST_F(WorkerTest, WithoutTheShutdownEventAWorkersEndIsReported)
{
    Validator* worker = Worker();
    ASSERT_TRUE(peer_.WaitForHeld(1));
    End(worker);
    // The text given to the exception is quoted in the row, and the priority is 255, where trouble
    // in an exchange has 20.
    EXPECT_EQ(RowTexts(255), (std::vector<std::string>{"Exiting validator thread because stopped for the test. "
                                                       "Consider restarting the Communications Server"}));
}

TEST_F(WorkerTest, AnUnknownOwnNodeEndsTheProcessWithExitCode3)
{
    // Made before the worker, because the worker's end posts a quit that the loop below has to
    // receive.
    zApp app;
    auto* worker = new Validator("NOBODY.KNOWN");
    // No stopping task is queued: this worker ends by itself when its channel cannot be created.
    ASSERT_TRUE(testing::WaitUntil([&] { return WaitForSingleObject(worker->CompletionEvent(), 0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(worker->ExitCode(), 3u);
    delete worker;
    EXPECT_EQ(RowTexts(255), (std::vector<std::string>{"Validator thread failed to create a channel because NOM Entity "
                                                       "is not a Node NOBODY.KNOWN. Consider restarting the "
                                                       "Communications Server"}));
    // The loop returns only because of that quit, and its result is the worker's exit code.
    EXPECT_EQ(app.go(), 3) << "the quit was posted to the message loop";
    // The failure comes before the first exchange, so the peer has seen nothing.
    EXPECT_EQ(peer_.RequestCount(), 0u);
}

// The entry's failure path runs before the program layer starts, so it runs here.
TEST_F(WorkerTest, ANodeThatIsNoSoftwareNodeEndsTheEntryWithItsReason)
{
    // METER-20 is a known node but a device, so the entry gets as far as checking the node's kind
    // and stops there.
    const char* words[] = {"validate", "-NMETER-20", "-sX", "-v1"};
    EXPECT_EQ(ValidateMain(CommandLine(4, words)), 1);
    EXPECT_EQ(RowTexts(255), (std::vector<std::string>{"Exiting validate.exe. Reason: Node METER-20 is not a "
                                                       "SoftwareNode. Consider Restarting communication server"}));
    const auto rows = journal_->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].code, 100);
    EXPECT_EQ(rows[0].computer, "VALIDATE");

    // The same call again, now with the shutdown event signalled: the result is still 1, but no
    // second row is written.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, "CommServerShutdownEvent");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(ValidateMain(CommandLine(4, words)), 1);
    EXPECT_EQ(journal_->Rows().size(), 1u) << "nothing while the server shuts down";
    CloseHandle(event);
}

} // namespace
