/*
 * Tests the Win32 process calls as they behave on a POSIX host: splitting and quoting command
 * lines, what a process learns about itself, and starting, waiting for and reaping children.
 * Results are cross-checked with host calls such as getcwd, stat, kill and waitpid. The child
 * tests work in a temporary directory owned by their fixture: Run starts a command line and
 * returns its exit code, then Exists looks for the file the child should have left and books it
 * for removal. A file that is not booked keeps the directory from being removed.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/Wait.h"

namespace
{

using Words = std::vector<std::string>;

TEST(CommandLineSplit, FollowsWindowsRules)
{
    // Backslashes count only in front of a quote: a pair gives one backslash, and an odd one left
    // over makes the quote literal. So three and a quote give \" in the third row, while four and
    // a quote give two backslashes and open a quoted part in the fourth. Inside quotes a doubled
    // quote gives one quote and the quoted part goes on, which is why the fifth row is a single
    // word.
    const struct
    {
        const char* line;
        Words words;
    } cases[] = {
        {R"("abc" d e)", {"abc", "d", "e"}},
        {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},
        {"  leading \t and   trailing  ", {"leading", "and", "trailing"}},
        {R"("")", {""}},
        {R"(a "" b)", {"a", "", "b"}},
        {R"("unterminated quote)", {"unterminated quote"}},
        {R"(C:\dir\prog.exe "x\\")", {R"(C:\dir\prog.exe)", R"(x\)"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32Platform::SplitCommandLine(c.line), c.words) << c.line;
        int count = -1;
        LPSTR* argv = CommandLineToArgvA(c.line, &count);
        ASSERT_NE(argv, nullptr) << c.line;
        EXPECT_EQ(Words(argv, argv + count), c.words) << c.line;
        EXPECT_EQ(argv[count], nullptr) << c.line;
        LocalFree(argv);
    }
    EXPECT_TRUE(Win32Platform::SplitCommandLine(nullptr).empty());
    // Starts at -1 so that the zero expected below must have been written by the call.
    int count = -1;
    LPSTR* none = CommandLineToArgvA(nullptr, &count);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(none[0], nullptr);
    LocalFree(none);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CommandLineToArgvA("a b", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CommandLineSplit, QuotedWordsSplitBackToThemselves)
{
    const Words words = {
        "plain",     "",     "two words", R"(quote")", R"(back\slash)", R"(trailing\)", R"(both\" and \\")",
        "tab\there", R"(\\)"};
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += Win32Platform::QuoteArgument(w);
    }
    EXPECT_EQ(Win32Platform::SplitCommandLine(line.c_str()), words) << line;
    EXPECT_EQ(Win32Platform::QuoteArgument("plain"), "plain");
    EXPECT_EQ(Win32Platform::QuoteArgument(R"(trailing\)"), R"(trailing\)");
    // The blank forces quotes, so the last backslash is doubled to keep it from escaping the
    // closing quote. The word above has no blank, gets no quotes and so keeps its single
    // backslash.
    EXPECT_EQ(Win32Platform::QuoteArgument(R"(a b\)"), R"("a b\\")");
}

TEST(OwnProcess, CommandLineAndArgumentsComeFromTheProcess)
{
    const int count = Win32Platform::ArgumentCount();
    char** argv = Win32Platform::ArgumentVector();
    ASSERT_GE(count, 1);
    EXPECT_EQ(argv[count], nullptr);
    EXPECT_NE(std::string(argv[0]).find("platform_win32_tests"), std::string::npos);
    Words words(argv, argv + count);
    EXPECT_EQ(Win32Platform::SplitCommandLine(GetCommandLineA()), words);
}

TEST(OwnProcess, CurrentDirectoryIsSizedByAFirstCall)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A size that is too small gives the room needed with the terminator, a successful call the
    // length without it. For /tmp that is 5 from the sizing call, 5 again with 4 bytes, and 4 with
    // 5 bytes.
    const DWORD needed = GetCurrentDirectoryA(0, nullptr);
    EXPECT_EQ(needed, std::strlen(cwd) + 1);
    std::vector<char> small(needed - 1);
    EXPECT_EQ(GetCurrentDirectoryA(needed - 1, small.data()), needed);
    std::vector<char> buffer(needed);
    EXPECT_EQ(GetCurrentDirectoryA(needed, buffer.data()), needed - 1);
    EXPECT_STREQ(buffer.data(), cwd);
}

TEST(OwnProcess, RemovedCurrentDirectoryFails)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char pattern[] = "/tmp/qel-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chdir(pattern), 0);
    ASSERT_EQ(rmdir(pattern), 0);
    SetLastError(0);
    char buffer[PATH_MAX];
    const DWORD result = GetCurrentDirectoryA(sizeof buffer, buffer);
    // Read before chdir, which could disturb it. The test then goes back first and checks
    // afterwards, because later tests in this process need a current directory that exists.
    const DWORD error = GetLastError();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(OwnProcess, StartupInfoHasItsSizeAndZeros)
{
    STARTUPINFOA si;
    // The fill pattern makes a field the call forgot to write differ from zero.
    std::memset(&si, 0xAB, sizeof si);
    GetStartupInfoA(&si);
    EXPECT_EQ(si.cb, sizeof si);
    EXPECT_EQ(si.dwFlags, 0u);
    EXPECT_EQ(si.lpDesktop, nullptr);
    EXPECT_EQ(si.hStdError, nullptr);
}

class ChildTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qel-child-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string& f : created_) {
            unlink((dir_ + "/" + f).c_str());
        }
        rmdir(dir_.c_str());
    }

    // Starts the command line and waits (bounded) for its end; its exit code.
    DWORD Run(std::string line, LPVOID environment = nullptr, LPCSTR directory = nullptr, BOOL inherit = FALSE)
    {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(
            CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, 0, environment, directory, &si, &pi))
            << line << " error " << GetLastError();
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0) << line;
        EXPECT_EQ(WaitForSingleObject(pi.hThread, 10000), WAIT_OBJECT_0) << line;
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        DWORD threadCode = 0;
        EXPECT_TRUE(GetExitCodeThread(pi.hThread, &threadCode));
        EXPECT_EQ(threadCode, code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }

    bool Exists(const std::string& name)
    {
        created_.push_back(name);
        struct stat st;
        return stat((dir_ + "/" + name).c_str(), &st) == 0;
    }

    std::string dir_;
    std::vector<std::string> created_;
};

TEST_F(ChildTest, ExitCodesComeBackThroughTheHandles)
{
    EXPECT_EQ(Run("true"), 0u);
    EXPECT_EQ(Run("false"), 1u);
    EXPECT_EQ(Run(R"(sh -c "exit 7")"), 7u);
}

TEST_F(ChildTest, WordsArriveAsSplit)
{
    // After C++ escapes the line holds "dir/a b", then dir/c\"d, then "dir/e\\", so touch should
    // get names ending in a b, c"d and e\.
    EXPECT_EQ(Run("touch \"" + dir_ + "/a b\" " + dir_ + "/c\\\"d \"" + dir_ + "/e\\\\\""), 0u);
    EXPECT_TRUE(Exists("a b"));
    EXPECT_TRUE(Exists("c\"d"));
    EXPECT_TRUE(Exists("e\\"));
    // No shell: its characters are plain text.
    EXPECT_EQ(Run("touch " + dir_ + "/$HOME;x"), 0u);
    EXPECT_TRUE(Exists("$HOME;x"));
}

TEST_F(ChildTest, DirectoryAndEnvironmentAreTheCallers)
{
    EXPECT_EQ(Run("touch relative", nullptr, dir_.c_str()), 0u);
    EXPECT_TRUE(Exists("relative"));

    // Strings end with a null and the block with one more, which the literal's own terminator
    // supplies. The block stands for the whole environment, so PATH has to be in it.
    static char block[] = "QEL_CHILD_X=1\0PATH=/usr/bin:/bin\0";
    EXPECT_EQ(Run(R"(sh -c "test \"$QEL_CHILD_X\" = 1")", block), 0u);
    unsetenv("QEL_CHILD_X");
    // Without a block the child takes the caller's environment as it is at the call: unset
    // compares an empty string with 1 and gives 1, set gives 0.
    EXPECT_EQ(Run(R"(sh -c "test \"$QEL_CHILD_X\" = 1")"), 1u);
    setenv("QEL_CHILD_X", "1", 1);
    EXPECT_EQ(Run(R"(sh -c "test \"$QEL_CHILD_X\" = 1")"), 0u);
    unsetenv("QEL_CHILD_X");
}

TEST_F(ChildTest, HandlesAreInheritedOnlyWhenAsked)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // without close-on-exec
    // /proc/self is the process that looks, so test examines its own descriptors, not those of
    // this process.
    const std::string line = "test -e /proc/self/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(Run(line, nullptr, nullptr, FALSE), 1u);
    EXPECT_EQ(Run(line, nullptr, nullptr, TRUE), 0u);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ChildTest, RunningChildIsStillActiveUntilItEnds)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    char line[] = "sleep 60";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_NE(pi.dwProcessId, 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    // The reported process id is the host's own, so kill can use it directly.
    ASSERT_EQ(kill(static_cast<pid_t>(pi.dwProcessId), SIGTERM), 0);
    HANDLE both[] = {pi.hProcess, pi.hThread};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    // Death by a signal is reported as 128 plus its number, as shells do; SIGTERM is 15, which
    // gives 143.
    EXPECT_EQ(code, 128u + SIGTERM);
    // Reaped before the handles signalled.
    EXPECT_EQ(waitpid(static_cast<pid_t>(pi.dwProcessId), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(ChildTest, ChildWhoseHandlesAreClosedAtOnceIsReaped)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    char line[] = "true";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // With both handles gone nobody can wait through them, so the reaping must not depend on an
    // open handle.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const pid_t pid = static_cast<pid_t>(pi.dwProcessId);
    // A zombie still answers kill(pid, 0); a reaped child does not.
    EXPECT_TRUE(testing::WaitUntil([pid] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(ChildTest, FailuresGiveTheWindowsError)
{
    const std::string script = dir_ + "/not-executable";
    // The temporary stream closes at the end of the statement, and the new file has no execute
    // permission, which is what the access-denied row needs.
    std::ofstream(script) << "#!/bin/sh\n";
    // No Exists call follows in this test, so the name is booked by hand.
    created_.push_back("not-executable");
    const struct
    {
        const char* application;
        std::string line;
        DWORD error;
    } cases[] = {
        {nullptr, "qel-no-such-program-here", ERROR_FILE_NOT_FOUND},
        {nullptr, "/nonexistent/dir/prog arg", ERROR_FILE_NOT_FOUND},
        {nullptr, "", ERROR_FILE_NOT_FOUND},
        {nullptr, script, ERROR_ACCESS_DENIED},
        {"/tmp", "tmp", ERROR_ACCESS_DENIED},
        // An application name is a path, never searched for.
        {"true", "true", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::string line = c.line;
        SetLastError(0);
        EXPECT_FALSE(CreateProcessA(c.application, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            << c.line;
        EXPECT_EQ(GetLastError(), c.error) << c.line;
    }
}

TEST_F(ChildTest, ApplicationNameIsRunWithTheCommandLineWords)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The first word takes the place of argv[0] and touch does not treat it as a file; the program
    // itself comes from the application name.
    std::string line = "ignored-name " + dir_ + "/made";
    ASSERT_TRUE(CreateProcessA("/usr/bin/touch", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(Exists("made"));
}

TEST(ExitCode, OnlyProcessHandlesAnswer)
{
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(event, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
}

} // namespace
