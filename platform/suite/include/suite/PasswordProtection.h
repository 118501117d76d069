// "QELSuite.PasswordProtection": turns the stored Password values of the
// configuration database back into passwords. A stored value is "QELPW1:" followed
// by base64 of nonce (12 bytes) | ciphertext | tag (16 bytes): AES-256-GCM under the
// SHA-256 of the key text, with the module text as additional data. There is no
// built-in key: the installation supplies it (ReadPasswordKey).
#pragma once

#include <com.h>

#include <string>
#include <string_view>

struct IPasswordProtection : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C25, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x05}};

    // VT_NULL, VT_EMPTY and "" give "" (no password), whatever the key. Raises
    // _com_error: DISP_E_TYPEMISMATCH for a value that is neither text nor null,
    // E_INVALIDARG "The password key is missing or not valid" for a key not of the
    // form {8-4-4-4-12 hexadecimal digits}, E_FAIL "A stored password could not be
    // decrypted" for anything else. No error text holds the key, module or value.
    virtual _bstr_t Decrypt(const _bstr_t& key, const _bstr_t& module, const _variant_t& stored) = 0;
};
using IPasswordProtectionPtr = _com_ptr_t<IPasswordProtection>;

constexpr CLSID CLSID_PasswordProtection = {
    0x5E1A7C05, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x05}};
constexpr const char* kPasswordProtectionProgId = "QELSuite.PasswordProtection";

namespace Suite
{

// A stored value of plain for key and module, under a fresh random nonce. Raises
// _com_error as Decrypt does for a key of the wrong form, E_FAIL when the
// cipher fails.
std::string EncryptPassword(std::string_view key, std::string_view module, std::string_view plain);
// The same under the nonce given (fixed vectors in tests).
std::string EncryptPasswordWithNonce(std::string_view key, std::string_view module, std::string_view plain,
                                     const unsigned char (&nonce)[12]);

// The key text from the file that <passwordKey file="..."/> of installation.xml
// names (relative to the installation directory), surrounding white space dropped;
// empty when the item or the file is absent. Raises _com_error (E_FAIL with the
// reason and line) when the installation settings do not parse.
std::string ReadPasswordKey();

} // namespace Suite
