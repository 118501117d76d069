// How the download runs configure the server's first log acquisition module: calls
// through a peer node (peer_node, a line process) that writes the server's registers.
// Each call waits as long as the peer's own bound.
#pragma once

#include <cstdint>
#include <string>

#include "testing/LineProcess.h"

namespace recordingdevice
{

// The nodes of the network fixture that the download runs use: the server, the peer that
// configures it, the device and its password.
constexpr const char* kServer = "RECORDPUMP.LOCAL";
constexpr const char* kPeer = "PEER.LOCAL";
constexpr const char* kDevice = "METER-20";
constexpr const char* kPassword = "4711";
// The site METER-20 is on, once the other device on it is disabled.
constexpr const char* kSite = "SITE-A1";

// The first log acquisition module of the server's tree.
constexpr uint32_t kLam = 327680 + 256;

// The peer's answer to a write of the argument to the server's handle by the method.
inline std::string CallServer(testing::LineProcess& peer, const char* server, uint32_t handle, uint32_t method,
                              const std::string& argument)
{
    // Appended, not joined with operator+: gcc 12 at -O2 misreads those temporaries.
    std::string line = "w ";
    line.append(server).append(" ").append(std::to_string(handle)).append(" ");
    line.append(std::to_string(method)).append(" ").append(argument);
    return peer.Ask(line);
}

// The module, off line, takes the data source and the site, then goes on line. Empty
// when every call was taken; otherwise the call that was not, with the peer's answer.
inline std::string ConfigureLogAcquisition(testing::LineProcess& peer, const char* server,
                                           const std::string& dataSource, const std::string& site)
{
    struct Step
    {
        uint32_t handle;
        uint32_t method;
        std::string argument;
    };
    const Step steps[] = {
        {kLam, 1031, "b 0"}, {kLam + 1, 22, "t " + dataSource}, {kLam + 2, 22, "t " + site}, {kLam, 1031, "b 1"}};
    for (const Step& step : steps) {
        const std::string answer = CallServer(peer, server, step.handle, step.method, step.argument);
        if (answer != "1") {
            return std::to_string(step.handle) + " " + std::to_string(step.method) + " " + step.argument + ": " +
                   answer;
        }
    }
    return {};
}

} // namespace recordingdevice
