// File-handle I/O on pipes and sockets: blocking and overlapped reads and writes, the
// overlapped record and its result, cancelling, and the client end of a named pipe.
#pragma once

#include "win32/types.h"

// An overlapped operation's record. Internal holds the operation's state (pending, or
// its error code), InternalHigh the bytes moved.
struct OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                 LPOVERLAPPED lpOverlapped);

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_APPEND_DATA = 0x00000004;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
// Ours, not Windows': a symlink in the name's last place is refused (access denied)
// rather than followed. Takes the bit of an attribute reserved for the system.
constexpr DWORD QEL_FILE_FLAG_NO_SYMLINK = 0x00010000;

constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// A pipe name ("\\server\pipe\name") opens the client end of a named pipe: this
// computer's name or "." is local; another server fails with 53, a malformed name with
// 123, a missing pipe with 2, a pipe without a free instance with 231. Any other name
// is a disk file (GENERIC_READ, GENERIC_WRITE, FILE_APPEND_DATA alone for appending;
// the five dispositions; an existing file opened by OPEN_ALWAYS or CREATE_ALWAYS
// leaves ERROR_ALREADY_EXISTS). Disk files take no overlapped I/O.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);

// With an overlapped record on a handle opened for overlapped I/O: done at once gives
// TRUE (count stored, event set); otherwise FALSE with ERROR_IO_PENDING and the I/O
// helper completes the operation into the buffer and sets the record's event.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL FlushFileBuffers(HANDLE hFile);

// FILE_TYPE_DISK for a regular file; a disk-file handle on anything else answers what
// it is. Pipes and sockets are FILE_TYPE_PIPE.
DWORD GetFileType(HANDLE hFile);
// Disk files only.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetEndOfFile(HANDLE hFile);
// Disk files only; the creation time is the last status change. Any pointer may be null.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime);

// One level; an existing one fails with ERROR_ALREADY_EXISTS. Security attributes are ignored.
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Not done and not waiting: FALSE with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// A cancelled operation completes with ERROR_OPERATION_ABORTED; both return only when
// the operations can no longer touch their buffers. CancelIo: the calling thread's
// operations on the handle; CancelIoEx: the record's (ERROR_NOT_FOUND when none is
// pending) or, without a record, all of the handle's.
BOOL CancelIo(HANDLE hFile);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
