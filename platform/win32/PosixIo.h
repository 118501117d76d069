// The POSIX half of the I/O stand-in. Windows and POSIX declare the same socket names
// (socket, recv, fd_set, sockaddr_in), so the files that implement the Windows calls
// never include POSIX headers and reach the system only through these functions.
// Results are >= 0 on success and the negated errno on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Win32Platform::Posix
{

// poll() flags, translated in the implementation.
constexpr short kPollIn = 1;
constexpr short kPollOut = 2;
constexpr short kPollErr = 4;
constexpr short kPollHup = 8;
constexpr short kPollPri = 16;

struct PollItem
{
    int fd;
    short events;
    short revents;
};

// timeoutMs < 0 waits without limit. EINTR is retried.
int Poll(PollItem* items, size_t count, int timeoutMs);

int MakeEventFd();
void SignalEventFd(int fd);
void DrainEventFd(int fd);

int Close(int fd);

// IPv4 TCP; non-blocking and close-on-exec.
int TcpSocket();
int SetReuseAddress(int fd);
// Addresses and ports in network byte order.
int Bind4(int fd, uint32_t address, uint16_t port);
int Listen(int fd, int backlog);
// The new descriptor (non-blocking, close-on-exec) with the peer's address.
int Accept(int fd, uint32_t* address, uint16_t* port);
int Connect4(int fd, uint32_t address, uint16_t port);
// The pending error of a socket (SO_ERROR) as a positive errno, 0 for none.
int PendingError(int fd);
long Send(int fd, const void* data, size_t length);
long Receive(int fd, void* data, size_t length, bool peek);
// how: 0 receive, 1 send, 2 both.
int Shutdown(int fd, int how);
int LocalName(int fd, uint32_t* address, uint16_t* port);
int PeerName(int fd, uint32_t* address, uint16_t* port);

// Options by the Windows-side meaning; value is an int.
enum class Option
{
    ReuseAddress,
    KeepAlive,
    ReceiveBuffer,
    SendBuffer,
    NoDelay,
    Error,
    Type,
    Linger
};
int SetOption(int fd, Option option, int value);
int GetOption(int fd, Option option, int* value);

// The Windows-sockets code of an errno value.
int SocketsErrorFromErrno(int err);
bool IsWouldBlock(int err);
bool IsInProgress(int err);
// errno values the Windows side needs by name.
int ErrConnReset();
int ErrPipe();
int ErrNoEnt();
int ErrConnRefused();
int ErrAccess();
int ErrProtoType();

// inet_addr: 0xFFFFFFFF for a text that is not an address.
uint32_t ParseIPv4(const char* text);
// IPv4 addresses of a name; 0 or a Windows-sockets resolver code (11001-11004).
int ResolveIPv4(const char* name, std::vector<uint32_t>& addresses, std::string& canonical);
// The IPv4 addresses of this host's interfaces, loopback last.
std::vector<uint32_t> InterfaceAddresses();
// 0 with the port (network order) and the official name; else a sockets code.
int ServicePort(const char* name, const char* protocol, uint16_t* port, std::string& official,
                std::vector<std::string>& aliases);

// --- Unix-domain sockets for named pipes ---
uint32_t UserId();
std::string HostName();
// The pipe directory, made 0700 when missing; 0, or 5 when it is unsafe to use.
int PipeDirectory(std::string& dir);
// "<runtime dir>/<kind>" (or /tmp/<kind>-<uid>), made private to the user; 0 or 5.
int PrivateDirectory(const char* kind, std::string& dir);
size_t MaxSocketPath();
// First 32 hex digits of SHA-256 of text.
std::string Sha256Prefix(const std::string& text);
// Exclusive non-blocking lock of a file made 0600; the descriptor or -errno. Its holder
// unlinks the file before letting the lock go.
int LockExclusive(const std::string& path);
int Unlink(const std::string& path);
bool PathExists(const std::string& path);
// Listening socket bound to path (mode 0600), non-blocking.
int UnixListen(const std::string& path, bool message, int backlog);
// Connected client socket (blocking connect, then non-blocking), or -errno.
int UnixConnect(const std::string& path, bool message);
int UnixAccept(int fd);
int PeerUserId(int fd, uint32_t* uid);
// One byte read within timeoutMs: the byte, -1 on end, time-out or error.
int ReadByteWithin(int fd, int timeoutMs);
// Bytes of the next message (SOCK_SEQPACKET) without taking it, or -errno.
long NextMessageSize(int fd);

} // namespace Win32Platform::Posix
