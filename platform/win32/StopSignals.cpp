/*
 * Turns stop signals into ordinary function calls through a pipe: the handler writes the signal
 * number as one byte, and a detached thread reads it and calls the newest receiver. The first
 * receiver added sets up the pipe, the thread and the handlers; removing the last restores the old
 * handlers and ends the thread with a zero byte. One mutex covers the receiver list and this setup
 * and teardown.
 */
#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Win32Platform
{

namespace
{

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::mutex g_lock;
std::vector<std::pair<int, StopSignalReceiver>> g_receivers;
int g_nextId = 1;
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_writeEnd = -1;
struct sigaction g_previous[3];

void OnSignal(int signal)
{
    // write may change errno under the interrupted code, so the old value is put back.
    const int saved = errno;
    const int fd = g_writeEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

void Deliver(int readEnd)
{
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = ::read(readEnd, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == 0) {
            break;
        }
        // The receiver is copied under the lock and called without it, so it may itself add or
        // remove receivers; a call under way can outlast its removal.
        StopSignalReceiver receiver;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!g_receivers.empty()) {
                receiver = g_receivers.back().second;
            }
        }
        if (receiver) {
            receiver(byte);
        }
    }
    ::close(readEnd);
}

} // namespace

int AddStopSignalReceiver(StopSignalReceiver receiver)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_receivers.empty()) {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
            // 0 means failure and is no valid id, since ids start at 1.
            return 0;
        }
        g_writeEnd = g_pipe[1];
        // Detached: it ends by itself when its pipe is closed, also at process exit.
        std::thread(Deliver, g_pipe[0]).detach();
        struct sigaction action
        {
        };
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &action, &g_previous[i]);
        }
    }
    const int id = g_nextId++;
    g_receivers.emplace_back(id, std::move(receiver));
    return id;
}

void RemoveStopSignalReceiver(int id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const size_t before = g_receivers.size();
    // An unknown id, 0 included, removes nothing, and the equal sizes then leave the handlers
    // alone.
    std::erase_if(g_receivers, [id](const auto& entry) { return entry.first == id; });
    if (before == g_receivers.size() || !g_receivers.empty()) {
        return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    g_writeEnd = -1;
    const unsigned char end = 0;
    (void)!::write(g_pipe[1], &end, 1);
    ::close(g_pipe[1]);
    g_pipe[1] = -1;
}

} // namespace Win32Platform
