// "QELWirekeep.WirekeepWriteLogMsg": writes texts to the event log, as a display
// console for programs without one.
#pragma once

#include <com.h>

struct IWirekeepWriteLogMsg : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C3A, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x01}};

    // One information event with the text; E_FAIL when it cannot be reported.
    virtual HRESULT WriteLogMsg(BSTR text) = 0;
};
using IWirekeepWriteLogMsgPtr = _com_ptr_t<IWirekeepWriteLogMsg>;

constexpr CLSID CLSID_WirekeepWriteLogMsg = {
    0x5E1A7C0A, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x01}};
constexpr const char* kWirekeepWriteLogMsgProgId = "QELWirekeep.WirekeepWriteLogMsg";
