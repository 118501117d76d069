// Numbers as the system prints them in messages and event texts.
#pragma once

#include "tools/utils/QOString.h"

// Fixed notation with precision decimals; a negative precision takes the locale's
// number of fractional digits.
QOString FormatValueText(double value, int precision);
