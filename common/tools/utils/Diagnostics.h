// Diagnostics: a level word of flag bits that code tests before tracing, and two
// output streams that can be pointed at another stream's buffer or at nothing.
// CommonDiagnostics is the process-wide, unnamed instance.
#pragma once

#include <cstdint>
#include <ostream>

class Diagnostics
{
public:
    Diagnostics();
    virtual ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // The state sits behind the object's pointer, so the operations are const.
    virtual void SetLevel(uint32_t level) const;
    virtual uint32_t Level() const;
    // The first stream writes into the other stream's buffer (the bad state when it
    // has none). The other stream must outlive its use here.
    virtual std::ostream& RedirectFirst(std::ostream& other) const;
    // The first stream drops everything from now on.
    virtual std::ostream& DiscardFirst() const;
    virtual std::ostream& RedirectSecond(std::ostream& other) const;
    virtual std::ostream& DiscardSecond() const;

    // The first stream. Writes into it are not under the lock: callers that share
    // it across threads serialise their own writes.
    std::ostream& Write() const;

private:
    struct State;
    State* state_;
};

class CommonDiagnostics : public Diagnostics
{
public:
    // Made on the first call, never destroyed.
    static CommonDiagnostics& Instance();

    // A static may not share a virtual's signature: the defaulted tag tells them
    // apart, and CommonDiagnostics::Level () reads as intended.
    struct ProcessWide
    {
    };
    // The level of the process-wide instance.
    static uint32_t Level(ProcessWide = {});
    // DiscardFirst on the process-wide instance.
    static std::ostream& DiscardFirst(ProcessWide = {});

private:
    CommonDiagnostics() = default;
};
