/*
 * Checks that VersionInfo passes on the texts and errors of the component registered under
 * CLSID_SystemInformation. One test reads the suite's own component through a temporary
 * installation; the others register a class of their own under the same CLSID and revoke it by its
 * cookie. The registration is state shared by the tests, so the last one puts the suite's
 * components back.
 */
#include "tools/utils/VersionInfo.h"

#include <suite.h>

#include <gtest/gtest.h>

#include <string>

#include "QOStringText.h"
#include "testing/TestInstallation.h"

namespace
{

// The class factory makes the objects, so the test holds no pointer to them and counts their lives
// here instead.
int g_created = 0;
int g_released = 0;

class CountingInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    CountingInformation() { ++g_created; }
    ~CountingInformation() override { ++g_released; }
    _bstr_t GetProduct() override { return "Prod"; }
    _bstr_t GetVersion() override { return "9.8"; }
    _bstr_t GetBuild() override { return "77"; }
    // Throws so that a test can see the code and description come through VersionInfo unchanged.
    _bstr_t GetSystemLogConnection() override { throw _com_error(E_FAIL, "no log here"); }
    _bstr_t GetWorkstation() override { return "WS"; }
    _bstr_t GetConfigurationConnection() override { return ""; }
    int32_t GetConfigurationTimeout() override { return 60; }
    uint32_t GetRefreshInterval() override { return 30000; }
    int32_t GetDiagnosticPortBase() override { return 6000; }
};

// Can be created but does not offer ISystemInformation, so asking it for that interface fails.
class NotInformation : public ComPlatform::Object<IDispatch>
{
};

TEST(VersionInfoTest, ReadsTheSuiteComponentsTexts)
{
    RegisterSuiteComponents();
    testing::TestInstallation installation(testing::TestInstallation::Document(
        "<product>Q.E.L</product><workstation>ws-1</workstation>" +
        testing::TestInstallation::SystemLog("Provider=SQLite; Data Source=log.db")));
    const VersionInfo info;
    EXPECT_EQ(Str(info.Product()), "Q.E.L");
    EXPECT_EQ(Str(info.Workstation()), "ws-1");
    EXPECT_EQ(Str(info.SystemLogConnection()), "Provider=SQLite; Data Source=log.db");
    EXPECT_FALSE(info.Version().IsEmpty());
    EXPECT_FALSE(info.Build().IsEmpty());
}

TEST(VersionInfoTest, EachUseMakesAndReleasesItsOwnComponent)
{
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                    ComPlatform::FactoryOf<CountingInformation>());
    g_created = g_released = 0;
    {
        const VersionInfo info;
        EXPECT_EQ(Str(info.Version()), "9.8");
        EXPECT_EQ(Str(info.Build()), "77");
        // Two getters have run, yet only one component exists: it is kept for the life of info.
        EXPECT_EQ(g_created, 1);
        EXPECT_EQ(g_released, 0);
        try {
            info.SystemLogConnection();
            ADD_FAILURE() << "no exception";
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), E_FAIL);
            EXPECT_STREQ(e.Description(), "no log here");
        }
    }
    EXPECT_EQ(g_released, 1);
    // The temporary ends with this statement, so both counts go from 1 to 2 here.
    EXPECT_EQ(Str(VersionInfo().Product()), "Prod");
    EXPECT_EQ(g_created, 2);
    EXPECT_EQ(g_released, 2);
    ComPlatform::RevokeClass(cookie);
}

TEST(VersionInfoTest, CreationFailuresRaiseTheirCodes)
{
    // With no class under the CLSID, the constructor itself must throw.
    RevokeSuiteComponents();
    try {
        VersionInfo info;
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), REGDB_E_CLASSNOTREG);
    }
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                    ComPlatform::FactoryOf<NotInformation>());
    try {
        VersionInfo info;
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_NOINTERFACE);
    }
    ComPlatform::RevokeClass(cookie);
    // Undoes the revocation above for tests that run later in this process.
    RegisterSuiteComponents();
}

} // namespace
