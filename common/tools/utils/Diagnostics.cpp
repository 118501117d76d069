/*
 * Holds a level and two output streams behind a private state, and swaps the streams' buffers on
 * request. Setting, reading and redirecting take the state's lock, while Write hands out the first
 * stream without it. The stream objects stay in place, so a reference from Write follows later
 * redirections.
 */
#include "tools/utils/Diagnostics.h"

#include <streambuf>

#include "tools/utils/CriticalSectionDR.h"

namespace
{

// Accepts everything and keeps nothing.
class DiscardingBuffer : public std::streambuf
{
protected:
    // Never returns eof, so the stream does not go bad.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type*, std::streamsize n) override { return n; }
};

std::ostream& Point(std::ostream& stream, std::streambuf* buffer)
{
    // rdbuf clears the state for a buffer and sets badbit for none.
    stream.rdbuf(buffer);
    // Flushes the new buffer; text held back in the old one is not pushed out.
    stream.flush();
    return stream;
}

} // namespace

struct Diagnostics::State
{
    CriticalSectionDR lock;
    uint32_t level = 0;
    // Without a buffer both streams start in the bad state and drop output until they are given
    // one.
    std::ostream first{nullptr};
    std::ostream second{nullptr};
    DiscardingBuffer discard;
};

Diagnostics::Diagnostics() : state_(new State)
{
}

Diagnostics::~Diagnostics()
{
    delete state_;
}

void Diagnostics::SetLevel(uint32_t level) const
{
    CriticalSectionDR::Acquire guard(state_->lock);
    state_->level = level;
}

uint32_t Diagnostics::Level() const
{
    CriticalSectionDR::Acquire guard(state_->lock);
    return state_->level;
}

std::ostream& Diagnostics::RedirectFirst(std::ostream& other) const
{
    CriticalSectionDR::Acquire guard(state_->lock);
    return Point(state_->first, other.rdbuf());
}

std::ostream& Diagnostics::DiscardFirst() const
{
    CriticalSectionDR::Acquire guard(state_->lock);
    return Point(state_->first, &state_->discard);
}

std::ostream& Diagnostics::RedirectSecond(std::ostream& other) const
{
    CriticalSectionDR::Acquire guard(state_->lock);
    return Point(state_->second, other.rdbuf());
}

std::ostream& Diagnostics::DiscardSecond() const
{
    CriticalSectionDR::Acquire guard(state_->lock);
    return Point(state_->second, &state_->discard);
}

std::ostream& Diagnostics::Write() const
{
    return state_->first;
}

CommonDiagnostics& CommonDiagnostics::Instance()
{
    // Initialising a local static is thread-safe, and leaving the object undestroyed keeps it
    // usable by destructors that run at process end.
    static CommonDiagnostics* instance = new CommonDiagnostics;
    return *instance;
}

uint32_t CommonDiagnostics::Level(ProcessWide)
{
    // The cast selects the base's virtual; without it the static Level would call itself.
    return static_cast<const Diagnostics&>(Instance()).Level();
}

std::ostream& CommonDiagnostics::DiscardFirst(ProcessWide)
{
    return static_cast<const Diagnostics&>(Instance()).DiscardFirst();
}
