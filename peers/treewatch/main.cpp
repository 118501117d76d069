// treewatch [--port <n>] [--trees <dir>]: the tree-watch stand-in on 127.0.0.1, at the
// installation's treeWatchPort unless told; port 0 takes any and the port is printed
// as "listening <port>". Runs until the process is stopped.
#include <com.h>
#include <suite.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "TreeWatchPeer.h"
#include "network/NetworkPorts.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VantoroDirectories.h"
#include "tools/utils/Win32Sync.h"

int main(int argc, char** argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    std::string port;
    std::string trees;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = argv[++i];
        } else if (std::strcmp(argv[i], "--trees") == 0 && i + 1 < argc) {
            trees = argv[++i];
        } else {
            std::cerr << "usage: treewatch [--port <n>] [--trees <dir>]" << std::endl;
            return 2;
        }
    }
    try {
        if (port.empty()) {
            port = std::string(TreeWatchPort().View());
        }
        if (trees.empty()) {
            trees = std::string(VantoroDirectories::Instance().GetDirectoryB().View());
        }
        char* end = nullptr;
        const unsigned long number = std::strtoul(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || number > 65535) {
            std::cerr << "treewatch: bad port " << port << std::endl;
            return 2;
        }
        treewatch::TreeWatchPeer peer(trees);
        std::cout << "listening " << peer.Start(static_cast<uint16_t>(number)) << std::endl;
        Win32::Event never(Win32::Event::ManualReset);
        never.Wait(INFINITE);
    } catch (const QOXmsg& error) {
        // Standard error is this program's interface to whoever runs it.
        std::cerr << "treewatch: " << error.Text() << std::endl;
        return 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
