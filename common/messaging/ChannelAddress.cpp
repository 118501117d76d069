/*
 * Builds, compares and hashes channel addresses, where kind says which member (local, socket or
 * pipe) holds the value. The Make functions set kind together with its member, and the compare and
 * hash functions look at kind before reading further. Pipe names are stored in zero-filled fixed
 * arrays, which the comparison relies on.
 */
#include "messaging/ChannelAddress.h"

#include <cstring>

#include "messaging/SocketMgr.h"
#include "tools/utils/Environment.h"
#include "tools/utils/Win32Thread.h"

namespace
{

// Brings results of any size down to -1, 0 or 1; for -37 it computes 0 - 1 = -1.
int Sign(int value)
{
    return (value > 0) - (value < 0);
}

// Compares instead of subtracting, because the difference of unsigned values would wrap: for 1 and
// 2 this gives 0 - 1 = -1.
template <class T>
int CompareNumbers(T a, T b)
{
    return (a > b) - (a < b);
}

} // namespace

// Orders by kind first, so members are read only when both sides use the same one. With equal ipv4
// values, ports 80 and 443 give -1.
int CompareChannelAddress(const ChannelAddress& a, const ChannelAddress& b)
{
    if (a.kind != b.kind) {
        return CompareNumbers(a.kind, b.kind);
    }
    switch (a.kind) {
    case ChannelAddress::Local:
        return Sign(CompareTaskAddress(a.local, b.local));
    case ChannelAddress::Socket:
        if (a.socket.ipv4 != b.socket.ipv4) {
            return CompareNumbers(a.socket.ipv4, b.socket.ipv4);
        }
        return CompareNumbers(a.socket.port, b.socket.port);
    case ChannelAddress::Pipe: {
        // Covers the whole array, including the bytes behind the name. Equal names match only
        // because ValidateChannelAddress zeroes those bytes.
        int machine = std::memcmp(a.pipe.machine, b.pipe.machine, sizeof a.pipe.machine);
        if (machine != 0) {
            return Sign(machine);
        }
        return Sign(std::memcmp(a.pipe.pipe, b.pipe.pipe, sizeof a.pipe.pipe));
    }
    default:
        return Sign(std::memcmp(a.bytes, b.bytes, sizeof a.bytes));
    }
}

// Gives 0 to 112 and agrees with CompareChannelAddress: equal addresses hash alike. An ipv4 value
// of 200 with port 30 gives 230 % 113 = 4. Other kinds all share 0, so only the comparison tells
// them apart.
uint32_t HashChannelAddress(const ChannelAddress& address)
{
    if (address.kind != ChannelAddress::Socket) {
        return 0;
    }
    return (address.socket.ipv4 + address.socket.port) % 113u;
}

ChannelAddress MakeLocalChannelAddress(const TaskAddress& task)
{
    ChannelAddress address;
    address.kind = ChannelAddress::Local;
    address.local = task;
    return address;
}

ChannelAddress MakeSocketChannelAddress(uint32_t ipv4, uint16_t port)
{
    ChannelAddress address;
    address.kind = ChannelAddress::Socket;
    address.socket.ipv4 = ipv4;
    address.socket.port = port;
    return address;
}

ChannelAddress MakePipeChannelAddress(const QOString& machine, const QOString& pipe)
{
    ChannelAddress address;
    address.kind = ChannelAddress::Pipe;
    ValidateChannelAddress(machine, pipe, address.pipe);
    return address;
}

ChannelAddress BuildChannelAddress(const QOString& machine, uint16_t port)
{
    QOString host = machine;
    QOString own = GetComputerNameText();
    // An empty own name is left out of the comparison, since it would otherwise match an empty
    // machine name and turn it into localhost.
    if (host == "." || (!own.IsEmpty() && host.CompareTo(own.Data(), QOString::IgnoreCase) == 0)) {
        host = "localhost";
    }
    return MakeSocketChannelAddress(ResolveIPv4Address(host), port);
}

// Fills out as well as checking the names. Both length checks come before the first write, so out
// is unchanged when either throws. A name of exactly the maximum length is accepted, and so is an
// empty one.
void ValidateChannelAddress(const QOString& machine, const QOString& pipe, PipeTarget& out)
{
    if (pipe.Length() > PipeTarget::kMaxPipeName) {
        throw SRRExc("Invalid pipe name length", -13);
    }
    if (machine.Length() > PipeTarget::kMaxMachineName) {
        throw SRRExc("Invalid machine name length", -13);
    }
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.machine, machine.Data(), machine.Length());
    std::memcpy(out.pipe, pipe.Data(), pipe.Length());
}

namespace SRR
{

ChannelAddress LookupTaskChannel(const Win32::Thread& thread)
{
    return MakeLocalChannelAddress(LookupTask(thread));
}

ChannelAddress LookupTaskChannel(const QOString& taskName)
{
    return MakeLocalChannelAddress(LookupTask(taskName));
}

} // namespace SRR
