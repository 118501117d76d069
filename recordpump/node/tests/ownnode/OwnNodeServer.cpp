// own_node_server <node name>: the server's own node in a process of its own, as the
// end-to-end tests meet it: the fixture tree, the program manager and the server
// thread on the installation's communications server. It prints "ready" once it
// serves; the line "filed" is answered with "filed <programs held>"; it stops when its
// standard input ends.
#include <com.h>
#include <suite.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OwnNodeTree.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "tools/utils/QOXmsg.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: own_node_server <node name>\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    auto* tree = new OwnNodeTree(argv[1]);
    try {
        HYP_ProgramManager::Start(argv[1], 5000);
        HYP_ProgramManager::CreateInstance(argv[1]);
        RH_ServerSubsystemThread::Start();
    } catch (const QOXmsg& failure) {
        std::fprintf(stderr, "own_node_server: %s\n", failure.Text().Data());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strcmp(line, "filed\n") == 0) {
            std::printf("filed %u\n", HYP_ProgramManager::Instance()->FiledCount());
            std::fflush(stdout);
        }
    }
    StopServerSubsystem();
    delete tree;
    std::fflush(nullptr);
    // The router runs until the process ends.
    std::_Exit(0);
}
