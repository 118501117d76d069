/*
 * Implements the owning wrappers for BSTR and VARIANT. A _bstr_t shares one reference-counted
 * Holder among its copies, whereas a _variant_t owns its contents alone and copies them through
 * VariantCopy. Attach, Detach and the constructors with a false copy or addRef flag move ownership
 * without copying, and the side that gave it up must not free it. Failed allocations and
 * conversions are thrown as _com_error.
 */
#include "com/comutil.h"

#include <cstring>
#include <new>

// _bstr_t

struct _bstr_t::Holder
{
    BSTR text;
    explicit Holder(BSTR b) : text(b) {}
    ~Holder() { SysFreeString(text); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
};

namespace
{

// Returns a BSTR the caller owns, or throws; it does not return null. A null p with n = 0 gives an
// empty string.
BSTR Allocate(const char* p, size_t n)
{
    if (n > 0xFFFFFFFFu) {
        throw _com_error(E_OUTOFMEMORY);
    }
    BSTR b = SysAllocStringLen(p, static_cast<UINT>(n));
    if (b == nullptr) {
        throw _com_error(E_OUTOFMEMORY);
    }
    return b;
}

} // namespace

_bstr_t::_bstr_t(const char* text)
{
    if (text != nullptr) {
        data_ = std::make_shared<Holder>(Allocate(text, std::strlen(text)));
    }
}

_bstr_t::_bstr_t(const std::string& text) : _bstr_t(std::string_view(text))
{
}

_bstr_t::_bstr_t(std::string_view text) : data_(std::make_shared<Holder>(Allocate(text.data(), text.size())))
{
}

// With copy false the object takes over bstr and will free it. The copy uses the stored length, so
// embedded NULs survive.
_bstr_t::_bstr_t(BSTR bstr, bool copy)
{
    if (bstr == nullptr) {
        return;
    }
    data_ = std::make_shared<Holder>(copy ? Allocate(bstr, SysStringLen(bstr)) : bstr);
}

_bstr_t::operator const char*() const noexcept
{
    // Null text reads as "", so callers can use the result as a C string without a check.
    return data_ && data_->text != nullptr ? data_->text : "";
}

UINT _bstr_t::length() const noexcept
{
    return data_ ? SysStringLen(data_->text) : 0;
}

BSTR _bstr_t::GetBSTR() const noexcept
{
    return data_ ? data_->text : nullptr;
}

BSTR _bstr_t::copy() const
{
    return data_ ? Allocate(data_->text, length()) : nullptr;
}

void _bstr_t::Attach(BSTR bstr)
{
    data_ = bstr != nullptr ? std::make_shared<Holder>(bstr) : nullptr;
}

// The caller must free the result. A sole owner gives up its own BSTR and leaves null in the
// Holder, so the reset below frees nothing.
BSTR _bstr_t::Detach()
{
    if (!data_) {
        return nullptr;
    }
    // Other copies keep their text: they get a copy of their own.
    BSTR mine = data_.use_count() == 1 ? std::exchange(data_->text, nullptr) : copy();
    data_.reset();
    return mine;
}

_bstr_t& _bstr_t::operator+=(const _bstr_t& other)
{
    *this = *this + other;
    return *this;
}

_bstr_t operator+(const _bstr_t& a, const _bstr_t& b)
{
    // Explicit lengths keep text beyond an embedded NUL, which a plain C string append would drop.
    std::string joined(static_cast<const char*>(a), a.length());
    joined.append(static_cast<const char*>(b), b.length());
    return _bstr_t(std::string_view(joined));
}

// Lengths are compared first, so memcmp stays within both texts. A null and an empty string are
// equal, both having length 0.
bool operator==(const _bstr_t& a, const _bstr_t& b) noexcept
{
    return a.length() == b.length() &&
           std::memcmp(static_cast<const char*>(a), static_cast<const char*>(b), a.length()) == 0;
}

// _variant_t

const _variant_t vtMissing;

namespace
{

void Check(HRESULT hr)
{
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
}

} // namespace

_variant_t::_variant_t() noexcept
{
    VariantInit(this);
}

_variant_t::_variant_t(const VARIANT& v)
{
    // VariantCopy clears its destination first, so the type field must be valid before the call.
    VariantInit(this);
    Check(VariantCopy(this, &v));
}

_variant_t::_variant_t(const _variant_t& v) : _variant_t(static_cast<const VARIANT&>(v))
{
}

// Takes the raw contents, then empties the source; otherwise both destructors would release the
// same string, array or object.
_variant_t::_variant_t(_variant_t&& v) noexcept
{
    *static_cast<VARIANT*>(this) = v;
    VariantInit(&v);
}

_variant_t::_variant_t(VARIANT& v, bool copy)
{
    VariantInit(this);
    if (copy) {
        Check(VariantCopy(this, &v));
    } else {
        *static_cast<VARIANT*>(this) = v;
        VariantInit(&v);
    }
}

_variant_t::_variant_t(short value, VARTYPE type)
{
    VariantInit(this);
    if (type == VT_BOOL) {
        vt = VT_BOOL;
        // A nonzero value becomes VARIANT_TRUE, which is -1, so 5 is not stored as 5.
        boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == VT_I2) {
        vt = VT_I2;
        iVal = value;
    } else {
        throw _com_error(E_INVALIDARG);
    }
}

_variant_t::_variant_t(int value)
{
    VariantInit(this);
    vt = VT_I4;
    lVal = value;
}

// VT_I4 is a request, not a promise: 3000000000 does not fit 32 bits and is stored as VT_I8 where
// long has 64 bits.
_variant_t::_variant_t(long value, VARTYPE type)
{
    VariantInit(this);
    if (type != VT_I4 && type != VT_I8 && type != VT_BOOL) {
        throw _com_error(E_INVALIDARG);
    }
    if (type == VT_BOOL) {
        vt = VT_BOOL;
        boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == VT_I4 && value >= INT32_MIN && value <= INT32_MAX) {
        vt = VT_I4;
        lVal = static_cast<LONG>(value);
    } else {
        vt = VT_I8;
        llVal = value;
    }
}

_variant_t::_variant_t(long long value)
{
    VariantInit(this);
    vt = VT_I8;
    llVal = value;
}

_variant_t::_variant_t(unsigned char value)
{
    VariantInit(this);
    vt = VT_UI1;
    bVal = value;
}

_variant_t::_variant_t(bool value)
{
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(float value)
{
    VariantInit(this);
    vt = VT_R4;
    fltVal = value;
}

_variant_t::_variant_t(double value, VARTYPE type)
{
    VariantInit(this);
    if (type != VT_R8 && type != VT_DATE) {
        throw _com_error(E_INVALIDARG);
    }
    vt = type;
    dblVal = value;
}

_variant_t::_variant_t(const char* text)
{
    VariantInit(this);
    // A null pointer makes a VT_BSTR holding null, not an empty variant.
    if (text == nullptr) {
        vt = VT_BSTR;
        bstrVal = nullptr;
        return;
    }
    bstrVal = Allocate(text, std::strlen(text));
    vt = VT_BSTR;
}

_variant_t::_variant_t(const std::string& text)
{
    VariantInit(this);
    bstrVal = Allocate(text.data(), text.size());
    vt = VT_BSTR;
}

_variant_t::_variant_t(const _bstr_t& text)
{
    VariantInit(this);
    bstrVal = Allocate(static_cast<const char*>(text), text.length());
    vt = VT_BSTR;
}

// The variant releases p when cleared. Pass addRef false only to hand over a reference the caller
// already owns.
_variant_t::_variant_t(IUnknown* p, bool addRef)
{
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = p;
    if (p != nullptr && addRef) {
        p->AddRef();
    }
}

_variant_t::_variant_t(IDispatch* p, bool addRef)
{
    VariantInit(this);
    vt = VT_DISPATCH;
    pdispVal = p;
    if (p != nullptr && addRef) {
        p->AddRef();
    }
}

// Stores a copy, so the caller keeps its array. The type combines both parts: a byte array becomes
// VT_ARRAY | VT_UI1.
_variant_t::_variant_t(SAFEARRAY* array)
{
    VariantInit(this);
    VARTYPE element = VT_EMPTY;
    Check(SafeArrayGetVartype(array, &element));
    SAFEARRAY* copy = nullptr;
    Check(SafeArrayCopy(array, &copy));
    vt = static_cast<VARTYPE>(VT_ARRAY | element);
    parray = copy;
}

_variant_t::~_variant_t()
{
    VariantClear(this);
}

_variant_t& _variant_t::operator=(const _variant_t& v)
{
    Check(VariantCopy(this, &v));
    return *this;
}

_variant_t& _variant_t::operator=(_variant_t&& v) noexcept
{
    // Moving onto itself would otherwise clear the contents before they are taken.
    if (this != &v) {
        VariantClear(this);
        *static_cast<VARIANT*>(this) = v;
        VariantInit(&v);
    }
    return *this;
}

_variant_t& _variant_t::operator=(const VARIANT& v)
{
    Check(VariantCopy(this, &v));
    return *this;
}

// Converts into a new variant and leaves this one unchanged. The operators below call it only when
// the stored type differs from the wanted one.
_variant_t _variant_t::Converted(VARTYPE type) const
{
    _variant_t out;
    const HRESULT hr = VariantChangeType(&out, this, 0, type);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return out;
}

_variant_t::operator short() const
{
    return vt == VT_I2 ? iVal : Converted(VT_I2).iVal;
}

_variant_t::operator int() const
{
    return vt == VT_I4 ? lVal : Converted(VT_I4).lVal;
}

_variant_t::operator long() const
{
    // Goes through VT_I4 just like int; values beyond 32 bits need operator long long.
    return vt == VT_I4 ? lVal : Converted(VT_I4).lVal;
}

_variant_t::operator long long() const
{
    return vt == VT_I8 ? llVal : Converted(VT_I8).llVal;
}

_variant_t::operator unsigned char() const
{
    return vt == VT_UI1 ? bVal : Converted(VT_UI1).bVal;
}

_variant_t::operator bool() const
{
    return (vt == VT_BOOL ? boolVal : Converted(VT_BOOL).boolVal) != 0;
}

_variant_t::operator float() const
{
    return vt == VT_R4 ? fltVal : Converted(VT_R4).fltVal;
}

_variant_t::operator double() const
{
    return vt == VT_R8 ? dblVal : Converted(VT_R8).dblVal;
}

_variant_t::operator _bstr_t() const
{
    if (vt == VT_BSTR) {
        return _bstr_t(bstrVal, true);
    }
    _variant_t text = Converted(VT_BSTR);
    // Hands the converted BSTR over without another copy. Setting the field to null stops the
    // temporary from freeing it.
    return _bstr_t(std::exchange(text.bstrVal, nullptr), false);
}

// The caller gets a reference of its own and must release it. Types other than the two interface
// types are refused without trying a conversion.
_variant_t::operator IUnknown*() const
{
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (punkVal != nullptr) {
            punkVal->AddRef();
        }
        return punkVal;
    }
    throw _com_error(DISP_E_TYPEMISMATCH);
}

_variant_t::operator IDispatch*() const
{
    _variant_t d = Converted(VT_DISPATCH);
    // The reference held by d passes to the caller; with null in its place, d's destructor
    // releases nothing.
    return static_cast<IDispatch*>(std::exchange(d.punkVal, nullptr));
}

void _variant_t::ChangeType(VARTYPE type, const _variant_t* src)
{
    // Without a source the variant is converted in place.
    Check(VariantChangeType(this, src != nullptr ? src : this, 0, type));
}

void _variant_t::Clear()
{
    Check(VariantClear(this));
}

void _variant_t::Attach(VARIANT& v)
{
    Check(VariantClear(this));
    *static_cast<VARIANT*>(this) = v;
    VariantInit(&v);
}

VARIANT _variant_t::Detach() noexcept
{
    VARIANT v = *this;
    // Resets without clearing, since the returned VARIANT now owns the contents and the caller
    // must clear it.
    VariantInit(this);
    return v;
}

VARIANT* _variant_t::GetAddress()
{
    // Whoever receives the address may overwrite the fields without releasing them, so old
    // contents must go first.
    Clear();
    return this;
}
