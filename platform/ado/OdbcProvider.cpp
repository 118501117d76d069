// The ODBC provider over unixODBC. Only the wide-character calls are used: text
// goes to and from the driver as UTF-16 and stays byte-exact UTF-8 on our side.
// This file sees no platform header: the ODBC headers bring Windows names of their own.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>

#include "platform/ado/Provider.h"

namespace Ado::Provider
{

namespace
{

using WString = std::basic_string<SQLWCHAR>;

// Code points from 0x10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00. ToWide has already refused
// surrogates and values above 0x10FFFF.
void AppendUtf16(WString& out, uint32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<SQLWCHAR>(0xD800 + (cp >> 10));
        out += static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<SQLWCHAR>(cp);
    }
}

// Invalid sequences become U+FFFD: the driver cannot carry them anyway.
WString ToWide(std::string_view s)
{
    WString out;
    // Enough for the worst case: a UTF-8 byte yields at most one UTF-16 unit, and a four-byte
    // sequence only two.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        }
        // A length of 0 marks a byte that cannot start a sequence. A sequence cut off by the end
        // of the text fails here, before a byte past the end is read.
        bool ok = len != 0 && i + len <= s.size();
        // Each continuation byte adds six bits: 0xC3 0xA9 starts as 3 and becomes 3 * 64 + 0x29 =
        // 0xE9.
        for (size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            // Indexed by sequence length: the smallest code point that needs that many bytes. This
            // refuses overlong forms such as 0xC0 0x80, which would decode to 0.
            static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (!ok) {
            // Only the first byte is given up and decoding resumes at the next, so 0xE2 0x82 0x41
            // gives two replacement characters and then an intact A.
            out += static_cast<SQLWCHAR>(0xFFFD);
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += len;
    }
    return out;
}

// The length n counts units, not bytes, and no terminator is needed. Pairs are joined before
// encoding: 0xD83D 0xDE00 becomes 0x1F600, written as F0 9F 98 80.
std::string ToUtf8(const SQLWCHAR* p, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = p[i];
        // The bound on i + 1 keeps a high surrogate in last place from reading past the buffer. A
        // surrogate without its partner falls to the next branch and becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string ToUtf8(const WString& w)
{
    return ToUtf8(w.data(), w.size());
}

// "[SQLSTATE] text" of every diagnostic record, one per line; secrets are blanked
// out in case a driver echoes them.
std::string Diagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const std::vector<std::string>& secrets)
{
    std::string text;
    // Records are numbered from 1, and the first call that finds none ends the loop. Reading does
    // not remove them, so ConnectionGone and Diagnostics can walk the same list one after the
    // other.
    for (SQLSMALLINT rec = 1; rec <= 20; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        WString message(1024, 0);
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, rec, state, &native, message.data(),
                                      static_cast<SQLSMALLINT>(message.size()), &length);
        // The length reported is the full one without the terminator: 1023 units still fit the
        // first buffer, while 1500 come back cut and are read again into 1501.
        if (rc == SQL_SUCCESS_WITH_INFO && static_cast<size_t>(length) >= message.size()) {
            message.assign(static_cast<size_t>(length) + 1, 0);
            rc = SQLGetDiagRecW(handleType, handle, rec, state, &native, message.data(),
                                static_cast<SQLSMALLINT>(message.size()), &length);
        }
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            break;
        }
        // Drops the terminator and the unused tail.
        message.resize(std::min(message.size() - 1, static_cast<size_t>(std::max<SQLSMALLINT>(0, length))));
        // Appended piece by piece: g++ 12 at -O2 sees a false overlap in the chained "+".
        std::string line = "[";
        line += ToUtf8(state, 5);
        line += "] ";
        line += ToUtf8(message);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (!text.empty()) {
            text += "\n";
        }
        text += line;
    }
    for (const std::string& secret : secrets) {
        // An empty secret would match at every position.
        if (secret.empty()) {
            continue;
        }
        // The search resumes behind the three asterisks just written, so a secret made of
        // asterisks cannot keep the loop going.
        for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
            text.replace(pos, secret.size(), "***");
        }
    }
    return text.empty() ? "ODBC call failed" : text;
}

// SQL_NO_DATA is not a success here, so callers that expect it test for it first.
bool Ok(SQLRETURN rc)
{
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// A diagnostic that says the connection is gone: class 08 (connection exception), or
// the server shutting down or not yet accepting connections (57P01..57P03).
bool ConnectionGone(SQLSMALLINT handleType, SQLHANDLE handle)
{
    for (SQLSMALLINT rec = 1; rec <= 20; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        // The text is not wanted, so two units do: a cut message returns SQL_SUCCESS_WITH_INFO,
        // which the test below accepts.
        SQLWCHAR message[2] = {};
        const SQLRETURN rc = SQLGetDiagRecW(handleType, handle, rec, state, &native, message, 2, &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            return false;
        }
        const std::string code = ToUtf8(state, 5);
        if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
            return true;
        }
    }
    return false;
}

// One environment for the process, made on first use; the local static makes that thread-safe. If
// allocation fails, the exception leaves it uninitialized and the next call tries again.
SQLHENV Environment()
{
    static SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
            RaiseError(kFail, "The ODBC driver manager cannot allocate an environment");
        }
        // The version must be declared before a connection handle can be allocated from the
        // environment.
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

// {…} around values that would otherwise end or confuse the item.
std::string OdbcValue(const std::string& v)
{
    const bool plain = v.find_first_of(";{}=") == std::string::npos && !v.empty() && v.front() != ' ' &&
                       v.back() != ' ';
    if (plain) {
        return v;
    }
    // A closing brace inside the value is doubled so that it does not end the item: a;b}c becomes
    // {a;b}}c}, and an empty value becomes {}.
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}') {
            out += '}';
        }
    }
    return out + "}";
}

// What Describe learned of one result column; Get picks the conversion from it. The type name is
// in lower case, and empty if the driver gives none.
struct Column
{
    std::string name;
    SQLSMALLINT sqlType = 0;
    std::string typeName;
};

// One statement handle, used in one of two ways. After Prepare, Bind gives the driver addresses
// inside params_ and Execute sends the text. ExecDirect instead runs a batch at once and stops at
// its first result with columns. Either way Describe fills columns_, which drives Fetch and Row.
// The statement borrows the connection, the secrets and the gone flag from its session, so it must
// not outlive it.
class OdbcStatement : public Statement
{
public:
    OdbcStatement(SQLHDBC dbc, const std::vector<std::string>* secrets, bool* gone) : secrets_(secrets), gone_(gone)
    {
        if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_))) {
            // No statement handle exists yet, so the reason is read from the connection.
            Fail(SQL_HANDLE_DBC, dbc);
        }
    }
    ~OdbcStatement() override { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

    // The text is sent at Execute, with the bound values: psqlODBC leaks the statement
    // state of a prepared statement whose execution fails.
    void Prepare(const std::string& sql)
    {
        text_ = ToWide(sql);
        markers_ = CountParameterMarkers(sql);
    }

    void ExecDirect(const std::string& sql)
    {
        WString text = ToWide(sql);
        const SQLRETURN rc = SQLExecDirectW(stmt_, text.data(), static_cast<SQLINTEGER>(text.size()));
        // An UPDATE or DELETE that matches no row answers SQL_NO_DATA under ODBC 3, which is no
        // failure.
        if (rc != SQL_NO_DATA) {
            Check(rc);
        }
        // Skip results without columns, so a batch answers with its rows if it has any.
        for (;;) {
            SQLSMALLINT n = 0;
            Check(SQLNumResultCols(stmt_, &n));
            if (n > 0) {
                break;
            }
            SQLLEN count = -1;
            if (Ok(SQLRowCount(stmt_, &count))) {
                affected_ = static_cast<long>(count);
            }
            const SQLRETURN more = SQLMoreResults(stmt_);
            // With the results used up there is no current count to ask the driver for, so the
            // last one seen is kept and finished_ makes RowsAffected return it. After two UPDATEs
            // that is the count of the second.
            if (more == SQL_NO_DATA) {
                columns_.clear();
                finished_ = true;
                return;
            }
            Check(more);
        }
        Describe();
    }

    void Bind(const std::vector<DbValue>& params) override
    {
        // Compared before the driver is involved, so that the message can give both numbers.
        const size_t expected = markers_;
        if (expected != params.size()) {
            RaiseError(kFail, "The command has " + std::to_string(expected) + " parameters, but " +
                                  std::to_string(params.size()) + " values were given");
        }
        // The driver still holds addresses inside the old params_, so it must let go of them
        // before the vector is rebuilt.
        Check(SQLFreeStmt(stmt_, SQL_RESET_PARAMS));
        // Sized once, up front: growing the vector in the loop would move elements already bound.
        params_.assign(params.size(), {});
        for (size_t i = 0; i < params.size(); ++i) {
            BindOne(static_cast<SQLUSMALLINT>(i + 1), params[i], params_[i]);
        }
    }

    void Execute() override
    {
        // An open cursor from an earlier run would make the driver refuse to execute. SQL_CLOSE
        // leaves the parameter bindings in place and is no error when nothing is open.
        SQLFreeStmt(stmt_, SQL_CLOSE);
        finished_ = false;
        affected_ = -1;
        // The driver reads the bound buffers during this call, so params_ must still stand as Bind
        // left it.
        const SQLRETURN rc = SQLExecDirectW(stmt_, text_.data(), static_cast<SQLINTEGER>(text_.size()));
        if (rc != SQL_NO_DATA) {
            Check(rc);
        }
        Describe();
    }

    int ColumnCount() override { return static_cast<int>(columns_.size()); }
    std::string ColumnName(int column) override { return columns_.at(static_cast<size_t>(column)).name; }

    bool Fetch() override
    {
        // SQLFetch without a result set is an error. This makes a statement without rows, or one
        // already closed, simply report the end.
        if (columns_.empty()) {
            return false;
        }
        const SQLRETURN rc = SQLFetch(stmt_);
        if (rc == SQL_NO_DATA) {
            return false;
        }
        Check(rc);
        return true;
    }

    // Call it once for each Fetch that returned true: the values come through SQLGetData, which
    // does not hand out a column's data a second time.
    std::vector<DbValue> Row() override
    {
        std::vector<DbValue> row;
        row.reserve(columns_.size());
        for (size_t i = 0; i < columns_.size(); ++i) {
            row.push_back(Get(static_cast<SQLUSMALLINT>(i + 1), columns_[i]));
        }
        return row;
    }

    long RowsAffected() override
    {
        if (finished_) {
            return affected_;
        }
        SQLLEN n = -1;
        if (!Ok(SQLRowCount(stmt_, &n))) {
            return -1;
        }
        return static_cast<long>(n);
    }

    // With columns_ empty, Fetch returns false from here on. The text and the bound values remain,
    // so Execute can follow without a new Bind.
    void Close() noexcept override
    {
        SQLFreeStmt(stmt_, SQL_CLOSE);
        columns_.clear();
    }

private:
    // Storage for one bound value. SQLBindParameter keeps addresses, not copies, so these fields
    // must stay in place until the statement has run.
    struct Param
    {
        SQLLEN indicator = 0;
        int64_t integer = 0;
        double real = 0.0;
        SQL_TIMESTAMP_STRUCT timestamp{};
        WString text;
        std::string bytes;
    };

    // Both readers of the diagnostics run before another call on the handle can replace the
    // records. The flag set here is the session's, where Lost reports it.
    [[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle)
    {
        if (ConnectionGone(type, handle)) {
            *gone_ = true;
        }
        RaiseError(kFail, Diagnostics(type, handle, *secrets_));
    }

    void Check(SQLRETURN rc)
    {
        if (!Ok(rc)) {
            Fail(SQL_HANDLE_STMT, stmt_);
        }
    }

    void BindOne(SQLUSMALLINT n, const DbValue& v, Param& p)
    {
        SQLRETURN rc = SQL_SUCCESS;
        switch (v.type) {
        case DbValue::Type::Null:
            // A null has no type of its own here, so it goes out as a wide string without data,
            // and the indicator alone says that it is null.
            p.indicator = SQL_NULL_DATA;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &p.indicator);
            break;
        case DbValue::Type::Bool:
            // SQL_BIT takes only 0 or 1, so other nonzero numbers are reduced to 1.
            p.integer = v.integer != 0 ? 1 : 0;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIT, 0, 0, &p.integer, 0, nullptr);
            break;
        case DbValue::Type::I2:
        case DbValue::Type::I4:
            p.integer = v.integer;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &p.integer, 0, nullptr);
            break;
        case DbValue::Type::I8:
            p.integer = v.integer;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &p.integer, 0, nullptr);
            break;
        case DbValue::Type::R8:
            p.real = v.real;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &p.real, 0, nullptr);
            break;
        case DbValue::Type::Text:
            p.text = ToWide(v.bytes);
            // The indicator counts bytes while the column size counts units: abc gives 6 and 3
            // with two-byte units. Empty text has indicator 0 but is declared with size 1, as
            // drivers may refuse a size of 0.
            p.indicator = static_cast<SQLLEN>(p.text.size() * sizeof(SQLWCHAR));
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                  p.text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
                                  std::max<SQLULEN>(1, p.text.size()), 0, p.text.data(), p.indicator, &p.indicator);
            break;
        case DbValue::Type::Bytes:
            p.bytes = v.bytes;
            // The explicit length lets zero bytes inside the value through. As with text, a longer
            // value is declared with the long type, here above 8000 bytes.
            p.indicator = static_cast<SQLLEN>(p.bytes.size());
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_BINARY,
                                  p.bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY,
                                  std::max<SQLULEN>(1, p.bytes.size()), 0, p.bytes.data(), p.indicator, &p.indicator);
            break;
        case DbValue::Type::Date: {
            const DateFields f = FieldsFromDate(v.real);
            p.timestamp.year = static_cast<SQLSMALLINT>(f.year);
            p.timestamp.month = static_cast<SQLUSMALLINT>(f.month);
            p.timestamp.day = static_cast<SQLUSMALLINT>(f.day);
            p.timestamp.hour = static_cast<SQLUSMALLINT>(f.hour);
            p.timestamp.minute = static_cast<SQLUSMALLINT>(f.minute);
            p.timestamp.second = static_cast<SQLUSMALLINT>(f.second);
            // The fraction is in nanoseconds: 250 ms becomes 250000000. The declared size 23 is
            // the length of yyyy-mm-dd hh:mm:ss.fff, with 3 digits after the point.
            p.timestamp.fraction = static_cast<SQLUINTEGER>(f.millisecond) * 1000000u;
            rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                  &p.timestamp, sizeof p.timestamp, nullptr);
            break;
        }
        }
        Check(rc);
    }

    // Rebuilds columns_ for the current result. It stays empty for a statement that gives no rows,
    // and Fetch relies on that.
    void Describe()
    {
        columns_.clear();
        SQLSMALLINT n = 0;
        Check(SQLNumResultCols(stmt_, &n));
        for (SQLSMALLINT i = 1; i <= n; ++i) {
            SQLWCHAR name[512];
            SQLSMALLINT nameLength = 0;
            SQLSMALLINT type = 0;
            SQLULEN size = 0;
            SQLSMALLINT digits = 0;
            SQLSMALLINT nullable = 0;
            Check(SQLDescribeColW(stmt_, static_cast<SQLUSMALLINT>(i), name, 512, &nameLength, &type, &size, &digits,
                                  &nullable));
            Column c;
            // A name too long for the buffer is cut while nameLength still gives its full length,
            // so it is held to the 511 units before the terminator.
            c.name = ToUtf8(name, std::min<size_t>(511, static_cast<size_t>(std::max<SQLSMALLINT>(0, nameLength))));
            c.sqlType = type;
            SQLWCHAR typeName[128];
            SQLSMALLINT typeLength = 0;
            // If the driver gives no type name, it stays empty and Get goes by sqlType alone.
            // Unlike the name above, lengths here are in bytes: bool comes back as 8, which is
            // four two-byte units.
            if (Ok(SQLColAttributeW(stmt_, static_cast<SQLUSMALLINT>(i), SQL_DESC_TYPE_NAME, typeName, sizeof typeName,
                                    &typeLength, nullptr))) {
                const size_t chars = std::min<size_t>(127, static_cast<size_t>(std::max<SQLSMALLINT>(0, typeLength)) /
                                                               sizeof(SQLWCHAR));
                c.typeName = ToUtf8(typeName, chars);
                // Get compares with lower-case names, so BOOL and bool must look alike.
                for (char& ch : c.typeName) {
                    if (ch >= 'A' && ch <= 'Z') {
                        ch = static_cast<char>(ch - 'A' + 'a');
                    }
                }
            }
            columns_.push_back(std::move(c));
        }
    }

    // Reads a long value in chunks; false for NULL.
    template <typename Unit>
    bool GetChunks(SQLUSMALLINT n, SQLSMALLINT cType, std::basic_string<Unit>& out)
    {
        // SQLGetData continues where the last call on the column stopped, and the indicator gives
        // what was left before the call. With two-byte units, a text of 5000 units arrives as
        // 2047, 2047 and 906; the last call reports 1812 bytes and returns SQL_SUCCESS, which ends
        // the loop.
        out.clear();
        Unit buffer[2048];
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN rc = SQLGetData(stmt_, n, cType, buffer, sizeof buffer, &indicator);
            // Earlier calls have handed out everything, so what was collected is the whole value.
            if (rc == SQL_NO_DATA) {
                return true;
            }
            Check(rc);
            if (indicator == SQL_NULL_DATA) {
                return false;
            }
            // Text chunks end in a NUL the driver adds; binary chunks do not.
            const size_t terminator = cType == SQL_C_BINARY ? 0 : 1;
            const size_t capacity = sizeof buffer / sizeof(Unit) - terminator;
            size_t got = capacity;
            // SQL_NO_TOTAL means that the driver does not know the remaining length, and a figure
            // above the capacity means a cut chunk. In both cases the buffer counts as full.
            if (indicator != SQL_NO_TOTAL && static_cast<size_t>(indicator) / sizeof(Unit) <= capacity) {
                got = static_cast<size_t>(indicator) / sizeof(Unit);
            }
            out.append(buffer, got);
            if (rc == SQL_SUCCESS) {
                return true;
            }
        }
    }

    template <typename T>
    bool GetFixed(SQLUSMALLINT n, SQLSMALLINT cType, T& value)
    {
        // For NULL the driver sets only the indicator, so value is meaningful only when the result
        // is true.
        SQLLEN indicator = 0;
        Check(SQLGetData(stmt_, n, cType, &value, sizeof value, &indicator));
        return indicator != SQL_NULL_DATA;
    }

    DbValue Get(SQLUSMALLINT n, const Column& c)
    {
        // The type name wins over the SQL type, so a boolean column becomes Bool whatever SQL type
        // the driver reports for it.
        const bool boolean = c.typeName == "bool" || c.typeName == "boolean";
        switch (boolean ? SQL_BIT : c.sqlType) {
        case SQL_BIT: {
            int64_t v = 0;
            return GetFixed(n, SQL_C_SBIGINT, v) ? DbValue::Int(DbValue::Type::Bool, v != 0 ? 1 : 0) : DbValue::Null();
        }
        // Integers are fetched as 64 bits whatever their width; the DbValue type records the width
        // of the column.
        case SQL_TINYINT:
        case SQL_SMALLINT: {
            int64_t v = 0;
            return GetFixed(n, SQL_C_SBIGINT, v) ? DbValue::Int(DbValue::Type::I2, v) : DbValue::Null();
        }
        case SQL_INTEGER: {
            int64_t v = 0;
            return GetFixed(n, SQL_C_SBIGINT, v) ? DbValue::Int(DbValue::Type::I4, v) : DbValue::Null();
        }
        case SQL_BIGINT: {
            int64_t v = 0;
            return GetFixed(n, SQL_C_SBIGINT, v) ? DbValue::Int(DbValue::Type::I8, v) : DbValue::Null();
        }
        // Exact decimals are read as double too, since DbValue has no decimal form.
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_NUMERIC:
        case SQL_DECIMAL: {
            double v = 0.0;
            return GetFixed(n, SQL_C_DOUBLE, v) ? DbValue::Real(DbValue::Type::R8, v) : DbValue::Null();
        }
        // SQL_DATE and SQL_TIMESTAMP are the ODBC 2 codes of the same types. A plain date converts
        // to midnight, and nanoseconds are cut to milliseconds: 123456000 gives 123.
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIMESTAMP:
        case SQL_DATE:
        case SQL_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT t{};
            if (!GetFixed(n, SQL_C_TYPE_TIMESTAMP, t)) {
                return DbValue::Null();
            }
            return DbValue::Real(DbValue::Type::Date, DateFromFields(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                                     static_cast<int>(t.fraction / 1000000u)));
        }
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: {
            std::string bytes;
            return GetChunks(n, SQL_C_BINARY, bytes) ? DbValue::Blob(DbValue::Type::Bytes, std::move(bytes))
                                                     : DbValue::Null();
        }
        // Types without a case above, character columns among them, are fetched as text in the
        // driver's own formatting.
        default: {
            WString text;
            return GetChunks(n, SQL_C_WCHAR, text) ? DbValue::Blob(DbValue::Type::Text, ToUtf8(text)) : DbValue::Null();
        }
        }
    }

    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    // Owned by the session; read when a failure message is built.
    const std::vector<std::string>* secrets_;
    WString text_;
    bool* gone_; // the session's, which outlives its statements
    size_t markers_ = 0;
    bool finished_ = false; // a batch ran to its end; the count is its last
    long affected_ = -1;
    std::vector<Param> params_;
    std::vector<Column> columns_;
};

// Owns the connection handle and the state its statements share: the secrets blanked in messages,
// and gone_, which a statement sets when its failure shows a lost connection. Begin switches the
// connection to manual commit, and Commit and Rollback switch it back.
class OdbcSession : public Session
{
public:
    OdbcSession(SQLHDBC dbc, std::vector<std::string> secrets) : dbc_(dbc), secrets_(std::move(secrets)) {}
    ~OdbcSession() override
    {
        // Statement handles go before the connection they were made on.
        ForgetAllKept();
        // SQLDisconnect refuses while a transaction is open, so unfinished work is rolled back
        // first.
        if (inTransaction_) {
            SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
        }
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }

    std::unique_ptr<Statement> Prepare(const std::string& sql) override
    {
        auto stmt = std::make_unique<OdbcStatement>(dbc_, &secrets_, &gone_);
        stmt->Prepare(sql);
        return stmt;
    }

    std::unique_ptr<Statement> ExecuteBatch(const std::string& sql) override
    {
        auto stmt = std::make_unique<OdbcStatement>(dbc_, &secrets_, &gone_);
        // If the batch fails, the exception destroys stmt, which frees its handle.
        stmt->ExecDirect(sql);
        return stmt;
    }

    void Begin() override
    {
        // ODBC has no call that begins a transaction: with autocommit off, the next statement
        // starts one. If the switch fails, Check throws and inTransaction_ stays false.
        Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
        inTransaction_ = true;
    }

    void Commit() override { End(SQL_COMMIT); }
    void Rollback() override { End(SQL_ROLLBACK); }

    bool Lost() override
    {
        SQLUINTEGER dead = SQL_CD_FALSE;
        // Once set, gone_ stays set for this session and the driver is no longer asked. A driver
        // that cannot answer for the attribute counts as connected.
        return gone_ ||
               (Ok(SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE);
    }

private:
    void Check(SQLRETURN rc)
    {
        if (!Ok(rc)) {
            if (ConnectionGone(SQL_HANDLE_DBC, dbc_)) {
                gone_ = true;
            }
            RaiseError(kFail, Diagnostics(SQL_HANDLE_DBC, dbc_, secrets_));
        }
    }

    // Clearing inTransaction_ keeps the destructor from rolling back again. With autocommit on,
    // later statements commit one by one until the next Begin.
    void End(SQLSMALLINT how)
    {
        const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
        inTransaction_ = false;
        SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
        Check(rc);
    }

    SQLHDBC dbc_;
    std::vector<std::string> secrets_;
    bool inTransaction_ = false;
    bool gone_ = false;
};

} // namespace

// Items keep their order, and a user or password given as an argument goes to the end. With user
// u1, Provider=P;User Id=u2;Initial Catalog=shop becomes Database=shop;UID=u1. The secrets pointer
// may be null.
std::string OdbcConnectionText(const ConnectionString& cs, const std::string& user, const std::string& password,
                               std::vector<std::string>* secrets)
{
    std::string text;
    bool haveUid = false;
    bool havePwd = false;
    auto add = [&text](const std::string& key, const std::string& value) {
        if (!text.empty()) {
            text += ';';
        }
        text += key + "=" + OdbcValue(value);
    };
    for (const ConnectionItem& item : cs.Items()) {
        if (KeyEquals(item.key, "Provider")) {
            continue;
        }
        if (KeyEquals(item.key, "User Id") || KeyEquals(item.key, "UID")) {
            if (!user.empty()) {
                continue;
            }
            haveUid = true;
            add("UID", item.value);
        } else if (KeyEquals(item.key, "Password") || KeyEquals(item.key, "PWD")) {
            if (secrets != nullptr) {
                // Recorded even when the password argument replaces it, so that messages blank
                // this one as well.
                secrets->push_back(item.value);
            }
            if (!password.empty()) {
                continue;
            }
            havePwd = true;
            add("PWD", item.value);
        } else if (KeyEquals(item.key, "Initial Catalog")) {
            add("Database", item.value);
        } else {
            // Other items pass through under their own key.
            add(item.key, item.value);
        }
    }
    if (!user.empty() && !haveUid) {
        add("UID", user);
    }
    if (!password.empty() && !havePwd) {
        if (secrets != nullptr) {
            secrets->push_back(password);
        }
        add("PWD", password);
    }
    return text;
}

std::unique_ptr<Session> OpenOdbc(const ConnectionString& cs, const std::string& user, const std::string& password,
                                  long timeoutSeconds)
{
    std::vector<std::string> secrets;
    std::string text = OdbcConnectionText(cs, user, password, &secrets);

    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &dbc))) {
        RaiseError(kFail, Diagnostics(SQL_HANDLE_ENV, Environment(), secrets));
    }
    // The login timeout counts only when it is set before connecting.
    if (timeoutSeconds > 0) {
        SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds)), 0);
    }
    WString wide = ToWide(text);
    // Without a window and with prompting off, missing details make the call fail instead of
    // opening a dialog.
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, wide.data(), static_cast<SQLSMALLINT>(wide.size()), nullptr, 0,
                                           nullptr, SQL_DRIVER_NOPROMPT);
    // Done before the result is tested, so that the failure path gets it too. The copies in
    // secrets stay, because Diagnostics needs them to blank messages.
    std::fill(wide.begin(), wide.end(), 0);
    std::fill(text.begin(), text.end(), '\0');
    if (!Ok(rc)) {
        // The message is taken first, since the records go with the handle. RaiseError throws, so
        // the handle must be freed before it.
        const std::string message = Diagnostics(SQL_HANDLE_DBC, dbc, secrets);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        RaiseError(kFail, message);
    }
    // From here on the session owns the handle, and its destructor disconnects and frees it.
    return std::make_unique<OdbcSession>(dbc, std::move(secrets));
}

} // namespace Ado::Provider
