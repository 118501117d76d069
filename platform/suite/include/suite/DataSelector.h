// "KYRServices.DataSelector": an installation's optional component that gives a
// number and a value per node; a change of either means the node's data has moved.
// Nothing of ours registers it: callers work without it.
#pragma once

#include <com.h>

#include <cstdint>

struct IDataSelector : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C32, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x11}};

    virtual HRESULT Select(BSTR nodeName, uint32_t* number, VARIANT* value) = 0;
};
using IDataSelectorPtr = _com_ptr_t<IDataSelector>;

constexpr const char* kDataSelectorProgId = "KYRServices.DataSelector";
