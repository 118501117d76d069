// The output record of the nibble-stream writer, its token and error numbers, and the
// primitives through which every value class writes its body.
#pragma once

#include <cstddef>
#include <cstdint>

// Failures of the writer and the reader, thrown as bare numbers of this type.
enum PICErrors : int32_t
{
    PIC_ERR_SYNTAX = 1, // syntax error or parser stack overflow
    PIC_ERR_SCAN_STATE = 5, // scanner put into a state it does not have
    PIC_ERR_BUFFER_FULL = 6, // output buffer full
    PIC_ERR_ALIGNMENT = 7, // length or float size with no key nibble pending
    PIC_ERR_VALUE_TOO_LONG = 8, // whole number longer than 4 bytes
    PIC_ERR_ARRAY_KIND = 9, // complex or fixed-point array
    PIC_ERR_NOT_A_KEY = 10, // code that is not a key
    PIC_ERR_BAD_LENGTH = 11, // bad length nibble, value past the end, bad method field
    PIC_ERR_BAD_HANDLE = 13, // object handle 0xFFFFFFFF read
    PIC_ERR_BAD_METHOD = 14, // method field 0xFF 0x0000 read
    PIC_ERR_HANDLE_UNWRITABLE = 16, // statement handle 0xFFFFFFFF written
    PIC_ERR_NO_CODE = 18, // key or kind number without a code
    PIC_ERR_METHOD_ZERO = 19, // method number 0 written
    PIC_ERR_BAD_COUNT = 20, // element count 0xFFFFFFFF, or an element width no class has
    PIC_ERR_FLOAT_LENGTH = 21, // float length neither 4 nor 8
    PIC_ERR_FIXED_LENGTH = 22 // fixed-point length neither 4 nor 8
};

// Token numbers of the stream: keys, the scanner's other tokens and structure kinds.
enum PICTokens : int32_t
{
    END_OF_STREAM = 0,
    UNKNOWN_STRUCTURE_KEY = 1,
    CHAR_KEY = 2,
    COMPLEX_KEY = 3,
    FLOAT_KEY = 4,
    SIGNED_KEY = 5,
    UNSIGNED_KEY = 6,
    BOOLEAN_FALSE_KEY = 7,
    BOOLEAN_TRUE_KEY = 8,
    END_STRUCT = 9,
    END_STRUCTURE_ARRAY = 10,
    PROGRAM_KEY = 11,
    VOID_KEY = 12,
    FIXED_POINT_ARRAY_KEY = 13,
    CHAR_ARRAY_KEY = 14,
    FLOAT_ARRAY_KEY = 15,
    SIGNED_ARRAY_KEY = 16,
    UNSIGNED_ARRAY_KEY = 17,
    COMPLEX_ARRAY_KEY = 18,
    OBJECT_HANDLE = 19,
    OBJECT_HANDLE_AND_LIST_DELIMITER = 20,
    METHOD_WITH_VALUE = 21,
    METHOD_WITHOUT_VALUE = 22,
    UNQUALIFIED_VALUE = 23,
    ARRAY_SIZE = 24,
    DELTA_KEY = 25,
    FIXED_POINT_KEY = 26,
    BOOLEAN_ARRAY_KEY = 27,
    STRUCTURE_KEY = 28,
    STRUCTURE_ARRAY_KEY = 29,
    RESERVED1 = 30,
    ALARM_KEY = 31,
    EVENT_KEY = 32,
    EXCEPTION_KEY = 33,
    EXTENDED_HANDLE_KEY = 34,
    LIST_KEY = 35,
    LOG_RECORD_KEY = 36,
    METHOD_SECURITY_KEY = 37,
    RANGE_KEY = 38,
    STRING_ARRAY_KEY = 39,
    UNSIGNED_ARRAY_ARRAY_KEY = 40,
    WAVEFORM_KEY = 41,
    DATE_KEY = 42,
    CALENDAR_KEY = 43,
    PROFILE_KEY = 44
};

// One encoding's output area. The reader uses the same record: the byte then holds the
// input byte whose low nibble is unread, the flag tells that it is pending, and
// scanState is the scanner's mode.
struct ValueWriteBuffer
{
    uint8_t* start;
    uint8_t* cursor;
    uint8_t* end;
    uint8_t pending;
    bool half;
    int32_t scanState;
    // Called when the area is full; true once it has made room (the scratch area of
    // EncodeValue grows so). Null for a fixed area.
    bool (*grow)(ValueWriteBuffer& buffer);

    size_t Length() const noexcept { return static_cast<size_t>(cursor - start); }
};

void InitValueWriteBuffer(ValueWriteBuffer& buffer, void* area, size_t size);

// Grows the area by one byte at least, or throws PIC_ERR_BUFFER_FULL.
void MakeRoomForAByte(ValueWriteBuffer& buffer);

// Checks space only when the nibble completes a byte.
inline void PutNibble(ValueWriteBuffer& buffer, uint32_t nibble)
{
    if (!buffer.half) {
        buffer.pending = static_cast<uint8_t>(nibble << 4);
        buffer.half = true;
        return;
    }
    if (buffer.cursor == buffer.end) {
        MakeRoomForAByte(buffer);
    }
    *buffer.cursor++ = static_cast<uint8_t>((nibble & 15) | buffer.pending);
    buffer.half = false;
}

inline void PutByte(ValueWriteBuffer& buffer, uint32_t byte)
{
    if (buffer.cursor == buffer.end) {
        MakeRoomForAByte(buffer);
    }
    if (buffer.half) {
        *buffer.cursor++ = static_cast<uint8_t>(((byte >> 4) & 15) | buffer.pending);
        buffer.pending = static_cast<uint8_t>(byte << 4);
        return;
    }
    *buffer.cursor++ = static_cast<uint8_t>(byte);
}

// Both bytes at once when they fit, as the two PutByte calls would write them.
inline void PutWord16(ValueWriteBuffer& buffer, uint32_t value)
{
    if (buffer.end - buffer.cursor >= 2) {
        if (buffer.half) {
            buffer.cursor[0] = static_cast<uint8_t>(buffer.pending | ((value >> 12) & 15));
            buffer.cursor[1] = static_cast<uint8_t>(value >> 4);
            buffer.pending = static_cast<uint8_t>(value << 4);
        } else {
            buffer.cursor[0] = static_cast<uint8_t>(value >> 8);
            buffer.cursor[1] = static_cast<uint8_t>(value);
        }
        buffer.cursor += 2;
        return;
    }
    PutByte(buffer, (value >> 8) & 0xFF);
    PutByte(buffer, value & 0xFF);
}
// The nibble (value >> 8) & 15, then the byte value & 0xFF.
void PutNibbleAndByte(ValueWriteBuffer& buffer, uint32_t value);
// The count (0..4) low bytes of the value, most significant first.
void PutBigEndian(ValueWriteBuffer& buffer, uint32_t count, uint32_t value);
// The bytes from the last to the first: a number in memory becomes big-endian.
void PutReversedBytes(ValueWriteBuffer& buffer, const void* address, uint32_t count);
// Copies count elements of width bytes, each with its bytes reversed: numbers in memory
// to and from their big-endian form. The two areas must not overlap.
void CopyReversedElements(uint8_t* out, const uint8_t* in, size_t count, uint32_t width);
// The length count × width, then each element's bytes from its last to its first.
void PutArrayElements(ValueWriteBuffer& buffer, const void* storage, uint32_t count, uint32_t width);

void WriteKey(ValueWriteBuffer& buffer, int32_t key);
void WriteStructureKind(ValueWriteBuffer& buffer, int32_t kind);
// Lengths and counts are inline: every value and array writes one.
inline void WriteLength(ValueWriteBuffer& buffer, uint32_t length)
{
    if (!buffer.half) {
        throw PIC_ERR_ALIGNMENT;
    }
    if (length <= 12) {
        PutNibble(buffer, length);
    } else if (length <= 255) {
        PutNibble(buffer, 13);
        PutByte(buffer, length);
    } else {
        PutNibble(buffer, 14);
        PutWord16(buffer, length >> 16);
        PutWord16(buffer, length & 0xFFFF);
    }
}

inline void WriteCount(ValueWriteBuffer& buffer, uint32_t count)
{
    if (count <= 13) {
        PutNibble(buffer, count);
    } else if (count <= 255) {
        PutNibble(buffer, 14);
        PutByte(buffer, count);
    } else if (count <= 0xFFFFFFFEu) {
        PutNibble(buffer, 15);
        PutWord16(buffer, count >> 16);
        PutWord16(buffer, count & 0xFFFF);
    } else {
        throw PIC_ERR_BAD_COUNT;
    }
}

void WriteHandleNumber(ValueWriteBuffer& buffer, uint32_t handle);
void WriteMethodWithValue(ValueWriteBuffer& buffer, uint32_t method);
void WriteUnsignedValue(ValueWriteBuffer& buffer, uint32_t value);
void WriteCharValue(ValueWriteBuffer& buffer, uint32_t value);
void WriteFixedPointValue(ValueWriteBuffer& buffer, uint32_t high, uint32_t low);
// A float or double body: the size nibble (4 or 8) after the pending key nibble, then
// the value's bytes most significant first.
void WriteFloatBody(ValueWriteBuffer& buffer, const void* address, uint32_t size);
