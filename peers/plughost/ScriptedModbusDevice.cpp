/*
 * Answers Modbus request PDUs from maps held in memory. Answer switches on the function byte;
 * ReadBits and ReadWords serve the four plain reads, and the writes change the same maps that
 * later reads see. Shape and count are checked before addresses, and addresses before a write, so
 * a refused request changes nothing. An address exists only if it was put into its map beforehand;
 * a write does not add one. The script and the request record are left to the host that calls
 * Answer.
 */
#include "ScriptedModbusDevice.h"

#include "ModbusNumbers.h"

namespace plughost
{

namespace
{

// Big-endian, as Modbus sends its words: 01 02 is 0x0102. The caller must have checked that at + 1
// lies inside the PDU.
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

template <class Map>
bool AllPresent(const Map& map, uint16_t start, uint16_t count)
{
    // The address wraps after 65535, so start 65535 with count 2 needs both 65535 and 0 in the
    // map. The loops that read or write the values wrap the same way.
    for (uint32_t i = 0; i < count; ++i) {
        if (map.count(static_cast<uint16_t>(start + i)) == 0) {
            return false;
        }
    }
    return true;
}

Bytes ReadBits(uint8_t function, const std::map<uint16_t, bool>& bits, const Bytes& pdu)
{
    if (pdu.size() != 5) {
        return Failure(function, ModbusException::Illegal_Function);
    }
    const uint16_t start = Word(pdu, 1);
    const uint16_t count = Word(pdu, 3);
    // 2000 bits fill 250 bytes, which the one-byte count of the reply can still hold.
    if (count == 0 || count > 2000) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    if (!AllPresent(bits, start, count)) {
        return Failure(function, ModbusException::Illegal_Data_Address);
    }
    // Rounds up to whole bytes, so 10 bits take 2. The resize zeroes them, and the loop then has
    // only the set bits to write.
    Bytes out = {function, static_cast<uint8_t>((count + 7) / 8)};
    out.resize(2 + out[1], 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (bits.at(static_cast<uint16_t>(start + i))) {
            // The first bit goes to the lowest position: bit 9 lands in out[3] as 0x02, and unused
            // high bits stay 0.
            out[2 + i / 8] = static_cast<uint8_t>(out[2 + i / 8] | (1u << (i % 8)));
        }
    }
    return out;
}

Bytes ReadWords(uint8_t function, const std::map<uint16_t, uint16_t>& words, const Bytes& pdu)
{
    if (pdu.size() != 5) {
        return Failure(function, ModbusException::Illegal_Function);
    }
    const uint16_t start = Word(pdu, 1);
    const uint16_t count = Word(pdu, 3);
    // 125 words make 250 bytes, again within the one-byte count.
    if (count == 0 || count > 125) {
        return Failure(function, ModbusException::Illegal_Data_Value);
    }
    if (!AllPresent(words, start, count)) {
        return Failure(function, ModbusException::Illegal_Data_Address);
    }
    Bytes out = {function, static_cast<uint8_t>(2 * count)};
    for (uint32_t i = 0; i < count; ++i) {
        PutWord(out, words.at(static_cast<uint16_t>(start + i)));
    }
    return out;
}

} // namespace

Bytes ScriptedModbusDevice::Answer(const Bytes& pdu)
{
    if (pdu.empty()) {
        return {};
    }
    const uint8_t function = pdu[0];
    switch (function) {
    case ModbusFunction::Read_Coils:
        return ReadBits(function, coils, pdu);
    case ModbusFunction::Read_Discrete_Inputs:
        return ReadBits(function, discreteInputs, pdu);
    case ModbusFunction::Read_Holding_Registers:
        return ReadWords(function, holdingRegisters, pdu);
    case ModbusFunction::Read_Input_Registers:
        return ReadWords(function, inputRegisters, pdu);
    case ModbusFunction::Write_Single_Coil: {
        // The size is tested first, so Word does not read past a short PDU. A wrong size is
        // reported as an illegal function, a value other than FF00 or 0000 as an illegal value.
        if (pdu.size() != 5 || (Word(pdu, 3) != 0xFF00 && Word(pdu, 3) != 0x0000)) {
            return Failure(function,
                           pdu.size() != 5 ? ModbusException::Illegal_Function : ModbusException::Illegal_Data_Value);
        }
        if (coils.count(Word(pdu, 1)) == 0) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        coils[Word(pdu, 1)] = Word(pdu, 3) == 0xFF00;
        // A single write is confirmed by echoing the whole request.
        return pdu;
    }
    case ModbusFunction::Write_Single_Register:
        if (pdu.size() != 5) {
            return Failure(function, ModbusException::Illegal_Function);
        }
        if (holdingRegisters.count(Word(pdu, 1)) == 0) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        holdingRegisters[Word(pdu, 1)] = Word(pdu, 3);
        return pdu;
    case ModbusFunction::Write_Multiple_Coils: {
        // Six bytes are the least that hold the start, the count and the byte count at pdu[5].
        if (pdu.size() < 6) {
            return Failure(function, ModbusException::Illegal_Function);
        }
        const uint16_t start = Word(pdu, 1);
        const uint16_t count = Word(pdu, 3);
        // The count, the byte count and the PDU size must agree: 10 coils need a byte count of 2
        // and 8 bytes in all.
        if (count == 0 || count > 1968 || pdu[5] != (count + 7) / 8 || pdu.size() != 6u + pdu[5]) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        // The whole range is checked before the first write, so a gap in the map cannot leave half
        // of the coils changed.
        if (!AllPresent(coils, start, count)) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        for (uint32_t i = 0; i < count; ++i) {
            coils[static_cast<uint16_t>(start + i)] = ((pdu[6 + i / 8] >> (i % 8)) & 1) != 0;
        }
        // The reply repeats the function, start and count without the data.
        return Bytes(pdu.begin(), pdu.begin() + 5);
    }
    case ModbusFunction::Write_Multiple_Registers: {
        if (pdu.size() < 6) {
            return Failure(function, ModbusException::Illegal_Function);
        }
        const uint16_t start = Word(pdu, 1);
        const uint16_t count = Word(pdu, 3);
        // The same agreement for words: 2 registers need a byte count of 4 and a PDU of 10 bytes.
        if (count == 0 || count > 123 || pdu[5] != 2 * count || pdu.size() != 6u + pdu[5]) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        if (!AllPresent(holdingRegisters, start, count)) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        for (uint32_t i = 0; i < count; ++i) {
            holdingRegisters[static_cast<uint16_t>(start + i)] = Word(pdu, 6 + 2 * i);
        }
        return Bytes(pdu.begin(), pdu.begin() + 5);
    }
    case ModbusFunction::Read_File_Record: {
        // Takes a single sub-request only, which is 7 bytes long and has reference type 6.
        if (pdu.size() != 9 || pdu[1] != 7 || pdu[2] != 6) {
            return Failure(function, ModbusException::Illegal_Function);
        }
        const auto found = fileRecords.find({Word(pdu, 3), Word(pdu, 5)});
        const uint16_t length = Word(pdu, 7);
        // A request must name the record a stored block begins at. It may ask for fewer words than
        // the block has, and then gets the first ones.
        if (found == fileRecords.end() || found->second.size() < length) {
            return Failure(function, ModbusException::Illegal_Data_Address);
        }
        const uint8_t fileLength = static_cast<uint8_t>(1 + 2 * length);
        // Two nested lengths: 2 words give an inner length of 5 (the type byte and 4 data bytes)
        // and an outer one of 6.
        Bytes out = {function, static_cast<uint8_t>(fileLength + 1), fileLength, 6};
        for (uint32_t i = 0; i < length; ++i) {
            PutWord(out, found->second[i]);
        }
        return out;
    }
    case ModbusFunction::Scattered_Read: {
        if (pdu.size() < 4 || pdu[2] != 4) {
            return Failure(function, ModbusException::Illegal_Function);
        }
        // The count byte covers pdu[2], pdu[3] and two bytes per address, so 6 means 2 addresses
        // in a PDU of 8 bytes. A count byte of 0 wraps `count` around, and the size check below
        // then refuses it; 1 is refused as odd.
        const size_t count = pdu[1] / 2 - 1;
        if (pdu[1] % 2 != 0 || pdu.size() != 4 + 2 * count) {
            return Failure(function, ModbusException::Illegal_Data_Value);
        }
        Bytes out = {function, static_cast<uint8_t>(2 + 2 * count), 4, pdu[3]};
        for (size_t i = 0; i < count; ++i) {
            // Each address is looked up by itself, so they may come in any order and repeat; one
            // that is absent fails the whole request.
            const auto found = holdingRegisters.find(Word(pdu, 4 + 2 * i));
            if (found == holdingRegisters.end()) {
                return Failure(function, ModbusException::Illegal_Data_Address);
            }
            PutWord(out, found->second);
        }
        return out;
    }
    case ModbusFunction::Function_101:
        // Acknowledged with the request's count byte.
        if (pdu.size() != 8) {
            return Failure(function, ModbusException::Illegal_Function);
        }
        return {function, 2, 0, pdu[7]};
    default:
        return Failure(function, ModbusException::Illegal_Function);
    }
}

} // namespace plughost
