// The stored-password format is a file format: the vectors below were made apart from
// this code (AES-256-GCM of a standard library) and must keep decrypting.
#include <suite.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ByteArrays.h"

namespace
{

constexpr const char* kKey = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
// Fixed so that the encrypted text can be compared exactly. Its 12 bytes fill the first 16 base64
// characters, which is why the stored vectors all begin alike after the prefix.
constexpr unsigned char kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr const char* kBadKeyText = "The password key is missing or not valid";
constexpr const char* kNotDecryptedText = "A stored password could not be decrypted";

// The module belongs to the vector because a stored value decrypts only with the module it was
// encrypted for.
struct Vector
{
    const char* name;
    const char* module;
    const char* plain;
    const char* stored;
};

const Vector kVectors[] = {
    {"Plain", "M1042", "s3cret-Pw", "QELPW1:AQIDBAUGBwgJCgsMhId0FBJnU+cC8JE5XuwAFKXen/nK1qMrag=="},
    {"EmptyPassword", "7", "", "QELPW1:AQIDBAUGBwgJCgsMZU3ObKXSqocdhSD+ETESiQ=="},
    {"NonAscii", "module 9", "p\xC3\xA4ssw\xC3\xB6rd \xE2\x89\xA5 0x80",
     "QELPW1:AQIDBAUGBwgJCgsMh3ezFQRkvQEHCGX/Wj9fyAtl+gIdQa5TgnurSWN7dI0PoqU="},
};

// A default _variant_t is VT_EMPTY; this gives VT_NULL, the form a database NULL takes.
_variant_t Null()
{
    _variant_t v;
    v.vt = VT_NULL;
    return v;
}

class PasswordProtectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        // A fatal failure in SetUp skips the test body, so no test uses protection_ while it is
        // null.
        ASSERT_EQ(protection_.CreateInstance(kPasswordProtectionProgId), S_OK);
    }

    // The HRESULT raised, S_OK when none; the text must name none of the inputs.
    HRESULT ErrorOf(const std::string& key, const std::string& module, const _variant_t& stored,
                    std::string* description = nullptr)
    {
        // The description is written only when an error is raised; after a successful call the
        // caller's string keeps its old content.
        try {
            protection_->Decrypt(key, module, stored);
        } catch (const _com_error& e) {
            const std::string text = e.Description();
            // find returns 0 for an empty text, so without this guard an empty key would always
            // count as named in the message. The module and the stored value are guarded for the
            // same reason.
            if (!key.empty()) {
                EXPECT_EQ(text.find(key), std::string::npos) << text;
            }
            if (!module.empty()) {
                EXPECT_EQ(text.find(module), std::string::npos) << text;
            }
            // The type is tested first because bstrVal is meaningful only for VT_BSTR; the
            // mismatch test passes numbers and an array through here.
            if (stored.vt == VT_BSTR && SysStringLen(stored.bstrVal) > 0) {
                EXPECT_EQ(text.find(stored.bstrVal), std::string::npos) << text;
            }
            if (description != nullptr) {
                *description = text;
            }
            return e.Error();
        }
        return S_OK;
    }

    IPasswordProtectionPtr protection_;
};

class StoredVector : public PasswordProtectionTest, public ::testing::WithParamInterface<Vector>
{
};

// Checks both directions against the fixed text, so a change made alike to encryption and
// decryption, which a round trip would not notice, still fails.
TEST_P(StoredVector, EncryptsByteExactlyAndDecrypts)
{
    const Vector& v = GetParam();
    EXPECT_EQ(Suite::EncryptPasswordWithNonce(kKey, v.module, v.plain, kNonce), v.stored);
    EXPECT_EQ(protection_->Decrypt(kKey, v.module, _variant_t(v.stored)).str(), v.plain);
}

// The module gets one more character and the key differs in its last digit only. Both give the
// same code and text, so the error does not tell which of the two was wrong.
TEST_P(StoredVector, AnotherModuleOrKeyFails)
{
    const Vector& v = GetParam();
    std::string text;
    EXPECT_EQ(ErrorOf(kKey, std::string(v.module) + "1", _variant_t(v.stored), &text), E_FAIL);
    EXPECT_EQ(text, kNotDecryptedText);
    EXPECT_EQ(ErrorOf("{3F2504E0-4F89-11D3-9A0C-0305E82C3302}", v.module, _variant_t(v.stored), &text), E_FAIL);
    EXPECT_EQ(text, kNotDecryptedText);
}

INSTANTIATE_TEST_SUITE_P(Vectors, StoredVector, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

// Two encryptions of the same input must differ, as each takes a fresh nonce, and the nonce
// travels in the stored text so that both decrypt. rfind with position 0 tests for a prefix.
TEST_F(PasswordProtectionTest, RandomNoncesDifferAndDecrypt)
{
    const std::string a = Suite::EncryptPassword(kKey, "M1", "pw");
    const std::string b = Suite::EncryptPassword(kKey, "M1", "pw");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("QELPW1:", 0), 0u);
    EXPECT_EQ(protection_->Decrypt(kKey, "M1", _variant_t(a)).str(), "pw");
    EXPECT_EQ(protection_->Decrypt(kKey, "M1", _variant_t(b)).str(), "pw");
}

// A missing password is answered before the key is looked at: even an empty key, which is
// otherwise rejected, raises no error here.
TEST_F(PasswordProtectionTest, NoPasswordGivesEmptyTextWhateverTheKey)
{
    for (const char* key : {kKey, ""}) {
        EXPECT_EQ(protection_->Decrypt(key, "M1", Null()).str(), "") << key;
        EXPECT_EQ(protection_->Decrypt(key, "M1", _variant_t()).str(), "") << key;
        EXPECT_EQ(protection_->Decrypt(key, "M1", _variant_t("")).str(), "") << key;
    }
}

TEST_F(PasswordProtectionTest, DamagedStoredValuesAreNotDecrypted)
{
    const std::string good = kVectors[0].stored;
    // Drops the seven characters of "QELPW1:".
    const std::string body = good.substr(7);
    struct Case
    {
        const char* name;
        std::string stored;
    };
    std::string tamperedTag = good;
    tamperedTag[tamperedTag.size() - 3] = tamperedTag[tamperedTag.size() - 3] == 'a' ? 'b' : 'a';
    std::string tamperedCipher = good;
    // After the 7 characters of the prefix, 16 more hold the nonce, so offset 17 of the body falls
    // in the ciphertext.
    tamperedCipher[7 + 17] = tamperedCipher[7 + 17] == 'A' ? 'B' : 'A';
    std::string tamperedNonce = good;
    // The first body character is 'A', so this changes the nonce's first byte while the text
    // remains valid base64.
    tamperedNonce[7] = 'B';
    // The smallest valid body is 12 bytes of nonce and 16 of tag, 28 in all; the short case has 36
    // base64 characters, or 27 bytes. In the case that is not canonical, 'b' sets bits that the
    // padding leaves unused and that have to be zero.
    const Case cases[] = {
        {"tampered tag", tamperedTag},
        {"tampered ciphertext", tamperedCipher},
        {"tampered nonce", tamperedNonce},
        {"other version", "QELPW2:" + body},
        {"prefix in lower case", "qelpw1:" + body},
        {"no prefix", body},
        {"prefix only", "QELPW1:"},
        {"character outside base64", "QELPW1:" + body.substr(0, 8) + "*" + body.substr(9)},
        {"padding missing", "QELPW1:" + body.substr(0, body.size() - 2)},
        {"white space", "QELPW1: " + body},
        {"trailing line end", good + "\n"},
        {"shorter than nonce and tag", "QELPW1:AQIDBAUGBwgJCgsMAQIDBAUGBwgJCgsMDQ4P"},
        {"padding in the middle", "QELPW1:AQ==" + body},
        {"not canonical", "QELPW1:" + body.substr(0, body.size() - 3) + "b=="},
    };
    // Each kind of damage gives the same code and text, whether the format or the authentication
    // refused it.
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(ErrorOf(kKey, kVectors[0].module, _variant_t(c.stored), &text), E_FAIL) << c.name;
        EXPECT_EQ(text, kNotDecryptedText) << c.name;
    }
}

TEST_F(PasswordProtectionTest, KeysNotOfTheGuidFormAreRejected)
{
    const std::string stored = kVectors[0].stored;
    // Each entry breaks one part of the form: the braces, the number of digits, a digit outside
    // hexadecimal, the place or kind of a separator, or white space around the key.
    const char* keys[] = {
        "",
        "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
        "{3F2504E0-4F89-11D3-9A0C-0305E82C330}",
        "{3F2504E0-4F89-11D3-9A0C-0305E82C33011}",
        "{3F2504E0-4F89-11D3-9A0C-0305E82C330G}",
        "{3F2504E04-F89-11D3-9A0C-0305E82C3301}",
        "(3F2504E0-4F89-11D3-9A0C-0305E82C3301)",
        " {3F2504E0-4F89-11D3-9A0C-0305E82C3301}",
        "{3F2504E0-4F89-11D3-9A0C-0305E82C3301} ",
        "{3F2504E0 4F89 11D3 9A0C 0305E82C3301}",
    };
    for (const char* key : keys) {
        std::string text;
        // The stored value is a good one, so E_INVALIDARG shows that the key's form is judged
        // apart from decryption, which would give E_FAIL.
        EXPECT_EQ(ErrorOf(key, kVectors[0].module, _variant_t(stored), &text), E_INVALIDARG) << key;
        EXPECT_EQ(text, kBadKeyText) << key;
        try {
            // Encryption has to reject the same keys; otherwise a password could be stored that no
            // accepted key would read.
            Suite::EncryptPassword(key, "M", "pw");
            ADD_FAILURE() << key;
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), E_INVALIDARG) << key;
        }
    }
    // Hexadecimal digits of either case are of the form; the key is its text.
    const std::string lower = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}";
    // Lower case is accepted, but it is a different key: the value stored under the upper-case
    // spelling fails with E_FAIL, not E_INVALIDARG. Changing the case of a key in use would make
    // its stored passwords unreadable.
    EXPECT_EQ(protection_->Decrypt(lower, "M", _variant_t(Suite::EncryptPassword(lower, "M", "pw"))).str(), "pw");
    EXPECT_EQ(ErrorOf(lower, kVectors[0].module, _variant_t(stored)), E_FAIL);
}

TEST_F(PasswordProtectionTest, OtherValueTypesAreAMismatch)
{
    // The byte array holds the bytes of a valid stored text and is refused all the same: only the
    // variant's type counts, and nothing is converted to a string first.
    const _variant_t values[] = {_variant_t(42), _variant_t(true), _variant_t(1.5), _variant_t(7LL),
                                 testing::ByteArray(kVectors[0].stored)};
    for (const _variant_t& value : values) {
        EXPECT_EQ(ErrorOf(kKey, "M1042", value), DISP_E_TYPEMISMATCH) << value.vt;
    }
}

} // namespace
