/*
 * Checks that NetworkFixture turns a directory of fixture files into a seeded database and an
 * installation that the suite's components can read. SetUp runs before each test and registers
 * those components, which the tests then create by ProgID. Query reads the database back over ADO,
 * while settings and key are read through the system information object and Suite. The failure
 * tests build their own fixture directory under the temp path, spoil one file at a time and expect
 * the constructor to throw _com_error.
 */
#include "testing/NetworkFixture.h"

#include <ado.h>
#include <suite.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "win32/InstallationSettings.h"

namespace
{

using testing::DatabaseBackend;
using testing::NetworkFixture;

const std::string kFixture = std::string(QEL_TESTING_FIXTURES) + "/network";
// Has to match the key that the fixture reports; the first test compares the two and then decrypts
// the stored passwords with this constant.
constexpr const char* kKey = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// The first Machine row is expected to carry this name, so the comparison holds on whichever host
// runs the test.
std::string ComputerName()
{
    char name[256] = {};
    DWORD size = sizeof name;
    GetComputerNameA(name, &size);
    return name;
}

class NetworkFixtureTest : public ::testing::TestWithParam<DatabaseBackend>
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam());
        RegisterSuiteComponents();
    }

    static _RecordsetPtr Query(const NetworkFixture& fixture, const char* sql)
    {
        _ConnectionPtr connection;
        // EXPECT, not ASSERT: the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(SUCCEEDED(connection.CreateInstance("ADODB.Connection")));
        connection->Open(fixture.Database().ConnectionString().c_str(), "", "", adConnectUnspecified);
        _RecordsetPtr rs;
        EXPECT_TRUE(SUCCEEDED(rs.CreateInstance("ADODB.Recordset")));
        // ADO needs the cursor location before Open. The recordset keeps its own reference to the
        // connection, so the local pointer may go out of scope on return.
        rs->PutCursorLocation(adUseClient);
        rs->Open(sql, _variant_t(connection), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
        return rs;
    }
};

TEST_P(NetworkFixtureTest, FillsTheSeedAndTheInstallation)
{
    // The third argument is SQL run on top of the seed. ID 3 sorts its row last in the query
    // below.
    NetworkFixture fixture(GetParam(), kFixture, "INSERT INTO Machine (ID, Name) VALUES (3, 'EXTRA');");
    EXPECT_EQ(fixture.PasswordKey(), kKey);

    _RecordsetPtr machines = Query(fixture, "SELECT Name FROM Machine ORDER BY ID");
    std::vector<std::string> names;
    for (; !machines->GetEndOfFile(); machines->MoveNext()) {
        names.push_back(static_cast<_bstr_t>(machines->GetFields()->GetItem("Name")->GetValue()).str());
    }
    EXPECT_EQ(names, (std::vector<std::string>{ComputerName(), "OTHER", "EXTRA"}));

    // The stored passwords decrypt with the fixture's key and their module only.
    IPasswordProtectionPtr protection(kPasswordProtectionProgId);
    ASSERT_TRUE(protection);
    _RecordsetPtr security = Query(fixture,
                                   "SELECT ModuleNumber, Password FROM Security ORDER BY UnattendedOperationID");
    std::vector<std::string> plain;
    for (; !security->GetEndOfFile(); security->MoveNext()) {
        FieldsPtr f = security->GetFields();
        const _bstr_t module = f->GetItem("ModuleNumber")->GetValue();
        const _variant_t stored = f->GetItem("Password")->GetValue();
        // rfind with position 0 looks only at the start, so this is a starts-with test.
        EXPECT_EQ(static_cast<_bstr_t>(stored).str().rfind("QELPW1:", 0), 0u);
        plain.push_back(protection->Decrypt(kKey, module, stored).str());
        // Key and stored text are unchanged and only the module name differs, so the throw shows
        // that the module takes part in the decryption.
        EXPECT_THROW(protection->Decrypt(kKey, module + "x", stored), _com_error);
    }
    EXPECT_EQ(plain, (std::vector<std::string>{"first pw", "second-pw"}));

    // The installation points at the database and holds the key file.
    ISystemInformationPtr info(kSystemInformationProgId);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetConfigurationConnection().str(), fixture.Database().ConnectionString());
    EXPECT_EQ(info->GetRefreshInterval(), 1000u);
    EXPECT_EQ(Suite::ReadPasswordKey(), kKey);
    EXPECT_EQ(Win32Platform::InstallationSettings::Directory(), fixture.Installation().Directory());

    fixture.Execute("DELETE FROM Machine WHERE ID = 2");
    _RecordsetPtr count = Query(fixture, "SELECT COUNT(*) FROM Machine");
    // Three rows less the deleted one. The column is read by position because the backends name a
    // COUNT(*) column differently.
    EXPECT_EQ(static_cast<long>(count->GetFields()->GetItem(0L)->GetValue()), 2);
}

TEST_P(NetworkFixtureTest, AMissingFixtureFileIsAComError)
{
    // The process id keeps test programs running side by side apart. The backends share the path
    // within one process, hence the overwriting copies and the removal at the end.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-nf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(kFixture + "/passwordkey", dir / "passwordkey",
                               std::filesystem::copy_options::overwrite_existing);
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // fixture reads it. Only seed.sql is still absent.
    std::ofstream(dir / "installation.xml") << "<installation/>";
    EXPECT_THROW(NetworkFixture(GetParam(), dir.string()), _com_error);
    // The placeholder is opened with two braces but never closed.
    std::ofstream(dir / "seed.sql") << "INSERT INTO Machine (ID) VALUES ('{{PASSWORD:M1:open');";
    EXPECT_THROW(NetworkFixture(GetParam(), dir.string()), _com_error);
    std::filesystem::remove_all(dir);
}

TEST_P(NetworkFixtureTest, AConsolePortBasePutsTheNodeOnAFreePort)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-nfc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const char* file : {"passwordkey", "seed.sql"}) {
        std::filesystem::copy_file(kFixture + "/" + file, dir / file,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Rewrites the whole file on each call; the key and seed files stay valid, so only the
    // attribute text varies between cases.
    const auto write = [&](const std::string& attributes) {
        std::ofstream(dir / "installation.xml")
            << "<installation><configuration connection=\"{{CONNECTION}}\"" << attributes << "/></installation>";
    };
    write("{{CONSOLE_PORT_BASE:12}}");
    {
        NetworkFixture fixture(GetParam(), dir.string());
        ISystemInformationPtr info(kSystemInformationProgId);
        ASSERT_TRUE(info);
        // The number in the placeholder is an offset from the base: for port 23456 the base would
        // be 23444.
        const int32_t port = info->GetDiagnosticPortBase() + 12;
        EXPECT_NE(port, 6012);
        EXPECT_GT(port, 1024);
        EXPECT_LE(port, 65535);
        EXPECT_EQ(info->GetConfigurationConnection().str(), fixture.Database().ConnectionString());
    }
    // In turn: no number, something that is not a number, and no closing braces.
    for (const char* bad : {"{{CONSOLE_PORT_BASE:}}", "{{CONSOLE_PORT_BASE:x}}", "{{CONSOLE_PORT_BASE:12"}) {
        write(bad);
        EXPECT_THROW(NetworkFixture(GetParam(), dir.string()), _com_error) << bad;
    }
    std::filesystem::remove_all(dir);
}

// The backend's name becomes the test name's suffix, so it must be unique and hold only characters
// gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, NetworkFixtureTest,
                         ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL),
                         [](const ::testing::TestParamInfo<DatabaseBackend>& info) {
                             return std::string(testing::BackendName(info.param));
                         });

} // namespace
