// One installation for the whole test program: the log buffer keeps its folder for
// the life of the process.
#include <suite.h>

#include <gtest/gtest.h>

#include "meterbridge/calc/CalculationEngine.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "testing/TestInstallation.h"

namespace
{

testing::TestInstallation* g_installation = nullptr;

class CalcEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        RegisterSuiteComponents();
        RegisterDeviceFamilies();
        RegisterCalculationModules();
        g_installation = new testing::TestInstallation(testing::TestInstallation::Document(""));
    }
    void TearDown() override
    {
        CalculationEngine::StopPool();
        XLKYR::StopBackgroundSaves();
        delete g_installation;
        g_installation = nullptr;
    }
};

const bool g_registered = (::testing::AddGlobalTestEnvironment(new CalcEnvironment), true);

} // namespace
