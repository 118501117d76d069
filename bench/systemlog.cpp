// The system-log writer against the same event stored with raw sqlite3 calls.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <suite.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "testing/FixtureDatabase.h"
#include "testing/TestInstallation.h"
#include "tools/utils/SystemLog.h"

namespace
{

// A system-log database of its own, named by the installation.
struct LogInstallation
{
    // The installation document embeds the database's connection string, so the database has to be
    // built first. Components are registered once both members exist.
    LogInstallation()
        : database(testing::DatabaseBackend::SQLite, {"systemlog"}),
          installation(testing::TestInstallation::Document(
              "<product>BENCH</product>" + testing::TestInstallation::SystemLog(database.ConnectionString())))
    {
        RegisterSuiteComponents();
    }

    // Has to stay above installation: members are initialised in declaration order, and the
    // installation's initialiser reads this one's connection string. Destruction runs the other
    // way round.
    testing::FixtureDatabase database;
    testing::TestInstallation installation;
};

// Serves both sqlite3_exec and sqlite3_step, so a returned row and a finished statement count as
// success along with SQLITE_OK. Any other code throws with the connection's latest error message.
void Check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

// What the server does for one event: the next number and the row, in one
// IMMEDIATE transaction.
void RawEvent(sqlite3* db, sqlite3_stmt* last, sqlite3_stmt* setId, sqlite3_stmt* insertId, sqlite3_stmt* insert,
              const std::string& text)
{
    // IMMEDIATE takes the write lock up front, so no other connection can change the number
    // between the read here and the update below.
    Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    Check(sqlite3_step(last), db);
    // The aggregate query yields a row even for an empty table. Column 0 is the row count and
    // column 1 the highest ID: a maximum of 41 gives 42, and an empty table starts at 1.
    const bool have = sqlite3_column_int64(last, 0) > 0;
    const sqlite3_int64 id = have ? sqlite3_column_int64(last, 1) + 1 : 1;
    // The values are already copied into have and id, so the statement can be rewound for the next
    // event.
    sqlite3_reset(last);
    // An UPDATE on an empty table would change nothing, so the first event has to insert the
    // number row instead.
    sqlite3_stmt* number = have ? setId : insertId;
    sqlite3_bind_int64(number, 1, id);
    Check(sqlite3_step(number), db);
    sqlite3_reset(number);
    sqlite3_bind_int64(insert, 1, id);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. The literals last for the whole
    // program, and text only has to outlive the step below, since each call binds it afresh.
    sqlite3_bind_text(insert, 2, "2024-01-01 00:00:00.000", -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 3, 20);
    sqlite3_bind_int(insert, 4, 100);
    sqlite3_bind_text(insert, 5, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_null(insert, 6);
    sqlite3_bind_text(insert, 7, "BENCH", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

struct RawConnection
{
    explicit RawConnection(const std::string& file)
    {
        // Without the CREATE flag a missing file is not created. The EventID and Event tables must
        // already exist, because preparing the statements resolves their names.
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // Waits up to 15 seconds for another connection's lock before reporting busy.
        sqlite3_busy_timeout(db, 15000);
        sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(ID) FROM EventID", -1, &last, nullptr);
        sqlite3_prepare_v2(db, "UPDATE EventID SET ID = ?", -1, &setId, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO EventID (ID) VALUES (?)", -1, &insertId, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, "
                           "Description) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr);
    }
    ~RawConnection()
    {
        // Statements go before the connection, since sqlite3_close_v2 puts off the real close
        // while any remain. Finalizing a null statement does nothing.
        for (sqlite3_stmt* s : {last, setId, insertId, insert}) {
            sqlite3_finalize(s);
        }
        sqlite3_close_v2(db);
    }

    void Event(const std::string& text) { RawEvent(db, last, setId, insertId, insert, text); }

    sqlite3* db = nullptr;
    sqlite3_stmt* last = nullptr;
    sqlite3_stmt* setId = nullptr;
    sqlite3_stmt* insertId = nullptr;
    sqlite3_stmt* insert = nullptr;
};

void BM_WriteSystemLog(benchmark::State& state)
{
    LogInstallation log;
    int n = 0;
    for (auto _ : state) {
        const HRESULT hr = WriteSystemLog(LogPriority::Notice, "bench", LogEventCode::Common,
                                          SLMessage("event %d", n++), "", "");
        // SkipWithError marks the run as failed but does not leave the loop, hence the break.
        if (FAILED(hr)) {
            state.SkipWithError("WriteSystemLog failed");
            break;
        }
    }
}
BENCHMARK(BM_WriteSystemLog)->Unit(benchmark::kMicrosecond);

// The server's way without the layers: a connection per event.
void BM_RawSqliteEventFreshConnection(benchmark::State& state)
{
    LogInstallation log;
    int n = 0;
    for (auto _ : state) {
        // Constructed and destroyed within the pass, so opening, the four prepares and closing are
        // all part of the measured time.
        RawConnection connection(log.database.Name());
        connection.Event("event " + std::to_string(n++));
    }
}
BENCHMARK(BM_RawSqliteEventFreshConnection)->Unit(benchmark::kMicrosecond);

// The floor: one open connection and prepared statements.
void BM_RawSqliteEventOpenConnection(benchmark::State& state)
{
    // Declared before the connection, so the connection closes before the database fixture goes
    // away.
    LogInstallation log;
    RawConnection connection(log.database.Name());
    int n = 0;
    for (auto _ : state) {
        connection.Event("event " + std::to_string(n++));
    }
}
BENCHMARK(BM_RawSqliteEventOpenConnection)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
