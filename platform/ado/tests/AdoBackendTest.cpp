// The ADO objects against both backends: every test gets a database of its own.
#include <ado.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/ByteArrays.h"
#include "testing/FixtureDatabase.h"

namespace
{

using testing::BytesOf;
using testing::DatabaseBackend;
using testing::FixtureDatabase;

// On SQLite two triggers keep the row version: each raises the counter in RowVersion and stores
// it, as bytes, in LastUpdate. The update trigger names its columns and leaves LastUpdate out, so
// the triggers' own UPDATE of that column does not fire it and one insert raises the counter once.
// A new data column must be added to that list, or changes to it leave the version as it was.
// RowVersion and qel_rowversion_bytes are not created here and must be there by the time a row is
// written.
const char* kSqliteTables = R"(
CREATE TABLE Sample (
    ID INTEGER PRIMARY KEY NOT NULL,
    Small SMALLINT, Big BIGINT, Flag BIT, Real REAL,
    Name TEXT COLLATE NOCASE, Data BLOB, Stamp DATETIME, LastUpdate BLOB
);
CREATE TRIGGER Sample_Inserted AFTER INSERT ON Sample BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Sample SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion) WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER Sample_Updated AFTER UPDATE OF Small, Big, Flag, Real, Name, Data, Stamp ON Sample BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Sample SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion) WHERE rowid = NEW.rowid;
END;
CREATE TABLE Translator (ID INTEGER PRIMARY KEY, DLL TEXT COLLATE NOCASE);
CREATE TABLE DeviceType (ID INTEGER PRIMARY KEY, TranslatorID INTEGER, Package TEXT COLLATE NOCASE,
                         Version TEXT COLLATE NOCASE);
CREATE TABLE Device (ID INTEGER PRIMARY KEY, DeviceTypeID INTEGER, TreeFile TEXT COLLATE NOCASE,
                     MapFile TEXT COLLATE NOCASE);
)";

// The same columns in PostgreSQL types: citext stands in for COLLATE NOCASE, and timestamp(3)
// keeps milliseconds. The trigger runs BEFORE the write, so its function can set LastUpdate in the
// row about to be stored and needs no second UPDATE as on SQLite. qel_set_rowversion and the
// citext type must exist before this script runs.
const char* kPostgresTables = R"(
CREATE TABLE Sample (
    ID integer PRIMARY KEY,
    Small smallint, Big bigint, Flag boolean, Real double precision,
    Name citext, Data bytea, Stamp timestamp(3), LastUpdate bytea
);
CREATE TRIGGER Sample_RowVersion BEFORE INSERT OR UPDATE ON Sample
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();
CREATE TABLE Translator (ID integer PRIMARY KEY, DLL citext);
CREATE TABLE DeviceType (ID integer PRIMARY KEY, TranslatorID integer, Package citext, Version citext);
CREATE TABLE Device (ID integer PRIMARY KEY, DeviceTypeID integer, TreeFile citext, MapFile citext);
)";

// Takes the length from the BSTR rather than from a terminator, so the comparison is byte for byte
// and an embedded NUL does not cut the text short.
std::string TextOf(const _variant_t& v)
{
    // A failed check does not stop the function, so the next line looks at the type again before
    // it touches bstrVal; a NULL ends as a recorded failure and an empty string, not as a bad
    // read.
    EXPECT_EQ(v.vt, VT_BSTR);
    return v.vt == VT_BSTR ? std::string(v.bstrVal, SysStringLen(v.bstrVal)) : std::string();
}

// A default _variant_t is VT_EMPTY, which is not the same as a database NULL, hence the explicit
// type.
_variant_t Null()
{
    _variant_t v;
    v.vt = VT_NULL;
    return v;
}

// Turns a thrown _com_error into its HRESULT so that a test can compare it in one line. S_OK means
// that nothing was thrown; an exception of another type passes through and fails the test.
HRESULT ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const _com_error& e) {
        return e.Error();
    }
    return S_OK;
}

// Each test, once per backend, gets a fresh database with the systemlog script and the tables
// above, and an open connection to it. The helpers go through the ADO objects too, so a failing
// helper can itself be the thing under test.
class AdoBackend : public ::testing::TestWithParam<DatabaseBackend>
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam());
        db_ = std::make_unique<FixtureDatabase>(GetParam(), std::vector<std::string>{"systemlog"},
                                                GetParam() == DatabaseBackend::SQLite ? kSqliteTables
                                                                                      : kPostgresTables);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // with a null connection_.
        ASSERT_TRUE(SUCCEEDED(connection_.CreateInstance("ADODB.Connection")));
        connection_->Open(db_->ConnectionString().c_str(), "", "", adConnectUnspecified);
    }

    bool Postgres() const { return GetParam() == DatabaseBackend::PostgreSQL; }

    // Runs a statement with one value per "?".
    long Run(const char* sql, const std::vector<_variant_t>& values = {})
    {
        _CommandPtr command;
        EXPECT_TRUE(SUCCEEDED(command.CreateInstance("ADODB.Command")));
        command->PutRefActiveConnection(connection_);
        command->PutCommandText(sql);
        return Run(command, values);
    }

    // Passes the values as one VARIANT array, in the order of the "?" marks, and returns the
    // affected row count that Execute writes back. Tests call it directly to run one Command
    // object several times; the overload above makes a new Command for each statement. Without
    // values the array has no elements.
    static long Run(const _CommandPtr& command, const std::vector<_variant_t>& values)
    {
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
            // SafeArrayPutElement copies the VARIANT, so the caller's values stay its own. The
            // cast is needed because the function takes a non-const pointer, though it does not
            // change the element.
            SafeArrayPutElement(a, &i, const_cast<_variant_t*>(&values[static_cast<size_t>(i)]));
        }
        VARIANT params;
        VariantInit(&params);
        params.vt = VT_ARRAY | VT_VARIANT;
        params.parray = a;
        // False attaches the array without copying it. From here owned destroys it, also when
        // Execute throws, which many tests provoke on purpose.
        _variant_t owned(params, false);
        _variant_t affected;
        command->Execute(&affected, &owned, adCmdText);
        return affected;
    }

    // Opens a new Recordset on the fixture's connection and returns it on its first row, or at its
    // end if there are none. An error in the SQL leaves as _com_error, so a test that expects one
    // wraps the call in ErrorOf.
    _RecordsetPtr Query(const char* sql)
    {
        _RecordsetPtr rs;
        EXPECT_TRUE(SUCCEEDED(rs.CreateInstance("ADODB.Recordset")));
        rs->PutCursorLocation(adUseClient);
        rs->Open(sql, _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
        return rs;
    }

    // Reads the first column of the first row. With an empty result the check fails and GetValue
    // then throws, since there is no current record.
    _variant_t Scalar(const char* sql)
    {
        _RecordsetPtr rs = Query(sql);
        EXPECT_FALSE(rs->GetEndOfFile());
        return rs->GetFields()->GetItem(0L)->GetValue();
    }

    // Members are destroyed in reverse order, so connection_ is released before the database it is
    // connected to. Keep db_ declared first.
    std::unique_ptr<FixtureDatabase> db_;
    _ConnectionPtr connection_;
};

TEST_P(AdoBackend, ValuesMapToTheirVariantTypes)
{
    // The length is given because the bytes begin with a NUL, which would otherwise end the
    // literal at once.
    const std::string blob("\x00\x01\xff\x00", 4);
    // A VT_DATE counts days from 1899-12-30, with the time as a fraction: 13:05:09.25 is 47109.25
    // seconds, and divided by 86400 that is about 0.545246 of a day.
    const double stamp = 45292.0 + (13 * 3600 + 5 * 60 + 9.25) / 86400.0; // 2024-01-01 13:05:09.250
    // The count has to be 1 on SQLite as well, where the insert trigger updates two further rows:
    // changes made by triggers do not count.
    EXPECT_EQ(Run("INSERT INTO Sample (ID, Small, Big, Flag, Real, Name, Data, Stamp) VALUES (?,?,?,?,?,?,?,?)",
                  {_variant_t(1), _variant_t(short(-7)), _variant_t(5000000000LL), _variant_t(true), _variant_t(1.5),
                   _variant_t("\xc3\xa9\xe2\x82\xac"), testing::ByteArray(blob), _variant_t(stamp, VT_DATE)}),
              1);
    // The second row gives a value to ID alone, so its other seven columns are NULL for the second
    // pass over the types.
    EXPECT_EQ(Run("INSERT INTO Sample (ID) VALUES (?)", {_variant_t(2)}), 1);

    _RecordsetPtr rs = Query("SELECT ID, Small, Big, Flag, Real, Name, Data, Stamp FROM Sample ORDER BY ID");
    ASSERT_FALSE(rs->GetEndOfFile());
    // Fetched once and kept: the Fields object follows the recordset, so after MoveNext the same
    // pointer reads the second row.
    FieldsPtr fields = rs->GetFields();
    ASSERT_EQ(fields->GetCount(), 8);
    const struct
    {
        const char* name;
        VARTYPE vt;
    } types[] = {{"ID", VT_I4},
                 {"Small", VT_I2},
                 {"Big", VT_I8},
                 {"Flag", VT_BOOL},
                 {"Real", VT_R8},
                 {"Name", VT_BSTR},
                 {"Data", VT_ARRAY | VT_UI1},
                 {"Stamp", VT_DATE}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(fields->GetItem(t.name)->GetValue().vt, t.vt);
    }
    EXPECT_EQ(static_cast<long>(fields->GetItem("ID")->GetValue()), 1);
    EXPECT_EQ(static_cast<short>(fields->GetItem("Small")->GetValue()), -7);
    // This value does not fit in 32 bits, so any detour through a long on the way in or out would
    // show here.
    EXPECT_EQ(static_cast<long long>(fields->GetItem("Big")->GetValue()), 5000000000LL);
    EXPECT_EQ(fields->GetItem("Flag")->GetValue().boolVal, VARIANT_TRUE);
    EXPECT_EQ(static_cast<double>(fields->GetItem("Real")->GetValue()), 1.5);
    EXPECT_EQ(TextOf(fields->GetItem("Name")->GetValue()), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(BytesOf(fields->GetItem("Data")->GetValue()), blob);
    // The tolerance is half a millisecond in days. Neither 9.25 seconds as a fraction of a day nor
    // its way through the database need be exact to the last bit.
    EXPECT_NEAR(fields->GetItem("Stamp")->GetValue().date, stamp, 0.5 / 86400000.0);

    rs->MoveNext();
    ASSERT_FALSE(rs->GetEndOfFile());
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        // A NULL reads as VT_NULL whatever the type of its column; the type from the table holds
        // just for the ID, which has a value.
        EXPECT_EQ(fields->GetItem(t.name)->GetValue().vt, std::string(t.name) == "ID" ? VT_I4 : VT_NULL);
    }
    rs->MoveNext();
    EXPECT_TRUE(rs->GetEndOfFile());

    // COUNT(*) is bigint on PostgreSQL; either way it reads as a long.
    const _variant_t count = Scalar("SELECT COUNT(*) AS N FROM Sample");
    EXPECT_EQ(count.vt, Postgres() ? VT_I8 : VT_I4);
    EXPECT_EQ(static_cast<long>(count), 2);
}

// The errors come from converting the VARIANT, not from reading the field: GetValue hands over
// VT_NULL or a 64-bit integer, and the cast to long, bool or _bstr_t refuses it. Code that reads a
// nullable column must therefore look at vt first.
TEST_P(AdoBackend, NullReadAsANumberIsATypeMismatchAndWideIntegersAreRangeChecked)
{
    Run("INSERT INTO Sample (ID, Big) VALUES (1, 5000000000)");
    Run("INSERT INTO Sample (ID, Big) VALUES (2, 7)");
    _RecordsetPtr rs = Query("SELECT Small, Name, Big FROM Sample ORDER BY ID");
    FieldsPtr f = rs->GetFields();
    EXPECT_EQ(ErrorOf([&] { (void)static_cast<long>(f->GetItem("Small")->GetValue()); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ErrorOf([&] { (void)static_cast<_bstr_t>(f->GetItem("Name")->GetValue()); }), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ErrorOf([&] { (void)static_cast<bool>(f->GetItem("Small")->GetValue()); }), DISP_E_TYPEMISMATCH);
    // 5000000000 is above 2147483647, the largest 32-bit long, and must raise an overflow instead
    // of being cut to its low 32 bits.
    EXPECT_EQ(ErrorOf([&] { (void)static_cast<long>(f->GetItem("Big")->GetValue()); }), DISP_E_OVERFLOW);
    rs->MoveNext();
    // The column is as wide as before, but 7 fits in a long: the range check looks at the value,
    // not at the type.
    EXPECT_EQ(static_cast<long>(f->GetItem("Big")->GetValue()), 7);
}

TEST_P(AdoBackend, TextAndBytesParametersRoundTripByteExact)
{
    std::string longText;
    for (int i = 0; i < 3000; ++i) {
        // One round is 2 + 3 + 4 + 1 = 10 bytes, 30000 in all, so a read in pieces can end in the
        // middle of a character, and the pieces have to be joined without converting them one by
        // one.
        longText += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x"; // é € 😀 x, across many read chunks
    }
    std::string longBytes;
    for (int i = 0; i < 9000; ++i) {
        // The cast keeps the low eight bits: i = 37 gives 259, which is stored as 3. As 7 and 256
        // have no common factor, each run of 256 bytes holds every byte value once, NUL and quotes
        // included.
        longBytes += static_cast<char>(i * 7);
    }
    // The texts hold what a statement rewriter could trip over: quotes, a semicolon, a "?" and
    // ISNULL( inside a value. As parameters they must arrive unchanged. Empty text and empty bytes
    // are there because they must not turn into NULL; TextOf fails on anything but a BSTR.
    const struct
    {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"O'Brien", std::string("\x00", 1)},       {"say \"hi\"; DROP TABLE Sample; --", ""},
        {"", std::string("\xff\xfe\x00\x01", 4)},  {"\xc3\xa9\xe2\x82\xac", "plain"},
        {"ISNULL(x) ? 'q'", std::string(1, '\'')}, {longText, longBytes},
    };
    long id = 0;
    for (const auto& c : cases) {
        ++id;
        Run("INSERT INTO Sample (ID, Name, Data) VALUES (?, ?, ?)",
            {_variant_t(id), _variant_t(c.text), testing::ByteArray(c.bytes)});
    }
    _RecordsetPtr rs = Query("SELECT ID, Name, Data FROM Sample ORDER BY ID");
    // The IDs were given out as 1 to 6 in the order of the cases, so ORDER BY ID returns the rows
    // in step with this loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        ASSERT_FALSE(rs->GetEndOfFile());
        EXPECT_EQ(TextOf(rs->GetFields()->GetItem("Name")->GetValue()), c.text);
        EXPECT_EQ(BytesOf(rs->GetFields()->GetItem("Data")->GetValue()), c.bytes);
        rs->MoveNext();
    }
    EXPECT_TRUE(rs->GetEndOfFile());
}

TEST_P(AdoBackend, NullParametersAndTheParametersCollection)
{
    _CommandPtr command;
    ASSERT_TRUE(SUCCEEDED(command.CreateInstance("ADODB.Command")));
    command->PutRefActiveConnection(connection_);
    command->PutCommandText("INSERT INTO Sample (ID, Small, Name, Data, Stamp) VALUES (?, ?, ?, ?, ?)");
    ParametersPtr params = command->GetParameters();
    // The value is given as text for an integer parameter. The check of vt below comes before
    // Execute, so the conversion must happen when the parameter is made and not when it is sent.
    params->Append(command->CreateParameter("ID", adInteger, adParamInput, 4, _variant_t("41")));
    params->Append(command->CreateParameter("Small", adSmallInt, adParamInput, 2, Null()));
    params->Append(command->CreateParameter("Name", adVarWChar, adParamInput, 50, Null()));
    params->Append(command->CreateParameter("Data", adVarBinary, adParamInput, 50, Null()));
    // No value is passed here at all, unlike the explicit NULLs above; the row must still get a
    // NULL in Stamp.
    params->Append(command->CreateParameter("Stamp", adDBTimeStamp, adParamInput, 8));
    EXPECT_EQ(params->GetItem(0L)->GetValue().vt, VT_I4); // "41" converted to the type
    // The two constants belong to different enumerations, so one is cast to long before they are
    // combined.
    command->Execute(nullptr, nullptr, static_cast<long>(adCmdText) | adExecuteNoRecords);
    // The second run uses the same five parameters with two values replaced; Small, Data and Stamp
    // keep theirs. The lookup as "id" also shows that the collection ignores case, as the
    // parameter was named "ID".
    params->GetItem("id")->PutValue(_variant_t(42));
    params->GetItem("Name")->PutValue(_variant_t("second"));
    command->Execute(nullptr, nullptr, adCmdText);

    _RecordsetPtr rs = Query("SELECT ID, Small, Name, Data, Stamp FROM Sample ORDER BY ID");
    EXPECT_EQ(static_cast<long>(rs->GetFields()->GetItem("ID")->GetValue()), 41);
    for (const char* name : {"Small", "Name", "Data", "Stamp"}) {
        EXPECT_EQ(rs->GetFields()->GetItem(name)->GetValue().vt, VT_NULL) << name;
    }
    rs->MoveNext();
    EXPECT_EQ(TextOf(rs->GetFields()->GetItem("Name")->GetValue()), "second");

    command->PutCommandText("SELECT Name FROM Sample WHERE ID = ?");
    _variant_t one(42);
    // A single VARIANT that is no array counts as the one value. It takes the place of the
    // Parameters collection for this run, which still holds the five entries of the INSERT; the
    // call below without it fails on them.
    _RecordsetPtr found = command->Execute(nullptr, &one, adCmdText);
    EXPECT_EQ(TextOf(found->GetFields()->GetItem("Name")->GetValue()), "second");
    EXPECT_EQ(ErrorOf([&] { command->Execute(nullptr, nullptr, adCmdText); }), E_FAIL); // 5 values for one "?"
}

TEST_P(AdoBackend, RollbackLeavesNothingAndCommitKeeps)
{
    // BeginTrans returns the nesting level, and 1 is as far as it goes: a second call fails. That
    // failure must leave the first transaction open, since the insert and the rollback below
    // depend on it.
    EXPECT_EQ(connection_->BeginTrans(), 1);
    EXPECT_EQ(ErrorOf([&] { connection_->BeginTrans(); }), E_FAIL);
    Run("INSERT INTO Sample (ID, Name) VALUES (1, 'gone')");
    // The connection sees its own uncommitted row, so the 0 after the rollback proves that the row
    // was removed and not merely that it was never written.
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM Sample")), 1);
    connection_->RollbackTrans();
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM Sample")), 0);
    // The rollback ended the transaction, so there is nothing left to commit, and that is an error
    // rather than a silent success.
    EXPECT_EQ(ErrorOf([&] { connection_->CommitTrans(); }), E_FAIL);

    connection_->BeginTrans();
    Run("INSERT INTO Sample (ID, Name) VALUES (2, 'kept')");
    connection_->CommitTrans();
    // A second connection reads the row, because the first would see it even without a commit.
    _ConnectionPtr other;
    other.CreateInstance(CLSID_Connection);
    other->Open(db_->ConnectionString().c_str());
    _RecordsetPtr rs;
    rs.CreateInstance(CLSID_Recordset);
    rs->Open("SELECT Name FROM Sample", _variant_t(other), adOpenForwardOnly, adLockReadOnly, adCmdText);
    EXPECT_EQ(TextOf(rs->GetFields()->GetItem("name")->GetValue()), "kept");
}

TEST_P(AdoBackend, FieldsByNameWithoutCaseAndByPosition)
{
    Run("INSERT INTO Sample (ID, Name) VALUES (3, 'x')");
    _RecordsetPtr rs = Query("SELECT ID, Name AS MachineName FROM Sample");
    FieldsPtr fields = rs->GetFields();
    for (const char* name : {"ID", "id", "Id"}) {
        EXPECT_EQ(static_cast<long>(fields->GetItem(name)->GetValue()), 3) << name;
    }
    EXPECT_EQ(TextOf(fields->GetItem("machinename")->GetValue()), "x");
    EXPECT_EQ(TextOf(fields->GetItem(1L)->GetValue()), "x");
    EXPECT_EQ(TextOf(fields->GetItem(short(1))->GetValue()), "x");
    // PostgreSQL folds unquoted names to lower case.
    EXPECT_STREQ(fields->GetItem(0L)->GetName(), Postgres() ? "id" : "ID");
    // With two columns the valid positions are 0 and 1, so 2 is just past the end. The 1.0 is
    // refused although it equals a valid position: a floating-point VARIANT is neither a name nor
    // an index.
    for (const _variant_t& bad : {_variant_t("Missing"), _variant_t(2L), _variant_t(-1L), _variant_t(1.0)}) {
        EXPECT_EQ(ErrorOf([&] { fields->GetItem(bad); }), adErrItemNotFound);
    }
}

TEST_P(AdoBackend, RecordsetStatesAndReopening)
{
    _RecordsetPtr rs;
    ASSERT_TRUE(SUCCEEDED(rs.CreateInstance("ADODB.Recordset")));
    EXPECT_EQ(rs->GetState(), adStateClosed);
    // A recordset that was never opened answers with "object closed", while an open one without
    // rows answers with "no current record" further down. Callers can tell the two apart by the
    // code.
    EXPECT_EQ(ErrorOf([&] { rs->GetEndOfFile(); }), adErrObjectClosed);
    EXPECT_EQ(ErrorOf([&] { rs->Close(); }), adErrObjectClosed);
    rs->Open("SELECT ID FROM Sample", _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
    EXPECT_EQ(rs->GetState(), adStateOpen);
    // An empty result is open and at its end from the start; moving on or reading a value is then
    // an error.
    EXPECT_TRUE(rs->GetEndOfFile());
    EXPECT_EQ(ErrorOf([&] { rs->MoveNext(); }), adErrNoCurrentRecord);
    EXPECT_EQ(ErrorOf([&] { rs->GetFields()->GetItem("ID")->GetValue(); }), adErrNoCurrentRecord);
    // Opening a recordset that is already open is refused, and the old result stays open: the
    // Close below would throw otherwise.
    EXPECT_EQ(ErrorOf([&] {
                  rs->Open("SELECT 1", _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
              }),
              adErrObjectOpen);
    rs->Close();
    Run("INSERT INTO Sample (ID) VALUES (9)");
    rs->Open("SELECT ID FROM Sample", _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdText);
    EXPECT_EQ(static_cast<long>(rs->GetFields()->GetItem("ID")->GetValue()), 9);
    rs->Close();
    // A stored procedure call is turned down as an invalid argument, whereas the statement the
    // database cannot parse, in the next check, gives E_FAIL.
    EXPECT_EQ(ErrorOf([&] {
                  rs->Open("SELECT 1", _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdStoredProc);
              }),
              adErrInvalidArgument);
    EXPECT_EQ(ErrorOf([&] {
                  rs->Open("SELEC nonsense", _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdText);
              }),
              E_FAIL);

    connection_->Close();
    EXPECT_EQ(connection_->GetState(), adStateClosed);
    EXPECT_EQ(ErrorOf([&] { connection_->Close(); }), adErrObjectClosed);
    // Here it is the recordset's Open that fails, because the connection it is given is closed.
    EXPECT_EQ(ErrorOf([&] { Query("SELECT 1"); }), adErrObjectClosed);
    // The same connection object can be opened again after Close. The count of 1 is the row with
    // ID 9 written before, so the data outlived the session.
    connection_->Open(db_->ConnectionString().c_str());
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM Sample")), 1);
}

TEST_P(AdoBackend, TheDeviceFileQueryWithIsNull)
{
    Run("INSERT INTO Translator (ID, DLL) VALUES (1, 'meterbridge.so'), (2, 'other.so')");
    Run("INSERT INTO DeviceType (ID, TranslatorID, Package, Version) VALUES (10, 1, 'Pkg', 'V1'), (20, 2, '', '')");
    Run("INSERT INTO Device (ID, DeviceTypeID, TreeFile, MapFile) VALUES (100, 10, 'tree.xml', NULL), "
        "(101, 10, NULL, 'map.xml'), (102, 20, 'x.xml', 'y.xml')");
    // Neither SQLite nor PostgreSQL has a two-argument ISNULL function of its own, so the layers
    // below must supply it for this statement to run. Device 102 drops out in the join, as its
    // type belongs to other.so.
    _RecordsetPtr rs = Query(
        "SELECT Device.ID,ISNULL(TreeFile,''),ISNULL(MapFile,''),DeviceType.Package,DeviceType.Version FROM Device "
        "JOIN DeviceType ON Device.DeviceTypeID=DeviceType.ID JOIN Translator ON "
        "Translator.ID=DeviceType.TranslatorID AND UPPER(Translator.DLL)='METERBRIDGE.SO' ORDER BY Device.ID");
    // Each expected row has a NULL in a different column, so both ISNULL expressions are seen once
    // with a value and once with the replacement "".
    const struct
    {
        long id;
        const char* tree;
        const char* map;
    } rows[] = {{100, "tree.xml", ""}, {101, "", "map.xml"}};
    FieldsPtr f = rs->GetFields();
    for (const auto& row : rows) {
        ASSERT_FALSE(rs->GetEndOfFile());
        // The columns are read by position because the ISNULL expressions have no alias, and the
        // name of such a column is up to the database.
        EXPECT_EQ(static_cast<long>(f->GetItem(0L)->GetValue()), row.id);
        EXPECT_EQ(TextOf(f->GetItem(1L)->GetValue()), row.tree);
        EXPECT_EQ(TextOf(f->GetItem(2L)->GetValue()), row.map);
        EXPECT_EQ(TextOf(f->GetItem(3L)->GetValue()), "Pkg");
        EXPECT_EQ(TextOf(f->GetItem(4L)->GetValue()), "V1");
        rs->MoveNext();
    }
    EXPECT_TRUE(rs->GetEndOfFile());
}

TEST_P(AdoBackend, RowVersionsRiseAndMaxPicksTheNewest)
{
    Run("INSERT INTO Sample (ID, Name) VALUES (1, 'KYRSuite')");
    Run("INSERT INTO Sample (ID, Name) VALUES (2, 'b')");
    Run("INSERT INTO Sample (ID, Name) VALUES (3, 'c')");
    // Row 1 is written last, so its version must pass those of rows 2 and 3. On SQLite the counter
    // rises by 1 to 3 with the inserts and by a fourth step here.
    Run("UPDATE Sample SET Name = 'a' WHERE ID = 1");

    _RecordsetPtr rs = Query("SELECT ID, LastUpdate FROM Sample ORDER BY ID");
    std::vector<std::string> versions;
    while (!rs->GetEndOfFile()) {
        versions.push_back(BytesOf(rs->GetFields()->GetItem("LastUpdate")->GetValue()));
        rs->MoveNext();
    }
    ASSERT_EQ(versions.size(), 3u);
    for (const std::string& v : versions) {
        EXPECT_EQ(v.size(), 8u);
    }
    // The updated row is the newest; the inserts rise in order.
    EXPECT_LT(versions[1], versions[2]);
    // std::string compares bytes as unsigned values from the left, so this order matches the
    // numeric one only if the version is stored with its highest byte first and at a fixed length.
    EXPECT_LT(versions[2], versions[0]);
    EXPECT_EQ(BytesOf(Scalar("SELECT MAX(LastUpdate) FROM Sample")), versions[0]);
    // Asks for what changed since row 3 was written: the comparison in SQL must agree with the one
    // above and find row 1 alone.
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM Sample WHERE LastUpdate > (SELECT MAX(LastUpdate) "
                                       "FROM Sample WHERE ID = 3)")),
              1);

    // Row 1 is called 'a' by now, so row 2 is the one match. The lower-case literal tests the
    // column's own comparison without case, the UPPER form a comparison that does not rely on it.
    Run("UPDATE Sample SET Name = 'KYRSuite' WHERE ID = 2");
    EXPECT_EQ(static_cast<long>(Scalar("SELECT ID FROM Sample WHERE Name='kyrsuite'")), 2);
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM Sample WHERE UPPER(Name)='KYRSUITE'")), 1);
}

// Event and EventID are not among the tables at the top; they come with the systemlog script given
// to FixtureDatabase.
TEST_P(AdoBackend, TheSystemLogTables)
{
    EXPECT_EQ(Query("SELECT ID FROM EventID")->GetEndOfFile(), VARIANT_TRUE);
    Run("INSERT INTO EventID (ID) VALUES (?)", {_variant_t(1)});
    // 45292.5 is noon and exact as a double, so the time stamp can be compared without the
    // tolerance needed elsewhere. The two spaces in the description must survive as they are.
    Run("INSERT INTO Event (ID, Timestamp, Priority, EventCode, Source, Target, Computer, Description) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {_variant_t(1), _variant_t(45292.5, VT_DATE), _variant_t(255), _variant_t(100), _variant_t("src"), Null(),
         _variant_t("PC"), _variant_t("a b  c")});
    _RecordsetPtr rs = Query("SELECT * FROM Event WHERE ID=1");
    ASSERT_FALSE(rs->GetEndOfFile());
    FieldsPtr f = rs->GetFields();
    EXPECT_EQ(f->GetItem("Timestamp")->GetValue().vt, VT_DATE);
    EXPECT_DOUBLE_EQ(f->GetItem("Timestamp")->GetValue().date, 45292.5);
    EXPECT_EQ(static_cast<long>(f->GetItem("Priority")->GetValue()), 255);
    EXPECT_EQ(f->GetItem("Target")->GetValue().vt, VT_NULL);
    EXPECT_EQ(TextOf(f->GetItem("Description")->GetValue()), "a b  c");
    if (!Postgres()) {
        // In WAL mode readers do not block the writer, nor the writer them. The mode is a property
        // of SQLite, so PostgreSQL has no such check.
        EXPECT_EQ(TextOf(Scalar("PRAGMA journal_mode")), "wal");
    }
}

TEST_P(AdoBackend, ACommandRunsAgainWithNewValuesAfterAFailureToo)
{
    _CommandPtr insert(new Command());
    insert->PutRefActiveConnection(connection_);
    insert->PutCommandText("INSERT INTO Sample (ID, Small, Real, Name, Data) VALUES (?, ?, ?, ?, ?)");
    // One Command runs all six in turn. An id of 0 marks a run that must fail and leave no row,
    // and each failure is followed by a run that must succeed, so neither a duplicate key nor
    // missing values may spoil the command. NULLs follow values and values NULLs, which would show
    // a binding left over from the run before.
    const struct
    {
        long id;
        std::vector<_variant_t> values;
        HRESULT outcome;
    } runs[] = {
        {1,
         {_variant_t(1), _variant_t(short(3)), _variant_t(1.5), _variant_t("one"), testing::ByteArray("\x01")},
         S_OK},
        {2, {_variant_t(2), Null(), Null(), Null(), Null()}, S_OK},
        {0, {_variant_t(1), Null(), Null(), _variant_t("twice"), Null()}, E_FAIL}, // the key is taken
        {3, {_variant_t(3), _variant_t(short(-1)), _variant_t(2.25), _variant_t(""), testing::ByteArray("")}, S_OK},
        {0, {_variant_t(9)}, E_FAIL}, // too few values
        {4, {_variant_t(4), _variant_t(short(4)), Null(), _variant_t("four"), Null()}, S_OK},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.id);
        // Two checks in one: the inner one sees the row count if Run returns, the outer one the
        // error if it throws. In a failing run the inner check is never reached.
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(Run(insert, run.values), 1); }), run.outcome);
    }

    _RecordsetPtr rs = Query("SELECT ID, Small, Real, Name, Data FROM Sample ORDER BY ID");
    FieldsPtr f = rs->GetFields();
    for (const auto& run : runs) {
        if (run.outcome != S_OK) {
            continue;
        }
        SCOPED_TRACE(run.id);
        ASSERT_FALSE(rs->GetEndOfFile());
        EXPECT_EQ(static_cast<long>(f->GetItem("ID")->GetValue()), run.id);
        for (long column = 1; column < 5; ++column) {
            const _variant_t stored = f->GetItem(column)->GetValue();
            // The values stand in the order of the SELECT list with the ID at index 0, so the
            // column number serves as index for both.
            const _variant_t& given = run.values[size_t(column)];
            if (given.vt == VT_NULL) {
                EXPECT_EQ(stored.vt, VT_NULL) << column;
            } else if (given.vt == (VT_ARRAY | VT_UI1)) {
                EXPECT_EQ(BytesOf(stored), BytesOf(given)) << column;
            } else if (given.vt == VT_BSTR) {
                EXPECT_EQ(TextOf(stored), TextOf(given)) << column;
            } else {
                // The type is compared as well as the number, because a short that came back as a
                // long would be equal as a double.
                EXPECT_EQ(stored.vt, given.vt) << column;
                EXPECT_EQ(static_cast<double>(stored), static_cast<double>(given)) << column;
            }
        }
        rs->MoveNext();
    }
    EXPECT_TRUE(rs->GetEndOfFile());
}

TEST_P(AdoBackend, ACommandsRecordsetStillReadIsLeftAloneByItsNextRun)
{
    Run("INSERT INTO Sample (ID, Name) VALUES (1, 'one')");
    Run("INSERT INTO Sample (ID, Name) VALUES (2, 'two')");
    _CommandPtr query(new Command());
    query->PutRefActiveConnection(connection_);
    query->PutCommandText("SELECT Name FROM Sample WHERE ID >= ? ORDER BY ID");
    _variant_t from(1);
    _RecordsetPtr first = query->Execute(nullptr, &from, adCmdText);
    // The VARIANT is changed while the first recordset is still open. That one must keep to the
    // value it was run with and go on to "two", independent of the second run.
    from = _variant_t(2);
    _RecordsetPtr second = query->Execute(nullptr, &from, adCmdText);
    EXPECT_EQ(TextOf(first->GetFields()->GetItem(0L)->GetValue()), "one");
    first->MoveNext();
    EXPECT_EQ(TextOf(first->GetFields()->GetItem(0L)->GetValue()), "two");
    EXPECT_EQ(TextOf(second->GetFields()->GetItem(0L)->GetValue()), "two");
    second->MoveNext();
    EXPECT_TRUE(second->GetEndOfFile());

    // Left before its end: what another connection writes next is seen by the next run
    // and by any other statement of this connection.
    first->Close();
    // Dropping the last pointer has to free the statement as Close does; first is closed by hand,
    // second by its release.
    second = nullptr;
    from = _variant_t(1);
    // Closed right after the run with rows still unread. In WAL mode an unfinished SQLite
    // statement holds on to its snapshot of the database, and the row the other connection adds
    // next would then be missing from the count.
    query->Execute(nullptr, &from, adCmdText)->Close();
    _ConnectionPtr other(new Connection());
    other->Open(db_->ConnectionString().c_str());
    other->Execute("INSERT INTO Sample (ID, Name) VALUES (3, 'three')");
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM Sample")), 3);
    from = _variant_t(3);
    EXPECT_EQ(TextOf(query->Execute(nullptr, &from, adCmdText)->GetFields()->GetItem(0L)->GetValue()), "three");
}

TEST_P(AdoBackend, ACommandOfAConnectionOpenedAnewRunsOnTheNewDatabase)
{
    // Has the same tables as the fixture's database, so the one INSERT is valid in both. It is
    // destroyed at the end of the test, by which time connection_ has moved back to the first
    // database.
    FixtureDatabase second(GetParam(), {"systemlog"}, Postgres() ? kPostgresTables : kSqliteTables);
    _CommandPtr insert(new Command());
    insert->PutRefActiveConnection(connection_);
    insert->PutCommandText("INSERT INTO Sample (ID) VALUES (?)");
    Run(insert, {_variant_t(1)});
    connection_->Close();
    // The command keeps its connection object but cannot run while that is closed; the ID 2 must
    // turn up in neither sum.
    EXPECT_EQ(ErrorOf([&] { Run(insert, {_variant_t(2)}); }), adErrObjectClosed);
    connection_->Open(second.ConnectionString().c_str());
    Run(insert, {_variant_t(3)});
    // The sums show where each row went: 3 alone in the second database, 1 alone in the first,
    // then 1 + 4 = 5 after the last run. A command still tied to its old session would break one
    // of them.
    EXPECT_EQ(static_cast<long>(Scalar("SELECT SUM(ID) FROM Sample")), 3);
    connection_->Close();
    connection_->Open(db_->ConnectionString().c_str());
    EXPECT_EQ(static_cast<long>(Scalar("SELECT SUM(ID) FROM Sample")), 1);
    Run(insert, {_variant_t(4)});
    EXPECT_EQ(static_cast<long>(Scalar("SELECT SUM(ID) FROM Sample")), 5);
}

// The backend's name becomes the end of each test's name. GoogleTest takes letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Backends, AdoBackend, ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL),
                         [](const ::testing::TestParamInfo<DatabaseBackend>& info) {
                             return std::string(testing::BackendName(info.param));
                         });

TEST(AdoOpen, AMissingSqliteFileIsAnErrorWithoutTheConnectionString)
{
    // The process id keeps test programs that run at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-ado-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "absent.db").string();
    const std::string text = "Provider=SQLite;Data Source=" + file + ";Password=hunter2";
    _ConnectionPtr c;
    ASSERT_TRUE(SUCCEEDED(c.CreateInstance("ADODB.Connection")));
    // Written out instead of using ErrorOf because the description matters here: it must carry
    // SQLite's reason but neither the connection string nor the password in it, as such messages
    // tend to end up in logs.
    try {
        c->Open(text.c_str());
        ADD_FAILURE() << "opened";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_NE(std::string(e.Description()).find("unable to open database file"), std::string::npos);
        EXPECT_EQ(std::string(e.Description()).find(text), std::string::npos);
        EXPECT_EQ(std::string(e.Description()).find("hunter2"), std::string::npos);
    }
    // SQLite can create a missing file on opening. Here that would turn a wrong path into an empty
    // database and hide the mistake.
    EXPECT_FALSE(std::filesystem::exists(file)); // nothing is created
    EXPECT_EQ(c->GetState(), adStateClosed);
    std::filesystem::remove_all(dir);
}

TEST(AdoOpen, ARelativeSqliteFileIsInTheInstallationDirectory)
{
    testing::FixtureDatabase db(DatabaseBackend::SQLite, {"systemlog"});
    const char* saved = std::getenv("QEL_INSTALL_DIR");
    // Copied at once, because setenv may invalidate the pointer from getenv. Later saved is just
    // tested for null, to tell an unset variable from an empty one.
    const std::string keep = saved != nullptr ? saved : "";
    setenv("QEL_INSTALL_DIR", db.Directory().c_str(), 1);
    _ConnectionPtr c;
    c.CreateInstance("ADODB.Connection");
    c->PutConnectionTimeout(2);
    // The relative name is looked up under the directory set above, where the fixture keeps its
    // file. The text also has blanks around keys and values, lower-case keys and a quoted value,
    // all of which the parser must accept.
    EXPECT_NO_THROW(c->Open(" provider = sqlite ; data source = \"fixture.db\" "));
    EXPECT_EQ(c->GetState(), adStateOpen);
    // The environment belongs to the whole process, so it is put back for the tests that follow.
    // The checks above do not end the test, so this point is reached even if they fail.
    if (saved != nullptr) {
        setenv("QEL_INSTALL_DIR", keep.c_str(), 1);
    } else {
        unsetenv("QEL_INSTALL_DIR");
    }
}

TEST(AdoOpen, AnUnreachableServerGivesTheDriversMessageWithoutCredentials)
{
    QEL_NEED_BACKEND(DatabaseBackend::PostgreSQL);
    // To PostgreSQL's client library a server name that begins with a slash is a directory of
    // sockets. This one does not exist, so the attempt fails locally, without a network or a
    // running server.
    const std::string text =
        "Driver={PostgreSQL Unicode};Servername=/nonexistent/socket/dir;Port=1;Database=x;UID=postgres;PWD=hunter2";
    _ConnectionPtr c;
    c.CreateInstance("ADODB.Connection");
    c->PutConnectionTimeout(2);
    try {
        c->Open(text.c_str());
        ADD_FAILURE() << "opened";
    } catch (const _com_error& e) {
        const std::string d = e.Description();
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_EQ(d.rfind("[", 0), 0u) << d; // "[SQLSTATE] text"
        EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
        EXPECT_EQ(d.find(text), std::string::npos) << d;
    }
}

TEST(AdoSqlite, ASecondWriterWaitsForTheTimeOutThenFails)
{
    FixtureDatabase db(DatabaseBackend::SQLite, {"systemlog"});
    _ConnectionPtr first(new Connection());
    _ConnectionPtr second(new Connection());
    first->Open(db.ConnectionString().c_str());
    // Must be set before Open to apply to this connection. One second keeps the test short, as the
    // second writer waits that long before it gives up.
    second->PutConnectionTimeout(1);
    second->Open(db.ConnectionString().c_str());
    first->BeginTrans();
    first->Execute("INSERT INTO EventID (ID) VALUES (1)");
    try {
        // BeginTrans itself has to fail, not the first write after it: the write lock is taken
        // when the transaction begins, so a transaction that has begun cannot be refused it later.
        second->BeginTrans();
        ADD_FAILURE() << "a second write transaction began";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_NE(std::string(e.Description()).find("locked"), std::string::npos) << e.Description();
    }
    first->CommitTrans();
    // The same connection tries again once the lock is free, so the timeout has not spoiled it.
    // The stored 1 becomes 2.
    second->BeginTrans();
    second->Execute("UPDATE EventID SET ID = ID + 1");
    second->CommitTrans();
    EXPECT_EQ(static_cast<long>(first->Execute("SELECT ID FROM EventID")->GetFields()->GetItem(0L)->GetValue()), 2);
}

// Opens a new connection for each read, so it sees the file that is at the path now, whatever file
// the connection under test still has open. It expects a row in EventID and reads the first.
long StoredId(const FixtureDatabase& db)
{
    _ConnectionPtr reader(new Connection());
    reader->Open(db.ConnectionString().c_str());
    return static_cast<long>(reader->Execute("SELECT ID FROM EventID")->GetFields()->GetItem(0L)->GetValue());
}

// How the database file comes back after it was moved away: renamed back (the same
// file), or copied back (a new file at the old path, which the old handle never sees).
struct FileReturn
{
    // Used as the end of the test's name, so it has to be made of letters, digits or underscores.
    const char* name;
    bool copied;
};

// GoogleTest finds this function by its argument's type; without it a failing test would print the
// parameter as raw bytes.
void PrintTo(const FileReturn& fileReturn, std::ostream* os)
{
    *os << fileReturn.name;
}

// Takes the database file away from under an open connection and puts it back in one of two ways.
// A test calls MoveAway and then Return, in that order.
class AdoSqliteFileGone : public ::testing::TestWithParam<FileReturn>
{
protected:
    // An open handle stays with the file, not with its path, so the connection could still write
    // to the renamed file without any error from the system.
    void MoveAway() { std::filesystem::rename(db.Name(), aside); }
    void Return()
    {
        if (GetParam().copied) {
            // The copy is a new file with the same contents. A handle opened before goes on
            // pointing to the old one, which the next line removes from the directory.
            std::filesystem::copy_file(aside, db.Name());
            std::filesystem::remove(aside);
        } else {
            std::filesystem::rename(aside, db.Name());
        }
    }

    FixtureDatabase db{DatabaseBackend::SQLite, {"systemlog"}};
    // Built from db, so it must be declared after it. The name lies next to the database, which
    // makes the move a plain rename within one directory.
    const std::string aside = db.Name() + ".aside";
};

TEST_P(AdoSqliteFileGone, TheConnectionFailsWhileItIsAwayAndWritesTheFileThatIsBack)
{
    _ConnectionPtr c(new Connection());
    c->Open(db.ConnectionString().c_str());
    c->Execute("INSERT INTO EventID (ID) VALUES (1)");
    MoveAway();
    // Were this write to succeed, it would go to the file that was moved aside. The sum later
    // shows that it did not: 1 + 10 = 11, where each stray update would add one more.
    EXPECT_EQ(ErrorOf([&] { c->Execute("UPDATE EventID SET ID = ID + 1"); }), E_FAIL);
    EXPECT_EQ(ErrorOf([&] { c->Execute("UPDATE EventID SET ID = ID + 1"); }), E_FAIL) << "still away";
    // The failure does not close the connection. The caller need not open it again; the next call
    // after the file's return works by itself.
    EXPECT_EQ(c->GetState(), adStateOpen);
    Return();
    EXPECT_EQ(ErrorOf([&] { c->Execute("UPDATE EventID SET ID = ID + 10"); }), S_OK);
    EXPECT_EQ(StoredId(db), 11);
    // A command of the connection reaches it too.
    _CommandPtr command(new Command());
    command->PutRefActiveConnection(c);
    command->PutCommandText("UPDATE EventID SET ID = ID + 100");
    EXPECT_EQ(ErrorOf([&] { command->Execute(); }), S_OK);
    EXPECT_EQ(StoredId(db), 111);
}

TEST_P(AdoSqliteFileGone, ATransactionIsNeverContinuedOnANewSession)
{
    _ConnectionPtr c(new Connection());
    c->Open(db.ConnectionString().c_str());
    c->Execute("INSERT INTO EventID (ID) VALUES (1)");
    c->BeginTrans();
    c->Execute("UPDATE EventID SET ID = ID + 1");
    MoveAway();
    Return();
    // Never on the new file, which lacks the first update; its commit fails rather
    // than go into a file that is no longer the database.
    ErrorOf([&] { c->Execute("UPDATE EventID SET ID = ID + 10"); });
    // In the copy the first update was never committed, so the value stays 1 and the commit must
    // fail. After a rename it is the same file and the same transaction: 1 + 1 + 10 = 12.
    if (GetParam().copied) {
        EXPECT_EQ(ErrorOf([&] { c->CommitTrans(); }), E_FAIL);
        EXPECT_EQ(StoredId(db), 1);
    } else {
        EXPECT_EQ(ErrorOf([&] { c->CommitTrans(); }), S_OK);
        EXPECT_EQ(StoredId(db), 12);
    }
    // Either way the transaction is over and the connection is usable again: 1 + 100 = 101 in the
    // copy, 12 + 100 = 112 in the renamed file.
    c->Execute("UPDATE EventID SET ID = ID + 100");
    EXPECT_EQ(StoredId(db), GetParam().copied ? 101 : 112);
}

TEST_P(AdoSqliteFileGone, ACommandRunsOnTheFileThatIsBack)
{
    _ConnectionPtr c(new Connection());
    c->Open(db.ConnectionString().c_str());
    c->Execute("INSERT INTO EventID (ID) VALUES (1)");
    _CommandPtr command(new Command());
    command->PutRefActiveConnection(c);
    command->PutCommandText("UPDATE EventID SET ID = ID + ?");
    _variant_t step(1);
    // Run once before the move, so that the command already has a statement from the old session
    // when the file changes. It must not use that one on the copy.
    command->Execute(nullptr, &step);
    MoveAway();
    EXPECT_EQ(ErrorOf([&] { command->Execute(nullptr, &step); }), E_FAIL);
    Return();
    step = _variant_t(10);
    EXPECT_EQ(ErrorOf([&] { command->Execute(nullptr, &step); }), S_OK);
    // 1 from the insert, 1 from the first step and 10 from the last. The failed run in between
    // adds nothing and is not made up for later.
    EXPECT_EQ(StoredId(db), 12);
}

INSTANTIATE_TEST_SUITE_P(Returns, AdoSqliteFileGone,
                         ::testing::Values(FileReturn{"RenamedBack", false}, FileReturn{"CopiedBack", true}),
                         [](const ::testing::TestParamInfo<FileReturn>& info) { return std::string(info.param.name); });

TEST(AdoPostgres, AConnectionTheServerEndedIsOpenedAnewByItsNextCall)
{
    QEL_NEED_BACKEND(DatabaseBackend::PostgreSQL);
    FixtureDatabase db(DatabaseBackend::PostgreSQL, {"systemlog"});
    _ConnectionPtr c(new Connection());
    c->Open(db.ConnectionString().c_str());
    // The server process id tells sessions apart: a different number means that the connection
    // object has a new session behind it.
    const auto pid = [&] {
        return static_cast<long>(c->Execute("SELECT pg_backend_pid()")->GetFields()->GetItem(0L)->GetValue());
    };
    const long first = pid();
    _ConnectionPtr other(new Connection());
    other->Open(db.ConnectionString().c_str());
    // Waits (up to 60 s) until that backend has ended.
    other->Execute(("SELECT pg_terminate_backend(" + std::to_string(first) + ", 60000)").c_str());
    // The first call hears of it; the next runs on a new connection.
    try {
        c->Execute("INSERT INTO EventID (ID) VALUES (1)");
        ADD_FAILURE() << "ran on an ended connection";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
    }
    EXPECT_EQ(c->GetState(), adStateOpen);
    c->Execute("INSERT INTO EventID (ID) VALUES (1)");
    EXPECT_NE(pid(), first);
    // Exactly one row means the failed insert was reported and not repeated behind the caller's
    // back. The count is taken through the other connection, so it covers what was really stored.
    EXPECT_EQ(static_cast<long>(other->Execute("SELECT COUNT(*) FROM EventID")->GetFields()->GetItem(0L)->GetValue()),
              1);
}

TEST(AdoPostgres, ACommandRunsOnTheConnectionOpenedAfterTheServerEndedTheLast)
{
    QEL_NEED_BACKEND(DatabaseBackend::PostgreSQL);
    FixtureDatabase db(DatabaseBackend::PostgreSQL, {"systemlog"});
    _ConnectionPtr c(new Connection());
    c->Open(db.ConnectionString().c_str());
    _CommandPtr command(new Command());
    command->PutRefActiveConnection(c);
    command->PutCommandText("INSERT INTO EventID (ID) VALUES (?)");
    _variant_t id(1);
    // Run before the session is ended, so that whatever the command prepared belongs to a session
    // that no longer exists when it runs again.
    command->Execute(nullptr, &id);
    const long first = static_cast<long>(c->Execute("SELECT pg_backend_pid()")->GetFields()->GetItem(0L)->GetValue());
    _ConnectionPtr other(new Connection());
    other->Open(db.ConnectionString().c_str());
    other->Execute(("SELECT pg_terminate_backend(" + std::to_string(first) + ", 60000)").c_str());
    id = _variant_t(2);
    EXPECT_EQ(ErrorOf([&] { command->Execute(nullptr, &id); }), E_FAIL);
    id = _variant_t(3);
    EXPECT_EQ(ErrorOf([&] { command->Execute(nullptr, &id); }), S_OK);
    // 1 + 3 = 4: the run with 2 failed and was not repeated on the new session, or the sum would
    // be 6.
    EXPECT_EQ(static_cast<long>(other->Execute("SELECT SUM(ID) FROM EventID")->GetFields()->GetItem(0L)->GetValue()),
              4);
}

TEST(AdoSqlite, AConnectTimeoutItemBoundsTheWaitForAnotherWriter)
{
    FixtureDatabase db(DatabaseBackend::SQLite, {"systemlog"});
    _ConnectionPtr first(new Connection());
    first->Open(db.ConnectionString().c_str());
    _ConnectionPtr second(new Connection());
    // The limit comes from the connection string this time, not from PutConnectionTimeout, and
    // must show in the property as well as in the wait.
    second->Open((db.ConnectionString() + ";Connect Timeout=1").c_str());
    EXPECT_EQ(second->GetConnectionTimeout(), 1);
    first->BeginTrans();
    // Taken after the first writer has its lock, so the measured time is the second one's wait and
    // little else. The bound is loose so that a slow machine does not fail the test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { second->BeginTrans(); }), E_FAIL);
    // Far below the default of 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    first->RollbackTrans();
}

TEST(AdoClasses, AreRegisteredByProgIdAndClassId)
{
    // Called directly, so the test does not depend on another one having created an ADO object
    // before it.
    Ado::RegisterClasses();
    // The last ProgID is in lower case on purpose: the lookup ignores case.
    const struct
    {
        const char* progId;
        CLSID clsid;
    } classes[] = {
        {"ADODB.Connection", CLSID_Connection}, {"ADODB.Recordset", CLSID_Recordset}, {"adodb.command", CLSID_Command}};
    for (const auto& c : classes) {
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(c.progId, &found), S_OK) << c.progId;
        EXPECT_EQ(found, c.clsid);
    }
    _RecordsetPtr rs;
    // The class is found, but a Connection does not offer the Recordset interface, so the creation
    // fails and the pointer stays null.
    EXPECT_EQ(rs.CreateInstance(CLSID_Connection), E_NOINTERFACE);
    EXPECT_FALSE(rs);
    IDispatchPtr d;
    EXPECT_EQ(d.CreateInstance("ADODB.Command"), S_OK);
    // The object was created as a plain IDispatch; constructing the typed pointer from it asks for
    // the Command interface and would leave it null if there were none.
    _CommandPtr command(d);
    EXPECT_TRUE(command);
}

} // namespace
