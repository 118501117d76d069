// A growable vector of bits (bit n in byte n / 8 under the mask 1 << (n % 8)) and the
// four functions the number pool works with.
#pragma once

#include <cstdint>
#include <vector>

// Where one bit lives.
struct BitVectorBit
{
    uint8_t* byte;
    uint8_t mask;
};

class BitVector
{
public:
    // All bits clear.
    explicit BitVector(uint32_t length = 0);

    uint32_t Length() const noexcept { return m_length; }
    uint32_t ByteCount() const noexcept { return static_cast<uint32_t>(m_bytes.size()); }
    uint8_t* Bytes() noexcept { return m_bytes.data(); }
    const uint8_t* Bytes() const noexcept { return m_bytes.data(); }

    // Checked: an index at or past the length is a fatal container error.
    bool Test(uint32_t index) const;
    void Set(uint32_t index);
    void Clear(uint32_t index);

private:
    friend void BitVectorResize(BitVector& vector, uint32_t length);
    friend BitVectorBit BitVectorBitAt(BitVector& vector, uint32_t index);
    void CheckIndex(uint32_t index) const;

    std::vector<uint8_t> m_bytes;
    uint32_t m_length;
};

// Changes the length. Added bytes are zero; on growth the unused high bits of the old
// last byte are cleared, so every added bit reads clear.
void BitVectorResize(BitVector& vector, uint32_t length);
// Index of the lowest clear bit below length, or -1 when all are set or length is 0.
int64_t BitVectorFirstClear(const uint8_t* bytes, uint32_t length) noexcept;
// Number of set bits below the length.
uint32_t BitVectorCount(const BitVector& vector) noexcept;
// The byte and mask of a bit; an index at or past the length is a fatal container error.
BitVectorBit BitVectorBitAt(BitVector& vector, uint32_t index);
