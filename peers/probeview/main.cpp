// probeview [-n <title>] <endpoint>: commands from standard input, one a line;
// probeview -h: the usage.
#include <cstring>
#include <iostream>
#include <string>

#include "ProbeView.h"
#include "messaging/IPCSRR.h"
#include "tools/utils/QOXmsg.h"

int main(int argc, char** argv)
{
    std::string title;
    int next = 1;
    if (next + 1 < argc && std::strcmp(argv[next], "-n") == 0) {
        title = argv[next + 1];
        next += 2;
    }
    const bool help = next < argc && (std::strcmp(argv[next], "-h") == 0 || std::strcmp(argv[next], "--help") == 0 ||
                                      std::strcmp(argv[next], "-?") == 0);
    // An option is no endpoint: "-h" names no pipe.
    if (help || next + 1 != argc || argv[next][0] == '-') {
        (help ? std::cout : std::cerr)
            << "usage: probeview [-n <title>] <endpoint>\n"
               "  <endpoint>  a process's debug console: its TCP port (a server's is its installation's\n"
               "              diagnosticPortBase plus its node number, 6012 for the server by default),\n"
               "              or its pipe name\n"
               "Commands from standard input, one a line: who, help, ping, get <key> [option [argument]],\n"
               "set <key> [option [argument]], file on [name], file off, socket on [host] [port],\n"
               "socket off, quit."
            << std::endl;
        return help ? 0 : 2;
    }
    try {
        // Keeps the sockets library started for the watch server's couriers.
        const IRefPtr<IPCSRR> transport = IPCSRR::GetInstance();
        if (!title.empty()) {
            std::cout << title << std::endl;
        }
        probeview::Console console(probeview::ParseEndpoint(argv[next]), std::cout, std::cerr);
        if (!console.Connect()) {
            return 1;
        }
        return console.Run(std::cin);
    } catch (const QOXmsg& error) {
        // Standard error is this program's interface to whoever runs it.
        std::cerr << "probeview: " << error.Text() << std::endl;
        return 1;
    }
}
