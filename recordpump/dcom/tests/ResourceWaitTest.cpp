#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "recordpump/dcom/ResourceWait.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

using testing::TestInstallation;

class Resources : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        Suite::ClearShellComponentCalls();
    }

    // Databases under the installation; a "missing/" one cannot be opened until the
    // folder is made.
    void Install(bool systemLog, bool network)
    {
        const std::string dir = installation_.Directory();
        // An empty file is an empty SQLite database.
        for (const auto& [reachable, file] :
             {std::pair{systemLog, "systemlog.db"}, std::pair{network, "configuration.db"}}) {
            if (reachable) {
                std::ofstream(dir + "/" + file).flush();
            }
        }
        const auto connection = [&](bool reachable, const char* file) {
            return TestInstallation::Escape("Provider=SQLite; Data Source=" + dir + (reachable ? "/" : "/missing/") +
                                            file);
        };
        installation_.Rewrite(TestInstallation::Document(
            "<systemLog connection=\"" + connection(systemLog, "systemlog.db") + "\" timeout=\"1\"/>" +
            "<configuration connection=\"" + connection(network, "configuration.db") + "\" timeout=\"1\"/>"));
    }

    TestInstallation installation_{""};
};

struct MissingCase
{
    const char* name;
    bool systemLog;
    bool network;
    const char* text;
};

void PrintTo(const MissingCase& c, std::ostream* os)
{
    *os << c.name;
}

class MissingServers : public Resources, public ::testing::WithParamInterface<MissingCase>
{
};

TEST_P(MissingServers, NameTheDatabasesThatDidNotAnswer)
{
    Install(GetParam().systemLog, GetParam().network);
    ResourceWait wait;
    EXPECT_EQ(wait.ServersReachable(0), GetParam().systemLog && GetParam().network);
    EXPECT_EQ(wait.MissingServersText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, MissingServers,
    ::testing::Values(MissingCase{"Both", true, true, ""},
                      MissingCase{"SystemLogMissing", false, true, "Unable to connect to 'KYR_SystemLog'."},
                      MissingCase{"NetworkMissing", true, false, "Unable to connect to 'KYR_Network'."},
                      MissingCase{"BothMissing", false, false,
                                  "Unable to connect to 'KYR_SystemLog' or 'KYR_Network'."}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

TEST_F(Resources, BothReachableNeedNoWaitAndNoWarning)
{
    Install(true, true);
    int warnings = 0;
    EXPECT_TRUE(WaitForResources([&](const std::string&) { ++warnings; }));
    EXPECT_EQ(warnings, 0);
}

TEST_F(Resources, AMissingDatabaseIsTriedEveryTwoSecondsUntilItAnswers)
{
    testing::ManualClock clock;
    Install(true, false);
    ResourceWait wait;
    std::atomic<bool> done{false};
    bool result = false;
    std::thread waiter([&] {
        result = wait.ServersReachable(-1);
        done = true;
    });
    EXPECT_TRUE(testing::WaitUntilBlocked(wait.CancelEvent()));
    clock.Advance(1999);
    EXPECT_EQ(testing::BlockedThreads(wait.CancelEvent()), 1u) << "the next attempt waits for its two seconds";
    std::filesystem::create_directory(installation_.Directory() + "/missing");
    std::ofstream(installation_.Directory() + "/missing/configuration.db").flush();
    clock.Advance(1);
    if (!testing::WaitUntil([&] { return done.load(); })) {
        ADD_FAILURE() << "the wait did not end";
        SetEvent(wait.CancelEvent());
        clock.Advance(2000);
    }
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(wait.MissingServersText(), "");
}

TEST_F(Resources, AQuitMessageEndsTheWaitAfterItsOneWarning)
{
    Install(false, true);
    std::vector<std::string> warnings;
    bool result = true;
    std::thread waiter([&] {
        // The quit that a service stop posts, already queued when the wait begins.
        PostMessageA(nullptr, WM_QUIT, 0, 0);
        result = WaitForResources([&](const std::string& text) { warnings.push_back(text); });
    });
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(warnings, std::vector<std::string>{"Unable to connect to 'KYR_SystemLog'. Service will resume when all "
                                                 "resources are available. Installation: " +
                                                 installation_.Directory() + "."});
}

TEST_F(Resources, TheWarningSaysWhenTheInstallationDirectoryHoldsNoSettings)
{
    Install(false, false);
    std::filesystem::remove(installation_.Directory() + "/installation.xml");
    std::vector<std::string> warnings;
    std::thread waiter([&] {
        PostMessageA(nullptr, WM_QUIT, 0, 0);
        WaitForResources([&](const std::string& text) { warnings.push_back(text); });
    });
    waiter.join();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" Installation: " + installation_.Directory() + " (no installation.xml there)."),
              std::string::npos)
        << warnings[0];
}

TEST_F(Resources, DisplayNameAndRuntime)
{
    installation_.Rewrite(TestInstallation::Document("<product>QEL</product>"));
    EXPECT_EQ(ServiceDisplayName(), "KYR Record Pump Service");
    installation_.Rewrite(TestInstallation::Document("<product company=\"Acme\">Acme Power</product>"));
    EXPECT_EQ(ServiceDisplayName(), "Acme Power Record Pump Service");
    RevokeSuiteComponents();
    EXPECT_EQ(ServiceDisplayName(), "KYR Record Pump Service") << "without the product information";
    InitializeRuntime();
    RegisterSuiteComponents();
    InitializeRuntime();
    EXPECT_EQ(Suite::ShellComponentCalls(),
              std::vector<std::string>{"ClrInitializer.Initialize( Record Pump Service, -1, 0)"});
}

} // namespace
