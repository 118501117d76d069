// Arbitrary bytes as registry.xml: the reader gives a store or a one-line error and
// an empty store; a store it gives is written back to a text that reads as the same
// store; and the registry calls over such a file answer a code without touching it
// when it does not read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

#include "testing/TestInstallation.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_registry_store: %s\n", what);
        std::abort();
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static testing::TestInstallation installation("");
    const std::string text(reinterpret_cast<const char*>(data), size);
    Win32Platform::RegistryKey store;
    std::string error;
    const bool parsed = Win32Platform::ParseRegistryStore(text, store, error);
    if (!parsed) {
        Check(error.rfind("registry.xml: ", 0) == 0, "an error without the file's name");
        Check(error.find('\n') == std::string::npos, "an error of more than one line");
        Check(store == Win32Platform::RegistryKey{}, "a store from a text that does not read");
    } else {
        Win32Platform::RegistryKey back;
        Check(Win32Platform::ParseRegistryStore(Win32Platform::FormatRegistryStore(store), back, error),
              "a written store that does not read");
        Check(back == store, "a written store that reads as another");
    }

    const std::string path = Win32Platform::RegistryStorePath();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    HKEY key = nullptr;
    const LSTATUS created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                            &key, nullptr);
    if (!parsed) {
        Check(created == static_cast<LSTATUS>(ERROR_BADDB), "a store that does not read took a key");
        Check(ReadFile(path) == text, "a store that does not read was changed");
    } else if (created == ERROR_SUCCESS) {
        const char value[] = "v";
        Check(RegSetValueExA(key, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value) == ERROR_SUCCESS,
              "a value not stored");
        RegCloseKey(key);
    }
    return 0;
}
