// "QELSuite.ServerConfiguration": the server's tuning settings, the attributes of
// <settings .../> in installation.xml, as 32-bit numbers.
#pragma once

#include <com.h>

#include <cstdint>

struct IServerSettings : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C30, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x10}};

    // S_OK with the attribute's value; S_FALSE when the attribute is absent and
    // E_INVALIDARG when its text is not a 32-bit decimal, *value untouched in both
    // (E_POINTER for a null name or value). The settings are those read when the
    // object was made; flags is 0.
    virtual HRESULT ReadInt(BSTR name, LONG flags, int32_t* value) = 0;
};
using IServerSettingsPtr = _com_ptr_t<IServerSettings>;

// The object's second interface: the log data source of <dataSource connection="..."
// connectTimeout="15"/>. An absent item, or a time-out that is not a 32-bit decimal,
// fails (E_FAIL; the error text never holds the connection string), *value untouched.
// The connection string may hold credentials: never log it.
struct IDataSourceSettings : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C32, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x10}};

    virtual HRESULT get_ConnectionString(BSTR* value) = 0;
    virtual HRESULT get_ConnectTimeout(int32_t* value) = 0; // seconds
};
using IDataSourceSettingsPtr = _com_ptr_t<IDataSourceSettings>;

constexpr CLSID CLSID_ServerConfiguration = {
    0x5E1A7C10, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x10}};
constexpr const char* kServerConfigurationProgId = "QELSuite.ServerConfiguration";
