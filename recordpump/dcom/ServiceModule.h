// The program's module: at once the service and the local COM server. This part
// registers and removes the program (application id, the class LogStatus, the
// service) and writes its events.
#pragma once

#include <string>

#include <suite.h>
#include <windows.h>
#include <winuser.h>

#include "ServiceSwitches.h"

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
    // printf-style, at most 4095 characters: an event-log record in service mode, else
    // a line on standard output. Outside texts go in as "%s" arguments.
    void LogEvent(WORD type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The exit code of a registration run (the switch was found).
    int RunSwitch(const SwitchSearch& found);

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
};

extern CServiceModule _Module;

int InterceptMessageBox(HWND window, LPCSTR text, LPCSTR caption, UINT type);
// "QELServiceRegistration.ServiceRegistrar"; a failure raises _com_error.
IServiceRegistrarPtr CreateServiceRegistrar();
