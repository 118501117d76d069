// The installation settings as the suite's components see them.
#pragma once

#include "win32/InstallationSettings.h"

#include <memory>

namespace Suite
{

// The current settings; a file that does not parse raises _com_error E_FAIL with
// its reason and line.
std::shared_ptr<const Win32Platform::InstallationSettings> Settings();

} // namespace Suite
