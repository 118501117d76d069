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

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "SimNode.h"
#include "tools/utils/QOXmsg.h"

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
    // Commands come one a line, for every device; the end of the input ends the devices.
    auto commands = [](const std::vector<simnode::Device*>& devices) {
        std::thread input([devices] {
            std::string line;
            while (std::getline(std::cin, line)) {
                bool applied = true;
                for (simnode::Device* device : devices) {
                    applied = device->Apply(line) && applied;
                }
                std::fprintf(stdout, applied ? "applied\n" : "refused\n");
                std::fflush(stdout);
            }
            std::fflush(stdout);
            std::_Exit(0);
        });
        input.detach();
    };
    try {
        const int status = simnode::Run(options, commands);
        // Not every stream: the input thread holds the standard input's lock in its read.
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
