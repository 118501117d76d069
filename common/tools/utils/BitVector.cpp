/*
 * Keeps bits packed in bytes and answers bit, resize, count and search requests on them. Set and
 * Clear go through BitVectorBitAt, which shares the range check CheckIndex with Test. Bits of the
 * last byte at or past the length are not kept clear: BitVectorResize leaves them when it shrinks,
 * so counting, searching and growing mask them off with LastByteMask.
 */
#include "tools/utils/BitVector.h"

#include "tools/utils/QOString.h"

#include <bit>
#include <cstring>

namespace
{

size_t ByteCountFor(uint32_t length) noexcept
{
    // Widened before the addition: in 32 bits a length near the maximum would wrap to a tiny byte
    // count.
    return (size_t{length} + 7) / 8;
}

// Mask of the bits of the last byte that lie below the length.
uint8_t LastByteMask(uint32_t length) noexcept
{
    uint32_t rest = length % 8;
    return rest == 0 ? uint8_t{0xFF} : static_cast<uint8_t>((1u << rest) - 1);
}

} // namespace

BitVector::BitVector(uint32_t length) : m_bytes(ByteCountFor(length), 0), m_length(length)
{
}

bool BitVector::Test(uint32_t index) const
{
    CheckIndex(index);
    return (m_bytes[index / 8] & (1u << (index % 8))) != 0;
}

void BitVector::CheckIndex(uint32_t index) const
{
    if (index >= m_length) {
        ContainerFatalError("BitVector: index out of range");
    }
}

void BitVector::Set(uint32_t index)
{
    BitVectorBit bit = BitVectorBitAt(*this, index);
    *bit.byte = static_cast<uint8_t>(*bit.byte | bit.mask);
}

void BitVector::Clear(uint32_t index)
{
    BitVectorBit bit = BitVectorBitAt(*this, index);
    *bit.byte = static_cast<uint8_t>(*bit.byte & ~bit.mask);
}

void BitVectorResize(BitVector& vector, uint32_t length)
{
    uint32_t old = vector.m_length;
    // Bits left above the old length by a shrink would otherwise turn up as set. Growing from 5 to
    // 12 keeps the old byte under mask 0x1F, then adds one zero byte.
    if (length > old && old % 8 != 0) {
        vector.m_bytes.back() = static_cast<uint8_t>(vector.m_bytes.back() & LastByteMask(old));
    }
    size_t bytes = ByteCountFor(length);
    if (bytes != vector.m_bytes.size()) {
        vector.m_bytes.resize(bytes, 0);
    }
    vector.m_length = length;
}

int64_t BitVectorFirstClear(const uint8_t* bytes, uint32_t length) noexcept
{
    if (length == 0 || bytes == nullptr) {
        return -1;
    }
    size_t count = ByteCountFor(length);
    size_t last = count - 1;
    size_t i = 0;
    // Whole words of set bits are skipped eight bytes at a time.
    for (; i + 8 <= last; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if (word != ~uint64_t{0}) {
            break;
        }
    }
    for (; i < count; ++i) {
        uint8_t open = static_cast<uint8_t>(~bytes[i]);
        if (i == last) {
            // With length 3 and byte 0x07, the inverse 0xF8 masked by 0x07 is 0, so bits past the
            // length are not reported as clear.
            open = static_cast<uint8_t>(open & LastByteMask(length));
        }
        if (open != 0) {
            return static_cast<int64_t>(i) * 8 + std::countr_zero(open);
        }
    }
    return -1;
}

uint32_t BitVectorCount(const BitVector& vector) noexcept
{
    uint32_t length = vector.Length();
    // With no bytes, count - 1 below would wrap.
    if (length == 0) {
        return 0;
    }
    const uint8_t* bytes = vector.Bytes();
    size_t count = ByteCountFor(length);
    uint32_t n = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        n += static_cast<uint32_t>(std::popcount(bytes[i]));
    }
    n += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(bytes[count - 1] & LastByteMask(length))));
    return n;
}

// The returned pointer goes into the vector's storage, so a resize that reallocates leaves it
// dangling.
BitVectorBit BitVectorBitAt(BitVector& vector, uint32_t index)
{
    vector.CheckIndex(index);
    return {vector.Bytes() + index / 8, static_cast<uint8_t>(1u << (index % 8))};
}
