// The low-level file functions of the Windows C runtime that the system calls, on
// the process's descriptors (0, 1 and 2 are the standard streams, as there).
#pragma once

// Async-signal-safe: a fault handler may write its report with it.
int _write(int fd, const void* buffer, unsigned int count);
