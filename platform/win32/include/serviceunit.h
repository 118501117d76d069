// The Linux side of a service beyond the Windows calls of <windows.h>. CreateServiceA
// writes a systemd unit that runs the image path in the installation directory as the
// user of <service user=".."/> (default "qel", never root), restarts it after a failure
// and starts it once the network is up. That user must exist (else
// ERROR_INVALID_SERVICE_ACCOUNT) and be able to read the installation and run the
// program (else ERROR_ACCESS_DENIED); root or no user name gives
// ERROR_INVALID_PARAMETER. The unit is of the notify type: the dispatched service
// tells systemd over NOTIFY_SOCKET when it is ready and, with its first stop-pending
// or stopped status, that it stops. Named events count within one installation
// directory, so two installations of a user never share one.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

namespace Win32Platform
{

// Why this thread's last CreateServiceA refused the service's user; "" otherwise.
std::string LastServiceProblem();
// READY=1 to systemd, from a process whose service runs under the dispatcher; nothing
// otherwise.
void ReportServiceReady();
// The installation directory this process reads: QEL_INSTALL_DIR, else /var/lib/qel.
std::string InstallationDirectory();
// "" when installation.xml gives the element's attribute, or when there is no
// installation.xml (the built-in defaults stand for all of it); else that the file, by
// its path, lacks it ("<dir>/installation.xml has no <element attribute=\"...\"/>")
// or does not parse (its reason and line).
std::string MissingInstallationItem(const std::string& element, const std::string& attribute);
// What installation.xml holds that no component reads or that does not parse, one
// line each with the file, the element's line and what is used instead.
std::vector<std::string> InstallationWarnings();

} // namespace Win32Platform
