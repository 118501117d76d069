// Fault injection into the I/O stand-in, for tests: "the next n calls of function f
// fail with code c". Off until a test arms it.
#pragma once

#include <windows.h>

namespace Win32Platform
{

// function is the Windows name ("recv", "connect", "CreateFileA", ...). Arming a
// function again replaces what was left of its earlier arming.
void InjectFault(const char* function, DWORD count, DWORD code);
void ClearFaults();

// Clears every armed fault at the end of a test.
class ScopedFaults
{
public:
    ScopedFaults() = default;
    ScopedFaults(const ScopedFaults&) = delete;
    ScopedFaults& operator=(const ScopedFaults&) = delete;
    ~ScopedFaults() { ClearFaults(); }
};

} // namespace Win32Platform
