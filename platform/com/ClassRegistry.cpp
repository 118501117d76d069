/*
 * Keeps the process's table of classes and creates objects from it. RegisterClass adds a factory
 * under a class id and ProgID, and lookups walk the table from the back, so the newest
 * registration wins until its cookie is revoked. Registrars queued by AddBuiltInClasses run on the
 * first lookup, creation or apartment initialisation after they were added. The queue and the
 * table have separate locks, which lets a registrar call RegisterClass while the queue is locked.
 */
#include "com/classregistry.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "com/rot.h"

namespace ComPlatform
{

namespace
{

struct Registration
{
    DWORD cookie;
    CLSID clsid;
    std::string progId;
    ClassFactory factory;
};

struct Registry
{
    std::mutex lock;
    std::vector<Registration> entries; // newest last
    // Starts at 1, so 0 is not handed out as a cookie unless the counter wraps.
    DWORD nextCookie = 1;
};

Registry& TheRegistry()
{
    // Never deleted, so the table can still be used while static objects are being destroyed.
    static Registry* registry = new Registry();
    return *registry;
}

struct BuiltIn
{
    std::mutex lock;
    std::vector<void (*)()> waiting;
    std::atomic<bool> any{false};
};

BuiltIn& TheBuiltIns()
{
    // Never destroyed: stand-ins add their registrars before main.
    static BuiltIn* builtIn = new BuiltIn();
    return *builtIn;
}

// Compares without regard to ASCII case, whatever the locale. Both texts must end together: "abc"
// against "abcd" leaves the loop at 3, where b still has a character, and fails.
bool SameProgId(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

} // namespace

void AddBuiltInClasses(void (*registrar)())
{
    BuiltIn& b = TheBuiltIns();
    std::lock_guard<std::mutex> guard(b.lock);
    b.waiting.push_back(registrar);
    b.any.store(true, std::memory_order_release);
}

// A registrar must not come back here, nor call AddBuiltInClasses, CLSIDFromProgID or
// CoCreateInstance: the mutex is already held and is not recursive.
void RegisterBuiltInClasses()
{
    BuiltIn& b = TheBuiltIns();
    if (!b.any.load(std::memory_order_acquire)) {
        return;
    }
    // Held while they run: a concurrent first use waits until the classes are there.
    std::lock_guard<std::mutex> guard(b.lock);
    for (void (*registrar)() : b.waiting) {
        registrar();
    }
    b.waiting.clear();
    // Lowered only after the registrars ran; earlier, another thread could skip the lock and miss
    // their classes.
    b.any.store(false, std::memory_order_release);
}

// The process's global interface table (rot side).
HRESULT CreateGlobalInterfaceTable(REFIID riid, void** ppv);

DWORD RegisterClass(REFCLSID clsid, const std::string& progId, ClassFactory factory)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    const DWORD cookie = r.nextCookie++;
    r.entries.push_back({cookie, clsid, progId, std::move(factory)});
    return cookie;
}

HRESULT RevokeClass(DWORD cookie)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (it->cookie == cookie) {
            r.entries.erase(it);
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

} // namespace ComPlatform

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid)
{
    ComPlatform::RegisterBuiltInClasses();
    if (lpszProgID == nullptr || lpclsid == nullptr) {
        return E_INVALIDARG;
    }
    if (lpszProgID[0] == '{') {
        return CLSIDFromString(lpszProgID, lpclsid);
    }
    ComPlatform::Registry& r = ComPlatform::TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
        // Classes registered without a ProgID are passed over, or an empty search text would match
        // them.
        if (!it->progId.empty() && ComPlatform::SameProgId(it->progId, lpszProgID)) {
            *lpclsid = it->clsid;
            return S_OK;
        }
    }
    return CO_E_CLASSSTRING;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* /*pUnkOuter*/, DWORD /*dwClsContext*/, REFIID riid, LPVOID* ppv)
{
    ComPlatform::RegisterBuiltInClasses();
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Answered before the table is searched, so a registration under this class id has no effect
    // here.
    if (rclsid == CLSID_StdGlobalInterfaceTable) {
        return ComPlatform::CreateGlobalInterfaceTable(riid, ppv);
    }
    ComPlatform::ClassFactory factory;
    {
        ComPlatform::Registry& r = ComPlatform::TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
            if (it->clsid == rclsid) {
                // Copied out, since the entry may be revoked once the lock is released.
                factory = it->factory;
                break;
            }
        }
    }
    if (!factory) {
        return REGDB_E_CLASSNOTREG;
    }
    // The factory runs outside the lock: it may create further objects.
    const HRESULT hr = factory(riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

HRESULT OleRun(IUnknown* pUnknown)
{
    return pUnknown == nullptr ? E_INVALIDARG : S_OK;
}
