/*
 * Drives the shell components through their COM interfaces. The fixture registers the components
 * and empties the call record before each test. Two tests read product information from a
 * temporary installation document, first with values given and then with defaults and bad input.
 * The last test calls the recording components in a fixed order and compares the complete record,
 * then checks that revoking removes their classes.
 */
#include <suite.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/TestInstallation.h"

namespace
{

using testing::TestInstallation;

class ShellComponents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        // The record outlives a single test, so calls left from an earlier one would break the
        // exact comparison in RecordTheirCalls.
        Suite::ClearShellComponentCalls();
    }
};

TEST_F(ShellComponents, ProductInformationAnswersFromTheInstallation)
{
    TestInstallation installation(TestInstallation::Document(
        "<product company=\"Acme\" notice=\"(c) Acme\" defaultNode=\"PLANT\" banner=\"Acme pump\">Acme "
        "Power</product><systemLog connection=\"Provider=SQLite; Data Source=data/log.db\" timeout=\"5\"/>"
        "<configuration connection=\"Provider=SQLite; Data Source=data/net.db\" timeout=\"7\"/>"));
    IProductInformationPtr info;
    ASSERT_EQ(info.CreateInstance(kProductInformationProgId), S_OK);
    EXPECT_EQ(info->GetCompanyName().str(), "Acme");
    EXPECT_EQ(info->GetProductName().str(), "Acme Power");
    EXPECT_EQ(info->GetNoticeText().str(), "(c) Acme");
    EXPECT_EQ(info->GetDefaultNode().str(), "PLANT");
    EXPECT_EQ(info->GetSystemLogConnection().str(), "Provider=SQLite; Data Source=data/log.db");
    EXPECT_EQ(info->GetNetworkConnection().str(), "Provider=SQLite; Data Source=data/net.db");
    EXPECT_EQ(info->GetSystemLogTimeout(), 5);
    EXPECT_EQ(info->GetNetworkTimeout(), 7);
    // Converting the pointer queries the same object for its banner interface; no second object is
    // created.
    IProductBannerPtr banner(info);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->GetBannerText().str(), "Acme pump");
}

TEST_F(ShellComponents, ProductInformationDefaultsAndBadTimeOuts)
{
    // With no product element the getters fall back to defaults. The bad time-out does not stop
    // creation or the other getters; it is raised when that value itself is asked for.
    TestInstallation installation(TestInstallation::Document("<systemLog timeout=\"soon\"/>"));
    IProductInformationPtr info;
    ASSERT_EQ(info.CreateInstance(CLSID_ProductInformation), S_OK);
    EXPECT_EQ(info->GetCompanyName().str(), "QEL");
    EXPECT_EQ(info->GetNoticeText().str(), "");
    EXPECT_EQ(info->GetNetworkTimeout(), 60);
    char computer[64];
    // On input this is the buffer's capacity, which the call needs to know before it writes the
    // name.
    DWORD size = sizeof computer;
    ASSERT_TRUE(GetComputerNameA(computer, &size));
    EXPECT_EQ(info->GetDefaultNode().str(), computer);
    const std::string banner = IProductBannerPtr(info)->GetBannerText().str();
    // Without a banner attribute the text is composed from the product name, version and build, so
    // the expectation is built from the same getters.
    EXPECT_EQ(banner, std::string(info->GetProductName().str()) + " Record Pump " + info->GetVersionText().str() +
                          " (build " + info->GetBuildText().str() + ")");
    try {
        info->GetSystemLogTimeout();
        // Reached when nothing was thrown; it records the failure and lets the test go on.
        ADD_FAILURE() << "a time-out that is not a number";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_STREQ(static_cast<const char*>(e.Description()), "installation.xml: bad value of systemLog/@timeout");
    }
    // The root element is left open. The object created earlier now throws, which shows that it
    // consults the file at the call and not just at creation.
    installation.Rewrite("<installation>");
    EXPECT_THROW(info->GetProductName(), _com_error) << "settings that do not parse";
}

TEST_F(ShellComponents, RecordTheirCalls)
{
    {
        // The inner block releases these pointers before the record is compared and the classes
        // are revoked.
        IServiceRegistrarPtr registrar;
        ASSERT_EQ(registrar.CreateInstance(kServiceRegistrarProgId), S_OK);
        registrar->RegisterApplicationId("{A1}");
        registrar->RegisterService("QELPumpHost_site1", "QELPumpHost", "\"/bin/rp\" -UnregServer -Nsite1");
        registrar->SetServiceDescription("QELPumpHost_site1", "Provides power monitoring");
        registrar->RemoveService("QELPumpHost_site1");
        IClrInitializerPtr runtime;
        ASSERT_EQ(runtime.CreateInstance(kClrInitializerProgId), S_OK);
        runtime->Initialize(" Record Pump Service", -1, 0);
        IVersAboutBoxPtr about;
        ASSERT_EQ(about.CreateInstance(kVersAboutBoxProgId), S_OK);
        about->ShowAbout("/bin/rp", "Record Pump");
        IUnknown* activator = nullptr;
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(kInprocClassActivatorProgId, &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&activator)),
                  S_OK);
        // A raw pointer has no owner to release it, and this call produces the last entry expected
        // below.
        activator->Release();
    }
    // Order and text must match exactly: arguments are joined by a comma and a blank, and the
    // leading blank of " Record Pump Service" is kept. The activator records its creation and
    // release, while the other components record just their method calls.
    EXPECT_EQ(
        Suite::ShellComponentCalls(),
        (std::vector<std::string>{
            "ServiceRegistrar.RegisterApplicationId({A1})",
            "ServiceRegistrar.RegisterService(QELPumpHost_site1, QELPumpHost, \"/bin/rp\" -UnregServer -Nsite1)",
            "ServiceRegistrar.SetServiceDescription(QELPumpHost_site1, Provides power monitoring)",
            "ServiceRegistrar.RemoveService(QELPumpHost_site1)",
            "ClrInitializer.Initialize( Record Pump Service, -1, 0)", "VersAboutBox.ShowAbout(/bin/rp, Record Pump)",
            "QELInprocClassActivator.Create", "QELInprocClassActivator.Release"}));
    RevokeSuiteComponents();
    IVersAboutBoxPtr about;
    EXPECT_EQ(about.CreateInstance(CLSID_VersAboutBox), REGDB_E_CLASSNOTREG) << "revoked with the suite";
    // Registration is shared by the process, so it is put back after the revoke.
    RegisterSuiteComponents();
}

} // namespace
