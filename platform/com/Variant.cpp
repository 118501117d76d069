// VARIANT life cycle for the plain types, BSTR, arrays and interface pointers.
#include "com/variant.h"

#include <cstring>

#include "com/safearray.h"
#include "com/unknown.h"

namespace
{

bool IsKnownType(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return true;
    default:
        // An array of some element type passes, such as VT_ARRAY | VT_I4, but not one with a
        // further flag such as VT_BYREF. The element type itself is not checked.
        return (vt & VT_ARRAY) != 0 && (vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0;
    }
}

} // namespace

void VariantInit(VARIANT* pvarg)
{
    if (pvarg != nullptr) {
        std::memset(pvarg, 0, sizeof *pvarg);
        pvarg->vt = VT_EMPTY;
    }
}

// The variant must have been initialised, since its type decides what is freed. On failure it
// keeps its contents: a locked array, for instance, stays in place.
HRESULT VariantClear(VARIANT* pvarg)
{
    if (pvarg == nullptr) {
        return E_INVALIDARG;
    }
    if (!IsKnownType(pvarg->vt)) {
        return DISP_E_BADVARTYPE;
    }
    if (pvarg->vt == VT_BSTR) {
        SysFreeString(pvarg->bstrVal);
    } else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal != nullptr) {
        pvarg->punkVal->Release();
    } else if ((pvarg->vt & VT_ARRAY) != 0 && pvarg->parray != nullptr) {
        const HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) {
            return hr;
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc)
{
    if (pvargDest == nullptr || pvargSrc == nullptr) {
        return E_INVALIDARG;
    }
    // Clearing the destination would otherwise destroy the source.
    if (pvargDest == pvargSrc) {
        return S_OK;
    }
    // Checked before the clear, so a source of unsupported type leaves the destination as it was.
    if (!IsKnownType(pvargSrc->vt)) {
        return DISP_E_BADVARTYPE;
    }
    const HRESULT cleared = VariantClear(pvargDest);
    if (FAILED(cleared)) {
        return cleared;
    }
    if (pvargSrc->vt == VT_BSTR && pvargSrc->bstrVal != nullptr) {
        // The destination has been cleared by now, so running out of memory leaves it VT_EMPTY,
        // not half copied.
        BSTR copy = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        *pvargDest = *pvargSrc;
        // The assignment brought over the source's pointer; replacing it keeps two variants from
        // freeing one string.
        pvargDest->bstrVal = copy;
        return S_OK;
    }
    if ((pvargSrc->vt & VT_ARRAY) != 0 && pvargSrc->parray != nullptr) {
        SAFEARRAY* copy = nullptr;
        const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy);
        if (FAILED(hr)) {
            return hr;
        }
        *pvargDest = *pvargSrc;
        pvargDest->parray = copy;
        return S_OK;
    }
    *pvargDest = *pvargSrc;
    if ((pvargSrc->vt == VT_UNKNOWN || pvargSrc->vt == VT_DISPATCH) && pvargSrc->punkVal != nullptr) {
        // Both variants now hold the object, and clearing each one releases it once.
        pvargDest->punkVal->AddRef();
    }
    return S_OK;
}
