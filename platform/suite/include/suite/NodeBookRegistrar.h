// "NodeBook.NodeBookRegistrar": hands out node names for an application type and
// says whether a name is registered for one. The stand-in answers from the
// configuration database: a name is registered when it is a software node whose
// type equals the application type without regard to case; the proposal is the
// lowest-ID such software node on this workstation's machine, else "".
#pragma once

#include <com.h>

struct INodeBookRegistrar : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C2B, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0B}};

    // The name request: a proposed node name for the type ("" when there is none).
    // flags: -1. Failures raise _com_error.
    virtual _bstr_t RequestNodeName(const _bstr_t& applicationType, LONG flags) = 0;
    // The registration: whether the name is registered for the type. flags: -1.
    // Failures raise _com_error.
    virtual VARIANT_BOOL RegisterNodeName(const _bstr_t& nodeName, const _bstr_t& applicationType, LONG flags) = 0;
};
using INodeBookRegistrarPtr = _com_ptr_t<INodeBookRegistrar>;

constexpr CLSID CLSID_NodeBookRegistrar = {
    0x5E1A7C0B, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x0B}};
constexpr const char* kNodeBookRegistrarProgId = "NodeBook.NodeBookRegistrar";
