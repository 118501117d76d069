/*
 * Writes events through the journal component and reads them back over a separate ADO connection
 * to check what was stored. Two tables matter: Event holds the events, and EventID holds the last
 * number given, from which the next one follows. The fixture creates a database and an
 * installation whose system-log connection points at it, so a journal made by ProgID finds that
 * database. The parameterised tests run against SQLite and PostgreSQL and cover field contents,
 * continued numbering, a failed insert and two processes writing at once. The last test needs no
 * database and checks the errors for connections that cannot be opened.
 */
#include <suite.h>

#include <ado.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "testing/FixtureDatabase.h"
#include "testing/ManualClock.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

using testing::DatabaseBackend;
using testing::FixtureDatabase;
using testing::TestInstallation;

// 2024-01-01 00:00:00 UTC as an automation date.
constexpr double kClockStartDate = 45292.0;
// Automation dates count in days, so one millisecond is 1/86400000; an advance of 1234 ms is about
// 0.0000143.
constexpr double kMsAsDays = 1.0 / 86400000.0;

// One stored event. targetNull is kept apart from target because an empty text and a database NULL
// would otherwise look the same.
struct Row
{
    long id;
    double timestamp;
    long priority;
    long code;
    std::string source;
    bool targetNull;
    std::string target;
    std::string computer;
    std::string description;
};

// Opens its own connection, so it sees what the journal has stored and not the state of the
// journal's connection. The order by ID lets callers match rows to writes by position and check
// the order of numbering.
std::vector<Row> ReadEvents(const std::string& connectionText)
{
    _ConnectionPtr connection(new Connection());
    connection->Open(connectionText.c_str());
    _RecordsetPtr rs = connection->Execute(
        "SELECT ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description FROM Event ORDER BY ID");
    std::vector<Row> rows;
    while (!rs->GetEndOfFile()) {
        const FieldsPtr f = rs->GetFields();
        Row row{};
        row.id = f->GetItem("ID")->GetValue();
        // The type is checked because date is a member of a union and means something just for
        // VT_DATE. It is an EXPECT since ASSERT macros cannot be used in a function that returns a
        // value.
        const _variant_t stamp = f->GetItem("Timestamp")->GetValue();
        EXPECT_EQ(stamp.vt, VT_DATE);
        row.timestamp = stamp.date;
        row.priority = f->GetItem("Priority")->GetValue();
        row.code = f->GetItem("EventCode")->GetValue();
        row.source = static_cast<_bstr_t>(f->GetItem("Source")->GetValue()).str();
        const _variant_t target = f->GetItem("Target")->GetValue();
        row.targetNull = target.vt == VT_NULL;
        if (!row.targetNull) {
            row.target = static_cast<_bstr_t>(target).str();
        }
        row.computer = static_cast<_bstr_t>(f->GetItem("Computer")->GetValue()).str();
        row.description = static_cast<_bstr_t>(f->GetItem("Description")->GetValue()).str();
        rows.push_back(row);
        rs->MoveNext();
    }
    return rows;
}

// Returns every row rather than the first, so comparing with a one-element vector also proves that
// the table has not grown a second row.
std::vector<long> ReadEventIdTable(const std::string& connectionText)
{
    _ConnectionPtr connection(new Connection());
    connection->Open(connectionText.c_str());
    _RecordsetPtr rs = connection->Execute("SELECT ID FROM EventID");
    std::vector<long> ids;
    while (!rs->GetEndOfFile()) {
        ids.push_back(rs->GetFields()->GetItem(0L)->GetValue());
        rs->MoveNext();
    }
    return ids;
}

class Journal2Test : public ::testing::TestWithParam<DatabaseBackend>
{
protected:
    // The database comes before the installation because its connection string is written into the
    // installation's settings.
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam());
        RegisterSuiteComponents();
        database_ = std::make_unique<FixtureDatabase>(GetParam(), std::vector<std::string>{"systemlog"});
        installation_ = std::make_unique<TestInstallation>(
            TestInstallation::Document(TestInstallation::SystemLog(database_->ConnectionString())));
    }

    // Declared before installation_, so it is destroyed after the installation that names it.
    std::unique_ptr<FixtureDatabase> database_;
    std::unique_ptr<TestInstallation> installation_;
};

TEST_P(Journal2Test, EventsGetIncreasingIdsAndTheirFieldsAsGiven)
{
    testing::ManualClock clock;
    struct Event
    {
        LONG priority;
        const char* source;
        LONG code;
        std::string text;
        const char* computer;
        const char* target;
    };
    // The quotes, the "?" and the SQL fragment must come back as plain text, which fails if values
    // are pasted unescaped into the statement. The last event holds UTF-8 beyond ASCII; its target
    // is split into two literals because "d" and "e" are hexadecimal digits and would otherwise
    // extend the escape "\xB6".
    const Event events[] = {
        {10, "RECORDPUMP", 100, "started", "RECORDPUMP", ""},
        {255, "meter'; DROP TABLE Event;--", 500, "quote ' and \"double\" ? marks", "Unknown", "Dev 7"},
        {63, "validate", 301, "\xC3\xA9\xE2\x82\xAC", "HOST",
         "n\xC3\xB6"
         "de"},
    };
    // Advancing the clock before each write gives the events different stamps: 1234, 2468 and 3702
    // ms after the start. A new journal for each event means the numbers must come from the
    // database and not from a count kept in the object.
    for (const Event& e : events) {
        clock.Advance(1234);
        IJournal2Ptr journal(kJournal2ProgId);
        ASSERT_TRUE(journal);
        journal->Write(e.priority, e.source, e.code, e.text, e.computer, e.target);
    }

    const std::vector<Row> rows = ReadEvents(database_->ConnectionString());
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Event& e = events[i];
        const Row& r = rows[i];
        EXPECT_EQ(r.id, static_cast<long>(i + 1));
        // Half a millisecond of tolerance allows for rounding of the fractional day and still
        // tells neighbouring milliseconds apart.
        EXPECT_NEAR(r.timestamp, kClockStartDate + 1234.0 * static_cast<double>(i + 1) * kMsAsDays, 0.5 * kMsAsDays);
        EXPECT_EQ(r.priority, e.priority);
        EXPECT_EQ(r.code, e.code);
        EXPECT_EQ(r.source, e.source);
        // An empty target must be stored as NULL, as for the first event; ReadEvents leaves
        // Row::target empty in that case, so the next comparison holds too.
        EXPECT_EQ(r.targetNull, std::string(e.target).empty());
        EXPECT_EQ(r.target, e.target);
        EXPECT_EQ(r.computer, e.computer);
        EXPECT_EQ(r.description, e.text);
    }
    // Three writes leave a single row holding 3: the number is replaced, not appended.
    EXPECT_EQ(ReadEventIdTable(database_->ConnectionString()), std::vector<long>{3});
}

// Starts from a stored 41, so the two writes must get 42 and 43 even though Event is empty; the
// numbering follows EventID and not the highest ID in Event.
TEST_P(Journal2Test, NumbersContinueFromTheLastIdGiven)
{
    database_->Execute("INSERT INTO EventID (ID) VALUES (41)");
    IJournal2Ptr journal(kJournal2ProgId);
    journal->Write(5, "s", 100, "t", "c", "");
    journal->Write(5, "s", 100, "u", "c", "");
    const std::vector<Row> rows = ReadEvents(database_->ConnectionString());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 42);
    EXPECT_EQ(rows[1].id, 43);
    EXPECT_EQ(ReadEventIdTable(database_->ConnectionString()), std::vector<long>{43});
}

TEST_P(Journal2Test, AFailedInsertLeavesTheNumberUntouched)
{
    // An event that already holds the next number makes the insert fail.
    database_->Execute("INSERT INTO EventID (ID) VALUES (1);"
                       "INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description)"
                       " VALUES (2, '2024-01-01 00:00:00.000', 1, 1, 's', NULL, 'c', 'd')");
    IJournal2Ptr journal(kJournal2ProgId);
    EXPECT_THROW(journal->Write(5, "s", 100, "t", "c", ""), _com_error);
    // The number tried was 2, yet EventID must still say 1, so taking a number and inserting the
    // event succeed or fail together. Event still holds just the row put in above.
    EXPECT_EQ(ReadEventIdTable(database_->ConnectionString()), std::vector<long>{1});
    EXPECT_EQ(ReadEvents(database_->ConnectionString()).size(), 1u);
}

// Two forked writers store 200 events apiece at the same time. Reading the last number and storing
// the next must be one step across processes; otherwise both could take the same number, and a
// write would fail or an ID would repeat.
TEST_P(Journal2Test, TwoProcessesGetDistinctIds)
{
    constexpr int kPerProcess = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must not return into the test runner: exceptions are counted instead of passed
        // on, and _exit ends the process without running the destructors of the fixture it shares
        // by copy with the parent. Its exit code is 0 when no write failed.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                try {
                    IJournal2Ptr journal(kJournal2ProgId);
                    journal->Write(10, p == 0 ? "first" : "second", 100, std::to_string(i).c_str(), "c", "");
                } catch (...) {
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // -1 marks a child that has not been reaped yet, so none is waited for twice.
    std::vector<int> status(children.size(), -1);
    size_t done = 0;
    // WNOHANG makes waitpid return at once, so writers that block each other run into the
    // 240-second limit instead of hanging the test.
    const bool ended = testing::WaitUntil(
        [&] {
            for (size_t i = 0; i < children.size(); ++i) {
                if (status[i] == -1) {
                    int s = 0;
                    if (::waitpid(children[i], &s, WNOHANG) == children[i]) {
                        status[i] = s;
                        ++done;
                    }
                }
            }
            return done == children.size();
        },
        std::chrono::seconds(240));
    // Writers still running are killed and reaped before the test fails, so that none goes on
    // using the database while the fixture is torn down.
    if (!ended) {
        for (size_t i = 0; i < children.size(); ++i) {
            if (status[i] == -1) {
                ::kill(children[i], SIGKILL);
                ::waitpid(children[i], nullptr, 0);
            }
        }
        FAIL() << "the writers did not finish";
    }
    for (const int s : status) {
        EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s;
    }

    const std::vector<Row> rows = ReadEvents(database_->ConnectionString());
    ASSERT_EQ(rows.size(), 2u * kPerProcess);
    std::set<long> ids;
    // Starts at -1 so that the first text of a writer, "0", already counts as an increase.
    std::vector<long> lastText(2, -1);
    for (const Row& r : rows) {
        ids.insert(r.id);
        // Each writer's own events come in its own order.
        const size_t who = r.source == "first" ? 0 : 1;
        const long n = std::stol(r.description);
        EXPECT_GT(n, lastText[who]);
        lastText[who] = n;
    }
    // 400 distinct IDs with lowest 1 and highest 400 leave no room for a gap or a duplicate.
    EXPECT_EQ(ids.size(), 2u * kPerProcess);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 2 * kPerProcess);
    EXPECT_EQ(ReadEventIdTable(database_->ConnectionString()), std::vector<long>{2 * kPerProcess});
}

INSTANTIATE_TEST_SUITE_P(Backends, Journal2Test,
                         ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL),
                         [](const auto& info) { return std::string(testing::BackendName(info.param)); });

// The connections hold a password that must not appear in the error text, while the provider's own
// message must.
TEST(Journal2Failures, AnUnreachableDatabaseRaisesTheProvidersMessageWithoutTheConnection)
{
    RegisterSuiteComponents();
    struct Case
    {
        const char* name;
        std::string connection;
        HRESULT code;
        const char* fragment;
    };
    // The code is cast because 0x800A0E7A is too large for a signed 32-bit number, and brace
    // initialisation refuses such a narrowing.
    const Case cases[] = {
        {"missing file", "Provider=SQLite; Data Source=/nonexistent/dir/log.db; Password=s3cret", E_FAIL,
         "does not exist"},
        {"unknown provider", "Provider=Nobody; Password=s3cret", static_cast<HRESULT>(0x800A0E7Au),
         "Provider cannot be found"},
    };
    for (const Case& c : cases) {
        TestInstallation installation(TestInstallation::Document(TestInstallation::SystemLog(c.connection)));
        // Made outside the try block: the object must be obtainable even with an unusable
        // connection, and the error is expected from Write.
        IJournal2Ptr journal(kJournal2ProgId);
        try {
            journal->Write(10, "s", 100, "t", "c", "");
            ADD_FAILURE() << c.name;
        } catch (const _com_error& e) {
            // The same text is checked three ways: it contains the provider's reason, lacks the
            // password, and begins with the system log's name; rfind from position 0 gives 0 just
            // when the text starts with the fragment.
            const std::string text = e.Description();
            EXPECT_EQ(e.Error(), c.code) << c.name;
            EXPECT_NE(text.find(c.fragment), std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name << ": " << text;
            // Named by its connection, the credentials left out.
            EXPECT_EQ(text.rfind("The system log \"Provider=", 0), 0u) << c.name << ": " << text;
        }
    }
}

} // namespace
