// The debugger output. Not part of the Windows API: the sink under OutputDebugStringA,
// which tests replace to read the lines.
#pragma once

#include "win32/types.h"

void OutputDebugStringA(LPCSTR lpOutputString);

namespace Win32Platform
{

// Receives every text given to OutputDebugStringA, whole.
using DebugOutputSink = void (*)(const char* text);
// Installs sink (nullptr: standard error) and returns the one it replaces (nullptr
// for standard error).
DebugOutputSink InstallDebugOutputSink(DebugOutputSink sink);

} // namespace Win32Platform
