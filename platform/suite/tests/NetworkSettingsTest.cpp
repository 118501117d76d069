// The settings the network code reads: attributes through "QELSuite.Settings", and the
// version-information text of the system-information object's second interface.
#include <suite.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/TestInstallation.h"
#include "win32/InstallationSettings.h"

namespace
{

using testing::TestInstallation;

// Registration comes first because the tests create their objects by ProgID.
class NetworkSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

TEST_F(NetworkSettingsTest, AnElementAndAttributeNameAnswersTheAttributesText)
{
    TestInstallation installation(
        TestInstallation::Document("<network commServerPort=\"24001\" treeWatchPort=\"\">text</network>"));
    ISettingsStorePtr store(kSettingsStoreProgId);
    ASSERT_TRUE(store);
    // An empty attribute, a missing attribute and a missing element all answer an empty text, so a
    // caller cannot tell them apart. A name without "@" gives the element's own text.
    EXPECT_EQ(store->GetValue("network/@commServerPort").str(), "24001");
    EXPECT_EQ(store->GetValue("network/@treeWatchPort").str(), "");
    EXPECT_EQ(store->GetValue("network/@missing").str(), "");
    EXPECT_EQ(store->GetValue("nothing/@commServerPort").str(), "");
    EXPECT_EQ(store->GetValue("network").str(), "text");
}

TEST_F(NetworkSettingsTest, TheSecondInterfaceGivesProductVersionAndBuild)
{
    TestInstallation installation(TestInstallation::Document("<product>RECORD.PUMP</product>"));
    // The expected version and build are taken from the current settings, so the test does not
    // have to change with them.
    const auto settings = Win32Platform::InstallationSettings::Current();
    ISystemInformationPtr info(kSystemInformationProgId);
    ASSERT_TRUE(info);
    IVersionInformationPtr version;
    // Asks the same object for its other interface instead of creating a second one.
    ASSERT_TRUE(SUCCEEDED(version.QueryFrom(info)));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->GetVersionInformation().str(),
              "RECORD.PUMP " + settings->Version() + " (build " + settings->Build() + ")");
}

// The attribute's quote is never closed, so the document is not well-formed. Creating the objects
// still succeeds; the error is raised as _com_error only when a value is read.
TEST_F(NetworkSettingsTest, BothFailWhenTheSettingsDoNotParse)
{
    TestInstallation installation("<installation>\n<network commServerPort=\"1>\n");
    ISettingsStorePtr store(kSettingsStoreProgId);
    IVersionInformationPtr version;
    ISystemInformationPtr info(kSystemInformationProgId);
    ASSERT_TRUE(store && info && SUCCEEDED(version.QueryFrom(info)));
    EXPECT_THROW(store->GetValue("network/@commServerPort"), _com_error);
    EXPECT_THROW(version->GetVersionInformation(), _com_error);
}

} // namespace
