// Programs as another node sends them to the server's own node, and the results of
// its replies, for the tests of the program manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "messaging/nmm_base.h"
#include "messaging/nmm_pic.h"

class PICType;
class RegisteredMemoryBlob;

struct StatementCall
{
    uint32_t handle;
    uint32_t method;
    // Empty: a VoidType.
    std::function<PICType*(RegisteredMemoryBlob*)> argument = {};
};

std::vector<uint8_t> EncodedProgram(const std::vector<StatementCall>& calls);

// A request's PIC message: the request bit is added to the actions.
PIC_Message RequestProgram(uint16_t pid, uint16_t actions, uint8_t frequency, const std::vector<StatementCall>& calls);

// A node message carrying the PIC message, with the header request bit and Nakable.
VSIN_Message RequestMessage(uint32_t source, uint32_t destination, uint32_t session, const PIC_Message& program,
                            const VSIN_Password& password = VSIN_Password());

// Each result of a reply printed on one line; a failure value as "failure <code>".
std::vector<std::string> ResultTexts(const PIC_Message& reply);
