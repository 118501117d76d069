// Every installation a test makes also gives the international settings read from it.
#include "testing/TestInstallation.h"
#include "tools/utils/InternationalSettings.h"

namespace
{

const bool g_hookAdded = (testing::TestInstallation::AddReloadHook(&ReloadInternationalSettingsForTesting), true);

} // namespace
