/*
 * Publishes running objects under names and hands interface pointers around by cookie, through two
 * tables that live as long as the process. MkParseDisplayName turns text into a NameMoniker;
 * binding it looks the name up in the running object table and queries the object found there for
 * the requested interface. The interface table works apart from names: a pointer is registered,
 * fetched by its cookie and revoked. Each table owns one reference per entry and guards its
 * entries with its own mutex, and callers get references of their own. An object must be
 * registered before a bind can find it.
 */
#include "com/rot.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "com/taskmem.h"

namespace ComPlatform
{

namespace
{

class BindContext : public Object<IBindCtx>
{
};

class NameMoniker : public Object<IMoniker>
{
public:
    explicit NameMoniker(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override;

    HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = static_cast<LPOLESTR>(CoTaskMemAlloc(name_.size() + 1));
        if (*out == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(*out, name_.c_str(), name_.size() + 1);
        return S_OK;
    }

    HRESULT IsEqual(IMoniker* other) override;

private:
    std::string name_;
};

// Monikers of other kinds are not made here; a name is what identifies one.
bool NameOf(IMoniker* moniker, std::string& name)
{
    if (moniker == nullptr) {
        return false;
    }
    LPOLESTR text = nullptr;
    // Asking through the interface lets other IMoniker classes serve as well as NameMoniker. The
    // text then belongs to this function, which frees it once copied.
    if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &text)) || text == nullptr) {
        return false;
    }
    name = text;
    CoTaskMemFree(text);
    return true;
}

class RunningObjectTable : public Object<IRunningObjectTable>
{
public:
    HRESULT Register(DWORD, IUnknown* object, IMoniker* moniker, DWORD* cookie) override
    {
        std::string name;
        // The name is fetched before the lock is taken, so a moniker's code does not run while the
        // table is held.
        if (object == nullptr || cookie == nullptr || !NameOf(moniker, name)) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(lock_);
        // A name already present is reported but still added: in a new table, two registrations of
        // "a" get cookies 1 and 2, and the second returns MK_S_MONIKERALREADYREGISTERED. That is a
        // success code, so the caller has a cookie to revoke.
        bool known = false;
        for (const auto& [c, entry] : entries_) {
            known = known || entry.name == name;
        }
        // The table's own reference, given back in Revoke.
        object->AddRef();
        *cookie = next_++;
        entries_.emplace(*cookie, Entry{name, object});
        return known ? MK_S_MONIKERALREADYREGISTERED : S_OK;
    }

    HRESULT Revoke(DWORD cookie) override
    {
        IUnknown* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto it = entries_.find(cookie);
            if (it == entries_.end()) {
                return E_INVALIDARG;
            }
            object = it->second.object;
            entries_.erase(it);
        }
        // Released after the lock is dropped: this may be the last reference, and a destructor
        // that calls back into the table would deadlock on the non-recursive mutex.
        object->Release();
        return S_OK;
    }

    // Runs a full lookup and drops the reference it yields. Every lookup failure, a null moniker
    // included, comes back as S_FALSE.
    HRESULT IsRunning(IMoniker* moniker) override
    {
        IUnknown* object = nullptr;
        const HRESULT hr = GetObject(moniker, &object);
        if (FAILED(hr)) {
            return S_FALSE;
        }
        object->Release();
        return S_OK;
    }

    HRESULT GetObject(IMoniker* moniker, IUnknown** out) override
    {
        std::string name;
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (!NameOf(moniker, name)) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [c, entry] : entries_) {
            if (entry.name == name) {
                // AddRef happens under the lock, so a concurrent Revoke cannot release the last
                // reference first. With duplicate names the lowest cookie wins; once it is
                // revoked, the next registration is found.
                entry.object->AddRef();
                *out = entry.object;
                return S_OK;
            }
        }
        return MK_E_UNAVAILABLE;
    }

private:
    struct Entry
    {
        std::string name;
        IUnknown* object;
    };

    std::mutex lock_;
    std::map<DWORD, Entry> entries_; // cookie order is registration order
    DWORD next_ = 1;
};

// One table for the process, built on first use. The reference taken here is never released, so
// callers releasing theirs cannot destroy it.
RunningObjectTable* TheTable()
{
    static RunningObjectTable* table = [] {
        auto* t = new RunningObjectTable();
        t->AddRef();
        return t;
    }();
    return table;
}

HRESULT NameMoniker::BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IUnknown* object = nullptr;
    const HRESULT hr = TheTable()->GetObject(this, &object);
    if (FAILED(hr)) {
        return hr;
    }
    // QueryInterface takes its own reference for the caller, so the one from GetObject is dropped
    // whether or not the interface exists.
    const HRESULT qi = object->QueryInterface(riid, ppv);
    object->Release();
    return qi;
}

HRESULT NameMoniker::IsEqual(IMoniker* other)
{
    std::string name;
    // A moniker that gives no name compares as different, not as an error.
    return NameOf(other, name) && name == name_ ? S_OK : S_FALSE;
}

class GlobalInterfaceTable : public Object<IGlobalInterfaceTable>
{
public:
    HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) override
    {
        if (object == nullptr || cookie == nullptr) {
            return E_INVALIDARG;
        }
        void* p = nullptr;
        // The pointer stored is the one for riid, and its reference passes to the table until the
        // cookie is revoked.
        const HRESULT hr = object->QueryInterface(riid, &p);
        if (FAILED(hr)) {
            return hr;
        }
        std::lock_guard<std::mutex> guard(lock_);
        *cookie = next_++;
        entries_.emplace(*cookie, static_cast<IUnknown*>(p));
        return S_OK;
    }

    HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override
    {
        IUnknown* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto it = entries_.find(cookie);
            if (it == entries_.end()) {
                return E_INVALIDARG;
            }
            object = it->second;
            entries_.erase(it);
        }
        object->Release();
        return S_OK;
    }

    HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        IUnknown* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto it = entries_.find(cookie);
            if (it == entries_.end()) {
                return E_INVALIDARG;
            }
            object = it->second;
            // This temporary reference keeps the object alive if another thread revokes the cookie
            // before QueryInterface runs, which happens outside the lock.
            object->AddRef();
        }
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }

private:
    std::mutex lock_;
    std::map<DWORD, IUnknown*> entries_;
    DWORD next_ = 1;
};

} // namespace

HRESULT CreateGlobalInterfaceTable(REFIID riid, void** ppv)
{
    static GlobalInterfaceTable* table = [] {
        auto* t = new GlobalInterfaceTable();
        t->AddRef();
        return t;
    }();
    return table->QueryInterface(riid, ppv);
}

} // namespace ComPlatform

HRESULT CreateBindCtx(DWORD, LPBC* ppbc)
{
    if (ppbc == nullptr) {
        return E_POINTER;
    }
    auto* bc = new ComPlatform::BindContext();
    bc->AddRef();
    *ppbc = bc;
    return S_OK;
}

HRESULT MkParseDisplayName(LPBC, LPCOLESTR szUserName, ULONG* pchEaten, LPMONIKER* ppmk)
{
    if (ppmk == nullptr) {
        return E_POINTER;
    }
    *ppmk = nullptr;
    if (szUserName == nullptr || *szUserName == '\0') {
        return MK_E_SYNTAX;
    }
    auto* moniker = new ComPlatform::NameMoniker(szUserName);
    moniker->AddRef();
    *ppmk = moniker;
    // The whole string counts as the name, so "abc" reports 3 characters eaten.
    if (pchEaten != nullptr) {
        *pchEaten = static_cast<ULONG>(std::strlen(szUserName));
    }
    return S_OK;
}

HRESULT GetRunningObjectTable(DWORD, LPRUNNINGOBJECTTABLE* pprot)
{
    if (pprot == nullptr) {
        return E_POINTER;
    }
    return ComPlatform::TheTable()->QueryInterface(IRunningObjectTable::kIID, reinterpret_cast<void**>(pprot));
}
