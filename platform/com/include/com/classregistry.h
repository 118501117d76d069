// The class registry: factories registered under a class id and a ProgID, found by
// CLSIDFromProgID and called by CoCreateInstance. Registrations are process-wide;
// each has a cookie to revoke it by.
#pragma once

#include <functional>
#include <string>

#include "com/guid.h"

struct IUnknown;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

// "{...}" is read as a class id; otherwise the ProgID's registration (compared
// without case) answers. Unknown: CO_E_CLASSSTRING.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// The context is ignored. Unregistered: REGDB_E_CLASSNOTREG; an interface the new
// object lacks: E_NOINTERFACE with *ppv null.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// Objects here run as soon as they exist.
HRESULT OleRun(IUnknown* pUnknown);

namespace ComPlatform
{

// Makes a new object and answers the interface asked for (S_OK, or a failure with
// *ppv null).
using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// A later registration of the same class id or ProgID is found first until revoked.
// An empty ProgID registers the class id only. Returns the cookie (never 0).
DWORD RegisterClass(REFCLSID clsid, const std::string& progId, ClassFactory factory);

// The built-in classes (the stand-ins' own, present as on any Windows machine): each
// stand-in adds its registrar before main; CoInitializeEx, or else the first
// CLSIDFromProgID or CoCreateInstance, runs each once.
void AddBuiltInClasses(void (*registrar)());
void RegisterBuiltInClasses();
// E_INVALIDARG for a cookie that is not registered.
HRESULT RevokeClass(DWORD cookie);

// A factory for an implementation class T (derived from ComPlatform::Object).
template <class T>
ClassFactory FactoryOf()
{
    return [](REFIID riid, void** ppv) -> HRESULT {
        T* object = new T();
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    };
}

} // namespace ComPlatform
