// A host callback for tests: records every packet and answers from a script, one
// entry per call (a reply header, or a reported length).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "support/HostPackets.h"

namespace hostpackets
{

struct HostAnswer
{
    // Reported length 0: no answer.
    static HostAnswer Silence() { return HostAnswer{{}, 0}; }
    static HostAnswer Reply(uint32_t status, const Bytes& payload)
    {
        DL_Info info;
        info.Status = status;
        info.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        return HostAnswer{HeaderBytes(info), std::nullopt};
    }
    static HostAnswer Claim(uint32_t length) { return HostAnswer{{}, length}; }

    Bytes bytes;
    // When set, reported instead of the written count.
    std::optional<uint32_t> reported;
};

class ScriptedHost
{
public:
    static void Callback(void* context, const uint8_t* packet, uint32_t length, uint8_t* reply, uint32_t* replyLength)
    {
        auto* host = static_cast<ScriptedHost*>(context);
        host->packets.emplace_back(packet, packet + length);
        host->capacities.push_back(*replyLength);
        if (host->script.empty()) {
            *replyLength = 0;
            return;
        }
        const HostAnswer answer = host->script.front();
        host->script.pop_front();
        const uint32_t room = *replyLength;
        const uint32_t written = static_cast<uint32_t>(std::min<size_t>(answer.bytes.size(), room));
        if (reply != nullptr && written != 0) {
            std::memcpy(reply, answer.bytes.data(), written);
        }
        *replyLength = answer.reported ? *answer.reported : written;
    }

    DL_Info Packet(size_t index) const { return ReadInfo(packets.at(index)); }

    std::deque<HostAnswer> script;
    std::vector<Bytes> packets;
    std::vector<uint32_t> capacities;
};

} // namespace hostpackets
