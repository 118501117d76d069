// UnsignedPool hands out unique numbers of [minimum, maximum], the lowest free one
// first, and takes them back; a bit vector marks the numbers in use. No lock of its
// own: the owner serialises its calls.
#pragma once

#include "tools/utils/BitVector.h"
#include "tools/utils/QOXmsg.h"

#include <cstdint>
#include <memory>

class UnsignedPool
{
public:
    class Xmsg : public QOXmsg
    {
    public:
        explicit Xmsg(const QOString& text) : QOXmsg(text) {}
        ~Xmsg() override;
    };

    // The pool is full. Text: "UnsignedPool::NoBitsAvail:  min: <hex> max: <hex>".
    class NoBitsAvail : public Xmsg
    {
    public:
        NoBitsAvail(uint32_t minimum, uint32_t maximum);
        ~NoBitsAvail() override;
    };

    // The number is not in use. Text:
    // "UnsignedPool::NoSuchBitAllocated bit: <hex> min: <hex> max: <hex>".
    class NoSuchBitAllocated : public Xmsg
    {
    public:
        NoSuchBitAllocated(uint32_t bit, uint32_t minimum, uint32_t maximum);
        ~NoSuchBitAllocated() override;
    };

    UnsignedPool(uint32_t minimum, uint32_t maximum);

    uint32_t Minimum() const noexcept { return m_minimum; }
    uint32_t Maximum() const noexcept { return m_maximum; }

    // The vector, made on first use: max(4, minimum) bits with 0 .. minimum - 1 set.
    BitVector& Bits();

    // The lowest free number. When every bit is in use the vector grows to the
    // maximum if length + 128 fits below it, else by 128 bits. A growth that lands
    // exactly on the maximum (e.g. 1000 bits for maximum 1000) leaves the maximum
    // itself never handed out; callers rely on that limit, so it stays.
    // A full pool throws NoBitsAvail and hands nothing out.
    uint32_t Allocate();
    // True when the number lies in [minimum, maximum], below the vector's length, and
    // is in use.
    bool IsAllocated(uint32_t number) const noexcept;
    // Throws NoSuchBitAllocated, changing nothing, for a number not in use.
    void Free(uint32_t number);

private:
    uint32_t m_minimum;
    uint32_t m_maximum;
    std::unique_ptr<BitVector> m_bits;
};
