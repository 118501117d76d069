/*
 * Encrypts and decrypts stored passwords with AES-256-GCM through OpenSSL. A stored value is a
 * text prefix followed by base64 of a 12-byte nonce, the ciphertext and a 16-byte tag. The module
 * name is authenticated along with it, so a value decrypts only with the key and module it was
 * encrypted with. EncryptPassword draws a nonce and passes on to EncryptPasswordWithNonce, while
 * the Decrypt method filters the variant and leaves the work to Decrypted. ReadPasswordKey gets
 * the key text from a file named in the settings.
 */
#include "suite/PasswordProtection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "Components.h"
#include "Settings.h"

namespace Suite
{

namespace
{

// Decrypted refuses any value without this prefix, so changing it makes existing stored values
// unreadable.
constexpr std::string_view kPrefix = "QELPW1:";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kBadKey = "The password key is missing or not valid";
constexpr const char* kNotDecrypted = "A stored password could not be decrypted";
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
bool IsGuidForm(std::string_view key)
{
    if (key.size() != 38 || key.front() != '{' || key.back() != '}') {
        return false;
    }
    for (size_t i = 1; i < 37; ++i) {
        // With the opening brace at index 0, groups of 8, 4, 4 and 4 digits put the hyphens at 9,
        // 14, 19 and 24.
        const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (hyphen ? c != '-' : std::isxdigit(c) == 0) {
            return false;
        }
    }
    return true;
}

// SHA-256 yields the 32 bytes that AES-256 needs. The text is hashed exactly as given, braces
// included, so the same GUID in upper and lower case gives two different keys.
std::array<unsigned char, SHA256_DIGEST_LENGTH> CipherKey(std::string_view key)
{
    if (!IsGuidForm(key)) {
        throw _com_error(E_INVALIDARG, kBadKey);
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
    return digest;
}

// Packs three bytes at a time into 24 bits and emits four characters, padding a short last group
// with '='. The single byte 0x4D gives group 0x4D0000, whose top sextets 19 and 16 become "TQ==".
std::string Base64(const std::vector<unsigned char>& bytes)
{
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) {
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        }
        if (n > 2) {
            group |= bytes[i + 2];
        }
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += n > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    // This covers '=' too, which is how FromBase64 refuses padding in the wrong place.
    return -1;
}

// Padded base64 only, nothing around it; false for anything else.
bool FromBase64(std::string_view text, std::vector<unsigned char>& bytes)
{
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is recognised only at the end of the last group. In "T=Q=" just the final '='
        // counts, and the other one fails in Base64Value.
        const size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        uint32_t group = 0;
        for (size_t j = 0; j < 4 - pad; ++j) {
            const int value = Base64Value(text[i + j]);
            if (value < 0) {
                return false;
            }
            group |= static_cast<uint32_t>(value) << (18 - 6 * j);
        }
        // Bits below the last byte are zero in the canonical form.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            // "TQ==" decodes to 0x4D, but "TR==" gives group 0x4D1000 with bits left in the low
            // 16, so it is refused. Each byte sequence therefore has one accepted spelling.
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (pad < 2) {
            bytes.push_back(static_cast<unsigned char>(group >> 8));
        }
        if (pad < 1) {
            bytes.push_back(static_cast<unsigned char>(group));
        }
    }
    return true;
}

// Throws rather than returning null, so callers can use the context unchecked; the deleter frees
// it on every exit, exceptions included.
CipherContext NewContext()
{
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw _com_error(E_OUTOFMEMORY);
    }
    return context;
}

// The EVP functions take lengths as int, so a larger size is refused instead of being cut down by
// the cast.
int AsInt(size_t size)
{
    if (size > 0x7FFFFFFF) {
        throw _com_error(E_INVALIDARG);
    }
    return static_cast<int>(size);
}

std::string Decrypted(std::string_view key, std::string_view module, std::string_view stored)
{
    const auto cipherKey = CipherKey(key);
    std::vector<unsigned char> bytes;
    // The prefix test must come first: it stops a shorter text from reaching the second substr,
    // which would throw out_of_range. The 28-byte minimum is nonce plus tag, the size of an
    // encrypted empty password.
    if (stored.substr(0, kPrefix.size()) != kPrefix || !FromBase64(stored.substr(kPrefix.size()), bytes) ||
        bytes.size() < kNonceSize + kTagSize) {
        throw _com_error(E_FAIL, kNotDecrypted);
    }
    const unsigned char* nonce = bytes.data();
    const unsigned char* cipher = nonce + kNonceSize;
    const size_t cipherSize = bytes.size() - kNonceSize - kTagSize;
    unsigned char* tag = bytes.data() + kNonceSize + cipherSize;

    const CipherContext context = NewContext();
    // The 16 spare bytes keep the buffer non-empty for an empty password; with a null output
    // pointer EVP_DecryptUpdate would take its input as additional data.
    std::vector<unsigned char> plain(cipherSize + 16);
    int length = 0;
    int final = 0;
    // The order matters: choose the cipher, set the nonce length, then give key and nonce. The
    // module goes in with a null output before any ciphertext, and the tag must be set before the
    // final call, which verifies it. The chain stops at the first failure.
    const bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
                        1 &&
                    EVP_DecryptInit_ex(context.get(), nullptr, nullptr, cipherKey.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(context.get(), nullptr, &length,
                                      reinterpret_cast<const unsigned char*>(module.data()),
                                      AsInt(module.size())) == 1 &&
                    EVP_DecryptUpdate(context.get(), plain.data(), &length, cipher, AsInt(cipherSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), plain.data() + length, &final) == 1;
    if (!ok) {
        // After a tag mismatch the buffer already holds unverified plaintext, so it is wiped
        // before throwing.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw _com_error(E_FAIL, kNotDecrypted);
    }
    // The second update overwrote length, so it now counts plaintext bytes and not those of the
    // module.
    std::string text(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(length + final));
    OPENSSL_cleanse(plain.data(), plain.size());
    return text;
}

class PasswordProtection : public ComPlatform::Object<IPasswordProtection>
{
public:
    _bstr_t Decrypt(const _bstr_t& key, const _bstr_t& module, const _variant_t& stored) override
    {
        // NULL, and the zero-length string below, mean no password: the result is empty and the
        // key is never checked, so even a malformed key raises no error here.
        if (stored.vt == VT_NULL || stored.vt == VT_EMPTY) {
            return _bstr_t();
        }
        if (stored.vt != VT_BSTR) {
            throw _com_error(DISP_E_TYPEMISMATCH);
        }
        const UINT size = SysStringLen(stored.bstrVal);
        if (size == 0) {
            return _bstr_t();
        }
        std::string plain = Decrypted(std::string_view(key, key.length()), std::string_view(module, module.length()),
                                      std::string_view(stored.bstrVal, size));
        // Must be built before the wipe, which destroys the text in plain.
        _bstr_t result(plain);
        OPENSSL_cleanse(plain.data(), plain.size());
        return result;
    }
};

} // namespace

// A fresh random nonce makes repeated encryptions of one password differ, and GCM loses its
// protection if a nonce is reused under the same key.
std::string EncryptPassword(std::string_view key, std::string_view module, std::string_view plain)
{
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        throw _com_error(E_FAIL);
    }
    return EncryptPasswordWithNonce(key, module, plain, nonce);
}

// The output is fully determined by the arguments, so the caller must not use a nonce twice with
// one key.
std::string EncryptPasswordWithNonce(std::string_view key, std::string_view module, std::string_view plain,
                                     const unsigned char (&nonce)[12])
{
    const auto cipherKey = CipherKey(key);
    // Sized with 16 spare bytes and trimmed at the end. An 8-byte password takes 52 bytes here,
    // shrinks to 36, and becomes 48 base64 characters after the prefix.
    std::vector<unsigned char> bytes(kNonceSize + plain.size() + 16 + kTagSize);
    std::copy(nonce, nonce + kNonceSize, bytes.begin());
    const CipherContext context = NewContext();
    int length = 0;
    int final = 0;
    unsigned char* out = bytes.data() + kNonceSize;
    const bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
                        1 &&
                    EVP_EncryptInit_ex(context.get(), nullptr, nullptr, cipherKey.data(), nonce) == 1 &&
                    EVP_EncryptUpdate(context.get(), nullptr, &length,
                                      reinterpret_cast<const unsigned char*>(module.data()),
                                      AsInt(module.size())) == 1 &&
                    EVP_EncryptUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                                      AsInt(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(context.get(), out + length, &final) == 1;
    if (!ok) {
        throw _com_error(E_FAIL);
    }
    const size_t cipherSize = static_cast<size_t>(length + final);
    // The tag exists only after the final call. It is written straight after the ciphertext, where
    // Decrypted expects it.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + cipherSize) != 1) {
        throw _com_error(E_FAIL);
    }
    bytes.resize(kNonceSize + cipherSize + kTagSize);
    return std::string(kPrefix) + Base64(bytes);
}

// Gives an empty string when the setting is absent or empty or the file cannot be opened;
// CipherKey then rejects that as a key.
std::string ReadPasswordKey()
{
    const auto settings = Settings();
    const auto file = settings->Attribute("passwordKey", "file");
    if (!file || file->empty()) {
        return {};
    }
    std::ifstream in(Win32Platform::InstallationSettings::Resolve(*file), std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t begin = 0;
    size_t end = text.size();
    // Surrounding whitespace is trimmed because a trailing newline in the file would break the
    // exact 38-character check in IsGuidForm.
    while (begin < end && space(text[begin])) {
        ++begin;
    }
    while (end > begin && space(text[end - 1])) {
        --end;
    }
    std::string key = text.substr(begin, end - begin);
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

ComPlatform::ClassFactory PasswordProtectionFactory()
{
    return ComPlatform::FactoryOf<PasswordProtection>();
}

} // namespace Suite
