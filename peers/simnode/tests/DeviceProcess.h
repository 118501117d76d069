// The simulated device in a process of its own (SIMNODE_PATH, given by the test
// program), its standard input and output on pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/Bounds.h"
#include "testing/Wait.h"

extern char** environ;

namespace simnodetest
{

// The device process; it ends when its input does.
class DeviceProcess
{
public:
    explicit DeviceProcess(const std::vector<std::string>& arguments)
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
        std::vector<std::string> words{SIMNODE_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        started_ = posix_spawn(&pid_, SIMNODE_PATH, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~DeviceProcess()
    {
        close(input_);
        close(output_);
        if (started_ && !reaped_ && !testing::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;
    bool Started() const { return started_; }
    // True once the process has ended within the bound, its input still open.
    bool Ended()
    {
        if (!started_ || reaped_) {
            return reaped_;
        }
        reaped_ = testing::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
        return reaped_;
    }
    // True once the device says it is connected as node within the bound: a peer
    // that calls it before then is Nak'd by the communications server.
    bool WaitConnected(const std::string& node)
    {
        const std::string line = "connected " + node;
        return started_ && ReadUntil([&](const std::string& answer) { return answer == line; }) == line;
    }
    // The device's answer line to the command ("applied" or "refused"); what came of
    // it when the device ends or gives none within the bound.
    std::string Command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return {};
        }
        return ReadUntil([](const std::string& answer) { return answer == "applied" || answer == "refused"; });
    }

private:
    // The first output line that is wanted; what came of it when the device ends or
    // gives none within the bound.
    template <typename Wanted>
    std::string ReadUntil(Wanted wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + testing::Scaled(testing::kEndToEndBound);
        std::string answer;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd readable{output_, POLLIN, 0};
            char c = 0;
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
                read(output_, &c, 1) != 1) {
                return answer;
            }
            if (c != '\n') {
                answer.push_back(c);
            } else if (wanted(answer)) {
                return answer;
            } else {
                answer.clear();
            }
        }
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    bool started_ = false;
    bool reaped_ = false;
};

} // namespace simnodetest
