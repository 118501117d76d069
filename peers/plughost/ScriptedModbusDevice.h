// A Modbus device behind the host callback: a register bank answering functions 1-6,
// 15, 16, 20, 100 and 101, and a script that decides, request by request, how the
// host answers (the device's reply, an exception, a host status, silence, or a reply
// longer than the plug-in's buffer).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "HostHeader.h"

namespace plughost
{

struct ScriptStep
{
    enum Kind
    {
        Answer,
        Exception,
        HostStatus,
        Silence,
        Oversize
    };

    static ScriptStep Normal() { return {Answer, 0}; }
    static ScriptStep ExceptionCode(uint8_t code) { return {Exception, code}; }
    // 1 to 4 or 7: a reply header of that status and no payload.
    static ScriptStep Status(uint32_t status) { return {HostStatus, status}; }
    static ScriptStep Timeout() { return {Silence, 0}; }
    static ScriptStep TooLong() { return {Oversize, 0}; }

    Kind kind;
    uint32_t value;
};

// What stands behind the host callback: the reply PDU to a request PDU, or empty for
// silence.
class ModbusAnswerer
{
public:
    virtual ~ModbusAnswerer() = default;
    virtual Bytes Answer(const Bytes& request) = 0;
};

// Any device with a member Answer of that shape, held by reference.
template <class Device>
class AnswererOf : public ModbusAnswerer
{
public:
    explicit AnswererOf(Device& device) : device_(device) {}
    Bytes Answer(const Bytes& request) override { return device_.Answer(request); }

private:
    Device& device_;
};

class ScriptedModbusDevice : public ModbusAnswerer
{
public:
    // The reply PDU to a request PDU; an exception reply for what the bank cannot
    // answer (1 unknown function or bad shape, 2 unknown register, 3 bad count).
    Bytes Answer(const Bytes& request) override;

    std::map<uint16_t, bool> coils;
    std::map<uint16_t, bool> discreteInputs;
    std::map<uint16_t, uint16_t> inputRegisters;
    std::map<uint16_t, uint16_t> holdingRegisters;
    // (file, record) -> words
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint16_t>> fileRecords;

    // The next request's step; a normal answer once it is empty.
    std::deque<ScriptStep> script;
    std::vector<Bytes> requests;
};

} // namespace plughost
