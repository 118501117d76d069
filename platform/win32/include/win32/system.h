// Computer name and environment.
#pragma once

#include <string>

#include "win32/types.h"

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// Host name up to its first ".", upper-cased, at most 15 characters. On success *nSize is
// the length without the NUL; a buffer too small gives ERROR_BUFFER_OVERFLOW and *nSize
// the size needed, NUL included.
BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

// The value's length without the NUL; a buffer too small (or none) gives the size
// needed, NUL included, and stores nothing; unset gives 0 with ERROR_ENVVAR_NOT_FOUND
// (an empty value gives 0 with ERROR_SUCCESS). Names are case-sensitive, as on Linux.
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// A null value removes the variable; removing an unset one succeeds. A name that is
// empty or holds "=" gives ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// "name=value" strings, each NUL-terminated, ended by an empty one.
LPCH GetEnvironmentStrings();
BOOL FreeEnvironmentStringsA(LPCH penv);
inline BOOL FreeEnvironmentStrings(LPCH penv)
{
    return FreeEnvironmentStringsA(penv);
}

namespace Win32Platform
{

// The computer name that a host name gives (what GetComputerNameA answers).
std::string ComputerNameFromHost(const char* hostName);

} // namespace Win32Platform
