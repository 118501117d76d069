// Time-zone information of the zone in use, worked out from its POSIX rule: TZ when it
// holds one, else the rule at the end of the zone file that TZ names (":Area/City")
// or of /etc/localtime.
#pragma once

#include "win32/time.h"

using WCHAR = wchar_t;

// UTC = local time + Bias (minutes). A date with wYear 0 is a yearly rule: wDay-th
// (5 = last) wDayOfWeek of wMonth at wHour:wMinute:wSecond local time, the daylight
// date in standard time and the standard date in daylight time. StandardDate.wMonth 0:
// no daylight saving.
struct TIME_ZONE_INFORMATION
{
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
using PTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

// UNKNOWN for a zone without daylight saving (Julian-day rules count as none),
// STANDARD or DAYLIGHT by the platform clock's now, INVALID (ERROR_INVALID_DATA) for
// a rule that cannot be read or shown as a Windows record.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

namespace Win32Platform
{

// Tests: GetTimeZoneInformation answers this record (nullptr: the zone again).
void SetTimeZoneInformationForTesting(const TIME_ZONE_INFORMATION* info);

} // namespace Win32Platform
