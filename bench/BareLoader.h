// The log-schema stand-in's record rows written the plain way, the reference of the
// ingest benchmarks: sqlite3 statements prepared once and bound anew for each row, the
// next record id read once per batch, the stream's row replaced, one transaction per
// batch. One thread at a time; the file's schema is the data source's.
#pragma once

#include <sqlite3.h>

#include "com/variant.h"

#include <cstdint>
#include <string>
#include <vector>

// Writes batches of log records straight into SQLite as a plain yardstick for the ingest
// benchmarks. The constructor opens the database and prepares five statements that later calls
// reuse. Each Insert is one transaction: it numbers the rows on from the highest stored id, writes
// a record row and its value rows, then replaces the stream's row with the new next position.
class BareLoader
{
public:
    BareLoader(const std::string& path, std::string node, uint32_t logHandle, std::string stream)
        : node_(std::move(node)), logHandle_(logHandle), stream_(std::move(stream))
    {
        // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        next_ = Prepare("SELECT MAX(RecordId) FROM LAM_Record");
        record_ = Prepare("INSERT INTO LAM_Record (RecordId, NodeName, LogHandle, Stream, Position, RecordTime) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
        value_ = Prepare("INSERT INTO LAM_RecordValue (RecordId, ColumnIndex, ValueType, Number, Text) "
                         "VALUES (?, ?, ?, ?, ?)");
        forget_ = Prepare("DELETE FROM LAM_Stream WHERE NodeName = ? AND LogHandle = ? AND Stream = ?");
        streamRow_ = Prepare(
            "INSERT INTO LAM_Stream (NodeName, LogHandle, Stream, NextPosition, LastTime) VALUES (?, ?, ?, ?, ?)");
    }
    ~BareLoader()
    {
        // Statements go before their connection; finalizing a null one does nothing.
        for (sqlite3_stmt* statement : {next_, record_, value_, forget_, streamRow_}) {
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db_);
    }
    BareLoader(const BareLoader&) = delete;
    BareLoader& operator=(const BareLoader&) = delete;

    // SQLite can hand back a connection even when opening failed, so the statement prepared last
    // is tested too.
    bool Ok() const { return db_ != nullptr && streamRow_ != nullptr; }

    // cells: columns numbers (VT_R8) per row, row by row.
    void Insert(const std::vector<uint32_t>& positions, const std::vector<double>& times,
                const std::vector<VARIANT>& cells, uint32_t columns)
    {
        // IMMEDIATE takes the write lock before the highest id is read, so no other connection can
        // add records between that read and the commit.
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_step(next_);
        // MAX over an empty table gives NULL, which reads as 0, so the first record gets id 1.
        sqlite3_int64 id = sqlite3_column_int64(next_, 0) + 1;
        sqlite3_reset(next_);
        for (size_t r = 0; r < positions.size(); ++r, ++id) {
            sqlite3_bind_int64(record_, 1, id);
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so node_ must stay
            // unchanged while it is bound; the same holds for stream_.
            sqlite3_bind_text(record_, 2, node_.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(record_, 3, logHandle_);
            sqlite3_bind_text(record_, 4, stream_.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(record_, 5, positions[r]);
            sqlite3_bind_double(record_, 6, times[r]);
            sqlite3_step(record_);
            sqlite3_reset(record_);
            for (uint32_t c = 0; c < columns; ++c) {
                // With 3 columns, row 2 and column 1 lead to cells[7].
                const VARIANT& cell = cells[r * columns + c];
                sqlite3_bind_int64(value_, 1, id);
                sqlite3_bind_int64(value_, 2, c);
                sqlite3_bind_int64(value_, 3, cell.vt);
                sqlite3_bind_double(value_, 4, cell.dblVal);
                sqlite3_bind_null(value_, 5);
                sqlite3_step(value_);
                sqlite3_reset(value_);
            }
        }
        // Both statements take the stream's key as parameters 1 to 3, so one loop binds them.
        for (sqlite3_stmt* statement : {forget_, streamRow_}) {
            sqlite3_bind_text(statement, 1, node_.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(statement, 2, logHandle_);
            sqlite3_bind_text(statement, 3, stream_.c_str(), -1, SQLITE_STATIC);
        }
        sqlite3_step(forget_);
        sqlite3_reset(forget_);
        // The last row decides where the stream goes on: last position 99 stores 100. The batch
        // must therefore hold at least one row, with the highest position at the end.
        sqlite3_bind_int64(streamRow_, 4, positions.back() + 1);
        sqlite3_bind_double(streamRow_, 5, times.back());
        sqlite3_step(streamRow_);
        sqlite3_reset(streamRow_);
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }

private:
    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        return statement;
    }

    std::string node_;
    uint32_t logHandle_;
    std::string stream_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* record_ = nullptr;
    sqlite3_stmt* value_ = nullptr;
    sqlite3_stmt* forget_ = nullptr;
    sqlite3_stmt* streamRow_ = nullptr;
};
