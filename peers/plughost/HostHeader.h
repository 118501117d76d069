// The host packet header as the host side writes and reads it: a big-endian address
// (two or four bytes), then little-endian fields and the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace plughost
{

using Bytes = std::vector<uint8_t>;

struct HostHeader
{
    uint32_t address = 0;
    uint16_t protocolId = 0;
    uint16_t translatorId = 0;
    uint32_t status = 0;
    uint8_t flags = 0;
    uint8_t spare = 0;
    uint32_t hostFlags = 0;
    uint32_t packetParameter = 0;
    uint32_t hostWord = 0;
    uint16_t hostShort = 0;
    uint16_t deviceId = 0;
    Bytes payload;

    // Always the four-byte address form; the payload length is its size (low 16 bits).
    Bytes Write() const;
    // Nothing for bytes that do not hold a whole header and its payload.
    static std::optional<HostHeader> Read(const uint8_t* bytes, size_t length);
};

} // namespace plughost
