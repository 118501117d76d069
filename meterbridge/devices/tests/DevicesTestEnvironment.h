// One installation for the whole test program: the plug-in keeps its folders for the
// life of the process.
#pragma once

#include <string>

#include "testing/TestInstallation.h"

namespace devices_testing
{

// The installation; its base folder is Directory() + "/bin".
const std::string& InstallationDirectory();

} // namespace devices_testing
