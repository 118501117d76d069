/*
 * Checks the suite's COM classes from lookup to answers. The first tests cover ProgIDs, interfaces
 * and registration; the later ones place an installation document, create an object and compare
 * what its getters return. Several tests rewrite the document under a live object to show that the
 * next call sees the new content. The components must be registered before an object is created,
 * which the fixture does for each test.
 */
#include <suite.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/TestInstallation.h"
#include "win32/InstallationSettings.h"

namespace
{

using testing::TestInstallation;

// Registering before each test also means that a test which revokes the components cannot spoil
// the next one.
class SuiteComponentsTest : public ::testing::Test
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

TEST_F(SuiteComponentsTest, ProgIdsNameTheirOwnClasses)
{
    struct Case
    {
        const char* progId;
        CLSID clsid;
    };
    // The lower-case "qelsuite.directories" row shows that the lookup ignores case.
    const Case cases[] = {
        {"QELSuite.SystemInformation", CLSID_SystemInformation},
        {"QELSuite.Directories", CLSID_Directories},
        {"SysJournal.Journal2", CLSID_Journal2},
        {"QELSuite.Settings", CLSID_SettingsStore},
        {"QELSuite.PasswordProtection", CLSID_PasswordProtection},
        {"qelsuite.directories", CLSID_Directories},
        {"QELSuite.TimeConversion", CLSID_TimeConversion},
    };
    for (const Case& c : cases) {
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(c.progId, &found), S_OK) << c.progId;
        EXPECT_TRUE(found == c.clsid) << c.progId;
    }
    // If classes shared one id, the table above could still pass, so some ids are compared with
    // each other as well.
    EXPECT_FALSE(CLSID_SystemInformation == CLSID_Directories);
    EXPECT_FALSE(CLSID_Directories == CLSID_Journal2);
}

TEST_F(SuiteComponentsTest, EachClassAnswersOnlyItsInterface)
{
    ISystemInformationPtr info;
    EXPECT_EQ(info.CreateInstance(CLSID_SystemInformation), S_OK);
    EXPECT_TRUE(info);
    IDirectoriesPtr dirs;
    // The class exists but lacks the requested interface, so creation fails and the pointer stays
    // empty; the same pointer is filled from the right class further down.
    EXPECT_EQ(dirs.CreateInstance(CLSID_SystemInformation), E_NOINTERFACE);
    EXPECT_FALSE(dirs);
    IJournal2Ptr journal;
    EXPECT_EQ(journal.CreateInstance(kJournal2ProgId), S_OK);
    EXPECT_TRUE(journal);
    EXPECT_EQ(dirs.CreateInstance(kDirectoriesProgId), S_OK);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(OleRun(dirs), S_OK);
    EXPECT_EQ(dirs->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // QueryInterface added a reference for this raw pointer, which has to be given back by hand.
    unknown->Release();
}

TEST_F(SuiteComponentsTest, RevokedComponentsAreMissingUntilRegisteredAgain)
{
    RevokeSuiteComponents();
    CLSID found{};
    // A revoked component fails differently by route: looking up its ProgID gives
    // CO_E_CLASSSTRING, while creating it from a known CLSID gives REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CLSIDFromProgID(kJournal2ProgId, &found), CO_E_CLASSSTRING);
    IDirectoriesPtr dirs;
    EXPECT_EQ(dirs.CreateInstance(CLSID_Directories), REGDB_E_CLASSNOTREG);
    RegisterSuiteComponents();
    EXPECT_EQ(dirs.CreateInstance(CLSID_Directories), S_OK);
    // The database classes stay registered: the system-log server needs them.
    EXPECT_EQ(CLSIDFromProgID("ADODB.Connection", &found), S_OK);
}

TEST_F(SuiteComponentsTest, SystemInformationAnswersFromTheSettings)
{
    struct Case
    {
        const char* name;
        std::string children;
        std::string product;
        std::string workstation; // empty: the computer name
        std::string connection;
    };
    // Rows without a workstation element expect this name. It is asked of the system at run time
    // because it differs between machines.
    const std::string computer = [] {
        char name[256] = {};
        DWORD size = sizeof name;
        GetComputerNameA(name, &size);
        return std::string(name);
    }();
    // An absent element and an empty one differ: with no product element the answer is "QEL", but
    // with <product/> it is empty text. The same holds for the workstation and the connection.
    // Unknown elements are passed over without disturbing the rest.
    const Case cases[] = {
        {"defaults", "", "QEL", computer, "Provider=SQLite; Data Source=systemlog.db"},
        {"given",
         "<product>ACME.Works</product><workstation>WS7</workstation>"
         "<systemLog connection=\"Driver={PostgreSQL Unicode};Database=log\"/>",
         "ACME.Works", "WS7", "Driver={PostgreSQL Unicode};Database=log"},
        {"present but empty", "<product/><workstation></workstation><systemLog connection=\"\"/>", "", "", ""},
        {"unknown elements", "<later a=\"1\">x</later><product>P</product>", "P", computer,
         "Provider=SQLite; Data Source=systemlog.db"},
    };
    for (const Case& c : cases) {
        TestInstallation installation(TestInstallation::Document(c.children));
        ISystemInformationPtr info(kSystemInformationProgId);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->GetProduct().str(), c.product) << c.name;
        EXPECT_EQ(info->GetWorkstation().str(), c.workstation) << c.name;
        EXPECT_EQ(info->GetSystemLogConnection().str(), c.connection) << c.name;
        // Version and build are compared with the parsed settings instead of literals, so the test
        // holds whatever their values are.
        const auto settings = Win32Platform::InstallationSettings::Current();
        EXPECT_EQ(info->GetVersion().str(), settings->Version()) << c.name;
        EXPECT_EQ(info->GetBuild().str(), settings->Build()) << c.name;
        // Two empty texts would satisfy the comparison above, so the version must also contain
        // something.
        EXPECT_FALSE(info->GetVersion().str().empty()) << c.name;
    }
}

TEST_F(SuiteComponentsTest, DirectoriesResolveAgainstTheInstallation)
{
    // One row of attributes covers four path rules: an absolute path is kept, the relative "t"
    // becomes the installation directory plus "/t", an empty value stays empty, and the missing
    // server root falls back to "/servers" below the installation.
    TestInstallation installation(
        TestInstallation::Document("<directories program=\"/opt/qel/bin\" trees=\"t\" debug=\"\"/>"));
    const std::string dir = installation.Directory();
    IDirectoriesPtr dirs(kDirectoriesProgId);
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->GetProgramDirectory().str(), "/opt/qel/bin");
    EXPECT_EQ(dirs->GetTreesDirectory(0).str(), dir + "/t");
    EXPECT_EQ(dirs->GetDebugDirectory(-1).str(), "");
    EXPECT_EQ(dirs->GetServerRootDirectory(-1).str(), dir + "/servers");
    // The kind argument changes nothing.
    EXPECT_EQ(dirs->GetTreesDirectory(7).str(), dir + "/t");

    // An entirely empty file counts as one without settings, not as a parse failure, so defaults
    // apply. The debug directory, empty before, becomes "/debug" below the installation.
    installation.Rewrite("");
    EXPECT_EQ(dirs->GetProgramDirectory().str(), dir + "/bin");
    EXPECT_EQ(dirs->GetDebugDirectory(-1).str(), dir + "/debug");
}

TEST_F(SuiteComponentsTest, TranslatorDirectoriesResolveAgainstTheInstallation)
{
    // The shared directory has its own attribute and default: setting translators to "/srv/tr"
    // does not move it from "translators/shared" below the installation.
    TestInstallation installation(TestInstallation::Document("<directories translators=\"/srv/tr\"/>"));
    const std::string dir = installation.Directory();
    IDirectoriesPtr dirs(kDirectoriesProgId);
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->GetTranslatorDirectory(VARIANT_FALSE).str(), "/srv/tr");
    EXPECT_EQ(dirs->GetTranslatorDirectory(VARIANT_TRUE).str(), dir + "/translators/shared");
    // Now both attributes are relative, and each is joined to the installation directory,
    // including the nested "b/c".
    installation.Rewrite(TestInstallation::Document("<directories translators=\"a\" translatorsShared=\"b/c\"/>"));
    EXPECT_EQ(dirs->GetTranslatorDirectory(VARIANT_FALSE).str(), dir + "/a");
    EXPECT_EQ(dirs->GetTranslatorDirectory(VARIANT_TRUE).str(), dir + "/b/c");
    installation.Rewrite("");
    EXPECT_EQ(dirs->GetTranslatorDirectory(VARIANT_FALSE).str(), dir + "/translators");
}

TEST_F(SuiteComponentsTest, SettingsStoreAnswersAnElementsTextOrNothing)
{
    TestInstallation installation(
        TestInstallation::Document("<DebugLogHosts>a b</DebugLogHosts><empty/><product>P</product>"));
    ISettingsStorePtr store(kSettingsStoreProgId);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetValue("DebugLogHosts").str(), "a b");
    // An empty element and a missing one both answer empty text, so a caller cannot tell them
    // apart through this interface.
    EXPECT_EQ(store->GetValue("empty").str(), "");
    EXPECT_EQ(store->GetValue("missing").str(), "");
    EXPECT_EQ(store->GetValue("product").str(), "P");
    installation.Rewrite(TestInstallation::Document("<DebugLogHosts>c</DebugLogHosts>"));
    EXPECT_EQ(store->GetValue("DebugLogHosts").str(), "c");
}

TEST_F(SuiteComponentsTest, ASettingsFileThatDoesNotParseFailsEveryProperty)
{
    TestInstallation installation("<installation>\n<product>P</product>\n<directories program=\"x>\n");
    ISystemInformationPtr info(kSystemInformationProgId);
    IDirectoriesPtr dirs(kDirectoriesProgId);
    IJournal2Ptr journal(kJournal2ProgId);
    ISettingsStorePtr store(kSettingsStoreProgId);
    // Creation succeeds despite the broken file; the error surfaces at the calls. Stopping here if
    // a pointer is empty keeps the lambdas from using it.
    ASSERT_TRUE(info && dirs && journal && store);
    // The calls are wrapped so that one loop can demand the same error from them all. They capture
    // the pointers by reference and so must run while those are in scope. Even the version and
    // build getters are expected to fail, though the document gives neither value.
    const std::function<void()> calls[] = {
        [&] { info->GetProduct(); },
        [&] { info->GetVersion(); },
        [&] { info->GetBuild(); },
        [&] { info->GetSystemLogConnection(); },
        [&] { info->GetWorkstation(); },
        [&] { info->GetConfigurationConnection(); },
        [&] { info->GetConfigurationTimeout(); },
        [&] { info->GetRefreshInterval(); },
        [&] { info->GetDiagnosticPortBase(); },
        [&] { Suite::ReadPasswordKey(); },
        [&] { dirs->GetProgramDirectory(); },
        [&] { dirs->GetTreesDirectory(0); },
        [&] { dirs->GetDebugDirectory(-1); },
        [&] { dirs->GetServerRootDirectory(-1); },
        [&] { journal->Write(10, "src", 100, "text", "c", ""); },
        [&] { store->GetValue("DebugLogHosts"); },
    };
    int index = 0;
    for (const auto& call : calls) {
        try {
            call();
            // This does not end the test, so one run reports each call that failed to raise, by
            // its index.
            ADD_FAILURE() << "call " << index << " did not raise";
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), E_FAIL) << index;
            const std::string text = e.Description();
            // Searching backwards from position 0 can match just at the start, which makes this a
            // prefix test.
            EXPECT_EQ(text.rfind("installation.xml: ", 0), 0u) << text;
            EXPECT_NE(text.find(" at line 3"), std::string::npos) << text;
        }
        ++index;
    }
}

TEST_F(SuiteComponentsTest, TimeConversionGivesTheSixValuesBackInOrder)
{
    ITimeConversionPtr conversion;
    ASSERT_EQ(conversion.CreateInstance(kTimeConversionProgId), S_OK);
    // The six values all differ, so two swapped fields would show up in the checks below; 0x1A is
    // 26.
    const IClockDefinitionPtr clock = conversion->DefineClock(18000, 100, -3600, 200, 0, 0x1A);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->GetBias(), 18000);
    EXPECT_EQ(clock->GetDaylightStart(), 100);
    EXPECT_EQ(clock->GetDaylightBias(), -3600);
    EXPECT_EQ(clock->GetDaylightEnd(), 200);
    EXPECT_EQ(clock->GetReserved(), 0);
    EXPECT_EQ(clock->GetZoneNumber(), 0x1A);
}

} // namespace
