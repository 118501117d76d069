/*
 * Opens the log-schema component for a data source and shares the opened instance under the
 * data-source name. A lookup finds or makes a holder under the cache lock; making one creates the
 * COM object, connects it and opens the data source, in that order. The cache stores plain
 * pointers, so callers' references alone keep a holder alive and the last release takes its entry
 * out. A holder may be cached while its data source is still closed, and each later use of its
 * interface then tries to open it again.
 */
#include "LogSchema.h"

#include <memory>
#include <mutex>
#include <string>

#include "qodl/QODiagnostic.h"
#include "recordpump/node/DataSource.h"
#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOXmsg.h"

namespace
{

std::mutex g_cacheLock;
QOStringDictionary<LogSchemaReference*> g_cache(11);
bool g_optionMade = false;
// Separate from g_cacheLock because CreateInterop reads the ProgID while a lookup already holds
// that lock, and a std::mutex cannot be locked twice by one thread.
std::mutex g_progIdLock;
std::string g_progId = kLAMInteropProgId;

// Both lookups call this with g_cacheLock held, which is what guards g_optionMade. The flag is set
// only after AddOption returns, so a throw leaves it false.
void MakeAdminOption()
{
    if (g_optionMade) {
        return;
    }
    try {
        KyrSubsystemDiagnostics().AddOption("rh_admin",
                                            std::make_shared<BooleanDiagnosticOption>("log schema administration"));
        g_optionMade = true;
    } catch (const QOXmsg&) {
        // The object subsystem's diagnostics are not made yet: the next lookup tries.
    }
}

} // namespace

QOString QuotedDataSource(const QOString& dataSource)
{
    const QOString masked = MaskedDataSourceText(dataSource);
    return masked.IsEmpty() ? QOString() : " \"" + masked + "\"";
}

void* CreateRunningInstance(const CLSID& clsid, const IID& iid)
{
    IUnknown* unknown = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // Takes over the reference from CoCreateInstance without adding one, so it is released on
    // every way out, including the throws below.
    _com_ptr_t<IUnknown> object(unknown, false);
    hr = OleRun(unknown);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    void* result = nullptr;
    hr = unknown->QueryInterface(iid, &result);
    if (hr == E_NOINTERFACE) {
        return nullptr;
    }
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return result;
}

LogSchema::LogSchema(const QOString& dataSource, bool openLater) : dataSource_(dataSource)
{
    interop_ = CreateInterop();
    if (!interop_) {
        throw _com_error(E_POINTER);
    }
    Check(interop_->Connect(KyrSubsystemNodeName().Data()));
    if (!openLater) {
        Check(interop_->Open(dataSource_.Data()));
        open_ = true;
        return;
    }
    // TryOpen expects openLock_ to be held by its caller, here as in Interface.
    const std::lock_guard<std::mutex> guard(openLock_);
    TryOpen();
}

// The pointer returned carries no reference of its own and is valid only as long as this
// LogSchema. The lock covers the open attempt, not the caller's use of the component.
ILAMInterop* LogSchema::Interface() const
{
    {
        const std::lock_guard<std::mutex> guard(openLock_);
        if (!open_) {
            TryOpen();
        }
    }
    return interop_.GetInterfacePtr();
}

bool LogSchema::IsOpen() const
{
    const std::lock_guard<std::mutex> guard(openLock_);
    return open_;
}

QOString LogSchema::OpenFailure() const
{
    const std::lock_guard<std::mutex> guard(openLock_);
    return openFailure_;
}

// A COM failure is turned into text instead of leaving the method, so open_ stays false and the
// next call of Interface tries again. A success clears the text of an earlier failure.
void LogSchema::TryOpen() const
{
    try {
        Check(interop_->Open(dataSource_.Data()));
        open_ = true;
        openFailure_ = QOString();
    } catch (const _com_error& e) {
        openFailure_ = QOString(e.ErrorInfo() != nullptr ? static_cast<const char*>(e.Description())
                                                         : e.ErrorMessage());
    }
}

LogSchema::~LogSchema() = default;

ILAMInteropPtr LogSchema::CreateInterop()
{
    std::string progId;
    {
        std::lock_guard<std::mutex> guard(g_progIdLock);
        // Copied so that the lock is not held while the component is created, which may take long.
        progId = g_progId;
    }
    CLSID clsid{};
    HRESULT hr = progId.starts_with("{") ? CLSIDFromString(progId.c_str(), &clsid)
                                         : CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    return ILAMInteropPtr(static_cast<ILAMInterop*>(CreateRunningInstance(clsid, ILAMInterop::kIID)), false);
}

// Success codes other than S_OK pass too, since only FAILED counts. A description handed out by
// the component is attached to a _bstr_t that frees it; on the other path SysFreeString frees it,
// and accepts null.
void LogSchema::Check(HRESULT hr) const
{
    if (!FAILED(hr)) {
        return;
    }
    BSTR text = nullptr;
    if (interop_ && interop_->GetErrorDescription(&text) == S_OK && text != nullptr) {
        const _bstr_t description(text, false);
        throw _com_error(hr, static_cast<const char*>(description));
    }
    SysFreeString(text);
    throw _com_error(hr);
}

LogSchemaReference::LogSchemaReference(const QOString& dataSource, bool openLater) : schema_(dataSource, openLater)
{
}

LogSchemaReference::~LogSchemaReference() = default;

// The cache lock is held through creation, Connect and Open, so two threads asking for the same
// name cannot make two holders. If the constructor throws, Insert is not reached.
IRefPtr<LogSchemaReference> LogSchemaReference::Lookup(const QOString& dataSource)
{
    std::lock_guard<std::mutex> guard(g_cacheLock);
    LogSchemaReference* holder = nullptr;
    if (!g_cache.FindValue(dataSource, holder) || holder == nullptr) {
        holder = new LogSchemaReference(dataSource, false);
        g_cache.Insert(dataSource, holder);
    } else if (holder->Schema().Interface() != nullptr && !holder->Schema().IsOpen()) {
        // A holder cached by LookupOpenedLater that still cannot open.
        throw _com_error(E_FAIL, holder->Schema().OpenFailure().Data());
    }
    MakeAdminOption();
    return IRefPtr<LogSchemaReference>(holder);
}

IRefPtr<LogSchemaReference> LogSchemaReference::LookupOpenedLater(const QOString& dataSource, QOString& reason)
{
    std::lock_guard<std::mutex> guard(g_cacheLock);
    LogSchemaReference* holder = nullptr;
    if (!g_cache.FindValue(dataSource, holder) || holder == nullptr) {
        holder = new LogSchemaReference(dataSource, true);
        g_cache.Insert(dataSource, holder);
    } else {
        // Its use tries to open it again.
        holder->Schema().Interface();
    }
    reason = holder->Schema().IsOpen() ? QOString() : holder->Schema().OpenFailure();
    MakeAdminOption();
    return IRefPtr<LogSchemaReference>(holder);
}

void LogSchemaReference::AddRef() noexcept
{
    count_.Add();
}

void LogSchemaReference::Release() noexcept
{
    // The cache entry is found by the name stored in schema_, so it has to be removed before the
    // object is deleted.
    if (count_.Release(g_cacheLock, [this] { g_cache.Remove(schema_.DataSourceName()); })) {
        delete this;
    }
}

uint32_t LogSchemaReference::CachedForTesting()
{
    std::lock_guard<std::mutex> guard(g_cacheLock);
    return g_cache.Entries();
}

// Affects only components created afterwards; holders already cached keep the instance they have.
void LogSchemaReference::SetProgIdForTesting(const char* progId)
{
    std::lock_guard<std::mutex> guard(g_progIdLock);
    g_progId = progId;
}
