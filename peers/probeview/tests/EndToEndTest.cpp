// probeview run as a child process against this test process, which serves the debug
// console in its pipe form and its TCP form.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "qodl/DiagStream.h"
#include "qodl/QODiagnostic.h"
#include "qodl/qodl.h"
#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/VantoroDirectories.h"

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBound = testing::kEndToEndBound;

// One child with its standard input, output and error on pipes. Every wait on it is
// bounded; a child still running at the end is killed.
class Child
{
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    ~Child()
    {
        CloseInput();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
        if (err_ >= 0) {
            close(err_);
        }
    }

    bool Started() const { return pid_ > 0; }

    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
    }

    // A line the child may never read: it may have ended already, so a closed pipe is
    // no failure (and its SIGPIPE, held back for this thread, is taken and dropped).
    void SendUnread(const std::string& line)
    {
        const std::string text = line + "\n";
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const ssize_t n = write(in_, text.data(), text.size());
        const int error = errno;
        if (n < 0 && error == EPIPE) {
            const timespec none{};
            sigtimedwait(&pipeSignal, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        EXPECT_TRUE(n == ssize_t(text.size()) || (n < 0 && error == EPIPE)) << std::strerror(error);
    }

    void CloseInput()
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }

    // Reads standard output until what came since the last call matches (as a
    // whole) the expression; that text is consumed and returned in `got`.
    bool Expect(const std::string& expression, std::string& got)
    {
        const std::regex pattern(expression);
        const auto deadline = Clock::now() + testing::Scaled(kBound);
        for (;;) {
            std::smatch match;
            if (std::regex_search(pending_, match, pattern, std::regex_constants::match_continuous)) {
                got = match.str(0);
                pending_.erase(0, size_t(match.length(0)));
                return true;
            }
            if (!ReadSome(out_, pending_, deadline)) {
                got = pending_;
                return false;
            }
        }
    }

    // The exit code, or -1 when the child did not end within the bound. Whatever
    // was left on its output and error is collected.
    int Wait(std::string& rest, std::string& errors)
    {
        const auto deadline = Clock::now() + testing::Scaled(kBound);
        while (ReadSome(out_, pending_, deadline)) {
        }
        while (ReadSome(err_, errors, deadline)) {
        }
        rest = pending_;
        int status = 0;
        while (Clock::now() < deadline) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // The child closed its output, so it is ending: wait on it in short polls.
            poll(nullptr, 0, 10);
        }
        return -1;
    }

private:
    // False at the end of the stream or the deadline.
    static bool ReadSome(int fd, std::string& into, Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        into.append(buffer, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    std::string pending_;
};

testing::TestInstallation& Installation()
{
    // One for the whole program: the debug directory is asked once per process.
    static testing::TestInstallation* const installation = [] {
        auto* made = new testing::TestInstallation(testing::TestInstallation::Document(""));
        static const std::string directory = made->Directory();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        });
        return made;
    }();
    return *installation;
}

std::string DebugDirectory()
{
    RegisterSuiteComponents();
    Installation();
    const std::string directory(VantoroDirectories::Instance().GetDirectoryC().View());
    std::filesystem::create_directories(directory);
    return directory;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using testing::FreeLoopbackPort;

std::string Escaped(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool GroupCommand(DiagCommand& command);

// A group of this process for the console to reach.
struct E2EGroup
{
    E2EGroup() : group("e2egrp", GroupCommand)
    {
        group.AddOption("verbose", std::make_shared<BooleanDiagnosticOption>("verbose output"));
    }
    QODiagnosticExt group;
};
// Set by the test's thread after the library's servers are up and read by a courier:
// the console (another process) is all that orders the two, so the pointer is atomic.
std::atomic<E2EGroup*> g_group{nullptr};

bool GroupCommand(DiagCommand& command)
{
    return g_group.load()->group.Execute(command);
}

class ProbeViewEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        try {
            directory_ = DebugDirectory();
        } catch (const QOXmsg& e) {
            FAIL() << e.Text();
        }
        file_ = directory_ + "/e2e_" + std::to_string(getpid()) + ".log";
        std::filesystem::remove(file_);
    }

    void TearDown() override
    {
        // The couriers that might call the group end with the library.
        if (QODL::IsRunning()) {
            qodl_shutdown();
        }
        delete g_group.exchange(nullptr);
        std::filesystem::remove(file_);
    }

    void StartLibrary(const std::string& endpoint)
    {
        qodl_init("e2eapp", QOString(endpoint.c_str()), "", false, false);
        g_group.store(new E2EGroup);
        ASSERT_TRUE(g_group.load()->group.IsRegistered());
    }

    // The commands every form answers the same way.
    void CommonSession(Child& child)
    {
        std::string got;
        child.Send("who");
        EXPECT_TRUE(child.Expect("srr\ne2egrp\n", got)) << got;

        child.Send("get srr interface");
        EXPECT_TRUE(child.Expect("7\t0\nMailbox Address\tTask Name\tState\tTotal Sent\tTotal Rec'd\tRecv Q "
                                 "Size\tBlock On Address\n",
                                 got))
            << got;

        child.Send("set e2egrp verbose ON");
        EXPECT_TRUE(child.Expect("verbose: on\n", got)) << got;
        child.Send("get nosuch x");
        EXPECT_TRUE(child.Expect("No such library registered\n", got)) << got;

        const std::string name = std::filesystem::path(file_).filename().string();
        child.Send("file on " + name);
        EXPECT_TRUE(child.Expect("Logging Status:On: " + Escaped(file_) + "\n", got)) << got;

        child.Send("echo hello from the console");
        EXPECT_TRUE(child.Expect("ok\n", got)) << got;
        // The record must be written before the worker is stopped.
        const std::regex record("[0-9]+ [0-9]+ e2eapp probeview hello from the console\x02");
        std::string text;
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
                text = ReadFile(file_);
                return std::regex_match(text, record);
            },
            kBound))
            << text;

        child.Send("file off");
        EXPECT_TRUE(child.Expect("Logging Status:Off: " + Escaped(file_) + "\n", got)) << got;

        child.Send("file on ../outside.log");
        EXPECT_TRUE(child.Expect("Invalid Debug Filename: \\.\\./outside\\.log\n", got)) << got;
    }

    std::string directory_;
    std::string file_;
};

} // namespace

TEST_F(ProbeViewEndToEnd, PipeForm)
{
    const std::string endpoint = "e2e" + std::to_string(getpid());
    StartLibrary(endpoint);

    Child child({PROBEVIEW_PATH, "-n", "e2e Diagnostic Console", endpoint});
    ASSERT_TRUE(child.Started());
    std::string got;
    EXPECT_TRUE(child.Expect("e2e Diagnostic Console\n", got)) << got;
    CommonSession(child);

    child.Send("bogus");
    EXPECT_TRUE(child.Expect("unknown command: bogus\n", got)) << got;
    child.Send("quit");
    child.SendUnread("who");
    std::string rest, errors;
    EXPECT_EQ(child.Wait(rest, errors), 0) << errors;
    EXPECT_EQ(rest, "");
}

TEST_F(ProbeViewEndToEnd, TcpFormAndWatch)
{
    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    StartLibrary(std::to_string(port));

    Child child({PROBEVIEW_PATH, std::to_string(port)});
    ASSERT_TRUE(child.Started());
    CommonSession(child);

    std::string got;
    child.Send("watch 0");
    ASSERT_TRUE(child.Expect("watching port ([0-9]+)\nLogging Status:On: localhost:[0-9]+\n", got)) << got;
    const std::smatch ports = [&] {
        std::smatch m;
        std::regex_search(got, m, std::regex("watching port ([0-9]+)\nLogging Status:On: localhost:([0-9]+)\n"));
        return m;
    }();
    EXPECT_EQ(ports.str(1), ports.str(2));

    child.Send("echo watched text");
    EXPECT_TRUE(child.Expect("(ok\n)?watch: [0-9]+ [0-9]+ e2eapp probeview watched text\n(ok\n)?", got)) << got;
    EXPECT_NE(got.find("ok\n"), std::string::npos) << got;

    // A group's own remote output reaches the watcher too.
    g_group.load()->group.SetRemote();
    {
        DiagStream text(g_group.load()->group);
        text << "from the group";
    }
    EXPECT_TRUE(child.Expect("watch: [0-9]+ [0-9]+ e2eapp e2egrp from the group\n", got)) << got;

    child.Send("socket off");
    EXPECT_TRUE(child.Expect("Logging Status:Off: localhost:[0-9]+\n", got)) << got;

    // End of input ends it as well as quit does.
    child.CloseInput();
    std::string rest, errors;
    EXPECT_EQ(child.Wait(rest, errors), 0) << errors;
    EXPECT_EQ(rest, "");
}

TEST(ProbeViewFailures, NoConsoleGivesAMessageAndExitCode1)
{
    const std::string endpoint = "nobody" + std::to_string(getpid());
    Child child({PROBEVIEW_PATH, endpoint});
    ASSERT_TRUE(child.Started());
    child.Send("who");
    std::string rest, errors;
    EXPECT_EQ(child.Wait(rest, errors), 1);
    EXPECT_EQ(rest, "");
    EXPECT_NE(errors.find("probeview: connection to pipe qodebug\\" + endpoint + " failed: "), std::string::npos)
        << errors;

    Child usage({PROBEVIEW_PATH});
    ASSERT_TRUE(usage.Started());
    EXPECT_EQ(usage.Wait(rest, errors), 2);
    EXPECT_NE(errors.find("usage: probeview [-n <title>] <endpoint>"), std::string::npos) << errors;

    // An option names no pipe: -h is the usage, asked for, and another one a mistake.
    for (const auto& [option, code] : {std::pair{"-h", 0}, std::pair{"--help", 0}, std::pair{"-x", 2}}) {
        Child asked({PROBEVIEW_PATH, option});
        ASSERT_TRUE(asked.Started());
        std::string out, err;
        EXPECT_EQ(asked.Wait(out, err), code) << option;
        EXPECT_NE((code == 0 ? out : err).find("usage: probeview [-n <title>] <endpoint>"), std::string::npos)
            << option << "\n"
            << out << err;
        EXPECT_EQ((out + err).find("qodebug"), std::string::npos) << option << "\n" << out << err;
    }
}

// Without a single command read, a console that is not there is an error on standard
// error and exit code 1: a closed port, a pipe nobody serves.
TEST(ProbeViewFailures, AnEndpointNobodyServesIsAnErrorBeforeAnyCommand)
{
    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string pipe = "nobody" + std::to_string(getpid()) + ":1";
    for (const auto& [endpoint, where] :
         {std::pair{std::to_string(port), "port " + std::to_string(port)}, std::pair{pipe, "pipe qodebug\\" + pipe}}) {
        Child child({PROBEVIEW_PATH, endpoint});
        ASSERT_TRUE(child.Started());
        child.CloseInput();
        std::string rest, errors;
        EXPECT_EQ(child.Wait(rest, errors), 1) << endpoint;
        EXPECT_EQ(rest, "") << endpoint;
        EXPECT_EQ(errors.rfind("probeview: connection to " + where + " failed: ", 0), 0u) << errors;
    }
}
