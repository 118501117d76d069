// Arbitrary bytes as installation.xml: the load never throws, a file that does not
// parse gives its one-line error and no items, and the regional settings read from it
// (the [intl] profile, the locale's number items, GetNumberFormatA on the locale's
// format) stay inside the buffers they are given and end them with a zero. What follows
// the first zero byte is the password key file the installation may name, then a
// stored password: the key read back never holds the file's surrounding white space, a
// password stored under a key of the right form decrypts to itself, and the stored
// bytes decrypt or raise only the protection's COM errors.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <com.h>
#include <suite.h>
#include <windows.h>

#include <cctype>
#include <fstream>

#include "suite/PasswordProtection.h"
#include "testing/TestInstallation.h"
#include "win32/InstallationSettings.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_installation: %s\n", what);
        std::abort();
    }
}

// A zero byte ends the text at or before the length a call reported.
void CheckText(const char* buffer, int reported, int size)
{
    Check(reported >= 0 && reported <= size, "a length beyond the buffer");
    if (reported > 0) {
        Check(std::strlen(buffer) + 1 == static_cast<size_t>(reported), "a text that disagrees with its length");
    }
}

void CheckSettings(const Win32Platform::InstallationSettings& settings)
{
    const std::string& error = settings.Error();
    if (!error.empty()) {
        Check(error.rfind("installation.xml: ", 0) == 0, "an error without the file's name");
        Check(error.find(" at line ") != std::string::npos, "an error without its line");
        Check(error.find('\n') == std::string::npos, "an error of more than one line");
        Check(!settings.Text("product") && !settings.Locale("decimal") && !settings.Intl("sDecimal"),
              "items of a file that does not parse");
    }
    (void)settings.Product();
    (void)settings.Workstation();
    (void)settings.SystemLogConnection();
    (void)settings.ProgramDirectory();
    (void)settings.TreesDirectory();
    (void)settings.DebugDirectory();
    (void)settings.ServerRootDirectory();
}

void CheckRegional()
{
    static const LCTYPE kTypes[] = {LOCALE_SDECIMAL, LOCALE_STHOUSAND, LOCALE_SGROUPING,
                                    LOCALE_IDIGITS,  LOCALE_ILZERO,    LOCALE_INEGNUMBER};
    char buffer[256];
    for (const LCTYPE type : kTypes) {
        const int needed = GetLocaleInfoA(LOCALE_USER_DEFAULT, type, nullptr, 0);
        Check(needed >= 1, "a locale item without room for its zero");
        for (const int size : {1, 4, static_cast<int>(sizeof buffer)}) {
            std::memset(buffer, 'x', sizeof buffer);
            const int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buffer, size);
            Check(n == 0 ? size < needed : n == needed, "a locale item of another length");
            CheckText(buffer, n, size);
            Check(size == static_cast<int>(sizeof buffer) || buffer[size] == 'x', "a write past the buffer");
        }
    }
    static const char* const kValues[] = {"0", "-0.004", "1234567.895", "-99.995", "12345678901234567890.5", "7."};
    for (const char* value : kValues) {
        const int needed = GetNumberFormatA(LOCALE_USER_DEFAULT, 0, value, nullptr, nullptr, 0);
        if (needed == 0) {
            continue;
        }
        std::string out(static_cast<size_t>(needed) + 8, 'x');
        Check(GetNumberFormatA(LOCALE_USER_DEFAULT, 0, value, nullptr, out.data(), needed - 1) == 0,
              "a number written into too small a buffer");
        const int n = GetNumberFormatA(LOCALE_USER_DEFAULT, 0, value, nullptr, out.data(), needed);
        Check(n == needed, "a number of another length");
        CheckText(out.data(), n, needed);
        Check(out.compare(static_cast<size_t>(needed), 8, "xxxxxxxx") == 0, "a number written past its buffer");
    }
    static const char* const kKeys[] = {"sDecimal", "sThousand", "iDate", "sShortDate", "iCountry"};
    for (const char* key : kKeys) {
        for (const DWORD size : {DWORD(1), DWORD(3), DWORD(sizeof buffer)}) {
            std::memset(buffer, 'x', sizeof buffer);
            const DWORD n = GetProfileStringA("intl", key, "default", buffer, size);
            Check(n < size && buffer[n] == '\0' && std::strlen(buffer) == n, "a profile text past its buffer");
        }
        (void)GetProfileIntA("intl", key, -1);
    }
}

void CheckPasswordKey(const std::string& directory, const std::string& keyFile, const std::string& stored)
{
    std::ofstream(directory + "/passwordkey", std::ios::binary | std::ios::trunc) << keyFile;
    std::string key;
    try {
        key = Suite::ReadPasswordKey();
    } catch (const _com_error&) {
        return;
    }
    Check(key.empty() || (!std::isspace(static_cast<unsigned char>(key.front())) &&
                          !std::isspace(static_cast<unsigned char>(key.back()))),
          "a key with white space around it");
    static IPasswordProtectionPtr protection = [] {
        IPasswordProtectionPtr made;
        Check(SUCCEEDED(made.CreateInstance(CLSID_PasswordProtection)), "no password protection");
        return made;
    }();
    const _bstr_t bkey(key.c_str());
    try {
        const std::string again = Suite::EncryptPassword(key, "Module", "secret");
        Check(std::string(protection->Decrypt(bkey, "Module", _variant_t(again.c_str()))) == "secret",
              "a password that does not decrypt to itself");
    } catch (const _com_error&) {
    }
    try {
        (void)protection->Decrypt(bkey, "Module", _variant_t(stored.c_str()));
    } catch (const _com_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static testing::TestInstallation installation(
        (CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(), ""));
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.c_str();
    installation.Rewrite(text);
    CheckSettings(*Win32Platform::InstallationSettings::Load(installation.Directory()));
    CheckSettings(*Win32Platform::InstallationSettings::Current());
    CheckRegional();
    const std::string rest = text.size() < bytes.size() ? bytes.substr(text.size() + 1) : std::string();
    const std::string keyFile = rest.c_str();
    CheckPasswordKey(installation.Directory(), keyFile,
                     keyFile.size() < rest.size() ? rest.substr(keyFile.size() + 1) : std::string());
    return 0;
}
