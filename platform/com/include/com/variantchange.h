// VariantChangeType among the VARIANT types of this layer.
#pragma once

#include "com/variant.h"

constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Converts pvarSrc to vt into pvargDest (which may be pvarSrc itself):
// - numbers convert with a range check (DISP_E_OVERFLOW), reals to integers rounding
//   half to even; VT_BOOL is -1 or 0 and any non-zero number is true;
// - texts read and write numbers in the C locale; a VT_R4 becomes text with up to 7
//   significant digits, a VT_R8 the shortest text that reads back to the same double; a text that is no number gives
//   DISP_E_TYPEMISMATCH;
// - VT_EMPTY becomes 0, "" or false; VT_NULL stays VT_NULL and becomes nothing else
//   (DISP_E_TYPEMISMATCH);
// - dates are days since 1899-12-30 and convert as VT_R8 does, and to and from the text
//   "YYYY-MM-DD HH:MM:SS";
// - VT_UNKNOWN and VT_DISPATCH convert into each other through QueryInterface.
// On failure the destination is left as it was.
HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);
