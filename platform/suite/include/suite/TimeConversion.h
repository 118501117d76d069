// "QELSuite.TimeConversion": takes a node's clock-module settings and answers an
// object that holds them, for the log schema's time conversion.
#pragma once

#include <com.h>

// The settings as given, in the order of the conversion call.
struct IClockDefinition : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C2D, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0D}};

    virtual LONG GetBias() = 0;
    virtual LONG GetDaylightStart() = 0;
    virtual LONG GetDaylightBias() = 0;
    virtual LONG GetDaylightEnd() = 0;
    virtual LONG GetReserved() = 0;
    virtual LONG GetZoneNumber() = 0;
};
using IClockDefinitionPtr = _com_ptr_t<IClockDefinition>;

struct ITimeConversion : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C2C, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0C}};

    // Never fails; the answer holds the six values.
    virtual IClockDefinitionPtr DefineClock(LONG bias, LONG daylightStart, LONG daylightBias, LONG daylightEnd,
                                            LONG reserved, LONG zoneNumber) = 0;
};
using ITimeConversionPtr = _com_ptr_t<ITimeConversion>;

constexpr CLSID CLSID_TimeConversion = {0x5E1A7C0C, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0C}};
constexpr const char* kTimeConversionProgId = "QELSuite.TimeConversion";
