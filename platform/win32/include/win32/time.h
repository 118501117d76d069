// System times and their conversions: the calendar record of a moment (Gregorian,
// milliseconds), file times and OLE automation dates. Now is read from the platform
// clock, so a manual clock drives these too.
#pragma once

#include "win32/types.h"

struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth; // 1-12
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
using PSYSTEMTIME = SYSTEMTIME*;

// Days since 1899-12-30, the time of day as the fraction.
using DATE = double;

// Now, UTC.
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
// Now in the local time of the zone in use (TZ).
void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// Fails with ERROR_INVALID_PARAMETER for a file time at or above 2^63.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// The day of the week is ignored; fields out of range (years 1601-30827) fail with
// ERROR_INVALID_PARAMETER.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);

// As on Windows: the milliseconds are ignored; years 100-9999. Before 1899-12-30 the
// whole days are negative and the fraction still counts forward from midnight
// (-1.25 is 1899-12-29 06:00).
INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, double* pvtime);
// Rounded to the nearest second (milliseconds 0); dates outside 100-01-01 to
// 9999-12-31 fail.
INT VariantTimeToSystemTime(double vtime, LPSYSTEMTIME lpSystemTime);
