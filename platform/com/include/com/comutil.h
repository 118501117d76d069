// _bstr_t and _variant_t: value wrappers over BSTR and VARIANT. Conversions of a
// _variant_t go through VariantChangeType and raise _com_error when they fail, so a
// NULL read as a number raises DISP_E_TYPEMISMATCH.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "com/safearray.h"
#include "com/unknown.h"
#include "com/variantchange.h"

// A shared, immutable text; copies share one BSTR. A null _bstr_t reads as "".
class _bstr_t
{
public:
    _bstr_t() noexcept = default;
    _bstr_t(const char* text);
    _bstr_t(const std::string& text);
    _bstr_t(std::string_view text);
    // Copies bstr when copy is true, else takes it over.
    _bstr_t(BSTR bstr, bool copy);

    operator const char*() const noexcept;
    // Bytes, embedded NULs included.
    UINT length() const noexcept;
    std::string str() const { return std::string(static_cast<const char*>(*this), length()); }
    // The BSTR held (nullptr when empty); it stays owned by this object.
    BSTR GetBSTR() const noexcept;
    // A new BSTR for the caller to free.
    BSTR copy() const;
    void Attach(BSTR bstr);
    BSTR Detach();

    _bstr_t& operator+=(const _bstr_t& other);
    friend _bstr_t operator+(const _bstr_t& a, const _bstr_t& b);
    friend bool operator==(const _bstr_t& a, const _bstr_t& b) noexcept;
    bool operator!() const noexcept { return length() == 0; }

private:
    struct Holder;
    std::shared_ptr<Holder> data_;
};

// A VARIANT that frees what it holds. A C++ long is 32 bits on the platform the code
// was written for: it becomes VT_I4 when it fits in 32 bits, else VT_I8; long long is
// always VT_I8. Converting to long checks the 32-bit range.
class _variant_t : public VARIANT
{
public:
    _variant_t() noexcept;
    _variant_t(const VARIANT& v);
    _variant_t(const _variant_t& v);
    _variant_t(_variant_t&& v) noexcept;
    // Takes the variant over when copy is false.
    _variant_t(VARIANT& v, bool copy);
    _variant_t(short value, VARTYPE vt = VT_I2);
    _variant_t(int value);
    _variant_t(long value, VARTYPE vt = VT_I4);
    _variant_t(long long value);
    _variant_t(unsigned char value);
    _variant_t(bool value);
    _variant_t(float value);
    // VT_R8, or VT_DATE.
    _variant_t(double value, VARTYPE vt = VT_R8);
    _variant_t(const char* text);
    _variant_t(const std::string& text);
    _variant_t(const _bstr_t& text);
    _variant_t(IUnknown* p, bool addRef = true);
    _variant_t(IDispatch* p, bool addRef = true);
    template <class T>
    _variant_t(const _com_ptr_t<T>& p) : _variant_t(static_cast<IUnknown*>(p.GetInterfacePtr()), true)
    {
        if constexpr (std::is_base_of_v<IDispatch, T>) {
            vt = VT_DISPATCH;
        }
    }
    // A copy of the array: VT_ARRAY with its element type.
    explicit _variant_t(SAFEARRAY* array);
    ~_variant_t();

    _variant_t& operator=(const _variant_t& v);
    _variant_t& operator=(_variant_t&& v) noexcept;
    _variant_t& operator=(const VARIANT& v);

    // Raise _com_error when VariantChangeType fails.
    operator short() const;
    operator int() const;
    operator long() const;
    operator long long() const;
    operator unsigned char() const;
    operator bool() const;
    operator float() const;
    operator double() const;
    operator _bstr_t() const;
    operator IUnknown*() const;
    operator IDispatch*() const;

    // Changes this variant, or sets it to src converted; raises on failure.
    void ChangeType(VARTYPE type, const _variant_t* src = nullptr);
    void Clear();
    void Attach(VARIANT& v);
    VARIANT Detach() noexcept;
    VARIANT& GetVARIANT() noexcept { return *this; }
    VARIANT* GetAddress();

private:
    _variant_t Converted(VARTYPE type) const;
};

extern const _variant_t vtMissing;
