/*
 * Runs connection string parsing, the ODBC text built from it, provider opening, the ISNULL
 * rewrite, parameter marker counting and date conversion against tables of inputs and exact
 * expected results. Parsing and opening errors are expected as _com_error, with the description
 * compared word for word. The tests need no database, as the one call to Open is expected to fail.
 */
#include <com.h>

#include <gtest/gtest.h>

#include "ado/ConnectionString.h"
#include "platform/ado/Provider.h"

namespace
{

using Ado::ConnectionString;
using Items = std::vector<std::pair<std::string, std::string>>;

// Turns the parsed items into plain pairs, in parsed order, so EXPECT_EQ can compare them with a
// literal list.
Items ItemsOf(const ConnectionString& cs)
{
    Items out;
    for (const auto& item : cs.Items()) {
        out.emplace_back(item.key, item.value);
    }
    return out;
}

TEST(ConnectionString, ParsesItems)
{
    // Blanks around keys and unquoted values are dropped, and so are empty items: "  a = 1 ;;
    // b=2;" gives a=1 and b=2. Quotes or braces keep blanks and semicolons, and a doubled closing
    // mark stands for one, so {a}}b;c} becomes a}b;c. Only the first = splits, hence x=a=b has the
    // value a=b.
    const struct
    {
        const char* text;
        Items items;
    } cases[] = {
        {"Provider=SQLite; Data Source=systemlog.db", {{"Provider", "SQLite"}, {"Data Source", "systemlog.db"}}},
        {"  a = 1 ;; b=2;", {{"a", "1"}, {"b", "2"}}},
        {"", {}},
        {" ; ; ", {}},
        {"k=", {{"k", ""}}},
        {"Password=\"a;b=c\"", {{"Password", "a;b=c"}}},
        {"Password=\"say \"\"hi\"\"\" ; x=1", {{"Password", "say \"hi\""}, {"x", "1"}}},
        {"Driver={PostgreSQL Unicode};Servername=/tmp/s", {{"Driver", "PostgreSQL Unicode"}, {"Servername", "/tmp/s"}}},
        {"PWD={a}}b;c}", {{"PWD", "a}b;c"}}},
        {"x=a b c ;y= { q } ", {{"x", "a b c"}, {"y", " q "}}},
        {"x=a=b", {{"x", "a=b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ItemsOf(ConnectionString::Parse(c.text)), c.items);
    }
}

TEST(ConnectionString, FindsKeysWithoutCaseAndTheLastWins)
{
    const ConnectionString cs = ConnectionString::Parse("DATA SOURCE=a;provider=SQLite;Data Source=b");
    // Ends the test on null, since the next line dereferences the result.
    ASSERT_NE(cs.Find("data source"), nullptr);
    EXPECT_EQ(*cs.Find("data source"), "b");
    EXPECT_EQ(*cs.Find("PROVIDER"), "SQLite");
    // Case is ignored but the blank inside a key is not, so this spelling finds nothing.
    EXPECT_EQ(cs.Find("DataSource"), nullptr);
}

TEST(ConnectionString, BadTextSaysWhatAndWhereButNeverTheValue)
{
    // Item numbers start at 1. A message may name the key but must not repeat the value, which can
    // be a password.
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"Provider=SQLite;secret", "Connection string: item 2: no '=' after the key"},
        {"=x", "Connection string: item 1: empty key"},
        {"a=1;Password=\"hunter2", "Connection string: item 2: the quoted value of 'Password' has no closing \""},
        {"PWD={hunter2", "Connection string: item 1: the quoted value of 'PWD' has no closing }"},
        {"PWD={hunter2} x", "Connection string: item 1: text after the quoted value of 'PWD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ConnectionString::Parse(c.text);
            // Reached only if Parse returned; without it a missing exception would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), E_FAIL);
            EXPECT_STREQ(e.Description(), c.message);
            EXPECT_EQ(std::string(e.Description()).find("hunter2"), std::string::npos);
        }
    }
}

TEST(ConnectionString, OdbcTextMapsKeysAndOpenArgumentsWin)
{
    // A non-empty open argument replaces the item and goes to the end: user admin turns
    // "DSN=log;UID=u;PWD=p" into "DSN=log;PWD=p;UID=admin". An empty argument leaves the text's
    // own value. A value holding ; or } is braced, so a}b is written {a}}b}.
    const struct
    {
        const char* text;
        const char* user;
        const char* password;
        const char* odbc;
    } cases[] = {
        {"Provider=MSDASQL;Driver={PostgreSQL Unicode};Servername=/tmp/x;Port=5;Initial Catalog=db;User Id=u;"
         "Password=p",
         "", "", "Driver=PostgreSQL Unicode;Servername=/tmp/x;Port=5;Database=db;UID=u;PWD=p"},
        {"DSN=log;UID=u;PWD=p", "admin", "", "DSN=log;PWD=p;UID=admin"},
        {"DSN=log;User Id=u;Password=p", "admin", "s3", "DSN=log;UID=admin;PWD=s3"},
        {"DSN=log", "", "x;y", "DSN=log;PWD={x;y}"},
        {"Driver=A B;PWD=a}b", "", "", "Driver=A B;PWD={a}}b}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> secrets;
        EXPECT_EQ(Ado::Provider::OdbcConnectionText(ConnectionString::Parse(c.text), c.user, c.password, &secrets),
                  c.odbc);
    }
}

TEST(ConnectionString, AnotherProviderCannotBeFound)
{
    for (const char* text : {"Provider=SQLOLEDB;Data Source=x", "Provider=Microsoft.Jet.OLEDB.4.0"}) {
        SCOPED_TRACE(text);
        try {
            Ado::Provider::Open(ConnectionString::Parse(text), "", "", 15);
            ADD_FAILURE() << "opened";
        } catch (const _com_error& e) {
            EXPECT_EQ(static_cast<uint32_t>(e.Error()), 0x800A0E7Au);
            EXPECT_STREQ(e.Description(), "Provider cannot be found. It may not be properly installed.");
        }
    }
}

TEST(IsNullRewrite, RewritesTheFunctionOutsideQuotesAndComments)
{
    // Only a whole, unqualified name followed by a parenthesis is replaced, so "x ISNULL" and
    // t.ISNULL(a) stay. Blanks between name and parenthesis are lost in the rewrite.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"SELECT ISNULL(TreeFile,'') FROM Device", "SELECT IFNULL(TreeFile,'') FROM Device"},
        {"select isnull  (a, b), IsNull\t\n((c),d)", "select IFNULL(a, b), IFNULL((c),d)"},
        {"SELECT 'ISNULL(x)' , \"ISNULL(\" FROM t", "SELECT 'ISNULL(x)' , \"ISNULL(\" FROM t"},
        {"SELECT 'it''s ISNULL(' || ISNULL(a,b)", "SELECT 'it''s ISNULL(' || IFNULL(a,b)"},
        {"-- ISNULL(a)\nSELECT /* ISNULL( */ 1", "-- ISNULL(a)\nSELECT /* ISNULL( */ 1"},
        {"SELECT a ISNULL, MYISNULL(a), ISNULL_X(a), t.ISNULL(a)",
         "SELECT a ISNULL, MYISNULL(a), ISNULL_X(a), t.ISNULL(a)"},
        {"SELECT [ISNULL(] FROM t WHERE x ISNULL", "SELECT [ISNULL(] FROM t WHERE x ISNULL"},
        {"SELECT 'unterminated ISNULL(", "SELECT 'unterminated ISNULL("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Ado::Provider::RewriteIsNull(c.in), c.out);
    }
}

TEST(ParameterMarkers, CountOnlyOutsideQuotesAndComments)
{
    // The second case counts 2: the marker after "x =" and the one after the newline, which ends
    // the -- comment.
    const struct
    {
        const char* sql;
        size_t markers;
    } cases[] = {
        {"INSERT INTO t VALUES (?, ?, ?)", 3},
        {"SELECT '?', \"a?\" FROM t WHERE x = ? -- ?\n AND y = ? /* ? */", 2},
        {"SELECT 'it''s ?' , ?", 1},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(Ado::Provider::CountParameterMarkers(c.sql), c.markers);
    }
}

TEST(DateValues, TextAndFieldsRoundTrip)
{
    // Dates are days from 1899-12-30, with the time as a fraction that runs forward even before
    // that day: -1.25 is one day back, then 0.25 of a day on, 06:00. Digits past the millisecond
    // are cut, not rounded, so 59.9999 comes back as 59.999.
    const struct
    {
        const char* text;
        bool valid;
        double date;
        const char* back;
    } cases[] = {
        {"1899-12-30", true, 0.0, "1899-12-30 00:00:00.000"},
        {"1900-01-01 12:00:00", true, 2.5, "1900-01-01 12:00:00.000"},
        {"1899-12-29 06:00:00", true, -1.25, "1899-12-29 06:00:00.000"},
        {"2024-01-01 00:00:00.250", true, 45292.0 + 0.25 / 86400.0, "2024-01-01 00:00:00.250"},
        {"2024-02-29 23:59:59.9999", true, 45351.0 + (86399.999) / 86400.0, "2024-02-29 23:59:59.999"},
        {"2023-02-29", false, 0, nullptr},
        {"2024-13-01", false, 0, nullptr},
        {"2024-01-01T00:00:00", false, 0, nullptr},
        {"2024-01-01 24:00:00", false, 0, nullptr},
        {"2024-01-01 00:00:00.", false, 0, nullptr},
        {"2024-1-01", false, 0, nullptr},
        {"KYRSuite", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects this value, so a parse that reports success without storing a date fails
        // below.
        double date = -99.0;
        ASSERT_EQ(Ado::Provider::ParseDateText(c.text, date), c.valid);
        if (c.valid) {
            // The tolerance of 1e-9 days is about 0.09 ms, less than the smallest step DateText
            // prints.
            EXPECT_NEAR(date, c.date, 1e-9);
            EXPECT_EQ(Ado::Provider::DateText(date), c.back);
        }
    }
}

} // namespace
