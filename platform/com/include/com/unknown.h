// IUnknown and IDispatch, the counted interface pointer _com_ptr_t, and a base that
// gives an implementation its reference count and QueryInterface.
#pragma once

#include <atomic>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "com/comerror.h"
#include "com/guid.h"

struct IUnknown
{
    static constexpr IID kIID = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Late binding is not stood in for: automation objects are called through their
// C++ interfaces, so IDispatch only marks them.
struct IDispatch : IUnknown
{
    static constexpr IID kIID = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
};
using LPDISPATCH = IDispatch*;

constexpr IID IID_IUnknown = IUnknown::kIID;
constexpr IID IID_IDispatch = IDispatch::kIID;

// The interface identity of an interface type: its kIID.
template <class T>
constexpr const IID& IidOf()
{
    return T::kIID;
}

namespace ComPlatform
{

// Reference count and QueryInterface for an object implementing the interfaces
// given (each derived from IUnknown); the object deletes itself at count 0.
// QueryInterface answers IUnknown, IDispatch when an interface derives from it, and
// each listed interface.
template <class... Interfaces>
class Object : public Interfaces...
{
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = Find(riid);
        if (*ppv == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    Object() = default;
    virtual ~Object() = default;

    // Further interfaces of a derived class; nullptr when it has none for riid.
    virtual void* FindMore(REFIID) { return nullptr; }

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

    void* Find(REFIID riid)
    {
        if (riid == IID_IUnknown) {
            return static_cast<IUnknown*>(static_cast<First*>(this));
        }
        void* found = nullptr;
        ((found == nullptr &&
                  (riid == Interfaces::kIID || (std::is_base_of_v<IDispatch, Interfaces> && riid == IID_IDispatch))
              ? (void)(found = static_cast<Interfaces*>(this))
              : (void)0),
         ...);
        return found != nullptr ? found : FindMore(riid);
    }

    std::atomic<ULONG> refs_{0};
};

} // namespace ComPlatform

// A counted interface pointer: AddRef on copy, Release on reset. Built from a
// pointer to another interface it asks for its own and holds nullptr when the object
// has none. operator-> on nullptr raises _com_error E_POINTER.
template <class T>
class _com_ptr_t
{
public:
    using Interface = T;

    _com_ptr_t() noexcept = default;
    _com_ptr_t(std::nullptr_t) noexcept {}
    _com_ptr_t(T* p, bool addRef = true) noexcept : p_(p)
    {
        if (p_ != nullptr && addRef) {
            p_->AddRef();
        }
    }
    _com_ptr_t(const _com_ptr_t& other) noexcept : _com_ptr_t(other.p_) {}
    _com_ptr_t(_com_ptr_t&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U, std::enable_if_t<!std::is_same_v<U, T>, int> = 0>
    _com_ptr_t(const _com_ptr_t<U>& other) noexcept
    {
        QueryFrom(other.GetInterfacePtr());
    }
    // CoCreateInstance by class id, or by ProgID (or "{...}" class id text).
    explicit _com_ptr_t(REFCLSID clsid) { CreateInstance(clsid); }
    explicit _com_ptr_t(const char* progId) { CreateInstance(progId); }
    ~_com_ptr_t() { Release(); }

    _com_ptr_t& operator=(const _com_ptr_t& other) noexcept
    {
        if (this != std::addressof(other)) {
            _com_ptr_t copy(other);
            std::swap(p_, copy.p_);
        }
        return *this;
    }
    _com_ptr_t& operator=(_com_ptr_t&& other) noexcept
    {
        if (this != std::addressof(other)) {
            Release();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    _com_ptr_t& operator=(T* p) noexcept
    {
        _com_ptr_t copy(p);
        std::swap(p_, copy.p_);
        return *this;
    }
    _com_ptr_t& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }

    HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = 0x17);
    HRESULT CreateInstance(const char* progId, IUnknown* outer = nullptr, DWORD context = 0x17);

    // Queries p for this interface; an unknown interface leaves nullptr.
    HRESULT QueryFrom(IUnknown* p) noexcept
    {
        Release();
        if (p == nullptr) {
            return E_POINTER;
        }
        void* out = nullptr;
        const HRESULT hr = p->QueryInterface(IidOf<T>(), &out);
        p_ = SUCCEEDED(hr) ? static_cast<T*>(out) : nullptr;
        return hr;
    }
    template <class U>
    HRESULT QueryInterface(REFIID riid, U** out) const noexcept
    {
        if (p_ == nullptr) {
            return E_POINTER;
        }
        return p_->QueryInterface(riid, reinterpret_cast<void**>(out));
    }

    void Attach(T* p) noexcept
    {
        Release();
        p_ = p;
    }
    T* Detach() noexcept { return std::exchange(p_, nullptr); }
    void Release() noexcept
    {
        if (T* p = std::exchange(p_, nullptr)) {
            p->Release();
        }
    }
    T* GetInterfacePtr() const noexcept { return p_; }
    // For out parameters: releases what is held.
    T** operator&() noexcept
    {
        Release();
        return &p_;
    }

    T* operator->() const
    {
        if (p_ == nullptr) {
            throw _com_error(E_POINTER);
        }
        return p_;
    }
    T& operator*() const { return *operator->(); }
    operator T*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator!() const noexcept { return p_ == nullptr; }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

private:
    T* p_ = nullptr;
};

using IUnknownPtr = _com_ptr_t<IUnknown>;
using IDispatchPtr = _com_ptr_t<IDispatch>;

#include "com/classregistry.h"

template <class T>
HRESULT _com_ptr_t<T>::CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context)
{
    Release();
    void* out = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, outer, context, IidOf<T>(), &out);
    p_ = SUCCEEDED(hr) ? static_cast<T*>(out) : nullptr;
    return hr;
}

template <class T>
HRESULT _com_ptr_t<T>::CreateInstance(const char* progId, IUnknown* outer, DWORD context)
{
    Release();
    CLSID clsid{};
    const HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) {
        return hr;
    }
    return CreateInstance(clsid, outer, context);
}
