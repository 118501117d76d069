// Modules through the dynamic loader's address look-up.
#include "win32/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "win32/error.h"

// Finds which loaded module an address belongs to, and turns a module's base address back into its
// file path, both through dladdr. The handle given out is the module's base address, so
// GetModuleFileNameA can check a handle by looking it up again.
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule)
{
    if (phModule == nullptr || (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info{};
    // With the from-address flag required above, lpModuleName holds an address inside a module and
    // is not read as text.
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
    std::string program;
    const char* name = nullptr;
    // A handle counts only if it equals the base dladdr reports: an address in the middle of a
    // module finds the module but is refused.
    Dl_info info{};
    if (hModule == nullptr) {
        // The process's own program, by its absolute path.
        char path[PATH_MAX + 1] = {};
        const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
        if (n <= 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // readlink writes no terminating null, so the length comes from its result.
        program.assign(path, static_cast<size_t>(n));
        name = program.c_str();
    } else if (dladdr(hModule, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase != hModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    } else {
        name = info.dli_fname;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const size_t length = std::strlen(name);
    // Room is needed for the terminating null too: a 10-character path with nSize 10 is cut to 9
    // characters plus the null and returns 10, while nSize 11 fits and also returns 10. Only the
    // last error tells the two apart.
    if (length >= nSize) {
        std::memcpy(lpFilename, name, nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, name, length + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(length);
}
