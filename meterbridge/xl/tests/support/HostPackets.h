// Test builders of host packets: request headers around node messages, programs of
// statements, and a reply header around a device answer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICType.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"
#include "meterbridge/xl/dli.h"
#include "tools/utils/MemoryBlob.h"

namespace hostpackets
{

using Bytes = std::vector<uint8_t>;

// The argument is read while ProgramBytes runs and its value is copied, so it may point to a local
// variable of the test.
struct Call
{
    uint32_t handle;
    uint32_t method;
    // Null: a VoidType argument.
    uint32_t* unsignedArgument = nullptr;
};

struct Invocation
{
    uint32_t handle;
    uint32_t method;
    // Null: a VoidType argument; otherwise copied into the program.
    const PICType* argument = nullptr;
};

// The nibble-stream encoding of a program of the invocations.
inline Bytes EncodeProgram(const std::vector<Invocation>& invocations)
{
    // The whole program is built in this one arena, which is gone when the function returns. That
    // is why arguments are copied into it and the result is a vector of its own.
    RegisteredMemoryBlob blob;
    auto* program = new (&blob) Program(&blob);
    for (const Invocation& call : invocations) {
        PICType* argument = call.argument != nullptr ? call.argument->CopyToBlob(&blob) : new (&blob) VoidType(&blob);
        program->Append(new (&blob)
                            Statement(call.handle, new (&blob) MethodInvocation(call.method, argument, &blob), &blob));
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EncodeValue(*program, bytes, length, 0);
    Bytes result(bytes, bytes + length);
    // The encoder hands back a C-allocated buffer, so it is released with free, after its bytes
    // have been copied.
    std::free(bytes);
    return result;
}

// The nibble-stream encoding of a program of the calls.
inline Bytes ProgramBytes(const std::vector<Call>& calls)
{
    // This arena holds the unsigned arguments that the invocations point to, so it has to live
    // until EncodeProgram has copied them into its own.
    RegisteredMemoryBlob blob;
    std::vector<Invocation> invocations;
    for (const Call& call : calls) {
        const PICType* argument = call.unsignedArgument != nullptr ? new (&blob)
                                                                         UnsignedType(*call.unsignedArgument, &blob)
                                                                   : nullptr;
        // A null argument is passed on as null, and EncodeProgram puts a VoidType in its place.
        invocations.push_back({call.handle, call.method, argument});
    }
    return EncodeProgram(invocations);
}

// The second address uses 20, the same number as the default device ID in RequestInfo, so the
// message and the header around it name the same device.
inline VSIN_Header RequestHeader()
{
    VSIN_Header header(0x0102, VSIN_Header::Request, VSIN_Address(5, 0, 0), VSIN_Address(20, 0, 0), VSIN_Password());
    header.sessionId = 0x11223344;
    return header;
}

// An empty program is allowed and gives a length of 0, which the cycle tests rely on.
inline PIC_MessageIncluded ProgramBody(uint16_t actions, const Bytes& program, uint16_t pid = 0x0304)
{
    PIC_Message pic;
    pic.SetActions(actions);
    pic.SetProgram(program.data(), static_cast<uint32_t>(program.size()));
    pic.SetPID(pid);
    pic.SetFrequency(3);
    pic.SetPriority(4);
    return PIC_MessageIncluded(pic);
}

// The string serves as a byte container: it keeps zero bytes, and the conversion to uint8_t
// restores values above 127.
inline Bytes MessageBytes(const KYRMessage& message)
{
    std::ostringstream out;
    message.WriteTo(out);
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

// Nests the body in a node message. The result is what RequestInfo takes as its payload, and
// HeaderBytes then turns that into a full packet.
inline Bytes VsinBytes(const NodeMessage& body, const VSIN_Header& header = RequestHeader())
{
    return MessageBytes(VSINMessage(header, body));
}

inline Bytes HeaderBytes(const DL_Info& info)
{
    std::ostringstream out;
    info.Write(out);
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

// A request header as a host sends it, with distinct host fields.
inline DL_Info RequestInfo(const Bytes& payload, uint16_t translatorId = 7, uint16_t deviceId = 20)
{
    DL_Info info;
    info.Address = 0x12;
    info.ProtocolID = 0x0909;
    info.TranslatorID = translatorId;
    info.Status = 0;
    info.Flags = 0x40;
    info.Spare = 0x5A;
    info.HostFlags = 0xA5A5A5A7;
    info.PacketParameter = 0x01020304;
    info.HostWord = 0xCAFEF00D;
    info.HostShort = 0xBEEF;
    info.DeviceID = deviceId;
    // The length travels with the payload through SetPayload, so a test that wants a wrong length
    // has to change it afterwards.
    info.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    return info;
}

inline DL_Info ReadInfo(const Bytes& bytes, bool strict = false)
{
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    DL_Info info;
    info.Read(in, strict);
    return info;
}

// The reply message in a response header's payload.
inline IRefPtr<VSINMessage> ReadReply(const DL_Info& info)
{
    // The string is built from the stated length and not up to a terminator, so zero bytes inside
    // the message survive.
    std::istringstream in(std::string(info.Payload(), info.Payload() + info.PayloadLength));
    IRefPtr<VSINMessage> message(new VSINMessage());
    message->ReadFrom(in);
    return message;
}

// Decodes a results stream into values of the arena.
inline PICType* DecodeResults(const PIC_Message& pic, RegisteredMemoryBlob*& arena)
{
    // The arena comes back through the reference, and the returned value lies inside it, so the
    // caller must keep the arena for as long as it uses the value.
    return DecodeValue(pic.GetResult(), pic.GetResultLength(), arena);
}

} // namespace hostpackets
