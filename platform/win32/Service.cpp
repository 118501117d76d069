/*
 * Offers the Windows service calls on top of systemd: registering a service writes a unit file and
 * a registry key, and running one hosts its main function and control handler in this process.
 * Handles are numbers looked up in g_objects, and the registry key decides whether a service
 * exists. StartServiceCtrlDispatcherA publishes a Dispatch, runs the service main on a thread of
 * its own and passes queued controls to the handler on the caller's thread until that main
 * returns. Controls come from ControlService and from stop signals. g_lock guards the handle table
 * and g_dispatch, Dispatch::lock guards what is inside; the two are not held together.
 */
#include "win32/service.h"

#include <serviceunit.h>

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "StopSignals.h"
#include "win32/InstallationSettings.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace
{

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kDefaultUser = "qel";

// What a handle stands for: the manager, with an empty name, or one service by name. The service
// is looked up by that name on each use, so a handle can outlive the registration.
struct ScObject
{
    bool manager;
    std::string name;
};

std::mutex g_lock;
std::unordered_map<SC_HANDLE, ScObject> g_objects;
// Handles are plain numbers and are not dereferenced: 0x2000, then 0x2010 and so on. Values are
// not given out twice, so a closed handle fails in Lookup instead of meaning a newer object.
// Change it under g_lock.
uintptr_t g_nextObject = 0x2000;

// The service this process runs under the dispatcher.
struct Dispatch
{
    std::string name;
    std::mutex lock;
    std::condition_variable changed;
    // Oldest first. Controls that arrive before a handler is registered wait here.
    std::deque<DWORD> controls;
    LPHANDLER_FUNCTION handler = nullptr;
    // Set when the service main returns; nothing else ends the dispatcher's loop.
    bool mainEnded = false;
    bool stoppingSent = false;
    // What a query sees until the service first calls SetServiceStatus: start pending.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
};

// Set while a dispatcher runs, empty otherwise. Read and replace it under g_lock; whoever copied
// the pointer can go on using the Dispatch after the reset.
std::shared_ptr<Dispatch> g_dispatch;

// Letter case is ignored, as Windows does with service names. A null name matches nothing.
bool SameName(const std::string& a, const char* b)
{
    return b != nullptr && ::strcasecmp(a.c_str(), b) == 0;
}

// Returns an owning copy, so the caller may drop g_lock and still lock the Dispatch while the
// dispatcher is finishing.
std::shared_ptr<Dispatch> Dispatched(const std::string& name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_dispatch && SameName(g_dispatch->name, name.c_str()) ? g_dispatch : nullptr;
}

SC_HANDLE NewObject(ScObject object)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto handle = reinterpret_cast<SC_HANDLE>(g_nextObject);
    g_nextObject += 0x10;
    g_objects.emplace(handle, std::move(object));
    return handle;
}

// The kind must match too: a service handle given where the manager is expected fails like an
// unknown one. The object is copied out, so another thread may close the handle meanwhile; on
// failure the output stays as it was.
bool Lookup(SC_HANDLE handle, bool manager, ScObject& object)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_objects.find(handle);
    if (it == g_objects.end() || it->second.manager != manager) {
        return false;
    }
    object = it->second;
    return true;
}

// The name becomes a file name and a part of a registry path, so neither slash may pass: "a/b"
// fails at the "/". Refusing a leading dot also rules out "." and "..".
bool ValidName(const char* name)
{
    if (name == nullptr || *name == '\0' || *name == '.' || std::strlen(name) > 256) {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-' || c == '@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A line break inside a value would start a new line in the unit file. The bytes are read as
// unsigned so that UTF-8 text passes: 0xC3 is 195 here, but as a signed char it would be -61 and
// fall below 0x20.
bool PlainText(const std::string& text)
{
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// The name goes into the unit's User= line without escaping, so this set of characters has to stay
// free of "%", spaces and quotes. A first digit is refused, which keeps numeric ids such as "1000"
// out.
bool ValidUserName(const std::string& user)
{
    if (user.empty() || user.size() > 32 || !((user[0] >= 'a' && user[0] <= 'z') || user[0] == '_')) {
        return false;
    }
    for (const char c : user) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// Why the last CreateServiceA of this thread refused, for the caller to show.
thread_local std::string t_problem;

// Stores the text for LastServiceProblem and the code for GetLastError. It returns FALSE so that a
// BOOL function can return the call itself; CreateServiceA drops that value and returns a null
// handle.
BOOL Refuse(DWORD error, std::string problem)
{
    t_problem = std::move(problem);
    SetLastError(error);
    return FALSE;
}

// What an account may do with a file by its mode bits (4 read, 2 write, 1 search or
// run), as the kernel decides for a process of that user and its groups.
struct Account
{
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

// Exactly one set of bits applies: the owner's, else the group's, else the others'. The owner does
// not fall back to wider bits, so with mode 0077 the owner gets nothing. With mode 0640 a group
// member is granted 4; asking for 5 gives 4 & 5 = 4, which is not 5, so it is refused.
bool Lets(const Account& account, const struct stat& st, unsigned wanted)
{
    unsigned granted = st.st_mode & 07;
    if (st.st_uid == account.uid) {
        granted = (st.st_mode >> 6) & 07;
    } else {
        for (const gid_t group : account.groups) {
            if (group == st.st_gid) {
                granted = (st.st_mode >> 3) & 07;
                break;
            }
        }
    }
    return (granted & wanted) == wanted;
}

// The first path on the way to the file (every directory searched, the file itself as
// wanted) that the account may not pass; "" when it may. A missing file is no obstacle:
// the service does without it or says so itself.
std::string Obstacle(const Account& account, const std::filesystem::path& file, unsigned wanted)
{
    std::error_code ec;
    // Symbolic links are resolved first, because the directories that must be searched are those
    // of the real path.
    const std::filesystem::path real = std::filesystem::canonical(file, ec);
    if (ec) {
        return {};
    }
    std::filesystem::path walked;
    // For /opt/qel/registry.xml this tests "/", "/opt" and "/opt/qel" for search (1) and then the
    // file itself for the wanted bits. An absolute path yields "/" as its first part.
    for (auto part = real.begin(); part != real.end(); ++part) {
        walked /= *part;
        struct stat st
        {
        };
        if (::stat(walked.c_str(), &st) != 0) {
            return walked.string();
        }
        const bool last = std::next(part) == real.end();
        if (!Lets(account, st, last ? wanted : 1u)) {
            return walked.string();
        }
    }
    return {};
}

// The program of an image path: its first word, quoted or not.
std::string ProgramOf(const std::string& image)
{
    // For "/a b" -s with its quotes, the closing quote is at index 5, so 4 characters from index 1
    // give /a b. Without a closing quote the rest of the text is taken. An unquoted path ends at
    // its first space, so a path with spaces needs the quotes.
    if (!image.empty() && image[0] == '"') {
        const size_t end = image.find('"', 1);
        return image.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return image.substr(0, image.find(' '));
}

// The unit's user must exist, must not be root, and must reach the installation and
// the program: a unit that cannot start is refused here, where the reason can be said.
BOOL CheckServiceUser(const std::string& user, const std::string& directory, const std::string& image)
{
    // This test has to stand on its own, since "root" would pass ValidUserName.
    if (user == "root") {
        return Refuse(ERROR_INVALID_PARAMETER, "a service never runs as root: name another user in "
                                               "installation.xml's <service user=\"...\"/>");
    }
    if (!ValidUserName(user)) {
        return Refuse(ERROR_INVALID_PARAMETER, "'" + user + "' is no user name");
    }
    // getpwnam_r puts the strings of the entry into this buffer, so it must live as long as the
    // entry is used.
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    // An unknown user is not an error to getpwnam_r: it returns 0 and leaves the result null. Both
    // tests are needed.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return Refuse(ERROR_INVALID_SERVICE_ACCOUNT, "the service user " + user +
                                                         " does not exist (installation.xml's <service user=\"...\"/>, "
                                                         "default qel)");
    }
    Account account;
    account.uid = found->pw_uid;
    // Goes in as the room in the array and comes back as the number of groups. If 64 is too few,
    // the call returns a negative value with the number needed, and a second call runs with that
    // much room.
    int count = 64;
    account.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(user.c_str(), found->pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<size_t>(count));
        ::getgrouplist(user.c_str(), found->pw_gid, account.groups.data(), &count);
    }
    // Trimming matters: the unused entries are zeros and would count as membership of group 0. A
    // user in 3 groups goes from 64 entries to 3.
    account.groups.resize(static_cast<size_t>(count));
    const std::filesystem::path root(directory);
    // The order decides which obstacle is named first. 5 is read plus search for the directory and
    // read plus run for the program; 4 is read alone.
    const struct
    {
        std::filesystem::path file;
        unsigned wanted;
        const char* verb;
    } needs[] = {{root, 5, "read"},
                 {root / "installation.xml", 4, "read"},
                 {root / "registry.xml", 4, "read"},
                 {ProgramOf(image), 5, "run"}};
    for (const auto& need : needs) {
        // The path in brackets is added when the obstacle is not the file itself, such as a parent
        // directory without search permission or the real path behind a link.
        const std::string obstacle = Obstacle(account, need.file, need.wanted);
        if (!obstacle.empty()) {
            return Refuse(ERROR_ACCESS_DENIED, "the service user " + user + " cannot " + need.verb + " " +
                                                   need.file.string() +
                                                   (obstacle == need.file.string() ? "" : " (at " + obstacle + ")"));
        }
    }
    return TRUE;
}

// One datagram to the service manager's socket, when it gave one: the process is
// ready, or stopping. A full socket drops it rather than holding the service up.
void NotifyServiceManager(const char* state)
{
    // systemd sets this variable for a unit of Type=notify. Started by hand the process normally
    // has none, and nothing is sent. "/" begins a socket file, "@" an abstract name.
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    // Equal length is refused as well, so that a terminating zero still fits after the path.
    if (length >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path, length);
    // An abstract socket name begins with a zero byte, which systemd writes as "@". The length was
    // taken before this, as strlen would now give 0. It is also passed on exactly in the address
    // length, because trailing zeros would count as part of an abstract name.
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    ::sendto(fd, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

// systemd expands "%" specifiers in every setting, and "$" variables and "\" escapes
// in command lines: all stay literal.
std::string UnitText(const std::string& text, bool commandLine)
{
    // In a command line, 50% $HOME becomes 50%% $$HOME; in a description just the "%" is doubled,
    // since systemd leaves "$" and "\" alone there.
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            out += "%%";
        } else if (commandLine && c == '$') {
            out += "$$";
        } else if (commandLine && c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// One Environment= line carries several assignments separated by spaces, so each is quoted as a
// whole and a directory with a space stays in one piece. "$" needs no escape here, as systemd does
// not expand it in this setting.
std::string QuotedAssignment(const std::string& name, const std::string& value)
{
    std::string out = "\"" + name + "=";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return out + "\"";
}

// Links are resolved first, so an installation reached through a link into a home counts as lying
// there. weakly_canonical also takes paths whose last parts do not exist yet.
bool UnderHomes(const std::string& path)
{
    std::error_code ec;
    std::string real = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) {
        real = path;
    }
    for (const char* home : {"/home", "/root", "/run/user"}) {
        const size_t length = std::strlen(home);
        // Matches whole path parts: /home and /home/x count, /homes does not, because its
        // character at index 5 is "s" and not "/".
        if (real.compare(0, length, home) == 0 && (real.size() == length || real[length] == '/')) {
            return true;
        }
    }
    return false;
}

// What the service may touch: it writes only its installation, reads the rest of the
// system, talks over local and IP sockets and needs no privilege of any kind. A
// filtered system call fails rather than kills the process. Homes are read-only
// rather than hidden where the installation or the program lies in one.
std::string Sandbox(const std::string& directory, const std::string& program)
{
    // Quoted so that a directory with spaces stays one entry; systemd splits this setting at
    // spaces.
    std::string writable = "\"";
    for (const char c : directory) {
        if (c == '"' || c == '\\') {
            writable += '\\';
        }
        writable += c == '%' ? std::string("%%") : std::string(1, c);
    }
    writable += '"';
    const bool homes = UnderHomes(directory) || UnderHomes(program);
    // ReadWritePaths opens the installation again after ProtectSystem=strict has made the file
    // system read-only. The two SystemCallFilter lines depend on their order: the first sets up a
    // list of allowed calls, the second, begun with "~", takes two groups out of it.
    return "TimeoutStopSec=60\n"
           "UMask=0077\n"
           "NoNewPrivileges=yes\n"
           "CapabilityBoundingSet=\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=" +
           writable + "\nProtectHome=" + (homes ? "read-only" : "yes") +
           "\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "PrivateMounts=yes\n"
           "RemoveIPC=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "ProcSubset=pid\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged @resources\n"
           "SystemCallErrorNumber=EPERM\n";
}

std::string ServiceKey(const std::string& name)
{
    return kServicesKey + name;
}

// The registry key decides, not the unit file: a unit left behind without its key does not count
// as a service. A key that cannot be opened for whatever reason reads as absent.
bool ServiceExists(const std::string& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

LSTATUS SetText(HKEY key, const char* name, const std::string& text)
{
    // The size counts the terminating zero, as REG_SZ data should.
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

// The list is a run of zero-terminated names closed by an empty one: a\0b\0\0 gives a/b. A null or
// empty list gives "". Without the closing empty name the loop would run past the end. "/" can
// separate the names because ValidName allows none in a service name.
std::string Dependencies(LPCSTR list)
{
    std::string out;
    for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        // Appended piece by piece: gcc 12 misreads operator+ on a temporary at -O3.
        if (!out.empty()) {
            out += '/';
        }
        out += p;
    }
    return out;
}

} // namespace

namespace Win32Platform
{

// Shared by CreateServiceA and DeleteService, so a change here moves both, and units already
// written under the former path would no longer be found. The name is joined as it is and must
// have passed ValidName.
std::string ServiceUnitPath(const std::string& serviceName)
{
    return (std::filesystem::path(InstallationSettings::Directory()) / "systemd" / (serviceName + ".service")).string();
}

// Ask on the thread that called CreateServiceA. When the registry refused, the text is empty and
// just the last error tells why.
std::string LastServiceProblem()
{
    return t_problem;
}

void ReportServiceReady()
{
    // Without a running dispatcher, as when the program runs by hand, nothing is reported. Holding
    // g_lock during the send is short, because the datagram does not wait.
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_dispatch) {
        NotifyServiceManager("READY=1");
    }
}

} // namespace Win32Platform

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    (void)lpDatabaseName;
    (void)dwDesiredAccess;
    // Just the local machine is served, given as null or as an empty name.
    if (lpMachineName != nullptr && *lpMachineName != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return NewObject(ScObject{true, {}});
}

// Every check comes before the first write, so a refused service leaves nothing behind. Then the
// unit file is written, then the registry key, and a registry failure takes both back. The
// returned handle is a service handle for the caller to close.
SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                         LPCSTR lpPassword)
{
    (void)dwDesiredAccess;
    (void)dwServiceType;
    (void)dwErrorControl;
    (void)lpLoadOrderGroup;
    (void)lpdwTagId;
    (void)lpServiceStartName;
    (void)lpPassword;
    ScObject manager;
    if (!Lookup(hSCManager, true, manager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Cleared so that a later failure without a text of its own does not show an earlier reason.
    t_problem.clear();
    if (!ValidName(lpServiceName)) {
        Refuse(ERROR_INVALID_NAME, "a service name is 1 to 256 letters, digits, \"_\", \".\", \"-\" or \"@\" and "
                                   "does not begin with \".\"");
        return nullptr;
    }
    const std::string name = lpServiceName;
    const std::string display = lpDisplayName != nullptr ? lpDisplayName : name;
    const std::string image = lpBinaryPathName != nullptr ? lpBinaryPathName : "";
    const auto settings = Win32Platform::InstallationSettings::Current();
    // The account comes from the installation's settings; the start name and password passed by
    // the caller are ignored.
    const std::string user = settings->Attribute("service", "user").value_or(kDefaultUser);
    const std::string directory = Win32Platform::InstallationSettings::Directory();
    if (image.empty()) {
        Refuse(ERROR_INVALID_PARAMETER, "the service names no program to run");
        return nullptr;
    }
    // These three go into the unit as text. The service name and the user have stricter checks of
    // their own.
    if (!PlainText(display) || !PlainText(image) || !PlainText(directory)) {
        Refuse(ERROR_INVALID_PARAMETER, "the display name, the command line or the installation directory holds a "
                                        "control character, which a unit file cannot hold");
        return nullptr;
    }
    // Has to come before the unit is written: the file is opened with truncation and would replace
    // the unit of the registered service.
    if (ServiceExists(name)) {
        Refuse(ERROR_SERVICE_EXISTS, "the service " + name + " is registered already");
        return nullptr;
    }
    if (!CheckServiceUser(user, directory, image)) {
        return nullptr;
    }
    // The service reports ready when its start-up is done; a start that waits for its
    // databases has no time limit, as the program itself sets none.
    std::string unit = "[Unit]\nDescription=" + UnitText(display, false) +
                       "\nWants=network-online.target\nAfter=network-online.target\n\n[Service]\nType=notify\n"
                       "Environment=" +
                       QuotedAssignment("QEL_SERVICE_NAME", name) + " " +
                       QuotedAssignment("QEL_INSTALL_DIR", directory) +
                       "\nWorkingDirectory=" + UnitText(directory, false) + "\nExecStart=" + UnitText(image, true) +
                       "\nUser=" + user + "\nRestart=on-failure\nRestartSec=10\nTimeoutStartSec=infinity\n" +
                       Sandbox(directory, ProgramOf(image));
    // Without an [Install] section systemctl enable has nothing to hook the unit to, so any other
    // start type is left to be started by hand.
    if (dwStartType == SERVICE_AUTO_START) {
        unit += "\n[Install]\nWantedBy=multi-user.target\n";
    }
    const std::string path = Win32Platform::ServiceUnitPath(name);
    std::error_code ec;
    // The error is not looked at, since a missing directory makes the open below fail.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << unit;
        // A failed open, a failed write and an error that shows up as the buffer is flushed all
        // end here. The enclosing block closes the file before the registry is touched.
        if (!out.flush()) {
            Refuse(ERROR_ACCESS_DENIED, "cannot write " + path);
            return nullptr;
        }
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        // The first failure stops further writes and its code is kept for the caller. The start
        // type is stored as decimal text, so SERVICE_AUTO_START becomes "2". The dependencies are
        // recorded here and do not enter the unit.
        for (const auto& [value, text] : {std::pair<const char*, std::string>{"DisplayName", display},
                                          {"ImagePath", image},
                                          {"ObjectName", user},
                                          {"Start", std::to_string(dwStartType)},
                                          {"DependOnService", Dependencies(lpDependencies)}}) {
            if (status == ERROR_SUCCESS) {
                status = SetText(key, value, text);
            }
        }
        RegCloseKey(key);
    }
    // Takes back both halves. A key left half filled would make the next attempt fail with
    // "registered already".
    if (status != ERROR_SUCCESS) {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str());
        std::filesystem::remove(path, ec);
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    return NewObject(ScObject{false, name});
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    (void)dwDesiredAccess;
    ScObject manager;
    if (!Lookup(hSCManager, true, manager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The name test comes first because it also catches null, which ServiceExists could not turn
    // into a string.
    if (!ValidName(lpServiceName) || !ServiceExists(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewObject(ScObject{false, lpServiceName});
}

BOOL DeleteService(SC_HANDLE hService)
{
    ScObject service;
    if (!Lookup(hService, false, service)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The key goes first: if that fails, the unit file stays and the service is still whole. The
    // handle stays in the table until CloseServiceHandle.
    const LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, ServiceKey(service.name).c_str());
    if (status != ERROR_SUCCESS) {
        SetLastError(status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? ERROR_SERVICE_DOES_NOT_EXIST
                                                                          : static_cast<DWORD>(status));
        return FALSE;
    }
    std::error_code ec;
    // By now the service no longer exists for OpenServiceA, so a unit file that cannot be removed
    // does not turn the call into a failure.
    std::filesystem::remove(Win32Platform::ServiceUnitPath(service.name), ec);
    return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    ScObject service;
    if (!Lookup(hService, false, service)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reaches just a service dispatched in this process; one that runs in another process counts
    // as not active here.
    const auto dispatch = Dispatched(service.name);
    if (!dispatch) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(dispatch->lock);
        // The control is queued and the call returns without waiting for the handler. The status
        // handed back is therefore the one from before the service reacted.
        dispatch->controls.push_back(dwControl);
        if (lpServiceStatus != nullptr) {
            *lpServiceStatus = dispatch->status;
        }
    }
    dispatch->changed.notify_all();
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    ScObject service;
    if (!Lookup(hService, false, service) || lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // With no dispatcher for this name in the process, the answer is "stopped".
    if (const auto dispatch = Dispatched(service.name)) {
        std::lock_guard<std::mutex> guard(dispatch->lock);
        *lpServiceStatus = dispatch->status;
    } else {
        *lpServiceStatus = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    }
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Works for both kinds of handle and forgets the number alone: the service stays registered
    // and running. A second close of the same handle fails.
    if (g_objects.erase(hSCObject) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable)
{
    // Just the first entry of the table is used.
    if (lpServiceStartTable == nullptr || lpServiceStartTable->lpServiceName == nullptr ||
        lpServiceStartTable->lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // CreateServiceA writes this variable into the unit, so its presence with the right name shows
    // a start as a service. Otherwise the call fails with the code Windows gives a program started
    // from a console, which such programs commonly take as the cue to run in the foreground.
    const char* started = std::getenv("QEL_SERVICE_NAME");
    if (started == nullptr || !SameName(started, lpServiceStartTable->lpServiceName)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    auto dispatch = std::make_shared<Dispatch>();
    dispatch->name = lpServiceStartTable->lpServiceName;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // One dispatcher at a time: check and set happen under the same lock, so of two concurrent
        // callers one is refused.
        if (g_dispatch) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        g_dispatch = dispatch;
    }
    // A stop signal becomes a stop control in the same queue ControlService uses, so the handler
    // sees no difference. SIGHUP is not a stop and is passed over. The captured pointer keeps the
    // Dispatch alive for the receiver.
    const int receiver = Win32Platform::AddStopSignalReceiver([dispatch](int signal) {
        if (signal == SIGHUP) {
            return;
        }
        {
            std::lock_guard<std::mutex> guard(dispatch->lock);
            dispatch->controls.push_back(SERVICE_CONTROL_STOP);
        }
        dispatch->changed.notify_all();
    });
    const LPSERVICE_MAIN_FUNCTIONA serviceMain = lpServiceStartTable->lpServiceProc;
    std::thread main([dispatch, serviceMain] {
        // A copy, because the service main takes a writable argument list. As on Windows, the
        // first argument is the service's name.
        std::string name = dispatch->name;
        LPSTR arguments[] = {name.data(), nullptr};
        serviceMain(1, arguments);
        {
            // Set under the lock: otherwise the loop could test the flag, miss the notification
            // and sleep on.
            std::lock_guard<std::mutex> guard(dispatch->lock);
            dispatch->mainEnded = true;
        }
        dispatch->changed.notify_all();
    });
    std::unique_lock<std::mutex> guard(dispatch->lock);
    while (true) {
        // A stop that arrives before the handler is registered stays queued and wakes the loop
        // once there is one. If the main has ended, whatever is still queued is dropped.
        dispatch->changed.wait(guard, [&] {
            return dispatch->mainEnded || (dispatch->handler != nullptr && !dispatch->controls.empty());
        });
        if (dispatch->mainEnded) {
            break;
        }
        const DWORD control = dispatch->controls.front();
        dispatch->controls.pop_front();
        const LPHANDLER_FUNCTION handler = dispatch->handler;
        // The handler runs unlocked because it usually calls SetServiceStatus, which takes this
        // same mutex and would deadlock. New controls can be queued meanwhile.
        guard.unlock();
        handler(control);
        guard.lock();
    }
    guard.unlock();
    // The thread must be joined before its object goes out of scope, or std::thread ends the
    // process. Stop signals stay connected until the service main has returned.
    main.join();
    Win32Platform::RemoveStopSignalReceiver(receiver);
    std::lock_guard<std::mutex> reset(g_lock);
    // Lets a later dispatcher start, and makes status handles from this run invalid.
    g_dispatch.reset();
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc)
{
    const auto dispatch = lpServiceName != nullptr ? Dispatched(lpServiceName) : nullptr;
    if (!dispatch || lpHandlerProc == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(dispatch->lock);
        dispatch->handler = lpHandlerProc;
    }
    // Wakes the dispatcher, which may have been holding controls back for want of a handler.
    dispatch->changed.notify_all();
    // The status handle is the address of the Dispatch. It is just compared in SetServiceStatus
    // and owns nothing.
    return dispatch.get();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    // The pointer is copied and g_lock released before the Dispatch is locked, which keeps the two
    // locks from nesting.
    std::shared_ptr<Dispatch> dispatch;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        dispatch = g_dispatch;
    }
    if (!dispatch || dispatch.get() != hServiceStatus || lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(dispatch->lock);
    dispatch->status = *lpServiceStatus;
    const DWORD state = lpServiceStatus->dwCurrentState;
    // Sent once per run, at whichever stop state comes first: stop pending followed by stopped
    // gives a single message. A running state sends nothing, as readiness is reported through
    // ReportServiceReady.
    if ((state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) && !dispatch->stoppingSent) {
        dispatch->stoppingSent = true;
        NotifyServiceManager("STOPPING=1");
    }
    return TRUE;
}
