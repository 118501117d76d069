// Disk files: one descriptor per handle, blocking reads and writes at the file's
// position (no overlapped I/O on them).
#include "DiskFile.h"

#include "IoCore.h"
#include "KernelObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Win32Platform
{

namespace
{

// Owns the descriptor and closes it in the destructor, so a call that holds a reference from
// AcquireFile can go on using fd while another thread closes the handle.
class DiskFileObject : public KernelObject
{
public:
    explicit DiskFileObject(int fd) : KernelObject(ObjectKind::Other), fd(fd) {}
    ~DiskFileObject() override { ::close(fd); }
    bool IsSignalledFor(const ThreadRecord*) const override { return false; }
    bool Take(ThreadRecord*) override { return false; }

    const int fd;
};

// A counted reference to the disk file of a handle, or nullptr.
DiskFileObject* AcquireFile(HANDLE handle)
{
    // The lookup and the AddRef share one hold of the lock; between two separate ones, CloseHandle
    // could drop the last reference.
    std::lock_guard<std::mutex> lk(TheCore().lock);
    auto* object = dynamic_cast<DiskFileObject*>(LookupLocked(handle, nullptr));
    if (object != nullptr) {
        object->AddRef();
    }
    return object;
}

DWORD FileError(int err)
{
    // A refused symlink (ELOOP, or EMLINK on some systems) is denied access, as Windows
    // denies a name it will not open.
    return err == ELOOP || err == EMLINK ? ERROR_ACCESS_DENIED : ErrorFromErrno(err);
}

} // namespace

HANDLE OpenDiskFile(LPCSTR name, DWORD access, DWORD disposition, DWORD flags)
{
    int mode = O_CLOEXEC;
    const bool reads = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    const bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) != 0;
    // GENERIC_READ with GENERIC_WRITE gives O_RDWR, and access 0 falls through to O_RDONLY.
    mode |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // Append access without write access sends each write to the end of the file, wherever the
    // position is. With GENERIC_WRITE present, writes go to the position instead.
    if ((access & (GENERIC_WRITE | GENERIC_ALL)) == 0 && (access & FILE_APPEND_DATA) != 0) {
        mode |= O_APPEND;
    }
    switch (disposition) {
    case CREATE_NEW:
        // O_EXCL makes the existence check and the creation one atomic step, so of two racing
        // callers one fails with EEXIST.
        mode |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        mode |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        mode |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        // Without O_CREAT a missing file fails with ENOENT rather than being created.
        mode |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & QEL_FILE_FLAG_NO_SYMLINK) != 0) {
        // Refuses a symlink in the last path component; open then fails with ELOOP, which
        // FileError turns into ERROR_ACCESS_DENIED.
        mode |= O_NOFOLLOW;
    }
    bool existed = false;
    // Has to be asked before the open, which may create the file itself.
    if (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) {
        struct stat info;
        existed = ::lstat(name, &info) == 0;
    }
    int fd;
    do {
        fd = ::open(name, mode, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // EEXIST is taken out here because ErrorFromErrno would report it as ERROR_ALREADY_EXISTS.
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : FileError(errno));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h;
    {
        std::lock_guard<std::mutex> lk(TheCore().lock);
        h = AddHandleLocked(new DiskFileObject(fd));
    }
    if (h == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Windows reports an existing file opened by these dispositions this way.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// The return value says whether the handle was a disk file, not whether the transfer worked: a
// failed read or write returns true with result set to FALSE. On false nothing has been stored, so
// the caller can try the handle as another kind.
bool TransferDiskFile(HANDLE handle, bool write, void* buffer, DWORD length, LPDWORD moved, LPOVERLAPPED overlapped,
                      BOOL& result)
{
    DiskFileObject* file = AcquireFile(handle);
    if (file == nullptr) {
        return false;
    }
    if (overlapped != nullptr) {
        file->Release();
        SetLastError(ERROR_INVALID_PARAMETER);
        result = FALSE;
        return true;
    }
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    // A write repeats until all bytes are out: if 4 of 10 are accepted, the next round offers the
    // remaining 6 from buffer + 4. A read stops after the first successful call, so it can return
    // fewer bytes than asked for.
    while (done < length) {
        char* at = static_cast<char*>(buffer) + done;
        const ssize_t n = write ? ::write(file->fd, at, length - done) : ::read(file->fd, at, length - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = FileError(errno);
            break;
        }
        // For a read this is the end of the file: the call succeeds with 0 bytes moved.
        if (n == 0) {
            break;
        }
        done += static_cast<DWORD>(n);
        if (!write) {
            break;
        }
    }
    file->Release();
    // Stored on failure too, so a write that breaks off after 4 bytes reports 4 along with the
    // error.
    if (moved != nullptr) {
        *moved = done;
    }
    SetLastError(error);
    result = error == ERROR_SUCCESS ? TRUE : FALSE;
    return true;
}

} // namespace Win32Platform

using namespace Win32Platform;

DWORD GetFileType(HANDLE hFile)
{
    DiskFileObject* file = AcquireFile(hFile);
    if (file == nullptr) {
        // Pipes and sockets are the stand-in's other I/O objects.
        const bool io = [&] {
            std::lock_guard<std::mutex> lk(TheCore().lock);
            return dynamic_cast<IoObject*>(LookupLocked(hFile, nullptr)) != nullptr;
        }();
        // The last error tells a handle that is no I/O object from a file whose type is unknown;
        // both return FILE_TYPE_UNKNOWN.
        SetLastError(io ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
        return io ? FILE_TYPE_PIPE : FILE_TYPE_UNKNOWN;
    }
    struct stat info;
    DWORD type = FILE_TYPE_UNKNOWN;
    if (::fstat(file->fd, &info) == 0) {
        type = S_ISREG(info.st_mode)                              ? FILE_TYPE_DISK
               : S_ISCHR(info.st_mode)                            ? FILE_TYPE_CHAR
               : S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ? FILE_TYPE_PIPE
                                                                  : FILE_TYPE_UNKNOWN;
    }
    file->Release();
    SetLastError(ERROR_SUCCESS);
    return type;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    DiskFileObject* file = AcquireFile(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the 32-bit distance is sign-extended, so -1 moves back one byte.
    int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr) {
        // With a high part the low half counts as unsigned and the sign comes from the high half:
        // high 1, low 0 is 4294967296, while high -1, low -1 is -1.
        distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                        static_cast<uint32_t>(lDistanceToMove));
    }
    const int whence = dwMoveMethod == FILE_CURRENT ? SEEK_CUR : dwMoveMethod == FILE_END ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(file->fd, static_cast<off_t>(distance), whence);
    // Saved before Release, which may close the descriptor and overwrite errno.
    const int err = errno;
    file->Release();
    if (at < 0) {
        SetLastError(err == EINVAL ? ERROR_NEGATIVE_SEEK : FileError(err));
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
    }
    // A valid position can have a low half equal to INVALID_SET_FILE_POINTER; the cleared last
    // error is how a caller tells it from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(at) & 0xFFFFFFFFu);
}

namespace
{

// Shifts the Unix epoch to 1601 and converts to ticks: 0 s and 250 ns give 116444736000000000 + 2,
// the remaining 50 ns being dropped. A time before 1970 also works, since the unsigned sum wraps
// back: -1 s becomes 11644473599 s.
FILETIME FileTimeOf(const struct timespec& t)
{
    // 100-ns intervals since 1601.
    const uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + 11644473600ULL) * 10000000ULL +
                           static_cast<uint64_t>(t.tv_nsec) / 100;
    FILETIME out;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return out;
}

} // namespace

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime)
{
    DiskFileObject* file = AcquireFile(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat info;
    const int result = ::fstat(file->fd, &info);
    const int err = errno;
    file->Release();
    if (result != 0) {
        SetLastError(FileError(err));
        return FALSE;
    }
    if (lpCreationTime != nullptr) {
        *lpCreationTime = FileTimeOf(info.st_ctim);
    }
    if (lpLastAccessTime != nullptr) {
        *lpLastAccessTime = FileTimeOf(info.st_atim);
    }
    if (lpLastWriteTime != nullptr) {
        *lpLastWriteTime = FileTimeOf(info.st_mtim);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Makes the current position the file's length. With the position at 100, a file of 40 bytes grows
// to 100 with zeros and one of 200 is cut to 100.
BOOL SetEndOfFile(HANDLE hFile)
{
    DiskFileObject* file = AcquireFile(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    // When lseek fails, ftruncate is skipped, so errno still holds the lseek error.
    const int result = at < 0 ? -1 : ::ftruncate(file->fd, at);
    const int err = errno;
    file->Release();
    if (result != 0) {
        SetLastError(FileError(err));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    if (lpPathName == nullptr || *lpPathName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::mkdir(lpPathName, 0777) != 0) {
        // A missing parent is a missing path, as Windows reports it.
        const int err = errno;
        SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND : FileError(err));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
