// The program's module: at once the service and the local COM server. This part
// registers and removes the program (application id, the class LogStatus, the
// service) and writes its events.
#pragma once

#include <string>

#include <suite.h>
#include <windows.h>
#include <winuser.h>

#include "ServiceSwitches.h"

// The server body: service mode and the started callback, which takes the node name.
using StartedCallback = void (*)(const char* node);
using ServerBody = int (*)(bool serviceMode, StartedCallback started);

// The process-wide message box: MessageBoxA, in service mode InterceptMessageBox.
using MessageBoxFunction = int (*)(HWND window, LPCSTR text, LPCSTR caption, UINT type);
extern MessageBoxFunction g_MessageBox;

class CServiceModule
{
public:
    static constexpr const char* kBaseName = "QELPumpHost";
    static constexpr const char* kApplicationId = "{6B1E2C3A-7D4F-4E21-9A5B-3C2D1E0F4A51}";
    static constexpr const char* kLogStatusClassId = "{6B1E2C3B-7D4F-4E21-9A5B-3C2D1E0F4A51}";
    static constexpr const char* kTypeLibraryId = "{6B1E2C3C-7D4F-4E21-9A5B-3C2D1E0F4A51}";

    CServiceModule() { Init(); }

    void Init();
    // Either may be null; a node makes the service node-specific.
    void SetServiceName(const char* node, const char* parameters);
    // Negative: a COM failure; positive: the registry's error; 0 done.
    LONG RegisterServer(bool isService, const char* node, const char* parameters);
    bool Install(const char* node);
    bool Uninstall();
    // Removes the application id's entries and the class registrations.
    LONG UnregisterServer();
    // printf-style, at most 4095 characters: an event-log record in service mode (a
    // warning or error also as a line on standard error), else a line on standard
    // output. Outside texts go in as "%s" arguments.
    void LogEvent(WORD type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The exit code of a registration run (the switch was found).
    int RunSwitch(const SwitchSearch& found);

    // The body Run calls.
    void SetServerBody(ServerBody body) { serverBody_ = body; }
    // Under the service dispatcher when in service mode and it connects, else Run here.
    void Start();
    static void ServiceMain(DWORD argumentCount, LPSTR* arguments);
    static void Handler(DWORD control);
    void OnStop();
    void SetServiceStatus(DWORD state);
    // The resource wait, the runtime initialiser, the body, then the monikers taken
    // back; a failure on the way is written and gives a non-zero exit code.
    void Run();
    DWORD MainThreadId() const { return mainThreadId_; }
    DWORD ExitCode() const { return status_.dwWin32ExitCode; }
    DWORD State() const { return status_.dwCurrentState; }

    // The body's started callback: the moniker, then "Service started".
    static void OnServerStarted(const char* node);
    void RegisterMonikers(const char* node);
    void RevokeMonikers();
    bool MonikersRegistered() const { return monikersRegistered_; }

    const std::string& ServiceName() const { return serviceName_; }
    const std::string& DisplayName() const { return displayName_; }
    const std::string& Parameters() const { return parameters_; }
    const std::string& NodeName() const { return nodeName_; }
    bool ServiceMode() const { return serviceMode_; }
    void SetServiceMode(bool on) { serviceMode_ = on; }
    // "<program>" and the parameters; the uninstall command.
    std::string ImagePath() const;
    std::string UninstallCommand(const char* node) const;

private:
    std::string serviceName_;
    std::string displayName_;
    std::string parameters_;
    std::string nodeName_;
    bool serviceMode_ = true;
    SERVICE_STATUS status_{};
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    DWORD mainThreadId_ = 0;
    ServerBody serverBody_ = nullptr;
    bool monikersRegistered_ = false;
    IUnknownPtr activator_;
    IMoniker* moniker_ = nullptr;
    DWORD cookie_ = 0;
    // Held while the moniker is registered: another process's registration of the same
    // node shows through it.
    HANDLE monikerEvent_ = nullptr;
};

extern CServiceModule _Module;

// The registration switches or the run; the process's exit code.
int ProgramMain(ServerBody body);

int InterceptMessageBox(HWND window, LPCSTR text, LPCSTR caption, UINT type);
// "QELServiceRegistration.ServiceRegistrar"; a failure raises _com_error.
IServiceRegistrarPtr CreateServiceRegistrar();
