// Conventions every typed value shares: the 32-bit longs and 64-bit long double of the
// original platform, its stream flag numbers, and the one defined way a floating value
// becomes a 32-bit integer.
#pragma once

#include <cstdint>
#include <ios>

// The original platform's unsigned long, long and long double.
using PICULong = uint32_t;
using PICLong = int32_t;
using PICLongDouble = double;

// Stream flag numbers as they pass between components (the original compiler's values;
// libstdc++ numbers its flags differently, 8 being hex there).
constexpr uint32_t PIC_SHOWBASE = 0x0008;
constexpr uint32_t PIC_FIXED = 0x2000;

// The std::ios_base flags for a flag word; bits the system never passes are dropped.
inline std::ios_base::fmtflags PICStreamFlags(uint32_t flags) noexcept
{
    std::ios_base::fmtflags result{};
    if (flags & PIC_SHOWBASE) {
        result |= std::ios_base::showbase;
    }
    if (flags & PIC_FIXED) {
        result |= std::ios_base::fixed;
    }
    return result;
}

// Floating to unsigned 32 bits: NaN and magnitudes of 2^63 and more give 0; otherwise
// truncation toward zero into 64 bits, keeping the low 32 bits. Decoded input reaches
// this, so no value may be undefined.
inline uint32_t PICFloatToU32(double x) noexcept
{
    // Written as one range test, which NaN fails, so that this header needs no <cmath>.
    if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(x)));
}

// The same conversion read as a signed 32-bit number.
inline int32_t PICFloatToS32(double x) noexcept
{
    return static_cast<int32_t>(PICFloatToU32(x));
}
