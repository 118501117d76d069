// probeview [-n <title>] <endpoint>: commands from standard input, one a line.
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
    if (next + 1 != argc) {
        std::cerr << "usage: probeview [-n <title>] <endpoint>" << std::endl;
        return 2;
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
        std::cerr << "probeview: " << error.Text() << std::endl;
        return 1;
    }
}
