// Modules through the dynamic loader's address look-up.
#include "win32/module.h"

#include <dlfcn.h>

#include <cstring>

#include "win32/error.h"

BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule)
{
    if (phModule == nullptr || (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    if (dladdr(lpModuleName, &info) == 0 || info.dli_fbase == nullptr) {
        *phModule = nullptr;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *phModule = info.dli_fbase;
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    Dl_info info{};
    if (hModule == nullptr || dladdr(hModule, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase != hModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const size_t length = std::strlen(info.dli_fname);
    if (length >= nSize) {
        std::memcpy(lpFilename, info.dli_fname, nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, info.dli_fname, length + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(length);
}
