// Conversions between seconds since 1970 (UTC) and broken-down calendar fields, UTC
// or local with the Windows daylight-saving rules worked out here (or by the
// installation's time-zone service when one is registered), file-time seconds and
// the process-wide seconds clock.
#pragma once

#include <cstdint>
#include <ctime>

#include <com.h>
#include <windows.h>

// The optional time-zone service of an installation. Nothing registers it by
// default; when its class can be created, local conversions ask it.
struct ITimeZoneService : IUnknown
{
    static constexpr IID kIID = {0x7A3C51E0, 0x2B6D, 0x4F81, {0x9C, 0x4E, 0x51, 0x45, 0x4C, 0x54, 0x5A, 0x01}};

    // The local time of a UTC moment, both in seconds since 1970; reserved is 0.
    virtual HRESULT LocalTimeOf(double utcSeconds, LONG reserved, double* localSeconds) = 0;
};

constexpr CLSID CLSID_TimeZoneService = {0x7A3C51E1, 0x2B6D, 0x4F81, {0x9C, 0x4E, 0x51, 0x45, 0x4C, 0x54, 0x5A, 0x01}};

// The calling thread's record, filled from seconds t; null when t has no calendar
// date. local 0: UTC; 1: local time, with tm_isdst set inside daylight time. A
// failing time-zone service raises _com_error. The record is overwritten by the
// thread's next call.
std::tm* BreakDownTime(int local, int64_t t);
std::tm* LocalTimeOf(const int64_t* t);

// Normalises the fields (carrying and borrowing as needed), reads them as UTC and
// rewrites the record with the UTC breakdown of the result. Only the years 1970 to
// 9999 are accepted; -1 for those outside, a null record or a failure.
int64_t TimeFromUtcFields(std::tm* fields);

// The seconds since 1970 whose local breakdown (BreakDownTime(1, ...)) gives the
// fields, after normalising them as TimeFromUtcFields does. A local time that a change
// to daylight time skips is taken with the standard offset; one that occurs twice
// gives the earlier moment. -1 when the fields have no such moment or the zone cannot
// be read. The record is left as given.
int64_t TimeFromLocalFields(const std::tm* fields);

// Seconds since 1970 with the 100-ns remainder as the fraction; -1.0 when the whole
// seconds do not fit in 32 bits unsigned (before 1970 or after 2106).
double SecondsFromFileTime(const FILETIME& fileTime);

// Seconds since the process's first call (which returns 0.0), from the tick count;
// its 32-bit wrap does not disturb it while calls come less than 24 days apart.
double TickSeconds();
// Tests: the next call is a first call again.
void ResetTickSecondsForTesting();

// The day of the month of a yearly rule (wYear the year, wMonth, wDayOfWeek, wDay
// the occurrence 1-5 with 5 the last); 0 when there is none. February has 29 days
// in the leap years of the Gregorian calendar.
int DayOfMonthOfRule(const SYSTEMTIME& rule);
// Turns the yearly rules of info into that year's dates, moved to UTC, and compares
// them: 1 when daylight time begins before it ends within the year, 2 when it ends
// before it begins, 0 when both fall together; -1 on failure.
int TransitionsForYear(int year, TIME_ZONE_INFORMATION& info);
