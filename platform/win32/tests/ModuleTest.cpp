/*
 * Looks up the module that holds an address and the file path of a module, including a buffer that
 * is too short and addresses that belong to no module.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

// Its address lies in the test program's own image, so the lookup finds that program.
int InThisProgram = 0;

TEST(ModuleTest, AnAddressNamesItsModuleAndThePathItWasLoadedBy)
{
    HMODULE module = nullptr;
    ASSERT_TRUE(
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&InThisProgram), &module));
    ASSERT_NE(module, nullptr);
    char path[4096] = {};
    const DWORD length = GetModuleFileNameA(module, path, sizeof(path));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(path).size(), length);
    EXPECT_NE(std::string(path).find("win32_tests"), std::string::npos) << path;

    // Cut to the buffer, with the shortage reported.
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes hold three path characters and the terminator; the result is the buffer size, not
    // the path length.
    EXPECT_EQ(GetModuleFileNameA(module, small, sizeof(small)), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[3], '\0');
}

TEST(ModuleTest, NoModuleNamesTheProcesssProgramByItsAbsolutePath)
{
    char path[4096] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(path).size(), length);
    EXPECT_EQ(path[0], '/') << path;
    const std::string tail = "/platform_win32_tests";
    EXPECT_EQ(std::string(path).substr(length - tail.size()), tail) << path;
}

TEST(ModuleTest, AnAddressInNoModuleIsNotFound)
{
    // Starts non-null, so the null below shows that a failed lookup clears it.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(16), &module));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(module, nullptr);
    char path[16];
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(16), path, sizeof(path)), 0u);
    // Without the flag the pointer is read as a module name, not as an address.
    EXPECT_FALSE(GetModuleHandleExA(0, reinterpret_cast<LPCSTR>(&InThisProgram), &module));
}

} // namespace
