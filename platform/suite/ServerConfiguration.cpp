/*
 * Serves integer server settings and the data-source connection over COM, through two interfaces
 * on one object. The constructor loads the installation settings into a const snapshot, and the
 * getters look attributes up in it, so one object's answers do not change during its life. Numbers
 * pass through ParseInt, which accepts or refuses the text as a whole.
 */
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

class ServerConfiguration : public ComPlatform::Object<IServerSettings, IDataSourceSettings>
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
            // S_FALSE passes SUCCEEDED, so a caller has to compare with S_OK before using *value,
            // which is left untouched here.
            return S_FALSE;
        }
        return ParseInt(*text, value) ? S_OK : E_INVALIDARG;
    }

    HRESULT get_ConnectionString(BSTR* value) override
    {
        if (value == nullptr) {
            return E_POINTER;
        }
        const auto text = settings_->Attribute("dataSource", "connection");
        if (!text) {
            return E_FAIL;
        }
        *value = _bstr_t(text->c_str()).Detach();
        return S_OK;
    }

    HRESULT get_ConnectTimeout(int32_t* value) override
    {
        if (value == nullptr) {
            return E_POINTER;
        }
        const auto text = settings_->Attribute("dataSource", "connectTimeout");
        // An absent timeout and a malformed one both give E_FAIL, whereas ReadInt tells the two
        // cases apart.
        return text && ParseInt(*text, value) ? S_OK : E_FAIL;
    }

private:
    static bool ParseInt(const std::string& text, int32_t* value)
    {
        int32_t number = 0;
        const char* end = text.data() + text.size();
        const auto [at, ec] = std::from_chars(text.data(), end, number);
        // The whole text must be one int32_t: "30" gives 30, "30s" leaves the s unread, and
        // "3000000000" is out of range. *value is written only on success.
        if (text.empty() || ec != std::errc() || at != end) {
            return false;
        }
        *value = number;
        return true;
    }

    std::shared_ptr<const Win32Platform::InstallationSettings> settings_;
};

} // namespace

ComPlatform::ClassFactory ServerConfigurationFactory()
{
    return ComPlatform::FactoryOf<ServerConfiguration>();
}

} // namespace Suite
