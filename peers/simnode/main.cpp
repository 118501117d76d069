// simnode --tree <file> --node <device name>... [--count <n>] [--interval <ms>]
// [--bad-program <handle>] [--timeout <handle>] [--state <file>] [--reconnect <ms>]: a
// simulated device attached to the communications server, answering programs from the
// tree in the file, or several such devices (each --node one, or --count of them named
// after the one --node name with 1..n appended), each with a connection of its own;
// takes "counter <handle> <value>" lines on its standard input, applied to every
// device, and ends with that input, or once every connection ended and could not be
// made again within the reconnect time (30 s). With a state file the logs continue
// where the last run left them.
#include <com.h>
#include <suite.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SimNode.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// Commands come one a line, for every device; the end of the input ends the devices.
// The reader waits on the input and on a wake-up, so that the devices' end stops it
// before they are freed, while the input stays open.
class CommandInput
{
public:
    CommandInput()
    {
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            std::perror("simnode: pipe");
            std::_Exit(1);
        }
    }
    ~CommandInput()
    {
        Stop();
        close(wake_[0]);
        close(wake_[1]);
    }
    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;

    void Start(const std::vector<simnode::Device*>& devices)
    {
        thread_ = std::thread([this, devices] { Read(devices); });
    }
    void Stop()
    {
        if (thread_.joinable()) {
            const char byte = 0;
            while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
    }

private:
    void Read(const std::vector<simnode::Device*>& devices)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd items[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(items, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (items[1].revents != 0) {
                return;
            }
            const ssize_t n = read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The last line needs no line end.
                if (!pending.empty()) {
                    Apply(devices, pending);
                }
                std::fflush(stdout);
                std::_Exit(0);
            }
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                Apply(devices, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    static void Apply(const std::vector<simnode::Device*>& devices, const std::string& line)
    {
        bool applied = true;
        for (simnode::Device* device : devices) {
            applied = device->Apply(line) && applied;
        }
        std::fprintf(stdout, applied ? "applied\n" : "refused\n");
        std::fflush(stdout);
    }

    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    simnode::Options options;
    if (!simnode::ParseOptions(argc, argv, options)) {
        std::fputs("usage: simnode --tree <file> --node <device name>... [--count <n>] [--interval <ms>] "
                   "[--bad-program <handle>] [--timeout <handle>] [--state <file>] [--reconnect <ms>]\n",
                   stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    CommandInput input;
    try {
        const int status = simnode::Run(
            options, [&](const std::vector<simnode::Device*>& devices) { input.Start(devices); },
            [&] { input.Stop(); });
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    } catch (const QOXmsg& failure) {
        // Standard error is this program's interface to whoever runs it.
        std::fprintf(stderr, "simnode: %s\n", failure.Text().Data());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
}
