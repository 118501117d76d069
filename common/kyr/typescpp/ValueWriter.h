// Entry points of the nibble-stream writer: a value's encoding into a caller's buffer or
// into an exact-size block of its own, and the size of an encoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kyr/typescpp/PICType.h"
#include "kyr/typescpp/ValueWriteBuffer.h"

// The most an encoding may take when the writer finds room for it itself.
constexpr uint32_t kMaxScratchEncoding = 0x100000;

// With a buffer: writes the value into its size bytes and sets length; PICErrors pass
// unchanged (6 when it is too small) and the buffer's contents are then unspecified.
// With a null buffer: the encoding goes into a block from std::malloc of exactly length
// bytes (at least one), which the caller frees with std::free; beyond 1 MB throws 6 and
// the pointer stays null. A scratch area that cannot be had throws Win32::Exception 8.
void EncodeValue(const PICType& value, uint8_t*& buffer, uint32_t& length, uint32_t size);

// The length of the value's encoding, tried in a scratch buffer of the given size and,
// while that is too small, of twice the size up to 1 MB; beyond that throws 6.
uint32_t EncodedValueLength(const PICType& value, uint32_t size);

namespace valuewriter_testing
{

// The allocator behind the scratch area (std::realloc semantics), replaceable so that
// tests can make it fail; returns the previous one.
using ScratchAllocator = void* (*)(void* block, size_t size);
ScratchAllocator SetScratchAllocator(ScratchAllocator allocator);

} // namespace valuewriter_testing
