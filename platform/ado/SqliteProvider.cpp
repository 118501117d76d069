// The native SQLite provider.
#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/ado/Provider.h"
#include "win32/InstallationSettings.h"

namespace Ado::Provider
{

namespace
{

// Cuts the declaration at "(" and drops spaces, so "varchar (20)" gives "VARCHAR". A null decl,
// which SQLite reports for an expression, gives an empty string that matches none of the types
// Column tests for.
std::string UpperDeclType(const char* decl)
{
    std::string t;
    if (decl == nullptr) {
        return t;
    }
    for (const char* p = decl; *p != '\0' && *p != '('; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != ' ') {
            t += c;
        }
    }
    return t;
}

// Failures after which the handle is not trusted: its file moved, its storage failed.
bool HandleGone(int rc)
{
    // The low byte of an extended code is its primary code, so each SQLITE_IOERR variant matches.
    // SQLITE_READONLY_DBMOVED is compared whole, because other read-only failures do not count as
    // a lost handle.
    const int primary = rc & 0xff;
    return rc == SQLITE_READONLY_DBMOVED || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
           primary == SQLITE_NOTADB;
}

// The handle holds the message of its latest call, so this has to run before db is used for
// anything else.
[[noreturn]] void RaiseSqlite(sqlite3* db, int rc)
{
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    RaiseError(kFail, text);
}

// The row version of the schema's triggers: n as 8 big-endian bytes.
void RowVersionBytes(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // Unsigned, so that the shifts below also work for a negative n. 258 becomes 00 00 00 00 00 00
    // 01 02; SQLite compares blobs byte by byte, so non-negative versions sort as their numbers
    // do.
    const auto n = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
    unsigned char out[8];
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since out ends with this call.
    sqlite3_result_blob(ctx, out, 8, SQLITE_TRANSIENT);
}

// Tells whether the rest of a text holds another statement. Semicolons count as blanks: "; --
// done" gives true, "; SELECT 1" gives false.
bool OnlyBlanksAndComments(const char* p)
{
    while (*p != '\0') {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p != '\0' && *p != '\n') {
                ++p;
            }
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = std::strstr(p + 2, "*/");
            if (end == nullptr) {
                // A comment that is never closed runs to the end of the text.
                return true;
            }
            p = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// Owns stmt_ and finalizes it, but only borrows db_ and gone_ from the session. Execute already
// steps to the first row, and firstPending_ keeps that row for the first Fetch. With a null stmt_
// it acts as a command with no parameters, columns or rows.
class SqliteStatement : public Statement
{
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, bool* gone) : db_(db), stmt_(stmt), gone_(gone) {}
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    void Bind(const std::vector<DbValue>& params) override
    {
        const int expected = stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0;
        if (static_cast<int>(params.size()) != expected) {
            RaiseError(kFail, "The command has " + std::to_string(expected) + " parameters, but " +
                                  std::to_string(params.size()) + " values were given");
        }
        // SQLite refuses to bind to a statement that has been stepped and not reset. A null stmt_
        // is harmless here.
        sqlite3_reset(stmt_);
        for (int i = 0; i < expected; ++i) {
            const DbValue& v = params[static_cast<size_t>(i)];
            int rc = SQLITE_OK;
            switch (v.type) {
            case DbValue::Type::Null:
                // SQLite numbers parameters from 1, the vector from 0.
                rc = sqlite3_bind_null(stmt_, i + 1);
                break;
            case DbValue::Type::Bool:
            case DbValue::Type::I2:
            case DbValue::Type::I4:
            case DbValue::Type::I8:
                rc = sqlite3_bind_int64(stmt_, i + 1, v.integer);
                break;
            case DbValue::Type::R8:
                rc = sqlite3_bind_double(stmt_, i + 1, v.real);
                break;
            case DbValue::Type::Text:
                // SQLITE_TRANSIENT copies the bytes, so params need not live until the statement
                // is stepped.
                rc = sqlite3_bind_text64(stmt_, i + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case DbValue::Type::Bytes:
                rc = sqlite3_bind_blob64(stmt_, i + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
                break;
            case DbValue::Type::Date: {
                // SQLite has no date type; the text written here is the form that ParseDateText
                // reads back in Column.
                const std::string text = DateText(v.real);
                rc = sqlite3_bind_text(stmt_, i + 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                break;
            }
            }
            if (rc != SQLITE_OK) {
                RaiseSqlite(db_, rc);
            }
        }
    }

    void Execute() override
    {
        if (stmt_ == nullptr) {
            hasRow_ = false;
            return;
        }
        // The result is ignored on purpose: reset repeats the error of the previous run, which
        // must not stop this one.
        sqlite3_reset(stmt_);
        firstPending_ = false;
        changes_ = -1;
        // Stepping here makes an INSERT take effect, and its errors surface, without any Fetch.
        Step();
        firstPending_ = hasRow_;
        // sqlite3_changes still reports an earlier INSERT after a SELECT, so a statement with
        // result columns keeps -1.
        if (sqlite3_column_count(stmt_) == 0) {
            changes_ = static_cast<long>(sqlite3_changes(db_));
        }
    }

    int ColumnCount() override { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }

    std::string ColumnName(int column) override
    {
        const char* name = sqlite3_column_name(stmt_, column);
        return name != nullptr ? name : "";
    }

    // With two rows, Execute has stepped to row 1. The first call hands that row out without
    // stepping, the second steps to row 2, and the third reaches the end and returns false.
    bool Fetch() override
    {
        if (firstPending_) {
            firstPending_ = false;
            return true;
        }
        // Stepping once more after SQLITE_DONE would start the statement over and return its rows
        // again.
        if (!hasRow_) {
            return false;
        }
        Step();
        return hasRow_;
    }

    std::vector<DbValue> Row() override
    {
        const int n = ColumnCount();
        std::vector<DbValue> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            row.push_back(Column(i));
        }
        return row;
    }

    long RowsAffected() override { return changes_; }

    // The reset ends the read, so an unfinished query stops holding its locks. The statement stays
    // compiled and can be bound and executed again.
    void Close() noexcept override
    {
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
        }
        hasRow_ = false;
        firstPending_ = false;
    }

private:
    void Step()
    {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            hasRow_ = true;
        } else if (rc == SQLITE_DONE) {
            hasRow_ = false;
        } else {
            hasRow_ = false;
            // Both this and RaiseSqlite read the error from the handle, so no other SQLite call
            // may come between the failed step and them.
            if (HandleGone(sqlite3_extended_errcode(db_))) {
                *gone_ = true;
            }
            RaiseSqlite(db_, rc);
        }
    }

    // SQLite types each value, not the column, so the stored type picks the case and the declared
    // type only refines it.
    DbValue Column(int i)
    {
        switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_NULL:
            return DbValue::Null();
        case SQLITE_INTEGER: {
            const int64_t v = sqlite3_column_int64(stmt_, i);
            const std::string decl = UpperDeclType(sqlite3_column_decltype(stmt_, i));
            if (decl == "BIT" || decl == "BOOL" || decl == "BOOLEAN") {
                return DbValue::Int(DbValue::Type::Bool, v != 0 ? 1 : 0);
            }
            // SQLite does not enforce the declared size: 40000 in a SMALLINT column fails this
            // range test and is returned as I4 below.
            if ((decl == "SMALLINT" || decl == "TINYINT") && v >= INT16_MIN && v <= INT16_MAX) {
                return DbValue::Int(DbValue::Type::I2, v);
            }
            // Integers widen by value, so one column can give I4 for 5 and I8 for 3000000000.
            if (v >= INT32_MIN && v <= INT32_MAX) {
                return DbValue::Int(DbValue::Type::I4, v);
            }
            return DbValue::Int(DbValue::Type::I8, v);
        }
        case SQLITE_FLOAT:
            return DbValue::Real(DbValue::Type::R8, sqlite3_column_double(stmt_, i));
        case SQLITE_BLOB: {
            // The pointer is null for a blob of length zero, which becomes an empty value rather
            // than Null.
            const void* p = sqlite3_column_blob(stmt_, i);
            const int n = sqlite3_column_bytes(stmt_, i);
            return DbValue::Blob(DbValue::Type::Bytes,
                                 p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                                              : std::string());
        }
        default: {
            // The text call comes first because it may convert the value to UTF-8, and the byte
            // count has to describe the converted form.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            const int n = sqlite3_column_bytes(stmt_, i);
            std::string text = p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
            const std::string decl = UpperDeclType(sqlite3_column_decltype(stmt_, i));
            double date = 0.0;
            // Text that is no valid date, such as "2024-02-30", is returned unchanged as Text
            // instead of raising an error.
            if ((decl == "DATETIME" || decl == "DATE" || decl == "TIMESTAMP") && ParseDateText(text, date)) {
                return DbValue::Real(DbValue::Type::Date, date);
            }
            return DbValue::Blob(DbValue::Type::Text, std::move(text));
        }
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_; // null for a text without a statement
    bool* gone_; // the session's, which outlives its statements
    // The statement stands on a row that Row can read.
    bool hasRow_ = false;
    // That row came from Execute and no Fetch has reported it yet.
    bool firstPending_ = false;
    long changes_ = -1;
};

// Owns the handle and remembers which file it was opened on. Its statements point at gone_, so the
// object must stay at one address and outlive them.
class SqliteSession : public Session
{
public:
    SqliteSession(sqlite3* db, std::string path, const struct stat& file)
        : db_(db), path_(std::move(path)), device_(file.st_dev), inode_(file.st_ino)
    {
    }
    ~SqliteSession() override
    {
        // The kept statements live in the base class, which is destroyed after this body; dropping
        // them here finalizes those held by no one else before the handle is closed.
        ForgetAllKept();
        sqlite3_close_v2(db_);
    }

    std::unique_ptr<Statement> Prepare(const std::string& sql) override
    {
        const std::string text = RewriteIsNull(sql);
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        // The length includes the terminating NUL, which spares SQLite a copy of the text.
        const int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()) + 1, &stmt, &tail);
        if (rc != SQLITE_OK) {
            RaiseInFile(rc);
        }
        // Takes ownership of stmt before the tail check, so that the error below still finalizes
        // it.
        auto result = std::make_unique<SqliteStatement>(db_, stmt, &gone_);
        // "SELECT 1; -- note" passes, "SELECT 1; SELECT 2" is refused.
        if (tail != nullptr && !OnlyBlanksAndComments(tail)) {
            RaiseError(kFail, "A command with parameters or a recordset holds one statement only");
        }
        return result;
    }

    // Compiles each statement only after the previous one has run, so "CREATE TABLE t(a); INSERT
    // INTO t VALUES(1)" works. A failure stops the batch, and outside a transaction the statements
    // before it stay in effect.
    std::unique_ptr<Statement> ExecuteBatch(const std::string& sql) override
    {
        const std::string text = RewriteIsNull(sql);
        const char* p = text.c_str();
        // A text without any statement still returns an object, one with no columns and no rows.
        std::unique_ptr<Statement> last = std::make_unique<SqliteStatement>(db_, nullptr, &gone_);
        while (*p != '\0' && !OnlyBlanksAndComments(p)) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            const int rc = sqlite3_prepare_v2(db_, p, -1, &stmt, &tail);
            if (rc != SQLITE_OK) {
                RaiseInFile(rc);
            }
            if (stmt == nullptr) {
                break;
            }
            last = std::make_unique<SqliteStatement>(db_, stmt, &gone_);
            // Goes no further than the first row. Only the last statement is returned, with that
            // row pending for Fetch; rows of earlier ones are dropped.
            last->Execute();
            p = tail;
        }
        return last;
    }

    // IMMEDIATE takes the write lock at once: a deferred transaction that reads and
    // then writes can fail with SQLITE_BUSY without waiting for the other writer.
    void Begin() override { Exec("BEGIN IMMEDIATE"); }
    void Commit() override { Exec("COMMIT"); }
    void Rollback() override { Exec("ROLLBACK"); }

    // The handle keeps the file it opened: one moved away or replaced is never seen
    // again through it, and one whose storage failed is not trusted.
    bool Lost() override
    {
        if (gone_) {
            return true;
        }
        struct stat st
        {
        };
        // A file put in place of the old one has the same path but another inode, so the name
        // alone would not show the change.
        return ::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
    }

private:
    // A command that does not compile names the database it was meant for: a missing
    // table is most often a file without the schema.
    [[noreturn]] void RaiseInFile(int rc)
    {
        const std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        RaiseError(kFail, text + " (in '" + path_ + "')");
    }

    void Exec(const char* sql)
    {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            if (HandleGone(sqlite3_extended_errcode(db_))) {
                gone_ = true;
            }
            // Copied first, because err is freed before RaiseError leaves the function.
            std::string text = err != nullptr ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            RaiseError(kFail, text);
        }
    }

    sqlite3* db_;
    std::string path_;
    dev_t device_;
    ino_t inode_;
    // Set here by Exec and through the pointer by the statements; nothing resets it, so a lost
    // session stays lost.
    bool gone_ = false;
};

} // namespace

std::unique_ptr<Session> OpenSqlite(const ConnectionString& cs, long timeoutSeconds)
{
    const std::string* source = cs.Find("Data Source");
    if (source == nullptr || source->empty()) {
        RaiseError(kFail, "The SQLite connection names no Data Source");
    }
    const std::string path = Win32Platform::InstallationSettings::Resolve(*source);
    // Nothing is created: a database that is not there is a configuration fault.
    struct stat st
    {
    };
    // The same stat result later identifies the file for Lost.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        RaiseError(kFail, "unable to open database file: '" + path + "' does not exist");
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error. FULLMUTEX serializes calls on the
    // handle, so threads may share it.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle: it carries the message and has to be
        // closed, so the text is copied before the close.
        const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        RaiseError(kFail, text + ": '" + path + "'");
    }
    // From here the session owns db, and a later error closes it.
    auto session = std::make_unique<SqliteSession>(db, path, st);
    sqlite3_extended_result_codes(db, 1);
    // SQLite takes a time-out of 0 as no waiting at all, so 0 or less becomes INT_MAX
    // milliseconds. The largest value multiplied is 2147483, giving 2147483000, which still fits
    // an int.
    const long ms = timeoutSeconds <= 0 || timeoutSeconds > INT_MAX / 1000 ? INT_MAX : timeoutSeconds * 1000;
    sqlite3_busy_timeout(db, static_cast<int>(ms));
    // Functions belong to one connection, so each open registers it again. INNOCUOUS lets triggers
    // call it even where the schema is not trusted.
    const int frc = sqlite3_create_function_v2(db, "qel_rowversion_bytes", 1,
                                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                               RowVersionBytes, nullptr, nullptr, nullptr);
    if (frc != SQLITE_OK) {
        RaiseSqlite(db, frc);
    }
    return session;
}

} // namespace Ado::Provider
