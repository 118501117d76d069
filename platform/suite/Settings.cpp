/*
 * Hands out the current installation settings, or throws _com_error with their error text when
 * there is one.
 */
#include "Settings.h"

#include <com.h>

namespace Suite
{

std::shared_ptr<const Win32Platform::InstallationSettings> Settings()
{
    auto settings = Win32Platform::InstallationSettings::Current();
    if (!settings->Error().empty()) {
        throw _com_error(E_FAIL, settings->Error().c_str());
    }
    return settings;
}

} // namespace Suite
