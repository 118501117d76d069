/*
 * Encodes keys, counts, lengths and numbers as a stream of 4-bit nibbles and bytes, most
 * significant part first. Everything goes out at the cursor of a ValueWriteBuffer; after an odd
 * number of nibbles the last one waits in the upper half of pending with half set, and whole bytes
 * that follow are shifted behind it. A value is its key, then a count or length, then its body,
 * and the order matters because the length and float writers refuse to start without a pending
 * nibble. Bodies are reversed in one piece where the area has room and byte by byte where it has
 * not. Failures are thrown as PICErrors.
 */
#include "kyr/typescpp/ValueWriteBuffer.h"

#include <bit>
#include <cstring>
#include <iterator>

// PutReversedBytes turns numbers in memory into big-endian by reversing their bytes.
static_assert(std::endian::native == std::endian::little);

namespace
{

// The width in which a key's code goes out: 4, 8 or 16 bits. Byte and Word16 leave a pending
// nibble pending, while Nibble flips that state.
enum class Emitter : uint8_t
{
    Nibble,
    Byte,
    Word16
};

struct KeyCode
{
    int32_t key;
    Emitter emitter;
    uint32_t code;
};

// No code is the beginning of another: the one-nibble codes are 1 to 8, the byte codes start with
// the nibble 0xF, and the 16-bit codes start with the byte 0xFF, which no byte code uses. A new
// code has to keep this, or the width of a key can no longer be told from its first bits.
constexpr KeyCode kKeyTable[] = {
    {CHAR_KEY, Emitter::Nibble, 1},
    {COMPLEX_KEY, Emitter::Nibble, 2},
    {FLOAT_KEY, Emitter::Nibble, 3},
    {SIGNED_KEY, Emitter::Nibble, 4},
    {FIXED_POINT_KEY, Emitter::Nibble, 5},
    {UNSIGNED_KEY, Emitter::Nibble, 6},
    {STRUCTURE_KEY, Emitter::Nibble, 7},
    {STRUCTURE_ARRAY_KEY, Emitter::Nibble, 8},
    {BOOLEAN_FALSE_KEY, Emitter::Byte, 0xF1},
    {BOOLEAN_TRUE_KEY, Emitter::Byte, 0xF2},
    {END_STRUCT, Emitter::Byte, 0xF3},
    {PROGRAM_KEY, Emitter::Byte, 0xF6},
    {VOID_KEY, Emitter::Byte, 0xF8},
    {END_STRUCTURE_ARRAY, Emitter::Byte, 0xF9},
    {CHAR_ARRAY_KEY, Emitter::Byte, 0xFA},
    {BOOLEAN_ARRAY_KEY, Emitter::Byte, 0xFB},
    {FLOAT_ARRAY_KEY, Emitter::Byte, 0xFC},
    {SIGNED_ARRAY_KEY, Emitter::Byte, 0xFD},
    {UNSIGNED_ARRAY_KEY, Emitter::Byte, 0xFE},
    {COMPLEX_ARRAY_KEY, Emitter::Word16, 0xFF00},
    {FIXED_POINT_ARRAY_KEY, Emitter::Word16, 0xFF01},
    {DELTA_KEY, Emitter::Word16, 0xFF02},
};
static_assert(std::size(kKeyTable) == 22);

// kKeyTable by key number, so that a key costs one look-up; keys without a code keep
// a null row.
constexpr int32_t kLargestToken = PROFILE_KEY;

// Slots 0 to kLargestToken, each pointing into kKeyTable. A key numbered above PROFILE_KEY needs
// kLargestToken raised with it.
struct KeyByNumber
{
    const KeyCode* rows[kLargestToken + 1] = {};

    constexpr KeyByNumber()
    {
        for (const KeyCode& row : kKeyTable) {
            rows[row.key] = &row;
        }
    }
};

// Being constexpr, the table is filled by the compiler, so a row whose key lies beyond
// kLargestToken stops the build instead of writing past the array.
constexpr KeyByNumber kKeyByNumber;

// With withByte set, code holds 12 bits, a nibble and then a byte; without it, a single nibble.
struct KindCode
{
    int32_t kind;
    bool withByte;
    uint32_t code;
};

// The plain kinds take the nibbles 0 to 12. The two longer ones begin with the nibble 15, which no
// plain kind may therefore use: STRING_ARRAY_KEY goes out as 0xF and then 0x05.
constexpr KindCode kKindTable[] = {
    {LOG_RECORD_KEY, false, 0},      {ALARM_KEY, false, 1},           {EVENT_KEY, false, 2},
    {EXTENDED_HANDLE_KEY, false, 3}, {RANGE_KEY, false, 4},           {LIST_KEY, false, 5},
    {RESERVED1, false, 6},           {EXCEPTION_KEY, false, 7},       {WAVEFORM_KEY, false, 8},
    {METHOD_SECURITY_KEY, false, 9}, {DATE_KEY, false, 10},           {CALENDAR_KEY, false, 11},
    {PROFILE_KEY, false, 12},        {STRING_ARRAY_KEY, true, 0xF05}, {UNSIGNED_ARRAY_ARRAY_KEY, true, 0xF06},
};
static_assert(std::size(kKindTable) == 15);

// The exception has the enum type PICErrors, so a handler must name that type; one for int does
// not catch it.
[[noreturn]] void Fail(PICErrors error)
{
    throw error;
}

// True when there is room for one more byte at the cursor.
bool HasRoom(ValueWriteBuffer& buffer)
{
    // The hook is asked only when the area is full. It may move the area, so pointers taken from
    // the buffer earlier are stale afterwards.
    return buffer.cursor < buffer.end || (buffer.grow != nullptr && buffer.grow(buffer));
}

} // namespace

void InitValueWriteBuffer(ValueWriteBuffer& buffer, void* area, size_t size)
{
    // Clearing the whole record also leaves no nibble pending and no grow hook, so the area is
    // fixed until the caller sets one. The hook must be set after this call, not before.
    std::memset(&buffer, 0, sizeof buffer);
    buffer.start = static_cast<uint8_t*>(area);
    buffer.cursor = buffer.start;
    buffer.end = buffer.start + size;
}

void MakeRoomForAByte(ValueWriteBuffer& buffer)
{
    if (!HasRoom(buffer)) {
        Fail(PIC_ERR_BUFFER_FULL);
    }
}

void PutWord16(ValueWriteBuffer& buffer, uint32_t value)
{
    PutByte(buffer, (value >> 8) & 0xFF);
    PutByte(buffer, value & 0xFF);
}

void PutNibbleAndByte(ValueWriteBuffer& buffer, uint32_t value)
{
    // With the nibble 7 pending, 0xF05 completes the byte 0x7F and then adds 0x05, which leaves
    // the stream at a whole byte.
    PutNibble(buffer, (value >> 8) & 15);
    PutByte(buffer, value & 0xFF);
}

namespace
{

// True when there is room for n more bytes at the cursor, after growing the area as
// often as the byte-wise writes would have.
bool HasRoomFor(ValueWriteBuffer& buffer, size_t n)
{
    // The free space is worked out anew on each pass because the hook replaces all three pointers.
    // The loop ends only if the hook either enlarges the area or returns false.
    while (static_cast<size_t>(buffer.end - buffer.cursor) < n) {
        if (buffer.grow == nullptr || !buffer.grow(buffer)) {
            return false;
        }
    }
    return true;
}

uint64_t LoadBigEndian64(const uint8_t* p)
{
    // The copy through a local allows any address, as the cursor need not be aligned. After the
    // swap the first byte is the most significant, so a right shift by 4 moves each nibble towards
    // the later bytes.
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

void StoreBigEndian64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

} // namespace

// Where the processor has them, byte shuffles reverse several elements at once. The
// clones are chosen by an ifunc resolver, which runs before ThreadSanitizer is set up.
#if defined(__SANITIZE_THREAD__)
#define QEL_SHUFFLE_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_SHUFFLE_CLONES
#endif
#endif
#ifndef QEL_SHUFFLE_CLONES
#define QEL_SHUFFLE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
namespace
{

// Internal: clang 14 names the clones' dispatcher apart from the function, so callers in
// other files would miss it.
QEL_SHUFFLE_CLONES
void ReverseElements(uint8_t* out, const uint8_t* in, size_t count, uint32_t width)
{
    switch (width) {
    case 1:
        std::memcpy(out, in, count);
        return;
    case 2:
        for (size_t i = 0; i < count; ++i, in += 2, out += 2) {
            uint16_t v;
            std::memcpy(&v, in, 2);
            v = __builtin_bswap16(v);
            std::memcpy(out, &v, 2);
        }
        return;
    case 4:
        for (size_t i = 0; i < count; ++i, in += 4, out += 4) {
            uint32_t v;
            std::memcpy(&v, in, 4);
            v = __builtin_bswap32(v);
            std::memcpy(out, &v, 4);
        }
        return;
    case 8:
        for (size_t i = 0; i < count; ++i, in += 8, out += 8) {
            uint64_t v;
            std::memcpy(&v, in, 8);
            StoreBigEndian64(out, v);
        }
        return;
    default:
        // Any other width is reversed byte by byte: with width 3, the bytes 01 02 03 become 03 02
        // 01. Width 0 writes nothing.
        for (size_t i = 0; i < count; ++i, in += width) {
            for (uint32_t b = width; b-- > 0;) {
                *out++ = in[b];
            }
        }
        return;
    }
}

} // namespace

void CopyReversedElements(uint8_t* out, const uint8_t* in, size_t count, uint32_t width)
{
    ReverseElements(out, in, count, width);
}

namespace
{

// The n bytes just copied to the cursor as they go out after a pending nibble: each
// moves down by a nibble, the pending one in front, the last one left pending.
void ShiftByANibble(ValueWriteBuffer& buffer, size_t n)
{
    // With 7 pending (pending is 0x70), the bytes 12 34 become 71 23 and pending becomes 0x40. The
    // number of bytes is unchanged, so half stays set. The cursor is not moved here; the caller
    // does that afterwards.
    uint8_t* p = buffer.cursor;
    uint64_t carry = buffer.pending >> 4;
    for (; n >= 8; n -= 8, p += 8) {
        const uint64_t w = LoadBigEndian64(p);
        // Eight bytes at a time: the carried nibble takes the top four bits, and the lowest nibble
        // of the old word is carried into the next step.
        StoreBigEndian64(p, (carry << 60) | (w >> 4));
        carry = w & 15;
    }
    for (; n > 0; --n, ++p) {
        const uint8_t b = *p;
        *p = static_cast<uint8_t>((carry << 4) | (b >> 4));
        carry = b & 15;
    }
    buffer.pending = static_cast<uint8_t>(carry << 4);
}

// Writes count elements of width bytes, each from its last byte to its first, when the
// area has room for all of them; false (nothing written) when it has not.
// One element of W bytes, shifted by the pending nibble on the way.
template <uint32_t W>
void PutOneReversed(ValueWriteBuffer& buffer, const uint8_t* in)
{
    // The caller has made sure of W free bytes. On a little-endian machine the copy leaves the
    // number itself in the low bytes of v, with the rest zero.
    uint64_t v = 0;
    std::memcpy(&v, in, W);
    if (buffer.half) {
        // For W = 2, the value 0x1234 and 7 pending, pending becomes 0x40 and v becomes 0x7123.
        // The low nibble must be saved before v is shifted.
        const uint64_t pending = buffer.pending >> 4;
        buffer.pending = static_cast<uint8_t>((v & 15) << 4);
        v = (pending << (8 * W - 4)) | (v >> 4);
    }
    // The shift moves the W bytes to the top of the word, and the swap then puts them first in
    // memory, most significant byte in front. W = 0 would shift by 64 bits, which is undefined.
    const uint64_t out = __builtin_bswap64(v << (64 - 8 * W));
    std::memcpy(buffer.cursor, &out, W);
    buffer.cursor += W;
}

// All or nothing: on false neither a byte nor the pending nibble has changed, though the area may
// have grown. The callers rely on this when they start again from the first byte with byte-wise
// writes.
bool PutReversedRun(ValueWriteBuffer& buffer, const void* storage, size_t count, uint32_t width)
{
    const size_t n = count * width;
    // The quick way for a single number. The plain comparison comes first so that the usual case,
    // enough room, costs no call; when room cannot be had, control falls through to the general
    // test below.
    if (count == 1 && width <= 8 && (static_cast<size_t>(buffer.end - buffer.cursor) >= n || HasRoomFor(buffer, n))) {
        const auto* in = static_cast<const uint8_t*>(storage);
        switch (width) {
        // PutBigEndian comes here with width 0 for the value 0, which has no body bytes.
        case 0:
            return true;
        case 1:
            PutOneReversed<1>(buffer, in);
            return true;
        case 2:
            PutOneReversed<2>(buffer, in);
            return true;
        case 3:
            PutOneReversed<3>(buffer, in);
            return true;
        case 4:
            PutOneReversed<4>(buffer, in);
            return true;
        case 5:
            PutOneReversed<5>(buffer, in);
            return true;
        case 6:
            PutOneReversed<6>(buffer, in);
            return true;
        case 7:
            PutOneReversed<7>(buffer, in);
            return true;
        default:
            // The condition above admits no width over 8, so this is exactly 8.
            PutOneReversed<8>(buffer, in);
            return true;
        }
    }
    if (!HasRoomFor(buffer, n)) {
        return false;
    }
    CopyReversedElements(buffer.cursor, static_cast<const uint8_t*>(storage), count, width);
    // The elements are first copied as if the stream stood at a whole byte and then shifted in
    // place. The cursor must still point at the first of them, so it advances last.
    if (buffer.half) {
        ShiftByANibble(buffer, n);
    }
    buffer.cursor += n;
    return true;
}

void PutReversedBytewise(ValueWriteBuffer& buffer, const uint8_t* bytes, uint32_t count)
{
    // The test looks at i before lowering it, so the unsigned counter stops properly at 0 and a
    // count of 0 writes nothing.
    for (uint32_t i = count; i-- > 0;) {
        PutByte(buffer, bytes[i]);
    }
}

} // namespace

void PutBigEndian(ValueWriteBuffer& buffer, uint32_t count, uint32_t value)
{
    // The low bytes of the value in memory, reversed, are its big-endian form.
    if (count <= 4 && PutReversedRun(buffer, &value, 1, count)) {
        return;
    }
    // For counts up to 4 this runs only when room for the whole number could not be had: PutByte
    // stores what still fits and then throws PIC_ERR_BUFFER_FULL.
    for (uint32_t i = count; i-- > 0;) {
        PutByte(buffer, (value >> (8 * i)) & 0xFF);
    }
}

void PutReversedBytes(ValueWriteBuffer& buffer, const void* address, uint32_t count)
{
    if (!PutReversedRun(buffer, address, 1, count)) {
        PutReversedBytewise(buffer, static_cast<const uint8_t*>(address), count);
    }
}

void PutArrayElements(ValueWriteBuffer& buffer, const void* storage, uint32_t count, uint32_t width)
{
    // The length is in bytes, not elements: ten elements of width 2 give 20, written as the nibble
    // 13 and the byte 0x14. It needs the nibble that the preceding count left pending.
    WriteLength(buffer, count * width);
    // An empty array ends with its length nibble 0, and its storage, which may be null, is not
    // touched.
    if (count == 0 || PutReversedRun(buffer, storage, count, width)) {
        return;
    }
    // Too little room: as far as it goes, then the failure at the first byte that
    // does not fit.
    const uint8_t* element = static_cast<const uint8_t*>(storage);
    for (uint32_t i = 0; i < count; ++i, element += width) {
        PutReversedBytewise(buffer, element, width);
    }
}

void WriteKey(ValueWriteBuffer& buffer, int32_t key)
{
    // The key is signed and may be any number, so the range is tested before the look-up. Numbers
    // in range without a row, such as LIST_KEY, which is a structure kind, fail with
    // PIC_ERR_NO_CODE.
    if (key >= 0 && key <= kLargestToken && kKeyByNumber.rows[key] != nullptr) {
        const KeyCode& row = *kKeyByNumber.rows[key];
        switch (row.emitter) {
        case Emitter::Nibble:
            PutNibble(buffer, row.code);
            break;
        case Emitter::Byte:
            PutByte(buffer, row.code);
            break;
        case Emitter::Word16:
            PutWord16(buffer, row.code);
            break;
        }
        return;
    }
    Fail(PIC_ERR_NO_CODE);
}

void WriteStructureKind(ValueWriteBuffer& buffer, int32_t kind)
{
    // Only numbers in kKindTable are accepted here; a number that is only a key, such as CHAR_KEY,
    // matches no row and ends in PIC_ERR_NO_CODE.
    for (const KindCode& row : kKindTable) {
        if (row.kind != kind) {
            continue;
        }
        if (row.withByte) {
            PutNibbleAndByte(buffer, row.code);
        } else {
            PutNibble(buffer, row.code);
        }
        return;
    }
    Fail(PIC_ERR_NO_CODE);
}

void WriteLength(ValueWriteBuffer& buffer, uint32_t length)
{
    if (!buffer.half) {
        Fail(PIC_ERR_ALIGNMENT);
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

void WriteCount(ValueWriteBuffer& buffer, uint32_t count)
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
        Fail(PIC_ERR_BAD_COUNT);
    }
}

void WriteHandleNumber(ValueWriteBuffer& buffer, uint32_t handle)
{
    // 0xFFFF announces a 32-bit handle, so the handle 0xFFFF itself must take the long form, FFFF
    // 0000 FFFF. Likewise 0x12345 goes out as FFFF 0001 2345.
    if (handle <= 0xFFFE) {
        PutWord16(buffer, handle);
    } else if (handle <= 0xFFFFFFFEu) {
        PutWord16(buffer, 0xFFFF);
        PutWord16(buffer, handle >> 16);
        PutWord16(buffer, handle & 0xFFFF);
    } else {
        Fail(PIC_ERR_HANDLE_UNWRITABLE);
    }
}

void WriteMethodWithValue(ValueWriteBuffer& buffer, uint32_t method)
{
    if (method == 0) {
        Fail(PIC_ERR_METHOD_ZERO);
    }
    // Methods 1 to 126 become the bytes 0x81 to 0xFE, which keeps 0xFF free to announce the longer
    // form. Method 127 is the first to need it: FF 80 7F.
    if (method <= 126) {
        PutByte(buffer, method + 0x80);
    } else {
        PutByte(buffer, 0xFF);
        PutWord16(buffer, (method + 0x8000) & 0xFFFF);
    }
}

namespace
{

// The stream must stand at a whole byte: the key nibble then stays pending for WriteLength, which
// otherwise throws PIC_ERR_ALIGNMENT. The unsigned value 0x1234 becomes 62 12 34, and 0 is the
// single byte 60.
void WriteMinimalUnsigned(ValueWriteBuffer& buffer, int32_t key, uint32_t value)
{
    WriteKey(buffer, key);
    uint32_t n = 0;
    // The tests run from the top byte down, so each mask is reached only when the bytes above it
    // are zero. Zero bytes below the highest set one still count: 0x010000 takes three bytes.
    if (value >= 0x01000000u) {
        n = 4;
    } else if (value & 0xFF0000u) {
        n = 3;
    } else if (value & 0xFF00u) {
        n = 2;
    } else if (value & 0xFFu) {
        n = 1;
    }
    WriteLength(buffer, n);
    PutBigEndian(buffer, n, value);
}

} // namespace

void WriteUnsignedValue(ValueWriteBuffer& buffer, uint32_t value)
{
    WriteMinimalUnsigned(buffer, UNSIGNED_KEY, value);
}

void WriteCharValue(ValueWriteBuffer& buffer, uint32_t value)
{
    WriteMinimalUnsigned(buffer, CHAR_KEY, value);
}

void WriteFixedPointValue(ValueWriteBuffer& buffer, uint32_t high, uint32_t low)
{
    WriteKey(buffer, FIXED_POINT_KEY);
    if (!buffer.half) {
        Fail(PIC_ERR_ALIGNMENT);
    }
    // Four bytes are enough when high only repeats the sign bit of low. High 0xFFFFFFFF with low
    // 0xFFFFFFFE becomes 54 FF FF FF FE, but high 0 with low 0x80000000 needs all eight bytes,
    // since the short form would read as negative.
    bool fits32 = (high == 0 || high == 0xFFFFFFFFu) && ((high >> 31) == (low >> 31));
    if (fits32) {
        PutNibble(buffer, 4);
        PutBigEndian(buffer, 4, low);
    } else {
        PutNibble(buffer, 8);
        PutBigEndian(buffer, 4, high);
        PutBigEndian(buffer, 4, low);
    }
}

void WriteFloatBody(ValueWriteBuffer& buffer, const void* address, uint32_t size)
{
    if (!buffer.half) {
        Fail(PIC_ERR_ALIGNMENT);
    }
    // The size completes the byte begun by the key: 1.0f after FLOAT_KEY gives 34 3F 80 00 00.
    PutNibble(buffer, size);
    PutReversedBytes(buffer, address, size);
}
