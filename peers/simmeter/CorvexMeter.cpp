/*
 * Answers Modbus request PDUs from in-memory maps of registers, dataset blocks and file records.
 * Answer takes the next scripted step, lets Good carry the request out in full, and then returns,
 * replaces, drops or shortens the reply. Good checks the request, logs it and reads or changes the
 * maps; after storing words it calls Written, which may add to clockSettings. Nothing here locks,
 * so callers on several threads must take turns.
 */
#include "CorvexMeter.h"

#include "ModbusNumbers.h"

namespace simmeter
{

namespace
{

// Big-endian word at a byte offset. There is no bounds check: the caller must first make sure that
// at + 1 lies inside the PDU.
uint16_t Word(const Bytes& pdu, size_t at)
{
    return static_cast<uint16_t>((pdu[at] << 8) | pdu[at + 1]);
}

void PutWord(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

Bytes Failure(uint8_t function, uint8_t code)
{
    return {static_cast<uint8_t>(function | ModbusFunction::kExceptionFlag), code};
}

} // namespace

CorvexMeter::~CorvexMeter() = default;

uint16_t CorvexMeter::Get(uint32_t number) const
{
    const auto found = holding.find(number);
    return found == holding.end() ? kUnset : found->second;
}

void CorvexMeter::SetWords(uint32_t number, const std::vector<uint16_t>& words)
{
    for (size_t i = 0; i < words.size(); ++i) {
        holding[number + uint32_t(i)] = words[i];
    }
}

Bytes CorvexMeter::Answer(const Bytes& request)
{
    MeterStep step = MeterStep::Normal();
    if (!script.empty()) {
        step = script.front();
        script.pop_front();
    }
    // The request is carried out before the step is looked at, so a write answered with a scripted
    // exception or silence still changes the registers.
    Bytes reply = Good(request);
    switch (step.kind) {
    case MeterStep::Good:
        return reply;
    case MeterStep::Exception:
        return Failure(request.empty() ? 0 : request[0], static_cast<uint8_t>(step.value));
    case MeterStep::Timeout:
        return {};
    case MeterStep::Short:
        // A cut only shortens: 3 leaves the first 3 bytes of a 6-byte reply, a value above the
        // size changes nothing, and 0 empties the reply, which means silence.
        if (reply.size() > step.value) {
            reply.resize(step.value);
        }
        return reply;
    }
    return reply;
}

bool CorvexMeter::InRange(uint32_t, uint32_t) const
{
    return true;
}

void CorvexMeter::Written(uint32_t number, uint16_t count)
{
    // True when the write covers register 8000, wherever it starts: 7999 with 2 words passes,
    // since 7999 + 2 = 8001. The words must already be stored, because command and clock are read
    // back through Get; one write of 7 words from 8000 can carry both.
    if (number <= 8000 && 8000 < number + count && Get(8000) == 1310) {
        std::vector<uint16_t> clock;
        for (uint32_t i = 0; i < 6; ++i) {
            clock.push_back(Get(8001 + i));
        }
        clockSettings.push_back(clock);
    }
}

Bytes CorvexMeter::Good(const Bytes& pdu)
{
    if (pdu.empty()) {
        return Failure(0, ModbusException::Illegal_Function);
    }
    const uint8_t function = pdu[0];
    switch (function) {
    case ModbusFunction::Read_Holding_Registers: {
        if (pdu.size() != 5) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        // The wire address counts from 0 and register numbers from 1, so address 7639 is register
        // 7640.
        const uint32_t first = uint32_t(Word(pdu, 1)) + 1;
        const uint16_t count = Word(pdu, 3);
        requests.push_back({function, first, count, 0, 0});
        if (count == 0 || count > 125) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        if (!InRange(first, count)) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        Bytes out = {function, static_cast<uint8_t>(2 * count)};
        // A dataset is matched by the exact first register of the read; starting one register
        // later reads the holding map instead.
        const auto dataset = datasets.find(first);
        for (uint32_t i = 0; i < count; ++i) {
            if (dataset != datasets.end()) {
                PutWord(out, i < dataset->second.size() ? dataset->second[i] : kUnset);
            } else {
                PutWord(out, Get(first + i));
            }
        }
        return out;
    }
    case ModbusFunction::Write_Single_Register: {
        if (pdu.size() != 5) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        const uint32_t number = uint32_t(Word(pdu, 1)) + 1;
        requests.push_back({function, number, 1, 0, 0});
        if (!InRange(number, 1)) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        Set(number, Word(pdu, 3));
        Written(number, 1);
        return pdu;
    }
    case ModbusFunction::Write_Multiple_Registers: {
        if (pdu.size() < 6) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        const uint32_t first = uint32_t(Word(pdu, 1)) + 1;
        const uint16_t count = Word(pdu, 3);
        requests.push_back({function, first, count, 0, 0});
        // Byte count and PDU size must both agree with the quantity: 2 registers need a byte count
        // of 4 and 10 bytes in all. This also keeps the Word calls below inside the PDU.
        if (count == 0 || count > 123 || pdu[5] != 2 * count || pdu.size() != 6 + 2u * count) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        if (!InRange(first, count)) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        for (uint32_t i = 0; i < count; ++i) {
            Set(first + i, Word(pdu, 6 + 2 * i));
        }
        Written(first, count);
        return {function, pdu[1], pdu[2], pdu[3], pdu[4]};
    }
    case ModbusFunction::Read_File_Record: {
        if (pdu.size() < 2 || pdu[1] + 2u != pdu.size() || pdu[1] % 7 != 0 || pdu[1] == 0) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        Bytes body;
        for (size_t at = 2; at + 7 <= pdu.size(); at += 7) {
            if (pdu[at] != 6) {
                return Failure(function, ModbusException::Illegal_Data_Address);
            }
            const uint16_t file = Word(pdu, at + 1);
            const uint16_t record = Word(pdu, at + 3);
            const uint16_t length = Word(pdu, at + 5);
            requests.push_back({function, 0, length, file, record});
            // One bad sub-request fails the whole request and drops the body built so far, but it
            // and those before it stay in requests.
            const auto found = files.find({file, record});
            if (found == files.end() || length == 0 || length > 124) {
                return Failure(function, ModbusException::Illegal_Data_Address);
            }
            body.push_back(static_cast<uint8_t>(1 + 2 * length));
            body.push_back(6);
            for (uint32_t i = 0; i < length; ++i) {
                PutWord(body, i < found->second.size() ? found->second[i] : kUnset);
            }
        }
        // Each record adds 2 bytes to its words, so two records of 63 words make 2 * 128 = 256
        // bytes and are refused. The limit also keeps the size within its one-byte field.
        if (body.size() > 251) {
            return Failure(function, ModbusException::Slave_Device_Failure);
        }
        Bytes out = {function, static_cast<uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    default:
        requests.push_back({function, 0, 0, 0, 0});
        return Failure(function, ModbusException::Illegal_Function);
    }
}

} // namespace simmeter
