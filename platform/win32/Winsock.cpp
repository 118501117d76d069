// Windows sockets on POSIX TCP sockets. Every socket call goes through the I/O core,
// so blocking calls wait as overlapped ones do and a close from another thread ends them.
#include "IoCore.h"
#include "PosixIo.h"

#include "win32/faultsource.h"
#include "win32/winsock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

using namespace Win32Platform;

namespace
{

// Counts successful WSAStartup calls not yet matched by WSACleanup. Enter turns calls away while
// it is zero, and WSACleanup never takes it below zero.
std::atomic<int> g_started{0};

// Puts the code in the thread's last-error slot and returns SOCKET_ERROR, so an int function can
// fail in one return statement. Functions that return a SOCKET or a pointer call it for the stored
// code alone and return their own failure value.
int Fail(int code)
{
    SetLastError(DWORD(code));
    return SOCKET_ERROR;
}

// False (the error set) when the call is to fail before it starts.
bool Enter(const char* name)
{
    DWORD code;
    // The fault check comes first, so a fault set for this name is reported even before
    // WSAStartup. The code is read only when TakeFault returned true.
    if (TakeFault(name, code)) {
        SetLastError(code);
        return false;
    }
    if (g_started.load() <= 0) {
        SetLastError(WSANOTINITIALISED);
        return false;
    }
    return true;
}

// A SOCKET is the handle value that PublishIo returned, only cast, which is why CloseHandle and
// GetOverlappedResult can be given one.
HANDLE AsHandle(SOCKET s)
{
    return reinterpret_cast<HANDLE>(s);
}

// Counted holder of a socket's object.
class SocketRef
{
public:
    // A handle of another kind, such as a file, gives its reference back at once and then looks
    // the same as an unknown handle. Callers therefore need one test and report WSAENOTSOCK for
    // both.
    explicit SocketRef(SOCKET s) : object_(AcquireIo(AsHandle(s)))
    {
        if (object_ != nullptr && object_->kind != IoKind::Socket) {
            object_->Release();
            object_ = nullptr;
        }
    }
    ~SocketRef()
    {
        if (object_ != nullptr) {
            object_->Release();
        }
    }
    // A copy would release the same reference a second time in its destructor.
    SocketRef(const SocketRef&) = delete;
    SocketRef& operator=(const SocketRef&) = delete;
    IoObject* operator->() const { return object_; }
    IoObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    // Null, or an object on which this holder owns exactly one reference.
    IoObject* object_;
};

// Takes a result as the Posix calls return it, a negated errno: -ECONNREFUSED becomes ECONNREFUSED
// and is then mapped to its Winsock code. The parameter is long because Posix::Receive returns
// one.
int SocketsError(long negErrno)
{
    return Posix::SocketsErrorFromErrno(int(-negErrno));
}

// A blocking call ended by a close or cancel reports what Windows does then.
int BlockingError(DWORD error)
{
    return error == ERROR_OPERATION_ABORTED ? WSAEINTR : int(error);
}

// Address and port stay in network byte order, just as sockaddr_in holds them. They are written
// only on success and error only on failure, so a caller may read just the one that matches the
// result.
bool ReadAddress(const sockaddr* name, int namelen, uint32_t& address, uint16_t& port, int& error)
{
    // The length is checked before the family is read, since a shorter buffer may not hold a whole
    // sockaddr_in. A longer one is accepted.
    if (name == nullptr || namelen < int(sizeof(sockaddr_in))) {
        error = WSAEFAULT;
        return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(name);
    if (in->sin_family != AF_INET) {
        error = WSAEAFNOSUPPORT;
        return false;
    }
    address = in->sin_addr.s_addr;
    port = in->sin_port;
    return true;
}

// Returns a Winsock code, or 0, without touching the last error; the caller decides what to do
// with it. On entry namelen is the room in the buffer, on success the size written. On failure
// neither is changed.
int WriteAddress(sockaddr* name, int* namelen, uint32_t address, uint16_t port)
{
    if (name == nullptr || namelen == nullptr || *namelen < int(sizeof(sockaddr_in))) {
        return WSAEFAULT;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = port;
    in.sin_addr.s_addr = address;
    std::memcpy(name, &in, sizeof in);
    *namelen = sizeof in;
    return 0;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    // Sizes are compared first because std::equal reads as many characters from b as a has. The
    // casts matter too: tolower on a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// An option number has meaning only together with its level, so both are matched. For a pair not
// listed here the result is false and option stays unset; setsockopt and getsockopt then answer
// WSAENOPROTOOPT.
bool OptionOf(int level, int optname, Posix::Option& option)
{
    if (level == SOL_SOCKET) {
        switch (optname) {
        case SO_REUSEADDR:
            option = Posix::Option::ReuseAddress;
            return true;
        case SO_KEEPALIVE:
            option = Posix::Option::KeepAlive;
            return true;
        case SO_RCVBUF:
            option = Posix::Option::ReceiveBuffer;
            return true;
        case SO_SNDBUF:
            option = Posix::Option::SendBuffer;
            return true;
        case SO_ERROR:
            option = Posix::Option::Error;
            return true;
        case SO_TYPE:
            option = Posix::Option::Type;
            return true;
        default:
            return false;
        }
    }
    if (level == IPPROTO_TCP && optname == TCP_NODELAY) {
        option = Posix::Option::NoDelay;
        return true;
    }
    return false;
}

} // namespace

// Reports errors through the return value and not the last error, as a caller can't rely on
// WSAGetLastError before startup has succeeded. The count goes up only on the success path, so a
// failed call needs no WSACleanup.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    DWORD code;
    if (TakeFault("WSAStartup", code)) {
        return int(code);
    }
    if (lpWSAData == nullptr) {
        return WSAEFAULT;
    }
    // The major version is the low byte: 0x0101 (1.1) passes, while 0x0200 has major 0 and is
    // refused.
    if ((wVersionRequested & 0xFF) < 1) {
        return WSAVERNOTSUPPORTED;
    }
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = std::min<WORD>(wVersionRequested, MAKEWORD(2, 2));
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    lpWSAData->iMaxSockets = 0;
    ++g_started;
    return 0;
}

int WSACleanup()
{
    int count = g_started.load();
    // A failed exchange reloads count, so the test against zero is made again on the fresh value.
    // With the counter at 1 and two threads here, one takes it to 0 and the other sees 0 and
    // fails. A plain decrement would leave -1, and the next WSAStartup would then only reach 0.
    while (count > 0 && !g_started.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) {
        return Fail(WSANOTINITIALISED);
    }
    return 0;
}

// Shares one slot with GetLastError, so any call in between that sets the last error replaces the
// socket error.
int WSAGetLastError()
{
    return int(GetLastError());
}

void WSASetLastError(int iError)
{
    SetLastError(DWORD(iError));
}

SOCKET socket(int af, int type, int protocol)
{
    if (!Enter("socket")) {
        return INVALID_SOCKET;
    }
    if (af != AF_INET) {
        Fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        Fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        Fail(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    // A negative result is a negated errno, not a descriptor.
    int fd = Posix::TcpSocket();
    if (fd < 0) {
        Fail(SocketsError(fd));
        return INVALID_SOCKET;
    }
    // From here on the descriptor is reached through the object, and the caller's SOCKET is the
    // published handle.
    HANDLE h = PublishIo(new IoObject(IoKind::Socket, fd));
    if (h == nullptr) {
        Fail(WSAEMFILE);
        return INVALID_SOCKET;
    }
    SetLastError(0);
    return reinterpret_cast<SOCKET>(h);
}

int closesocket(SOCKET s)
{
    if (!Enter("closesocket")) {
        return SOCKET_ERROR;
    }
    {
        // CloseHandle would also close handles that are not sockets, so the kind is checked first.
        // The inner scope drops this reference before the close, so the check itself doesn't keep
        // the object alive.
        SocketRef ref(s);
        if (!ref) {
            return Fail(WSAENOTSOCK);
        }
    }
    if (!CloseHandle(AsHandle(s))) {
        return Fail(WSAENOTSOCK);
    }
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen)
{
    if (!Enter("bind")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    uint32_t address;
    uint16_t port;
    int error;
    if (!ReadAddress(name, namelen, address, port, error)) {
        return Fail(error);
    }
    // Held over both steps, so no other call that takes transferLock on this socket comes between
    // setting the option and binding.
    std::lock_guard<std::mutex> transfers(ref->transferLock);
    // Windows binds a port whose earlier connections are in TIME_WAIT.
    Posix::SetReuseAddress(ref->fd);
    int rc = Posix::Bind4(ref->fd, address, port);
    return rc < 0 ? Fail(SocketsError(rc)) : 0;
}

int listen(SOCKET s, int backlog)
{
    if (!Enter("listen")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    std::lock_guard<std::mutex> transfers(ref->transferLock);
    // A backlog of 0 or less becomes 1, and a huge one such as SOMAXCONN becomes 4096.
    int rc = Posix::Listen(ref->fd, std::clamp(backlog, 1, 4096));
    if (rc < 0) {
        return Fail(SocketsError(rc));
    }
    // Taken while transferLock is held, the same order as in ioctlsocket; the reverse order
    // elsewhere could deadlock. The flag is set only after Listen succeeded, and accept, which
    // reads it under transferLock, refuses the socket without it.
    std::lock_guard<std::mutex> lk(IoLock());
    ref->listening = true;
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen)
{
    if (!Enter("accept")) {
        return INVALID_SOCKET;
    }
    SocketRef ref(s);
    if (!ref) {
        Fail(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    // Checked before a connection is taken, so a bad buffer doesn't cost the caller a client. It
    // also means that WriteAddress below can't fail, which is why its result is not looked at.
    if (addr != nullptr && (addrlen == nullptr || *addrlen < int(sizeof(sockaddr_in)))) {
        Fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    uint32_t address = 0;
    uint16_t port = 0;
    int fd;
    // Each round tries without waiting, and only if nothing is there waits for the socket to
    // become readable. Readiness is no promise: another thread may take the connection first, and
    // then the loop waits again.
    for (;;) {
        {
            std::lock_guard<std::mutex> transfers(ref->transferLock);
            // Tested again in every round, because another thread may have closed the socket
            // during the wait. The code matches what BlockingError gives for an aborted wait.
            if (ref->closed) {
                Fail(WSAEINTR);
                return INVALID_SOCKET;
            }
            if (!ref->listening) {
                Fail(WSAEINVAL);
                return INVALID_SOCKET;
            }
            fd = Posix::Accept(ref->fd, &address, &port);
            if (fd >= 0) {
                break;
            }
            if (!Posix::IsWouldBlock(-fd)) {
                Fail(SocketsError(fd));
                return INVALID_SOCKET;
            }
            // Would-block turns up for blocking sockets as well; this flag alone decides whether
            // the caller sees it or the call waits.
            if (ref->nonBlocking) {
                Fail(WSAEWOULDBLOCK);
                return INVALID_SOCKET;
            }
        }
        // transferLock was released at the end of the block above, so other calls on this socket
        // can go on while this one waits.
        std::unique_lock<std::mutex> lk(IoLock());
        if (DWORD e = WaitReadyLocked(ref.get(), Posix::kPollIn, lk); e != 0) {
            Fail(BlockingError(e));
            return INVALID_SOCKET;
        }
    }
    // The connection gets an object of its own; the listener's flags are not copied to it here.
    HANDLE h = PublishIo(new IoObject(IoKind::Socket, fd));
    if (h == nullptr) {
        Fail(WSAEMFILE);
        return INVALID_SOCKET;
    }
    if (addr != nullptr) {
        WriteAddress(addr, addrlen, address, port);
    }
    SetLastError(0);
    return reinterpret_cast<SOCKET>(h);
}

// Starts the connection, waits until the socket is writable, then asks for the outcome.
// transferLock is held for the first and last steps but not during the wait.
int connect(SOCKET s, const sockaddr* name, int namelen)
{
    if (!Enter("connect")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    uint32_t address;
    uint16_t port;
    int error;
    if (!ReadAddress(name, namelen, address, port, error)) {
        return Fail(error);
    }
    {
        std::lock_guard<std::mutex> transfers(ref->transferLock);
        int rc = Posix::Connect4(ref->fd, address, port);
        if (rc == 0) {
            return 0;
        }
        if (!Posix::IsInProgress(-rc)) {
            return Fail(SocketsError(rc));
        }
        // The attempt goes on in the background. The caller learns its end through select, or
        // through getsockopt with SO_ERROR.
        if (ref->nonBlocking) {
            return Fail(WSAEWOULDBLOCK);
        }
    }
    {
        std::unique_lock<std::mutex> lk(IoLock());
        if (DWORD e = WaitReadyLocked(ref.get(), Posix::kPollOut, lk); e != 0) {
            return Fail(BlockingError(e));
        }
    }
    std::lock_guard<std::mutex> transfers(ref->transferLock);
    // A socket becomes writable when the attempt fails as well as when it succeeds, so only the
    // pending error tells them apart. It is a positive errno and so goes to the mapping directly,
    // not through SocketsError, which would negate it.
    int pending = Posix::PendingError(ref->fd);
    return pending != 0 ? Fail(Posix::SocketsErrorFromErrno(pending)) : 0;
}

int send(SOCKET s, const char* buf, int len, int flags)
{
    (void)flags;
    if (!Enter("send")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return Fail(WSAEFAULT);
    }
    DWORD moved = 0;
    // With no OVERLAPPED this is the synchronous form. The const_cast is there because StartIo has
    // one buffer parameter for reads and writes.
    DWORD error = StartIo(ref.get(), IoOp::Write, const_cast<char*>(buf), DWORD(len), &moved, nullptr);
    // A partial send counts as success: if 600 of 1000 bytes were taken before the socket would
    // block, the result is 600 and the caller sends the rest. WSAEWOULDBLOCK is reported only when
    // nothing moved.
    if (error == WSAEWOULDBLOCK && moved > 0) {
        return int(moved);
    }
    if (error != 0) {
        return Fail(BlockingError(error));
    }
    SetLastError(0);
    return int(moved);
}

int recv(SOCKET s, char* buf, int len, int flags)
{
    if (!Enter("recv")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return Fail(WSAEFAULT);
    }
    // A peek has its own loop, of the same shape as accept's: try under transferLock, wait under
    // IoLock, try again. MSG_PEEK is the only flag looked at.
    if ((flags & MSG_PEEK) != 0) {
        for (;;) {
            {
                std::lock_guard<std::mutex> transfers(ref->transferLock);
                if (ref->closed) {
                    return Fail(WSAEINTR);
                }
                // The last argument asks for a peek, so the bytes stay queued for the next read. A
                // result of 0 is returned as it is, which for a nonzero len means the peer has
                // finished sending.
                long n = Posix::Receive(ref->fd, buf, size_t(len), true);
                if (n >= 0) {
                    return int(n);
                }
                if (!Posix::IsWouldBlock(int(-n))) {
                    return Fail(SocketsError(n));
                }
                if (ref->nonBlocking) {
                    return Fail(WSAEWOULDBLOCK);
                }
            }
            std::unique_lock<std::mutex> lk(IoLock());
            if (DWORD e = WaitReadyLocked(ref.get(), Posix::kPollIn, lk); e != 0) {
                return Fail(BlockingError(e));
            }
        }
    }
    DWORD moved = 0;
    DWORD error = StartIo(ref.get(), IoOp::Read, buf, DWORD(len), &moved, nullptr);
    if (error != 0) {
        return Fail(BlockingError(error));
    }
    SetLastError(0);
    return int(moved);
}

int shutdown(SOCKET s, int how)
{
    if (!Enter("shutdown")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    // Leaves 0, 1 and 2, which are passed on unchanged.
    if (how < SD_RECEIVE || how > SD_BOTH) {
        return Fail(WSAEINVAL);
    }
    std::lock_guard<std::mutex> transfers(ref->transferLock);
    int rc = Posix::Shutdown(ref->fd, how);
    return rc < 0 ? Fail(SocketsError(rc)) : 0;
}

namespace
{

// getsockname and getpeername differ only in which end they ask for.
int SocketName(const char* function, int (*query)(int, uint32_t*, uint16_t*), SOCKET s, sockaddr* name, int* namelen)
{
    // The name selects the fault to take, so each of the two public functions can be made to fail
    // by itself.
    if (!Enter(function)) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    uint32_t address;
    uint16_t port;
    int rc;
    {
        std::lock_guard<std::mutex> transfers(ref->transferLock);
        rc = query(ref->fd, &address, &port);
    }
    if (rc < 0) {
        return Fail(SocketsError(rc));
    }
    // The buffer is checked only after the query, so a socket without a peer reports that error
    // even when the buffer is bad too.
    int e = WriteAddress(name, namelen, address, port);
    return e != 0 ? Fail(e) : 0;
}

} // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen)
{
    return SocketName("getsockname", Posix::LocalName, s, name, namelen);
}

int getpeername(SOCKET s, sockaddr* name, int* namelen)
{
    return SocketName("getpeername", Posix::PeerName, s, name, namelen);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen)
{
    if (!Enter("setsockopt")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    Posix::Option option;
    if (!OptionOf(level, optname, option)) {
        return Fail(WSAENOPROTOOPT);
    }
    if (optval == nullptr || optlen < 1) {
        return Fail(WSAEFAULT);
    }
    int value = 0;
    // Callers may pass a one-byte flag instead of an int. With optlen from 1 to 3 only the first
    // byte is used, read as unsigned, so 0xFF becomes 255 and not -1.
    if (optlen >= int(sizeof value)) {
        std::memcpy(&value, optval, sizeof value);
    } else {
        value = static_cast<unsigned char>(optval[0]);
    }
    std::lock_guard<std::mutex> transfers(ref->transferLock);
    int rc = Posix::SetOption(ref->fd, option, value);
    return rc < 0 ? Fail(SocketsError(rc)) : 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen)
{
    if (!Enter("getsockopt")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    Posix::Option option;
    if (!OptionOf(level, optname, option)) {
        return Fail(WSAENOPROTOOPT);
    }
    // The answer is written as a whole int whatever the option, so a buffer made for a one-byte
    // flag is refused.
    if (optval == nullptr || optlen == nullptr || *optlen < int(sizeof(int))) {
        return Fail(WSAEFAULT);
    }
    int value = 0;
    int rc;
    {
        std::lock_guard<std::mutex> transfers(ref->transferLock);
        rc = Posix::GetOption(ref->fd, option, &value);
    }
    if (rc < 0) {
        return Fail(SocketsError(rc));
    }
    std::memcpy(optval, &value, sizeof value);
    *optlen = sizeof value;
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp)
{
    if (!Enter("ioctlsocket")) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    if (argp == nullptr) {
        return Fail(WSAEFAULT);
    }
    if (cmd != FIONBIO) {
        return Fail(WSAEINVAL);
    }
    // Both locks are held for the write, transferLock first as in listen. accept, connect and a
    // peeking recv read the flag under transferLock.
    std::lock_guard<std::mutex> transfers(ref->transferLock);
    std::lock_guard<std::mutex> lk(IoLock());
    // Only the object's flag changes, not the descriptor. An accept or peek already waiting is not
    // woken here; it sees the new mode when it next tries.
    ref->nonBlocking = *argp != 0;
    return 0;
}

// Merges the three sets into one poll list, polls it, then rebuilds each set from the results. The
// caller's sets are overwritten only after a successful poll, so on an error they are as they
// were.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout)
{
    (void)nfds;
    if (!Enter("select")) {
        return SOCKET_ERROR;
    }
    // One entry per distinct socket, with the events of all sets that name it. Each holds a
    // reference to its object until release runs, which must happen once on every way out after an
    // entry was added.
    struct Entry
    {
        SOCKET s;
        IoObject* object;
        short events;
    };
    std::vector<Entry> entries;
    auto release = [&] {
        for (Entry& e : entries) {
            e.object->Release();
        }
    };
    fd_set* sets[3] = {readfds, writefds, exceptfds};
    // Index k means the same in sets, wanted and ready: 0 read, 1 write, 2 except.
    const short wanted[3] = {Posix::kPollIn, Posix::kPollOut, Posix::kPollPri};
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) {
            continue;
        }
        // The second test keeps a wrong fd_count from reading past the array.
        for (u_int i = 0; i < sets[k]->fd_count && i < FD_SETSIZE; ++i) {
            SOCKET s = sets[k]->fd_array[i];
            auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.s == s; });
            if (it == entries.end()) {
                IoObject* object = AcquireIo(AsHandle(s));
                if (object == nullptr || object->kind != IoKind::Socket) {
                    // This object is not in entries yet, so release would miss it and its
                    // reference must be dropped here.
                    if (object != nullptr) {
                        object->Release();
                    }
                    release();
                    return Fail(WSAENOTSOCK);
                }
                entries.push_back({s, object, 0});
                // push_back may move the storage, so the iterator is taken afresh.
                it = entries.end() - 1;
            }
            it->events |= wanted[k];
        }
    }
    // With no sockets at all the call fails, as on Windows, so it can't serve as a sleep. There
    // are no references to give back at this point.
    if (entries.empty()) {
        return Fail(WSAEINVAL);
    }
    std::vector<Posix::PollItem> items;
    {
        std::lock_guard<std::mutex> lk(IoLock());
        // items[i] belongs to entries[i]; the result loop below depends on this order.
        for (Entry& e : entries) {
            items.push_back({e.object->fd, e.events, 0});
        }
    }
    // Negative means wait without limit, for a null timeout.
    int ms = -1;
    if (timeout != nullptr) {
        // Microseconds round up: 1500 become 2 ms, and 1 becomes 1 ms, where rounding down would
        // give 0 and a poll that doesn't wait at all. The sum is made in long long and then
        // clamped to what an int holds.
        long long total = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = int(std::clamp<long long>(total, 0, 0x7FFFFFFF));
    }
    // No lock is held during the wait; the references keep the objects alive.
    int rc = Posix::Poll(items.data(), items.size(), ms);
    release();
    if (rc < 0) {
        return Fail(SocketsError(rc));
    }
    int count = 0;
    // A hangup or error counts as readable, so that a read can fetch the outcome. An error also
    // marks the except set, where Windows programs look for a failed connect, but it does not by
    // itself make a socket writable.
    const short ready[3] = {short(Posix::kPollIn | Posix::kPollHup | Posix::kPollErr),
                            short(Posix::kPollOut | Posix::kPollHup), short(Posix::kPollPri | Posix::kPollErr)};
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) {
            continue;
        }
        fd_set result{};
        for (size_t i = 0; i < entries.size(); ++i) {
            if ((entries[i].events & wanted[k]) != 0 && (items[i].revents & ready[k]) != 0) {
                // Can't overflow: the event bit for k is set only by members of set k, and at most
                // FD_SETSIZE of those were read.
                result.fd_array[result.fd_count++] = entries[i].s;
            }
        }
        // A socket ready in two sets counts twice. After a timeout all given sets are empty and
        // the sum is 0.
        count += int(result.fd_count);
        *sets[k] = result;
    }
    SetLastError(0);
    return count;
}

namespace
{

// Common body of WSARecv and WSASend. Without an OVERLAPPED it behaves like recv or send; with one
// it may return while the transfer still runs. Completion routines and lists of several buffers
// are refused before any I/O starts.
int OverlappedCall(const char* name, IoOp::Type type, SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD moved,
                   LPWSAOVERLAPPED overlapped, bool routine)
{
    if (!Enter(name)) {
        return SOCKET_ERROR;
    }
    SocketRef ref(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    if (routine) {
        return Fail(WSAEOPNOTSUPP);
    }
    if (buffers == nullptr || count != 1) {
        return Fail(WSAEINVAL);
    }
    DWORD done = 0;
    DWORD error = StartIo(ref.get(), type, buffers[0].buf, buffers[0].len, &done, overlapped);
    // Stored whatever the outcome, so the caller's count is also set when the call is pending or
    // failed.
    if (moved != nullptr) {
        *moved = done;
    }
    // Pending is reported as SOCKET_ERROR though the transfer has started. The caller must keep
    // the buffer and the OVERLAPPED in place until it completes.
    if (error == ERROR_IO_PENDING) {
        return Fail(WSA_IO_PENDING);
    }
    if (error != 0) {
        // The change to WSAEINTR is for blocking calls only; an overlapped call keeps the code it
        // got.
        return Fail(overlapped == nullptr ? BlockingError(error) : int(error));
    }
    SetLastError(0);
    return 0;
}

} // namespace

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    // Cleared before the transfer, so the caller finds 0 here on failure as well.
    if (lpFlags != nullptr) {
        *lpFlags = 0;
    }
    return OverlappedCall("WSARecv", IoOp::Read, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpOverlapped,
                          lpCompletionRoutine != nullptr);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    (void)dwFlags;
    return OverlappedCall("WSASend", IoOp::Write, s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, lpOverlapped,
                          lpCompletionRoutine != nullptr);
}

// Goes straight to the handle version without Enter, so it neither checks for WSAStartup nor takes
// a fault.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait, LPDWORD lpdwFlags)
{
    if (lpdwFlags != nullptr) {
        *lpdwFlags = 0;
    }
    return GetOverlappedResult(AsHandle(s), lpOverlapped, lpcbTransfer, fWait);
}

ULONG inet_addr(const char* cp)
{
    return cp == nullptr ? INADDR_NONE : Posix::ParseIPv4(cp);
}

char* inet_ntoa(in_addr in)
{
    thread_local char text[16];
    // s_addr is in network order, so its bytes in memory are already in printing order on any
    // host.
    const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

namespace
{

// Owns all that the returned hostent points to. The pointers in entry and list lead into the other
// members, so they must be set again whenever name or addresses change.
struct HostRecord
{
    hostent entry{};
    std::string name;
    std::vector<uint32_t> addresses;
    std::vector<char*> list;
    // Just the terminating null: no host aliases are reported.
    char* aliases[1] = {nullptr};
};

// Same scheme as HostRecord: aliasText owns the strings, and aliases is the null-ended pointer
// array the caller sees.
struct ServiceRecord
{
    servent entry{};
    std::string name;
    std::string proto;
    std::vector<std::string> aliasText;
    std::vector<char*> aliases;
};

} // namespace

// Tries a dotted address first, then the resolver, and last this computer's own name. The result
// belongs to the thread: the caller must not free it, and the next call on the same thread
// overwrites it.
hostent* gethostbyname(const char* name)
{
    if (!Enter("gethostbyname")) {
        return nullptr;
    }
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    std::vector<uint32_t> addresses;
    std::string canonical = name;
    uint32_t dotted = Posix::ParseIPv4(name);
    int rc = 0;
    if (dotted != INADDR_NONE || std::strcmp(name, "255.255.255.255") == 0) {
        addresses.push_back(dotted);
    } else {
        rc = Posix::ResolveIPv4(name, addresses, canonical);
        char own[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD size = sizeof own;
        // Only consulted when the resolver failed, so an answer from the resolver wins over the
        // interface list.
        if (rc != 0 && GetComputerNameA(own, &size) && EqualNoCase(name, own)) {
            // This computer's own name always resolves.
            addresses = Posix::InterfaceAddresses();
            if (addresses.empty()) {
                addresses.push_back(htonl(INADDR_LOOPBACK));
            }
            canonical = Posix::HostName();
            rc = 0;
        }
    }
    if (rc != 0) {
        // rc is passed on as it is, without the errno mapping used for socket calls.
        Fail(rc);
        return nullptr;
    }
    thread_local HostRecord record;
    record.name = canonical;
    record.addresses = addresses;
    record.list.clear();
    // Pointers are taken only once the vector is complete, as growing it could move the addresses.
    // The loop variable must be a reference; a copy would leave every pointer aimed at a dead
    // local.
    for (uint32_t& a : record.addresses) {
        record.list.push_back(reinterpret_cast<char*>(&a));
    }
    record.list.push_back(nullptr);
    record.entry.h_name = record.name.data();
    record.entry.h_aliases = record.aliases;
    record.entry.h_addrtype = AF_INET;
    record.entry.h_length = 4;
    record.entry.h_addr_list = record.list.data();
    SetLastError(0);
    return &record.entry;
}

servent* getservbyname(const char* name, const char* proto)
{
    if (!Enter("getservbyname")) {
        return nullptr;
    }
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    // A null protocol means tcp here, not a search over all protocols.
    const char* protocol = proto != nullptr ? proto : "tcp";
    uint16_t port = 0;
    std::string official;
    std::vector<std::string> aliases;
    int rc = Posix::ServicePort(name, protocol, &port, official, aliases);
    if (rc != 0) {
        Fail(rc);
        return nullptr;
    }
    thread_local ServiceRecord record;
    record.name = official;
    record.proto = protocol;
    record.aliasText = aliases;
    // The record is reused by later calls on this thread, so pointers from the previous lookup
    // must go first.
    record.aliases.clear();
    for (std::string& a : record.aliasText) {
        record.aliases.push_back(a.data());
    }
    record.aliases.push_back(nullptr);
    record.entry.s_name = record.name.data();
    record.entry.s_aliases = record.aliases.data();
    // The 16 bits are kept but the type is signed: 40000 reads as -25536 until the caller casts it
    // back to an unsigned short.
    record.entry.s_port = short(port);
    record.entry.s_proto = record.proto.data();
    SetLastError(0);
    return &record.entry;
}

int gethostname(char* name, int namelen)
{
    if (!Enter("gethostname")) {
        return SOCKET_ERROR;
    }
    std::string host = Posix::HostName();
    // Room for the terminator is required: a name of 5 characters needs a namelen of at least 6. A
    // shorter buffer gets an error and no cut-off name.
    if (name == nullptr || namelen <= int(host.size())) {
        return Fail(WSAEFAULT);
    }
    std::memcpy(name, host.c_str(), host.size() + 1);
    return 0;
}
