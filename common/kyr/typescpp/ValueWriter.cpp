/*
 * Runs a value's WriteBinary over a memory area and hands back the encoding or its length. A
 * caller's buffer is used as a fixed area; without one, a scratch area grows under the running
 * writer and the finished bytes are copied into a block of their own. Measuring a length works
 * differently: it starts the encoding over in a larger block whenever one proves too small, so
 * WriteBinary may run several times for one value.
 */
#include "kyr/typescpp/ValueWriter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <windows.h>

#include "tools/utils/QOXmsg.h"

namespace
{

// The scratch area starts at one page and doubles up to the cap.
constexpr size_t kFirstScratchSize = 4096;

// A null block makes realloc allocate afresh. When it fails, the old block stays valid, which
// GrowScratch relies on.
void* DefaultScratchAllocator(void* block, size_t size)
{
    return std::realloc(block, size);
}

// Atomic, so it can be exchanged while other threads encode. A replacement must return blocks that
// std::free accepts, because Release frees them that way.
std::atomic<valuewriter_testing::ScratchAllocator> g_scratchAllocator{&DefaultScratchAllocator};

struct FreeBlock
{
    void operator()(uint8_t* block) const noexcept { std::free(block); }
};

using Block = std::unique_ptr<uint8_t, FreeBlock>;

// The message gives the cap, 1048576 bytes, whatever size was asked for.
[[noreturn]] void ThrowNoScratch()
{
    const DWORD code = ERROR_NOT_ENOUGH_MEMORY;
    throw Win32::Exception(code, QOString("VirtualAlloc failure (") + QOString(std::to_string(code)) + ") - '" +
                                     Win32ErrorText(code) + "' when attempting to allocate " +
                                     QOString(std::to_string(kMaxScratchEncoding)) + " bytes.");
}

uint8_t* ObtainScratch(void* block, size_t size)
{
    void* area = g_scratchAllocator.load()(block, size);
    if (area == nullptr) {
        ThrowNoScratch();
    }
    return static_cast<uint8_t*>(area);
}

// The writer's grow hook over the scratch area: doubles it until the cap is reached.
bool GrowScratch(ValueWriteBuffer& buffer)
{
    const size_t capacity = static_cast<size_t>(buffer.end - buffer.start);
    // From 4096 bytes, eight doublings reach the cap; after that the writer gets
    // PIC_ERR_BUFFER_FULL.
    if (capacity >= kMaxScratchEncoding) {
        return false;
    }
    // Taken as an offset before the reallocation, because the old pointers may be invalid after
    // it. A pending nibble is kept in the record, not in the area, and needs no care.
    const size_t written = static_cast<size_t>(buffer.cursor - buffer.start);
    const size_t grown = std::min<size_t>(capacity * 2, kMaxScratchEncoding);
    // On failure the old area stays with the buffer and is released by the caller.
    uint8_t* area = ObtainScratch(buffer.start, grown);
    buffer.start = area;
    buffer.cursor = area + written;
    buffer.end = area + grown;
    return true;
}

void EncodeIntoScratch(const PICType& value, uint8_t*& result, uint32_t& length)
{
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, ObtainScratch(nullptr, kFirstScratchSize), kFirstScratchSize);
    buffer.grow = &GrowScratch;
    // Whatever leaves the writer, the scratch area (wherever it moved) is released.
    struct Release
    {
        // A reference, so that the destructor sees the start of the area after its last move.
        ValueWriteBuffer& buffer;
        ~Release() { std::free(buffer.start); }
    } release{buffer};

    value.WriteBinary(buffer);

    const uint32_t encoded = static_cast<uint32_t>(buffer.Length());
    // At least one byte is requested, since malloc(0) may return null and would look like a
    // failure.
    Block block(static_cast<uint8_t*>(std::malloc(std::max<size_t>(encoded, 1))));
    if (!block) {
        ThrowNoScratch();
    }
    std::memcpy(block.get(), buffer.start, encoded);
    // The results are set only after everything that can throw, so a failure leaves the caller's
    // pointer null.
    length = encoded;
    result = block.release();
}

} // namespace

void EncodeValue(const PICType& value, uint8_t*& buffer, uint32_t& length, uint32_t size)
{
    if (buffer == nullptr) {
        EncodeIntoScratch(value, buffer, length);
        return;
    }
    ValueWriteBuffer output;
    // No grow hook is set, so the writer fails at the first byte beyond size, and length then
    // keeps its old value.
    InitValueWriteBuffer(output, buffer, size);
    value.WriteBinary(output);
    length = static_cast<uint32_t>(output.Length());
}

uint32_t EncodedValueLength(const PICType& value, uint32_t size)
{
    if (size > kMaxScratchEncoding) {
        throw PIC_ERR_BUFFER_FULL;
    }
    // A size of 0 would double to 0 forever.
    size_t capacity = std::max<uint32_t>(size, 1);
    for (;;) {
        Block scratch(static_cast<uint8_t*>(std::malloc(capacity)));
        if (!scratch) {
            ThrowNoScratch();
        }
        ValueWriteBuffer buffer;
        InitValueWriteBuffer(buffer, scratch.get(), capacity);
        try {
            value.WriteBinary(buffer);
            return static_cast<uint32_t>(buffer.Length());
        } catch (PICErrors error) {
            // Only a full buffer is worth another try. Any other error, or a doubling that would
            // pass the cap, goes on to the caller; the scratch block is freed either way.
            if (error != PIC_ERR_BUFFER_FULL || capacity * 2 > kMaxScratchEncoding) {
                throw;
            }
        }
        capacity *= 2;
    }
}

namespace valuewriter_testing
{

ScratchAllocator SetScratchAllocator(ScratchAllocator allocator)
{
    // Null puts the default allocator back.
    return g_scratchAllocator.exchange(allocator != nullptr ? allocator : &DefaultScratchAllocator);
}

} // namespace valuewriter_testing
