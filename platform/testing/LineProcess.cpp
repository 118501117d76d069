/*
 * Runs a child process and talks to it line by line through pipes on its standard input and
 * output. A reader thread appends what the child writes to text_ and sets closed_ at the end of
 * output, both under lock_; the waiting methods poll these two through WaitUntil. ReadLine and
 * WaitForLine share the position taken_, so a line one of them has passed is not seen by the
 * other, while Text returns everything read so far.
 */
#include "testing/LineProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing
{

LineProcess::LineProcess(std::vector<std::string> arguments, std::chrono::milliseconds bound, bool errorsToo)
    : bound_(bound)
{
    int in[2];
    int out[2];
    if (arguments.empty() || pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps these descriptors while the
    // pipes' originals close when it starts.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errorsToo) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While this process held a writing end, the reader would not see the end of output. With it
    // closed, a failed start ends the reader at once.
    close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, output = out[0]] {
        char chunk[4096];
        for (ssize_t n; (n = read(output, chunk, sizeof chunk)) > 0;) {
            const std::lock_guard<std::mutex> hold(lock_);
            text_.append(chunk, size_t(n));
        }
        close(output);
        const std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    });
}

LineProcess::~LineProcess()
{
    // Killed before the join: the reader returns when the writing end closes, which a running
    // child would hold open.
    if (started_ && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (reader_.joinable()) {
        reader_.join();
    }
}

std::string LineProcess::Text()
{
    const std::lock_guard<std::mutex> hold(lock_);
    return text_;
}

std::optional<std::string> LineProcess::ReadLine()
{
    std::optional<std::string> line;
    WaitUntil(
        [&] {
            const std::lock_guard<std::mutex> hold(lock_);
            const size_t end = text_.find('\n', taken_);
            if (end != std::string::npos) {
                line = text_.substr(taken_, end - taken_);
                taken_ = end + 1;
                return true;
            }
            // Stops the wait once no more can come; a last piece without a newline is not returned
            // as a line.
            return closed_;
        },
        bound_);
    return line;
}

std::string LineProcess::WaitForLine(const std::string& part)
{
    std::string found;
    WaitUntil(
        [&] {
            const std::lock_guard<std::mutex> hold(lock_);
            for (size_t end; (end = text_.find('\n', taken_)) != std::string::npos;) {
                std::string line = text_.substr(taken_, end - taken_);
                // Lines that do not match are used up too, so a later wait starts behind them.
                taken_ = end + 1;
                if (line.find(part) != std::string::npos) {
                    found = std::move(line);
                    return true;
                }
            }
            return closed_;
        },
        bound_);
    return found;
}

std::vector<std::string> LineProcess::Lines()
{
    std::vector<std::string> lines;
    while (std::optional<std::string> line = ReadLine()) {
        lines.push_back(std::move(*line));
    }
    return lines;
}

bool LineProcess::WaitForOutputEnd()
{
    return WaitUntil(
        [&] {
            const std::lock_guard<std::mutex> hold(lock_);
            return closed_;
        },
        bound_);
}

bool LineProcess::Write(const std::string& text)
{
    // A write that takes just a part of the text counts as failed; the rest is not sent.
    return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool LineProcess::WriteLine(const std::string& line)
{
    return Write(line + "\n");
}

std::string LineProcess::Ask(const std::string& line, const std::string& answer)
{
    if (!WriteLine(line)) {
        return "<not written>";
    }
    return WaitForLine(answer);
}

void LineProcess::CloseInput()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

int LineProcess::WaitForExit()
{
    return WaitForExit(bound_);
}

int LineProcess::WaitForExit(std::chrono::milliseconds bound)
{
    if (!started_) {
        return -1;
    }
    if (!ended_) {
        // waitpid reaps the child, after which its process id may go to another process; ended_
        // keeps later calls and the destructor from using it.
        ended_ = WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, bound);
        // What it wrote last is read before its exit is answered.
        if (ended_) {
            WaitForOutputEnd();
        }
    }
    // A child ended by a signal gives -1, as does one still running at the bound.
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool LineProcess::End()
{
    CloseInput();
    return WaitForExit() == 0;
}

} // namespace testing
