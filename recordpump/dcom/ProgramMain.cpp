/*
 * Takes the process from its command line to its exit code. ProgramMain deals with service
 * switches, then with usage, and then lets the registry decide between service and interactive
 * mode. Start reaches Run either through the service dispatcher and ServiceMain or directly. Run
 * waits for the resources, initialises the runtime and calls the server body. Stop requests arrive
 * as WM_QUIT on the thread recorded in mainThreadId_, and the result is kept in
 * status_.dwWin32ExitCode.
 */
#include <com.h>

#include <iostream>
#include <string>

#include "ResourceWait.h"
#include "ServerMain.h"
#include "ServiceModule.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/SystemLogErrorStream.h"

namespace
{

std::string CommandLineText()
{
    const char* line = GetCommandLineA();
    if (line == nullptr) {
        return {};
    }
    // The program's own word is no part of the switches' text.
    int count = 0;
    LPSTR* words = CommandLineToArgvA(line, &count);
    std::string text;
    // Starts at 1 to skip the program and joins the rest with single spaces, so "pump -x   A1"
    // becomes "-x A1".
    for (int i = 1; words != nullptr && i < count; ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        text += words[i];
    }
    if (words != nullptr) {
        LocalFree(words);
    }
    return text;
}

// The whole-process failures of the run step: to the event log and the system log.
void ReportRunFailure(const char* text)
{
    _Module.LogEvent(EVENTLOG_WARNING_TYPE, "Record Pump stopped: %s", text);
    WriteSystemLog(LogPriority::Critical, QOString(_Module.NodeName().c_str()), LogEventCode::Common,
                   SLMessage("Record Pump stopped: %s", text), QOString("RECORDPUMP"), QOString());
}

// Interactively, a stop request while the run step waits for the databases ends the
// wait as a service stop does.
BOOL StopWaiting(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_BREAK_EVENT) {
        PostThreadMessageA(_Module.MainThreadId(), WM_QUIT, 0, 0);
    }
    // TRUE marks the event as handled; otherwise the default handler would end the process before
    // the wait could return.
    return TRUE;
}

// Ties the console handler to a scope, so it is removed even when the wait throws. Copying is
// disabled because a copy would remove the handler a second time.
struct WaitStopper
{
    explicit WaitStopper(bool on) : on_(on)
    {
        if (on_) {
            SetConsoleCtrlHandler(&StopWaiting, TRUE);
        }
    }
    ~WaitStopper()
    {
        if (on_) {
            SetConsoleCtrlHandler(&StopWaiting, FALSE);
        }
    }
    WaitStopper(const WaitStopper&) = delete;
    WaitStopper& operator=(const WaitStopper&) = delete;
    bool on_;
};

} // namespace

void CServiceModule::Start()
{
    if (serviceMode_) {
        const SERVICE_TABLE_ENTRYA table[] = {{serviceName_.data(), &CServiceModule::ServiceMain}, {nullptr, nullptr}};
        // Blocks until the service has stopped. It fails when the process was not launched by the
        // service manager, and clearing the flag then sends a registered program down the
        // interactive path below.
        if (!StartServiceCtrlDispatcherA(table)) {
            serviceMode_ = false;
        }
    }
    if (!serviceMode_) {
        Run();
    }
}

void CServiceModule::ServiceMain(DWORD argumentCount, LPSTR* arguments)
{
    (void)argumentCount;
    (void)arguments;
    CServiceModule& module = _Module;
    module.status_.dwCurrentState = SERVICE_START_PENDING;
    // Must come before the first status report, because SetServiceStatus sends nothing while the
    // handle is null.
    module.statusHandle_ = RegisterServiceCtrlHandlerA(module.serviceName_.c_str(), &CServiceModule::Handler);
    if (module.statusHandle_ == nullptr) {
        module.LogEvent(EVENTLOG_INFORMATION_TYPE, "Handler not installed");
        return;
    }
    module.SetServiceStatus(SERVICE_START_PENDING);
    module.status_.dwWin32ExitCode = 0;
    module.status_.dwCheckPoint = 0;
    module.status_.dwWaitHint = 0;
    g_MessageBox = InterceptMessageBox;
    // What went wrong reaches the service manager's journal too.
    SystemLogErrorStream = &std::cerr;
    module.Run();
    // Reported only after Run has returned, so the exit code that Run stored goes out with this
    // status.
    module.SetServiceStatus(SERVICE_STOPPED);
    module.LogEvent(EVENTLOG_INFORMATION_TYPE, "Service stopped");
}

void CServiceModule::Handler(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        _Module.OnStop();
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
        break;
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PARAMCHANGE:
        _Module.OnStop();
        _Module.LogEvent(EVENTLOG_INFORMATION_TYPE, "Service received system shutdown notification");
        break;
    default:
        _Module.LogEvent(EVENTLOG_WARNING_TYPE, "Bad service request");
        break;
    }
}

void CServiceModule::OnStop()
{
    SetServiceStatus(SERVICE_STOP_PENDING);
    // The control handler runs on a different thread from Run, so it only posts the request.
    // mainThreadId_ is the thread that executes Run, which in service mode is not the process's
    // first thread.
    PostThreadMessageA(mainThreadId_, WM_QUIT, 0, 0);
}

void CServiceModule::SetServiceStatus(DWORD state)
{
    status_.dwCurrentState = state;
    if (statusHandle_ != nullptr) {
        ::SetServiceStatus(statusHandle_, &status_);
    }
}

void CServiceModule::Run()
{
    Sleep(0);
    mainThreadId_ = GetCurrentThreadId();
    // The thread's queue exists from here on: a stop that comes before anything waited
    // on it is not lost.
    MSG message{};
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (serviceMode_) {
        // Reported before the wait for resources, so a long wait does not hold the service in the
        // start-pending state.
        SetServiceStatus(SERVICE_RUNNING);
    }
    try {
        bool reached = false;
        {
            // Only interactive runs need this; a service gets its stop through Handler. The inner
            // block ends the handler's life with the wait, before the server body runs.
            const WaitStopper stopper(!serviceMode_);
            reached = WaitForResources(
                [this](const std::string& missing) { LogEvent(EVENTLOG_WARNING_TYPE, "%s", missing.c_str()); });
        }
        // A wait that ends without the resources skips the runtime and the server body and leaves
        // the exit code as it was.
        if (reached) {
            InitializeRuntime();
            if (serverBody_ != nullptr) {
                status_.dwWin32ExitCode = static_cast<DWORD>(
                    serverBody_(serviceMode_, &CServiceModule::OnServerStarted));
            }
        }
    } catch (const _com_error& e) {
        ReportRunFailure(static_cast<const char*>(e.Description()));
        status_.dwWin32ExitCode = 1;
    } catch (const std::exception& e) {
        ReportRunFailure(e.what());
        status_.dwWin32ExitCode = 1;
    }
    // Follows a caught failure as well as a normal end, since the server body may have registered
    // the monikers before it threw.
    if (monikersRegistered_) {
        RevokeMonikers();
    }
}

int ProgramMain(ServerBody body)
{
    _Module.SetServerBody(body);
    _Module.Init();
    const std::string line = CommandLineText();
    const SwitchSearch found = FindServiceSwitch(line);
    // A service switch is a complete job of its own: its result becomes the exit code and no
    // server starts.
    if (found.which != ServiceSwitch::None) {
        return _Module.RunSwitch(found);
    }
    // The usage needs no installation: it is shown before anything waits for one.
    const ServerOptions options = ReadServerOptions(CommandLine());
    if (options.outcome != ServerOptions::Outcome::Run) {
        PrintUsage(options.outcome == ServerOptions::Outcome::ExtendedUsage);
        return 2;
    }
    _Module.SetServiceName(found.node.empty() ? nullptr : found.node.c_str(), nullptr);
    HKEY key = nullptr;
    const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + _Module.ServiceName();
    // The mere existence of the service's key selects service mode; no value is read from it.
    // Start may still fall back to interactive mode.
    const bool registered = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (registered) {
        RegCloseKey(key);
    }
    _Module.SetServiceMode(registered);
    _Module.Start();
    return static_cast<int>(_Module.ExitCode());
}
