// Tick count and Sleep. Every wait time-out, Sleep and timer is measured on one
// replaceable process-wide clock (platform/testing supplies a manual one).
#pragma once

#include "win32/types.h"

// Milliseconds on the platform clock, 32 bits, wrapping.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// 0 yields the processor.
void Sleep(DWORD dwMilliseconds);

// Current UTC time as a file time.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
