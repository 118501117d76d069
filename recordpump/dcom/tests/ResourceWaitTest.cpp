/*
 * Tests the wait for the two databases the server needs at start, and the service's display name
 * and runtime initialisation. The fixture writes an installation.xml whose connections point
 * either at empty database files or into a folder that does not exist, so a test decides what
 * answers. Tests that would wait for ever queue a quit message on a thread of their own, and the
 * timed one moves a manual clock instead of sleeping.
 */
#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        // Done for each test because DisplayNameAndRuntime revokes the components midway and
        // compares the whole record of calls, which must hold nothing from an earlier test.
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
            // An unreachable database gets no file at all; its connection below leads into
            // "missing", which nobody has made yet.
            if (reachable) {
                std::ofstream(dir + "/" + file).flush();
            }
        }
        // The connection text lands in an XML attribute, so it is escaped here, before Document
        // puts it into the file.
        const auto connection = [&](bool reachable, const char* file) {
            return TestInstallation::Escape("Provider=SQLite; Data Source=" + dir + (reachable ? "/" : "/missing/") +
                                            file);
        };
        // Both items are named even when their database is unreachable. That makes the server wait
        // for it; an item left out would end the start with an exception instead.
        installation_.Rewrite(TestInstallation::Document(
            "<systemLog connection=\"" + connection(systemLog, "systemlog.db") + "\" timeout=\"1\"/>" +
            "<configuration connection=\"" + connection(network, "configuration.db") + "\" timeout=\"1\"/>"));
    }

    TestInstallation installation_{""};
};

// The two flags go to Install as they are; text is what MissingServersText must then return, empty
// when nothing is missing.
struct MissingCase
{
    const char* name;
    bool systemLog;
    bool network;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const MissingCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface instead of TestWithParam, because Resources already derives from Test and a
// second Test base would be ambiguous.
class MissingServers : public Resources, public ::testing::WithParamInterface<MissingCase>
{
};

TEST_P(MissingServers, NameTheDatabasesThatDidNotAnswer)
{
    Install(GetParam().systemLog, GetParam().network);
    ResourceWait wait;
    // With 0 the call gives its answer for the present state; -1, used in the timed test below,
    // keeps trying until the databases answer. One missing database is enough for false.
    EXPECT_EQ(wait.ServersReachable(0), GetParam().systemLog && GetParam().network);
    EXPECT_EQ(wait.MissingServersText(), GetParam().text);
}

// The system log comes first when both are missing. The last argument turns the name into the
// test's suffix, as in Databases/MissingServers.NameTheDatabasesThatDidNotAnswer/BothMissing, so
// names may hold only letters, digits and underscores.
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
    // The call blocks until the database answers, so it needs its own thread while the test moves
    // the clock and creates the file.
    std::thread waiter([&] {
        result = wait.ServersReachable(-1);
        done = true;
    });
    // The first attempt must have failed and the waiter must be blocked before the clock moves; an
    // earlier Advance could pass before the two seconds begin to count.
    EXPECT_TRUE(testing::WaitUntilBlocked(wait.CancelEvent()));
    // 1999 ms is one short of the interval, so the waiter must still be blocked. The database is
    // created in that gap, and the last millisecond makes 2000 and lets the second attempt find
    // it.
    clock.Advance(1999);
    EXPECT_EQ(testing::BlockedThreads(wait.CancelEvent()), 1u) << "the next attempt waits for its two seconds";
    std::filesystem::create_directory(installation_.Directory() + "/missing");
    std::ofstream(installation_.Directory() + "/missing/configuration.db").flush();
    clock.Advance(1);
    // A non-fatal failure, then the cancel event and more clock time to release the waiter.
    // Leaving the test with the thread still joinable would end the whole process through
    // std::terminate.
    if (!testing::WaitUntil([&] { return done.load(); })) {
        ADD_FAILURE() << "the wait did not end";
        SetEvent(wait.CancelEvent());
        clock.Advance(2000);
    }
    // result is a plain bool; the join is what makes reading it here well defined.
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(wait.MissingServersText(), "");
}

TEST_F(Resources, AQuitMessageEndsTheWaitAfterItsOneWarning)
{
    Install(false, true);
    std::vector<std::string> warnings;
    bool result = true;
    // PostMessageA with a null window posts to the calling thread's queue, so the quit has to be
    // posted by the thread that then waits. It also keeps the message out of the queue of the
    // thread running the other tests.
    std::thread waiter([&] {
        // The quit that a service stop posts, already queued when the wait begins.
        PostMessageA(nullptr, WM_QUIT, 0, 0);
        result = WaitForResources([&](const std::string& text) { warnings.push_back(text); });
    });
    waiter.join();
    EXPECT_FALSE(result);
    // The database by its connection and why it did not open.
    const std::string file = installation_.Directory() + "/missing/systemlog.db";
    // Comparing the whole vector checks the text and also that the warning came exactly once.
    EXPECT_EQ(warnings, std::vector<std::string>{"Unable to connect to 'KYR_SystemLog'. Service will resume when all "
                                                 "resources are available. Installation: " +
                                                 installation_.Directory() +
                                                 ". 'KYR_SystemLog' is \"Provider=SQLite; Data Source=" + file +
                                                 "\": unable to open database file: '" + file + "' does not exist."});
}

TEST_F(Resources, TheWarningSaysWhenTheInstallationDirectoryHoldsNoSettings)
{
    Install(false, false);
    // Install wrote the file; taking it away leaves a directory without settings, which the
    // warning must mention beside the path.
    std::filesystem::remove(installation_.Directory() + "/installation.xml");
    std::vector<std::string> warnings;
    std::thread waiter([&] {
        PostMessageA(nullptr, WM_QUIT, 0, 0);
        WaitForResources([&](const std::string& text) { warnings.push_back(text); });
    });
    waiter.join();
    // Fatal, because the next lines index the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" Installation: " + installation_.Directory() + " (no installation.xml there)."),
              std::string::npos)
        << warnings[0];
}

// installation.xml is read once: a database it does not name never comes, and the
// start ends at once, naming the file and the item.
TEST_F(Resources, ADatabaseThatInstallationXmlDoesNotNameEndsTheStartInsteadOfAWait)
{
    const std::string dir = installation_.Directory();
    const std::string file = dir + "/installation.xml";
    std::ofstream(dir + "/reachable.db").flush();
    const std::string reachable = TestInstallation::Escape("Provider=SQLite; Data Source=" + dir + "/reachable.db");
    const std::string missing = TestInstallation::Escape("Provider=SQLite; Data Source=" + dir + "/missing/x.db");
    // The end common to the thrown texts. When both items are absent it appears once, after the
    // two parts joined by "; nor to".
    const std::string tail =
        ", and the default connection that stands in for it does not open. Name the database there and start the "
        "server again.";
    const struct
    {
        const char* name;
        std::string items;
        std::string thrown; // "": a wait
    } cases[] = {
        {"NoConfiguration", "<systemLog connection=\"" + reachable + "\"/>",
         "Unable to connect to 'KYR_Network': " + file + " has no <configuration connection=\"...\"/>" + tail},
        {"NoSystemLog", "<configuration connection=\"" + reachable + "\"/>",
         "Unable to connect to 'KYR_SystemLog': " + file + " has no <systemLog connection=\"...\"/>" + tail},
        {"Neither", "<product>KYR</product>",
         "Unable to connect to 'KYR_SystemLog': " + file + " has no <systemLog connection=\"...\"/>; nor to " +
             "'KYR_Network': " + file + " has no <configuration connection=\"...\"/>" + tail},
        // Named but not answering: it may come, so the wait goes on.
        {"NamedButMissing",
         "<systemLog connection=\"" + reachable + "\"/><configuration connection=\"" + missing + "\" timeout=\"1\"/>",
         ""},
    };
    // Each case is checked twice: directly on a ResourceWait, and through WaitForResources, which
    // must throw the same text or, where none is expected, warn once and wait.
    for (const auto& c : cases) {
        installation_.Rewrite(TestInstallation::Document(c.items));
        ResourceWait probe;
        EXPECT_FALSE(probe.ServersReachable(0)) << c.name;
        EXPECT_EQ(probe.UnnamedServersText(), c.thrown) << c.name;
        std::vector<std::string> warnings;
        std::string thrown;
        // Only the named but missing database gets as far as waiting, and there the queued quit
        // ends it. The exception is caught inside the thread, since one leaving a thread function
        // ends the process.
        std::thread waiter([&] {
            PostMessageA(nullptr, WM_QUIT, 0, 0);
            try {
                EXPECT_FALSE(WaitForResources([&](const std::string& text) { warnings.push_back(text); }));
            } catch (const std::runtime_error& failure) {
                thrown = failure.what();
            }
        });
        waiter.join();
        EXPECT_EQ(thrown, c.thrown) << c.name;
        // A throw must come without a warning before it; a wait gives exactly one.
        EXPECT_EQ(warnings.size(), c.thrown.empty() ? 1u : 0u) << c.name;
    }
    // Without installation.xml the built-in defaults stand for every item: a wait.
    installation_.Rewrite("");
    ResourceWait probe;
    EXPECT_FALSE(probe.ServersReachable(0));
    EXPECT_EQ(probe.UnnamedServersText(), "");
}

TEST_F(Resources, DisplayNameAndRuntime)
{
    // "QEL" without a company gives the KYR name, while "Acme Power" with a company is used as the
    // product part of the name.
    installation_.Rewrite(TestInstallation::Document("<product>QEL</product>"));
    EXPECT_EQ(ServiceDisplayName(), "KYR Record Pump Service");
    installation_.Rewrite(TestInstallation::Document("<product company=\"Acme\">Acme Power</product>"));
    EXPECT_EQ(ServiceDisplayName(), "Acme Power Record Pump Service");
    RevokeSuiteComponents();
    EXPECT_EQ(ServiceDisplayName(), "KYR Record Pump Service") << "without the product information";
    // The first call runs while the components are revoked and must pass without failing; only the
    // one after registering appears in the record, which therefore holds a single entry.
    InitializeRuntime();
    RegisterSuiteComponents();
    InitializeRuntime();
    EXPECT_EQ(Suite::ShellComponentCalls(),
              std::vector<std::string>{"ClrInitializer.Initialize( Record Pump Service, -1, 0)"});
}

} // namespace
