#include "suite/ServerConfiguration.h"

#include <charconv>
#include <memory>
#include <string>

#include "Components.h"
#include "win32/InstallationSettings.h"

namespace Suite
{

namespace
{

class ServerConfiguration : public ComPlatform::Object<IServerSettings>
{
public:
    // Each object reads the file afresh, so a running server sees edits from the
    // next settings read on.
    ServerConfiguration()
        : settings_(Win32Platform::InstallationSettings::Load(Win32Platform::InstallationSettings::Directory()))
    {
    }

    HRESULT ReadInt(BSTR name, LONG /*flags*/, int32_t* value) override
    {
        if (name == nullptr || value == nullptr) {
            return E_POINTER;
        }
        const auto text = settings_->Attribute("settings", _bstr_t(name, true).str());
        if (!text) {
            return S_FALSE;
        }
        int32_t number = 0;
        const char* end = text->data() + text->size();
        const auto [at, ec] = std::from_chars(text->data(), end, number);
        if (text->empty() || ec != std::errc() || at != end) {
            return E_INVALIDARG;
        }
        *value = number;
        return S_OK;
    }

private:
    std::shared_ptr<const Win32Platform::InstallationSettings> settings_;
};

} // namespace

ComPlatform::ClassFactory ServerConfigurationFactory()
{
    return ComPlatform::FactoryOf<ServerConfiguration>();
}

} // namespace Suite
