// simnode --tree <file> --node <device name> [--interval <ms>] [--bad-program <handle>]
// [--timeout <handle>] [--state <file>] [--reconnect <ms>]: a simulated device attached
// to the communications server, answering programs from the tree in the file; takes
// "counter <handle> <value>" lines on its standard input and ends with that input, or
// with its connection when that cannot be made again within the reconnect time
// (30 s). With a state file its logs continue where the last run left them.
#include <com.h>
#include <suite.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "SimNode.h"
#include "tools/utils/QOXmsg.h"

int main(int argc, char** argv)
{
    simnode::Options options;
    if (!simnode::ParseOptions(argc, argv, options)) {
        std::fputs("usage: simnode --tree <file> --node <device name> [--interval <ms>] [--bad-program <handle>] "
                   "[--timeout <handle>] [--state <file>] [--reconnect <ms>]\n",
                   stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    // Commands come one a line; the end of the input ends the device.
    auto commands = [](simnode::Device& device) {
        std::thread input([&device] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::fprintf(stdout, device.Apply(line) ? "applied\n" : "refused\n");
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
        std::fprintf(stderr, "simnode: %s\n", failure.Text().Data());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
}
