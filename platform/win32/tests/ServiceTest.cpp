#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string KeyValue(const std::string& service, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + service).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    const LSTATUS status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? buffer : "<no value>";
}

SC_HANDLE Create(SC_HANDLE manager, const char* name, const char* display, const char* image,
                 DWORD start = SERVICE_AUTO_START)
{
    return CreateServiceA(manager, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, image, nullptr, nullptr, "RPCSS\0QELWirekeep\0", nullptr, nullptr);
}

class ServiceInstall : public ::testing::Test
{
protected:
    testing::TestInstallation installation_{testing::TestInstallation::Document("<service user=\"pump\"/>")};
    SC_HANDLE manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ~ServiceInstall() override { CloseServiceHandle(manager_); }
};

TEST_F(ServiceInstall, WritesTheUnitAndTheKeyAndDeletingRemovesBoth)
{
    ASSERT_NE(manager_, nullptr);
    SC_HANDLE service = Create(manager_, "QELPumpHost_site1", "KYR Record Pump Service -Nsite1 100%",
                               "\"/opt/qel/bin/recordpump\" -N site1 -s $DSN\\x");
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::string unit = Win32Platform::ServiceUnitPath("QELPumpHost_site1");
    EXPECT_EQ(unit, installation_.Directory() + "/systemd/QELPumpHost_site1.service");
    EXPECT_EQ(ReadFile(unit), "[Unit]\n"
                              "Description=KYR Record Pump Service -Nsite1 100%%\n"
                              "\n"
                              "[Service]\n"
                              "Type=simple\n"
                              "Environment=\"QEL_SERVICE_NAME=QELPumpHost_site1\" \"QEL_INSTALL_DIR=" +
                                  installation_.Directory() +
                                  "\"\n"
                                  "ExecStart=\"/opt/qel/bin/recordpump\" -N site1 -s $$DSN\\\\x\n"
                                  "User=pump\n"
                                  "\n"
                                  "[Install]\n"
                                  "WantedBy=multi-user.target\n");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "ImagePath"), "\"/opt/qel/bin/recordpump\" -N site1 -s $DSN\\x");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "DisplayName"), "KYR Record Pump Service -Nsite1 100%");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "ObjectName"), "pump");
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "DependOnService"), "RPCSS/QELWirekeep");

    EXPECT_EQ(Create(manager_, "qelpumphost_SITE1", "x", "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

    EXPECT_TRUE(DeleteService(service));
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(KeyValue("QELPumpHost_site1", "ImagePath"), "<no key>");
    EXPECT_EQ(OpenServiceA(manager_, "QELPumpHost_site1", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(service);
}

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
    }
    EXPECT_FALSE(std::filesystem::exists(installation_.Directory() + "/systemd/ok.service"));
    installation_.Rewrite(testing::TestInstallation::Document("<service user=\"root\"/>"));
    EXPECT_EQ(Create(manager_, "ok", "d", "/bin/true"), nullptr) << "a unit never runs as root";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    installation_.Rewrite(testing::TestInstallation::Document(""));
    SC_HANDLE service = Create(manager_, "ok", "d", "/bin/true", SERVICE_DEMAND_START);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(KeyValue("ok", "ObjectName"), "qel");
    EXPECT_EQ(ReadFile(Win32Platform::ServiceUnitPath("ok")).find("[Install]"), std::string::npos);
    DeleteService(service);
    CloseServiceHandle(service);
}

// One dispatched service at a time: the test's service main and handler.
HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::vector<DWORD> g_controls;
std::atomic<bool> g_running{false};
DWORD g_handlerThread = 0;

void Report(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

void TestHandler(DWORD control)
{
    g_controls.push_back(control);
    g_handlerThread = GetCurrentThreadId();
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_stop);
    }
}

void TestServiceMain(DWORD, LPSTR* arguments)
{
    EXPECT_STREQ(arguments[0], "QELPumpHost");
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Other", TestHandler), nullptr);
    g_status = RegisterServiceCtrlHandlerA("qelpumphost", TestHandler);
    ASSERT_NE(g_status, nullptr);
    Report(SERVICE_RUNNING);
    g_running = true;
    WaitForSingleObject(g_stop, INFINITE);
    Report(SERVICE_STOPPED);
}

class ServiceDispatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_controls.clear();
        g_running = false;
    }
    void TearDown() override
    {
        ::unsetenv("QEL_SERVICE_NAME");
        CloseHandle(g_stop);
    }
    SERVICE_TABLE_ENTRYA table_[2] = {{const_cast<LPSTR>("QELPumpHost"), TestServiceMain}, {nullptr, nullptr}};
};

TEST_F(ServiceDispatch, ConnectsOnlyWhenStartedByTheServicesUnit)
{
    ::unsetenv("QEL_SERVICE_NAME");
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table_));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    ::setenv("QEL_SERVICE_NAME", "QELPumpHost_site1", 1);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table_));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ServiceDispatch, StopSignalsAndControlsReachTheHandlerOnTheDispatchingThread)
{
    testing::TestInstallation installation("");
    ::setenv("QEL_SERVICE_NAME", "QELPumpHost", 1);
    const DWORD dispatcher = GetCurrentThreadId();
    std::thread stopper([&] {
        ASSERT_TRUE(testing::WaitUntil([] { return g_running.load(); }));
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = CreateServiceA(manager, "QELPumpHost", "d", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
        SERVICE_STATUS status{};
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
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

} // namespace
