// The configuration database's schema on both backends: its tables and columns, the
// row versions of the watched tables and the comparison of names.
#include <ado.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/ByteArrays.h"
#include "testing/FixtureDatabase.h"

namespace
{

using testing::BytesOf;
using testing::DatabaseBackend;
using testing::FixtureDatabase;

// Every table with its columns, as the readers spell them.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"Machine", {"ID", "Name", "LastUpdate"}},
    {"DataServer", {"ID", "Enabled", "LastUpdate"}},
    {"SoftwareNodeType", {"ID", "Type"}},
    {"SoftwareNode", {"ID", "Name", "MachineID", "SoftwareNodeTypeID", "LastUpdate"}},
    {"Gate", {"ID", "Name", "Address", "EntityClassID", "Enabled", "ICMPTimeout", "DataServerID", "LastUpdate"}},
    {"Port",
     {"ID",
      "Name",
      "Address",
      "EntityClassID",
      "GateID",
      "ByteTimeout",
      "PadByte",
      "NumPadByte",
      "UseAcknaks",
      "Baudrate",
      "Enabled",
      "ConnectAttempts",
      "TransmitDelay",
      "TimesyncT6XXEnabled",
      "TimesyncT610Enabled",
      "TimesyncKYREnabled",
      "TimesyncIntervalT6XX",
      "TimesyncIntervalT610",
      "TimesyncIntervalKYR",
      "ByteSize",
      "StopBits",
      "Parity",
      "LastUpdate"}},
    {"Translator", {"ID", "Name", "DLL", "ProtocolID"}},
    {"DeviceType",
     {"ID", "Type", "TranslatorID", "SecurityModules", "UsesFlashFile", "UnsolicitedTickPeriod_ms", "Package",
      "Version"}},
    {"Device",
     {"ID",
      "Name",
      "DeviceTypeID",
      "EntityClassID",
      "PortID",
      "Address",
      "Enabled",
      "OnlineEventPriority",
      "OfflineEventPriority",
      "ReceiveTimeout",
      "MaxAttemptsMultiple",
      "AttemptIncrement",
      "OfflineAttemptNum",
      "OfflineTimeoutPeriod",
      "OfflineDeviceDriverEnabled",
      "CustomProperty1",
      "CustomProperty2",
      "CustomProperty3",
      "CustomProperty4",
      "CustomProperty5",
      "TreeFile",
      "MapFile",
      "LastUpdate"}},
    {"ModemType", {"ID", "Type"}},
    {"Channel",
     {"ID", "Address", "EntityClassID", "DataServerID", "ModemTypeID", "RtsCts", "UseDTR", "Constraints", "Enabled",
      "MaxConnections", "LastUpdate"}},
    {"Security", {"DeviceID", "UnattendedOperationID", "ModuleNumber", "Password", "LastUpdate"}},
    {"SRC_Namespace", {"NamespaceId", "Name"}},
    {"SRC_Source", {"SourceID", "NamespaceID", "Name", "DisplayName", "LastUpdate"}},
    {"SRC_SourceType", {"SourceTypeID", "Name"}},
    {"LogicalDevice", {"ID", "Name", "LogicalDeviceTypeID", "LastUpdate"}},
};

// A watched table: a row to insert and a change of it that keeps its key.
struct Watched
{
    // Must be spelled as in kTables: RowVersion looks the table up there with at(), which throws
    // for an unknown name. It also becomes part of the test's name, so only letters, digits and
    // underscores may stand in it.
    const char* table;
    // Holds one %d for the row's key and leaves LastUpdate out, so that the version can come only
    // from the database.
    const char* insert;
    // Holds one %d in its WHERE clause and touches one row. It must leave the key alone, because
    // the test finds the row by the same id afterwards.
    const char* update;
};

// The tables whose LastUpdate RowVersion checks, one test per entry and backend. Each update sets
// a column to something the insert did not give it: Machine goes from 'M' to 'N', SoftwareNode's
// MachineID from nothing to 3. A table added here needs a kTables entry with its key column first.
const Watched kWatched[] = {
    {"Machine", "INSERT INTO Machine (ID, Name) VALUES (%d, 'M')", "UPDATE Machine SET Name = 'N' WHERE ID = %d"},
    {"DataServer", "INSERT INTO DataServer (ID, Enabled) VALUES (%d, TRUE)",
     "UPDATE DataServer SET Enabled = FALSE WHERE ID = %d"},
    {"SoftwareNode", "INSERT INTO SoftwareNode (ID, Name) VALUES (%d, 'S')",
     "UPDATE SoftwareNode SET MachineID = 3 WHERE ID = %d"},
    {"Gate", "INSERT INTO Gate (ID, Name) VALUES (%d, 'G')", "UPDATE Gate SET ICMPTimeout = 10 WHERE ID = %d"},
    {"Port", "INSERT INTO Port (ID, Name) VALUES (%d, 'P')", "UPDATE Port SET StopBits = 1.5 WHERE ID = %d"},
    {"Device", "INSERT INTO Device (ID, Name) VALUES (%d, 'D')",
     "UPDATE Device SET CustomProperty5 = 'x' WHERE ID = %d"},
    {"Channel", "INSERT INTO Channel (ID, Address) VALUES (%d, 'A')",
     "UPDATE Channel SET MaxConnections = 4 WHERE ID = %d"},
    {"Security", "INSERT INTO Security (DeviceID, UnattendedOperationID) VALUES (%d, 1)",
     "UPDATE Security SET Password = 'QELPW1:' WHERE DeviceID = %d"},
    {"SRC_Source", "INSERT INTO SRC_Source (SourceID, Name) VALUES (%d, 'S')",
     "UPDATE SRC_Source SET DisplayName = 'd' WHERE SourceID = %d"},
    {"LogicalDevice", "INSERT INTO LogicalDevice (ID, Name) VALUES (%d, 'L')",
     "UPDATE LogicalDevice SET LogicalDeviceTypeID = 2 WHERE ID = %d"},
};

// Puts the id in place of the first %d, so an update pattern ending in "WHERE ID = %d" ends in
// "WHERE ID = 1" for id 1.
std::string WithId(const char* pattern, int id)
{
    std::string text = pattern;
    // A pattern without %d makes find answer npos, and replace then throws std::out_of_range
    // instead of running SQL without an id.
    text.replace(text.find("%d"), 2, std::to_string(id));
    return text;
}

// Does not derive from testing::Test: the fixtures below add it beside TestWithParam of differing
// parameter types, and a second Test base would make them ambiguous.
class SchemaTest
{
protected:
    // A failed ASSERT leaves only this function. SetUp calls it as its last step, and GoogleTest
    // does not run the test body after a fatal failure in SetUp.
    void Open(DatabaseBackend backend)
    {
        db_ = std::make_unique<FixtureDatabase>(backend, std::vector<std::string>{"configuration"});
        ASSERT_TRUE(SUCCEEDED(connection_.CreateInstance("ADODB.Connection")));
        connection_->Open(db_->ConnectionString().c_str(), "", "", adConnectUnspecified);
    }

    // Runs on the connection Query reads from, unlike FixtureDatabase::Execute, which opens one of
    // its own. No recordset is built for the statement.
    void Exec(const std::string& sql) { connection_->Execute(sql.c_str(), nullptr, adExecuteNoRecords); }

    _RecordsetPtr Query(const std::string& sql)
    {
        _RecordsetPtr rs;
        // EXPECT and not ASSERT, since ASSERT returns without a value and so fits only void
        // functions.
        EXPECT_TRUE(SUCCEEDED(rs.CreateInstance("ADODB.Recordset")));
        rs->PutCursorLocation(adUseClient);
        // The variant carries the connection object itself, so the recordset uses the connection
        // already open; a connection string here would open another.
        rs->Open(sql.c_str(), _variant_t(connection_), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
        return rs;
    }

    // The first field of the first row. It suits queries that are sure to give a row, such as MAX
    // and COUNT, which answer one even for an empty table (NULL and 0).
    _variant_t Scalar(const std::string& sql)
    {
        _RecordsetPtr rs = Query(sql);
        EXPECT_FALSE(rs->GetEndOfFile()) << sql;
        return rs->GetFields()->GetItem(0L)->GetValue();
    }

    // Declared before connection_, so it is destroyed after it: the test's connection is released
    // before the database is removed.
    std::unique_ptr<FixtureDatabase> db_;
    _ConnectionPtr connection_;
};

class ConfigurationSchema : public SchemaTest, public ::testing::TestWithParam<DatabaseBackend>
{
protected:
    void SetUp() override
    {
        // Stands directly in SetUp because the macro skips or fails by returning from the function
        // it is written in. It comes before Open, so nothing tries to reach a cluster that is not
        // configured.
        QEL_NEED_BACKEND(GetParam());
        Open(GetParam());
    }
};

// The insert by name fails if a column is missing or refuses NULL, and the field count of SELECT *
// shows a column too many. The order is checked too, so kTables must list columns in the order the
// schema declares them.
TEST_P(ConfigurationSchema, EveryTableHoldsItsColumnsOnlyAndEachMayBeNull)
{
    for (const auto& [table, columns] : kTables) {
        std::string names;
        std::string nulls;
        for (const std::string& column : columns) {
            // The database sets the row version itself, so it is neither inserted nor expected to
            // be NULL; it still counts as a column below.
            if (column == "LastUpdate") {
                continue;
            }
            // For Machine this builds "ID, Name" and "NULL, NULL", keeping both lists the same
            // length.
            names += (names.empty() ? "" : ", ") + column;
            nulls += nulls.empty() ? "NULL" : ", NULL";
        }
        Exec("INSERT INTO " + table + " (" + names + ") VALUES (" + nulls + ")");
        Exec("INSERT INTO " + table + " (" + names + ") VALUES (" + nulls + ")"); // no key refuses a repeat
        _RecordsetPtr rs = Query("SELECT * FROM " + table);
        FieldsPtr fields = rs->GetFields();
        // ASSERT, because the loop below indexes columns by the field's position and would run
        // past its end if the table had more.
        ASSERT_EQ(fields->GetCount(), static_cast<long>(columns.size())) << table;
        for (long i = 0; i < fields->GetCount(); ++i) {
            // PostgreSQL folds the unquoted names to lower case.
            EXPECT_STRCASEEQ(fields->GetItem(i)->GetName(), columns[static_cast<size_t>(i)].c_str()) << table;
        }
        int rows = 0;
        // The fields object follows the recordset's current row, so it is fetched once and reads
        // each row in turn.
        for (; !rs->GetEndOfFile(); rs->MoveNext(), ++rows) {
            for (const std::string& column : columns) {
                if (column != "LastUpdate") {
                    EXPECT_EQ(fields->GetItem(column.c_str())->GetValue().vt, VT_NULL) << table << "." << column;
                }
            }
        }
        // Exactly the two rows inserted above: both went in, and the schema brought none of its
        // own.
        EXPECT_EQ(rows, 2) << table;
    }
}

// Guards the conversions readers depend on. TRUE and FALSE are both stored, so a conversion that
// always gives one value fails, and 1.5 would not survive an integer column.
TEST_P(ConfigurationSchema, ValuesReadAsTheirTypes)
{
    Exec("INSERT INTO Port (ID, Name, UseAcknaks, Enabled, Baudrate, StopBits, Parity) "
         "VALUES (1, 'P', TRUE, FALSE, '9600', 1.5, 'EVEN')");
    _RecordsetPtr rs = Query("SELECT ID, UseAcknaks, Enabled, Baudrate, StopBits, Parity FROM Port");
    ASSERT_FALSE(rs->GetEndOfFile());
    FieldsPtr f = rs->GetFields();
    EXPECT_EQ(static_cast<long>(f->GetItem("ID")->GetValue()), 1);
    // The variant's type is checked apart from its value, since a conversion to bool would accept
    // an integer 1 as well.
    EXPECT_EQ(f->GetItem("UseAcknaks")->GetValue().vt, VT_BOOL);
    EXPECT_TRUE(static_cast<bool>(f->GetItem("UseAcknaks")->GetValue()));
    EXPECT_FALSE(static_cast<bool>(f->GetItem("Enabled")->GetValue()));
    EXPECT_EQ(f->GetItem("Baudrate")->GetValue().vt, VT_BSTR);
    EXPECT_EQ(static_cast<_bstr_t>(f->GetItem("Baudrate")->GetValue()).str(), "9600");
    EXPECT_DOUBLE_EQ(static_cast<double>(f->GetItem("StopBits")->GetValue()), 1.5);
}

// Case differs in both kinds of comparison: the stored 'kyrsuite' against the literal 'KYRSuite',
// and the column value 'meter-a' against 'METER-A'. Device 6, 'meter-b', matches no source and
// shows that the join still tells names apart, so device 5 is the one row expected.
TEST_P(ConfigurationSchema, NamesCompareWithoutCase)
{
    Exec("INSERT INTO SRC_Namespace (NamespaceId, Name) VALUES (1, 'kyrsuite')");
    Exec("INSERT INTO SRC_Source (SourceID, NamespaceID, Name) VALUES (10, 1, 'meter-a')");
    Exec("INSERT INTO Device (ID, Name) VALUES (5, 'METER-A')");
    Exec("INSERT INTO Device (ID, Name) VALUES (6, 'meter-b')");
    _RecordsetPtr rs = Query(
        "SELECT Device.ID FROM SRC_Namespace n INNER JOIN SRC_SOURCE ON n.NamespaceId=SRC_SOURCE.NamespaceID "
        "AND n.Name='KYRSuite' INNER JOIN Device ON SRC_SOURCE.Name = Device.Name");
    ASSERT_FALSE(rs->GetEndOfFile());
    EXPECT_EQ(static_cast<long>(rs->GetFields()->GetItem("ID")->GetValue()), 5);
    rs->MoveNext();
    EXPECT_TRUE(rs->GetEndOfFile());
}

struct WatchedCase
{
    DatabaseBackend backend;
    Watched watched;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in WatchedCase's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const WatchedCase& c, std::ostream* os)
{
    *os << testing::BackendName(c.backend) << " " << c.watched.table;
}

class RowVersion : public SchemaTest, public ::testing::TestWithParam<WatchedCase>
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam().backend);
        Open(GetParam().backend);
    }
};

TEST_P(RowVersion, SetOnInsertAndRaisedOnUpdate)
{
    const Watched& w = GetParam().watched;
    const std::string table = w.table;
    // The key is the first column listed: ID for Machine, DeviceID for Security, SourceID for
    // SRC_Source.
    const std::string key = kTables.at(table).front();
    const std::string max = "SELECT MAX(LastUpdate) FROM " + table;
    const auto version = [&](int id) {
        return BytesOf(Scalar("SELECT LastUpdate FROM " + table + " WHERE " + key + " = " + std::to_string(id)));
    };

    // NULL is the answer for an empty table; the count of 0 below confirms that it does not come
    // from rows lacking a version.
    EXPECT_EQ(Scalar(max).vt, VT_NULL);
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM " + table)), 0);

    // Another table's change moves the database-wide counter in between.
    const std::string other = table == "Machine" ? "Gate" : "Machine";
    // The Machine and Gate tables both have the ID and Name columns these statements use, and
    // neither is tested against itself.
    Exec("INSERT INTO " + other + " (ID) VALUES (100)");
    Exec(WithId(w.insert, 1));
    const std::string first = version(1);
    Exec("UPDATE " + other + " SET Name = 'x' WHERE ID = 100");
    Exec(WithId(w.insert, 2));
    const std::string second = version(2);
    // Equal lengths are needed before comparing: strings compare byte by byte as unsigned values,
    // which matches numeric order only at the same width. At two bytes, 01 FF sorts before 02 00,
    // as 511 is before 512.
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_LT(first, second); // big-endian bytes order as the numbers
    EXPECT_EQ(BytesOf(Scalar(max)), second);

    // The older row is changed, so its version has to pass that of row 2 and not merely its own
    // earlier one.
    Exec(WithId(w.update, 1));
    const std::string updated = version(1);
    EXPECT_LT(second, updated);
    EXPECT_EQ(BytesOf(Scalar(max)), updated);
    // An update may give a new version only to the row it changed.
    EXPECT_EQ(version(2), second);
    EXPECT_EQ(static_cast<long>(Scalar("SELECT COUNT(*) FROM " + table)), 2);

    Exec("DELETE FROM " + table);
    EXPECT_EQ(Scalar(max).vt, VT_NULL);
}

// Every backend with every watched table: 2 times 10 gives 20 cases. PostgreSQL cases are made
// even without a cluster, and SetUp then skips or fails them.
std::vector<WatchedCase> WatchedCases()
{
    std::vector<WatchedCase> cases;
    for (const DatabaseBackend backend : {DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL}) {
        for (const Watched& w : kWatched) {
            cases.push_back({backend, w});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Backends, ConfigurationSchema,
                         ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL),
                         [](const ::testing::TestParamInfo<DatabaseBackend>& info) {
                             return std::string(testing::BackendName(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Tables, RowVersion, ::testing::ValuesIn(WatchedCases()),
                         [](const ::testing::TestParamInfo<WatchedCase>& info) {
                             // The backend is part of the name because each table occurs once per
                             // backend and GoogleTest refuses duplicate test names.
                             return std::string(testing::BackendName(info.param.backend)) + "_" +
                                    info.param.watched.table;
                         });

} // namespace
