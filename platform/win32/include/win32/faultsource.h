// Where the I/O stand-in asks whether a call is to fail: nowhere until test support
// (platform/testing's fault injection) installs a source. Not part of windows.h.
#pragma once

#include "win32/types.h"

namespace Win32Platform
{

// True (and the code to fail with) when the call of function, by its Windows name, is
// to fail.
using FaultSource = bool (*)(const char* function, DWORD& code);
void SetFaultSource(FaultSource source);

// Used by the stand-in before each call that tests may make fail.
bool TakeFault(const char* function, DWORD& code);

} // namespace Win32Platform
