/*
 * Exercises the helpers that read the process's surroundings: environment variables, computer
 * name, current directory, arguments, environment blocks and the workstation name. The table tests
 * set one variable per case through a scoped object, so a case's value is in place just for its
 * own pass through the loop. Two tests alter state that belongs to the whole process, and so must
 * undo it before they end: one changes the current directory, the other registers component
 * classes under a shared class id.
 */
#include "tools/utils/Environment.h"

#include <suite.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "testing/ScopedEnvironment.h"
#include "tools/utils/QOXmsg.h"

namespace
{

TEST(EnvironmentVariables, IntegersAsAtoiReadsThem)
{
    const struct
    {
        const char* value; // null: not set
        int32_t result;
    } cases[] = {
        {"12abc", 12},
        {"", 0},
        {nullptr, -7},
        {"  42", 42},
        {"-15", -15},
        {"+8", 8},
        {"abc", 0},
        {"0x10", 0},
        {"007", 7},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"\t3 4", 3},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment env("QEL_TEST_ENV_INT", c.value);
        // Set after the variable is in place, so that nothing the scoped object does can disturb
        // the marker. If GetEnvInt let a failed lookup of the unset variable show, 1234 would be
        // replaced.
        SetLastError(1234);
        EXPECT_EQ(GetEnvInt("QEL_TEST_ENV_INT", -7), c.result) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(GetLastError(), 1234u) << "the caller's last error stays";
    }
    // A null name takes the default, just as an unset variable does.
    EXPECT_EQ(GetEnvInt(nullptr, 5), 5);
}

TEST(EnvironmentVariables, TextsAndTheirAbsence)
{
    // Long enough to show truncation if the value were read into a short fixed buffer.
    const std::string longValue(5000, 'v');
    const struct
    {
        const char* value;
        const char* result;
    } cases[] = {
        {"text with = and blanks", "text with = and blanks"},
        {"", ""},
        {nullptr, ""},
        {longValue.c_str(), longValue.c_str()},
    };
    // Unset and empty both come back as empty text, so a caller of GetEnvString cannot tell them
    // apart.
    for (const auto& c : cases) {
        testing::ScopedEnvironment env("QEL_TEST_ENV_TEXT", c.value);
        EXPECT_EQ(GetEnvString("QEL_TEST_ENV_TEXT"), c.result);
    }
}

TEST(ComputerName, IsTheSystemsName)
{
    char name[64] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(GetComputerNameText(), name);
}

TEST(CurrentDirectory, IsTheProcessesOrADot)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(CurrentDirectoryText(), cwd);

    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qel-gone-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chdir(pattern), 0);
    // Removing the directory while the process stands in it leaves no path for getcwd to report,
    // which brings on the "." answer.
    ASSERT_EQ(rmdir(pattern), 0);
    const QOString gone = CurrentDirectoryText();
    // Go back before checking the result, so that a mismatch cannot leave later tests in a
    // directory that no longer exists.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(gone, ".");
}

TEST(ProcessArguments, OneTextPerWord)
{
    // A null word becomes an empty text instead of ending the list, so the later words keep their
    // positions.
    const char* words[] = {"prog", nullptr, "", "last word"};
    const Win32::ProcessArguments arguments(4, words);
    ASSERT_EQ(arguments.Entries(), 4u);
    EXPECT_EQ(arguments[0], "prog");
    EXPECT_EQ(arguments[1], "");
    EXPECT_EQ(arguments[2], "");
    EXPECT_EQ(arguments[3], "last word");
    EXPECT_TRUE(Win32::ProcessArguments(0, nullptr).IsEmpty());
}

TEST(StringVector, SplitsABlock)
{
    EXPECT_TRUE(Win32::StringVector(nullptr).IsEmpty());
    EXPECT_TRUE(Win32::StringVector("\0").IsEmpty());
    // Each entry ends with a zero and an empty entry ends the block. The splitter keeps entries
    // whole, so the one that starts with "=" is not divided here.
    const char block[] = "A=1\0=C:=C:\\x\0B\0\0";
    const Win32::StringVector strings(block);
    ASSERT_EQ(strings.Entries(), 3u);
    EXPECT_EQ(strings[0], "A=1");
    EXPECT_EQ(strings[1], "=C:=C:\\x");
    EXPECT_EQ(strings[2], "B");
}

TEST(ProcessInfo, EnvironmentBlockNamesAndValues)
{
    // The search for the dividing "=" starts at the second character: "=C:=C:\dir" gives the name
    // "=C:", and "A=b=c" divides at its first "=". A repeated name takes the later value, so these
    // eight entries leave six names.
    const char block[] = "=C:=C:\\dir\0PATH=/bin\0EMPTY=\0NOEQUALS\0A=b=c\0PATH=/usr/bin\0=\0==x\0\0";
    QOStringDictionary<QOString> env(11);
    Win32::ProcessInfo::ReadEnvironment(block, env);
    const struct
    {
        const char* name;
        const char* value;
    } expected[] = {
        {"=C:", "C:\\dir"},
        {"PATH", "/usr/bin"},
        {"EMPTY", ""},
        {"NOEQUALS", ""},
        {"A", "b=c"},
        // "=" alone is a name; in "==x" the "=" at the second character divides.
        {"=", "x"},
    };
    EXPECT_EQ(env.Entries(), 6u);
    for (const auto& e : expected) {
        const QOString* value = env.Find(QOString(e.name));
        ASSERT_NE(value, nullptr) << e.name;
        EXPECT_EQ(*value, e.value) << e.name;
    }
    // The first name read is also the first key, although "=" would sort ahead of it.
    EXPECT_EQ(env.Keys()[0], "=C:");
}

TEST(ProcessInfo, IsMadeOnceFromTheProcess)
{
    testing::ScopedEnvironment env("QEL_TEST_PROCESS_INFO", "present");
    const IRefPtr<Win32::ProcessInfo> info = Win32::ProcessInfo::Instance();
    ASSERT_TRUE(info);
    // Comparing the raw pointers shows that both calls hand out the same object, not two equal
    // ones.
    EXPECT_EQ(info.Get(), Win32::ProcessInfo::Instance().Get());
    EXPECT_NE(std::string(info->ProgramName().Data()).find("tools_utils_tests"), std::string::npos);
    EXPECT_EQ(info->Arguments().Entries(), static_cast<uint32_t>(Win32Platform::ArgumentCount()));
    EXPECT_EQ(info->CurrentDirectory(), CurrentDirectoryText());
    EXPECT_EQ(info->StartupInfo().cb, sizeof(STARTUPINFOA));
    const QOString* path = info->Environment().Find(QOString("PATH"));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, GetEnvString("PATH"));
}

// Stands in for the system information component. Only the workstation getter can be made to fail;
// the others return fixed values.
class FakeInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    // Static, because the factory makes the object and the test has no pointer to it through which
    // to set the outcome.
    static inline HRESULT failure = S_OK;

    _bstr_t GetProduct() override { return "QEL"; }
    _bstr_t GetVersion() override { return "1"; }
    _bstr_t GetBuild() override { return "2"; }
    _bstr_t GetSystemLogConnection() override { return ""; }
    _bstr_t GetWorkstation() override
    {
        if (FAILED(failure)) {
            throw _com_error(failure, "no workstation here");
        }
        return "WS-7";
    }
    _bstr_t GetConfigurationConnection() override { return ""; }
    int32_t GetConfigurationTimeout() override { return 60; }
    uint32_t GetRefreshInterval() override { return 30000; }
    int32_t GetDiagnosticPortBase() override { return 6000; }
};

TEST(WorkstationName, ComesFromTheVersionInformationComponent)
{
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                    ComPlatform::FactoryOf<FakeInformation>());
    FakeInformation::failure = S_OK;
    EXPECT_EQ(GetWorkstationName(), "WS-7");

    FakeInformation::failure = E_ABORT;
    try {
        GetWorkstationName();
        // ADD_FAILURE lets the test run on to RevokeClass; FAIL would return and leave the fake
        // registered.
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_ABORT);
        EXPECT_STREQ(e.Description(), "no workstation here");
    }
    // Revoked before the same class id is registered again, so that the failing factory is the one
    // that answers next.
    ComPlatform::RevokeClass(cookie);

    // A component that cannot be made: its creation error.
    const DWORD failing = ComPlatform::RegisterClass(CLSID_SystemInformation, "", [](REFIID, void** ppv) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    });
    try {
        GetWorkstationName();
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    }
    ComPlatform::RevokeClass(failing);
}

} // namespace
