// The server's own node and a node that talks to it, each in a process of its own,
// through the communications-server stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "testing/NetworkFixture.h"
#include "testing/Wait.h"

extern char** environ;

namespace
{

constexpr const char* kServer = "RECORDPUMP.LOCAL";
constexpr const char* kClient = "PEER.LOCAL";
constexpr const char* kPassword = "4711";

// A program with its standard input and output on pipes; killed if it outlives the
// object.
class Process
{
public:
    explicit Process(std::vector<std::string> arguments)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Process()
    {
        if (started_ && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (output_ >= 0) {
            close(output_);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return started_; }

    // The next line of output without its line break; none at its end or after the
    // bound.
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound = testing::kDefaultWaitBound)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                    std::chrono::steady_clock::now());
            pollfd ready{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[256];
            const ssize_t n = read(output_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Every line up to the end of the output.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        while (std::optional<std::string> line = ReadLine()) {
            lines.push_back(*line);
        }
        return lines;
    }
    bool WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closes its input; true when it then ended by itself with code 0.
    bool End()
    {
        CloseInput();
        int status = 0;
        ended_ = testing::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    void CloseInput()
    {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    bool started_ = false;
    bool ended_ = false;
    std::string buffered_;
};

// The value of the line that starts with the key and a blank; "<missing>" without one.
std::string Value(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& line : lines) {
        if (line.rfind(key + " ", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "<missing>";
}

TEST(OwnNodeEndToEndTest, AnotherNodeReadsWritesAndStandsThroughTheCommunicationsServer)
{
    testing::NetworkFixture fixture(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
                                    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
                                    "(17, 'PEER.LOCAL', 1, 2);");
    Process commserver({COMMSERVER_PATH, "--port", "0"});
    ASSERT_TRUE(commserver.Started());
    const std::optional<std::string> listening = commserver.ReadLine();
    ASSERT_TRUE(listening && listening->rfind("listening ", 0) == 0) << listening.value_or("<nothing>");
    std::string settings = "<configuration connection=\"";
    settings += testing::TestInstallation::Escape(fixture.Database().ConnectionString());
    settings += "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"";
    settings += listening->substr(10);
    settings += "\"/><ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:";
    settings += kPassword;
    settings += "}}\"/>";
    fixture.Installation().Rewrite(testing::TestInstallation::Document(fixture.WithPasswords(settings)));

    Process server({OWN_NODE_SERVER_PATH, kServer});
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.ReadLine(), "ready");

    Process first({OWN_NODE_CLIENT_PATH, kClient, kServer, kPassword, "first"});
    const std::vector<std::string> answers = first.Lines();
    ASSERT_TRUE(first.End());
    EXPECT_EQ(Value(answers, "name"), "Own Node");
    EXPECT_EQ(Value(answers, "setups"), " UnsignedArrayType {  256u 512u  }");
    // Writes need the installation's password; reads do not.
    EXPECT_EQ(Value(answers, "create-without-password"), "failure 11");
    EXPECT_EQ(Value(answers, "create"), "768");
    EXPECT_EQ(Value(answers, "write"), "1");
    EXPECT_EQ(Value(answers, "read"), "y");
    // Created, then run on two cycles: each reply was the client's session's.
    EXPECT_EQ(Value(answers, "standing"), "y y y");
    ASSERT_TRUE(server.WriteLine("filed"));
    EXPECT_EQ(server.ReadLine(), "filed 1");

    // A later run of the node has a new session (its start second).
    const std::string firstSession = Value(answers, "session");
    ASSERT_TRUE(testing::WaitUntil([&] { return std::to_string(std::time(nullptr)) != firstSession; }));
    Process second({OWN_NODE_CLIENT_PATH, kClient, kServer, kPassword, "second"});
    const std::vector<std::string> later = second.Lines();
    ASSERT_TRUE(second.End());
    EXPECT_NE(Value(later, "session"), firstSession);
    EXPECT_EQ(Value(later, "name"), "Own Node");
    // The first run's standing program went with its session.
    ASSERT_TRUE(server.WriteLine("filed"));
    EXPECT_EQ(server.ReadLine(), "filed 0");
    EXPECT_TRUE(server.End());
}

} // namespace
