/*
 * Registers a gtest global environment that sets up the components and device families, then
 * creates the single installation whose folder the other tests read through a plain accessor.
 */
#include "DevicesTestEnvironment.h"

#include <suite.h>

#include <gtest/gtest.h>

#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/FamilyTranslators.h"

namespace
{

testing::TestInstallation* g_installation = nullptr;

class DevicesEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        RegisterSuiteComponents();
        RegisterDeviceFamilies();
        g_installation = new testing::TestInstallation(testing::TestInstallation::Document(""));
    }
    void TearDown() override
    {
        // Background saves stop first, so none is still running when the installation is deleted.
        XLKYR::StopBackgroundSaves();
        delete g_installation;
        g_installation = nullptr;
    }
};

const bool g_registered = (::testing::AddGlobalTestEnvironment(new DevicesEnvironment), true);

} // namespace

namespace devices_testing
{

const std::string& InstallationDirectory()
{
    return g_installation->Directory();
}

} // namespace devices_testing
