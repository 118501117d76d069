// The running-object table with monikers and bind contexts, and the global interface
// table. Both are process-wide: objects registered, looked up and revoked by cookie.
#pragma once

#include "com/unknown.h"

constexpr HRESULT MK_S_MONIKERALREADYREGISTERED = static_cast<HRESULT>(0x000401E7);
constexpr HRESULT MK_E_NOOBJECT = static_cast<HRESULT>(0x800401E5u);
constexpr HRESULT MK_E_SYNTAX = static_cast<HRESULT>(0x800401E4u);

constexpr DWORD ROTFLAGS_REGISTRATIONKEEPSALIVE = 0x1;
constexpr DWORD ROTFLAGS_ALLOWANYCLIENT = 0x2;

struct IBindCtx : IUnknown
{
    static constexpr IID kIID = {0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
};
using LPBC = IBindCtx*;

// A moniker names an object by its display name; here every moniker is a name.
struct IMoniker : IUnknown
{
    static constexpr IID kIID = {0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    // The object registered under this name in the running-object table; MK_E_UNAVAILABLE
    // when none is.
    virtual HRESULT BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) = 0;
    // *ppszDisplayName is allocated with CoTaskMemAlloc.
    virtual HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
    // S_OK when both name the same object, else S_FALSE.
    virtual HRESULT IsEqual(IMoniker* pmkOtherMoniker) = 0;
};
using LPMONIKER = IMoniker*;

struct IRunningObjectTable : IUnknown
{
    static constexpr IID kIID = {0x00000010, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    // A name registered before still gets its own cookie, with MK_S_MONIKERALREADYREGISTERED.
    virtual HRESULT Register(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) = 0;
    // E_INVALIDARG for a cookie that is not registered.
    virtual HRESULT Revoke(DWORD dwRegister) = 0;
    // S_OK when an object runs under the name, else S_FALSE.
    virtual HRESULT IsRunning(IMoniker* pmkObjectName) = 0;
    // The earliest registration of the name; MK_E_UNAVAILABLE when there is none.
    virtual HRESULT GetObject(IMoniker* pmkObjectName, IUnknown** ppunkObject) = 0;
};
using LPRUNNINGOBJECTTABLE = IRunningObjectTable*;

HRESULT CreateBindCtx(DWORD reserved, LPBC* ppbc);
// Every display name parses, whole, into a moniker of that name.
HRESULT MkParseDisplayName(LPBC pbc, LPCOLESTR szUserName, ULONG* pchEaten, LPMONIKER* ppmk);
HRESULT GetRunningObjectTable(DWORD reserved, LPRUNNINGOBJECTTABLE* pprot);

struct IGlobalInterfaceTable : IUnknown
{
    static constexpr IID kIID = {0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    // Holds a reference to the object's riid interface until revoked.
    virtual HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    // E_INVALIDARG for an unknown cookie.
    virtual HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};

// Created through CoCreateInstance; every instance shares the process's one table.
constexpr CLSID CLSID_StdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IGlobalInterfaceTable = IGlobalInterfaceTable::kIID;
