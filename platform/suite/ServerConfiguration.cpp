#include "suite/ServerConfiguration.h"

#include <charconv>
#include <string>

#include "Components.h"
#include "win32/InstallationSettings.h"

namespace Suite
{

namespace
{

class ServerConfiguration : public ComPlatform::Object<IServerConfiguration>
{
public:
    ServerConfiguration()
        : settings_(Win32Platform::InstallationSettings::Load(Win32Platform::InstallationSettings::Directory()))
    {
    }

    HRESULT ReadInt(const char* name, int32_t flags, int32_t* value) override
    {
        if (name == nullptr || value == nullptr || flags != 0) {
            return E_INVALIDARG;
        }
        const auto text = settings_->Attribute("settings", name);
        if (!text) {
            return S_FALSE;
        }
        int32_t parsed = 0;
        const char* end = text->data() + text->size();
        const auto [at, ec] = std::from_chars(text->data(), end, parsed, 10);
        if (text->empty() || ec != std::errc() || at != end) {
            return E_INVALIDARG;
        }
        *value = parsed;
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
