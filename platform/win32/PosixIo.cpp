// POSIX side of the I/O stand-in: sockets, poll, eventfd, resolver and the pipe
// directory. Sees no Windows declaration.
#include "PosixIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <openssl/evp.h>

namespace Win32Platform::Posix
{

namespace
{

// Call this straight after the failed system call, because any later call, even a close, may
// overwrite errno. Where cleanup comes first, the functions below save errno in a local instead.
int Fail()
{
    return -errno;
}

// Address and port must already be in network byte order, so they are stored untouched. Swapping
// here again on a little-endian machine would turn port 80 into 20480.
sockaddr_in Address4(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = address;
    return sa;
}

// Fills sa for a file system path, or returns false when the path does not fit.
bool UnixAddress(const std::string& path, sockaddr_un& sa)
{
    // Zeroing first supplies the terminating NUL, since the copy below moves only the path's own
    // bytes.
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // The >= keeps one byte free for that NUL: with Linux's 108-byte sun_path, 107 characters pass
    // and 108 are refused. MaxSocketPath reports the same limit.
    if (path.size() >= sizeof sa.sun_path) {
        return false;
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    return true;
}

} // namespace

// Translates the items into pollfd entries, waits, and writes the results back. Returns the number
// of ready items, 0 on time-out, or -errno, in which case the revents of the items are left as
// they were.
int Poll(PollItem* items, size_t count, int timeoutMs)
{
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = items[i].fd;
        fds[i].events = short(((items[i].events & kPollIn) ? POLLIN : 0) |
                              ((items[i].events & kPollOut) ? POLLOUT : 0) |
                              ((items[i].events & kPollPri) ? POLLPRI : 0));
        fds[i].revents = 0;
    }
    int n;
    do {
        n = ::poll(fds.data(), nfds_t(count), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return Fail();
    }
    // The kernel reports errors and hang-ups even when they were not asked for, so kPollErr and
    // kPollHup can appear beside any requested events. An invalid descriptor (POLLNVAL) is folded
    // into kPollErr.
    for (size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        items[i].revents = short(((r & POLLIN) ? kPollIn : 0) | ((r & POLLOUT) ? kPollOut : 0) |
                                 ((r & (POLLERR | POLLNVAL)) ? kPollErr : 0) | ((r & POLLHUP) ? kPollHup : 0) |
                                 ((r & POLLPRI) ? kPollPri : 0));
    }
    return n;
}

// The counter starts at 0, so the descriptor is not readable until SignalEventFd is called. Being
// non-blocking, it lets DrainEventFd return at once when nothing was signalled.
int MakeEventFd()
{
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? Fail() : fd;
}

// Adds 1 to the counter, which makes the descriptor readable for Poll. The loop repeats only an
// interrupted write; other failures are dropped.
void SignalEventFd(int fd)
{
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read takes the whole counter and resets it to 0, so three signals followed by one drain
// leave the descriptor unreadable. On a counter already at 0 the read fails with EAGAIN and the
// loop ends.
void DrainEventFd(int fd)
{
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// EINTR is not retried here: Linux has already released the descriptor by then, and a second close
// could hit one that another thread has just opened.
int Close(int fd)
{
    return ::close(fd) < 0 ? Fail() : 0;
}

int TcpSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? Fail() : fd;
}

int SetReuseAddress(int fd)
{
    return SetOption(fd, Option::ReuseAddress, 1);
}

int Bind4(int fd, uint32_t address, uint16_t port)
{
    sockaddr_in sa = Address4(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? Fail() : 0;
}

int Listen(int fd, int backlog)
{
    return ::listen(fd, backlog) < 0 ? Fail() : 0;
}

int Accept(int fd, uint32_t* address, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int s;
    do {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both
        // flags are asked for again. The outputs are written only after success.
        s = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        return Fail();
    }
    *address = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return s;
}

// On a non-blocking socket this normally returns -EINPROGRESS while the handshake runs. The
// outcome is known once Poll reports kPollOut, and PendingError then tells success (0) from
// failure.
int Connect4(int fd, uint32_t address, uint16_t port)
{
    sockaddr_in sa = Address4(address, port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? Fail() : 0;
}

// Reading SO_ERROR also clears it, so a second call does not repeat the same error. Unlike most
// functions here, a failure of the query itself comes back as a positive errno too.
int PendingError(int fd)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) < 0) {
        return errno;
    }
    return value;
}

// May take fewer than length bytes; the caller sends the rest. MSG_NOSIGNAL turns a write to a
// closed connection into -EPIPE, where the default would be a SIGPIPE that ends the process.
long Send(int fd, const void* data, size_t length)
{
    ssize_t n;
    do {
        n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? Fail() : long(n);
}

// Returns 0 when the peer has closed its sending side, and -EAGAIN when no data is waiting.
// MSG_DONTWAIT gives that result whatever mode the descriptor is in. With peek the bytes stay
// queued for the next call.
long Receive(int fd, void* data, size_t length, bool peek)
{
    ssize_t n;
    do {
        n = ::recv(fd, data, length, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? Fail() : long(n);
}

int Shutdown(int fd, int how)
{
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd, h) < 0 ? Fail() : 0;
}

int LocalName(int fd, uint32_t* address, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        return Fail();
    }
    *address = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}

int PeerName(int fd, uint32_t* address, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        return Fail();
    }
    *address = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}

namespace
{

// Maps an option to the level and name that setsockopt and getsockopt expect. A value outside the
// enumeration gives false, which SetOption and GetOption turn into -EINVAL.
bool OptionName(Option option, int& level, int& name)
{
    switch (option) {
    case Option::ReuseAddress:
        level = SOL_SOCKET;
        name = SO_REUSEADDR;
        return true;
    case Option::KeepAlive:
        level = SOL_SOCKET;
        name = SO_KEEPALIVE;
        return true;
    case Option::ReceiveBuffer:
        level = SOL_SOCKET;
        name = SO_RCVBUF;
        return true;
    case Option::SendBuffer:
        level = SOL_SOCKET;
        name = SO_SNDBUF;
        return true;
    case Option::NoDelay:
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
        return true;
    case Option::Error:
        level = SOL_SOCKET;
        name = SO_ERROR;
        return true;
    case Option::Type:
        level = SOL_SOCKET;
        name = SO_TYPE;
        return true;
    case Option::Linger:
        level = SOL_SOCKET;
        name = SO_LINGER;
        return true;
    }
    return false;
}

} // namespace

int SetOption(int fd, Option option, int value)
{
    int level, name;
    if (!OptionName(option, level, name)) {
        return -EINVAL;
    }
    if (option == Option::Linger) {
        // One int carries both linger fields: 5 becomes {on, 5 seconds} and 0 becomes {off, 0}.
        // GetOption folds them back the same way.
        linger l{value != 0 ? 1 : 0, value};
        return ::setsockopt(fd, level, name, &l, sizeof l) < 0 ? Fail() : 0;
    }
    return ::setsockopt(fd, level, name, &value, sizeof value) < 0 ? Fail() : 0;
}

int GetOption(int fd, Option option, int* value)
{
    int level, name;
    if (!OptionName(option, level, name)) {
        return -EINVAL;
    }
    if (option == Option::Linger) {
        linger l{};
        socklen_t len = sizeof l;
        if (::getsockopt(fd, level, name, &l, &len) < 0) {
            return Fail();
        }
        *value = l.l_onoff ? l.l_linger : 0;
        return 0;
    }
    socklen_t len = sizeof *value;
    if (::getsockopt(fd, level, name, value, &len) < 0) {
        return Fail();
    }
    // These two results are numbers of the host system and must be translated for the Windows
    // side: a pending ECONNREFUSED becomes 10061, and the socket type becomes 1 for stream or 2
    // for datagram. Other options pass through unchanged.
    if (option == Option::Error) {
        *value = *value ? SocketsErrorFromErrno(*value) : 0;
    } else if (option == Option::Type) {
        *value = *value == SOCK_STREAM ? 1 : *value == SOCK_DGRAM ? 2 : *value;
    }
    return 0;
}

// Expects a positive errno, so negate a result of the functions above first. A negative number,
// like any errno not listed, ends in the default and yields 10022.
int SocketsErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
    case EPERM:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
    case ENFILE:
        return 10024;
    // EAGAIN has the same value on Linux, so this label covers both; a second label for it would
    // be a duplicate case and would not compile.
    case EWOULDBLOCK:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
    case ENOMEM:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case EPIPE:
    case ESHUTDOWN:
        return 10058;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    case ENOTEMPTY:
        return 10066;
    case EUSERS:
        return 10068;
    case EDQUOT:
        return 10069;
    case ESTALE:
        return 10070;
    case EREMOTE:
        return 10071;
    default:
        return 10022;
    }
}

// Takes a positive errno, as IsInProgress does: for a result r < 0, pass -r.
bool IsWouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

bool IsInProgress(int err)
{
    return err == EINPROGRESS || err == EALREADY;
}

// This and the getters below return positive errno values, to be compared with a negated result or
// with PendingError.
int ErrConnReset()
{
    return ECONNRESET;
}
int ErrPipe()
{
    return EPIPE;
}
int ErrNoEnt()
{
    return ENOENT;
}
int ErrConnRefused()
{
    return ECONNREFUSED;
}
int ErrAccess()
{
    return EACCES;
}
int ErrProtoType()
{
    return EPROTOTYPE;
}

uint32_t ParseIPv4(const char* text)
{
    return ::inet_addr(text);
}

// New addresses are appended to the vector, which is not cleared first, and those already in it
// are not added again.
int ResolveIPv4(const char* name, std::vector<uint32_t>& addresses, std::string& canonical)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type makes getaddrinfo list an address once; otherwise it would repeat it
    // for each socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0) {
        switch (rc) {
        case EAI_AGAIN:
            return 11002;
        case EAI_FAIL:
        case EAI_MEMORY:
        case EAI_SYSTEM:
            return 11003;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return 11004;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return 11004;
#endif
        default:
            return 11001;
        }
    }
    // The canonical name is carried by the first entry of the list only; without one, the queried
    // name stands in.
    canonical = result->ai_canonname ? result->ai_canonname : name;
    for (addrinfo* a = result; a; a = a->ai_next) {
        uint32_t address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t x : addresses) {
            seen = seen || x == address;
        }
        if (!seen) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(result);
    return addresses.empty() ? 11004 : 0;
}

// Lists interfaces that are up and have an IPv4 address. If the system query fails the result is
// empty, so callers must not assume a first element.
std::vector<uint32_t> InterfaceAddresses()
{
    std::vector<uint32_t> own, loop;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // The null test has to come first: an interface without an address has a null
            // ifa_addr.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) {
                continue;
            }
            uint32_t address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
            ((i->ifa_flags & IFF_LOOPBACK) ? loop : own).push_back(address);
        }
        ::freeifaddrs(list);
    }
    // Loopback goes last, so a caller taking the first entry gets a network address whenever there
    // is one.
    own.insert(own.end(), loop.begin(), loop.end());
    return own;
}

int ServicePort(const char* name, const char* protocol, uint16_t* port, std::string& official,
                std::vector<std::string>& aliases)
{
    servent entry{};
    servent* found = nullptr;
    // The strings of the found entry live in this buffer, so the name and aliases are copied out
    // before it is destroyed on return.
    std::vector<char> buffer(4096);
    int rc = ::getservbyname_r(name, protocol, &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
        return 11004;
    }
    *port = uint16_t(found->s_port);
    official = found->s_name ? found->s_name : name;
    for (char** a = found->s_aliases; a && *a; ++a) {
        aliases.emplace_back(*a);
    }
    return 0;
}

std::string HostName()
{
    // Zero fill plus a length one short of the array keeps a final NUL even when the host name is
    // cut off.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

uint32_t UserId()
{
    return ::geteuid();
}

int PipeDirectory(std::string& dir)
{
    return PrivateDirectory("qel-pipes", dir);
}

// Returns 0 or 5, not a negated errno. dir is set before the checks, so on failure it still names
// the rejected directory.
int PrivateDirectory(const char* kind, std::string& dir)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is accepted; a relative one would depend on the current directory. The
    // fallback carries the user id, since /tmp is shared: user 1000 gets /tmp/<kind>-1000.
    if (runtime != nullptr && runtime[0] == '/') {
        dir = std::string(runtime) + "/" + kind;
    } else {
        dir = std::string("/tmp/") + kind + "-" + std::to_string(::geteuid());
    }
    // An existing entry is not an error at this point, but it has to pass the ownership and mode
    // test below.
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        return 5;
    }
    struct stat st
    {
    };
    // lstat does not follow a symbolic link, so a link fails the directory test even if its target
    // is a directory. Any permission for group or others is refused: mode 0750 & 077 leaves 050,
    // while 0700 leaves 0.
    if (::lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return 5;
    }
    return 0;
}

size_t MaxSocketPath()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

std::string Sha256Prefix(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Sixteen bytes give 32 digits, high half first: a byte 0xA3 becomes "a3".
    for (unsigned i = 0; i < 16 && i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The lock belongs to the returned descriptor, which the caller must keep open for as long as it
// needs the lock. If another holder has it, the result is -EWOULDBLOCK at once, without waiting.
int LockExclusive(const std::string& path)
{
    // The last holder unlinks the file before it lets go, so a lock taken on a file that
    // is no longer the path's is worth nothing: open the path's current file again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return Fail();
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int err = errno;
            ::close(fd);
            return -err;
        }
        struct stat held
        {
        };
        struct stat named
        {
        };
        // Device and inode together identify a file. If this process opened inode 10, the holder
        // then unlinked it and someone created inode 11 at the path, the lock on 10 excludes
        // nobody; the numbers differ and the loop tries again.
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    // After 64 rounds of a changing file the path is reported as busy, just like a held lock.
    return -EWOULDBLOCK;
}

int Unlink(const std::string& path)
{
    return ::unlink(path.c_str()) < 0 ? Fail() : 0;
}

bool PathExists(const std::string& path)
{
    struct stat st
    {
    };
    // lstat sees the link itself, so a dangling symbolic link counts as existing. Any failure,
    // such as a directory that cannot be searched, reads as false.
    return ::lstat(path.c_str(), &st) == 0;
}

// With message set, SOCK_SEQPACKET keeps the boundaries of each write; otherwise the socket is a
// plain byte stream. The path must not exist yet, or bind fails with EADDRINUSE.
int UnixListen(const std::string& path, bool message, int backlog)
{
    sockaddr_un sa;
    if (!UnixAddress(path, sa)) {
        return -ENAMETOOLONG;
    }
    int fd = ::socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail();
    }
    // The order matters: bind creates the socket file, chmod narrows it to the owner, and only
    // listen lets clients connect, so no connection is taken under the wider mode.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::chmod(path.c_str(), 0600) < 0 ||
        ::listen(fd, backlog) < 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// message must match the listener's choice; a socket of the other type is refused with EPROTOTYPE.
// The caller owns the returned descriptor.
int UnixConnect(const std::string& path, bool message)
{
    sockaddr_un sa;
    if (!UnixAddress(path, sa)) {
        return -ENAMETOOLONG;
    }
    int fd = ::socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Fail();
    }
    // Non-blocking, so a full backlog (every instance busy) is EAGAIN instead of a hang.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

int UnixAccept(int fd)
{
    int s;
    do {
        s = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    return s < 0 ? Fail() : s;
}

// The kernel recorded these credentials when the connection was made, so they do not depend on
// anything the peer sends.
int PeerUserId(int fd, uint32_t* uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        return Fail();
    }
    *uid = cred.uid;
    return 0;
}

int ReadByteWithin(int fd, int timeoutMs)
{
    PollItem item{fd, kPollIn, 0};
    // A hang-up also ends the wait with a positive count; Receive then returns 0 and the result is
    // -1, the same as for a time-out.
    if (Poll(&item, 1, timeoutMs) <= 0) {
        return -1;
    }
    // Unsigned, so a byte 0xFF is returned as 255 and cannot be mistaken for the -1 of a failure.
    unsigned char byte;
    long n = Receive(fd, &byte, 1, false);
    return n == 1 ? byte : -1;
}

long NextMessageSize(int fd)
{
    char probe;
    ssize_t n;
    do {
        // MSG_TRUNC returns the real length of the message though only one byte is copied, and
        // MSG_PEEK leaves it queued: a waiting 300-byte message gives 300. A closed peer gives 0,
        // and no message gives -EAGAIN.
        n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? Fail() : long(n);
}

} // namespace Win32Platform::Posix
