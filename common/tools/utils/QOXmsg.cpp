/*
 * Turns Windows, socket and C library error numbers into the texts that the exception classes
 * carry. Each code-taking constructor that is defined here gets its text from one of the lookup
 * functions, puts the prefix in front if there is one, hands the result to the QOXmsg base and
 * keeps the number beside it. A lookup that finds no text formats one containing the number, so
 * the code is not lost from the message. CErrorFromW32 stands apart: it maps one number to another
 * and makes no text.
 */
#include "tools/utils/QOXmsg.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace
{

// One row of the table below. The table is searched by code from the front, so the rows need no
// sorting, but a second row with the same code would never be reached.
struct SocketText
{
    DWORD code;
    const char* text;
};

// Texts for the codes the system message table cannot format; several keep a
// trailing blank.
constexpr SocketText kSocketTexts[] = {
    {10013, "Permission denied. "},
    {10048, "Address already in use. "},
    {10049, "Cannot assign requested address. "},
    {10047, "Address family not supported by protocol family. "},
    {10037, "Operation already in progress. "},
    {10053, "Software caused connection abort. "},
    {10061, "Connection refused. "},
    {10054, "Connection reset by peer. "},
    {10039, "Destination address required. "},
    {10014, "Bad address. "},
    {10064, "Host is down."},
    {10065, "No route to host. "},
    {10036, "Operation now in progress. "},
    {10004, "Interrupted function call. "},
    {10022, "Invalid argument. "},
    {10056, "Socket is already connected. "},
    {10024, "Too many open files. "},
    {10040, "Message too long. "},
    {10050, "Network is down. "},
    {10052, "Network dropped connection on reset. "},
    {10051, "Network is unreachable. "},
    {10055, "No buffer space available."},
    {10042, "Bad protocol option. "},
    {10057, "Socket is not connected. "},
    {10038, "Socket operation on non-socket."},
    {10045, "Operation not supported. "},
    {10046, "Protocol family not supported. "},
    {10067, "Too many processes."},
    {10043, "Protocol not supported. "},
    {10041, "Protocol wrong type for socket. "},
    {10058, "Cannot send after socket shutdown. "},
    {10044, "Socket type not supported. "},
    {10060, "Connection timed out."},
    {10035, "Resource temporarily unavailable. "},
    {11001, "Host not found."},
    {6, "Specified event object handle is invalid."},
    {87, "One or more parameters are invalid."},
    {997, "Overlapped operations will complete later."},
    {996, "Overlapped I/O event object not in signaled state."},
    {8, "Insufficient memory available."},
    {10093, "Successful WSAStartup not yet performed."},
    {11004, "Valid name, no data record of requested type."},
    {11003, "This is a non-recoverable error."},
    {10107, "System call failure."},
    {10091, "Network subsystem is unavailable. "},
    {11002, "Non-authoritative host not found."},
    {10092, "WINSOCK.DLL version out of range."},
    {10101, "Graceful shutdown in progress."},
    {995, "Overlapped operation aborted."},
};

// Returns a string literal that nobody frees, or null when no row matches; Win32ErrorText takes
// null as the sign to format the bare number.
const char* SocketErrorText(DWORD code)
{
    for (const SocketText& row : kSocketTexts) {
        if (row.code == code) {
            return row.text;
        }
    }
    return nullptr;
}

QOString WithPrefix(const QOString& prefix, const QOString& text)
{
    // The copy shares the prefix's characters until the first append gives it its own, so the
    // caller's string stays unchanged.
    QOString result(prefix);
    result += ": ";
    result += text;
    return result;
}

} // namespace

QOXmsg::~QOXmsg() = default;
QOShutdown::~QOShutdown() = default;

W32Xmsg::W32Xmsg(DWORD code) : QOXmsg(W32ErrorText(code)), code_(code)
{
}

W32Xmsg::W32Xmsg(const QOString& prefix, DWORD code) : QOXmsg(WithPrefix(prefix, W32ErrorText(code))), code_(code)
{
}

W32Xmsg::~W32Xmsg() = default;

CERRORXmsg::CERRORXmsg(int32_t number) : QOXmsg(CErrorText(number)), number_(number)
{
}

CERRORXmsg::~CERRORXmsg() = default;

namespace Win32
{

// The argument is evaluated before any base or member is built.
Exception::Exception() : Exception(GetLastError())
{
}

Exception::Exception(DWORD code) : QOXmsg(Win32ErrorText(code)), code_(code)
{
}

// A null prefix becomes the empty string, so the text then starts with ": ".
Exception::Exception(const char* prefix, DWORD code)
    : QOXmsg(WithPrefix(QOString(prefix), Win32ErrorText(code))), code_(code)
{
}

Exception::~Exception() = default;

} // namespace Win32

void ThrowNullPointer()
{
    throw QOXmsg(QOString("Null pointer"
                          "tools/utils/acquire2"));
}

QOString W32ErrorText(DWORD code)
{
    // Callers reset the last error before building the exception; a failed look-up
    // leaves it so.
    const DWORD lastError = GetLastError();
    // Must start as null: if the call fails, the owner below then has nothing to free.
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores its
    // address through this argument, hence the cast of a pointer to a pointer and the size of 0.
    // Inserts are ignored because no arguments are passed for them.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_QEL_NAMED |
                                            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                        nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // Takes ownership before the length is looked at, so the block goes back through LocalFree
    // even if building the QOString throws.
    const std::unique_ptr<char, HANDLE (*)(HANDLE)> owned(text, LocalFree);
    if (length > 0) {
        return QOString(text, length);
    }
    SetLastError(lastError);
    // Large enough: 28 characters of fixed text, at most 10 digits and the NUL make 39 bytes.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "WIN32 error code not found: %u", static_cast<unsigned>(code));
    return QOString(buffer);
}

QOString CErrorText(int32_t number)
{
    char buffer[256];
    // The text is written to the local buffer, so threads do not share it. A nonzero result sends
    // control to the numeric fallback, which overwrites the buffer.
    if (strerror_s(buffer, sizeof buffer, number) == 0) {
        return QOString(buffer);
    }
    std::snprintf(buffer, sizeof buffer, "C error code not found: %d", static_cast<int>(number));
    return QOString(buffer);
}

int32_t CErrorFromW32(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
        return ENOSPC;
    // Code 0 ends up here too and gives EINVAL, so call this only after a failure.
    default:
        return EINVAL;
    }
}

QOString Win32ErrorText(DWORD code)
{
    char buffer[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  sizeof buffer, nullptr);
    // The length excludes the NUL. A message too long for the buffer makes the call fail with 0,
    // and the code then goes on to the sockets table.
    if (length > 0 && length < sizeof buffer) {
        return QOString(buffer, length);
    }
    // Reached only without a system message: 10061 then gives "WSA: Connection refused. ", while a
    // code in neither place, such as 12345, gives "Unknown Error Code: 12345". Rows with general
    // codes such as 6 or 87 get the same "WSA: " prefix.
    if (const char* text = SocketErrorText(code)) {
        QOString result("WSA: ");
        result += text;
        return result;
    }
    std::snprintf(buffer, sizeof buffer, "Unknown Error Code: %u", static_cast<unsigned>(code));
    return QOString(buffer);
}
