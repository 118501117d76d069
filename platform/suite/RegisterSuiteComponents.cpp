/*
 * Registers the suite's COM classes under their CLSIDs and ProgIDs and takes them out again.
 * RegisterSuiteComponents stores the cookie of each class it registers directly, and
 * RevokeSuiteComponents hands those cookies back. The cookie list doubles as the "already
 * registered" flag, so it must be empty exactly when the suite is not registered. Both functions
 * hold one mutex while they check or change that state, so a register and a revoke cannot
 * interleave.
 */
#include <suite.h>

#include <ado.h>

#include <mutex>
#include <vector>

#include "Components.h"
#include "ShellRegistration.h"

namespace
{

std::mutex g_lock;
std::vector<DWORD> g_cookies;

} // namespace

void RegisterSuiteComponents()
{
    // Runs on every call, ahead of the lock and the early return, and leaves no cookie in
    // g_cookies.
    Ado::RegisterClasses();
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_cookies.empty()) {
        return;
    }
    // The shell's classes keep their cookies in a list of their own, behind a separate mutex that
    // is taken while this one is held.
    Suite::RegisterShellComponents();
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_SystemInformation, kSystemInformationProgId,
                                                   Suite::SystemInformationFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_Directories, kDirectoriesProgId, Suite::DirectoriesFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_Journal2, kJournal2ProgId, Suite::Journal2Factory()));
    g_cookies.push_back(
        ComPlatform::RegisterClass(CLSID_SettingsStore, kSettingsStoreProgId, Suite::SettingsStoreFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_PasswordProtection, kPasswordProtectionProgId,
                                                   Suite::PasswordProtectionFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_NodeBookRegistrar, kNodeBookRegistrarProgId,
                                                   Suite::NodeBookRegistrarFactory()));
    g_cookies.push_back(
        ComPlatform::RegisterClass(CLSID_TimeConversion, kTimeConversionProgId, Suite::TimeConversionFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_WirekeepWriteLogMsg, kWirekeepWriteLogMsgProgId,
                                                   Suite::WirekeepWriteLogMsgFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_ServerConfiguration, kServerConfigurationProgId,
                                                   Suite::ServerConfigurationFactory()));
    g_cookies.push_back(ComPlatform::RegisterClass(CLSID_LAMInterop, kLAMInteropProgId, Suite::LAMInteropFactory()));
    g_cookies.push_back(
        ComPlatform::RegisterClass(CLSID_TariffSchedule, kTariffScheduleProgId, Suite::TariffScheduleFactory()));
    g_cookies.push_back(
        ComPlatform::RegisterClass(CLSID_LocalTimeZone, kLocalTimeZoneProgId, Suite::LocalTimeZoneFactory()));
}

void RevokeSuiteComponents()
{
    std::lock_guard<std::mutex> guard(g_lock);
    Suite::RevokeShellComponents();
    for (const DWORD cookie : g_cookies) {
        ComPlatform::RevokeClass(cookie);
    }
    // Emptying the list is what lets a later RegisterSuiteComponents get past its early return.
    g_cookies.clear();
}
