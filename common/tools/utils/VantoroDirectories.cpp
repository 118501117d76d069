/*
 * Each getter passes Lookup a cache slot and a small function that asks the directory component
 * for one folder. Lookup answers from the slot when it is filled; otherwise it creates the
 * component under the lock, asks it, and publishes the text. COM errors on that path leave as
 * MissingConfigInfo and fill no slot, so a later call tries again.
 */
#include "tools/utils/VantoroDirectories.h"

#include <suite.h>

namespace
{

// The kinds' places among the component's folders.
constexpr int kProgramKind = 0;
constexpr int kTreesKind = 1;
constexpr int kDebugKind = 3;
constexpr int kServerRootKind = 17;

QOString Text(const _bstr_t& text)
{
    return QOString(static_cast<const char*>(text), text.length());
}

} // namespace

VantoroDirectories::MissingConfigInfo::MissingConfigInfo(const QOString& comErrorText)
    : QOXmsg(QOString("Missing Configuration Information: ") + comErrorText)
{
}

VantoroDirectories::MissingConfigInfo::~MissingConfigInfo() = default;

VantoroDirectories& VantoroDirectories::Instance()
{
    // Never destroyed: threads may still ask while the process ends.
    static VantoroDirectories* const instance = new VantoroDirectories();
    return *instance;
}

QOString VantoroDirectories::Lookup(int kind, const std::function<QOString(IDirectories&)>& ask)
{
    Cached& cached = cached_[kind];
    if (cached.ready.load(std::memory_order_acquire)) {
        return cached.text;
    }
    CriticalSectionDR::Acquire guard(lock_);
    // Another thread may have filled the slot while this one waited for the lock. Relaxed order is
    // enough here, since the lock already orders this read after that thread's writes.
    if (cached.ready.load(std::memory_order_relaxed)) {
        return cached.text;
    }
    QOString text;
    try {
        IUnknownPtr unknown;
        HRESULT hr = unknown.CreateInstance(CLSID_Directories, nullptr, CLSCTX_ALL);
        if (FAILED(hr)) {
            throw _com_error(hr);
        }
        hr = OleRun(unknown);
        if (FAILED(hr)) {
            throw _com_error(hr);
        }
        IDirectoriesPtr directories;
        directories.QueryFrom(unknown);
        if (!directories) {
            // The result of QueryFrom is not kept, so a component without the interface is
            // recognised by the null pointer and reported as E_POINTER.
            throw _com_error(E_POINTER);
        }
        text = ask(*directories);
    } catch (const _com_error& e) {
        throw MissingConfigInfo(ComErrorText(e));
    }
    // An empty answer is asked again next time.
    if (!text.IsEmpty()) {
        cached.text = text;
        // The flag is stored after the text, with release order, so a reader that sees it true
        // through the acquire load above also sees the finished text.
        cached.ready.store(true, std::memory_order_release);
    }
    return text;
}

QOString VantoroDirectories::GetDirectoryA()
{
    return Lookup(kProgramKind, [](IDirectories& d) { return Text(d.GetProgramDirectory()); });
}

QOString VantoroDirectories::GetDirectoryB()
{
    return Lookup(kTreesKind, [](IDirectories& d) { return Text(d.GetTreesDirectory(0)); });
}

QOString VantoroDirectories::GetDirectoryC()
{
    return Lookup(kDebugKind, [](IDirectories& d) { return Text(d.GetDebugDirectory(-1)); });
}

QOString VantoroDirectories::GetDirectoryD()
{
    return Lookup(kServerRootKind, [](IDirectories& d) { return Text(d.GetServerRootDirectory(-1)); });
}

QOString VantoroDirectories::GetServerDirectory()
{
    return GetDirectoryD() + "/recordpump";
}
