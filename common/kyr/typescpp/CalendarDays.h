// Gregorian dates and Julian day numbers (1 January 2000 is 2451545), so that dates
// are stored as one number and compared or subtracted. All arithmetic is unsigned
// 32-bit with truncating division.
#pragma once

#include <cstdint>

// True when the date exists; the year is given in full.
bool IsValidDate(uint32_t month, uint32_t day, uint32_t year);

// The day number of the date, or 0 when it does not exist. Years of 99 and below are
// taken as 1900 plus the year.
uint32_t JulianDayFromDate(uint32_t month, uint32_t day, uint32_t year);

// The date of a day number.
void DateFromJulianDay(uint32_t dayNumber, uint32_t& month, uint32_t& day, uint32_t& year);
