// A thread's reusable buffer for bytes that a call writes and reads back before it
// returns, so that the large buffers of a host call are neither allocated nor cleared
// on every call. The bytes are not cleared: only what was written may be read. A use
// nested in another on the same thread gets a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ScratchBuffer
{
public:
    explicit ScratchBuffer(size_t size);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    uint8_t* Data() const noexcept { return data_; }

private:
    struct Kept;

    Kept* kept_ = nullptr;
    std::unique_ptr<uint8_t[]> own_;
    uint8_t* data_ = nullptr;
};
