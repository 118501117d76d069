/*
 * Cuts a byte stream into tokens of four-bit units, high nibble first. The caller sets scanState
 * and calls ScanToken, which hands the input to one of six scan functions; none of them changes
 * the mode, so the caller must set it before each token. All of them draw on the same cursor,
 * pending byte and half flag through ReadNibble and ReadByte, so a token may begin in the middle
 * of a byte. Short values fit in a nibble or byte, and reserved codes escape to longer forms.
 * Malformed input leaves through Fail as a thrown PICErrors value.
 */
#include "kyr/typescpp/ValueNibbleScanner.h"

#include "kyr/typescpp/ValueReader.h"

namespace valuereader
{

void Fail(PICErrors error)
{
    // The bare enum value is thrown, so only a handler for PICErrors or a catch-all takes it;
    // handlers for exception classes let it pass.
    throw error;
}

} // namespace valuereader

namespace
{

using valuereader::Fail;

// The input record in the reading sense: `pending` holds the byte whose low nibble is
// unread while `half` is set.
uint32_t ReadNibble(ValueWriteBuffer& in)
{
    // No bounds check is needed here, because the byte was already fetched when its high nibble
    // was read.
    if (in.half) {
        in.half = false;
        return in.pending & 15u;
    }
    if (in.cursor >= in.end) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    // The cursor moves past the whole byte at once: 0x1C gives 1 now and leaves 12 for the next
    // call, with only the half flag recording that it is still due.
    in.pending = *in.cursor++;
    in.half = true;
    return in.pending >> 4;
}

// Reads eight bits from wherever the stream stands and leaves the alignment as it was: half stays
// set if it was set.
uint32_t ReadByte(ValueWriteBuffer& in)
{
    if (in.cursor >= in.end) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    const uint8_t next = *in.cursor++;
    if (!in.half) {
        return next;
    }
    // With 0x1A half read and 0xBC next, the low A and the high B make 0xAB, and 0xBC becomes the
    // pending byte whose C is still unread.
    const uint32_t byte = static_cast<uint32_t>(((in.pending & 15u) << 4) | (next >> 4));
    in.pending = next;
    return byte;
}

uint32_t ReadWord16(ValueWriteBuffer& in)
{
    // The first byte is read in its own statement because C++ does not fix the order of two calls
    // joined by |, and swapped reads would swap the bytes.
    const uint32_t high = ReadByte(in);
    return (high << 8) | ReadByte(in);
}

uint32_t ReadWord32(ValueWriteBuffer& in)
{
    const uint32_t high = ReadWord16(in);
    return (high << 16) | ReadWord16(in);
}

// Reads a key in up to three steps: one nibble, a second after 15, and a whole byte after 15
// again. Nibble 1 is CHAR_KEY, 15 then 8 is VOID_KEY, and 15, 15 and byte 2 is DELTA_KEY.
// SIGNED_KEY and FIXED_POINT_KEY can each be reached by both the one-nibble and the two-nibble
// form.
int32_t ScanKey(ValueWriteBuffer& in)
{
    // Indexed by the first nibble; -1 marks a code that is refused. Slot 15 is never looked up,
    // since 15 is the escape.
    static constexpr int32_t kNibbleKeys[16] = {-1,
                                                CHAR_KEY,
                                                COMPLEX_KEY,
                                                FLOAT_KEY,
                                                SIGNED_KEY,
                                                FIXED_POINT_KEY,
                                                UNSIGNED_KEY,
                                                STRUCTURE_KEY,
                                                STRUCTURE_ARRAY_KEY,
                                                -1,
                                                -1,
                                                -1,
                                                -1,
                                                -1,
                                                -1,
                                                -1};
    // The second nibble after the escape 15; 15 again escapes to a byte.
    static constexpr int32_t kByteKeys[16] = {-1,
                                              BOOLEAN_FALSE_KEY,
                                              BOOLEAN_TRUE_KEY,
                                              END_STRUCT,
                                              SIGNED_KEY,
                                              FIXED_POINT_KEY,
                                              PROGRAM_KEY,
                                              -1,
                                              VOID_KEY,
                                              END_STRUCTURE_ARRAY,
                                              CHAR_ARRAY_KEY,
                                              BOOLEAN_ARRAY_KEY,
                                              FLOAT_ARRAY_KEY,
                                              SIGNED_ARRAY_KEY,
                                              UNSIGNED_ARRAY_KEY,
                                              -1};
    const uint32_t first = ReadNibble(in);
    if (first != 15) {
        if (kNibbleKeys[first] < 0) {
            Fail(PIC_ERR_NOT_A_KEY);
        }
        return kNibbleKeys[first];
    }
    const uint32_t second = ReadNibble(in);
    if (second != 15) {
        if (kByteKeys[second] < 0) {
            Fail(PIC_ERR_NOT_A_KEY);
        }
        return kByteKeys[second];
    }
    switch (ReadByte(in)) {
    case 0:
        return COMPLEX_ARRAY_KEY;
    case 1:
        return FIXED_POINT_ARRAY_KEY;
    case 2:
        return DELTA_KEY;
    default:
        // Fail does not return, so the function needs no return value after the switch.
        Fail(PIC_ERR_NOT_A_KEY);
    }
}

// Reads the length of a value and steps over its bytes, leaving the token pointing into the input
// itself. The input buffer must therefore outlive the use of token.address. Nibbles 0 to 12 are
// the length, 13 announces a byte and 14 a 32-bit word.
int32_t ScanLength(ValueWriteBuffer& in, ValueToken& token)
{
    const uint32_t nibble = ReadNibble(in);
    // A length always completes a byte, so it is a low half.
    if (nibble == 15 || in.half) {
        // A half still set here means the nibble was a high one, so the value bytes would not
        // begin at the cursor.
        Fail(PIC_ERR_BAD_LENGTH);
    }
    uint32_t length = nibble;
    if (nibble == 13) {
        length = ReadByte(in);
    } else if (nibble == 14) {
        length = ReadWord32(in);
    }
    // Compared with what is left, so that no pointer past the input is ever formed.
    if (length > static_cast<size_t>(in.end - in.cursor)) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    token.value = length;
    token.address = in.cursor;
    in.cursor += length;
    return UNQUALIFIED_VALUE;
}

// Reads a method number whose top bit tells whether a value follows: 0x05 is method 5 without one,
// 0x85 method 5 with one. One byte covers methods 1 to 0x7E; 0xFF escapes to a 16-bit word built
// the same way, so 0x8123 is method 0x123 with a value.
int32_t ScanMethod(ValueWriteBuffer& in, ValueToken& token)
{
    const uint32_t byte = ReadByte(in);
    if (byte == 0) {
        return END_STRUCT; // no rule takes it here: a syntax error
    }
    if (byte != 0xFF) {
        // 0x7F and 0x80 would be the "with argument" numbers -1 and 0.
        if (byte == 0x7F) {
            Fail(PIC_ERR_BAD_LENGTH);
        }
        if (byte == 0x80) {
            Fail(PIC_ERR_BAD_METHOD);
        }
        token.value = byte < 0x80 ? byte : byte - 0x80;
        return byte < 0x80 ? METHOD_WITHOUT_VALUE : METHOD_WITH_VALUE;
    }
    const uint32_t word = ReadWord16(in);
    // These are the two words whose number part is zero, with the top bit clear and set.
    if (word == 0 || word == 0x8000) {
        Fail(PIC_ERR_BAD_METHOD);
    }
    if (word == 0x7FFF || word == 0xFFFF) {
        Fail(PIC_ERR_BAD_LENGTH);
    }
    token.value = word < 0x8000 ? word : word - 0x8000;
    return word < 0x8000 ? METHOD_WITHOUT_VALUE : METHOD_WITH_VALUE;
}

// A handle takes 16 bits, or 48 when the first word is 0xFFFF and the real handle follows. Handle
// 0xFFFF itself thus needs the long form, and 0xFFFFFFFF is refused.
int32_t ScanHandle(ValueWriteBuffer& in, ValueToken& token)
{
    uint32_t handle = ReadWord16(in);
    if (handle == 0xFFFF) {
        handle = ReadWord32(in);
        if (handle == 0xFFFFFFFFu) {
            Fail(PIC_ERR_BAD_HANDLE);
        }
    }
    token.value = handle;
    return OBJECT_HANDLE;
}

// Nibbles 0 to 13 are the count itself, 14 announces a byte and 15 a 32-bit word. These escapes
// lie one higher than those of ScanLength, so the two must not be merged. A count may also end in
// the middle of a byte.
int32_t ScanCount(ValueWriteBuffer& in, ValueToken& token)
{
    const uint32_t nibble = ReadNibble(in);
    uint32_t count = nibble;
    if (nibble == 14) {
        count = ReadByte(in);
    } else if (nibble == 15) {
        count = ReadWord32(in);
    }
    token.value = count;
    return ARRAY_SIZE;
}

int32_t ScanKind(ValueWriteBuffer& in)
{
    // The position in this table is the code in the stream, so reordering the entries changes
    // which kind a received nibble means.
    static constexpr int32_t kKinds[13] = {
        LOG_RECORD_KEY, ALARM_KEY,    EVENT_KEY,     EXTENDED_HANDLE_KEY, RANGE_KEY,
        LIST_KEY,       RESERVED1,    EXCEPTION_KEY, WAVEFORM_KEY,        METHOD_SECURITY_KEY,
        DATE_KEY,       CALENDAR_KEY, PROFILE_KEY};
    const uint32_t nibble = ReadNibble(in);
    if (nibble <= 12) {
        return kKinds[nibble];
    }
    if (nibble != 15) {
        return END_OF_STREAM; // 13 and 14: taken as a premature end
    }
    // After the escape 15, a byte other than 5 or 6 is still accepted and yields
    // UNKNOWN_STRUCTURE_KEY instead of a failure.
    switch (ReadByte(in)) {
    case 5:
        return STRING_ARRAY_KEY;
    case 6:
        return UNSIGNED_ARRAY_ARRAY_KEY;
    default:
        return UNKNOWN_STRUCTURE_KEY;
    }
}

} // namespace

int32_t ScanToken(ValueWriteBuffer& input, ValueToken& token)
{
    // Cleared first, so that tokens without a number, such as keys and kinds, do not carry the
    // value or address of the token before.
    token = ValueToken{END_OF_STREAM, 0, nullptr};
    // The input has ended only when no low nibble is waiting either; the last byte may still hold
    // a token in its lower half.
    if (!input.half && input.cursor >= input.end) {
        return END_OF_STREAM;
    }
    int32_t number = END_OF_STREAM;
    switch (input.scanState) {
    case 0:
        number = ScanKey(input);
        break;
    case 1:
        number = ScanLength(input, token);
        break;
    case 2:
        number = ScanMethod(input, token);
        break;
    case 3:
        number = ScanHandle(input, token);
        break;
    case 4:
        number = ScanCount(input, token);
        break;
    case 5:
        number = ScanKind(input);
        break;
    default:
        Fail(PIC_ERR_SCAN_STATE);
    }
    token.number = number;
    return number;
}
