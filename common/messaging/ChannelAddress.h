// The target of an SRR channel: a mailbox of this process, a task of another process
// reached over TCP, or a named-pipe endpoint; with the order and hash the connection
// pool keys on, and the builders that check names and resolve hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "messaging/Mailbox.h"
#include "tools/utils/QOString.h"

namespace Win32
{
class Thread;
}

// An IPv4 stream endpoint, both numbers in host order.
struct SocketTarget
{
    uint32_t ipv4;
    uint16_t port;
};
static_assert(sizeof(SocketTarget) == 8);
static_assert(offsetof(SocketTarget, port) == 4);

// A named-pipe endpoint: what a pipe IPC server is given as well.
struct PipeTarget
{
    static constexpr uint32_t kMaxMachineName = 14;
    static constexpr uint32_t kMaxPipeName = 236;

    char machine[16];
    char pipe[238];
};
static_assert(sizeof(PipeTarget) == 254);
static_assert(offsetof(PipeTarget, pipe) == 16);

// Every byte the kind does not use is zero, so addresses may be compared and copied
// as plain bytes.
struct ChannelAddress
{
    enum Kind : uint32_t
    {
        Local = 0,
        Socket = 1,
        Pipe = 2,
    };

    uint32_t kind = Local;
    union {
        unsigned char bytes[256] = {};
        TaskAddress local;
        SocketTarget socket;
        PipeTarget pipe;
    };
};
static_assert(sizeof(ChannelAddress) == 260);
static_assert(offsetof(ChannelAddress, bytes) == 4);
static_assert(offsetof(ChannelAddress, local) == 4);
static_assert(offsetof(ChannelAddress, socket) == 4);
static_assert(offsetof(ChannelAddress, pipe) == 4);

// Kind first; local by task address, socket by address then port, pipe by machine
// then pipe name (byte-wise), any other kind by its raw bytes.
int CompareChannelAddress(const ChannelAddress& a, const ChannelAddress& b);
inline bool operator==(const ChannelAddress& a, const ChannelAddress& b)
{
    return CompareChannelAddress(a, b) == 0;
}
inline bool operator!=(const ChannelAddress& a, const ChannelAddress& b)
{
    return CompareChannelAddress(a, b) != 0;
}
inline bool operator<(const ChannelAddress& a, const ChannelAddress& b)
{
    return CompareChannelAddress(a, b) < 0;
}

// (IPv4 address + port) mod 113 for a socket address, 0 for every other kind.
uint32_t HashChannelAddress(const ChannelAddress& address);

struct ChannelAddressHash
{
    size_t operator()(const ChannelAddress& address) const noexcept { return HashChannelAddress(address); }
};

template <>
struct std::hash<ChannelAddress>
{
    size_t operator()(const ChannelAddress& address) const noexcept { return HashChannelAddress(address); }
};

ChannelAddress MakeLocalChannelAddress(const TaskAddress& task);
ChannelAddress MakeSocketChannelAddress(uint32_t ipv4, uint16_t port);
// Checks both names as ValidateChannelAddress does.
ChannelAddress MakePipeChannelAddress(const QOString& machine, const QOString& pipe);

// A socket address: "." and this computer's own name (any letter case) become
// "localhost"; the name is resolved by the socket layer, whose failure passes through.
ChannelAddress BuildChannelAddress(const QOString& machine, uint16_t port);

// Over-long names throw SRRExc -13 (the pipe name is checked first); otherwise both
// fields are zero-filled and the names copied.
void ValidateChannelAddress(const QOString& machine, const QOString& pipe, PipeTarget& out);

namespace SRR
{

// The local channel address of a thread's mailbox, or of a named task; absent:
// SRRExc "SRR: target mailbox not found" (-6).
ChannelAddress LookupTaskChannel(const Win32::Thread& thread);
ChannelAddress LookupTaskChannel(const QOString& taskName);

} // namespace SRR
