// Computer name and environment.
#pragma once

#include "win32/types.h"

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// Host name up to its first ".", upper-cased, at most 15 characters.
BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// A null value removes the variable.
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// "name=value" strings, each NUL-terminated, ended by an empty one.
LPCH GetEnvironmentStrings();
BOOL FreeEnvironmentStringsA(LPCH penv);
inline BOOL FreeEnvironmentStrings(LPCH penv) { return FreeEnvironmentStringsA(penv); }
