// Loaded modules: which module holds an address, and its file path.
#pragma once

#include "win32/types.h"

using HMODULE = void*;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Only the from-address form (with or without the unchanged-count flag); the module's
// count is never changed. An address in no module gives ERROR_MOD_NOT_FOUND.
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
// The path the module was loaded by; no module: the process's program, by its
// absolute path. A buffer too small receives the path cut to
// nSize - 1 characters and ERROR_INSUFFICIENT_BUFFER, and nSize is returned; 0 for an
// unknown module.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
