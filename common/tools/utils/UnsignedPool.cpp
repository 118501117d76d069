/*
 * Allocate takes the first clear bit of the vector, widening the vector when there is none, and
 * marks it; Free clears a bit only after IsAllocated has vouched for it. Allocate relies on Bits
 * having set the bits below the minimum, so its search passes over them.
 */
#include "tools/utils/UnsignedPool.h"

#include <algorithm>
#include <ios>
#include <sstream>

UnsignedPool::Xmsg::~Xmsg() = default;
UnsignedPool::NoBitsAvail::~NoBitsAvail() = default;
UnsignedPool::NoSuchBitAllocated::~NoSuchBitAllocated() = default;

namespace
{

QOString NoBitsAvailText(uint32_t minimum, uint32_t maximum)
{
    std::ostringstream os;
    os << std::hex << "UnsignedPool::NoBitsAvail: "
       << " min: " << minimum << " max: " << maximum;
    return StreamToString(os);
}

QOString NoSuchBitText(uint32_t bit, uint32_t minimum, uint32_t maximum)
{
    std::ostringstream os;
    os << std::hex << "UnsignedPool::NoSuchBitAllocated bit: " << bit << " min: " << minimum << " max: " << maximum;
    return StreamToString(os);
}

} // namespace

UnsignedPool::NoBitsAvail::NoBitsAvail(uint32_t minimum, uint32_t maximum) : Xmsg(NoBitsAvailText(minimum, maximum))
{
}

UnsignedPool::NoSuchBitAllocated::NoSuchBitAllocated(uint32_t bit, uint32_t minimum, uint32_t maximum)
    : Xmsg(NoSuchBitText(bit, minimum, maximum))
{
}

UnsignedPool::UnsignedPool(uint32_t minimum, uint32_t maximum) : m_minimum(minimum), m_maximum(maximum)
{
}

BitVector& UnsignedPool::Bits()
{
    if (!m_bits) {
        auto bits = std::make_unique<BitVector>(std::max<uint32_t>(4, m_minimum));
        for (uint32_t n = 0; n < m_minimum; ++n) {
            bits->Set(n);
        }
        m_bits = std::move(bits);
    }
    return *m_bits;
}

uint32_t UnsignedPool::Allocate()
{
    BitVector& bits = Bits();
    int64_t n = BitVectorFirstClear(bits.Bytes(), bits.Length());
    while (n == -1) {
        uint32_t length = bits.Length();
        if (length >= m_maximum) {
            throw NoBitsAvail(m_minimum, m_maximum);
        }
        // With a maximum of 1000, 4 bits step to 132, which fits, so the length jumps to 1000;
        // with a maximum of 100 it becomes 132. The sum is 64 bits wide so that it cannot wrap.
        uint64_t stepped = uint64_t{length} + 128;
        uint32_t grown = stepped <= m_maximum ? m_maximum
                                              : static_cast<uint32_t>(std::min<uint64_t>(stepped, 0xFFFFFFFFu));
        BitVectorResize(bits, grown);
        n = BitVectorFirstClear(bits.Bytes(), bits.Length());
    }
    // The vector can be longer than the range: with 132 bits and a maximum of 100, bit 101 is
    // clear but must be refused, and before Set marks it.
    if (n > m_maximum || n < m_minimum) {
        throw NoBitsAvail(m_minimum, m_maximum);
    }
    auto number = static_cast<uint32_t>(n);
    bits.Set(number);
    return number;
}

bool UnsignedPool::IsAllocated(uint32_t number) const noexcept
{
    // The length test comes before Test because a number within the range may lie beyond a vector
    // that has not grown yet.
    return m_bits && number >= m_minimum && number <= m_maximum && number < m_bits->Length() && m_bits->Test(number);
}

void UnsignedPool::Free(uint32_t number)
{
    if (!IsAllocated(number)) {
        throw NoSuchBitAllocated(number, m_minimum, m_maximum);
    }
    m_bits->Clear(number);
}
