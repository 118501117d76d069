// Modbus request and reply PDUs (function code and body; no unit id, CRC or TCP
// header), the big-endian buffer routines and CRC-16/MODBUS.
#pragma once

#include <cstdint>

// The caller owns the bytes.
struct ByteBuffer
{
    uint32_t capacity = 0;
    uint32_t position = 0;
    uint8_t* bytes = nullptr;
};

// Request kinds, the low byte of ModbusPdu::flags.
enum ModbusPduKind : uint32_t
{
    kModbusRead = 0,
    kModbusWrite = 1,
    kModbusDiagnostics = 2,
    kModbusReadFileRecord = 3,
    kModbusScatteredRead = 4,
    kModbusFunction101 = 5,
};

constexpr uint32_t kModbusKindMask = 0xFF;
constexpr uint32_t kModbusSingleRegister = 0x100;
constexpr uint32_t kModbusWordValues = 0x200;

// A work array of this many words holds every body a 256-byte reply can carry.
constexpr uint16_t kModbusWorkWords = 128;

struct ModbusPdu
{
    uint32_t flags = 0;
    uint8_t functionCode = 0;
    uint16_t count = 0;
    uint16_t* values = nullptr;
    // Words that values holds; decoding never writes past them.
    uint16_t valueCapacity = 0;
    uint16_t table = 0;
    uint16_t start = 0;
    uint32_t record = 0;
};

// The function code the PDU encodes with; 0 when its kind and table have none.
uint8_t ModbusFunctionCode(const ModbusPdu& pdu);

// 1, or -3 when the kind, table or function code cannot be encoded or the buffer is
// too small (bytes already written stay).
int EncodeModbusPdu(ByteBuffer& buffer, ModbusPdu& pdu);
// pdu.functionCode holds the reply's first byte and the buffer's position the next;
// 1, -1 for a function code not supported, -2 for a short or malformed body.
int DecodeModbusPdu(ByteBuffer& buffer, ModbusPdu& pdu);

// Big-endian at position; false with nothing moved when too few bytes remain.
bool BufferGetU16(ByteBuffer& buffer, uint16_t& value);
bool BufferPutU16(ByteBuffer& buffer, uint16_t value);
bool BufferGetU32(ByteBuffer& buffer, uint32_t& value);
bool BufferPutU32(ByteBuffer& buffer, uint32_t value);

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t ComputeCrc16(uint32_t length, const uint8_t* bytes);
