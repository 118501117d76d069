// The program's run step and service handler, the body's node name and settings, the
// frame's close and commands, LogStatus, the monikers and the debug group.
#include <com.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "qodl/QODiagnostic.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/dcom/DebugLog.h"
#include "recordpump/dcom/LogStatus.h"
#include "recordpump/dcom/PumpHostFrame.h"
#include "recordpump/dcom/ServerMain.h"
#include "recordpump/dcom/ServiceModule.h"
#include "recordpump/dcom/Startup.h"
#include "recordpump/node/DataSource.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/StderrCapture.h"
#include "testing/StdoutCapture.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using testing::TestInstallation;

// Binary mode keeps line ends as they were written, so callers can compare byte for byte. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both databases reachable: empty SQLite files under the installation.
std::string ReachableDatabases(const std::string& dir, const char* timeout = "1")
{
    std::string children;
    for (const char* item : {"systemLog", "configuration"}) {
        const std::string file = dir + "/" + item + ".db";
        // The temporary stream creates or empties the file and closes it at the end of the
        // statement, so this function holds no handle on it when a connection is made.
        std::ofstream(file).flush();
        // The connection string lands inside a quoted XML attribute and is therefore escaped. The
        // timeout goes in exactly as given, which lets a test put text there that is not a number.
        children += std::string("<") + item + " connection=\"" +
                    TestInstallation::Escape("Provider=SQLite; Data Source=" + file) + "\" timeout=\"" + timeout +
                    "\"/>";
    }
    return children;
}

// Takes the words without the program name and puts that in front as argv[0], which is why the
// vector is passed by value. The count is taken after the insertion, so it includes the program
// name.
ServerOptions Read(std::vector<const char*> words)
{
    words.insert(words.begin(), "recordpump");
    return ReadServerOptions(CommandLine(static_cast<int>(words.size()), words.data()));
}

// ---- the run step and the service handler

struct BodyRecord
{
    // The record is a global because StoppingBody is a plain function with a fixed signature and
    // has no other way to report. serviceMode starts as true so that a body that never ran cannot
    // pass for an interactive run.
    int calls = 0;
    bool serviceMode = true;
    bool quitPosted = false;
};
BodyRecord g_body;
// The control code StoppingBody sends to the handler. SetUp does not reset it, so a test whose
// body runs sets it first.
DWORD g_control = 0;

// Takes the place of the server's body and plays the service manager: it sends g_control to the
// handler from the thread it runs on, then notes whether that made the handler post a quit
// message. The 7 it returns is the value the tests look for in ExitCode().
int StoppingBody(bool serviceMode, StartedCallback started)
{
    ++g_body.calls;
    g_body.serviceMode = serviceMode;
    EXPECT_NE(started, nullptr);
    CServiceModule::Handler(g_control);
    MSG message{};
    // The peek sees only the calling thread's queue, so it succeeds only if the quit went to the
    // thread running the body. PM_REMOVE takes the message out, since one left behind would end
    // the next message loop run on the same thread.
    g_body.quitPosted = PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    return 7;
}

// Sets up the global _Module for one run with StoppingBody as its body and interactive mode as the
// default. The module outlives each test, so TearDown takes the body out again.
class RunStep : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        g_body = BodyRecord();
        _Module.Init();
        _Module.SetServiceMode(false);
        _Module.SetServerBody(&StoppingBody);
    }
    void TearDown() override { _Module.SetServerBody(nullptr); }

    // Built before SetUp runs and given an empty document at first. Each test of this fixture
    // rewrites it before it starts the module, because the databases' paths depend on the
    // installation's directory.
    TestInstallation installation_{""};
};

struct ControlCase
{
    const char* name;
    DWORD control;
    bool stops;
    // Text that must appear on standard output. An empty string turns the check round: then "Bad
    // service request" must not appear.
    const char* event;
};

// RunStep already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class ServiceControls : public RunStep, public ::testing::WithParamInterface<ControlCase>
{
};

// Run calls the body on the test's own thread, the body sends the row's control, and the results
// are read from g_body, the module and the captured output. For the Stop row this means one call,
// a posted quit, exit code 7 and the state left at stop pending.
TEST_P(ServiceControls, TheHandlerStopsOrWritesAsItsTableSays)
{
    installation_.Rewrite(TestInstallation::Document(ReachableDatabases(installation_.Directory())));
    g_control = GetParam().control;
    std::string out;
    {
        testing::StdoutCapture capture;
        _Module.Run();
        out = capture.Text();
    }
    EXPECT_EQ(g_body.calls, 1);
    EXPECT_FALSE(g_body.serviceMode);
    EXPECT_EQ(g_body.quitPosted, GetParam().stops);
    EXPECT_EQ(_Module.ExitCode(), 7u);
    EXPECT_EQ(_Module.MainThreadId(), GetCurrentThreadId());
    if (*GetParam().event != '\0') {
        EXPECT_NE(out.find(GetParam().event), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find("Bad service request"), std::string::npos) << out;
    }
    // The state is checked only for controls that stop the service; for the others the table makes
    // no statement about it.
    if (GetParam().stops) {
        EXPECT_EQ(_Module.State(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    }
}

// A parameter change is expected to act like a shutdown, with the same text and the same stop. The
// unknown control is 200, which lies in the range 128 to 255 that Win32 leaves to user-defined
// codes; it must be reported and must not stop the service.
INSTANTIATE_TEST_SUITE_P(Table, ServiceControls,
                         ::testing::Values(ControlCase{"Stop", SERVICE_CONTROL_STOP, true, ""},
                                           ControlCase{"Pause", SERVICE_CONTROL_PAUSE, false, ""},
                                           ControlCase{"Interrogate", SERVICE_CONTROL_INTERROGATE, false, ""},
                                           ControlCase{"Shutdown", SERVICE_CONTROL_SHUTDOWN, true,
                                                       "Service received system shutdown notification"},
                                           ControlCase{"ParameterChange", SERVICE_CONTROL_PARAMCHANGE, true,
                                                       "Service received system shutdown notification"},
                                           ControlCase{"Unknown", 200, false, "Bad service request"}),
                         [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

// Holds the value g_MessageBox had while the body ran, because the test can only compare it after
// Start has returned.
MessageBoxFunction g_boxInBody = nullptr;

int ServiceBody(bool serviceMode, StartedCallback started)
{
    g_boxInBody = g_MessageBox;
    return StoppingBody(serviceMode, started);
}

// The environment names QELPumpHost_site1 and the module is named for site1; with this pair Start
// is expected to take the service path. The next test leaves the variable empty and gets the
// interactive run instead.
TEST_F(RunStep, UnderItsUnitTheServiceRunsOnTheDispatchersThreadAndReportsStopped)
{
    installation_.Rewrite(TestInstallation::Document(ReachableDatabases(installation_.Directory())));
    testing::ScopedEnvironment unit("QEL_SERVICE_NAME", "QELPumpHost_site1");
    _Module.SetServiceName("site1", nullptr);
    _Module.SetServiceMode(true);
    _Module.SetServerBody(&ServiceBody);
    g_control = SERVICE_CONTROL_STOP;
    _Module.Start();
    // The pointer is global and the service run is expected to have switched it to
    // InterceptMessageBox, so it is put back for the tests that follow.
    g_MessageBox = MessageBoxA;
    EXPECT_EQ(g_body.calls, 1);
    EXPECT_TRUE(g_body.serviceMode);
    EXPECT_TRUE(g_body.quitPosted);
    EXPECT_EQ(g_boxInBody, &InterceptMessageBox);
    // The body runs on a thread of its own here, while an interactive run keeps the caller's
    // thread as the main thread.
    EXPECT_NE(_Module.MainThreadId(), GetCurrentThreadId());
    EXPECT_EQ(_Module.State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(_Module.ServiceMode());
}

// Service mode is asked for, yet the body must receive false and run on the calling thread, which
// shows that Start fell back to an interactive run. The control is an interrogation, so the
// handler does not stop anything during the run.
TEST_F(RunStep, FromAConsoleTheDispatcherFailsAndTheRunIsInteractive)
{
    installation_.Rewrite(TestInstallation::Document(ReachableDatabases(installation_.Directory())));
    testing::ScopedEnvironment unit("QEL_SERVICE_NAME", "");
    _Module.SetServiceName("site1", nullptr);
    _Module.SetServiceMode(true);
    g_control = SERVICE_CONTROL_INTERROGATE;
    _Module.Start();
    EXPECT_EQ(g_body.calls, 1);
    EXPECT_FALSE(g_body.serviceMode);
    EXPECT_EQ(_Module.MainThreadId(), GetCurrentThreadId());
}

// Run waits for the configured resources before it calls the body, so a failure there must leave
// the call count at 0. The exit code has to come from the failure itself, as the body's 7 never
// arrives; the test asks only that it is not zero.
TEST_F(RunStep, AFailureOfTheResourceWaitIsWrittenAndGivesANonZeroExitWithoutTheBody)
{
    // A time-out that is not a number: the product information cannot answer.
    installation_.Rewrite(TestInstallation::Document(ReachableDatabases(installation_.Directory(), "soon")));
    std::string out;
    {
        testing::StdoutCapture capture;
        _Module.Run();
        out = capture.Text();
    }
    EXPECT_EQ(g_body.calls, 0);
    EXPECT_NE(_Module.ExitCode(), 0u);
    EXPECT_NE(out.find("Record Pump stopped: "), std::string::npos) << out;
}

// ---- the body's node name and settings

struct NodeCase
{
    const char* name;
    // The options without the program name, which Read puts in front.
    std::vector<const char*> words;
    const char* variable;
    const char* expected;
};

class NodeNames : public ::testing::TestWithParam<NodeCase>
{
};

// The sources are tried in order, and an empty variable counts as not set. With "-Nsite1 -N site2"
// the later option gives site2. With no option and no variable, the default node PLANT becomes
// RECORDPUMP.PLANT, while names from an option or the variable are used as they stand.
TEST_P(NodeNames, TheOptionThenTheVariableThenTheProductsDefaultNode)
{
    RegisterSuiteComponents();
    TestInstallation installation(TestInstallation::Document("<product defaultNode=\"PLANT\">KYR</product>"));
    testing::ScopedEnvironment variable("QEL_PUMP_HOST_NODE", GetParam().variable);
    EXPECT_EQ(ChooseNodeName(Read(GetParam().words)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NodeNames,
                         ::testing::Values(NodeCase{"Option", {"-N", "site1"}, "site9", "site1"},
                                           NodeCase{"LastOptionWins", {"-Nsite1", "-N", "site2"}, "", "site2"},
                                           NodeCase{"Variable", {"-q"}, "site9", "site9"},
                                           NodeCase{"ProductDefault", {}, "", "RECORDPUMP.PLANT"}),
                         [](const ::testing::TestParamInfo<NodeCase>& info) { return info.param.name; });

TEST(NodeNameRules, ANameThatCannotServeSaysWhichRuleItBreaks)
{
    // Exactly at the limit of 63 characters, so it must pass; the case after it adds one character
    // and must fail.
    const std::string longest(63, 'N');
    // The expected messages also fix how a bad name is quoted. A long name is cut to its first 40
    // characters followed by dots, though its full length is still given, and a control character
    // is shown as "?" and then named by its code, as with 0x0A for the line feed.
    const struct
    {
        std::string name;
        std::string problem; // "": the server runs under it
    } cases[] = {
        {"RECORDPUMP.SITE1", ""},
        {longest, ""},
        {longest + "N", "Invalid node name \"" + std::string(40, 'N') +
                            "...\": it is 64 characters long, and the communications server takes 63 at most."},
        {std::string(102400, 'A'), "Invalid node name \"" + std::string(40, 'A') +
                                       "...\": it is 102400 characters long, and the communications server takes 63 "
                                       "at most."},
        {"../../x", "Invalid node name \"../../x\": it holds a \"/\", which a node name may not: it names the tree "
                    "file and its folder."},
        {"a\\b", "Invalid node name \"a\\b\": it holds a \"\\\", which a node name may not: it names the tree "
                 "file and its folder."},
        {"..", "Invalid node name \"..\": \"..\" names a folder, not the tree file."},
        {"a\nb", "Invalid node name \"a?b\": it holds the control character 0x0A, which a node name may not: it "
                 "names the tree file."},
        {"", "Invalid node name \"\": it is empty."},
    };
    for (const auto& c : cases) {
        // Only the first 80 characters go into the failure text, as one of the names is 102400
        // characters long.
        EXPECT_EQ(NodeNameProblem(c.name), c.problem) << c.name.substr(0, 80);
    }
}

// Of two -s options the first one wins, so plant stays the default although other follows it. The
// request limit accepts hexadecimal: 0x10 is read as 16.
TEST(ServerSettings, TheOptionsSetWhatTheLowerLayersRead)
{
    ResetDataSourceNamesForTesting();
    const uint32_t limit = ClientTreeRequestLimit;
    ApplyServerOptions(Read({"-qS", "-s", "plant", "-s", "other", "-T", "0x10"}));
    EXPECT_TRUE(QuickStart());
    EXPECT_TRUE(ForceDefaultDataSource());
    EXPECT_EQ(DefaultDataSourceName(), QOString("plant"));
    EXPECT_EQ(ClientTreeRequestLimit.load(), 16u);
    // These settings belong to the process, not to the test, so they are put back for whatever
    // runs next. The limit returns to its saved value, the two flags simply to false.
    SetQuickStart(false);
    SetForceDefaultDataSource(false);
    ClientTreeRequestLimit = limit;
    ResetDataSourceNamesForTesting();
}

TEST(ServerSettings, AnAppendingRedirectionKeepsTheFileAndAPlainOneEmptiesIt)
{
    TestInstallation installation("");
    const std::string appended = installation.Directory() + "/appended.txt";
    const std::string emptied = installation.Directory() + "/emptied.txt";
    std::ofstream(appended) << "kept\n";
    std::ofstream(emptied) << "gone\n";
    // The original buffers are remembered before the redirection and put back inside the block,
    // before redirected is destroyed. Otherwise the standard streams could go on using a buffer
    // that no longer exists.
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    {
        const std::string cout = "+cout+=" + appended;
        const std::string cerr = "+cerr=" + emptied;
        Redirected redirected = OpenRedirections(Read({cout.c_str(), cerr.c_str()}).redirections);
        EXPECT_TRUE(redirected.any);
        // std::endl also flushes, so the text has left the stream before its buffer is exchanged.
        std::cout << "added" << std::endl;
        std::cerr << "new" << std::endl;
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
    }
    // The files are read only after the block, when redirected is gone and its destructor has run.
    EXPECT_EQ(ReadFile(appended), "kept\nadded\n");
    EXPECT_EQ(ReadFile(emptied), "new\n");
}

std::vector<std::pair<std::string, std::string>> g_boxes;

// Has the signature of MessageBoxA and can therefore be put into g_MessageBox. It stores the
// caption first and the text second, turns null into an empty string, and returns IDOK at once, so
// no test waits for a click.
int CapturingBox(HWND, LPCSTR text, LPCSTR caption, UINT)
{
    g_boxes.emplace_back(caption != nullptr ? caption : "", text != nullptr ? text : "");
    return IDOK;
}

TEST(ServerSettings, TheUsageGoesThroughTheProcesssMessageBox)
{
    g_boxes.clear();
    g_MessageBox = CapturingBox;
    PrintUsage(false);
    PrintUsage(true);
    // Restored before the assertion below, which leaves the test on failure and would otherwise
    // keep the capturing function in place for later tests.
    g_MessageBox = MessageBoxA;
    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[0], std::make_pair(std::string("Record Pump - Startup Options"), UsageText(false)));
    EXPECT_EQ(g_boxes[1], std::make_pair(std::string("Record Pump - Startup Options"), UsageText(true)));
}

TEST(StartupSettings, TheReceiveQueueIsRaisedTo1024)
{
    // 1024 is a floor, not a fixed value: 1023 is raised by one, 2000 is kept, and an empty
    // variable is treated like a value that is too low.
    for (const auto& [value, expected] : std::vector<std::pair<const char*, const char*>>{
             {"", "1024"}, {"500", "1024"}, {"1023", "1024"}, {"2000", "2000"}}) {
        testing::ScopedEnvironment variable("QEL_NETUSER_RECVQUEUE", value);
        RaiseReceiveQueue();
        const char* now = std::getenv("QEL_NETUSER_RECVQUEUE");
        EXPECT_STREQ(now != nullptr ? now : "", expected) << value;
    }
}

// ---- the frame

class Frame : public ::testing::Test
{
protected:
    // Each callback appends its own word, so one string shows both the order and the number of
    // calls: "server client objects " means one complete stop. The callbacks hold this, so the
    // fixture must outlive the frame.
    PumpHostFrame::Stops Recording()
    {
        return {[this] { order_ += "server "; }, [this] { order_ += "client "; }, [this] { order_ += "objects "; }};
    }
    // The program and its arguments of every start, instead of starting it.
    static void Capture(PumpHostFrame& frame, std::vector<std::string>& started)
    {
        // The list starts with the program and goes on with its arguments, so one start with three
        // arguments gives four entries. It is captured by reference and must exist whenever the
        // frame may start something. Returning true reports the start as successful.
        frame.SetSpawner([&started](const std::string& program, const std::vector<std::string>& arguments) {
            started.push_back(program);
            started.insert(started.end(), arguments.begin(), arguments.end());
            return true;
        });
    }
    std::vector<std::string> Lines(ScrollingTextPane& pane)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < pane.count(); ++i) {
            lines.push_back(pane.item(i));
        }
        return lines;
    }
    std::string order_;
};

TEST_F(Frame, ExitClosesWithoutTheQuestionAndStopsTheServerThenTheClientThenTheObjects)
{
    // The event is shared by the whole process and may still be set from an earlier close. Without
    // the reset, the wait further down would prove nothing about this one.
    ApplicationShutdownEvent().Reset();
    PumpHostFrame frame(Recording());
    frame.Pane().setTerminal([](std::string_view) {}, false);
    frame.AttachTextPane();
    EXPECT_TRUE(frame.menuItemChecked(PumpHostFrame::kDiagnostics));
    // The command is only queued here. The close happens when zMessageLoop dispatches it, which is
    // why the loop runs inside the capture.
    ASSERT_TRUE(frame.postCommand(PumpHostFrame::kExit));
    std::string err;
    {
        testing::StderrCapture capture;
        EXPECT_EQ(zMessageLoop(), 0);
        err = capture.Text();
    }
    EXPECT_TRUE(frame.closed());
    EXPECT_EQ(order_, "server client objects ");
    // A wait of 0 ms only asks for the present state, so the event must already be set when the
    // loop returns.
    EXPECT_EQ(WaitForSingleObject(ApplicationShutdownEvent().Handle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(err.find("Are you sure"), std::string::npos) << "a forced close asks nothing";
    const std::vector<std::string> lines = Lines(frame.Pane());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Record Pump is now off line.");
    EXPECT_FALSE(frame.Attached());
}

TEST_F(Frame, TheCloseBoxAsksFirst)
{
    PumpHostFrame frame(Recording());
    frame.Pane().setTerminal([](std::string_view) {}, false);
    // Passing false requests an ordinary close, the kind that asks for confirmation. The question
    // is read back from standard error.
    ASSERT_TRUE(frame.postClose(false));
    std::string err;
    {
        testing::StderrCapture capture;
        zMessageLoop();
        err = capture.Text();
    }
    // The stand-in answers with the default button, Yes.
    EXPECT_NE(err.find("Exit\nAre you sure you want to shutdown the Record Pump?"), std::string::npos) << err;
    EXPECT_EQ(order_, "server client objects ");
}

TEST_F(Frame, TheDiagnosticsCommandDetachesThePaneAndShowsItsHeader)
{
    RegisterSuiteComponents();
    TestInstallation installation(TestInstallation::Document("<product notice=\"(c) QEL\">KYR</product>"));
    PumpHostFrame frame(Recording());
    frame.Pane().setTerminal([](std::string_view) {}, false);
    frame.AttachTextPane();
    // Both commands are queued before the loop starts and are handled in that order: the header is
    // written first, then the exit ends the loop.
    frame.postCommand(PumpHostFrame::kDiagnostics);
    frame.postCommand(PumpHostFrame::kExit);
    zMessageLoop();
    EXPECT_FALSE(frame.menuItemChecked(PumpHostFrame::kDiagnostics));
    const std::vector<std::string> lines = Lines(frame.Pane());
    // Guards the range below, as begin() + 6 is undefined for a shorter list. Lines written by the
    // close follow the header, so only the first six are compared.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"Record Pump", "", "KYR 1.0.0", " Build: 1", "", "(c) QEL"}));
}

TEST_F(Frame, TheDiagnosticConsoleIsProbeviewFromTheProgramFolderWithAnArgumentVector)
{
    RegisterSuiteComponents();
    testing::NetworkFixture network(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES);
    // The port is found through the node's name, so both names must match a node of the fixture's
    // network. They are global and are emptied again at the end.
    SetServerNodeName("RECORDPUMP.LOCAL");
    SetDebugNodeName("RECORDPUMP.LOCAL");
    PumpHostFrame frame(Recording());
    std::vector<std::string> started;
    Capture(frame, started);
    EXPECT_TRUE(frame.StartDiagnosticConsole());
    ASSERT_EQ(started.size(), 4u);
    // "/probeview" has ten characters. Only the end of the path is compared, because the folder
    // depends on where the program lies.
    EXPECT_EQ(started[0].substr(started[0].size() - 10), "/probeview");
    // Software node 12 on the fixture's port base.
    ISystemInformationPtr information(kSystemInformationProgId);
    ASSERT_TRUE(information);
    // The expected port is the base plus the software node's number; a base of 5000 would give
    // 5012.
    const std::string port = std::to_string(information->GetDiagnosticPortBase() + 12);
    EXPECT_EQ(std::vector<std::string>(started.begin() + 1, started.end()),
              (std::vector<std::string>{"-n", "RECORDPUMP.LOCAL Diagnostic Console", port}));
    SetServerNodeName("");
    SetDebugNodeName("");
}

// The debug node cannot be resolved to a port, so the start is given up before the spawner is
// called. That leaves the list empty, with false and a message on standard output as the only
// signs of the failure.
TEST_F(Frame, TheDiagnosticConsoleIsProbeviewWithAnArgumentVectorAndItsFailureIsSaid)
{
    SetServerNodeName("site1");
    SetDebugNodeName("no such node");
    PumpHostFrame frame(Recording());
    std::vector<std::string> started;
    Capture(frame, started);
    // The node is no software node: nothing starts.
    testing::StdoutCapture capture;
    EXPECT_FALSE(frame.StartDiagnosticConsole());
    std::cout.flush();
    EXPECT_TRUE(started.empty());
    EXPECT_NE(capture.Text().find("Unable to run probeview"), std::string::npos);
    SetServerNodeName("");
    SetDebugNodeName("");
}

TEST_F(Frame, TheTerminationAsksTheFrameToCloseAndWaitsForItsCloseBeforeItSaysItFailed)
{
    testing::ManualClock clock;
    ApplicationShutdownEvent().Reset();
    PumpHostFrame frame(Recording());
    frame.Pane().setTerminal([](std::string_view) {}, false);
    // TerminateSteps receives no frame as an argument, so the global is set before the thread
    // starts.
    g_Frame = &frame;
    std::string out;
    {
        testing::StdoutCapture capture;
        // Needs a second thread, because TerminateSteps waits for a close that only this thread's
        // message loop can carry out. Called here directly, it would block the very loop it is
        // waiting for.
        std::thread terminating([] { TerminateSteps("Abnormal termination"); });
        // The close comes on the frame's thread; then the handler gives it 60 s more.
        EXPECT_TRUE(testing::WaitUntilBlocked(ApplicationShutdownEvent().Handle()));
        zMessageLoop();
        EXPECT_TRUE(testing::WaitUntilSleeping());
        // One millisecond short of the 60 s, the handler must still be asleep; the next
        // millisecond completes 60000 and lets it finish. The manual clock makes both steps exact
        // and costs no real time.
        clock.Advance(59999);
        EXPECT_EQ(testing::SleepingThreads(), 1u);
        clock.Advance(1);
        terminating.join();
        std::cout.flush();
        out = capture.Text();
    }
    // Cleared while the frame still exists, so the global never points to a destroyed object.
    g_Frame = nullptr;
    EXPECT_EQ(order_, "server client objects ");
    const size_t abnormal = out.find("\nAbnormal termination");
    const size_t failed = out.find("\nAttempt to terminate gracefully failed");
    EXPECT_NE(abnormal, std::string::npos) << out;
    EXPECT_NE(failed, std::string::npos) << out;
    EXPECT_LT(abnormal, failed);
}

// ---- LogStatus

TEST(LogStatus, TheIdsAreAnArrayOfFourByteIntegersInTheSetsOrder)
{
    // The ids come out in ascending order whatever order they were given in: {7, 0, 3} is read
    // back as 0, 3, 7.
    VARIANT ids;
    VariantInit(&ids);
    ASSERT_EQ(PortIdsVariant({7, 0, 3}, &ids), S_OK);
    ASSERT_EQ(ids.vt, VT_ARRAY | VT_I4);
    LONG upper = -1;
    ASSERT_EQ(SafeArrayGetUBound(ids.parray, 1, &upper), S_OK);
    // Indexes start at 0, so an upper bound of 2 means three elements.
    ASSERT_EQ(upper, 2);
    std::vector<LONG> values;
    for (LONG i = 0; i <= upper; ++i) {
        LONG value = -1;
        SafeArrayGetElement(ids.parray, &i, &value);
        values.push_back(value);
    }
    EXPECT_EQ(values, (std::vector<LONG>{0, 3, 7}));
    // Frees the array and sets the variant back to empty, so that the same variable can take the
    // next result without a leak.
    VariantClear(&ids);

    // An empty set still gives an array, not an empty variant. Its upper bound of -1 lets a
    // caller's loop from 0 run zero times.
    ASSERT_EQ(PortIdsVariant({}, &ids), S_OK);
    EXPECT_EQ(ids.vt, VT_ARRAY | VT_I4);
    ASSERT_EQ(SafeArrayGetUBound(ids.parray, 1, &upper), S_OK);
    EXPECT_EQ(upper, -1);
    VariantClear(&ids);

    EXPECT_EQ(PortIdsVariant({1}, nullptr), E_POINTER);
    EXPECT_EQ(CLogStatus().GetIds(nullptr), E_POINTER);
}

// ---- the monikers

TEST(Monikers, TheNodesMonikerIsRegisteredUntilRevokedAndASecondRegistrationIsWarned)
{
    RegisterSuiteComponents();
    // Two modules act as two servers started for the same node. The second one finds the first
    // one's entry, writes both warnings and does not count as registered.
    CServiceModule first;
    first.SetServiceMode(false);
    CServiceModule second;
    second.SetServiceMode(false);
    std::string out;
    {
        testing::StdoutCapture capture;
        first.RegisterMonikers("site1");
        second.RegisterMonikers("site1");
        out = capture.Text();
    }
    EXPECT_TRUE(first.MonikersRegistered());
    EXPECT_FALSE(second.MonikersRegistered());
    EXPECT_NE(out.find("Got qelitem:site1 from the ROT before registration, consider rebooting"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ROT already contained qelitem:site1"), std::string::npos) << out;

    IBindCtx* context = nullptr;
    ASSERT_EQ(CreateBindCtx(0, &context), S_OK);
    IMoniker* moniker = nullptr;
    ULONG eaten = 0;
    // The lookup uses a moniker parsed afresh from the display name, as a client would do, so it
    // succeeds only if this equals the registered one.
    ASSERT_EQ(MkParseDisplayName(context, "qelitem:site1", &eaten, &moniker), S_OK);
    IRunningObjectTable* table = nullptr;
    ASSERT_EQ(GetRunningObjectTable(0, &table), S_OK);
    EXPECT_EQ(table->IsRunning(moniker), S_OK);
    first.RevokeMonikers();
    EXPECT_FALSE(first.MonikersRegistered());
    // IsRunning answers S_FALSE once no entry is left. As only the first module has revoked, this
    // also shows that the second left no registration of its own.
    EXPECT_EQ(table->IsRunning(moniker), S_FALSE);
    // These are raw interface pointers, so each reference obtained above is given back by hand.
    table->Release();
    moniker->Release();
    context->Release();
}

// ---- the debug file and the server's group

TEST(ServerDiagnostics, TheGroupHasItsFourInformationOptionsAndTheDebugFileIsNamedAfterTheNode)
{
    RegisterSuiteComponents();
    TestInstallation installation("");
    const std::string file(DebugFileName("site1").View());
    const std::string tail = "/recordpump.site1.dbg";
    // Makes sure that a folder stands in front of the name and that the subtraction in the next
    // line cannot wrap below zero.
    ASSERT_GT(file.size(), tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);

    std::ostringstream process;
    WriteProcessInformation(process, 1234);
    // The id is given in decimal and hexadecimal: 1234 is 4 * 256 + 13 * 16 + 2, hence 0x4d2.
    EXPECT_EQ(process.str(), "\nprocessID: 1234 (0x4d2)");

    QODiagnosticExt& group = CreateServerDiagnostics("");
    EXPECT_EQ(&group, ServerDiagnostics());
    // diag is looked up along with the four information options.
    for (const char* option : {"diag", "memory", "node", "processID", "version"}) {
        EXPECT_NE(group.FindOption(option), nullptr) << option;
    }
    // The addresses are compared because a second call, even with a different argument, must
    // return the existing group.
    EXPECT_EQ(&CreateServerDiagnostics("loc"), &group) << "made once";
}

} // namespace
