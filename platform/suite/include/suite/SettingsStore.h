// "QELSuite.Settings": the installation's named settings that no other component
// answers (DebugLogHosts, ...), as texts.
#pragma once

#include <com.h>

struct ISettingsStore : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C24, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x04}};

    // The text of the setting's element, or with "element/@attribute" that
    // attribute's text; empty when the installation has none.
    // Raises _com_error (E_FAIL with the reason and line) when the installation
    // settings do not parse.
    virtual _bstr_t GetValue(const _bstr_t& name) = 0;
};
using ISettingsStorePtr = _com_ptr_t<ISettingsStore>;

constexpr CLSID CLSID_SettingsStore = {0x5E1A7C04, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x04}};
constexpr const char* kSettingsStoreProgId = "QELSuite.Settings";
