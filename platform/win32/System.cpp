// Computer name and the process environment.
#include "win32/system.h"

#include <serviceunit.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "win32/InstallationSettings.h"
#include "win32/error.h"

extern char** environ;

namespace
{

// Every read and change of the environment goes through this lock: the C library's
// getenv/setenv are not safe against each other.
std::mutex& EnvironmentLock()
{
    static std::mutex lock;
    return lock;
}

// A usable name is non-null, non-empty and free of '=', which separates name from value in the
// environment's entries. The null test has to come first because the other two read through the
// pointer.
bool ValidName(LPCSTR name)
{
    return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr;
}

} // namespace

namespace Win32Platform
{

std::string ComputerNameFromHost(const char* hostName)
{
    std::string name;
    // Stops at the first dot, so "build-01.lab" becomes "BUILD-01". hostName must not be null; an
    // empty one gives an empty name.
    for (const char* p = hostName; *p != '\0' && *p != '.' && name.size() < MAX_COMPUTERNAME_LENGTH; ++p) {
        name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    }
    return name;
}

std::string InstallationDirectory()
{
    return InstallationSettings::Directory();
}

std::string MissingInstallationItem(const std::string& element, const std::string& attribute)
{
    const std::string directory = InstallationSettings::Directory();
    const std::string file = directory + "/installation.xml";
    std::error_code error;
    // This overload does not throw. An absent file gives an empty result, the same as when the
    // item is there.
    if (!std::filesystem::exists(file, error)) {
        return {};
    }
    const auto settings = InstallationSettings::Current();
    // A file that does not parse holds no item at all.
    if (!settings->Error().empty()) {
        return directory + "/" + settings->Error();
    }
    if (settings->Attribute(element, attribute).has_value()) {
        return {};
    }
    return file + " has no <" + element + " " + attribute + "=\"...\"/>";
}

std::vector<std::string> InstallationWarnings()
{
    return InstallationSettings::Current()->Warnings();
}

} // namespace Win32Platform

BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize)
{
    if (nSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed array is offered, so host ends in a NUL even when the name
    // fills the space.
    if (gethostname(host, sizeof host - 1) != 0) {
        SetLastError(Win32Platform::ErrorFromErrno(errno));
        return FALSE;
    }
    const std::string name = Win32Platform::ComputerNameFromHost(host);
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    // The size test precedes the null-buffer test, so a caller can pass a null buffer with *nSize
    // 0 to learn the size. For "BUILD-01" needed is 9 with the NUL, while success stores 8.
    if (*nSize < needed) {
        *nSize = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(lpBuffer, name.c_str(), needed);
    *nSize = needed - 1;
    return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
    if (!ValidName(lpName)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The pointer from getenv may go stale once the environment changes, so the lock is held until
    // the value is copied out.
    std::lock_guard<std::mutex> guard(EnvironmentLock());
    const char* value = std::getenv(lpName);
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const size_t length = std::strlen(value);
    // length + 1 must fit the DWORD returned below.
    if (length >= 0xFFFFFFFFu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // For the value "abc", nSize 3 returns 4, the size needed, and nSize 4 returns 3, the length
    // copied.
    if (lpBuffer == nullptr || nSize < length + 1) {
        // The size needed, counting the NUL.
        return static_cast<DWORD>(length + 1);
    }
    std::memcpy(lpBuffer, value, length + 1);
    if (length == 0) {
        // 0 is also the answer for an unset variable: the last error tells them apart.
        SetLastError(ERROR_SUCCESS);
    }
    return static_cast<DWORD>(length);
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue)
{
    if (!ValidName(lpName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(EnvironmentLock());
    // A null value removes the variable, and removing an absent one succeeds. An empty string
    // leaves it set, with no text.
    const int rc = lpValue != nullptr ? setenv(lpName, lpValue, 1) : unsetenv(lpName);
    if (rc != 0) {
        SetLastError(Win32Platform::ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

LPCH GetEnvironmentStrings()
{
    std::lock_guard<std::mutex> guard(EnvironmentLock());
    // One pass sizes the block and a second fills it, so the lock spans both. The 1 is the NUL
    // that closes the list after the last entry's own.
    size_t bytes = 1;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        bytes += std::strlen(*entry) + 1;
    }
    // An empty environment still ends with two NULs, as readers expect.
    if (bytes < 2) {
        bytes = 2;
    }
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    char* out = block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const size_t length = std::strlen(*entry) + 1;
        std::memcpy(out, *entry, length);
        out += length;
    }
    // Clears what the copies left: one byte after a non-empty list, both bytes after an empty one.
    std::memset(out, 0, static_cast<size_t>(block + bytes - out));
    return block;
}

BOOL FreeEnvironmentStringsA(LPCH penv)
{
    if (penv == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Matches the malloc in GetEnvironmentStrings; the caller owns the block until it is passed
    // here.
    std::free(penv);
    return TRUE;
}
