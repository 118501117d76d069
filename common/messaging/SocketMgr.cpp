// The socket layer: addresses, handles, sockets, the manager's waits and frames, and
// the mapping of sockets errors to exceptions.
#include "messaging/SocketMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

SocketExc::~SocketExc() = default;
SocketExc_ConnectionError::~SocketExc_ConnectionError() = default;
SocketExc_Shutdown::~SocketExc_Shutdown() = default;
SocketExc_WinsockNotLoaded::~SocketExc_WinsockNotLoaded() = default;
SocketExc_ConnectedSocket::~SocketExc_ConnectedSocket() = default;
SocketExc_ListeningSocket::~SocketExc_ListeningSocket() = default;
SocketExc_NotConnected::~SocketExc_NotConnected() = default;
SocketExc_SocketClosed::~SocketExc_SocketClosed() = default;
SocketExc_InvalidSocket::~SocketExc_InvalidSocket() = default;
SocketExc_HostNameNotFound::~SocketExc_HostNameNotFound() = default;
SocketExc_ConnectTimedOut::~SocketExc_ConnectTimedOut() = default;
SocketExc_NetReset::~SocketExc_NetReset() = default;
SocketExc_ConnectAborted::~SocketExc_ConnectAborted() = default;
SocketExc_ConnectionReset::~SocketExc_ConnectionReset() = default;
SocketExc_ConnectRefused::~SocketExc_ConnectRefused() = default;
SocketExc_Timeout::~SocketExc_Timeout() = default;
SocketExc_SocketShutdown::~SocketExc_SocketShutdown() = default;
SocketExc_InvalidHeader::~SocketExc_InvalidHeader() = default;
SocketExc_AddrInUse::~SocketExc_AddrInUse() = default;
SocketExc_ReceivedMsgTooBig::~SocketExc_ReceivedMsgTooBig() = default;

namespace
{

constexpr char kMagic[4] = {'Q', 'E', 'L', 'S'};
// Four magic bytes, then the payload length in four bytes, lowest first; the payload starts at
// offset 8.
constexpr size_t kHeaderSize = 8;
// The largest int, since send takes its length as an int.
constexpr DWORD kNoLimit = 0x7FFFFFFF;
// A payload is collected in pieces of this size, so a length the peer never backs
// costs no more memory than what it sent.
constexpr size_t kCollectStep = 64 * 1024;

// Both locks exist before any thread runs and are never destroyed.
std::mutex& InstanceLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
const bool g_lockMade = (InstanceLock(), true);

// A plain pointer that holds no reference; it is read and written only under InstanceLock.
SocketMgr* g_manager = nullptr;
std::atomic<long> g_selectMicroseconds{0};
std::atomic<DWORD> g_frameTimeout{SocketMgr::kDefaultFrameTimeout};
std::atomic<unsigned long> g_slices{0};

} // namespace

// ---------------------------------------------------------------------------------------

SocketAddress::SocketAddress() : type_(0), length_(0)
{
    std::memset(&address_, 0, sizeof address_);
}

SocketAddress::SocketAddress(int32_t type, const sockaddr_in& address)
    : type_(type), length_(int32_t(sizeof address)), address_(address)
{
}

SocketAddress::~SocketAddress() = default;

namespace
{

// A frame is a few sends: without this, the second and later pieces wait for the
// peer's delayed acknowledgement. Only the speed depends on it.
void NoDelay(SOCKET socket)
{
    int on = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), int(sizeof on));
}

sockaddr_in Ipv4(ULONG hostOrderAddress, u_short port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    return address;
}

} // namespace

TCP_SocketAddress::TCP_SocketAddress(ULONG hostOrderAddress, u_short port)
    : SocketAddress(SOCK_STREAM, Ipv4(hostOrderAddress, port))
{
}

TCP_SocketAddress::TCP_SocketAddress(u_short port) : SocketAddress(SOCK_STREAM, Ipv4(INADDR_ANY, port))
{
}

TCP_SocketAddress::~TCP_SocketAddress() = default;

const hostent* LookupHostAddress(const QOString& hostName)
{
    // Holding a manager keeps its WinSockData reference for the length of the call. The entry
    // returned is Winsock's own per-thread storage: callers must not free it, and the next lookup
    // on the same thread overwrites it.
    IRefPtr<SocketMgr> manager = SocketMgr::Instance();
    return gethostbyname(hostName.Data());
}

ULONG ResolveIPv4Address(const QOString& host)
{
    // inet_addr cannot tell 255.255.255.255 from a bad text: that one is looked up.
    ULONG address = inet_addr(host.Data());
    if (address != INADDR_NONE) {
        return ntohl(address);
    }
    const hostent* entry = LookupHostAddress(host);
    // The length check keeps the copy below to exactly the four bytes of an IPv4 address. Only the
    // first address of the entry is used.
    if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr ||
        entry->h_length != int(sizeof address)) {
        throw SocketExc_HostNameNotFound();
    }
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return ntohl(address);
}

// ---------------------------------------------------------------------------------------

SocketHandle::SocketHandle(SOCKET socket, State state)
    : Win32::Handle(reinterpret_cast<HANDLE>(socket)), state_(state), manager_(SocketMgr::Instance())
{
}

SocketHandle::~SocketHandle()
{
    if (IsInvalid()) {
        return;
    }
    SOCKET s = GetSocket();
    // Closing the sending side first lets the peer read what is still under way and then see the
    // end of the stream. Failures here are only printed, because a destructor must not throw.
    if (state_ == Connected && shutdown(s, SD_SEND) == SOCKET_ERROR) {
        // A peer that already went leaves nothing to shut down.
        int code = WSAGetLastError();
        if (code != WSAENOTCONN) {
            std::fprintf(stderr, "SocketHandle: shutdown failed with %d\n", code);
        }
    }
    if (closesocket(s) == SOCKET_ERROR) {
        std::fprintf(stderr, "SocketHandle: closesocket failed with %d\n", WSAGetLastError());
    }
    // The socket is already closed at this point, so the base class is left with an invalid handle
    // instead of a stale value.
    handle_ = INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------------------------------

Socket::Socket(const SocketAddress& address) : valid_(0), address_(address), backlog_(kBacklog)
{
    // Held until the end of the constructor; from the SocketHandle on, the handle's own manager_
    // reference takes over.
    IRefPtr<SocketMgr> manager = SocketMgr::Instance();
    SOCKET s = socket(address_.Family(), address_.Type(), 0);
    if (s == INVALID_SOCKET) {
        SocketMgr::ThrowLastError();
    }
    handle_ = new SocketHandle(s, SocketHandle::New);
    valid_ = 1;
}

// Wraps an existing handle. A null or invalid one is accepted without an exception and gives a
// socket whose later calls throw SocketExc_InvalidSocket.
Socket::Socket(SocketHandle* handle, const SocketAddress& address)
    : valid_(handle != nullptr && !handle->IsInvalid() ? 1 : 0), address_(address), backlog_(kBacklog), handle_(handle)
{
    if (valid_ != 0 && handle->GetState() == SocketHandle::Connected) {
        NoDelay(handle->GetSocket());
    }
}

Socket::~Socket() = default;

bool Socket::Accept(std::unique_ptr<Socket>& accepted, const Win32::SyncVector& stops, DWORD timeout)
{
    // These two checks stand outside the try, so calling Accept on the wrong kind of socket throws
    // without changing valid_. A failure inside the try, a stop included, invalidates the socket
    // for good, while a time-out returns false and leaves it listening for the next call.
    if (!IsValid()) {
        throw SocketExc_InvalidSocket();
    }
    if (handle_->GetState() == SocketHandle::Connected) {
        throw SocketExc_ConnectedSocket();
    }
    try {
        IRefPtr<SocketMgr> manager = SocketMgr::Instance();
        SOCKET s = handle_->GetSocket();
        // The first Accept binds and listens; the Listening state makes later calls go straight to
        // the wait. The state changes only after both calls have succeeded.
        if (handle_->GetState() == SocketHandle::New) {
            if (bind(s, address_.Address(), address_.Length()) == SOCKET_ERROR || listen(s, backlog_) == SOCKET_ERROR) {
                SocketMgr::ThrowLastError();
            }
            handle_->SetState(SocketHandle::Listening);
        }
        if (!manager->WaitReadable(s, stops, timeout)) {
            return false;
        }
        sockaddr_in peer;
        std::memset(&peer, 0, sizeof peer);
        int peerLength = int(sizeof peer);
        SOCKET connection = accept(s, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (connection == INVALID_SOCKET) {
            SocketMgr::ThrowLastError();
        }
        // From here the handle owns the connection, so an exception while the Socket is being made
        // still closes it.
        IRefPtr<SocketHandle> handle(new SocketHandle(connection, SocketHandle::Connected));
        accepted = std::make_unique<Socket>(handle.Get(), SocketAddress(address_.Type(), peer));
        return true;
    } catch (...) {
        valid_ = 0;
        throw;
    }
}

void Socket::Send(const char* bytes, size_t count)
{
    if (!IsValid()) {
        throw SocketExc_InvalidSocket();
    }
    if (handle_->GetState() == SocketHandle::Listening) {
        throw SocketExc_ListeningSocket();
    }
    // Any failure marks the socket invalid: part of a frame may already be out, and the peer would
    // read the start of another frame as the rest of that one.
    try {
        IRefPtr<SocketMgr> manager = SocketMgr::Instance();
        SOCKET s = handle_->GetSocket();
        // A new socket connects on its first Send, to the address it was made with. Sockets from
        // Accept arrive as Connected and skip this.
        if (handle_->GetState() == SocketHandle::New) {
            if (connect(s, address_.Address(), address_.Length()) == SOCKET_ERROR) {
                SocketMgr::ThrowLastError();
            }
            handle_->SetState(SocketHandle::Connected);
            NoDelay(s);
        }
        manager->SendFrame(s, bytes, count);
    } catch (...) {
        valid_ = 0;
        throw;
    }
}

bool Socket::Receive(std::unique_ptr<char[]>& buffer, uint32_t& length, const Win32::SyncVector& stops, DWORD timeout,
                     const FrameLimits& limits)
{
    if (!IsValid()) {
        throw SocketExc_InvalidSocket();
    }
    try {
        // Inside the try, unlike the state checks of Accept and Send, so receiving on a socket
        // that is not connected also marks it invalid. A false return means that no frame began
        // within the time-out, and the socket stays usable.
        if (handle_->GetState() != SocketHandle::Connected) {
            throw SocketExc_NotConnected();
        }
        IRefPtr<SocketMgr> manager = SocketMgr::Instance();
        return manager->ReceiveFrame(handle_->GetSocket(), buffer, length, stops, timeout, limits);
    } catch (...) {
        valid_ = 0;
        throw;
    }
}

// ---------------------------------------------------------------------------------------

SocketMgr::SocketMgr() : sockets_(Win32::WinSockData::Instance())
{
}

SocketMgr::~SocketMgr()
{
    std::lock_guard<std::mutex> lk(InstanceLock());
    // By now g_manager may already point to a newer manager, which must not be cleared.
    if (g_manager == this) {
        g_manager = nullptr;
    }
}

void SocketMgr::Release() noexcept
{
    {
        // Every release decides under the lock, so Instance never counts a manager
        // whose last holder is letting go.
        std::lock_guard<std::mutex> lk(InstanceLock());
        // With two holders, the first release sees 2 and only counts down; the second sees 1 and
        // clears g_manager before the lock goes, so an Instance call that follows makes a new
        // manager instead of reviving this one.
        if (RefCount() > 1) {
            RefBase::Release();
            return;
        }
        if (g_manager == this) {
            g_manager = nullptr;
        }
    }
    // The last holder: destroyed outside the lock, which the destructor takes.
    RefBase::Release();
}

IRefPtr<SocketMgr> SocketMgr::Instance()
{
    std::lock_guard<std::mutex> lk(InstanceLock());
    if (g_manager == nullptr || g_manager->RefCount() == 0) {
        g_manager = new SocketMgr;
    }
    // The reference is taken while the lock is still held, so no Release can come between the
    // check above and the count.
    return IRefPtr<SocketMgr>(g_manager);
}

void SocketMgr::SetSelectTimeForTesting(long microseconds)
{
    // Only a value above 0 replaces the normal slice; 0 restores it.
    g_selectMicroseconds.store(microseconds);
}

unsigned long SocketMgr::SlicesWaited()
{
    return g_slices.load();
}

void SocketMgr::SetFrameTimeout(DWORD milliseconds)
{
    // ReceiveFrame reads this once as each frame begins, so a frame already under way keeps its
    // old limit.
    g_frameTimeout.store(milliseconds);
}

DWORD SocketMgr::FrameTimeout()
{
    return g_frameTimeout.load();
}

namespace
{

// The peer's address for a line on the standard error.
std::string PeerText(SOCKET socket)
{
    sockaddr_in peer{};
    int peerLength = int(sizeof peer);
    char from[32] = "an unknown peer";
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
        const ULONG address = ntohl(peer.sin_addr.s_addr);
        std::snprintf(from, sizeof from, "%u.%u.%u.%u:%u", unsigned((address >> 24) & 0xFF),
                      unsigned((address >> 16) & 0xFF), unsigned((address >> 8) & 0xFF), unsigned(address & 0xFF),
                      unsigned(ntohs(peer.sin_port)));
    }
    return from;
}

} // namespace

void SocketMgr::WaitForRestOfFrame(SOCKET socket, const Win32::SyncVector& stops, ULONGLONG end, DWORD bound)
{
    // The end is one fixed moment for the whole frame, so a peer that sends a byte at a time gains
    // no extra time. With 600 ms left the wait lasts at most 600 ms; at or past the end there is
    // no wait at all and the frame fails. The bound serves only the printed line.
    const ULONGLONG now = GetTickCount64();
    if (now < end && WaitReadable(socket, stops, DWORD(end - now))) {
        return;
    }
    std::fprintf(stderr, "SocketMgr: a frame from %s was not complete within %lu ms; its connection is closed\n",
                 PeerText(socket).c_str(), static_cast<unsigned long>(bound));
    throw SocketExc_Timeout("A frame was not complete within its time-out.", SocketExc_Timeout::kCode);
}

bool SocketMgr::WaitReadable(SOCKET socket, const Win32::SyncVector& stops, DWORD timeout)
{
    // Time is the platform clock's, so a slice cut short or a manual clock counts as it is.
    const ULONGLONG start = GetTickCount64();
    ULONGLONG elapsed = 0;
    for (;;) {
        DWORD index = 0;
        // The stops are polled without waiting at the start of each slice, so a stop is noticed at
        // most about one slice late, and it wins over data that is already there.
        if (stops.Count() > 0 && stops.Wait(&index, false, 0)) {
            throw SocketExc_Shutdown();
        }
        fd_set readable;
        fd_set failed;
        // Both sets are filled again on every pass because select overwrites them with its result.
        FD_ZERO(&readable);
        FD_ZERO(&failed);
        FD_SET(socket, &readable);
        FD_SET(socket, &failed);
        long long slice = sliceSeconds_ * 1000000LL + sliceMicroseconds_;
        if (long seam = g_selectMicroseconds.load(); seam > 0) {
            slice = seam;
        }
        // The last slice is cut to the time that is left: with a time-out of 250 ms and 200
        // elapsed, at most 50,000 microseconds. The difference cannot wrap, as the loop returns
        // once elapsed reaches the time-out. A time-out of 0 gives a slice of 0, so select looks
        // once and the function returns.
        slice = std::min<long long>(slice, (timeout - elapsed) * 1000LL);
        timeval wait{};
        // A slice of 1,250,000 microseconds becomes 1 second and 250,000 microseconds.
        wait.tv_sec = long(slice / 1000000);
        wait.tv_usec = long(slice % 1000000);
        ++g_slices;
        // Winsock ignores the first argument.
        int ready = select(0, &readable, nullptr, &failed, &wait);
        if (ready == SOCKET_ERROR) {
            ThrowLastError();
        }
        // Ready also covers a connection the peer has closed and a socket in the failed set; the
        // caller's next recv or accept brings out which it is.
        if (ready > 0) {
            return true;
        }
        elapsed = GetTickCount64() - start;
        if (elapsed >= timeout) {
            return false;
        }
    }
}

void SocketMgr::SendFrame(SOCKET socket, const char* bytes, size_t count)
{
    std::vector<char> frame(kHeaderSize + count);
    std::memcpy(frame.data(), kMagic, sizeof kMagic);
    const uint32_t length = uint32_t(count);
    // Written byte by byte, so the order does not depend on the machine: a length of 300 goes out
    // as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) {
        frame[4 + i] = char((length >> (8 * i)) & 0xFF);
    }
    // An empty payload is a frame of the header alone, and bytes may then be null.
    if (count > 0) {
        std::memcpy(frame.data() + kHeaderSize, bytes, count);
    }
    // Whole: every further call is another system call and, without delay, another
    // segment for the peer to wake for.
    size_t sent = 0;
    while (sent < frame.size()) {
        // send may take fewer bytes than offered, so the loop goes on from what was really sent.
        // The cap keeps the remaining size within an int.
        int piece = int(std::min<size_t>(kNoLimit, frame.size() - sent));
        int n = send(socket, frame.data() + sent, piece, 0);
        if (n == SOCKET_ERROR) {
            ThrowLastError();
        }
        sent += size_t(n);
    }
}

bool SocketMgr::ReceiveFrame(SOCKET socket, std::unique_ptr<char[]>& buffer, uint32_t& length,
                             const Win32::SyncVector& stops, DWORD timeout, const FrameLimits& limits)
{
    // The buffer is emptied before anything can fail, so a false return or an exception never
    // leaves an earlier payload in it. The length is written only on success.
    buffer.reset();
    const ULONGLONG start = GetTickCount64();
    if (!WaitReadable(socket, stops, timeout)) {
        return false;
    }

    // TCP may split the header: collect it under the same waits as the payload. Once a
    // frame has begun, all of it must come within the frame time-out.
    const ULONGLONG frameStart = GetTickCount64();
    DWORD bound = g_frameTimeout.load();
    ULONGLONG end = frameStart + bound;
    // With wholeWithinTimeout the caller's limit counts from the call, not from the first byte,
    // and the earlier end wins. With a time-out of 5,000 ms, a frame time-out of 30,000 and a
    // frame that begins after 2,000, the end is 5,000 after the call instead of 32,000.
    if (limits.wholeWithinTimeout && start + timeout < end) {
        bound = timeout;
        end = start + timeout;
    }
    char header[kHeaderSize];
    size_t got = 0;
    while (got < kHeaderSize) {
        // The first pass needs no wait, as WaitReadable has just reported the socket ready; a recv
        // without a wait later on could block past the end and miss a stop.
        if (got > 0) {
            WaitForRestOfFrame(socket, stops, end, bound);
        }
        int n = recv(socket, header + got, int(kHeaderSize - got), 0);
        if (n == SOCKET_ERROR) {
            ThrowLastError();
        }
        if (n == 0) {
            // A close before the first byte falls between frames and is an ordinary end of the
            // connection; a close inside the header is a broken frame.
            if (got == 0) {
                throw SocketExc_SocketClosed();
            }
            throw SocketExc_InvalidHeader();
        }
        got += size_t(n);
        // Only the bytes received so far are compared, so a stream that is no frame is refused at
        // its first wrong byte instead of after a full header.
        if (std::memcmp(header, kMagic, std::min(got, sizeof kMagic)) != 0) {
            throw SocketExc_InvalidHeader();
        }
    }
    uint32_t announced = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast to unsigned char comes first because a signed char of 0x80 or more would spread
        // its sign over the higher bytes.
        announced |= uint32_t(static_cast<unsigned char>(header[4 + i])) << (8 * i);
    }
    if (announced > limits.longest) {
        // Refused before a byte of it is kept: the length is the peer's word only.
        std::fprintf(stderr,
                     "SocketMgr: a frame from %s announces %lu bytes, more than the %lu of the longest message; its "
                     "connection is closed\n",
                     PeerText(socket).c_str(), static_cast<unsigned long>(announced),
                     static_cast<unsigned long>(limits.longest));
        throw SocketExc_ReceivedMsgTooBig();
    }
    // An empty frame succeeds with a null buffer and a length of 0.
    if (announced == 0) {
        length = 0;
        return true;
    }

    // Small payloads go straight into their buffer; larger ones are collected in steps
    // and joined once whole.
    std::vector<std::unique_ptr<char[]>> steps;
    const size_t total = announced;
    size_t received = 0;
    while (received < total) {
        // A remainder of 0 means the previous step is full, or none exists yet, so a new one is
        // added. A total of 150,000 bytes takes steps of 65,536, 65,536 and 18,928.
        size_t inStep = received % kCollectStep;
        if (inStep == 0) {
            steps.push_back(std::make_unique<char[]>(std::min(kCollectStep, total - received)));
        }
        WaitForRestOfFrame(socket, stops, end, bound);
        // The subtraction gives the offset at which the current step starts. With 140,000 of
        // 150,000 received, inStep is 8,928, the step holds 18,928 and 10,000 are still wanted, so
        // recv can write neither past the step nor into the next frame.
        size_t stepSize = std::min(kCollectStep, total - (received - inStep));
        int want = int(stepSize - inStep);
        int n = recv(socket, steps.back().get() + inStep, want, 0);
        if (n == SOCKET_ERROR) {
            ThrowLastError();
        }
        if (n == 0) {
            throw SocketExc_SocketClosed();
        }
        received += size_t(n);
    }
    // A single step has exactly the payload's size and is handed over without a copy.
    if (steps.size() == 1) {
        buffer = std::move(steps.front());
    } else {
        auto whole = std::make_unique<char[]>(total);
        for (size_t i = 0; i < steps.size(); ++i) {
            // Each step but the last is full, so step i belongs at i times the step size. It is
            // freed as soon as it is copied.
            std::memcpy(whole.get() + i * kCollectStep, steps[i].get(),
                        std::min(kCollectStep, total - i * kCollectStep));
            steps[i].reset();
        }
        buffer = std::move(whole);
    }
    length = announced;
    return true;
}

void SocketMgr::ThrowLastError()
{
    // Must run straight after the failed call, since another API call on the thread can replace
    // the error. It always throws, and callers rely on that: they go on as if the call above had
    // succeeded.
    const int code = WSAGetLastError();
    switch (code) {
    case WSAEADDRINUSE:
        throw SocketExc_AddrInUse();
    case WSAENETRESET:
        throw SocketExc_NetReset();
    case WSAECONNABORTED:
        throw SocketExc_ConnectAborted();
    case WSAECONNRESET:
        throw SocketExc_ConnectionReset();
    case WSAEISCONN:
        throw SocketExc_ConnectedSocket();
    case WSAENOTCONN:
        throw SocketExc_NotConnected();
    case WSAESHUTDOWN:
        throw SocketExc_SocketShutdown();
    case WSAETIMEDOUT:
        throw SocketExc_ConnectTimedOut();
    case WSAECONNREFUSED:
        throw SocketExc_ConnectRefused();
    case WSANOTINITIALISED:
        throw SocketExc_WinsockNotLoaded();
    case WSAHOST_NOT_FOUND:
        throw SocketExc_HostNameNotFound();
    default:
        break;
    }
    // Codes without a class of their own travel as a W32Xmsg. The thread's error is saved first
    // and then cleared, so it does not linger after the throw.
    const DWORD last = GetLastError();
    SetLastError(0);
    throw W32Xmsg(last);
}
