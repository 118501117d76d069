/*
 * Registers the program with the registry and the service manager, removes it again, and writes
 * its events. RunSwitch drives a registration run: it takes the switch that was found, fixes the
 * names through SetServiceName, and then goes through the application id, the service and the
 * class entries in turn. Install and Uninstall work on the service name held in the module, so the
 * name has to be set before either is called. Registry steps pass on the first error status, while
 * COM failures travel as _com_error up to RunSwitch, which turns both into an exit code.
 */
#include "ServiceModule.h"

#include <serviceunit.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "ResourceWait.h"
#include "ServerMain.h"

// Messages go through this pointer instead of calling MessageBoxA directly, so that a service,
// which has nobody to press a button, can have them written to its log.
MessageBoxFunction g_MessageBox = MessageBoxA;
// Its constructor runs before kAppIdKey further down is built, so Init must not come to depend on
// that string; kBaseName is a compile-time constant and can be used.
CServiceModule _Module;

namespace
{

constexpr const char* kDescription = "Provides power monitoring system historical data storage and retrieval";

std::string ProgramFile()
{
    char path[4096] = {};
    // A path that does not fit makes the call return the full buffer size, so n equal to 4096
    // means a cut-off name and is treated like a failure: the result is empty.
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

// The program a unit runs: the installation's own entry under bin/ when it has one,
// else this program where it lies.
std::string InstalledProgram()
{
    const std::string program = ProgramFile();
    std::error_code ec;
    const std::filesystem::path entry = std::filesystem::path(Win32Platform::InstallationDirectory()) / "bin" /
                                        std::filesystem::path(program).filename();
    // The path must be absolute because a service does not start in the directory of this run. The
    // error_code form of exists makes an unreadable directory count as "not there" instead of
    // throwing.
    if (!program.empty() && entry.is_absolute() && std::filesystem::exists(entry, ec)) {
        return entry.lexically_normal().string();
    }
    return program;
}

// What a registration run tells the administrator, on the terminal it runs in.
void Say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Exit codes keep their low byte only: a failure must not come out as 0.
int ExitCodeOf(LONG status)
{
    // For example, 256 has a low byte of 0 and becomes 1, while 5 stays 5 and 0 stays 0.
    return status != 0 && (status & 0xFF) == 0 ? 1 : static_cast<int>(status);
}

LONG SetText(HKEY key, const char* name, const std::string& text)
{
    // The size of a REG_SZ value includes its closing null, hence the 1 added.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

// A key below HKCR with its default value and further values.
LONG WriteKey(const std::string& path, const char* defaultValue,
              const std::vector<std::pair<const char*, std::string>>& values = {})
{
    HKEY key = nullptr;
    // This opens the key when it exists and creates it otherwise, so registering again overwrites
    // values in place.
    LONG status = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // A null default value creates the key and leaves its default alone, which is different from
    // writing an empty text. After the first failure the remaining values are skipped, but the key
    // is still closed below.
    if (defaultValue != nullptr) {
        status = SetText(key, nullptr, defaultValue);
    }
    for (const auto& [name, text] : values) {
        if (status == ERROR_SUCCESS) {
            status = SetText(key, name, text);
        }
    }
    RegCloseKey(key);
    return status;
}

// A missing tree counts as removed, so a removal can be repeated or run after a partial
// registration.
LONG RemoveTree(const std::string& path)
{
    const LONG status = RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
    return status == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : status;
}

const std::string kAppIdKey = std::string("AppID\\") + CServiceModule::kApplicationId;

// The application id's entries; the AppID key itself stays on removal.
LONG ApplyApplicationId()
{
    const LONG status = WriteKey(kAppIdKey, CServiceModule::kBaseName);
    return status != ERROR_SUCCESS
               ? status
               : WriteKey("AppID\\recordpump.EXE", nullptr, {{"AppID", std::string(CServiceModule::kApplicationId)}});
}

LONG RemoveApplicationId()
{
    const LONG status = RemoveTree(kAppIdKey);
    return status != ERROR_SUCCESS ? status : RemoveTree("AppID\\recordpump.EXE");
}

// The class key is cleared first, so that subkeys left by an earlier registration do not survive.
// The rows hold bare pointers into clsid, which therefore has to outlive the loop. The versioned
// and the plain name both lead to the class id, and the class id leads back to both.
LONG ApplyClassScript()
{
    const std::string clsid = CServiceModule::kLogStatusClassId;
    const std::string classKey = "CLSID\\" + clsid;
    LONG status = RemoveTree(classKey);
    for (const auto& write : std::vector<std::pair<std::string, std::pair<const char*, std::string>>>{
             {"QELPumpHost.LogStatus.1", {"LogStatus Class", ""}},
             {"QELPumpHost.LogStatus.1\\CLSID", {clsid.c_str(), ""}},
             {"QELPumpHost.LogStatus", {"LogDiagnostics Class", ""}},
             {"QELPumpHost.LogStatus\\CLSID", {clsid.c_str(), ""}},
             {"QELPumpHost.LogStatus\\CurVer", {"QELPumpHost.LogStatus.1", ""}},
             {classKey, {"LogStatus Class", ""}},
             {classKey + "\\ProgID", {"QELPumpHost.LogStatus.1", ""}},
             {classKey + "\\VersionIndependentProgID", {"QELPumpHost.LogStatus", ""}},
             {classKey + "\\Programmable", {nullptr, ""}},
             {classKey + "\\TypeLib", {CServiceModule::kTypeLibraryId, ""}}}) {
        if (status == ERROR_SUCCESS) {
            status = WriteKey(write.first, write.second.first);
        }
    }
    return status;
}

LONG RemoveClassScript()
{
    LONG status = ERROR_SUCCESS;
    for (const std::string& path : {std::string("QELPumpHost.LogStatus.1"), std::string("QELPumpHost.LogStatus"),
                                    "CLSID\\" + std::string(CServiceModule::kLogStatusClassId)}) {
        if (status == ERROR_SUCCESS) {
            status = RemoveTree(path);
        }
    }
    return status;
}

// False also covers a service manager that cannot be reached or a service that may not be opened.
// Install then goes on to try creating the service, and Uninstall reports that there is nothing to
// do.
bool ServiceExists(const std::string& name)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return false;
    }
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG);
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return service != nullptr;
}

} // namespace

// The service name goes back to the bare base name here; SetServiceName does not do that when it
// gets no node. Service mode starts as true, so events go to the event log until the mode is
// switched off.
void CServiceModule::Init()
{
    parameters_.clear();
    nodeName_.clear();
    displayName_.clear();
    serviceMode_ = true;
    serviceName_ = kBaseName;
    status_ = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 7, 0, 0, 0, 0};
}

// With node "A1" the service name becomes "QELPumpHost_A1" and the display name ends in " -NA1",
// which lets services for several nodes exist side by side. Without a node the current service
// name stays as it is, and null parameters keep the earlier ones.
void CServiceModule::SetServiceName(const char* node, const char* parameters)
{
    displayName_ = ServiceDisplayName();
    if (node != nullptr && *node != '\0') {
        nodeName_ = node;
        serviceName_ = std::string(kBaseName) + "_" + node;
        displayName_ += " -N" + nodeName_;
    }
    if (parameters != nullptr) {
        parameters_ = parameters;
    }
}

// The quotes keep a program path with blanks in one piece when the command line is split.
std::string CServiceModule::ImagePath() const
{
    return "\"" + InstalledProgram() + "\" " + parameters_;
}

// The node is attached to -N in the form ParseSwitch reads, so running this command leads back to
// the same service name.
std::string CServiceModule::UninstallCommand(const char* node) const
{
    std::string command = "\"" + InstalledProgram() + "\" -UnregServer";
    if (node != nullptr && *node != '\0') {
        command += " -N" + std::string(node);
    }
    return command;
}

// A failure is thrown, not returned, so whoever calls this, directly or through Install and
// Uninstall, needs a handler such as the one in RunSwitch.
IServiceRegistrarPtr CreateServiceRegistrar()
{
    IServiceRegistrarPtr registrar;
    const HRESULT hr = registrar.CreateInstance(kServiceRegistrarProgId);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return registrar;
}

// The old service goes first because Install leaves an existing one untouched, and new parameters
// would then not reach it. The application id has to be written before its key is opened for the
// service values.
LONG CServiceModule::RegisterServer(bool isService, const char* node, const char* parameters)
{
    SetServiceName(node, parameters);
    Uninstall();
    LONG status = ApplyApplicationId();
    if (status != ERROR_SUCCESS) {
        return status;
    }
    CreateServiceRegistrar()->RegisterApplicationId(kApplicationId);
    HKEY appId = nullptr;
    status = RegOpenKeyExA(HKEY_CLASSES_ROOT, kAppIdKey.c_str(), 0, KEY_WRITE | KEY_READ, &appId);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // Removing the value first turns a former service registration back into a plain local server
    // when isService is false. The result is ignored because the value is often not there.
    RegDeleteValueA(appId, "LocalService");
    if (isService) {
        status = SetText(appId, "LocalService", serviceName_);
        if (status == ERROR_SUCCESS) {
            status = SetText(appId, "ServiceParameters", "-Service");
        }
    }
    RegCloseKey(appId);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (isService && !Install(node)) {
        // This code is 1066, whose low byte is 42, so the failure stays visible in the exit code.
        return ERROR_SERVICE_SPECIFIC_ERROR;
    }
    status = ApplyClassScript();
    if (status != ERROR_SUCCESS) {
        // Here a registry error is raised and not returned: status 5 becomes 0x80070005, which
        // RunSwitch logs and passes on with the low byte 5.
        throw _com_error(HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
    }
    return ERROR_SUCCESS;
}

// An existing service counts as success and keeps its old command line. Otherwise the service is
// created to start automatically, entered with the registrar, and the administrator is told how to
// put the unit file in place.
bool CServiceModule::Install(const char* node)
{
    if (ServiceExists(serviceName_)) {
        return true;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        g_MessageBox(nullptr, "Couldn't open service manager", displayName_.c_str(), MB_OK);
        return false;
    }
    // The dependencies are a list of null-terminated names closed by an empty one; the literal's
    // own terminator supplies that last null.
    SC_HANDLE service = CreateServiceA(manager, serviceName_.c_str(), displayName_.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       ImagePath().c_str(), nullptr, nullptr, "RPCSS\0QELWirekeep\0", nullptr, nullptr);
    if (service == nullptr) {
        // The error is read before anything else, since later calls may replace it.
        const DWORD error = GetLastError();
        char text[128];
        std::snprintf(text, sizeof text, "Couldn't create service, last error returned 8%x",
                      static_cast<unsigned>(error));
        std::string shown = text;
        // The code alone tells an administrator nothing.
        if (const Win32Platform::ErrorInfo* info = Win32Platform::FindError(error)) {
            shown += std::string(" (") + info->name + ", error " + std::to_string(error) + ": " + info->message + ")";
        }
        const std::string problem = Win32Platform::LastServiceProblem();
        if (!problem.empty()) {
            shown += ": " + problem;
        }
        CloseServiceHandle(manager);
        g_MessageBox(nullptr, shown.c_str(), serviceName_.c_str(), MB_OK);
        return false;
    }
    CreateServiceRegistrar()->RegisterService(serviceName_.c_str(), kBaseName, UninstallCommand(node).c_str());
    CreateServiceRegistrar()->SetServiceDescription(serviceName_.c_str(), kDescription);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    const std::string unit = Win32Platform::ServiceUnitPath(serviceName_);
    Say("Wrote the service unit " + unit + "\nInstall and start it with:\n  cp " + unit +
        " /etc/systemd/system/\n  systemctl daemon-reload\n  systemctl enable --now " + serviceName_);
    return true;
}

// A service that does not exist gives true, so a caller who wants to know whether something was
// really removed has to ask ServiceExists beforehand.
bool CServiceModule::Uninstall()
{
    if (!ServiceExists(serviceName_)) {
        return true;
    }
    const std::string caption = ServiceDisplayName();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        g_MessageBox(nullptr, "Couldn't open service manager", caption.c_str(), MB_OK);
        return false;
    }
    SC_HANDLE service = OpenServiceA(manager, serviceName_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        g_MessageBox(nullptr, "Couldn't open service", caption.c_str(), MB_OK);
        return false;
    }
    SERVICE_STATUS status{};
    // The stop may fail simply because the service is not running, so its result does not hold up
    // the deletion.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    const bool deleted = DeleteService(service) != FALSE;
    CreateServiceRegistrar()->RemoveService(serviceName_.c_str());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!deleted) {
        g_MessageBox(nullptr, "Service could not be deleted", caption.c_str(), MB_OK);
    }
    return deleted;
}

// The service itself is left alone here; RunSwitch takes the same two registry steps with
// Uninstall between them.
LONG CServiceModule::UnregisterServer()
{
    const LONG status = RemoveApplicationId();
    return status != ERROR_SUCCESS ? status : RemoveClassScript();
}

void CServiceModule::LogEvent(WORD type, const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to fit the buffer and still ends in a null. The finished text is later
    // printed through "%s", so percent signs in it are not read as formats again.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (serviceMode_) {
        HANDLE source = RegisterEventSourceA(nullptr, serviceName_.c_str());
        if (source != nullptr) {
            LPCSTR strings[] = {text};
            ReportEventA(source, type, 0, 1000, nullptr, 1, 0, strings, nullptr);
            DeregisterEventSource(source);
        }
        // The event log may be nowhere to be read (no /dev/log): the service manager's
        // journal keeps the standard error of its service.
        if (type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE) {
            std::fprintf(stderr, "%s\n", text);
            std::fflush(stderr);
        }
    } else {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
}

int CServiceModule::RunSwitch(const SwitchSearch& found)
{
    // Empty texts become null, which SetServiceName and UninstallCommand take as "not given".
    const char* node = found.node.empty() ? nullptr : found.node.c_str();
    const char* parameters = found.parameters.empty() ? nullptr : found.parameters.c_str();
    try {
        if (found.which == ServiceSwitch::UnregServer) {
            SetServiceName(node, parameters);
            LONG status = RemoveApplicationId();
            // This has to be asked after SetServiceName and before Uninstall, whose true does not
            // tell a removed service from a missing one.
            const bool existed = ServiceExists(serviceName_);
            const bool removed = Uninstall();
            if (existed && removed) {
                Say("Removed the service unit " + Win32Platform::ServiceUnitPath(serviceName_) +
                    "\nWhere systemd has a copy, stop and remove it with:\n  systemctl disable --now " + serviceName_ +
                    "\n  rm /etc/systemd/system/" + serviceName_ + ".service\n  systemctl daemon-reload");
            } else if (!existed) {
                Say("There was no service unit " + Win32Platform::ServiceUnitPath(serviceName_) + " to remove");
            }
            // The service is removed even when the application id could not be, but the class
            // entries are then left. A registry status of 5 gives exit code 5; a status of 0 with
            // a service that would not go gives 1.
            if (status == ERROR_SUCCESS) {
                status = RemoveClassScript();
            }
            // A failed removal is no success.
            return status != ERROR_SUCCESS ? ExitCodeOf(status) : removed ? 0 : 1;
        }
        // The unit's server checks its node name at start: a unit it can never start
        // under (restarted for ever) is not written.
        if (found.which == ServiceSwitch::Service && node != nullptr) {
            const std::string problem = NodeNameProblem(found.node);
            if (!problem.empty()) {
                g_MessageBox(nullptr, (problem + " No service unit was written.").c_str(), ServiceDisplayName().c_str(),
                             MB_OK);
                return 1;
            }
        }
        const LONG status = RegisterServer(found.which == ServiceSwitch::Service, node, parameters);
        // A registry failure is no success either.
        return status != ERROR_SUCCESS ? ExitCodeOf(status) : static_cast<int>(status_.dwWin32ExitCode);
    } catch (const _com_error& e) {
        // The cast is needed because a string object cannot pass through the variable arguments.
        // The temporary that Description returns lives until the call ends, so the pointer stays
        // valid for it.
        LogEvent(EVENTLOG_WARNING_TYPE, "Registration failed: %s", static_cast<const char*>(e.Description()));
        return e.Error() != S_OK ? ExitCodeOf(e.Error()) : 1;
    }
}

// Returns at once without waiting for anybody. The 0 is no button's id, so a caller cannot take it
// for an answer. Null texts are replaced because "%s" must not get a null pointer.
int InterceptMessageBox(HWND window, LPCSTR text, LPCSTR caption, UINT type)
{
    (void)window;
    (void)type;
    _Module.LogEvent(EVENTLOG_WARNING_TYPE, "Intercepted message box: %s: %s", caption != nullptr ? caption : "",
                     text != nullptr ? text : "");
    return 0;
}
