// Disk files behind CreateFileA, ReadFile and WriteFile: the parts the pipe and
// overlapped I/O code hands over.
#pragma once

#include <windows.h>

namespace Win32Platform
{

// CreateFileA for a name that is not a pipe's.
HANDLE OpenDiskFile(LPCSTR name, DWORD access, DWORD disposition, DWORD flags);
// A blocking read or write when handle is a disk file's (true, with the result
// stored and the last error set); false for any other handle.
bool TransferDiskFile(HANDLE handle, bool write, void* buffer, DWORD length, LPDWORD moved, LPOVERLAPPED overlapped,
                      BOOL& result);

} // namespace Win32Platform
