// The [intl] profile section and the user's number format, answered from the
// installation settings (<intl> and <locale> of installation.xml), and the locale's
// number formatting.
#pragma once

#include "win32/types.h"

using LCID = DWORD;
using LCTYPE = DWORD;

constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

constexpr LCTYPE LOCALE_SDECIMAL = 0x0000000E;
constexpr LCTYPE LOCALE_STHOUSAND = 0x0000000F;
constexpr LCTYPE LOCALE_SGROUPING = 0x00000010;
constexpr LCTYPE LOCALE_IDIGITS = 0x00000011;
constexpr LCTYPE LOCALE_ILZERO = 0x00000012;
constexpr LCTYPE LOCALE_INEGNUMBER = 0x00001010;
constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000;

// Section "intl" (any case) answers from <intl>; a key it lacks, a null section or
// key, and every other section give the default (null: ""). The text is cut to nSize - 1 characters;
// returns the characters stored without the NUL.
DWORD GetProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString, DWORD nSize);
// The leading decimal digits of the value (0 for none or a negative value); the
// default when the key is absent.
UINT GetProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault);

// SDECIMAL ".", STHOUSAND ",", ILZERO "1", SGROUPING "3", INEGNUMBER "1", IDIGITS "2"
// unless <locale> says otherwise (decimal, thousands, leadingZero, grouping,
// negativeOrder, digits). Returns the characters with the NUL; cchData 0 asks for
// that size. Unknown LCType: 0 with ERROR_INVALID_FLAGS; too small a buffer: 0 with
// ERROR_INSUFFICIENT_BUFFER.
int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);

struct NUMBERFMTA
{
    UINT NumDigits;
    UINT LeadingZero;
    // 0: none; 3: groups of 3; 32: 3, then groups of 2; a trailing 0 (30, 320) stops
    // the repetition of the last group.
    UINT Grouping;
    LPSTR lpDecimalSep;
    LPSTR lpThousandSep;
    // 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-", 4 "1.1 -".
    UINT NegativeOrder;
};

// lpValue must be "[-]digits[.digits]" (else 0, ERROR_INVALID_PARAMETER); it is rounded
// half away from zero to NumDigits, grouped and given the leading zero and the
// negative order of the format (null: the locale's). Returns the characters with the
// NUL; cchNumber 0 asks for that size; too small a buffer: 0 with
// ERROR_INSUFFICIENT_BUFFER.
int GetNumberFormatA(LCID Locale, DWORD dwFlags, LPCSTR lpValue, const NUMBERFMTA* lpFormat, LPSTR lpNumberStr,
                     int cchNumber);
