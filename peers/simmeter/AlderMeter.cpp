/*
 * Answers Modbus requests from maps held in memory and keeps part of that state in a text file.
 * Answer picks a handler by the function byte; coils, discrete inputs, input registers and
 * scattered reads are handled here, while holding registers and file records go to CorvexMeter.
 * Addresses arrive counted from 0 and are raised by one, because the maps count from 1. Handlers
 * check a request before they touch the maps, and a refusal is a two-byte exception reply. Answer
 * also sets changed, which tells the caller whether the request wrote anything.
 */
#include "AlderMeter.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ModbusNumbers.h"

namespace simmeter
{

namespace
{

// Reads two bytes, high one first, as Modbus sends them: 0x03 0xE7 gives 999. The caller must have
// checked that at + 1 lies inside the PDU.
uint16_t Word(const Bytes& pdu, size_t at)
{
    return static_cast<uint16_t>((pdu[at] << 8) | pdu[at + 1]);
}

void PutWord(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// An exception reply is the function with its top bit set, then the code: a refused function 3
// answers 0x83.
Bytes Failure(uint8_t function, uint8_t code)
{
    return {static_cast<uint8_t>(function | ModbusFunction::kExceptionFlag), code};
}

} // namespace

AlderMeter::AlderMeter()
{
    for (uint32_t i = 0; i < kReadings; ++i) {
        Set(kFirstReading + i, Reading(kFirstReading + i));
    }
    // Off bits are stored too. The address checks look for the number in the map, so a coil
    // without an entry would be refused rather than read as off.
    for (uint32_t i = 1; i <= kBits; ++i) {
        coils[i] = i % 3 == 0;
        inputs[i] = i % 2 == 1;
    }
    for (uint32_t i = 1; i <= kInputRegisters; ++i) {
        inputRegisters[i] = static_cast<uint16_t>(0x100 + i);
    }
}

Bytes AlderMeter::Answer(const Bytes& request)
{
    // Cleared first, so that reads and refused requests leave it false.
    changed = false;
    if (request.empty()) {
        return Failure(0, ModbusException::Illegal_Function);
    }
    const uint8_t function = request[0];
    switch (function) {
    case ModbusFunction::Read_Coils:
        return ReadBits(request, coils);
    case ModbusFunction::Read_Discrete_Inputs:
        return ReadBits(request, inputs);
    case ModbusFunction::Read_Input_Registers:
        return ReadInputRegisters(request);
    case ModbusFunction::Write_Single_Coil: {
        if (request.size() != 5) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        const uint32_t number = uint32_t(Word(request, 1)) + 1;
        const uint16_t value = Word(request, 3);
        // Modbus allows just these two values for a single coil, on and off. The value is checked
        // before the address, so a request with both wrong gets the data value exception.
        if (value != 0xFF00 && value != 0x0000) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        if (coils.find(number) == coils.end()) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        coils[number] = value == 0xFF00;
        // Set even when the coil already had this value; the same holds for the other writes.
        changed = true;
        return request;
    }
    case ModbusFunction::Write_Multiple_Coils:
        return WriteCoils(request);
    case ModbusFunction::Scattered_Read:
        return ScatteredRead(request);
    case ModbusFunction::Read_Holding_Registers:
    case ModbusFunction::Write_Single_Register:
    case ModbusFunction::Write_Multiple_Registers: {
        Bytes reply = CorvexMeter::Answer(request);
        // The base class reports a refusal just through its reply, so a write counts as done when
        // the reply's first byte lacks the exception flag.
        changed = function != ModbusFunction::Read_Holding_Registers && !reply.empty() &&
                  (reply[0] & ModbusFunction::kExceptionFlag) == 0;
        return reply;
    }
    case ModbusFunction::Read_File_Record:
        return CorvexMeter::Answer(request);
    default:
        return Failure(function, ModbusException::Illegal_Function);
    }
}

// first counts from 1. Register 65536 with count 1 gives 65535 + 1 and still fits; with count 2 it
// does not.
bool AlderMeter::InRange(uint32_t first, uint32_t count) const
{
    return first - 1 + count <= 0x10000;
}

Bytes AlderMeter::ReadBits(const Bytes& pdu, const std::map<uint32_t, bool>& bits)
{
    const uint8_t function = pdu[0];
    if (pdu.size() != 5) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    const uint32_t first = uint32_t(Word(pdu, 1)) + 1;
    const uint16_t count = Word(pdu, 3);
    // Logged before the count and address checks, so a request refused by those still appears in
    // requests, while one of the wrong size does not.
    requests.push_back({function, first, count, 0, 0});
    if (count == 0 || count > 2000) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    // Checking both ends is enough as long as the numbers between them run without a gap, as the
    // constructor fills them.
    if (bits.find(first) == bits.end() || bits.find(first + count - 1) == bits.end()) {
        return Failure(function, ModbusException::Illegal_Data_Address);
    }
    // Bits are packed from the lowest upwards and unused ones stay 0. Ten coils from number 1 need
    // (10 + 7) / 8 = 2 bytes; with 3, 6 and 9 on, these are 0x24 and 0x01.
    Bytes out = {function, static_cast<uint8_t>((count + 7) / 8)};
    out.resize(2 + out[1], 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (bits.at(first + i)) {
            out[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    return out;
}

Bytes AlderMeter::WriteCoils(const Bytes& pdu)
{
    const uint8_t function = pdu[0];
    // The byte count at index 5 must exist before it is read below.
    if (pdu.size() < 6) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    const uint32_t first = uint32_t(Word(pdu, 1)) + 1;
    const uint16_t count = Word(pdu, 3);
    requests.push_back({function, first, count, 0, 0});
    // The byte count must match both the coil count and the real size: 10 coils need 2 data bytes
    // and a PDU of 8. This keeps the loop below inside the PDU.
    if (count == 0 || count > 1968 || pdu[5] != (count + 7) / 8 || pdu.size() != 6u + pdu[5]) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    if (coils.find(first) == coils.end() || coils.find(first + count - 1) == coils.end()) {
        return Failure(function, ModbusException::Illegal_Data_Address);
    }
    for (uint32_t i = 0; i < count; ++i) {
        coils[first + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
    }
    changed = true;
    return {function, pdu[1], pdu[2], pdu[3], pdu[4]};
}

Bytes AlderMeter::ReadInputRegisters(const Bytes& pdu)
{
    const uint8_t function = pdu[0];
    if (pdu.size() != 5) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    const uint32_t first = uint32_t(Word(pdu, 1)) + 1;
    const uint16_t count = Word(pdu, 3);
    requests.push_back({function, first, count, 0, 0});
    // 125 registers make 250 bytes, which still fits the one-byte count of the reply.
    if (count == 0 || count > 125) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    if (inputRegisters.find(first) == inputRegisters.end() ||
        inputRegisters.find(first + count - 1) == inputRegisters.end()) {
        return Failure(function, ModbusException::Illegal_Data_Address);
    }
    Bytes out = {function, static_cast<uint8_t>(2 * count)};
    for (uint32_t i = 0; i < count; ++i) {
        PutWord(out, inputRegisters.at(first + i));
    }
    return out;
}

// Request: byte count (n + 1) * 2, sub-function 4, transmission number, n register
// offsets. Reply: byte count 2 + 2n, sub-function, transmission number, n words.
Bytes AlderMeter::ScatteredRead(const Bytes& pdu)
{
    const uint8_t function = pdu[0];
    // The size test comes first, so the bytes read after it exist. A byte count of 6 needs a PDU
    // of 8 bytes and leaves two offsets.
    if (pdu.size() < 4 || pdu[1] % 2 != 0 || pdu[1] < 2 || pdu.size() != 2u + pdu[1] || pdu[2] != 4) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    const size_t count = (pdu.size() - 4) / 2;
    // The largest even byte count, 254, would give 126 registers, one more than is served. No
    // offsets at all is accepted and answered with the four leading bytes.
    if (count > 125) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    Bytes out = {function, static_cast<uint8_t>(2 + 2 * count), pdu[2], pdu[3]};
    for (size_t i = 0; i < count; ++i) {
        const uint32_t number = uint32_t(Word(pdu, 4 + 2 * i)) + 1;
        // Each register is logged as a read of its own, in the order asked.
        requests.push_back({function, number, 1, 0, 0});
        PutWord(out, Get(number));
    }
    return out;
}

// Lines are applied as they are read, on top of what the meter already holds. Numbers the file
// does not name keep their values, and a false return leaves the earlier lines in effect.
bool AlderMeter::Load(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        // Blank lines are skipped.
        if (!(fields >> kind)) {
            continue;
        }
        uint32_t a = 0;
        uint32_t b = 0;
        if (kind == "h" && fields >> a >> b && b <= 0xFFFF) {
            Set(a, static_cast<uint16_t>(b));
        } else if (kind == "c" && fields >> a >> b && b <= 1) {
            coils[a] = b == 1;
        } else if (kind == "r" && fields >> a >> b && a <= 0xFFFF && b <= 0xFFFF) {
            std::vector<uint16_t> words;
            uint32_t word = 0;
            while (fields >> word && word <= 0xFFFF) {
                words.push_back(static_cast<uint16_t>(word));
            }
            SetRecord(static_cast<uint16_t>(a), static_cast<uint16_t>(b), std::move(words));
        } else {
            return false;
        }
    }
    return true;
}

// Discrete inputs and input registers are not written, so a loaded meter has them as the
// constructor set them.
bool AlderMeter::Save(const std::string& path) const
{
    // Writing to a second file first means that a failed write leaves the previous state file as
    // it was.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [number, value] : holding) {
            out << "h " << number << ' ' << value << '\n';
        }
        for (const auto& [number, on] : coils) {
            out << "c " << number << ' ' << (on ? 1 : 0) << '\n';
        }
        for (const auto& [key, words] : files) {
            out << "r " << key.first << ' ' << key.second;
            for (const uint16_t word : words) {
                out << ' ' << word;
            }
            out << '\n';
        }
        // Stream errors stick, so this one test also catches a failed open or an earlier failed
        // write.
        if (!out.flush()) {
            return false;
        }
    }
    // The block above has closed the stream by now, so the renamed file is complete.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace simmeter
