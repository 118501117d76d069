// HRESULT status codes and their tests.
#pragma once

#include "win32/types.h"

using HRESULT = int32_t;

// The sign bit marks failure, so S_FALSE passes here too; code that must tell it from S_OK has to
// compare the value itself.
constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

constexpr DWORD FACILITY_NULL = 0;
constexpr DWORD FACILITY_RPC = 1;
constexpr DWORD FACILITY_DISPATCH = 2;
constexpr DWORD FACILITY_ITF = 4;
constexpr DWORD FACILITY_WIN32 = 7;

// Gives back the Windows code that HRESULT_FROM_WIN32 wrapped, provided it fitted in 16 bits.
constexpr DWORD HRESULT_CODE(HRESULT hr)
{
    return static_cast<DWORD>(hr) & 0xFFFFu;
}
// The cast to unsigned keeps the shift from copying the sign bit down, and the mask drops the
// severity: 0x80070057 gives 0x8007, then 7, FACILITY_WIN32.
constexpr DWORD HRESULT_FACILITY(HRESULT hr)
{
    return (static_cast<DWORD>(hr) >> 16) & 0x1FFFu;
}

// A Windows error code as a facility-WIN32 failure; 0 (and any value already
// negative as an HRESULT) passes through unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code)
{
    // Code 5 becomes 0x80070005. The signed test keeps an HRESULT passed in by mistake from being
    // wrapped twice; bits above the low 16 of a positive code are lost.
    return static_cast<HRESULT>(code) <= 0
               ? static_cast<HRESULT>(code)
               : static_cast<HRESULT>((code & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
// Equals HRESULT_FROM_WIN32(14), as E_INVALIDARG equals HRESULT_FROM_WIN32(87).
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// The 0x8002 prefix puts the DISP_E_ codes in FACILITY_DISPATCH.
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT MK_E_UNAVAILABLE = static_cast<HRESULT>(0x800401E3u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
