// "QELSuite.Directories": the installation's folders (absolute paths).
#pragma once

#include <com.h>

// Every method raises _com_error (E_FAIL with the reason and line) when the
// installation settings do not parse. The kind arguments that callers pass are
// accepted and have no effect: each method answers one folder.
struct IDirectories : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C22, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x02}};

    virtual _bstr_t GetProgramDirectory() = 0;
    virtual _bstr_t GetTreesDirectory(long kind) = 0;
    virtual _bstr_t GetDebugDirectory(long kind) = 0;
    virtual _bstr_t GetServerRootDirectory(long kind) = 0;
    // VARIANT_TRUE: the shared translator folder ("translatorsShared", default
    // "translators/shared"); else "translators" (default "translators").
    virtual _bstr_t GetTranslatorDirectory(VARIANT_BOOL shared) = 0;
};
using IDirectoriesPtr = _com_ptr_t<IDirectories>;

constexpr CLSID CLSID_Directories = {0x5E1A7C02, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x02}};
constexpr const char* kDirectoriesProgId = "QELSuite.Directories";
