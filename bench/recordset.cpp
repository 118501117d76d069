// Reading 10^5 rows through an ADO recordset against sqlite3_step over the same table.
#include <benchmark/benchmark.h>

#include <ado.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "testing/FixtureDatabase.h"

namespace
{

// Reads the same 100000 rows through an ADO recordset and through the plain SQLite interface, to
// show what the recordset layer costs. Both benchmarks share one database, built on first use, and
// go through the same steps on each pass: open the query, fetch three columns per row, add up the
// numbers and close.
constexpr int kRows = 100000;

struct RowsDatabase
{
    // The recursive query counts from 1 up to kRows and derives each row from its number: row 3 is
    // 3, 'meter 3', 1.5.
    RowsDatabase()
        : database(testing::DatabaseBackend::SQLite, {},
                   "CREATE TABLE Rows (ID INTEGER PRIMARY KEY, Name TEXT, Reading REAL);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kRows) + ") INSERT INTO Rows SELECT i, 'meter ' || i, i * 0.5 FROM n;")
    {
    }

    testing::FixtureDatabase database;
};

RowsDatabase& Rows()
{
    static RowsDatabase rows;
    return rows;
}

void BM_RecordsetRows(benchmark::State& state)
{
    _ConnectionPtr connection;
    connection.CreateInstance("ADODB.Connection");
    connection->Open(Rows().database.ConnectionString().c_str(), "", "", adConnectUnspecified);
    for (auto _ : state) {
        _RecordsetPtr rs;
        rs.CreateInstance("ADODB.Recordset");
        rs->Open("SELECT ID, Name, Reading FROM Rows", _variant_t(connection), adOpenForwardOnly, adLockReadOnly,
                 adCmdText);
        // Fetched once per pass, since the collection follows the cursor and shows the current row
        // after each MoveNext.
        FieldsPtr fields = rs->GetFields();
        double sum = 0;
        while (!rs->GetEndOfFile()) {
            _variant_t id = fields->GetItem(0L)->GetValue();
            _variant_t name = fields->GetItem("Name")->GetValue();
            _variant_t reading = fields->GetItem(2L)->GetValue();
            // Reads the variants' members without conversion, so Reading has to arrive as a double
            // and ID as a 32-bit integer.
            sum += reading.dblVal + id.lVal;
            benchmark::DoNotOptimize(name);
            rs->MoveNext();
        }
        rs->Close();
        benchmark::DoNotOptimize(sum);
    }
    connection->Close();
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordsetRows)->Unit(benchmark::kMillisecond);

void BM_RawSqliteStep(benchmark::State& state)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Rows().database.Name().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open the benchmark database");
    }
    for (auto _ : state) {
        // Prepared and finalized on every pass, to match the recordset's Open and Close.
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT ID, Name, Reading FROM Rows", -1, &stmt, nullptr);
        double sum = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Copied because SQLite's text pointer lasts only until the next step; the recordset
            // side makes a string per row too.
            std::string name(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
            sum += sqlite3_column_double(stmt, 2) + sqlite3_column_int(stmt, 0);
            benchmark::DoNotOptimize(name);
        }
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(sum);
    }
    // Every statement has been finalized by now, without which sqlite3_close would refuse to close
    // the connection.
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RawSqliteStep)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
