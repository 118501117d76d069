#include "DataRanges.h"

#include <algorithm>
#include <cmath>

uint32_t Wrap(int64_t a, uint32_t modulus)
{
    const auto value = int32_t(uint32_t(a));
    if (modulus == 0) {
        return uint32_t(value);
    }
    const double m = modulus;
    const double wrapped = double(value) - std::floor(double(value) / m) * m;
    return uint32_t(int64_t(wrapped));
}

uint32_t PendingRecords(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus)
{
    if (!position) {
        return depth;
    }
    return std::min(Wrap(int64_t(uint32_t(current - *position)), modulus), depth);
}

NextRange NextRangeOf(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus)
{
    NextRange range;
    range.count = PendingRecords(current, position, depth, modulus);
    if (range.count == 0) {
        return range;
    }
    range.first = Wrap(int64_t(uint32_t(current - range.count)), modulus);
    range.last = Wrap(int64_t(uint32_t(range.first + range.count - 1)), modulus);
    return range;
}
