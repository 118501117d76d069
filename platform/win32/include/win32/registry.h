// The registry: a key store in registry.xml under the installation directory. Every
// call reads the file; every change writes the whole store to a temporary file that
// is then renamed over it, so a reader sees the old store or the new one. Keys and
// value names compare without case; values are strings. A file that does not read
// as a store fails every call with ERROR_BADDB and is never overwritten.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;

// A null or empty sub-key opens the key itself again. Sub-keys are "\"-separated
// names; an empty name in the path is ERROR_BAD_PATHNAME.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
// Only REG_SZ and REG_EXPAND_SZ (ERROR_NOT_SUPPORTED otherwise); the text ends at the
// first NUL or at cbData. Needs KEY_SET_VALUE.
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
// The size counts the NUL; without a buffer only the size; too small a buffer gives
// ERROR_MORE_DATA and the size needed. Needs KEY_QUERY_VALUE.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// A key with sub-keys is not deleted (ERROR_ACCESS_DENIED), as on Windows.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// The key and everything below it; a null sub-key empties the key itself.
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
// Sub-key names in the store's order; ERROR_NO_MORE_ITEMS past the last.
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime);

namespace Win32Platform
{

// One key of the store with its values and sub-keys, in their order.
struct RegistryKey
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<RegistryKey> keys;

    friend bool operator==(const RegistryKey&, const RegistryKey&) = default;
};

// The store's file text: <registry> holding <key name=".."> elements (the top ones
// named after the roots, e.g. "HKEY_LOCAL_MACHINE") with <value name=".." data=".."/>
// and further <key> elements. Empty text or no file is an empty store.
std::string FormatRegistryStore(const RegistryKey& store);
// False with a one-line reason ("registry.xml: ...") for anything else than such a
// text: another element, a missing or empty key name, a name twice in one key, a
// root that is not one of the four, keys nested deeper than 512.
bool ParseRegistryStore(std::string_view text, RegistryKey& store, std::string& error);

// <installation directory>/registry.xml.
std::string RegistryStorePath();

} // namespace Win32Platform
