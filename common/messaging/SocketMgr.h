// TCP sockets for messages between processes: addresses, counted socket handles, a
// socket that listens or connects on first use, the "QELS" frame that delimits each
// message on the stream, and the exceptions that every sockets error becomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <windows.h>
#include <winsock2.h>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32IO.h"
#include "tools/utils/Win32Sync.h"

// ---------------------------------------------------------------------------------------
// Exceptions of the socket layer.

class SocketExc : public QOXmsg
{
public:
    SocketExc(const QOString& text, int32_t code) : QOXmsg(text), code_(code) {}
    SocketExc(const SocketExc&) = default;
    ~SocketExc() override;

    int32_t Code() const noexcept { return code_; }

private:
    int32_t code_;
};

// The failures of an established connection.
class SocketExc_ConnectionError : public SocketExc
{
public:
    using SocketExc::SocketExc;
    SocketExc_ConnectionError(const SocketExc_ConnectionError&) = default;
    ~SocketExc_ConnectionError() override;
};

// A stop object was signalled while the layer waited.
class SocketExc_Shutdown : public QOShutdown
{
public:
    SocketExc_Shutdown() : QOShutdown("Shutdown event is set.") {}
    explicit SocketExc_Shutdown(const QOString& text) : QOShutdown(text) {}
    SocketExc_Shutdown(const SocketExc_Shutdown&) = default;
    ~SocketExc_Shutdown() override;
};

#define QEL_SOCKET_EXC(Name, Base, CodeValue, TextValue)                                                               \
    class Name : public Base                                                                                           \
    {                                                                                                                  \
    public:                                                                                                            \
        static constexpr int32_t kCode = CodeValue;                                                                    \
        Name() : Base(TextValue, CodeValue) {}                                                                         \
        Name(const QOString& text, int32_t code) : Base(text, code) {}                                                 \
        Name(const Name&) = default;                                                                                   \
        ~Name() override;                                                                                              \
    };

QEL_SOCKET_EXC(SocketExc_WinsockNotLoaded, SocketExc, -4, "The WINSOCK DLL has not been loaded.")
QEL_SOCKET_EXC(SocketExc_ConnectedSocket, SocketExc, -6, "Invalid operation on connected socket.")
QEL_SOCKET_EXC(SocketExc_ListeningSocket, SocketExc, -7, "Invalid operation on listening socket.")
QEL_SOCKET_EXC(SocketExc_NotConnected, SocketExc, -8, "The socket is not connected.")
QEL_SOCKET_EXC(SocketExc_SocketClosed, SocketExc_ConnectionError, -9, "The socket connection has been closed.")
QEL_SOCKET_EXC(SocketExc_InvalidSocket, SocketExc, -10, "Attempt to operate on an invalid Socket.")
QEL_SOCKET_EXC(SocketExc_HostNameNotFound, SocketExc, -11, "The host name was not found in the database.")
QEL_SOCKET_EXC(SocketExc_ConnectTimedOut, SocketExc_ConnectionError, -13, "The connection attempt timed out.")
QEL_SOCKET_EXC(SocketExc_NetReset, SocketExc, -14, "The connected host crashed and rebooted.")
QEL_SOCKET_EXC(SocketExc_ConnectAborted, SocketExc_ConnectionError, -15,
               "The local network system aborted the connection.")
QEL_SOCKET_EXC(SocketExc_ConnectionReset, SocketExc_ConnectionError, -16, "Connection forcibly closed by peer.")
QEL_SOCKET_EXC(SocketExc_ConnectRefused, SocketExc_ConnectionError, -17,
               "Requested service not started or does not exist.")
QEL_SOCKET_EXC(SocketExc_Timeout, SocketExc, -18, "The socket operation timed out.")
QEL_SOCKET_EXC(SocketExc_SocketShutdown, SocketExc_ConnectionError, -19, "the socket has been shutdown.")
QEL_SOCKET_EXC(SocketExc_InvalidHeader, SocketExc, -20, "An invalid socket message header was received.")
QEL_SOCKET_EXC(SocketExc_AddrInUse, SocketExc, -21, "Socket address already in use.")
QEL_SOCKET_EXC(SocketExc_ReceivedMsgTooBig, SocketExc, -22, "Received message exceeds maximum size.")

#undef QEL_SOCKET_EXC

// ---------------------------------------------------------------------------------------
// Addresses.

// A socket type and the Windows socket address it goes with; copied by value.
class SocketAddress
{
public:
    SocketAddress();
    SocketAddress(int32_t type, const sockaddr_in& address);
    SocketAddress(const SocketAddress&) = default;
    SocketAddress& operator=(const SocketAddress&) = default;
    virtual ~SocketAddress();

    int32_t Type() const { return type_; }
    int32_t Length() const { return length_; }
    int Family() const { return address_.sin_family; }
    const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    // The IPv4 address and port in host order.
    ULONG HostAddress() const { return ntohl(address_.sin_addr.s_addr); }
    u_short Port() const { return ntohs(address_.sin_port); }

private:
    int32_t type_;
    int32_t length_;
    sockaddr_in address_;
};

// An IPv4 stream address; the port alone means any local address.
class TCP_SocketAddress : public SocketAddress
{
public:
    TCP_SocketAddress(ULONG hostOrderAddress, u_short port);
    explicit TCP_SocketAddress(u_short port);
    ~TCP_SocketAddress() override;
};

// The IPv4 address of a dotted text or a host name, in host order.
ULONG ResolveIPv4Address(const QOString& host);
// The name's host entry, or none; valid until this thread's next lookup.
const hostent* LookupHostAddress(const QOString& hostName);

// ---------------------------------------------------------------------------------------
// Sockets.

class SocketMgr;

// The longest payload a socket frame may announce unless its reader sets less. The
// largest message between processes is a debug console's answer: a diagnostic table's
// text, one line per node, log or task of the installation; 16 MB holds some hundred
// thousand such lines. A longer announcement is refused at the header.
constexpr uint32_t kMaxSocketFrameLength = 16 * 1024 * 1024;

// What one receive takes.
struct FrameLimits
{
    // A longer payload raises SocketExc_ReceivedMsgTooBig at the header.
    uint32_t longest = kMaxSocketFrameLength;
    // The whole frame must be in within the receive's time-out, not only its first byte.
    bool wholeWithinTimeout = false;
};

// One Windows socket and what has been done with it.
class SocketHandle : public Win32::Handle
{
public:
    enum State
    {
        New = 0,
        Listening = 1,
        Connected = 2,
    };

    SocketHandle(SOCKET socket, State state);
    // A connected socket shuts its sending side down before it closes. Failures are
    // reported on standard error: a release must never throw.
    ~SocketHandle() override;

    SOCKET GetSocket() const { return reinterpret_cast<SOCKET>(handle_); }
    State GetState() const { return state_; }
    void SetState(State state) { state_ = state; }

private:
    State state_;
    // Keeps Windows sockets started for as long as the socket exists.
    IRefPtr<SocketMgr> manager_;
};

// A TCP socket that listens on its first Accept or connects on its first Send; a
// connected one sends without delay (TCP_NODELAY). Any failure after the first checks
// leaves it invalid for good. One thread at a time.
class Socket
{
public:
    // As many as the largest pool of couriers: clients that connect while every courier
    // is busy wait in the queue rather than being refused, and a busy courier takes the
    // next one within a request bound. A longer queue would only lengthen the wait
    // behind idle connections.
    static constexpr int32_t kBacklog = 64;

    explicit Socket(const SocketAddress& address);
    // An accepted connection and its peer's address.
    Socket(SocketHandle* handle, const SocketAddress& address);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    SocketAddress GetAddress() const { return address_; }
    bool IsValid() const { return valid_ != 0; }
    SocketHandle* Handle() const { return handle_.Get(); }

    // False on time-out; a stop object signalled raises SocketExc_Shutdown.
    bool Accept(std::unique_ptr<Socket>& accepted, const Win32::SyncVector& stops, DWORD timeout);
    // One frame.
    void Send(const char* bytes, size_t count);
    // One payload (none for an empty one), false on time-out.
    bool Receive(std::unique_ptr<char[]>& buffer, uint32_t& length, const Win32::SyncVector& stops, DWORD timeout,
                 const FrameLimits& limits = FrameLimits());

private:
    uint8_t valid_;
    SocketAddress address_;
    int32_t backlog_;
    IRefPtr<SocketHandle> handle_;
};

// The process's one socket manager: keeps Windows sockets started and holds the waits
// and the framing.
class SocketMgr : public RefBase
{
public:
    static constexpr uint32_t kMaxFrameLength = kMaxSocketFrameLength;
    // How long a frame may take from its first byte to its last.
    static constexpr DWORD kDefaultFrameTimeout = 30000;

    static IRefPtr<SocketMgr> Instance();
    ~SocketMgr() override;
    // The last release forgets the manager first, so Instance never hands it out again.
    void Release() noexcept override;

    // Waits in slices for the socket to be readable, testing the stop objects before
    // each; false once the time-out has passed on the platform clock.
    bool WaitReadable(SOCKET socket, const Win32::SyncVector& stops, DWORD timeout);
    void SendFrame(SOCKET socket, const char* bytes, size_t count);
    // The time-out waits for a frame's first byte; a frame that has begun and is not
    // whole within FrameTimeout (or, with wholeWithinTimeout, within the time-out of the
    // receive, whichever ends first) raises SocketExc_Timeout, and a payload longer than
    // the limits' raises SocketExc_ReceivedMsgTooBig, each after one line on the standard
    // error naming the peer.
    bool ReceiveFrame(SOCKET socket, std::unique_ptr<char[]>& buffer, uint32_t& length, const Win32::SyncVector& stops,
                      DWORD timeout, const FrameLimits& limits = FrameLimits());
    // Milliseconds a frame may take once begun, for every socket of the process.
    static void SetFrameTimeout(DWORD milliseconds);
    static DWORD FrameTimeout();
    // The thread's last sockets error as its exception.
    [[noreturn]] static void ThrowLastError();

    // Test seam: the longest select of a slice in microseconds (0: the manager's
    // slice), so stop objects are tested more often.
    static void SetSelectTimeForTesting(long microseconds);
    // Slices waited by WaitReadable since the process started.
    static unsigned long SlicesWaited();

private:
    SocketMgr();
    // Until more of the frame is readable; past its end (a tick count) SocketExc_Timeout.
    void WaitForRestOfFrame(SOCKET socket, const Win32::SyncVector& stops, ULONGLONG end, DWORD bound);

    long sliceSeconds_ = 1;
    long sliceMicroseconds_ = 0;
    IRefPtr<Win32::WinSockData> sockets_;
};
