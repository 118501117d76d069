// Shared by the connection's tests, its peer's tests, the fuzz seeds and the
// benchmarks: node messages of a chosen length and priority, and frames as bytes.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/nmm_base.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "messaging/nmm_pic.h"
#include "network/NetMessage.h"

namespace netusertest
{

// A program request of the priority (which travels with the create action), with a
// program of that many bytes.
inline VSIN_Message PicMessage(uint16_t id, uint8_t priority, const VSIN_Address& source,
                               const VSIN_Address& destination, uint8_t flags = VSIN_Header::Request,
                               uint32_t programBytes = 4)
{
    PIC_Message pic;
    pic.SetActions(PIC_MessageImpl::Request | PIC_MessageImpl::Create | PIC_MessageImpl::Execute);
    pic.SetPriority(priority);
    pic.SetPID(id);
    const std::vector<uint8_t> program(programBytes, 0x5A);
    pic.SetProgram(program.data(), programBytes);
    return VSIN_Message(VSIN_Header(id, flags, source, destination, VSIN_Password()), PIC_MessageIncluded(pic));
}

inline VSIN_Message PicMessage(uint16_t id, uint8_t priority)
{
    return PicMessage(id, priority, VSIN_Address(12, 1, 1), VSIN_Address(13, 2, 1));
}

// A program request whose length value is exactly the length asked for.
inline VSIN_Message MessageOfLength(uint32_t length, uint16_t id = 1)
{
    uint32_t program = 1;
    for (int i = 0; i < 8; ++i) {
        VSIN_Message message = PicMessage(id, 3, VSIN_Address(12, 1, 1), VSIN_Address(13, 2, 1), VSIN_Header::Request,
                                          program);
        if (message.GetLength() == length) {
            return message;
        }
        program = uint32_t(int64_t(program) + int64_t(length) - int64_t(message.GetLength()));
    }
    throw std::logic_error("no message of that length");
}

// A payload that carries no PIC message (included type 1).
inline VSIN_Message TimeMessage(uint16_t id)
{
    return VSIN_Message(VSIN_Header(id, 0, VSIN_Address(12, 1, 1), VSIN_Address(13, 2, 1), VSIN_Password()),
                        TimeMessageIncluded());
}

inline std::string Frame(const VSIN_Message& message)
{
    NetMessage encoded(message);
    if (!encoded.Encode()) {
        throw std::logic_error("message does not encode");
    }
    return std::string(encoded.Frame(), encoded.FrameLength());
}

// The u32 in the host's layout (little-endian).
inline std::string U32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[size_t(i)] = char((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

inline std::string Encoded(const VSIN_Message& message)
{
    std::ostringstream os(std::ios::binary);
    message.Write(os);
    return os.str();
}

inline uint16_t MessageId(const VSIN_Message& message)
{
    return message.Header() != nullptr ? message.Header()->messageId : 0xFFFF;
}

} // namespace netusertest
