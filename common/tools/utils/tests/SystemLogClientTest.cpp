/*
 * Reads system log events back through SystemLogClient, from working databases and from set-ups
 * that fail. The client is handed no connection: it asks the system information component, which
 * takes it from the current test installation, so components and installation have to be in place
 * before the first read. The parameterised tests run against SQLite and PostgreSQL, with events
 * written by WriteSystemLog or inserted as rows. The results they pin are 0 for success, -4 for an
 * event that is not there, -2 for a COM error and -1 for another exception, with the outputs left
 * as they were whenever a read fails.
 */
#include "tools/utils/SystemLogClient.h"

#include <suite.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "QOStringText.h"
#include "testing/FixtureDatabase.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MSecTime.h"
#include "tools/utils/SystemLog.h"

namespace
{

using testing::DatabaseBackend;
using testing::FixtureDatabase;
using testing::TestInstallation;

// 2024-01-01 00:00:00 UTC, the manual clock's start.
constexpr double kClockStartSeconds = 1704067200.0;

// One event's outputs, with recognisable values before a read.
struct Outputs
{
    // These starting values occur in no event of the tests, so a field that was written by mistake
    // can be told from one left alone.
    MSecTime time{-1.0};
    uint16_t priority = 9999;
    QOString source = "unset";
    QOString target = "unset";
    QOString computer = "unset";
    QOString description = "unset";
    QOString error;

    int Read(SystemLogClient& client, int32_t id)
    {
        return client.ReadEvent(id, time, priority, source, target, computer, description, error);
    }
    // Leaves out the error text, which a failed read does fill. The exact comparison of the time
    // is sound because -1.0 is stored and never computed.
    bool Untouched() const
    {
        return time.Seconds() == -1.0 && priority == 9999 && source == "unset" && target == "unset" &&
               computer == "unset" && description == "unset";
    }
};

class SystemLogClientTest : public ::testing::TestWithParam<DatabaseBackend>
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam());
        RegisterSuiteComponents();
        // The database comes first because the installation's document carries its connection
        // string.
        database_ = std::make_unique<FixtureDatabase>(GetParam(), std::vector<std::string>{"systemlog"});
        installation_ = std::make_unique<TestInstallation>(TestInstallation::Document(
            "<product>RECORD.PUMP</product>" + TestInstallation::SystemLog(database_->ConnectionString())));
        // The name is cached for the whole process. Cleared here, it is worked out again from this
        // product, RECORD.PUMP, and becomes RECORDPUMP.
        DefaultComputerName = QOString();
    }

    std::unique_ptr<FixtureDatabase> database_;
    std::unique_ptr<TestInstallation> installation_;
};

TEST_P(SystemLogClientTest, AnEmptyLogGivesOneAndMissingEventsLeaveTheOutputsAlone)
{
    SystemLogClient client;
    int32_t id = -7;
    QOString error;
    // The id to come is one above the highest in use, which is 1 for an empty log. Starting from
    // -7 shows that it was really set.
    EXPECT_EQ(client.ReadNextEventId(id, error), 0);
    EXPECT_EQ(id, 1);
    Outputs out;
    // A missing event has its own result and no error text, so a caller can tell it from a failed
    // read.
    EXPECT_EQ(out.Read(client, 1), -4);
    EXPECT_TRUE(out.Untouched());
    EXPECT_TRUE(out.error.IsEmpty());
}

TEST_P(SystemLogClientTest, WrittenEventsReadBackWithTheirFields)
{
    testing::ManualClock clock;
    struct Event
    {
        int priority;
        const char* source;
        const char* text;
        const char* computer;
        const char* target;
        // The computer expected in the log; it differs from the one passed when that is empty and
        // the default name takes its place.
        const char* storedComputer;
    };
    // The second text has quotes and multi-byte UTF-8 characters, which have to survive both the
    // insert and the read.
    const Event events[] = {
        {10, "RECORDPUMP", "started", "RECORDPUMP", "", "RECORDPUMP"},
        {255, "meter", "it's \"bad\" \xC3\xA9\xE2\x82\xAC", "", "Dev 7", "RECORDPUMP"},
        {63, "validate", "late", "Unknown", "node", "Unknown"},
    };
    for (const Event& e : events) {
        // Steps of 1.5 seconds give the events the times 1.5, 3.0 and 4.5 after the clock's start,
        // so a wrong row or a lost fraction would show.
        clock.Advance(1500);
        // Routing 2 sends the event to the server without an echo.
        ASSERT_EQ(WriteSystemLog(e.priority, e.source, 100, SLMessage(2, "%s", e.text), e.computer, e.target), S_OK);
    }

    SystemLogClient client;
    int32_t next = 0;
    QOString error;
    ASSERT_EQ(client.ReadNextEventId(next, error), 0) << Str(error);
    EXPECT_EQ(next, 4);
    for (int i = 0; i < 3; ++i) {
        const Event& e = events[i];
        Outputs out;
        ASSERT_EQ(out.Read(client, i + 1), 0) << Str(out.error);
        EXPECT_NEAR(out.time.Seconds(), kClockStartSeconds + 1.5 * (i + 1), 0.001);
        EXPECT_EQ(out.priority, e.priority);
        EXPECT_EQ(Str(out.source), e.source);
        EXPECT_EQ(Str(out.target), e.target);
        EXPECT_EQ(Str(out.computer), e.storedComputer);
        EXPECT_EQ(Str(out.description), e.text);
    }
}

TEST_P(SystemLogClientTest, ANullTargetReadsAsEmpty)
{
    // Inserted directly because WriteSystemLog passes the target as text and so cannot be asked to
    // store a NULL.
    database_->Execute("INSERT INTO EventID (ID) VALUES (12);"
                       "INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description)"
                       " VALUES (12, '2024-03-01 10:20:30.456', 191, 100, 'src', NULL, 'comp', 'desc')");
    SystemLogClient client;
    Outputs out;
    ASSERT_EQ(out.Read(client, 12), 0) << Str(out.error);
    EXPECT_EQ(Str(out.target), "");
    EXPECT_EQ(out.priority, 191);
    // 2024-03-01 10:20:30.456 UTC
    EXPECT_NEAR(out.time.Seconds(), 1709288430.456, 0.0005);
    int32_t next = 0;
    EXPECT_EQ(client.ReadNextEventId(next, out.error), 0);
    // The next id follows the highest one, 12, and not the number of rows, which is 1.
    EXPECT_EQ(next, 13);
}

TEST_P(SystemLogClientTest, AFailedOpenLeavesNoConnectionSoTheNextReadStartsAgain)
{
    const std::string good = database_->ConnectionString();
    installation_->Rewrite(TestInstallation::Document(
        TestInstallation::SystemLog("Provider=SQLite; Data Source=" + installation_->Directory() + "/none.db")));
    SystemLogClient client;
    int32_t id = -7;
    QOString error;
    EXPECT_EQ(client.ReadNextEventId(id, error), -2);
    EXPECT_EQ(id, -7);
    EXPECT_NE(Str(error).find("does not exist"), std::string::npos) << Str(error);

    // The same client is used on purpose: it succeeds only if the failed open left nothing behind
    // and the connection is asked for again.
    installation_->Rewrite(TestInstallation::Document(TestInstallation::SystemLog(good)));
    EXPECT_EQ(client.ReadNextEventId(id, error), 0);
    EXPECT_EQ(id, 1);
    // After an explicit disconnect the next read opens the connection by itself.
    client.Disconnect();
    EXPECT_EQ(client.ReadNextEventId(id, error), 0);
}

// The last argument puts the backend's name in place of a number in the names of the tests.
INSTANTIATE_TEST_SUITE_P(Backends, SystemLogClientTest,
                         ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL),
                         [](const auto& info) { return std::string(testing::BackendName(info.param)); });

TEST(SystemLogClientFailures, AnUnreachableDatabaseGivesTheProvidersTextWithoutTheConnection)
{
    RegisterSuiteComponents();
    struct Case
    {
        const char* name;
        std::string connection;
        bool needsPostgres;
        // Some text the error must contain. The second case asks just for a bracket, since ODBC
        // messages start with bracketed component names and the rest varies with the driver.
        const char* fragment;
    };
    const Case cases[] = {
        {"missing file", "Provider=SQLite; Data Source=/nonexistent/qel/log.db; Password=s3cret", false,
         "does not exist"},
        {"bad socket directory",
         "Driver={PostgreSQL Unicode};Servername=/nonexistent/qel;Port=5999;Database=x;UID=postgres;PWD=s3cret", true,
         "["},
    };
    for (const Case& c : cases) {
        // Without a configured PostgreSQL this case alone is passed over and the file case still
        // runs.
        if (c.needsPostgres && !FixtureDatabase::PostgresConfigured()) {
            continue;
        }
        TestInstallation installation(TestInstallation::Document(TestInstallation::SystemLog(c.connection)));
        SystemLogClient client;
        int32_t id = -7;
        QOString error;
        EXPECT_EQ(client.ReadNextEventId(id, error), -2) << c.name;
        EXPECT_EQ(id, -7) << c.name;
        const std::string text = Str(error);
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.name << ": " << text;
        // The error may reach a log or a screen, so neither the password nor the whole connection
        // string may appear in it.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find(c.connection), std::string::npos) << c.name << ": " << text;
        Outputs out;
        EXPECT_EQ(out.Read(client, 1), -2) << c.name;
        EXPECT_TRUE(out.Untouched()) << c.name;
    }
}

// Fails in the one call the client needs for its connection. The exception is deliberately not a
// COM error, so it takes the other path through the client; the remaining methods just fill the
// interface.
class ThrowingInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    _bstr_t GetProduct() override { return "P"; }
    _bstr_t GetVersion() override { return "V"; }
    _bstr_t GetBuild() override { return "B"; }
    _bstr_t GetSystemLogConnection() override { throw std::runtime_error("not COM"); }
    _bstr_t GetWorkstation() override { return "W"; }
    _bstr_t GetConfigurationConnection() override { return ""; }
    int32_t GetConfigurationTimeout() override { return 60; }
    uint32_t GetRefreshInterval() override { return 30000; }
    int32_t GetDiagnosticPortBase() override { return 6000; }
};

TEST(SystemLogClientFailures, OtherExceptionsGiveMinusOne)
{
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                    ComPlatform::FactoryOf<ThrowingInformation>());
    SystemLogClient client;
    int32_t id = -7;
    QOString error;
    EXPECT_EQ(client.ReadNextEventId(id, error), -1);
    EXPECT_EQ(Str(error), "Unknown exception caught");
    Outputs out;
    EXPECT_EQ(out.Read(client, 3), -1);
    EXPECT_EQ(Str(out.error), "Unknown exception caught");
    EXPECT_TRUE(out.Untouched());
    // The registration holds for the whole process; left in place, it would give later tests the
    // throwing component.
    ComPlatform::RevokeClass(cookie);
}

TEST(SystemLogClientFailures, AMissingComponentIsAComError)
{
    RevokeSuiteComponents();
    SystemLogClient client;
    int32_t id = -7;
    QOString error;
    EXPECT_EQ(client.ReadNextEventId(id, error), -2);
    EXPECT_EQ(Str(error), "Class not registered");
    // Put back for the tests that run after this one in the same process.
    RegisterSuiteComponents();
}

} // namespace
