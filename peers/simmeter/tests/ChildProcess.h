// A peer program run as a child process for a test: its standard output read line by
// line with a bound, stopped with SIGTERM (SIGKILL when it does not end in time).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace peertest
{

class ChildProcess
{
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> words = {program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = out[0];
    }
    ~ChildProcess()
    {
        Stop();
        if (output_ >= 0) {
            close(output_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output without its newline; nothing at end of output or when
    // none comes within the bound.
    std::optional<std::string> Line(std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                                    std::chrono::steady_clock::now());
            pollfd wait = {output_, POLLIN, 0};
            if (output_ < 0 || left.count() <= 0 || poll(&wait, 1, int(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[256];
            const ssize_t got = read(output_, buffer, sizeof buffer);
            if (got <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer, size_t(got));
        }
    }

    // The port of its "listening <port>" line, or 0.
    uint16_t ListeningPort()
    {
        const std::optional<std::string> line = Line();
        unsigned port = 0;
        if (!line || std::sscanf(line->c_str(), "listening %u", &port) != 1 || port > 65535) {
            return 0;
        }
        return static_cast<uint16_t>(port);
    }

    // SIGTERM, then SIGKILL when it has not ended within the bound; the exit status.
    int Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(10000))
    {
        if (pid_ <= 0) {
            return status_;
        }
        kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + bound;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
            pollfd none = {-1, 0, 0};
            poll(&none, 0, 10);
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        status_ = status;
        return status;
    }

    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = 0;
    std::string pending_;
};

} // namespace peertest
