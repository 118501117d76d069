// VARIANT: a tagged 16-byte value, plain data so that arrays of them move bitwise.
// A variant owns its BSTR, its array (VT_ARRAY) and a reference of its interface
// pointer (VT_UNKNOWN, VT_DISPATCH).
#pragma once

#include "com/bstr.h"
#include "com/hresult.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE
{
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    // Flags: a SAFEARRAY of the element type in the low bits.
    VT_ARRAY = 0x2000,
    VT_TYPEMASK = 0x0FFF,
};

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

struct VARIANT
{
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        DATE date;
        BSTR bstrVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

static_assert(sizeof(VARIANT) == 16, "a VARIANT is 16 bytes");

// Makes the variant empty without freeing anything it held.
void VariantInit(VARIANT* pvarg);
// Frees what the variant owns and makes it empty. A null pointer gives E_INVALIDARG,
// a type this layer does not know DISP_E_BADVARTYPE (the variant is left as it was).
HRESULT VariantClear(VARIANT* pvarg);
// Clears the destination, then copies the source into it; a BSTR and an array are
// duplicated, an interface pointer AddRef'd. Copying a variant onto itself does nothing.
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
