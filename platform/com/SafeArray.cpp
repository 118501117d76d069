// One-dimensional SAFEARRAYs. The element type sits in a header just before the
// array, so that SafeArrayGetVartype can answer for arrays made here.
#include "com/safearray.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "com/unknown.h"

namespace
{

// The allocation behind each array made here. Callers hold only the address of the array member,
// so functions that read vt need a pointer that came from SafeArrayCreate; for another SAFEARRAY
// they would read the memory in front of it.
struct Block
{
    VARTYPE vt;
    SAFEARRAY array;
};

// Steps back from the array member to the start of the allocation, which is also the address
// std::free needs. psa must not be null.
Block* BlockOf(SAFEARRAY* psa)
{
    return reinterpret_cast<Block*>(reinterpret_cast<char*>(psa) - offsetof(Block, array));
}

// Zero marks a type that cannot be an element, and SafeArrayCreate refuses it. VT_UI4 is one such,
// though a VARIANT can hold it.
ULONG ElementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_R4:
        return 4;
    case VT_I8:
    case VT_R8:
    case VT_DATE:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

USHORT FeaturesOf(VARTYPE vt)
{
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN:
        return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH:
        return FADF_DISPATCH | FADF_HAVEVARTYPE;
    case VT_VARIANT:
        return FADF_VARIANT | FADF_HAVEVARTYPE;
    default:
        return FADF_HAVEVARTYPE;
    }
}

void* ElementAt(SAFEARRAY* psa, ULONG offset)
{
    // Widened before multiplying, so the byte offset does not wrap at 32 bits where size_t is
    // wider: element 600000000 of 8 bytes lies at 4800000000.
    return static_cast<char*>(psa->pvData) + size_t{offset} * psa->cbElements;
}

// The element's offset from the lower bound; false outside the bounds.
bool OffsetOf(SAFEARRAY* psa, const LONG* index, ULONG& offset)
{
    if (index == nullptr) {
        return false;
    }
    // Computed in 64 bits because the difference of two LONGs can overflow one. With lower bound
    // -2 and 5 elements, index 0 gives offset 2, while index 3 gives 5 and is refused. An empty
    // array refuses every index.
    const int64_t at = int64_t{*index} - psa->rgsabound[0].lLbound;
    if (at < 0 || at >= int64_t{psa->rgsabound[0].cElements}) {
        return false;
    }
    offset = static_cast<ULONG>(at);
    return true;
}

// String and interface slots are left null, so freeing them again does no harm. Plain values own
// nothing and stay as they are.
void FreeElement(VARTYPE vt, void* element)
{
    switch (vt) {
    case VT_BSTR:
        SysFreeString(*static_cast<BSTR*>(element));
        *static_cast<BSTR*>(element) = nullptr;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (IUnknown* p = *static_cast<IUnknown**>(element)) {
            p->Release();
        }
        *static_cast<IUnknown**>(element) = nullptr;
        break;
    case VT_VARIANT:
        VariantClear(static_cast<VARIANT*>(element));
        break;
    default:
        break;
    }
}

// Copies one element into zeroed or freed storage.
HRESULT CopyElement(VARTYPE vt, void* to, const void* from, ULONG size)
{
    // The destination is overwritten without releasing its old contents. Strings are duplicated
    // and interfaces gain a reference, so source and copy can be released independently.
    switch (vt) {
    case VT_BSTR: {
        const BSTR source = *static_cast<const BSTR*>(from);
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = SysAllocStringLen(source, SysStringLen(source));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        *static_cast<BSTR*>(to) = copy;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* p = *static_cast<IUnknown* const*>(from);
        if (p != nullptr) {
            p->AddRef();
        }
        *static_cast<IUnknown**>(to) = p;
        return S_OK;
    }
    case VT_VARIANT:
        VariantInit(static_cast<VARIANT*>(to));
        return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    default:
        std::memcpy(to, from, size);
        return S_OK;
    }
}

} // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound)
{
    const ULONG size = ElementSize(vt);
    if (cDims != 1 || rgsabound == nullptr || size == 0) {
        return nullptr;
    }
    auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (block == nullptr) {
        return nullptr;
    }
    const ULONG count = rgsabound[0].cElements;
    // An empty array still gets a block, so null here means failure alone; std::calloc may return
    // null for zero items. Zero filling makes string and interface slots null, which FreeElement
    // accepts even if nothing was ever stored.
    void* data = std::calloc(count == 0 ? 1 : count, size);
    if (data == nullptr) {
        std::free(block);
        return nullptr;
    }
    block->vt = vt;
    SAFEARRAY* psa = &block->array;
    psa->cDims = 1;
    psa->fFeatures = FeaturesOf(vt);
    psa->cbElements = size;
    psa->cLocks = 0;
    psa->pvData = data;
    psa->rgsabound[0] = rgsabound[0];
    if (vt == VT_VARIANT) {
        for (ULONG i = 0; i < count; ++i) {
            VariantInit(static_cast<VARIANT*>(ElementAt(psa, i)));
        }
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (psa == nullptr) {
        return S_OK;
    }
    // A locked array stays whole, since someone may still hold the pointer from
    // SafeArrayAccessData.
    if (psa->cLocks > 0) {
        return DISP_E_ARRAYISLOCKED;
    }
    Block* block = BlockOf(psa);
    // Elements go first, while pvData still holds their pointers and the block still holds their
    // type.
    for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
        FreeElement(block->vt, ElementAt(psa, i));
    }
    std::free(psa->pvData);
    std::free(block);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa)
{
    return psa != nullptr ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa)
{
    return psa != nullptr ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt)
{
    if (psa == nullptr || pvt == nullptr) {
        return E_INVALIDARG;
    }
    *pvt = BlockOf(psa)->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound)
{
    if (psa == nullptr || plLbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim != 1) {
        return DISP_E_BADINDEX;
    }
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

// The upper bound is inclusive and worked out in 64 bits: lower bound 1 with 3 elements gives 3,
// and an empty array with lower bound 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound)
{
    if (psa == nullptr || plUbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim != 1) {
        return DISP_E_BADINDEX;
    }
    *plUbound = static_cast<LONG>(int64_t{psa->rgsabound[0].lLbound} + psa->rgsabound[0].cElements - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa)
{
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    ++psa->cLocks;
    return S_OK;
}

// Locks nest, so the array can be destroyed only after as many unlocks as locks. One unlock too
// many is an error and leaves the count at zero.
HRESULT SafeArrayUnlock(SAFEARRAY* psa)
{
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    if (psa->cLocks == 0) {
        return E_UNEXPECTED;
    }
    --psa->cLocks;
    return S_OK;
}

// Hands out the raw element storage and takes a lock, which SafeArrayUnaccessData must give back
// before the array can be destroyed.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData)
{
    if (psa == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa)
{
    return SafeArrayUnlock(psa);
}

// The caller owns what it receives: a new string or an added interface reference. Except for
// variants, pv is treated as raw storage, so an old string or pointer in it is not freed. A
// variant must be initialised beforehand, because VariantCopy clears it.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    if (psa == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    ULONG offset = 0;
    if (!OffsetOf(psa, rgIndices, offset)) {
        return DISP_E_BADINDEX;
    }
    const VARTYPE vt = BlockOf(psa)->vt;
    if (vt == VT_VARIANT) {
        // The caller's variant is replaced, as VariantCopy does.
        return VariantCopy(static_cast<VARIANT*>(pv), static_cast<const VARIANT*>(ElementAt(psa, offset)));
    }
    return CopyElement(vt, pv, ElementAt(psa, offset), psa->cbElements);
}

// What pv means depends on the element type: strings and interfaces are passed directly and may be
// null, other types are passed by address and may not.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    ULONG offset = 0;
    if (!OffsetOf(psa, rgIndices, offset)) {
        return DISP_E_BADINDEX;
    }
    const VARTYPE vt = BlockOf(psa)->vt;
    void* element = ElementAt(psa, offset);
    if (vt == VT_BSTR) {
        // pv is the BSTR itself.
        const BSTR source = static_cast<BSTR>(pv);
        BSTR copy = nullptr;
        if (source != nullptr) {
            // Copied before the old string is freed, so a failed allocation keeps the element, and
            // storing an element's own string works.
            copy = SysAllocStringLen(source, SysStringLen(source));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        SysFreeString(*static_cast<BSTR*>(element));
        *static_cast<BSTR*>(element) = copy;
        return S_OK;
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        // pv is the interface pointer itself.
        auto* p = static_cast<IUnknown*>(pv);
        if (p != nullptr) {
            // AddRef comes before the old pointer is released; if both are the same object, the
            // reverse order could destroy it.
            p->AddRef();
        }
        FreeElement(vt, element);
        *static_cast<IUnknown**>(element) = p;
        return S_OK;
    }
    if (pv == nullptr) {
        return E_INVALIDARG;
    }
    if (vt == VT_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
    }
    std::memcpy(element, pv, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut)
{
    if (ppsaOut == nullptr) {
        return E_INVALIDARG;
    }
    *ppsaOut = nullptr;
    if (psa == nullptr) {
        return S_OK;
    }
    const VARTYPE vt = BlockOf(psa)->vt;
    SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
        void* to = ElementAt(copy, i);
        if (vt == VT_VARIANT) {
            const HRESULT hr = VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(ElementAt(psa, i)));
            if (FAILED(hr)) {
                // Slots not yet reached are still null or empty, so a half-filled copy can be
                // destroyed like a full one.
                SafeArrayDestroy(copy);
                return hr;
            }
            continue;
        }
        const HRESULT hr = CopyElement(vt, to, ElementAt(psa, i), psa->cbElements);
        if (FAILED(hr)) {
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}
