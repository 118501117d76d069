/*
 * Drives WriteSystemLog and the caught-exception reports against a fake log server that records
 * its calls and fails on demand. The fixture registers the fake over the suite's own server and
 * resets the writer's process-wide state, so a test starts like a fresh process. A write first
 * echoes to a stream, then calls the server, as its routing asks; a failure may go to the Windows
 * event log, standard error and a hook. The tests check those outputs, the returned result and
 * that the writer's lock is free afterwards, by writing again from another thread under a time
 * limit.
 */
#include "tools/utils/SystemLog.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/StructuredException.h"

#include <suite.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <ios>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "QOStringText.h"
#include "testing/EventLogCapture.h"
#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

using testing::EventLogCapture;
using testing::ScopedEnvironment;
using testing::TestInstallation;

// Used by the fake alone. The writer finds it through the program id it is registered with, not
// through this number.
constexpr CLSID kFakeJournalClsid = {0x7A000001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

struct Call
{
    LONG priority;
    std::string source;
    LONG code;
    std::string text;
    std::string computer;
    std::string target;
    // What the echo stream held when the server was called, which shows the order of the two.
    std::string echoSoFar;
};

// What the fake server does with a write.
enum class Behaviour
{
    Succeed,
    ComFailure,
    PlainException
};

struct JournalState
{
    int created = 0;
    std::vector<Call> calls;
    std::vector<Behaviour> plan; // one per write; past its end: Succeed
    // Any failing result would do; the tests check that the writer hands this very value back.
    HRESULT failure = static_cast<HRESULT>(0x80041234u);
    const char* description = "the log is full";
    std::ostringstream* echo = nullptr;
};

// The class factory makes the fake without arguments, so it finds its state here. It must be set
// before the first fake is created.
JournalState* g_journal = nullptr;

class FakeJournal : public ComPlatform::Object<IJournal2>
{
public:
    FakeJournal() { ++g_journal->created; }

    void Write(LONG priority, const _bstr_t& source, LONG code, const _bstr_t& text, const _bstr_t& computer,
               const _bstr_t& target) override
    {
        // Taken before the call is added, so it is this call's own place in the plan: the first
        // write uses entry 0.
        const size_t n = g_journal->calls.size();
        // Recorded before the plan takes effect, so writes that fail are counted too.
        g_journal->calls.push_back({priority, source.str(), code, text.str(), computer.str(), target.str(),
                                    g_journal->echo != nullptr ? g_journal->echo->str() : ""});
        const Behaviour b = n < g_journal->plan.size() ? g_journal->plan[n] : Behaviour::Succeed;
        if (b == Behaviour::ComFailure) {
            throw _com_error(g_journal->failure, g_journal->description);
        }
        if (b == Behaviour::PlainException) {
            throw std::runtime_error("not a COM error");
        }
    }
};

int g_hookCalls = 0;
std::vector<std::string> g_hookTexts;

void RecordingHook(const QOString& source, const QOString& errorText)
{
    ++g_hookCalls;
    g_hookTexts.push_back(Str(source) + "|" + Str(errorText));
}

// The handler a hosting plug-in installs: it reports the failure as a new event.
void RewritingHook(const QOString& source, const QOString& errorText)
{
    // Recorded before the write below, so the call counts even when that write fails in turn.
    RecordingHook(source, errorText);
    // Calls back into the writer while it is still handling a failure. This works only if the hook
    // runs without the writer's lock and is not called again for its own failure.
    WriteSystemLog(191, source, 100, SLMessage("Unable to write to the System Log. Reason: %s", errorText.Data()),
                   "Unknown", "");
}

void ThrowingHook(const QOString&, const QOString&)
{
    throw std::runtime_error("hook failed");
}

class SystemLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The suite goes first and the fake after it, because the later registration is the one
        // found.
        RegisterSuiteComponents();
        g_journal = &journal_;
        journal_.echo = &echo_;
        AddFakeServer();
        ResetWriter();
    }
    void TearDown() override
    {
        // A test that has already removed the fake leaves 0 here, so the same registration is not
        // revoked twice.
        if (cookie_ != 0) {
            ComPlatform::RevokeClass(cookie_);
        }
        // The writer may still point to a stream or hook of this test, and the stream dies with
        // the fixture.
        ResetWriter();
        g_journal = nullptr;
        // Some tests revoke the suite's components; the next test in the process expects them.
        RegisterSuiteComponents();
    }

    static void ResetWriter()
    {
        DefaultComputerName = QOString();
        SystemLogEchoStream = nullptr;
        SystemLogFailureHook = nullptr;
        // Together with the flag below this is the state of a process that has not written yet, on
        // which the reporting of a failure depends.
        SystemLogReached = false;
        FirstSystemLogWrite = true;
        g_hookCalls = 0;
        g_hookTexts.clear();
    }

    // Found before the suite's own server while registered.
    void AddFakeServer()
    {
        cookie_ = ComPlatform::RegisterClass(kFakeJournalClsid, kJournal2ProgId, ComPlatform::FactoryOf<FakeJournal>());
    }
    void RemoveFakeServer()
    {
        ComPlatform::RevokeClass(cookie_);
        cookie_ = 0;
    }

    // Passes the text as an argument, so percent signs in it mean nothing. The computer given by
    // default is not empty, which keeps the default name out of tests that are not about it.
    static HRESULT Write(int priority, const char* text, const char* computer = "C", const char* target = "")
    {
        return WriteSystemLog(priority, "src", 100, SLMessage("%s", text), computer, target);
    }

    JournalState journal_;
    std::ostringstream echo_;
    DWORD cookie_ = 0;
    TestInstallation installation_{TestInstallation::Document("<product>A.B.C</product>")};
    // The echo prints local time, so the zone is fixed to make the expected times the same on
    // every machine.
    ScopedEnvironment tz_{"TZ", "UTC0"};
    // Unset for the test, since a command set on the machine would otherwise start for its
    // critical events.
    ScopedEnvironment notify_{"QEL_SYSLOG_NOTIFY", nullptr};
};

TEST(FormatTextTest, FormatsAndCutsAt1998Characters)
{
    struct Case
    {
        SLMessage message;
        std::string expected;
    };
    const std::string longText(5000, 'x');
    // The limit covers the formatted text, not the arguments: 1997 letters and the exclamation
    // mark make 1998 and fit, while after 1998 letters the mark is cut off.
    const Case cases[] = {
        {SLMessage("plain"), "plain"},
        {SLMessage("%d-%s-%.2f", 42, "b", 1.5), "42-b-1.50"},
        {SLMessage("%s", longText.c_str()), longText.substr(0, 1998)},
        {SLMessage("%s!", std::string(1997, 'y').c_str()), std::string(1997, 'y') + "!"},
        {SLMessage("%s!", std::string(1998, 'y').c_str()), std::string(1998, 'y')},
        // Outside text as an argument stays text.
        {SLMessage("%s", "100% %s %n"), "100% %s %n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Str(c.message.Text()), c.expected);
        // A message built without a routing goes to both the echo and the server.
        EXPECT_EQ(c.message.Routing(), SLMessage::EchoAndSystemLog);
    }
    EXPECT_EQ(SLMessage(0, "%s", "x").Routing(), 0);
    EXPECT_EQ(Str(SLMessage(2, "n=%u", 7u).Text()), "n=7");
}

TEST(PriorityLabelTest, NamesEachRange)
{
    struct Case
    {
        int priority;
        const char* label;
    };
    // The values sit on both sides of each border: 5 and 6, 25 and 26, 127 and 128, 254 and 255.
    // Values below 0 and above 255 fall into the first and last range.
    const Case cases[] = {
        {-1, "DIAG:     "},  {0, "DIAG:     "},   {5, "DIAG:     "},    {6, "INFO:     "},
        {25, "INFO:     "},  {26, "WARNING:  "},  {127, "WARNING:  "},  {128, "ERROR:    "},
        {254, "ERROR:    "}, {255, "CRITICAL: "}, {1000, "CRITICAL: "},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(PriorityLabel(c.priority), c.label) << c.priority;
        // The labels are padded to one width so that the echoed lines stay in columns.
        EXPECT_EQ(std::string(PriorityLabel(c.priority)).size(), 10u);
    }
}

TEST_F(SystemLogTest, ControlCharactersBecomeBlanksForServerAndEcho)
{
    testing::ManualClock clock;
    // The clock starts at midnight UTC, so the echo shows 12:00:01.234 AM.
    clock.Advance(1234);
    SystemLogEchoStream = &echo_;
    const struct
    {
        const char* text;
        const char* cleaned;
    } cases[] = {
        {"a\tb\r\nc", "a b  c"},
        {"\bx\n", " x "},
        {"none", "none"},
    };
    for (const auto& c : cases) {
        echo_.str("");
        ASSERT_EQ(WriteSystemLog(10, "src", 100, SLMessage("%s", c.text), "C", "dev"), S_OK);
        // Stops the test here, because taking the last element of an empty list is undefined.
        ASSERT_FALSE(journal_.calls.empty());
        EXPECT_EQ(journal_.calls.back().text, c.cleaned);
        EXPECT_EQ(echo_.str(), std::string("[INFO:      src dev 01/01/2024 12:00:01.234 AM ") + c.cleaned + "]\n");
        // The echo comes before the server call.
        EXPECT_EQ(journal_.calls.back().echoSoFar, echo_.str());
    }
}

TEST_F(SystemLogTest, EchoTakesTheRegionalFormatsOfEachInstallation)
{
    testing::ManualClock clock;
    clock.Advance(1234);
    SystemLogEchoStream = &echo_;
    // A dot in dates, a 24-hour clock and a decimal comma, so the date, the hour and the fraction
    // each look different from the plain form.
    const std::string regional = TestInstallation::Document(
        "<intl sDate=\".\" iDate=\"1\" iTime=\"1\"/><locale decimal=\",\" thousands=\".\"/>");
    const std::string local = "[INFO:      src dev 01.01.2024 00:00:01,234 x]\n";
    const std::string plain = "[INFO:      src dev 01/01/2024 12:00:01.234 AM x]\n";
    const auto echoed = [&] {
        echo_.str("");
        EXPECT_EQ(WriteSystemLog(10, "src", 100, SLMessage("x"), "C", "dev"), S_OK);
        return echo_.str();
    };
    // As on a machine whose own installation has other regional settings.
    TestInstallation outer(regional);
    EXPECT_EQ(echoed(), local);
    {
        // The newest installation is the current one while it lives; when this one ends, the outer
        // settings must be back, as the last check shows.
        TestInstallation inner(TestInstallation::Document("<product>A.B.C</product>"));
        EXPECT_EQ(echoed(), plain);
        // The formats change inside one installation, so a writer that read them once and kept
        // them would fail here.
        inner.Rewrite(regional);
        EXPECT_EQ(echoed(), local);
        // With no regional settings in the document the plain formats apply again.
        inner.Rewrite(TestInstallation::Document(""));
        EXPECT_EQ(echoed(), plain);
    }
    EXPECT_EQ(echoed(), local);
}

TEST_F(SystemLogTest, RoutingChoosesEchoServerOrBoth)
{
    SystemLogEchoStream = &echo_;
    struct Case
    {
        uint16_t routing;
        bool echoed;
        bool sent;
    };
    // Routing 0 echoes, 1 does both and 2 goes to the server alone.
    const Case cases[] = {{0, true, false}, {1, true, true}, {2, false, true}};
    for (const Case& c : cases) {
        echo_.str("");
        journal_.calls.clear();
        const SLMessage message(c.routing, "r%u", static_cast<unsigned>(c.routing));
        EXPECT_EQ(WriteSystemLog(20, "src", 100, message, "C", ""), S_OK);
        EXPECT_EQ(!echo_.str().empty(), c.echoed) << c.routing;
        EXPECT_EQ(journal_.calls.size(), c.sent ? 1u : 0u) << c.routing;
    }
    // Routing 0 reaches no server, so a missing one changes nothing.
    RemoveFakeServer();
    // The suite has a server of its own, so removing just the fake would leave one to be found.
    RevokeSuiteComponents();
    EventLogCapture events;
    // Even at critical priority a local message succeeds and leaves no Windows event, because no
    // server is asked for.
    EXPECT_EQ(WriteSystemLog(255, "src", 100, SLMessage(0, "local"), "C", ""), S_OK);
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(SystemLogTest, EveryWriteMakesAFreshServerAndSendsItsFields)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WriteSystemLog(64 + i, "meter", 300 + i, SLMessage("n%d", i), "HUBNODE", "dev" + NumberToText(i)),
                  S_OK);
    }
    // A server object is made for each write and not kept, so a server that was restarted is found
    // by the next write.
    EXPECT_EQ(journal_.created, 3);
    ASSERT_EQ(journal_.calls.size(), 3u);
    EXPECT_EQ(journal_.calls[2].priority, 66);
    EXPECT_EQ(journal_.calls[2].source, "meter");
    EXPECT_EQ(journal_.calls[2].code, 302);
    EXPECT_EQ(journal_.calls[2].text, "n2");
    EXPECT_EQ(journal_.calls[2].computer, "HUBNODE");
    EXPECT_EQ(journal_.calls[2].target, "dev2");
    EXPECT_TRUE(SystemLogReached.load());
    // Cleared once a write has been through, whether or not it succeeded, as later tests check for
    // failures.
    EXPECT_FALSE(FirstSystemLogWrite.load());
}

TEST_F(SystemLogTest, AnEmptyComputerSendsTheDefaultName)
{
    struct Case
    {
        const char* product;
        const char* computer;
        const char* sent;
    };
    // The default name is the product with its first dot taken out: A.B.C becomes AB.C. A lone dot
    // stays, as nothing would be left of it, and a computer that is given goes through unchanged.
    const Case cases[] = {
        {"A.B.C", "", "AB.C"}, {"A.B.C", "Unknown", "Unknown"}, {".", "", "."}, {"NoDot", "", "NoDot"}, {".x", "", "x"},
    };
    for (const Case& c : cases) {
        installation_.Rewrite(TestInstallation::Document(std::string("<product>") + c.product + "</product>"));
        // Cleared so that this product is read; otherwise the name cached for the case before
        // would be sent.
        DefaultComputerName = QOString();
        EXPECT_EQ(Write(10, "t", c.computer), S_OK);
        ASSERT_FALSE(journal_.calls.empty());
        EXPECT_EQ(journal_.calls.back().computer, c.sent) << c.product;
    }
}

TEST_F(SystemLogTest, TheDefaultNameIsUnknownWithoutTheComponentAndEmptyIsAskedAgain)
{
    RevokeSuiteComponents();
    InitDefaultComputerName();
    EXPECT_EQ(Str(CurrentDefaultComputerName()), "Unknown");
    // The suite again, under the fake server.
    RemoveFakeServer();
    RegisterSuiteComponents();
    AddFakeServer();

    // A document that cannot be parsed has the same effect as a missing component: the name falls
    // back to Unknown.
    installation_.Rewrite("<installation><product>x</installation>");
    InitDefaultComputerName();
    EXPECT_EQ(Str(CurrentDefaultComputerName()), "Unknown");

    installation_.Rewrite(TestInstallation::Document("<product></product>"));
    DefaultComputerName = QOString();
    EXPECT_EQ(Write(10, "t", ""), S_OK);
    ASSERT_EQ(journal_.calls.size(), 1u);
    EXPECT_EQ(journal_.calls.back().computer, "");
    // The cached name is not cleared here. An empty name does not count as known, so the next
    // write asks again and finds the new product, sent as LaterOn.
    installation_.Rewrite(TestInstallation::Document("<product>Later.On</product>"));
    EXPECT_EQ(Write(10, "t", ""), S_OK);
    ASSERT_EQ(journal_.calls.size(), 2u);
    EXPECT_EQ(journal_.calls.back().computer, "LaterOn");
}

TEST_F(SystemLogTest, ANeverReachedServerGivesOneWindowsEvent)
{
    RemoveFakeServer();
    RevokeSuiteComponents();
    EventLogCapture events;
    // With neither server registered the program id leads nowhere, and that error is returned to
    // the caller.
    EXPECT_EQ(Write(63, "first"), CO_E_CLASSSTRING);
    // Fails in the same way but adds no event, even at 255: as long as the server has never been
    // reached, just the first write reports.
    EXPECT_EQ(Write(255, "second"), CO_E_CLASSSTRING);
    const auto captured = events.Events();
    ASSERT_EQ(captured.size(), 1u);
    // Priority 63 gives a warning, while 200 in the second half gives an error.
    EXPECT_EQ(captured[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(captured[0].eventId, 1000u);
    // The system information component is revoked as well, so the default name cannot be worked
    // out.
    EXPECT_EQ(captured[0].source, "Unknown");
    EXPECT_EQ(captured[0].text, "src: Invalid class string");

    // Back to the state of a new process, so that the next write counts as a first one and reports
    // again.
    ResetWriter();
    EventLogCapture more;
    EXPECT_EQ(Write(200, "first"), CO_E_CLASSSTRING);
    ASSERT_EQ(more.Events().size(), 1u);
    EXPECT_EQ(more.Events()[0].type, EVENTLOG_ERROR_TYPE);
}

TEST_F(SystemLogTest, AServerThatFailsAfterWorkingGivesAnEventPerFailure)
{
    // One write that works marks the server as reached. From then on each failure is worth an
    // event, so three failures give three.
    journal_.plan = {Behaviour::Succeed, Behaviour::ComFailure, Behaviour::ComFailure, Behaviour::PlainException};
    EventLogCapture events;
    EXPECT_EQ(Write(10, "ok"), S_OK);
    EXPECT_EQ(Write(255, "a"), journal_.failure);
    EXPECT_EQ(Write(63, "b"), journal_.failure);
    // An exception that is not a COM error has no result of its own; the caller gets E_FAIL and
    // the event a fixed text.
    EXPECT_EQ(Write(128, "c"), E_FAIL);
    const auto captured = events.Events();
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].type, EVENTLOG_ERROR_TYPE);
    // Priority 255 puts this prefix before the source. At 128 the event is still an error but has
    // no prefix.
    EXPECT_EQ(captured[0].text, "CRITICAL ERROR: src: the log is full");
    EXPECT_EQ(captured[0].source, "AB.C");
    EXPECT_EQ(captured[1].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(captured[1].text, "src: the log is full");
    EXPECT_EQ(captured[2].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(captured[2].text, "src: Failed to write to the system log");
}

// The system log may share a failing disk: standard error says that it cannot be
// written, once, and once that it is written again.
TEST_F(SystemLogTest, StandardErrorSaysOnceThatTheServerFailsAndOnceThatItIsWrittenAgain)
{
    using B = Behaviour;
    // Switches the messages on for this test and off again however it ends, since the setting is
    // shared by the process.
    struct Said
    {
        Said() { SystemLogFailuresToStandardError = true; }
        ~Said() { SystemLogFailuresToStandardError = false; }
    } said;
    // The first entry is used up before the capture. The five captured writes then fail, fail,
    // succeed, succeed and fail, which gives three changes and three lines. The last entry serves
    // the write after the setting is turned off.
    journal_.plan = {B::Succeed, B::ComFailure, B::ComFailure, B::Succeed, B::Succeed, B::ComFailure, B::Succeed};
    EXPECT_EQ(Write(20, "known"), S_OK);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        Write(20, "x");
    }
    // Echo only: the server is not asked.
    WriteSystemLog(20, "src", 100, SLMessage(SLMessage::LocalEchoOnly, "%s", "echo"), "C", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "The system log cannot be written: the log is full\n"
                                                      "The system log is written again.\n"
                                                      "The system log cannot be written: the log is full\n");

    // A program that did not ask for it keeps its standard error.
    SystemLogFailuresToStandardError = false;
    testing::internal::CaptureStderr();
    // This write succeeds after a failure, so with the setting on it would have said that the log
    // is written again.
    Write(20, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SystemLogTest, TheHookHearsEveryFailureAndMayWriteAgain)
{
    journal_.plan = {Behaviour::ComFailure, Behaviour::ComFailure, Behaviour::ComFailure};
    SystemLogFailureHook = RewritingHook;
    EventLogCapture events;
    // The write runs on another thread so that a deadlock would show as a time-out.
    auto done = std::async(std::launch::async, [] { return Write(20, "x"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The caller gets the result of its own write, whatever happened to the write made by the
    // hook.
    EXPECT_EQ(done.get(), journal_.failure);
    // The hook's own write failed too and did not call the hook again.
    EXPECT_EQ(g_hookCalls, 1);
    // The plan holds a third failure that is never reached: one call for the write and one for the
    // hook, and no more.
    ASSERT_EQ(journal_.calls.size(), 2u);
    EXPECT_EQ(journal_.calls[1].priority, 191);
    EXPECT_EQ(journal_.calls[1].text, "Unable to write to the System Log. Reason: the log is full");
    EXPECT_EQ(journal_.calls[1].computer, "Unknown");
    EXPECT_EQ(g_hookTexts[0], "src|the log is full");
    // Both writes were part of the process's first, so each reported.
    EXPECT_EQ(events.Events().size(), 2u);

    // Later, with the hook's write succeeding.
    journal_.plan = {Behaviour::ComFailure, Behaviour::Succeed};
    // The plan is read by the number of calls so far, so a new plan needs an empty list.
    journal_.calls.clear();
    g_hookCalls = 0;
    EXPECT_EQ(Write(20, "y"), journal_.failure);
    EXPECT_EQ(g_hookCalls, 1);
    ASSERT_EQ(journal_.calls.size(), 2u);
}

TEST_F(SystemLogTest, AnExceptionOutsideTheServerCallGivesEFailAndFreesTheLock)
{
    journal_.plan = {Behaviour::ComFailure};
    SystemLogFailureHook = ThrowingHook;
    // The server's own failure is replaced by E_FAIL, because the hook's exception leaves the part
    // that handles COM errors.
    EXPECT_EQ(Write(20, "x"), E_FAIL);
    EXPECT_FALSE(FirstSystemLogWrite.load());
    SystemLogFailureHook = nullptr;
    // Written from another thread, so that a lock still held by the first would block it and show
    // as a time-out.
    auto other = std::async(std::launch::async, [] { return Write(20, "y"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), S_OK);
}

// Refuses every byte, as a full disk or a closed pipe would.
class RefusingBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(SystemLogTest, AFailingEchoIsAnEFailWriteThatSkipsTheServerAndFreesTheLock)
{
    struct Case
    {
        uint16_t routing;
        HRESULT result;
        size_t serverCalls;
        size_t events;
    };
    // The echo comes first under the same guard as the server call, so its failure
    // ends the write there; routing 2 writes no echo and so never meets the stream.
    const Case cases[] = {
        {0, E_FAIL, 0, 1},
        {1, E_FAIL, 0, 1},
        {2, S_OK, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routing);
        // Makes each case a first write again; otherwise the failure in the second case would add
        // no event.
        ResetWriter();
        journal_.calls.clear();
        RefusingBuffer refusing;
        std::ostream echo(&refusing);
        // Without this a stream just remembers that it failed. Now the failed echo throws inside
        // the writer, which is the path under test.
        echo.exceptions(std::ios::badbit);
        SystemLogEchoStream = &echo;
        EventLogCapture events;
        EXPECT_EQ(WriteSystemLog(20, "src", 100, SLMessage(c.routing, "%s", "text"), "C", ""), c.result);
        EXPECT_EQ(journal_.calls.size(), c.serverCalls);
        const auto captured = events.Events();
        ASSERT_EQ(captured.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(captured[0].type, EVENTLOG_WARNING_TYPE);
            EXPECT_EQ(captured[0].text, "src: Failed to write to the system log");
        }
        // A write that failed before it reached the server still counts as the first one.
        EXPECT_FALSE(FirstSystemLogWrite.load());

        // Another thread still gets the lock and writes through a working echo.
        std::ostringstream good;
        SystemLogEchoStream = &good;
        // Routing 0 needs just the lock and the echo, so the result does not depend on the server.
        auto other = std::async(std::launch::async,
                                [] { return WriteSystemLog(20, "src", 100, SLMessage(0, "%s", "later"), "C", ""); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(other.get(), S_OK);
        EXPECT_NE(good.str().find(" later]\n"), std::string::npos) << good.str();
        // Both streams end with this pass of the loop, so the writer must not keep a pointer to
        // either.
        SystemLogEchoStream = nullptr;
    }
}

TEST_F(SystemLogTest, TheNotifyCommandRunsForCriticalEventsOnly)
{
    // A program that is not there reports at once, so each start is counted exactly.
    struct Case
    {
        const char* notify; // nullptr: unset
        int priority;
        Behaviour server;
        bool started;
    };
    // The command starts from 255 upwards and when it is set to something; 254 is not enough. The
    // last case has the server fail as well, which does not stop the command.
    const Case cases[] = {
        {nullptr, 255, Behaviour::Succeed, false},
        {"", 255, Behaviour::Succeed, false},
        {"/nonexistent/qel-notify --now", 254, Behaviour::Succeed, false},
        {"/nonexistent/qel-notify --now", 255, Behaviour::Succeed, true},
        {"/nonexistent/qel-notify --now", 300, Behaviour::ComFailure, true},
    };
    for (const Case& c : cases) {
        notify_.Set(c.notify);
        // The calls of earlier cases are kept, so the plan is filled up to this case's place. In
        // the fifth case four calls have been made and its failure goes to entry 4.
        journal_.plan.assign(journal_.calls.size(), Behaviour::Succeed);
        journal_.plan.push_back(c.server);
        // Not reached and no longer the first write: in this state a failing server adds no event,
        // so what is captured can come from the command alone.
        SystemLogReached = false;
        FirstSystemLogWrite = false;
        EventLogCapture events;
        Write(c.priority, "t");
        const auto captured = events.Events();
        ASSERT_EQ(captured.size(), c.started ? 1u : 0u) << c.priority;
        if (c.started) {
            EXPECT_EQ(captured[0].type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(captured[0].text, "Unable to spawn '/nonexistent/qel-notify --now'. Reason: The system "
                                        "cannot find the file specified.");
        }
    }
}

TEST_F(SystemLogTest, TheNotifyCommandStarts)
{
    const std::string hit = installation_.Directory() + "/hit";
    notify_.Set(("touch " + hit).c_str());
    EventLogCapture events;
    EXPECT_EQ(Write(255, "alarm"), S_OK);
    // The write does not wait for the command to finish, so the file may appear a little later.
    EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(hit); }));
    // No event means that the start itself was not reported as a failure.
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(SystemLogTest, EventLogWriterRefusesAnotherServer)
{
    // The writer serves the local event log alone; naming another server is an error and not
    // ignored.
    EXPECT_THROW(QOEventLogWriter("otherhost"), W32Xmsg);
    EventLogCapture events;
    // The text is written as it stands and not taken as a format.
    EXPECT_TRUE(WriteEventLogMessage(EVENTLOG_WARNING_TYPE, "100% %s"));
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(events.Events()[0].text, "100% %s");
}

} // namespace

// What each kind of exception gives a caught report, by the kinds a place tells apart.
TEST(CaughtTextTest, EachKindGivesItsTextAndLine)
{
    enum Thrown
    {
        Com,
        Xmsg,
        XmsgSubclass,
        Structured,
        StructuredUnnamed,
        Standard,
        Number
    };
    struct Case
    {
        Thrown thrown;
        CaughtKinds kinds;
        const char* text;
        int line;
    };
    const Case cases[] = {
        {Com, CaughtKinds::All, "the file is locked", 10},
        {Com, CaughtKinds::NotStructured, "the file is locked", 10},
        {Com, CaughtKinds::XmsgOnly, "other", 40},
        {Xmsg, CaughtKinds::All, "bad packet", 20},
        {Xmsg, CaughtKinds::XmsgOnly, "bad packet", 20},
        {XmsgSubclass, CaughtKinds::NotStructured, "stopping", 20},
        {Structured, CaughtKinds::All, "EXCEPTION_ACCESS_VIOLATION", 30},
        {Structured, CaughtKinds::NotStructured, "other", 40},
        {Structured, CaughtKinds::XmsgOnly, "other", 40},
        {StructuredUnnamed, CaughtKinds::All, "", 30},
        {Standard, CaughtKinds::All, "other", 40},
        {Number, CaughtKinds::NotStructured, "other", 40},
    };
    // Four different numbers, so the line returned tells which branch was taken: COM, message,
    // structured, or anything else.
    const CaughtLines lines(10, 20, 30, 40);
    for (const Case& c : cases) {
        const CaughtStyle style{.kinds = c.kinds, .unknownText = "other"};
        // Neither value is expected by a case, so a report that was never filled in would show.
        CaughtException caught{QOString("not caught"), 0};
        QOString text;
        try {
            switch (c.thrown) {
            case Com:
                throw _com_error(static_cast<HRESULT>(0x80041234u), "the file is locked");
            case Xmsg:
                throw QOXmsg("bad packet");
            case XmsgSubclass:
                // Derived from the message exception and reported through it, with the same line.
                throw QOShutdown("stopping");
            case Structured:
                throw se_error(0xC0000005, "EXCEPTION_ACCESS_VIOLATION");
            case StructuredUnnamed:
                throw se_error(1, nullptr);
            case Standard:
                throw std::runtime_error("not ours");
            case Number:
                throw 7;
            }
        } catch (...) {
            // Both calls look at the exception being handled, so they must stay inside this block.
            // Calling the second one shows that the first does not use the exception up.
            caught = CurrentCaught(lines, style);
            text = CaughtText(style);
        }
        EXPECT_EQ(Str(caught.text), c.text) << c.thrown << " " << int(c.kinds);
        EXPECT_EQ(caught.line, c.line) << c.thrown << " " << int(c.kinds);
        EXPECT_EQ(Str(text), c.text) << c.thrown << " " << int(c.kinds);
    }
}

// Counts how often the source is asked for, since finding it should cost nothing when there is no
// report.
int g_sourceAsked = 0;

QOString CaughtSource()
{
    ++g_sourceAsked;
    return QOString("SERVER.NODE");
}

TEST_F(SystemLogTest, ACaughtReportWritesOneEntryOfThePlacesStyle)
{
    g_sourceAsked = 0;
    // A body that does not throw gives true, and neither the source nor the server is touched.
    EXPECT_TRUE(RunReportingCaught(CaughtSource, "subsys", __LINE__, [] {}));
    EXPECT_EQ(g_sourceAsked, 0);
    EXPECT_TRUE(journal_.calls.empty());

    EXPECT_FALSE(RunReportingCaught(CaughtSource, "subsys", 402, [] { throw std::runtime_error("x"); }));
    // Overrides what the default style has: priority 255, computer Unknown and the text 'unknown
    // exception'. The empty computer is sent as the default name, AB.C.
    const CaughtStyle tagged{.unknownText = "unknown", .priority = 63, .computer = ""};
    EXPECT_FALSE(
        RunReportingCaught(CaughtSource, "progman", {1, 2, 3, 4}, tagged, [] { throw QOXmsg("100% %s 'quoted'"); }));
    EXPECT_EQ(g_sourceAsked, 2);
    try {
        throw 1;
    } catch (...) {
        // Needs an exception in flight, unlike the call after it, which is given its text.
        ReportCurrentCaught("RetryThread", "nodecomm", 910, tagged);
    }
    ReportCaught("Record Pump Polling Control", "Update exception", "PollingControl", 139);

    // Four reports and no entry for the body that did not throw. The check stops the test before
    // the loop reads past the end.
    ASSERT_EQ(journal_.calls.size(), 4u);
    const struct
    {
        LONG priority;
        const char* source;
        const char* text;
        const char* computer;
    } expected[] = {
        {255, "SERVER.NODE", "Caught: 'unknown exception' file subsys line 402", "Unknown"},
        {63, "SERVER.NODE", "Caught: '100% %s 'quoted'' file progman line 2", "AB.C"},
        {63, "RetryThread", "Caught: 'unknown' file nodecomm line 910", "AB.C"},
        {255, "Record Pump Polling Control", "Caught: 'Update exception' file PollingControl line 139", "Unknown"},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(journal_.calls[i].priority, expected[i].priority) << i;
        EXPECT_EQ(journal_.calls[i].source, expected[i].source) << i;
        EXPECT_EQ(journal_.calls[i].code, 100) << i;
        EXPECT_EQ(journal_.calls[i].text, expected[i].text) << i;
        EXPECT_EQ(journal_.calls[i].computer, expected[i].computer) << i;
        EXPECT_EQ(journal_.calls[i].target, "") << i;
    }
}
