#include "network/NetworkPorts.h"

#include <suite.h>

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
    return text.empty() ? QOString(fallback) : QOString(text);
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
