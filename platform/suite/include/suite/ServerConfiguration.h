// "QELSuite.ServerConfiguration": the server settings of the installation, the
// attributes of <settings .../> in installation.xml, read when the object is made.
#pragma once

#include <com.h>

struct IServerConfiguration : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C2E, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0E}};

    // S_OK and the value; S_FALSE for an absent name and E_INVALIDARG for a text that is
    // not a 32-bit decimal (the value untouched in both). flags must be 0.
    virtual HRESULT ReadInt(const char* name, int32_t flags, int32_t* value) = 0;
};
using IServerConfigurationPtr = _com_ptr_t<IServerConfiguration>;

constexpr CLSID CLSID_ServerConfiguration = {
    0x5E1A7C0E, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0E}};
constexpr const char* kServerConfigurationProgId = "QELSuite.ServerConfiguration";
