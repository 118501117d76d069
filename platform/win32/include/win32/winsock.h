// Windows sockets (IPv4 TCP) with the Windows error codes. A SOCKET is a handle of the
// same table as the kernel objects: CloseHandle and closesocket both close it.
// Sockets never raise SIGPIPE, listeners may bind ports in TIME_WAIT, and a blocking
// send takes the whole buffer.
#pragma once

#include "win32/error.h"
#include "win32/fileio.h"
#include "win32/types.h"

// The C library declares its own fd_set, select and timeval with every standard header
// (glibc's <stdlib.h> pulls them in). timeval has the Windows layout here and is shared;
// the Windows fd_set, its macros and select take their own names below.
#include <sys/select.h>
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define fd_set Win32Sockets_fd_set
#define select Win32Sockets_select

using u_char = unsigned char;
using u_short = unsigned short;
using u_int = unsigned int;
using u_long = unsigned long;
using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int PF_INET = AF_INET;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;

constexpr ULONG INADDR_ANY = 0x00000000u;
constexpr ULONG INADDR_LOOPBACK = 0x7F000001u;
constexpr ULONG INADDR_NONE = 0xFFFFFFFFu;

constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int TCP_NODELAY = 0x0001;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr int MSG_PEEK = 0x2;
constexpr int SOMAXCONN = 0x7FFFFFFF;
constexpr long FIONBIO = 0x8004667E;
constexpr long FIONREAD = 0x4004667F;

constexpr DWORD WSA_IO_PENDING = ERROR_IO_PENDING;
constexpr DWORD WSA_IO_INCOMPLETE = ERROR_IO_INCOMPLETE;
constexpr DWORD WSA_OPERATION_ABORTED = ERROR_OPERATION_ABORTED;
constexpr DWORD WSA_INVALID_HANDLE = ERROR_INVALID_HANDLE;

constexpr WORD MAKEWORD(BYTE low, BYTE high)
{
    return WORD(low | (WORD(high) << 8));
}

struct in_addr
{
    ULONG s_addr;
};
using IN_ADDR = in_addr;

struct sockaddr
{
    u_short sa_family;
    char sa_data[14];
};
using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;

struct sockaddr_in
{
    short sin_family;
    u_short sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
using SOCKADDR_IN = sockaddr_in;
using PSOCKADDR_IN = sockaddr_in*;
using LPSOCKADDR_IN = sockaddr_in*;

struct hostent
{
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};
using HOSTENT = hostent;
using LPHOSTENT = hostent*;

struct servent
{
    char* s_name;
    char** s_aliases;
    short s_port;
    char* s_proto;
};
using SERVENT = servent;
using LPSERVENT = servent*;

struct linger
{
    u_short l_onoff;
    u_short l_linger;
};

#define FD_SETSIZE 64u
struct fd_set
{
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
};

inline void Win32Sockets_FdClear(SOCKET s, fd_set* set)
{
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            for (u_int j = i + 1; j < set->fd_count; ++j) {
                set->fd_array[j - 1] = set->fd_array[j];
            }
            --set->fd_count;
            return;
        }
    }
}
inline void Win32Sockets_FdSet(SOCKET s, fd_set* set)
{
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            return;
        }
    }
    if (set->fd_count < FD_SETSIZE) {
        set->fd_array[set->fd_count++] = s;
    }
}
inline int Win32Sockets_FdIsSet(SOCKET s, const fd_set* set)
{
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            return 1;
        }
    }
    return 0;
}
#define FD_ZERO(set) (static_cast<fd_set*>(set)->fd_count = 0)
#define FD_SET(s, set) Win32Sockets_FdSet((s), (set))
#define FD_CLR(s, set) Win32Sockets_FdClear((s), (set))
#define FD_ISSET(s, set) Win32Sockets_FdIsSet((s), (set))

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA
{
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

struct WSABUF
{
    ULONG len;
    CHAR* buf;
};
using LPWSABUF = WSABUF*;
using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped,
                                                    DWORD dwFlags);

// Counted: every socket call while the count is 0 fails with WSANOTINITIALISED.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
// The calling thread's last error, the same value GetLastError reads.
int WSAGetLastError();
void WSASetLastError(int iError);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// Readiness in real time; nfds is ignored, as on Windows.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

// One buffer per call. Overlapped: 0 when done at once (count stored, event set),
// else SOCKET_ERROR with WSA_IO_PENDING. A receive that meets the peer's close gives 0
// bytes and no error.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, BOOL fWait,
                            LPDWORD lpdwFlags);

ULONG inet_addr(const char* cp);
// The result lives until the thread's next call.
char* inet_ntoa(in_addr in);
// IPv4 only. This computer's own name (as GetComputerNameA gives it, any case) always
// resolves: to the host's addresses, else 127.0.0.1. The result lives until the
// thread's next call.
hostent* gethostbyname(const char* name);
servent* getservbyname(const char* name, const char* proto);
int gethostname(char* name, int namelen);

constexpr u_short htons(u_short v)
{
    return u_short((v >> 8) | (v << 8));
}
constexpr u_short ntohs(u_short v)
{
    return htons(v);
}
constexpr ULONG htonl(ULONG v)
{
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
constexpr ULONG ntohl(ULONG v)
{
    return htonl(v);
}
