// The program itself as a child process: bad use shows the usage and exits with 3.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ScopedEnvironment.h"

#include "testing/Wait.h"

// Starts validate as a child process with arguments or an installation it cannot use, and checks
// the exit code and the text on standard error. RunValidate does the work for all tests: it spawns
// the program, drains its standard error through a pipe while waiting, and kills it when the bound
// passes. No server is started here, so each case has to end before the program needs one.
extern char** environ;

namespace
{

struct Outcome
{
    int status = -1; // exit code, 128 + signal, or -1 when it did not end in time
    std::string error;
};

// Runs validate with the arguments; what it wrote to standard error and how it ended.
Outcome RunValidate(const std::vector<std::string>& arguments)
{
    Outcome outcome;
    int err[2];
    // When the pipe or the spawn fails, status stays -1, which no expected exit code matches.
    if (pipe2(err, O_CLOEXEC) != 0) {
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words{VALIDATE_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, VALIDATE_PATH, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Leaves the child with the only write end; while the parent held one too, read could not
    // report the end.
    close(err[1]);
    if (!started) {
        close(err[0]);
        return outcome;
    }
    int status = 0;
    bool ended = false;
    testing::WaitUntil([&] {
        pollfd item{err[0], POLLIN, 0};
        char buffer[512];
        // The pipe is emptied in every round, because a child that fills it would block in its
        // write and never end. The timeout of 0 returns at once when nothing is there; after the
        // child has closed its end, poll still gives 1 and read returns 0, which leaves the loop.
        while (poll(&item, 1, 0) == 1) {
            const ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            outcome.error.append(buffer, size_t(n));
        }
        // Once the child is reaped the test on ended skips waitpid, which would fail and could no
        // longer give the status.
        ended = ended || waitpid(pid, &status, WNOHANG) == pid;
        return ended;
    });
    close(err[0]);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return outcome;
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Compared as a whole, with the blank and the two line ends that close it.
const char* const kUsage = "Fatal Error:\n\nUsage:\n\nvalidate.exe -Nnode_name -sserver_name -vnum_validators \n\n";

struct UsageCase
{
    const char* name;
    std::vector<std::string> arguments;
};

class BadUse : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(BadUse, ShowsTheUsageAndExitsWith3)
{
    const Outcome outcome = RunValidate(GetParam().arguments);
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.error, kUsage);
}

// "09" fails because the leading 0 makes it octal, where 9 is no digit; 2147483648 is 2^31, one
// more than a signed 32-bit number holds.
INSTANTIATE_TEST_SUITE_P(Arguments, BadUse,
                         ::testing::Values(UsageCase{"UpperCaseHex", {"-NVALIDATE1", "-sX", "-v", "0X10"}},
                                           UsageCase{"Letters", {"-NVALIDATE1", "-sX", "-v", "1a"}},
                                           UsageCase{"OctalNine", {"-NVALIDATE1", "-sX", "-v", "09"}},
                                           UsageCase{"TooLarge", {"-NVALIDATE1", "-sX", "-v", "2147483648"}},
                                           UsageCase{"NoNode", {"-sX", "-v2"}},
                                           UsageCase{"NoCount", {"-NVALIDATE1", "-sX"}},
                                           UsageCase{"OtherOption", {"-NVALIDATE1", "-v2", "-x"}},
                                           UsageCase{"MissingArgument", {"-NVALIDATE1", "-v"}},
                                           UsageCase{"Nothing", {}}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// An installation that cannot be read ends the start with a line that says why.
TEST(StartFailure, AnEmptyOrUnreadableInstallationIsSaidOnTheStandardError)
{
    // The process number keeps test runs that share a temporary directory apart.
    const std::string base = ::testing::TempDir() + "validate-installation-" + std::to_string(getpid());
    const struct
    {
        const char* name;
        bool directory; // installation.xml is a directory: it cannot be read
    } cases[] = {{"Empty", false}, {"Unreadable", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = base + "-" + c.name;
        std::filesystem::create_directories(folder);
        if (c.directory) {
            // A directory in the file's place cannot be read by any user, while a file without
            // read permission could still be read by root.
            std::filesystem::create_directories(folder + "/installation.xml");
        } else {
            std::ofstream(folder + "/installation.xml").flush();
        }
        // The child receives this process's environment, so the variable has to be set before
        // RunValidate.
        testing::ScopedEnvironment installation("QEL_INSTALL_DIR", folder.c_str());
        const Outcome outcome = RunValidate({"-NVALIDATE1", "-sX", "-v1"});
        // 1 tells a failed start from bad use, which exits with 3.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.error.rfind("validate: ", 0), 0u) << outcome.error;
        EXPECT_EQ(outcome.error.back(), '\n') << outcome.error;
        std::filesystem::remove_all(folder);
    }
}

} // namespace
