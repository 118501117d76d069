/*
 * Runs the server from its command line to its exit code. ServerMain wraps RunBody, which reads
 * the options, settles the node name, chooses where output goes, runs the initialisation and then
 * starts the subsystems and the message loop. The code is 2 when the options do not ask for a run,
 * 1 after a failed start-up or a caught exception, and 0 after a normal stop. Stop events and the
 * termination steps reach the frame through g_Frame; with no frame, a stop event ends the message
 * loop itself.
 */
#include "ServerMain.h"

#include <serviceunit.h>

#include <zwindow.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>

#include "DebugLog.h"
#include "PumpHostFrame.h"
#include "Startup.h"
#include "network/NetUser.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/coordinators/CoordinatorHooks.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/node/DataSource.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "tools/utils/CommandLine.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace
{

std::string DefaultNodeText()
{
    try {
        IProductInformationPtr information;
        if (SUCCEEDED(information.CreateInstance(CLSID_ProductInformation)) && information) {
            return static_cast<const char*>(information->GetDefaultNode());
        }
    } catch (const _com_error&) {
        // Without the product component there is no default node.
    }
    return {};
}

// The newline comes first, so the text stays an unfinished line; the flush is what makes a pane
// show it.
void Progress(const char* text)
{
    std::cout << "\n" << text << std::flush;
}

// The lines the pane has not shown yet, when no message loop follows.
void ShowPendingLines()
{
    // The flush posts the unfinished line to the pane as a message, so it must come before the
    // loop that dispatches.
    std::cout.flush();
    MSG message{};
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message != WM_QUIT) {
            DispatchMessageA(&message);
        }
    }
}

// Without a frame a stop request ends the message loop directly.
DWORD g_mainThread = 0;

BOOL StopWithoutFrame(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_BREAK_EVENT) {
        if (PumpHostFrame* frame = g_Frame.load()) {
            frame->postClose(true);
        } else {
            // Posted to the main thread by its id, because a console handler runs on a thread of
            // its own and a quit posted there would not reach the message loop.
            PostThreadMessageA(g_mainThread, WM_QUIT, 0, 0);
        }
    }
    return TRUE;
}

int RunBody(bool serviceMode, StartedCallback started)
{
    const ServerOptions options = ReadServerOptions(CommandLine());
    if (options.outcome != ServerOptions::Outcome::Run) {
        PrintUsage(options.outcome == ServerOptions::Outcome::ExtendedUsage);
        return 2;
    }
    SetServerNodeName(ChooseNodeName(options).c_str());
    ApplyServerOptions(options);
    // The environment is settled before any thread can read it.
    RaiseReceiveQueue();

    // std::cout and std::cerr go on using these files' buffers after this function returns, so the
    // files must outlive it.
    static Redirected redirected;
    redirected = OpenRedirections(options.redirections);
    std::unique_ptr<PumpHostFrame> frame;
    std::unique_ptr<std::ostream> console;
    std::string diagnosticsMode = options.diagnosticsMode;
    // A redirection wins over the console option: it gets a frame whose pane stays unattached, as
    // the output goes to the file. The console has no frame, and the plain case shows its output
    // in the pane. A service gets none of these.
    if (!serviceMode) {
        if (redirected.any) {
            frame = std::make_unique<PumpHostFrame>();
        } else if (options.console) {
            console.reset(PumpHostFrame::OpenConsole());
            std::cout.rdbuf(console->rdbuf());
        } else {
            frame = std::make_unique<PumpHostFrame>();
            frame->AttachTextPane();
        }
        g_Frame = frame.get();
        diagnosticsMode = ChooseDiagnosticsMode(diagnosticsMode);
        // The handler posts to this thread id, so it is set before the handler is registered.
        g_mainThread = GetCurrentThreadId();
        SetConsoleCtrlHandler(&StopWithoutFrame, TRUE);
    }
    std::set_terminate(&TerminateHandler);
    std::cout << BannerText() << std::endl;
    // The file is read once: what it holds in vain is said now, not guessed at later.
    for (const std::string& warning : Win32Platform::InstallationWarnings()) {
        Progress(warning.c_str());
        WriteSystemLog(LogPriority::Warning, ServerNodeName(), LogEventCode::Common, SLMessage("%s", warning.c_str()),
                       QOString("RECORDPUMP"), QOString());
    }

    // A name the server cannot run under is refused before anything registers it.
    std::string failure = NodeNameProblem(std::string(ServerNodeName().View()));
    NodeManager::Reference own;
    bool done = false;
    if (failure.empty()) {
        // What the start-up and the first threads look up: the hooks of the
        // coordinators and of the diagnostics, and the own node's manager.
        InstallCoordinatorHooks();
        InstallDiagnosticsHooks();
        SystemLogFailuresToStandardError = true;
        own = NodeManager::FindLocal(ServerNodeName());
        // Called once the name is accepted and the hooks are in, but before the initialisation,
        // which may still fail.
        if (started != nullptr) {
            started(ServerNodeName().Data());
        }
        done = RunInitializationDialog(serviceMode, options.treeFolder.c_str(), options.treeFile.c_str(),
                                       diagnosticsMode.c_str(), &failure);
    } else {
        WriteSystemLog(LogPriority::Error, ServerNodeName(), LogEventCode::Common, SLMessage("%s", failure.c_str()),
                       QOString("Unknown"), QOString());
    }
    int exitCode = 0;
    if (done) {
        if (frame) {
            frame->setTitle(ServerNodeName().Data());
            if (options.diagnosticConsole) {
                frame->StartDiagnosticConsole();
            }
            frame->show();
        }
        own = NodeManager::FindLocal(ServerNodeName());
        StartKyrSubsystemThread();
        StartClientSubsystem();
        RH_ServerSubsystemThread::Start();
        // Under its unit the service is ready now that its start-up is done.
        Win32Platform::ReportServiceReady();
        // Returns when the server is to stop, so everything that must run has to be started above.
        zMessageLoop();
        // The frame's close has said it; a service or console stop ends the loop alone.
        if (!frame) {
            GoOffLine(ServerStops());
        }
    } else {
        WriteSystemLog(LogPriority::Diagnostic, ServerNodeName(), LogEventCode::Common,
                       SLMessage(serviceMode ? "Startup aborted" : "Startup aborted by user"), QOString("RECORDPUMP"),
                       QOString());
        // Why, before the end that does not say it.
        if (!failure.empty()) {
            Progress(failure.c_str());
        }
        Progress(serviceMode ? "Startup aborted" : "Startup aborted by user");
        std::cout << std::endl;
        // A service's progress log may go nowhere: its manager's journal keeps this.
        if (serviceMode) {
            std::cerr << (failure.empty() ? std::string() : failure + " ") << "Startup aborted" << std::endl;
        }
        ShowPendingLines();
        exitCode = 1;
    }
    own.Reset();
    // The handler and g_Frame are taken back before the return destroys the local frame; a later
    // stop event would otherwise use a dangling pointer.
    if (!serviceMode) {
        SetConsoleCtrlHandler(&StopWithoutFrame, FALSE);
    }
    g_Frame = nullptr;
    return exitCode;
}

} // namespace

// A mode given on the command line wins over the variable. Base 0 also accepts hexadecimal and
// octal: "1" and "0x10" select "loc", while "0" and "yes" both parse as 0 and change nothing.
std::string ChooseDiagnosticsMode(const std::string& given)
{
    const char* local = std::getenv("PUMPHOST_LOCAL_DIAGS");
    if (local != nullptr && std::strtol(local, nullptr, 0) != 0 && given.empty()) {
        return "loc";
    }
    return given;
}

// The option comes first, then the environment variable, then the default node; an empty option or
// variable counts as not given. Without a default node the result is "RECORDPUMP." alone, which
// RunBody still passes to NodeNameProblem.
std::string ChooseNodeName(const ServerOptions& options)
{
    if (options.nodeName && !options.nodeName->empty()) {
        return *options.nodeName;
    }
    const char* variable = std::getenv("QEL_PUMP_HOST_NODE");
    if (variable != nullptr && *variable != '\0') {
        return variable;
    }
    return "RECORDPUMP." + DefaultNodeText();
}

// Gives a complete message, or "" for a name that may be used. The length is tested when the first
// check finds nothing, so one problem is reported at a time.
std::string NodeNameProblem(const std::string& name)
{
    std::string problem = KyrNodeNameProblem(name);
    if (problem.empty() && name.size() > NetUser::kMaxNodeNameLength) {
        problem = "it is " + std::to_string(name.size()) + " characters long, and the communications server takes " +
                  std::to_string(NetUser::kMaxNodeNameLength) + " at most";
    }
    if (problem.empty()) {
        return {};
    }
    constexpr size_t kShown = 40;
    // A name of 45 characters is shown as its first 40 and "...". Control characters become '?',
    // so a line break in the name cannot split the message.
    std::string shown = name.substr(0, kShown);
    for (char& c : shown) {
        // Where char is signed, bytes from 0x80 up are negative and would be replaced too without
        // the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return "Invalid node name \"" + shown + (name.size() > kShown ? "...\"" : "\"") + ": " + problem + ".";
}

// Applies what was given and leaves the other settings as they are; the two switches are turned on
// here, never off.
void ApplyServerOptions(const ServerOptions& options)
{
    if (options.quickStart) {
        SetQuickStart(true);
    }
    if (options.forceDefaultDataSource) {
        SetForceDefaultDataSource(true);
    }
    if (options.defaultDataSource) {
        SetDefaultDataSourceName(options.defaultDataSource->c_str());
    }
    if (options.treeRequestLimit) {
        ClientTreeRequestLimit = static_cast<uint32_t>(*options.treeRequestLimit);
    }
}

Redirected OpenRedirections(const std::vector<ServerOptions::Redirection>& redirections)
{
    Redirected made;
    for (const ServerOptions::Redirection& redirection : redirections) {
        // No file: the terminal, where the stream already goes.
        if (redirection.file.empty()) {
            continue;
        }
        auto file = std::make_unique<std::ofstream>(redirection.file,
                                                    redirection.append ? std::ios::app : std::ios::trunc);
        std::ostream& stream = redirection.standardError ? std::cerr : std::cout;
        // A file that did not open leaves the stream without a buffer: its output is dropped and
        // does not fall back to the terminal. The stream is switched before the move below,
        // because a second redirection of the same stream destroys the earlier file there.
        stream.rdbuf(file->is_open() ? file->rdbuf() : nullptr);
        (redirection.standardError ? made.error : made.output) = std::move(file);
        // Set for a file that failed to open as well, so RunBody treats that output as redirected.
        made.any = true;
    }
    return made;
}

void PrintUsage(bool extended)
{
    g_MessageBox(nullptr, UsageText(extended).c_str(), "Record Pump - Startup Options",
                 MB_SETFOREGROUND | MB_SERVICE_NOTIFICATION);
}

void TerminateSteps(const char* text)
{
    std::cout << "\n" << text << std::flush;
    WriteSystemLog(LogPriority::Critical, ServerNodeName(), LogEventCode::Common, SLMessage("%s", text),
                   QOString("RECORDPUMP"), QOString());
    if (PumpHostFrame* frame = g_Frame.load()) {
        frame->postClose(true);
    }
    // Up to 30 seconds for the stop to set the event, then 60 more for the process to end while
    // this thread sleeps. Getting past this, by the timeout or after the sleep, counts as a failed
    // stop.
    if (WaitForSingleObject(ApplicationShutdownEvent().Handle(), 30000) == WAIT_OBJECT_0) {
        Sleep(60000);
    }
    const char* failed = "Attempt to terminate gracefully failed";
    std::cout << "\n" << failed << std::flush;
    WriteSystemLog(LogPriority::Warning, ServerNodeName(), LogEventCode::Common, SLMessage("%s", failed),
                   QOString("RECORDPUMP"), QOString());
}

// A terminate handler must not return, so the process is aborted when the orderly stop has not
// ended it.
void TerminateHandler()
{
    TerminateSteps("Abnormal termination");
    std::abort();
}

// No exception leaves this function: a QOXmsg is shown with its text, anything else with a fixed
// message, and both give exit code 1.
int ServerMain(bool serviceMode, StartedCallback started)
{
    try {
        return RunBody(serviceMode, started);
    } catch (const QOXmsg& failure) {
        // The last progress lines are dispatched first, since the message box holds this thread
        // until it is answered.
        ShowPendingLines();
        const std::string text = "Caught " + std::string(failure.Text().Data()) + "\n\nShutting down";
        g_MessageBox(nullptr, text.c_str(), "Record Pump", MB_SETFOREGROUND);
    } catch (...) {
        ShowPendingLines();
        g_MessageBox(nullptr, "Caught unknown exception\n\nShutting down", "Record Pump", MB_SETFOREGROUND);
    }
    g_Frame = nullptr;
    return 1;
}
