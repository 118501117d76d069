// The user's international formats: the [intl] profile (time and date texts) and the
// locale's number format, read on first use; and the localising of number texts with them.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "tools/utils/QOString.h"

struct InternationalSettings
{
    std::string amDesignator; // "s1159", up to 4 characters
    std::string pmDesignator; // "s2359", up to 4 characters
    std::string timeSeparator; // "sTime", up to 1 character
    std::string dateSeparator; // "sDate", up to 1 character
    int timeFormat = 0; // "iTime": 0 12-hour clock, else 24-hour
    int dateOrder = 0; // "iDate": 0 month/day/year, 1 day/month/year, 2 year/month/day

    std::string decimalSeparator; // up to 4 characters
    std::string thousandsSeparator; // up to 4 characters
    UINT leadingZero = 1;
    UINT grouping = 3;
    UINT negativeOrder = 1;
    UINT fractionDigits = 2; // also DoubleToText's default precision
};

// The settings as read on first use (not at start-up: a service or a test may set the
// installation directory first).
std::shared_ptr<const InternationalSettings> CurrentInternationalSettings();
// Tests: the next use reads the profile and the locale again.
void ReloadInternationalSettingsForTesting();

// The number text in the user's number format (GetNumberFormatA) with digits
// fractional digits (negative: as many as the text has after its '.'; 0 when it has
// no '.'). A text the format refuses, and an empty one, stay as they are.
void LocalizeNumberText(QOString& text, int digits);
