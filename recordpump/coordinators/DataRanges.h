// The position arithmetic of a download stream: positions wrap at the log register's
// rollover plus one (the modulus; 0: they do not wrap), and a stream asks for at most
// the log's depth of records before the log's current position.
#pragma once

#include <cstdint>
#include <optional>

// a taken as signed; a small negative a gives modulus + a.
uint32_t Wrap(int64_t a, uint32_t modulus);

// The records between the held position (none: the depth's worth) and the current
// one, at most the depth.
uint32_t PendingRecords(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus);

struct NextRange
{
    uint32_t count = 0; // 0: nothing to ask for, first and last unset
    uint32_t first = 0;
    uint32_t last = 0;
};
NextRange NextRangeOf(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus);
