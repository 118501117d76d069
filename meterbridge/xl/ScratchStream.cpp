/*
 * Lends each thread reusable standard streams over raw bytes, so framing code need not build a new
 * stream for each use. A constructor takes a free slot from a thread-local array, or makes a
 * private one on the heap when all four are busy, then points the buffer at its start and resets
 * the stream state. The destructor frees the slot, so an object must be destroyed on the thread
 * that made it.
 */
#include "meterbridge/xl/ScratchStream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <streambuf>

namespace
{

// Nested framing (a message inside a host packet inside a reply) needs a few at once.
constexpr size_t kKept = 4;
// A kept output that grew past this gives its bytes back after the use.
constexpr size_t kKeptCapacity = size_t{1} << 20;

class Source : public std::streambuf
{
public:
    void Reset(const uint8_t* bytes, size_t length)
    {
        // setg wants a mutable pointer, but this class only reads; the bytes are not copied.
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes));
        setg(begin, begin, begin + length);
    }
};

class Sink : public std::streambuf
{
public:
    void Restart() { setp(bytes_.get(), bytes_.get() + capacity_); }
    const char* Data() const noexcept { return pbase(); }
    size_t Size() const noexcept { return static_cast<size_t>(pptr() - pbase()); }
    void Trim()
    {
        // Capacities double from 256, so a buffer of exactly 1 MiB is kept and one of 2 MiB is
        // released; the next write then allocates afresh.
        if (capacity_ > kKeptCapacity) {
            bytes_.reset();
            capacity_ = 0;
        }
        Restart();
    }

protected:
    int_type overflow(int_type c) override
    {
        // An eof argument carries no character to store, so success is reported without writing.
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        Reserve(1);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    std::streamsize xsputn(const char_type* s, std::streamsize n) override
    {
        if (n <= 0) {
            return 0;
        }
        const auto count = static_cast<size_t>(n);
        Reserve(count);
        std::memcpy(pptr(), s, count);
        Advance(count);
        return n;
    }

private:
    // Makes room for more bytes while keeping those written. With 250 of 256 used and 300 more
    // wanted, 512 leaves only 262 free, so the capacity becomes 1024.
    void Reserve(size_t more)
    {
        const size_t used = Size();
        if (capacity_ - used >= more) {
            return;
        }
        size_t capacity = std::max<size_t>(capacity_ * 2, 256);
        while (capacity - used < more) {
            capacity *= 2;
        }
        std::unique_ptr<char[]> bytes(new char[capacity]);
        if (used != 0) {
            std::memcpy(bytes.get(), pbase(), used);
        }
        bytes_ = std::move(bytes);
        capacity_ = capacity;
        // Restart puts the write position back at the start; Advance must follow, or the copied
        // bytes would be overwritten.
        Restart();
        Advance(used);
    }

    void Advance(size_t count)
    {
        // pbump takes an int, so larger counts go in steps.
        while (count > static_cast<size_t>(INT_MAX)) {
            pbump(INT_MAX);
            count -= static_cast<size_t>(INT_MAX);
        }
        pbump(static_cast<int>(count));
    }

    std::unique_ptr<char[]> bytes_;
    size_t capacity_ = 0;
};

void Pristine(std::ios& stream)
{
    stream.exceptions(std::ios_base::goodbit);
    // A previous use that read to the end leaves eof and fail bits, which would make later reads
    // fail.
    stream.clear();
    stream.flags(std::ios_base::skipws | std::ios_base::dec);
    stream.width(0);
    stream.precision(6);
    stream.fill(' ');
}

template <class Kept>
Kept* Take(Kept (&kept)[kKept])
{
    for (Kept& candidate : kept) {
        if (!candidate.inUse) {
            candidate.inUse = true;
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace

struct ScratchInput::Kept
{
    // Declared before the stream, which holds its address and must be destroyed first.
    Source source;
    std::istream stream{&source};
    bool inUse = false;
};

struct ScratchOutput::Kept
{
    Sink sink;
    std::ostream stream{&sink};
    bool inUse = false;
};

ScratchInput::ScratchInput(const uint8_t* bytes, size_t length)
{
    thread_local Kept kept[kKept];
    kept_ = Take(kept);
    if (kept_ == nullptr) {
        own_ = std::make_unique<Kept>();
        kept_ = own_.get();
    }
    kept_->source.Reset(bytes, length);
    Pristine(kept_->stream);
}

ScratchInput::~ScratchInput()
{
    // A private slot is freed with own_; only a thread's slot is handed back, without the caller's
    // pointer.
    if (!own_) {
        kept_->source.Reset(nullptr, 0);
        kept_->inUse = false;
    }
}

std::istream& ScratchInput::Stream() noexcept
{
    return kept_->stream;
}

ScratchOutput::ScratchOutput()
{
    thread_local Kept kept[kKept];
    kept_ = Take(kept);
    if (kept_ == nullptr) {
        own_ = std::make_unique<Kept>();
        kept_ = own_.get();
    }
    kept_->sink.Restart();
    Pristine(kept_->stream);
}

ScratchOutput::~ScratchOutput()
{
    if (!own_) {
        kept_->sink.Trim();
        kept_->inUse = false;
    }
}

std::ostream& ScratchOutput::Stream() noexcept
{
    return kept_->stream;
}

const uint8_t* ScratchOutput::Data() const noexcept
{
    return reinterpret_cast<const uint8_t*>(kept_->sink.Data());
}

size_t ScratchOutput::Size() const noexcept
{
    return kept_->sink.Size();
}
