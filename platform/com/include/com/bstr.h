// BSTR: a counted text buffer. Here the characters are UTF-8 bytes; the pointer
// addresses the first character, the 32-bit byte count sits just before it and a NUL
// follows the last character. Embedded NULs are kept.
#pragma once

#include "win32/types.h"

using OLECHAR = char;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A copy of a NUL-terminated text; nullptr for a null text or when out of memory.
BSTR SysAllocString(const OLECHAR* psz);
// len bytes copied from pch (zero-filled when pch is null); nullptr when out of memory.
BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);
// Accepts nullptr.
void SysFreeString(BSTR bstrString);
// The byte count; 0 for nullptr.
UINT SysStringLen(BSTR pbstr);
