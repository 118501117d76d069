// simnode --tree <file> --node <device name> [--interval <ms>] [--bad-program <handle>]
// [--timeout <handle>]: a simulated device attached to the communications server,
// answering programs from the tree in the file; ends with its standard input or its
// connection.
#include <com.h>
#include <suite.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "SimNode.h"
#include "tools/utils/QOXmsg.h"

int main(int argc, char** argv)
{
    simnode::Options options;
    if (!simnode::ParseOptions(argc, argv, options)) {
        std::fputs("usage: simnode --tree <file> --node <device name> [--interval <ms>] [--bad-program <handle>] "
                   "[--timeout <handle>]\n",
                   stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    std::thread input([] {
        while (std::getchar() != EOF) {
        }
        std::fflush(nullptr);
        std::_Exit(0);
    });
    input.detach();
    try {
        const int status = simnode::Run(options);
        std::fflush(nullptr);
        std::_Exit(status);
    } catch (const QOXmsg& failure) {
        std::fprintf(stderr, "simnode: %s\n", failure.Text().Data());
        std::fflush(nullptr);
        std::_Exit(1);
    }
}
