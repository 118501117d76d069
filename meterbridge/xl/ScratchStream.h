// A thread's reusable standard streams over bytes, for the framing of a host call:
// setting a standard stream up costs more than the few bytes a call moves through
// it. A stream comes back cleared of any state and with the default format flags. As
// with ScratchBuffer, a use nested in another on the same thread gets one of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

// Reads the caller's bytes in place; they must outlive the object.
class ScratchInput
{
public:
    ScratchInput(const uint8_t* bytes, size_t length);
    ~ScratchInput();
    ScratchInput(const ScratchInput&) = delete;
    ScratchInput& operator=(const ScratchInput&) = delete;

    std::istream& Stream() noexcept;

private:
    struct Kept;

    Kept* kept_ = nullptr;
    std::unique_ptr<Kept> own_;
};

// Collects what is written, as an output string stream does.
class ScratchOutput
{
public:
    ScratchOutput();
    ~ScratchOutput();
    ScratchOutput(const ScratchOutput&) = delete;
    ScratchOutput& operator=(const ScratchOutput&) = delete;

    std::ostream& Stream() noexcept;
    // What was written so far; valid until the next write or the end of the object.
    const uint8_t* Data() const noexcept;
    size_t Size() const noexcept;

private:
    struct Kept;

    Kept* kept_ = nullptr;
    std::unique_ptr<Kept> own_;
};
