/*
 * Answers named settings as strings over COM, asking for the current settings on each call. An
 * absent value comes back as an empty string, so callers cannot tell it from one stored empty.
 */
#include "suite/SettingsStore.h"

#include "Components.h"
#include "Settings.h"

#include <string>
#include <string_view>

namespace Suite
{

namespace
{

class SettingsStore : public ComPlatform::Object<ISettingsStore>
{
public:
    // "element/@attribute" names one attribute of the element.
    _bstr_t GetValue(const _bstr_t& name) override
    {
        const std::string text = name.str();
        // For "dataSource/@connection" at is 10: the element is the first 10 characters and the
        // attribute starts at 12, past the "/@".
        const auto at = text.find("/@");
        if (at != std::string::npos) {
            return Settings()
                ->Attribute(std::string_view(text).substr(0, at), std::string_view(text).substr(at + 2))
                .value_or("");
        }
        return Settings()->Text(text).value_or("");
    }
};

} // namespace

ComPlatform::ClassFactory SettingsStoreFactory()
{
    return ComPlatform::FactoryOf<SettingsStore>();
}

} // namespace Suite
