/*
 * Answers product, version, system-log and configuration values over COM. Nothing is kept in the
 * object: each getter asks Settings() again, and a settings error reaches the caller as the
 * _com_error thrown there. Texts come straight from the settings, while numbers go through
 * ConfigurationNumber with the getter's own default.
 */
#include "suite/SystemInformation.h"

#include <charconv>
#include <string>

#include "Components.h"
#include "Settings.h"

namespace Suite
{

namespace
{

// A decimal number of T filling the whole text; the default when the item is absent.
template <class T>
T ConfigurationNumber(const char* name, T fallback)
{
    const auto text = Settings()->Attribute("configuration", name);
    if (!text) {
        return fallback;
    }
    T value{};
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, value);
    // T decides what is accepted: "-5" is a valid int32_t, but from_chars takes no minus sign for
    // uint32_t, so a refreshInterval of "-5" throws. "5000ms" throws for either type, as text is
    // left over.
    if (text->empty() || ec != std::errc() || at != end) {
        throw _com_error(E_FAIL, ("installation.xml: bad value of configuration/@" + std::string(name)).c_str());
    }
    return value;
}

class SystemInformation : public ComPlatform::Object<ISystemInformation, IVersionInformation>
{
public:
    _bstr_t GetVersionInformation() override
    {
        // One snapshot feeds all three parts, so the text cannot mix the version of one load with
        // the build of another.
        const auto settings = Settings();
        return settings->Product() + " " + settings->Version() + " (build " + settings->Build() + ")";
    }

    _bstr_t GetProduct() override { return Settings()->Product(); }
    _bstr_t GetVersion() override { return Settings()->Version(); }
    _bstr_t GetBuild() override { return Settings()->Build(); }
    _bstr_t GetSystemLogConnection() override { return Settings()->SystemLogConnection(); }
    _bstr_t GetWorkstation() override { return Settings()->Workstation(); }

    _bstr_t GetConfigurationConnection() override
    {
        // ProductInformation::GetNetworkConnection reads the same attribute with the same default;
        // changing one alone makes the two answers differ.
        return Settings()
            ->Attribute("configuration", "connection")
            .value_or("Provider=SQLite; Data Source=configuration.db");
    }
    int32_t GetConfigurationTimeout() override { return ConfigurationNumber<int32_t>("timeout", 60); }
    uint32_t GetRefreshInterval() override { return ConfigurationNumber<uint32_t>("refreshInterval", 30000); }
    int32_t GetDiagnosticPortBase() override { return ConfigurationNumber<int32_t>("diagnosticPortBase", 6000); }
};

} // namespace

ComPlatform::ClassFactory SystemInformationFactory()
{
    return ComPlatform::FactoryOf<SystemInformation>();
}

} // namespace Suite
