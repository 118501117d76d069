/*
 * Each call asks the settings store afresh, keeps nothing between calls, and gives the fixed
 * default when the stored text is not a plain decimal port.
 */
#include "network/NetworkPorts.h"

#include <suite.h>

#include <charconv>
#include <string>

namespace
{

QOString PortSetting(const char* name, const char* fallback)
{
    ISettingsStorePtr store;
    const HRESULT hr = store.CreateInstance(CLSID_SettingsStore);
    if (FAILED(hr) || !store) {
        throw _com_error(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    const std::string text = store->GetValue(name).str();
    // A text that is no port would be tried for ever; the start-up warns of it.
    int32_t port = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, port);
    // The number must span the whole text: "80x" stops before the end, and "0" or "65536" is out
    // of range, so each gives the fallback.
    const bool valid = !text.empty() && ec == std::errc() && at == end && port >= 1 && port <= 65535;
    return valid ? QOString(text) : QOString(fallback);
}

} // namespace

QOString CommServerPort()
{
    return PortSetting("network/@commServerPort", "13666");
}

QOString TreeWatchPort()
{
    return PortSetting("network/@treeWatchPort", "13670");
}
