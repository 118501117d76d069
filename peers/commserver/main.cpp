// commserver [--port <n>] [--answer <code>] [--close-after-hello] [--close-after-frames <k>]
// [--piece <bytes>] [--allow-remote] [--max-connections <n>]: the communications-server
// stand-in on 127.0.0.1, at the installation's commServerPort unless told; port 0 takes
// any and the port is printed as "listening <port>". Frames for translated devices go
// to their plug-ins in the program directory, whose Modbus packets go to the devices'
// ports ("host:port", this machine only unless --allow-remote). At most 256 connections
// are served at once unless told. Runs until the process is stopped.
#include <com.h>
#include <signal.h>
#include <suite.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "CommServer.h"
#include "TranslatorHost.h"
#include "network/NetworkPorts.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

std::optional<unsigned long> Number(const std::string& text, unsigned long maximum)
{
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || number > maximum) {
        return std::nullopt;
    }
    return number;
}

int Usage()
{
    std::cerr << "usage: commserver [--port <n>] [--answer <code>] [--close-after-hello] "
                 "[--close-after-frames <k>] [--piece <bytes>] [--allow-remote] [--max-connections <n>]"
              << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // SIGTERM ends the server: the plug-ins' Terminate and unload after their workers
    // have stopped. Blocked before any thread starts, so only sigwait takes it.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    std::string port;
    bool allowRemote = false;
    commserver::CommServer server;
    // A long run keeps no records: they would grow with every connection.
    server.SetRecording(false);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--port" && hasValue) {
            port = argv[++i];
        } else if (option == "--answer" && hasValue) {
            const auto code = Number(argv[++i], 0xFFFFFFFFul);
            if (!code) {
                return Usage();
            }
            server.SetAnswer(uint32_t(*code));
        } else if (option == "--allow-remote") {
            allowRemote = true;
        } else if (option == "--close-after-hello") {
            server.SetCloseAfterHello(true);
        } else if (option == "--close-after-frames" && hasValue) {
            const auto frames = Number(argv[++i], 0xFFFFFFFFul);
            if (!frames) {
                return Usage();
            }
            server.SetCloseAfterFrames(uint32_t(*frames));
        } else if (option == "--piece" && hasValue) {
            const auto bytes = Number(argv[++i], 0xFFFFFFFFul);
            if (!bytes) {
                return Usage();
            }
            server.SetPieceSize(uint32_t(*bytes));
        } else if (option == "--max-connections" && hasValue) {
            const auto count = Number(argv[++i], 65536);
            if (!count || *count == 0) {
                return Usage();
            }
            server.SetMaxConnections(size_t(*count));
        } else {
            return Usage();
        }
    }
    std::unique_ptr<commserver::TranslatorHost> translators;
    try {
        std::string programs;
        try {
            programs = std::string(VantoroDirectories::Instance().GetDirectoryA().View());
        } catch (const QOXmsg& error) {
            // Standard error is this program's interface to whoever runs it.
            std::cerr << "commserver: no program directory: " << error.Text() << std::endl;
        }
        translators = std::make_unique<commserver::TranslatorHost>(programs, allowRemote);
        try {
            translators->LoadPlugins();
        } catch (const QOXmsg& error) {
            // Standard error is this program's interface to whoever runs it.
            std::cerr << "commserver: network directory: " << error.Text() << std::endl;
        } catch (const _com_error& error) {
            std::cerr << "commserver: network directory: " << error.Description() << std::endl;
        }
        server.SetDeviceHandler([&translators](const commserver::CommServer::Frame& frame, uint32_t destination,
                                               commserver::CommServer::DeviceReply reply) {
            return translators->Take(frame, destination, std::move(reply));
        });
        if (port.empty()) {
            port = std::string(CommServerPort().View());
        }
        const auto number = Number(port, 65535);
        if (!number) {
            std::cerr << "commserver: bad port " << port << std::endl;
            return 2;
        }
        std::cout << "listening " << server.Start(static_cast<uint16_t>(*number)) << std::endl;
        int signal = 0;
        sigwait(&stops, &signal);
        server.Stop();
        translators.reset();
        // The plug-ins' own threads may still run: no static destructors after them.
        std::_Exit(0);
    } catch (const QOXmsg& error) {
        // The plug-ins' workers answer through the server: it stops first.
        server.Stop();
        std::cerr << "commserver: " << error.Text() << std::endl;
        return 1;
    } catch (const std::exception& error) {
        server.Stop();
        std::cerr << error.what() << std::endl;
        return 1;
    } catch (const _com_error& error) {
        server.Stop();
        std::cerr << "commserver: " << error.Description() << std::endl;
        return 1;
    }
    return 0;
}
