/*
 * Tests the Windows service calls as this platform layer carries them on Linux, where creating a
 * service writes a systemd unit and a registry key. The install tests create services against a
 * test installation, then read the unit file and the key back. The dispatch tests run the
 * dispatcher on the test's own thread while a second thread waits for g_running and then plays the
 * service manager or sends signals. Service main, handler and tests talk through the g_ globals,
 * which the dispatch fixture resets before each test.
 */
#include <windows.h>

#include <serviceunit.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/ServiceUser.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

// A file that cannot be opened gives "", the same as an empty one, because inserting from a failed
// stream adds nothing. The tests use this to see that no unit was written.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads one value of a service's key as text. A missing key and a missing value come back as two
// different marker strings, so a plain string comparison shows which of the two happened.
std::string KeyValue(const std::string& service, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + service).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    // Zero-filled, so that a value stored without its closing NUL and shorter than the buffer
    // still ends as a C string.
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    const LSTATUS status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? buffer : "<no value>";
}

// Creates an own-process service with the arguments the install tests have in common. The
// dependency list is a run of NUL-ended names closed by an empty one: the literal writes the NUL
// after each name, and its own terminator supplies the last. The account is null, so the user has
// to come from the installation's document.
SC_HANDLE Create(SC_HANDLE manager, const char* name, const char* display, const char* image,
                 DWORD start = SERVICE_AUTO_START)
{
    return CreateServiceA(manager, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, image, nullptr, nullptr, "RPCSS\0QELWirekeep\0", nullptr, nullptr);
}

using testing::TestInstallation;

// The user's own installation: a unit may name the user.
std::string UserDocument(const std::string& user)
{
    return TestInstallation::Document("<service user=\"" + user + "\"/>");
}

// Members are initialised in the order of declaration, and that order matters: user_ must exist
// before installation_ builds its document from it. The constructor body hands the directory over
// once the installation is there. The destructor body closes the manager before the installation
// is destroyed.
class ServiceInstall : public ::testing::Test
{
protected:
    ServiceInstall() { testing::HandTo(installation_.Directory(), user_); }
    ~ServiceInstall() override { CloseServiceHandle(manager_); }

    const std::string user_ = testing::ServiceUser();
    TestInstallation installation_{UserDocument(user_)};
    SC_HANDLE manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
};

// Follows one service from creation to deletion. The texts carry characters that systemd reads
// specially: % starts a specifier, $ a variable and a backslash an escape. The unit must double
// them, so 100% becomes 100%% and $DSN\x becomes $$DSN\\x, while the registry keeps the text as it
// was passed.
TEST_F(ServiceInstall, WritesTheUnitAndTheKeyAndDeletingRemovesBoth)
{
    ASSERT_NE(manager_, nullptr);
    SC_HANDLE service = Create(manager_, "QELPumpHost_site1", "KYR Record Pump Service -Nsite1 100%",
                               "\"/opt/qel/bin/recordpump\" -N site1 -s $DSN\\x");
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::string unit = Win32Platform::ServiceUnitPath("QELPumpHost_site1");
    EXPECT_EQ(unit, installation_.Directory() + "/systemd/QELPumpHost_site1.service");
    // The whole file is compared, so adding, dropping or moving a directive in the unit means
    // changing this text too. Only the user, the directory and ProtectHome depend on the computer.
    // An installation below /root/ or /home/ needs "read-only", since "yes" would hide those trees
    // and the installation with them; rfind with position 0 is a prefix test.
    EXPECT_EQ(ReadFile(unit), "[Unit]\n"
                              "Description=KYR Record Pump Service -Nsite1 100%%\n"
                              "Wants=network-online.target\n"
                              "After=network-online.target\n"
                              "\n"
                              "[Service]\n"
                              "Type=notify\n"
                              "Environment=\"QEL_SERVICE_NAME=QELPumpHost_site1\" \"QEL_INSTALL_DIR=" +
                                  installation_.Directory() +
                                  "\"\n"
                                  "WorkingDirectory=" +
                                  installation_.Directory() +
                                  "\n"
                                  "ExecStart=\"/opt/qel/bin/recordpump\" -N site1 -s $$DSN\\\\x\n"
                                  "User=" +
                                  user_ +
                                  "\n"
                                  "Restart=on-failure\n"
                                  "RestartSec=10\n"
                                  "TimeoutStartSec=infinity\n"
                                  "TimeoutStopSec=60\n"
                                  "UMask=0077\n"
                                  "NoNewPrivileges=yes\n"
                                  "CapabilityBoundingSet=\n"
                                  "ProtectSystem=strict\n"
                                  "ReadWritePaths=\"" +
                                  installation_.Directory() +
                                  "\"\n"
                                  "ProtectHome=" +
                                  (installation_.Directory().rfind("/root/", 0) == 0 ||
                                           installation_.Directory().rfind("/home/", 0) == 0
                                       ? "read-only"
                                       : "yes") +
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
                                  "SystemCallErrorNumber=EPERM\n"
                                  "\n"
                                  "[Install]\n"
                                  "WantedBy=multi-user.target\n");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "ImagePath"), "\"/opt/qel/bin/recordpump\" -N site1 -s $DSN\\x");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "DisplayName"), "KYR Record Pump Service -Nsite1 100%");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "ObjectName"), user_);
    // The separate names given to Create read back as one string joined by a slash.
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "DependOnService"), "RPCSS/QELWirekeep");

    // Service names are compared without regard to case, although file names on Linux are not. A
    // name that differs only in case must therefore be refused as existing instead of getting a
    // second unit.
    EXPECT_EQ(Create(manager_, "qelpumphost_SITE1", "x", "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    SERVICE_STATUS status{};
    // Creating a service does not start it, so a stop has nothing to act on and the state reads as
    // stopped.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    // The handle is still open here. Unit and key must go at once, and the name must no longer
    // open, without waiting for the last handle to be closed as Windows itself does.
    EXPECT_TRUE(DeleteService(service));
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "ImagePath"), "<no key>");
    EXPECT_EQ(OpenServiceA(manager_, "QELPumpHost_site1", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(service);
}

// What systemd's own tools say of the unit: it loads, and its sandbox rates it OK (an
// unsandboxed unit of the same service rates 9.2 UNSAFE).
TEST_F(ServiceInstall, SystemdAcceptsTheUnitAndRatesItsSandboxOk)
{
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no systemd-analyze on this computer";
    }
    ASSERT_NE(manager_, nullptr);
    // The test's own binary serves as the program, because systemd-analyze verify complains about
    // an ExecStart that is not an executable file. readlink writes no terminator; the byte held
    // back from the zeroed array provides it.
    char program[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", program, sizeof program - 1), 0);
    SC_HANDLE service = Create(manager_, "QELPumpHost_site1", "KYR Record Pump Service -Nsite1",
                               ("\"" + std::string(program) + "\" -N site1").c_str());
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::string unit = Win32Platform::ServiceUnitPath("QELPumpHost_site1");
    // Runs a command through the shell with its error output merged in, and appends all of it to
    // output for the failure message. The result is the wait status from pclose, so 0 means the
    // command exited with 0; -1 means that it could not be started. Reading to the end first lets
    // the command finish writing before the pipe is closed.
    const auto run = [](const std::string& command, std::string& output) {
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) {
            return -1;
        }
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        return ::pclose(pipe);
    };
    std::string verified;
    EXPECT_EQ(run("systemd-analyze verify '" + unit + "'", verified), 0) << verified;
    std::string rated;
    // Offline mode rates the unit file at this path, so the service need not be loaded in a
    // running systemd.
    EXPECT_EQ(run("systemd-analyze security --offline=true --no-pager '" + unit + "'", rated), 0) << rated;
    const std::string overall = "Overall exposure level for QELPumpHost_site1.service: ";
    const size_t at = rated.find(overall);
    ASSERT_NE(at, std::string::npos) << rated;
    // strtod reads the number right after the label and stops at the first character that does not
    // belong to it, so "1.6 OK" gives 1.6.
    const double exposure = std::strtod(rated.c_str() + at + overall.size(), nullptr);
    // 1.2 for a plain user, 1.6 for nobody.
    EXPECT_LE(exposure, 2.0) << rated;
    DeleteService(service);
    CloseServiceHandle(service);
}

// The name becomes a file name, so a path such as "../escape" must not get through. Display name
// and image each end up on one line of the unit, where a line break would begin a directive or
// section of the caller's choosing. After the refusals the test changes the configured user, and
// finally creates a valid service under the same name "ok".
TEST_F(ServiceInstall, RefusesNamesAndTextsThatWouldChangeTheUnit)
{
    struct Case
    {
        const char* name;
        const char* display;
        const char* image;
        DWORD error;
    };
    const Case cases[] = {
        {"../escape", "d", "/bin/true", ERROR_INVALID_NAME},
        {"a b", "d", "/bin/true", ERROR_INVALID_NAME},
        {"", "d", "/bin/true", ERROR_INVALID_NAME},
        {"ok", "d", "/bin/true\nExecStartPre=/bin/sh", ERROR_INVALID_PARAMETER},
        {"ok", "d\n[Service]", "/bin/true", ERROR_INVALID_PARAMETER},
        {"ok", "d", "", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(manager_, c.name, c.display, c.image), nullptr) << c.name << " " << c.image;
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << c.image;
        // Every refusal has its cause in words for the administrator.
        EXPECT_FALSE(Win32Platform::LastServiceProblem().empty()) << c.name << " " << c.image;
    }
    // Three refused cases used the valid name "ok", so a file here would mean that a unit was
    // written before its texts were checked.
    EXPECT_FALSE(std::filesystem::exists(installation_.Directory() + "/systemd/ok.service"));
    // The document is rewritten while the manager handle stays open: the user is taken from the
    // installation at each creation, not when the manager was opened.
    installation_.Rewrite(testing::TestInstallation::Document("<service user=\"root\"/>"));
    EXPECT_EQ(Create(manager_, "ok", "d", "/bin/true"), nullptr) << "a unit never runs as root";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    installation_.Rewrite(UserDocument(user_));
    SC_HANDLE service = Create(manager_, "ok", "d", "/bin/true", SERVICE_DEMAND_START);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(KeyValue("ok", "ObjectName"), user_);
    // A service started on demand gets no [Install] section, so enabling the unit would have no
    // target to attach it to and it does not come up at boot.
    EXPECT_EQ(ReadFile(Win32Platform::ServiceUnitPath("ok")).find("[Install]"), std::string::npos);
    DeleteService(service);
    CloseServiceHandle(service);
}

// The unit's user: one that does not exist, root, one that cannot read the
// installation or run the program, and one that can.
TEST_F(ServiceInstall, TheUnitsUserMustExistBeOtherThanRootAndReachTheInstallationAndTheProgram)
{
    const std::string dir = installation_.Directory();
    const std::string program = dir + "/bin/recordpump";
    std::filesystem::create_directories(dir + "/bin");
    std::ofstream(program) << "#!/bin/sh\n";
    // The fixture handed the directory over before bin and the program were created, so it has to
    // be done again for them.
    testing::HandTo(installation_.Directory(), user_);
    // One way of setting up the user's access. prepare runs before the service is created and
    // restore right after it; either may be empty and is then skipped.
    struct Case
    {
        const char* name;
        std::string user;
        std::function<void()> prepare;
        std::function<void()> restore;
        DWORD error; // 0: the unit is written
        std::string problem;
    };
    // Returns a function that changes the mode later, when the case runs. It captures by copy,
    // since path and bits are parameters that are gone by then.
    const auto mode = [](const std::string& path, mode_t bits) { return [=] { ::chmod(path.c_str(), bits); }; };
    // The order of the cases counts. ProgramNotRunnable restores nothing and leaves the program at
    // 0600; the prepare step of the next case sets 0700 and makes it runnable. Mode 0100 on the
    // directory still lets its owner pass through it but not list it.
    const Case cases[] = {
        {"NoSuchUser",
         "qel-no-such-user",
         {},
         {},
         ERROR_INVALID_SERVICE_ACCOUNT,
         "the service user qel-no-such-user does not exist"},
        {"Root", "root", {}, {}, ERROR_INVALID_PARAMETER, "a service never runs as root"},
        {"UnreadableDirectory", user_, mode(dir, 0100), mode(dir, 0700), ERROR_ACCESS_DENIED,
         "the service user " + user_ + " cannot read " + dir},
        {"UnreadableRegistry", user_,
         [&] {
             // The mode is cleared last, after the hand-over, so that not even the file's owner
             // has permission to read it.
             std::ofstream(dir + "/registry.xml") << "<registry/>";
             testing::HandTo(installation_.Directory(), user_);
             ::chmod((dir + "/registry.xml").c_str(), 0);
         },
         [&] { std::filesystem::remove(dir + "/registry.xml"); }, ERROR_ACCESS_DENIED,
         "the service user " + user_ + " cannot read " + dir + "/registry.xml"},
        {"ProgramNotRunnable",
         user_,
         mode(program, 0600),
         {},
         ERROR_ACCESS_DENIED,
         "the service user " + user_ + " cannot run " + program},
        {"ReachesEverything", user_, mode(program, 0700), {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installation_.Rewrite(UserDocument(c.user));
        if (c.prepare) {
            c.prepare();
        }
        SC_HANDLE service = Create(manager_, "QELPumpHost_user", "d", ("\"" + program + "\" -N user").c_str());
        // Taken before restore runs, because the calls made there could replace the last error.
        const DWORD error = service == nullptr ? GetLastError() : 0;
        if (c.restore) {
            c.restore();
        }
        EXPECT_EQ(error, c.error);
        // Only the beginning is compared, so the message may go on with further detail. The empty
        // text of the successful case matches whatever is there.
        EXPECT_EQ(Win32Platform::LastServiceProblem().rfind(c.problem, 0), 0u) << Win32Platform::LastServiceProblem();
        const std::string unit = ReadFile(Win32Platform::ServiceUnitPath("QELPumpHost_user"));
        if (c.error != 0) {
            EXPECT_EQ(unit, "");
            continue;
        }
        // The line breaks on both sides make this match a whole line, not part of a longer one.
        EXPECT_NE(unit.find("\nUser=" + user_ + "\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("\nExecStart=\"" + program + "\" -N user\n"), std::string::npos) << unit;
        EXPECT_TRUE(DeleteService(service));
        CloseServiceHandle(service);
    }
    // A document without a service element falls back to the user qel. The refusal can only be
    // seen on a computer that has no such account.
    if (::getpwnam("qel") == nullptr) {
        installation_.Rewrite(TestInstallation::Document(""));
        EXPECT_EQ(Create(manager_, "QELPumpHost_user", "d", "/bin/true"), nullptr) << "qel is the default user";
        EXPECT_EQ(Win32Platform::LastServiceProblem().rfind("the service user qel does not exist", 0), 0u);
    }
}

// One dispatched service at a time: the test's service main and handler.
HANDLE g_stop = nullptr;
// Set by TestServiceMain when it registers the handler, and used by Report from then on, so
// nothing may be reported before the registration.
SERVICE_STATUS_HANDLE g_status = nullptr;
// Needs no lock: the handler fills it on the dispatching thread, and the test reads it on that
// same thread after the dispatcher has returned.
std::vector<DWORD> g_controls;
// Atomic because the service main sets it while the stopper thread polls it.
std::atomic<bool> g_running{false};
DWORD g_handlerThread = 0;

// Reports a state with no error code, checkpoint or wait hint. The stop control is declared as
// accepted in each state, including the stopping ones.
void Report(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

// Records every control with the thread it came on. For a stop, the pending state is reported
// before the event is set: the event releases TestServiceMain, which then reports SERVICE_STOPPED,
// and the two states would otherwise be able to arrive in the wrong order.
void TestHandler(DWORD control)
{
    g_controls.push_back(control);
    g_handlerThread = GetCurrentThreadId();
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_stop);
    }
}

// The body of the dispatched service. It registers its handler, which fails for a name that is not
// being dispatched and succeeds for the right one in another case, then reports itself running and
// ready. After that it blocks until the handler sets g_stop, and its last report ends the service.
void TestServiceMain(DWORD, LPSTR* arguments)
{
    EXPECT_STREQ(arguments[0], "QELPumpHost");
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Other", TestHandler), nullptr);
    g_status = RegisterServiceCtrlHandlerA("qelpumphost", TestHandler);
    ASSERT_NE(g_status, nullptr);
    Report(SERVICE_RUNNING);
    Win32Platform::ReportServiceReady();
    // Set only after the running state and the ready message are out, since the stopper threads
    // take it as leave to query and stop the service.
    g_running = true;
    WaitForSingleObject(g_stop, INFINITE);
    Report(SERVICE_STOPPED);
}

// The globals outlive a test, so each one starts with a new event, no recorded controls and
// g_running false. The service name is removed from the environment afterwards, so that it cannot
// reach the next test.
class ServiceDispatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A manual-reset event that starts unset: once the handler sets it, it stays set, so a
        // stop that comes before the wait is not lost.
        g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_controls.clear();
        g_running = false;
    }
    void TearDown() override
    {
        ::unsetenv("QEL_SERVICE_NAME");
        CloseHandle(g_stop);
    }
    // The null entry marks the end of the table. The cast is needed because the API takes a
    // non-const name.
    SERVICE_TABLE_ENTRYA table_[2] = {{const_cast<LPSTR>("QELPumpHost"), TestServiceMain}, {nullptr, nullptr}};
};

// The unit passes the service's name in QEL_SERVICE_NAME. With no name, or with QELPumpHost_site1
// where the table only has QELPumpHost, the dispatcher must return at once with the error Windows
// gives a program that was not started as a service.
TEST_F(ServiceDispatch, ConnectsOnlyWhenStartedByTheServicesUnit)
{
    ::unsetenv("QEL_SERVICE_NAME");
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table_));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    ::setenv("QEL_SERVICE_NAME", "QELPumpHost_site1", 1);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table_));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// The dispatcher blocks this thread until the service has stopped, so everything done to the
// service comes from the stopper thread. Of the interrogate control, SIGHUP and SIGTERM sent
// there, the handler must see exactly two controls, with SIGTERM arriving as a stop.
TEST_F(ServiceDispatch, StopSignalsAndControlsReachTheHandlerOnTheDispatchingThread)
{
    const std::string user = testing::ServiceUser();
    TestInstallation installation(UserDocument(user));
    testing::HandTo(installation.Directory(), user);
    ::setenv("QEL_SERVICE_NAME", "QELPumpHost", 1);
    const DWORD dispatcher = GetCurrentThreadId();
    std::thread stopper([&] {
        ASSERT_TRUE(testing::WaitUntil([] { return g_running.load(); }));
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // Installs a service under the name already being dispatched, to get a handle for the
        // queries and controls. Nothing here starts /bin/true; the running state comes from the
        // service inside this process.
        SC_HANDLE service = CreateServiceA(manager, "QELPumpHost", "d", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
        // This control goes through the service handle, the stop that follows through a signal.
        // raise delivers to the calling thread, here the stopper, so the control has to cross over
        // to the dispatching thread before the handler is called.
        EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    });
    struct sigaction before
    {
    };
    ::sigaction(SIGTERM, nullptr, &before);
    EXPECT_TRUE(StartServiceCtrlDispatcherA(table_));
    // Joined before the results are compared, so that the stopper's own checks and the deletion
    // are finished as well.
    stopper.join();
    EXPECT_EQ(g_handlerThread, dispatcher);
    EXPECT_EQ(g_controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}))
        << "SIGHUP is ignored";
    struct sigaction after
    {
    };
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the handler from before is back";
}

// systemd's side of NOTIFY_SOCKET: a datagram socket bound to a path.
class NotifySocket
{
public:
    // Reports failure by leaving fd_ at -1, which Bound then shows: a fatal gtest assertion
    // returns without a value and cannot be used in a constructor.
    NotifySocket()
    {
        // mkdtemp replaces the X characters in place, so it needs a string it can write to. The
        // new folder gives each socket a path that is not yet in use, as bind requires.
        std::string folder = (std::filesystem::temp_directory_path() / "qel-notify.XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            return;
        }
        folder_ = folder;
        path_ = folder + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            // The descriptor is already closed; -1 keeps the destructor from closing it a second
            // time.
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // The overload with an error code does not throw, which a destructor must not do. If no
        // folder was made the path is empty and nothing is removed.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    bool Bound() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // The next datagram within the bound, "" when none came.
    std::string Next(int boundMs)
    {
        // A bound of 0 returns immediately, which is how the test asks whether a message is
        // already waiting.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, boundMs) <= 0) {
            return {};
        }
        char buffer[512];
        // A datagram socket hands over one message per call, so two notifications never run
        // together into one string.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

// Follows the notifications in order: none before a service is dispatched, READY=1 from the
// running service, STOPPING=1 from the stop-pending report, and none from the final stopped
// report. NOTIFY_SOCKET is the variable in which systemd gives a service the socket's path.
TEST_F(ServiceDispatch, TheServiceManagerHearsReadyFromTheRunningServiceAndStoppingOnceAtItsStop)
{
    NotifySocket manager;
    ASSERT_TRUE(manager.Bound());
    ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
    Win32Platform::ReportServiceReady();
    EXPECT_EQ(manager.Next(0), "") << "no service runs under the dispatcher yet";

    const std::string user = testing::ServiceUser();
    TestInstallation installation(UserDocument(user));
    testing::HandTo(installation.Directory(), user);
    ::setenv("QEL_SERVICE_NAME", "QELPumpHost", 1);
    std::thread stopper([&] {
        ASSERT_TRUE(testing::WaitUntil([] { return g_running.load(); }));
        // Taken off the socket before the stop is asked for, so the next message waiting there is
        // the one about stopping.
        EXPECT_EQ(manager.Next(20000), "READY=1");
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = CreateServiceA(scm, "QELPumpHost", "d", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << Win32Platform::LastServiceProblem();
        SERVICE_STATUS status{};
        EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
    });
    EXPECT_TRUE(StartServiceCtrlDispatcherA(table_));
    stopper.join();
    ::unsetenv("NOTIFY_SOCKET");
    // The socket keeps datagrams queued, so this one can be read after the dispatcher has
    // returned. By then nobody is left to send, and a bound of 0 is enough for the check that
    // follows.
    EXPECT_EQ(manager.Next(20000), "STOPPING=1");
    EXPECT_EQ(manager.Next(0), "") << "the stopped status after the stop-pending one says nothing more";
}

} // namespace
