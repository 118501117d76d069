// "QELSuite.LocalTimeZone": the default time zone handed with a node's information
// when the node has no clock module: the offsets of the local time zone, in the
// IClockDefinition form of "QELSuite.TimeConversion" (which builds the other kind,
// from a clock module's settings).
#pragma once

#include <com.h>

#include "suite/TimeConversion.h"

// Bias and daylight bias in minutes (UTC = local + bias), as the platform's time-zone
// information gives them when the object is made; the daylight dates and the zone
// number are 0.
constexpr CLSID CLSID_LocalTimeZone = {0x5E1A7C13, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x13}};
constexpr const char* kLocalTimeZoneProgId = "QELSuite.LocalTimeZone";
