// The providers behind the ADO objects: a session (one open database connection)
// and its statements, with values in a form of their own that the objects turn
// into VARIANTs. SQLite is native; everything else goes through unixODBC.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ado/ConnectionString.h"

namespace Ado::Provider
{

struct DbValue
{
    enum class Type
    {
        Null,
        Bool,
        I2,
        I4,
        I8,
        R8,
        Text,
        Bytes,
        Date
    };
    Type type = Type::Null;
    int64_t integer = 0; // Bool (0/1), I2, I4, I8
    double real = 0.0; // R8; Date as days since 1899-12-30
    std::string bytes; // Text (UTF-8) or Bytes

    static DbValue Null() { return {}; }
    static DbValue Int(Type t, int64_t v)
    {
        DbValue d;
        d.type = t;
        d.integer = v;
        return d;
    }
    static DbValue Real(Type t, double v)
    {
        DbValue d;
        d.type = t;
        d.real = v;
        return d;
    }
    static DbValue Blob(Type t, std::string v)
    {
        DbValue d;
        d.type = t;
        d.bytes = std::move(v);
        return d;
    }
};

// One prepared statement: bind, run, then read its rows forward only.
class Statement
{
public:
    virtual ~Statement() = default;
    // One value per "?" in the text.
    virtual void Bind(const std::vector<DbValue>& params) = 0;
    virtual void Execute() = 0;
    // Columns of the result; 0 for a statement that gives no rows.
    virtual int ColumnCount() = 0;
    virtual std::string ColumnName(int column) = 0;
    // Moves to the next row; false at the end.
    virtual bool Fetch() = 0;
    // The values of the current row, each read once, in column order.
    virtual std::vector<DbValue> Row() = 0;
    // Rows changed by an INSERT, UPDATE or DELETE; -1 when not known.
    virtual long RowsAffected() = 0;
    // Ends the current run, finished or not: its rows and the locks it holds go. The
    // statement can be bound and run again.
    virtual void Close() noexcept = 0;
};

class Session
{
public:
    virtual ~Session() = default;
    virtual std::unique_ptr<Statement> Prepare(const std::string& sql) = 0;
    // Runs a text of one or more statements without parameters; the statement
    // returned is the last one, executed and ready to fetch.
    virtual std::unique_ptr<Statement> ExecuteBatch(const std::string& sql) = 0;
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // The database is gone for this session (the server closed the connection, the
    // file was moved or replaced): only a new session can reach it.
    virtual bool Lost() { return false; }

    // The statement kept prepared for owner (a command) when it was prepared from the
    // same text and nothing reads it any more; else one prepared anew, kept in its
    // place. Kept statements end with their session: a session opened anew prepares
    // its own. Safe from any thread; the statement itself is not.
    std::shared_ptr<Statement> PrepareKept(const void* owner, const std::string& sql);
    void ForgetKept(const void* owner);

protected:
    // For the providers' destructors, while the database is still open.
    void ForgetAllKept();

private:
    struct Kept
    {
        std::string sql;
        std::shared_ptr<Statement> statement;
    };
    std::mutex keptLock_;
    std::unordered_map<const void*, Kept> kept_;
};

// Opens a session for a parsed connection string. A non-empty user or password
// given to Open wins over the string's own. timeoutSeconds 0 waits without limit.
std::unique_ptr<Session> Open(const ConnectionString& cs, const std::string& user, const std::string& password,
                              long timeoutSeconds);

std::unique_ptr<Session> OpenSqlite(const ConnectionString& cs, long timeoutSeconds);
// The text given to SQLDriverConnect: Provider dropped, "User Id"/"Password" as UID/PWD,
// "Initial Catalog" as Database, a non-empty user or password in place of the string's
// own. The passwords met are added to secrets, so that messages can blank them.
std::string OdbcConnectionText(const ConnectionString& cs, const std::string& user, const std::string& password,
                               std::vector<std::string>* secrets);
std::unique_ptr<Session> OpenOdbc(const ConnectionString& cs, const std::string& user, const std::string& password,
                                  long timeoutSeconds);

// Failure codes (HRESULT bits) of the providers.
constexpr uint32_t kFail = 0x80004005; // E_FAIL
constexpr uint32_t kProviderNotFound = 0x800A0E7A; // adErrProviderNotFound

// Raises _com_error with this code and description. Kept free of COM types so that
// the ODBC headers, with their own Windows names, never meet the platform's.
[[noreturn]] void RaiseError(uint32_t hr, const std::string& description);

// SQLite has no ISNULL function: "ISNULL" + blanks + "(" outside quotes and comments
// becomes "IFNULL(".
std::string RewriteIsNull(std::string_view sql);
// The "?" parameter markers outside quotes and comments.
size_t CountParameterMarkers(std::string_view sql);

// Dates as days since 1899-12-30 (the automation date) from calendar fields and back.
double DateFromFields(int year, int month, int day, int hour, int minute, int second, int millisecond);
struct DateFields
{
    int year, month, day, hour, minute, second, millisecond;
};
DateFields FieldsFromDate(double date);
// "YYYY-MM-DD[ HH:MM:SS[.fff]]"; false when the text is not of that form.
bool ParseDateText(std::string_view text, double& date);
// "YYYY-MM-DD HH:MM:SS.SSS"
std::string DateText(double date);

} // namespace Ado::Provider
