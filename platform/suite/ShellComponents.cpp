/*
 * Implements the shell's COM classes: product information answered from the current settings, and
 * service, activator, initializer and about-box classes that only log a line of text for what was
 * called. Record appends those lines to a process-wide list, which ShellComponentCalls copies out
 * and ClearShellComponentCalls empties. Registering the classes fills a second list with their
 * cookies, and revoking drains it. One mutex guards both lists and is held only while a list is
 * touched.
 */
#include "suite/ShellComponents.h"

#include <charconv>
#include <mutex>

#include "Settings.h"
#include "ShellRegistration.h"

namespace Suite
{

namespace
{

std::mutex g_lock;
std::vector<std::string> g_calls;
std::vector<DWORD> g_cookies;

// Takes g_lock itself, so it must not be called with the lock held: std::mutex is not recursive.
void Record(std::string call)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(std::move(call));
}

std::string Text(const _bstr_t& text)
{
    return text.str();
}

// The fallback stands in only for an absent attribute. Text that is present but unusable throws,
// so a mistyped timeout does not turn into the default: "30" gives 30, while "30s", "" and "-1"
// throw.
int32_t Seconds(const char* element, int32_t fallback)
{
    const auto text = Settings()->Attribute(element, "timeout");
    if (!text) {
        return fallback;
    }
    int32_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, value);
    if (text->empty() || ec != std::errc() || at != end || value < 0) {
        throw _com_error(E_FAIL, ("installation.xml: bad value of " + std::string(element) + "/@timeout").c_str());
    }
    return value;
}

class ProductInformation : public ComPlatform::Object<IProductInformation, IProductBanner>
{
public:
    _bstr_t GetCompanyName() override { return Settings()->Attribute("product", "company").value_or("QEL").c_str(); }
    _bstr_t GetProductName() override { return Settings()->Product().c_str(); }
    _bstr_t GetVersionText() override { return Settings()->Version().c_str(); }
    _bstr_t GetBuildText() override { return Settings()->Build().c_str(); }
    _bstr_t GetNoticeText() override { return Settings()->Attribute("product", "notice").value_or("").c_str(); }
    _bstr_t GetSystemLogConnection() override { return Settings()->SystemLogConnection().c_str(); }
    _bstr_t GetNetworkConnection() override
    {
        return Settings()
            ->Attribute("configuration", "connection")
            .value_or("Provider=SQLite; Data Source=configuration.db")
            .c_str();
    }
    int32_t GetSystemLogTimeout() override { return Seconds("systemLog", 15); }
    int32_t GetNetworkTimeout() override { return Seconds("configuration", 60); }
    _bstr_t GetDefaultNode() override
    {
        // Both look-ups use one snapshot, so the attribute and its fallback come from the same
        // settings. value_or evaluates its argument either way, so Workstation() is called even
        // when defaultNode is set.
        const auto settings = Settings();
        return settings->Attribute("product", "defaultNode").value_or(settings->Workstation()).c_str();
    }
    _bstr_t GetBannerText() override
    {
        const auto settings = Settings();
        // Product "A", version "1.2" and build "7" give "A Record Pump 1.2 (build 7)"; a banner
        // attribute replaces the whole text.
        const std::string banner = settings->Product() + " Record Pump " + settings->Version() + " (build " +
                                   settings->Build() + ")";
        return settings->Attribute("product", "banner").value_or(banner).c_str();
    }
};

// Changes no service on the machine: each method records its name and arguments and returns S_OK.
// RemoveService("x") leaves the line "ServiceRegistrar.RemoveService(x)". ShellComponentCalls
// returns these lines as they stand, so rewording one changes what its callers see.
class ServiceRegistrar : public ComPlatform::Object<IServiceRegistrar>
{
public:
    HRESULT RegisterApplicationId(const _bstr_t& applicationId) override
    {
        Record("ServiceRegistrar.RegisterApplicationId(" + Text(applicationId) + ")");
        return S_OK;
    }
    HRESULT RegisterService(const _bstr_t& serviceName, const _bstr_t& baseName,
                            const _bstr_t& uninstallCommand) override
    {
        Record("ServiceRegistrar.RegisterService(" + Text(serviceName) + ", " + Text(baseName) + ", " +
               Text(uninstallCommand) + ")");
        return S_OK;
    }
    HRESULT SetServiceDescription(const _bstr_t& serviceName, const _bstr_t& description) override
    {
        Record("ServiceRegistrar.SetServiceDescription(" + Text(serviceName) + ", " + Text(description) + ")");
        return S_OK;
    }
    HRESULT RemoveService(const _bstr_t& serviceName) override
    {
        Record("ServiceRegistrar.RemoveService(" + Text(serviceName) + ")");
        return S_OK;
    }
};

// Records its own lifetime instead of method calls: one line at construction, one at destruction.
// A Create line with no matching Release line means that an object is still alive, or that the
// list was cleared in between.
class InprocClassActivator : public ComPlatform::Object<IUnknown>
{
public:
    InprocClassActivator() { Record("QELInprocClassActivator.Create"); }
    ~InprocClassActivator() override { Record("QELInprocClassActivator.Release"); }
};

class ClrInitializer : public ComPlatform::Object<IClrInitializer>
{
public:
    HRESULT Initialize(const _bstr_t& text, LONG first, LONG second) override
    {
        // The numbers are written in decimal, so ("a", 1, 2) is recorded as
        // "ClrInitializer.Initialize(a, 1, 2)".
        Record("ClrInitializer.Initialize(" + Text(text) + ", " + std::to_string(first) + ", " +
               std::to_string(second) + ")");
        return S_OK;
    }
};

class VersAboutBox : public ComPlatform::Object<IVersAboutBox>
{
public:
    // Opens no window, so it returns at once and needs no user to dismiss it.
    HRESULT ShowAbout(const _bstr_t& programFile, const _bstr_t& title) override
    {
        Record("VersAboutBox.ShowAbout(" + Text(programFile) + ", " + Text(title) + ")");
        return S_OK;
    }
};

} // namespace

std::vector<std::string> ShellComponentCalls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // The copy is made before guard is released, so the caller can walk it while other threads go
    // on recording.
    return g_calls;
}

void ClearShellComponentCalls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.clear();
}

// Does not check for an earlier registration: a second call registers the classes again and adds
// their cookies to the list. RegisterSuiteComponents prevents that with its own early return.
void RegisterShellComponents()
{
    // Done before g_lock is taken, because creating or destroying an InprocClassActivator takes
    // the same lock through Record.
    std::vector<DWORD> cookies = {
        ComPlatform::RegisterClass(CLSID_ProductInformation, kProductInformationProgId,
                                   ComPlatform::FactoryOf<ProductInformation>()),
        ComPlatform::RegisterClass(CLSID_ServiceRegistrar, kServiceRegistrarProgId,
                                   ComPlatform::FactoryOf<ServiceRegistrar>()),
        ComPlatform::RegisterClass(CLSID_InprocClassActivator, kInprocClassActivatorProgId,
                                   ComPlatform::FactoryOf<InprocClassActivator>()),
        ComPlatform::RegisterClass(CLSID_ClrInitializer, kClrInitializerProgId,
                                   ComPlatform::FactoryOf<ClrInitializer>()),
        ComPlatform::RegisterClass(CLSID_VersAboutBox, kVersAboutBoxProgId, ComPlatform::FactoryOf<VersAboutBox>()),
    };
    std::lock_guard<std::mutex> guard(g_lock);
    g_cookies.insert(g_cookies.end(), cookies.begin(), cookies.end());
}

void RevokeShellComponents()
{
    std::vector<DWORD> cookies;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The swap leaves g_cookies empty, so each cookie is revoked once even if two threads
        // revoke together, and the RevokeClass calls run without the lock.
        cookies.swap(g_cookies);
    }
    for (const DWORD cookie : cookies) {
        ComPlatform::RevokeClass(cookie);
    }
}

} // namespace Suite
