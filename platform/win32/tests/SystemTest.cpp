/*
 * Checks the Windows calls for the computer name and the environment against what the host reports
 * through gethostname, getenv and environ. Much of it concerns sizes: a call that succeeds gives
 * the length without the closing NUL, one with too small a buffer gives the size needed including
 * it. The environment tests work on one variable of the real process environment, which their
 * fixture removes before and after each test.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "testing/Concat.h"

extern char** environ;

namespace
{

// The name is cut at the first dot and then to 15 characters: the 17 letters before ".example"
// lose their last two. A host name that begins with a dot leaves nothing.
TEST(ComputerName, FromHostNameUpToTheFirstDotUpperCasedAtMost15)
{
    const struct
    {
        const char* host;
        const char* name;
    } cases[] = {
        {"meter-gw01", "METER-GW01"},
        {"plant.example.com", "PLANT"},
        {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNO"},
        {"abcdefghijklmno", "ABCDEFGHIJKLMNO"},
        {"abcdefghijklmnopq.example", "ABCDEFGHIJKLMNO"},
        {".hidden", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32Platform::ComputerNameFromHost(c.host), c.name) << c.host;
    }
}

TEST(ComputerName, AnswersTheHostsName)
{
    // The last byte is kept out of the call and stays zero, so the name is terminated even if
    // gethostname fills all it was given.
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string expected = Win32Platform::ComputerNameFromHost(host);

    char name[MAX_COMPUTERNAME_LENGTH + 1];
    // Goes in as the size of the buffer and comes back as the length of the name without its NUL.
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(std::string(name), expected);
    EXPECT_LE(std::strlen(name), MAX_COMPUTERNAME_LENGTH);
    for (const char* p = name; *p != '\0'; ++p) {
        EXPECT_EQ(*p, std::toupper(static_cast<unsigned char>(*p)));
        EXPECT_NE(*p, '.');
    }
}

// Tries each size below the one needed. For PLANT that is 6, five letters and the NUL, so 0 to 5
// must all fail and all answer 6.
TEST(ComputerName, SmallBufferGivesTheSizeNeeded)
{
    char full[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD fullSize = sizeof full;
    ASSERT_TRUE(GetComputerNameA(full, &fullSize));
    const DWORD needed = fullSize + 1;

    for (DWORD given = 0; given < needed; ++given) {
        // One element more than the call is told about, so that there is a first byte to check
        // even for size 0. It must still be x afterwards.
        std::vector<char> buffer(given + 1, 'x');
        DWORD size = given;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(GetComputerNameA(buffer.data(), &size));
        EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(size, needed);
        EXPECT_EQ(buffer[0], 'x');
    }
    DWORD size = 0;
    EXPECT_FALSE(GetComputerNameA(nullptr, &size));
    EXPECT_EQ(size, needed);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetComputerNameA(full, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class Environment : public ::testing::Test
{
protected:
    static constexpr const char* kName = "QEL_PLATFORM_ENV_TEST";
    void SetUp() override { unsetenv(kName); }
    void TearDown() override { unsetenv(kName); }
};

// Values are also read with getenv, since both interfaces must work on the same environment. The
// value "meters=12" holds an equals sign itself and counts 9 characters without the NUL.
TEST_F(Environment, SetGetAndRemove)
{
    char buffer[64];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

    ASSERT_TRUE(SetEnvironmentVariableA(kName, "meters=12"));
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "meters=12");
    EXPECT_STREQ(getenv(kName), "meters=12");

    ASSERT_TRUE(SetEnvironmentVariableA(kName, "7"));
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 1u);
    EXPECT_STREQ(buffer, "7");

    ASSERT_TRUE(SetEnvironmentVariableA(kName, nullptr));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(getenv(kName), nullptr);
    // Removing what is not there is no failure.
    EXPECT_TRUE(SetEnvironmentVariableA(kName, nullptr));
}

// A result of 0 can mean an empty or a missing variable, and only the last error tells them apart.
// It is set to the wrong answer first, to show that the call itself clears it.
TEST_F(Environment, EmptyValueIsSetButEmpty)
{
    ASSERT_TRUE(SetEnvironmentVariableA(kName, ""));
    char buffer[8] = "xxxxxxx";
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(GetEnvironmentVariableA(kName, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "");
}

// "abcdef" needs 7 bytes with its NUL. Sizes up to 6 answer 7 and store nothing, while exactly 7
// stores the value and answers 6.
TEST_F(Environment, SmallBufferGivesTheSizeNeededAndStoresNothing)
{
    ASSERT_TRUE(SetEnvironmentVariableA(kName, "abcdef"));
    const DWORD sizes[] = {0, 1, 6};
    for (DWORD size : sizes) {
        std::vector<char> buffer(size + 1, 'x');
        EXPECT_EQ(GetEnvironmentVariableA(kName, buffer.data(), size), 7u) << size;
        EXPECT_EQ(buffer[0], 'x') << size;
    }
    EXPECT_EQ(GetEnvironmentVariableA(kName, nullptr, 0), 7u);
    std::vector<char> exact(7);
    EXPECT_EQ(GetEnvironmentVariableA(kName, exact.data(), 7), 6u);
    EXPECT_STREQ(exact.data(), "abcdef");
}

// The equals sign separates name from value in the environment, so no name may contain it. Setting
// such a name is an invalid parameter, but reading it merely finds no variable.
TEST_F(Environment, BadNamesAreRefused)
{
    const char* names[] = {nullptr, "", "A=B", "="};
    for (const char* name : names) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEnvironmentVariableA(name, "v")) << (name ? name : "(null)");
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        char buffer[8];
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetEnvironmentVariableA(name, buffer, sizeof buffer), 0u);
        EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    }
}

TEST_F(Environment, BlockListsEveryVariableEndedByAnEmptyString)
{
    ASSERT_TRUE(SetEnvironmentVariableA(kName, "block value"));
    std::vector<std::string> expected;
    for (char** e = environ; *e != nullptr; ++e) {
        expected.emplace_back(*e);
    }

    LPCH block = GetEnvironmentStrings();
    ASSERT_NE(block, nullptr);
    std::vector<std::string> strings;
    // Each step passes one string and its NUL. A NUL where the next string would begin is the
    // empty string that ends the block.
    const char* p = block;
    while (*p != '\0') {
        strings.emplace_back(p);
        p += strings.back().size() + 1;
    }
    EXPECT_EQ(strings, expected);
    EXPECT_NE(std::find(strings.begin(), strings.end(), testing::Concat({kName, "=block value"})), strings.end());
    EXPECT_TRUE(FreeEnvironmentStrings(block));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(FreeEnvironmentStringsA(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Even without variables the block holds two NULs. The real environment is put back before the
// first assertion, as a failing one would return and leave the process with a pointer to a local
// array.
TEST_F(Environment, EmptyEnvironmentGivesTwoNuls)
{
    char** saved = environ;
    char* none[] = {nullptr};
    environ = none;
    LPCH block = GetEnvironmentStrings();
    environ = saved;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], '\0');
    EXPECT_EQ(block[1], '\0');
    FreeEnvironmentStrings(block);
}

} // namespace
