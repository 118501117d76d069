/*
 * Builds request bytes from a ModbusPdu and reads reply bytes back into one. Encoding derives the
 * function code from the kind and table, writes it, then writes the body that code calls for;
 * decoding starts after the function code, which the caller has already stored, and sets the kind
 * to match it. Both advance the ByteBuffer's position, checked against its capacity before bytes
 * are touched, and use the caller's words at pdu.values. The CRC is separate: neither direction
 * computes or checks it.
 */
#include "meterbridge/xl/ModbusPdu.h"

#include "meterbridge/maps/ModbusNumbers.h"

#include <array>

namespace
{

// Failures are negative and therefore true as a condition, so a result has to be compared with 1.
constexpr int kOk = 1;
constexpr int kUnsupported = -1;
constexpr int kMalformed = -2;
constexpr int kNotEncodable = -3;

bool PutU8(ByteBuffer& buffer, uint8_t value)
{
    if (buffer.position >= buffer.capacity) {
        return false;
    }
    buffer.bytes[buffer.position++] = value;
    return true;
}

bool GetU8(ByteBuffer& buffer, uint8_t& value)
{
    if (buffer.position >= buffer.capacity) {
        return false;
    }
    value = buffer.bytes[buffer.position++];
    return true;
}

uint32_t Remaining(const ByteBuffer& buffer)
{
    // A position past the capacity counts as nothing left; the plain unsigned subtraction would
    // wrap to a huge number.
    return buffer.position < buffer.capacity ? buffer.capacity - buffer.position : 0;
}

// The function code a kind stands for; 0 when its table has none.
uint8_t FunctionFor(const ModbusPdu& pdu)
{
    const bool single = (pdu.flags & kModbusSingleRegister) != 0;
    switch (pdu.flags & kModbusKindMask) {
    case kModbusRead:
        switch (pdu.table) {
        case ModbusTable::Coils:
            return ModbusFunction::Read_Coils;
        case ModbusTable::Discrete_Inputs:
            return ModbusFunction::Read_Discrete_Inputs;
        case ModbusTable::Input_Registers:
            return ModbusFunction::Read_Input_Registers;
        case ModbusTable::Holding_Registers:
            return ModbusFunction::Read_Holding_Registers;
        default:
            return 0;
        }
    case kModbusWrite:
        if (pdu.table == ModbusTable::Coils) {
            return single ? ModbusFunction::Write_Single_Coil : ModbusFunction::Write_Multiple_Coils;
        }
        if (pdu.table == ModbusTable::Holding_Registers) {
            return single ? ModbusFunction::Write_Single_Register : ModbusFunction::Write_Multiple_Registers;
        }
        return 0;
    case kModbusDiagnostics:
        return ModbusFunction::Diagnostics;
    case kModbusReadFileRecord:
        return ModbusFunction::Read_File_Record;
    case kModbusScatteredRead:
        return ModbusFunction::Scattered_Read;
    case kModbusFunction101:
        return ModbusFunction::Function_101;
    default:
        // Kinds outside the enumeration send the function code the caller put in the PDU.
        return pdu.functionCode;
    }
}

bool PutWords(ByteBuffer& buffer, const uint16_t* words, uint32_t count)
{
    if (count != 0 && words == nullptr) {
        return false;
    }
    // Room for the whole run is checked first, so the puts below cannot fail and no partial run is
    // written.
    if (Remaining(buffer) < 2 * count) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        BufferPutU16(buffer, words[i]);
    }
    return true;
}

bool EncodeBody(ByteBuffer& buffer, ModbusPdu& pdu)
{
    const bool single = (pdu.flags & kModbusSingleRegister) != 0;
    switch (pdu.functionCode) {
    case ModbusFunction::Read_Coils:
    case ModbusFunction::Read_Discrete_Inputs:
    case ModbusFunction::Read_Holding_Registers:
    case ModbusFunction::Read_Input_Registers:
        return BufferPutU16(buffer, pdu.start) && (single || BufferPutU16(buffer, pdu.count));
    case ModbusFunction::Write_Single_Coil:
        if (pdu.values == nullptr) {
            return false;
        }
        // Modbus has just two values for a single coil, so any nonzero word, such as 5, becomes
        // 0xFF00. The change is made in the caller's array and is still there after the call.
        pdu.values[0] = pdu.values[0] != 0 ? 0xFF00 : 0x0000;
        return BufferPutU16(buffer, pdu.start) && BufferPutU16(buffer, pdu.values[0]);
    case ModbusFunction::Write_Single_Register:
        return pdu.values != nullptr && BufferPutU16(buffer, pdu.start) && BufferPutU16(buffer, pdu.values[0]);
    case ModbusFunction::Write_Multiple_Coils: {
        pdu.flags &= ~kModbusWordValues;
        // Rounded up to whole bytes: 10 coils take (10 + 7) / 8 = 2 bytes.
        const uint32_t byteCount = (uint32_t(pdu.count) + 7) / 8;
        if (!BufferPutU16(buffer, pdu.start) || !BufferPutU16(buffer, pdu.count) ||
            !PutU8(buffer, uint8_t(byteCount)) || Remaining(buffer) < byteCount ||
            (pdu.count != 0 && pdu.values == nullptr)) {
            return false;
        }
        for (uint32_t b = 0; b < byteCount; ++b) {
            uint8_t bits = 0;
            // Each word at values is one coil, packed lowest bit first. Of 10 coils, coil 9 lands
            // in bit 1 of the second byte, and the unused upper bits stay 0.
            for (uint32_t i = b * 8; i < b * 8 + 8 && i < pdu.count; ++i) {
                if (pdu.values[i] != 0) {
                    bits |= uint8_t(1u << (i % 8));
                }
            }
            PutU8(buffer, bits);
        }
        return true;
    }
    case ModbusFunction::Write_Multiple_Registers:
        // The byte count is one byte: more than 127 registers cannot be said.
        if (2u * pdu.count > 255) {
            return false;
        }
        return BufferPutU16(buffer, pdu.start) && BufferPutU16(buffer, pdu.count) &&
               PutU8(buffer, uint8_t(2 * pdu.count)) && PutWords(buffer, pdu.values, pdu.count);
    case ModbusFunction::Diagnostics:
        // Here table carries the sub-function and start its data word; decoding fills the same two
        // fields.
        return BufferPutU16(buffer, pdu.table) && BufferPutU16(buffer, pdu.start);
    case ModbusFunction::Read_File_Record:
        // The leading 7 counts the bytes after it: the reference type 6, then two each for the
        // file number (in table), the record number and the register count. The record number is
        // cut to its low 16 bits.
        return PutU8(buffer, 7) && PutU8(buffer, 6) && BufferPutU16(buffer, pdu.table) &&
               BufferPutU16(buffer, uint16_t(pdu.record)) && BufferPutU16(buffer, pdu.count);
    case ModbusFunction::Scattered_Read:
        // The byte count takes in the two bytes that follow it as well as the words: 3 words give
        // (3 + 1) * 2 = 8. Decoding subtracts the same 2.
        return PutU8(buffer, uint8_t((pdu.count + 1) * 2)) && PutU8(buffer, 4) && PutU8(buffer, uint8_t(pdu.table)) &&
               PutWords(buffer, pdu.values, pdu.count);
    case ModbusFunction::Function_101: {
        if (pdu.values == nullptr) {
            return false;
        }
        // Two words are read whatever count says, the low one first: 0x5678 and 0x1234 make
        // 0x12345678, which goes out as 12 34 56 78.
        const uint32_t value = uint32_t(pdu.values[0]) | uint32_t(pdu.values[1]) << 16;
        return BufferPutU16(buffer, pdu.table) && BufferPutU32(buffer, value) && PutU8(buffer, uint8_t(pdu.count));
    }
    default:
        return false;
    }
}

bool GetWords(ByteBuffer& buffer, ModbusPdu& pdu, uint32_t count)
{
    // Everything is checked before the first word is stored, so on failure the values, the count
    // and the position stay as they were.
    if (count > pdu.valueCapacity || (pdu.values == nullptr && count != 0) || Remaining(buffer) < 2 * count) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        BufferGetU16(buffer, pdu.values[i]);
    }
    pdu.count = uint16_t(count);
    return true;
}

int DecodeBits(ByteBuffer& buffer, ModbusPdu& pdu)
{
    uint8_t byteCount = 0;
    if (!GetU8(buffer, byteCount)) {
        return kMalformed;
    }
    const uint32_t limit = pdu.valueCapacity < 125 ? pdu.valueCapacity : 125;
    if (pdu.values == nullptr && byteCount != 0) {
        return kMalformed;
    }
    uint32_t n = 0;
    for (uint32_t b = 0; b < byteCount && n < limit; ++b) {
        uint8_t bits = 0;
        if (!GetU8(buffer, bits)) {
            return kMalformed;
        }
        for (uint32_t i = 0; i < 8 && n < limit; ++i) {
            pdu.values[n++] = (bits >> i) & 1;
        }
    }
    // A reply gives only its byte count, so the count includes padding bits: an answer to a
    // request for 10 coils has 2 bytes and yields 16 values. The caller has to keep the number it
    // asked for.
    pdu.count = uint16_t(n);
    return kOk;
}

int DecodeFunction101(ByteBuffer& buffer, ModbusPdu& pdu)
{
    const uint32_t room = 2u * pdu.valueCapacity;
    if (room < 2 || pdu.values == nullptr) {
        return kMalformed;
    }
    // Bytes are stored in the order they arrive, without the big-endian conversion GetWords makes,
    // so this reply has to be read from values as bytes.
    auto* out = reinterpret_cast<uint8_t*>(pdu.values);
    // The test is on the capacity, not on what remains, so the capacity must be the true length of
    // the reply. A short reply has no length byte; a length of 1 is put in front to give both
    // forms the same layout.
    if (buffer.capacity < 8) {
        out[0] = 1;
        GetU8(buffer, out[1]);
        pdu.count = 1;
        return kOk;
    }
    uint8_t length = 0;
    if (!GetU8(buffer, length)) {
        return kMalformed;
    }
    // The extra 1 is for the length byte, which is stored in front of the data.
    if (1u + length > room || Remaining(buffer) < length) {
        return kMalformed;
    }
    out[0] = length;
    for (uint32_t i = 0; i < length; ++i) {
        GetU8(buffer, out[1 + i]);
    }
    // The length byte and the data, rounded up to words: length 4 makes 5 bytes and 3 words,
    // length 3 makes 4 bytes and 2 words.
    pdu.count = uint16_t((length + 2) / 2);
    return kOk;
}

// Entry n is the remainder of the single byte n after eight shifts, low bit first, which lets
// ComputeCrc16 take a byte per step. Entry 1, for example, comes out as 0xC0C1.
std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint16_t crc = uint16_t(n);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
        table[n] = crc;
    }
    return table;
}

// Filled during static initialisation, so initialisers in other source files must not rely on
// ComputeCrc16.
const std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

} // namespace

uint8_t ModbusFunctionCode(const ModbusPdu& pdu)
{
    return FunctionFor(pdu);
}

int EncodeModbusPdu(ByteBuffer& buffer, ModbusPdu& pdu)
{
    // With the single flag left on, EncodeBody would omit the register count from a read.
    if ((pdu.flags & kModbusKindMask) == kModbusRead) {
        pdu.flags &= ~kModbusSingleRegister;
    }
    const uint32_t kind = pdu.flags & kModbusKindMask;
    const uint8_t function = FunctionFor(pdu);
    if (function == 0 && kind <= kModbusFunction101) {
        return kNotEncodable;
    }
    pdu.functionCode = function;
    // The result can be ignored: if the buffer is full, the first put of the body fails too.
    PutU8(buffer, pdu.functionCode);
    pdu.flags |= kModbusWordValues;
    if (pdu.functionCode == 0 || pdu.functionCode > ModbusFunction::Function_101) {
        return kNotEncodable;
    }
    return EncodeBody(buffer, pdu) ? kOk : kNotEncodable;
}

int DecodeModbusPdu(ByteBuffer& buffer, ModbusPdu& pdu)
{
    pdu.flags = (pdu.flags & ~kModbusSingleRegister) | kModbusWordValues;
    // An exception reply also returns 1, with its code in the low byte of table and the kind
    // unchanged. Callers must test the exception bit of functionCode before using the values.
    if ((pdu.functionCode & ModbusFunction::kExceptionFlag) != 0) {
        uint8_t code = 0;
        if (GetU8(buffer, code)) {
            pdu.table = uint16_t((pdu.table & 0xFF00) | code);
        }
        return kOk;
    }
    // Clears the word flag unless extra sets it again; coil and discrete input replies leave it
    // off because their values are single bits.
    auto setKind = [&pdu](uint32_t kind, uint16_t table, uint32_t extra) {
        pdu.flags = (pdu.flags & ~(kModbusKindMask | kModbusSingleRegister | kModbusWordValues)) | kind | extra;
        pdu.table = table;
    };
    uint8_t byteCount = 0;
    switch (pdu.functionCode) {
    case ModbusFunction::Read_Coils:
    case ModbusFunction::Read_Discrete_Inputs:
        setKind(kModbusRead,
                pdu.functionCode == ModbusFunction::Read_Coils ? ModbusTable::Coils : ModbusTable::Discrete_Inputs, 0);
        return DecodeBits(buffer, pdu);
    case ModbusFunction::Read_Holding_Registers:
    case ModbusFunction::Read_Input_Registers:
        setKind(kModbusRead,
                pdu.functionCode == ModbusFunction::Read_Holding_Registers ? ModbusTable::Holding_Registers
                                                                           : ModbusTable::Input_Registers,
                kModbusWordValues);
        if (!GetU8(buffer, byteCount) || byteCount % 2 != 0) {
            return kMalformed;
        }
        return GetWords(buffer, pdu, byteCount / 2u) ? kOk : kMalformed;
    case ModbusFunction::Write_Single_Coil:
    case ModbusFunction::Write_Single_Register:
        setKind(kModbusWrite,
                pdu.functionCode == ModbusFunction::Write_Single_Coil ? ModbusTable::Coils
                                                                      : ModbusTable::Holding_Registers,
                kModbusWordValues | kModbusSingleRegister);
        // The reply echoes the address and the value written; the value goes to values, so even a
        // write needs room for one word there.
        return BufferGetU16(buffer, pdu.start) && GetWords(buffer, pdu, 1) ? kOk : kMalformed;
    case ModbusFunction::Write_Multiple_Coils:
    case ModbusFunction::Write_Multiple_Registers:
        setKind(kModbusWrite,
                pdu.functionCode == ModbusFunction::Write_Multiple_Coils ? ModbusTable::Coils
                                                                         : ModbusTable::Holding_Registers,
                kModbusWordValues);
        // Only the address and the quantity come back, so values is left alone.
        return BufferGetU16(buffer, pdu.start) && BufferGetU16(buffer, pdu.count) ? kOk : kMalformed;
    case ModbusFunction::Diagnostics:
        pdu.flags = (pdu.flags & ~kModbusKindMask) | kModbusDiagnostics;
        return BufferGetU16(buffer, pdu.table) && BufferGetU16(buffer, pdu.start) ? kOk : kMalformed;
    case ModbusFunction::Read_File_Record: {
        pdu.flags = (pdu.flags & ~kModbusKindMask) | kModbusReadFileRecord;
        uint8_t skipped = 0;
        uint8_t length = 0;
        // The length includes the reference type byte, so it must be odd: 5 means 2 words. Zero is
        // refused before the subtraction, which would otherwise go below it.
        if (!GetU8(buffer, skipped) || !GetU8(buffer, length) || !GetU8(buffer, skipped) || length == 0 ||
            (length - 1) % 2 != 0) {
            return kMalformed;
        }
        return GetWords(buffer, pdu, (length - 1u) / 2) ? kOk : kMalformed;
    }
    case ModbusFunction::Scattered_Read: {
        pdu.flags = (pdu.flags & ~kModbusKindMask) | kModbusScatteredRead;
        uint8_t skipped = 0;
        uint8_t transmission = 0;
        if (!GetU8(buffer, byteCount) || !GetU8(buffer, skipped) || !GetU8(buffer, transmission) ||
            byteCount % 2 != 0 || byteCount < 2) {
            return kMalformed;
        }
        pdu.table = uint16_t((pdu.table & 0xFF00) | transmission);
        return GetWords(buffer, pdu, (byteCount - 2u) / 2) ? kOk : kMalformed;
    }
    case ModbusFunction::Function_101:
        pdu.flags = (pdu.flags & ~kModbusKindMask) | kModbusFunction101;
        return DecodeFunction101(buffer, pdu);
    default:
        return kUnsupported;
    }
}

bool BufferGetU16(ByteBuffer& buffer, uint16_t& value)
{
    if (Remaining(buffer) < 2) {
        return false;
    }
    value = uint16_t(buffer.bytes[buffer.position] << 8 | buffer.bytes[buffer.position + 1]);
    buffer.position += 2;
    return true;
}

bool BufferPutU16(ByteBuffer& buffer, uint16_t value)
{
    if (Remaining(buffer) < 2) {
        return false;
    }
    buffer.bytes[buffer.position] = uint8_t(value >> 8);
    buffer.bytes[buffer.position + 1] = uint8_t(value);
    buffer.position += 2;
    return true;
}

bool BufferGetU32(ByteBuffer& buffer, uint32_t& value)
{
    if (Remaining(buffer) < 4) {
        return false;
    }
    const uint8_t* p = buffer.bytes + buffer.position;
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 does not
    // fit a signed int.
    value = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    buffer.position += 4;
    return true;
}

bool BufferPutU32(ByteBuffer& buffer, uint32_t value)
{
    if (Remaining(buffer) < 4) {
        return false;
    }
    uint8_t* p = buffer.bytes + buffer.position;
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
    buffer.position += 4;
    return true;
}

// No bytes give 0xFFFF; the single byte 0x00 gives 0x40BF. Modbus RTU sends the low byte of the
// CRC first, the opposite of what BufferPutU16 writes.
uint16_t ComputeCrc16(uint32_t length, const uint8_t* bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        crc = uint16_t((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF]);
    }
    return crc;
}
