// Last error, system message texts and the C library's error texts.
#include "win32/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// One value per thread, so a failure on one thread cannot overwrite the code another is about to
// read.
thread_local DWORD t_lastError = ERROR_SUCCESS;

constexpr DWORD kFacilityWin32Mask = 0xFFFF0000u;
constexpr DWORD kFacilityWin32Prefix = 0x80070000u;

// The sockets codes have no system message here: callers fall back to their own texts.
bool IsSocketsCode(DWORD code)
{
    return code >= 10000 && code <= 11999;
}

// The shortened code serves just the sockets test; the table is asked with the full id. For
// example 0x80072733 has the low half 10035, a sockets code, and so gets no message.
const char* SystemMessage(DWORD id)
{
    DWORD code = id;
    if ((id & kFacilityWin32Mask) == kFacilityWin32Prefix) {
        code = id & 0xFFFFu;
    }
    if (IsSocketsCode(code)) {
        return nullptr;
    }
    const Win32Platform::ErrorInfo* row = Win32Platform::FindError(id);
    return row != nullptr ? row->message : nullptr;
}

// The row of the code itself: a facility-WIN32 result is not taken for its code, and the
// sockets codes answer too.
bool NamedMessage(DWORD id, std::string& text)
{
    const Win32Platform::ErrorInfo* row = Win32Platform::FindError(id);
    // FindError can answer with a row whose code differs from the id it was given; such a row is
    // refused here.
    if (row == nullptr || row->code != id) {
        return false;
    }
    text.assign(row->name).append("--").append(row->message);
    return true;
}

} // namespace

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments)
{
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
        lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Declared outside the branch because message may point into it until the final copy.
    std::string named;
    const char* message = nullptr;
    if ((dwFlags & FORMAT_MESSAGE_QEL_NAMED) != 0) {
        message = NamedMessage(dwMessageId, named) ? named.c_str() : nullptr;
    } else {
        message = SystemMessage(dwMessageId);
    }
    if (message == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const size_t length = std::strlen(message);
    char* target = lpBuffer;
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // With an allocated buffer nSize is a minimum: a text of 10 characters takes 11 bytes for
        // nSize 0 and 64 for nSize 64. The caller frees it with LocalFree, which matches the
        // malloc here.
        const size_t bytes = length + 1 > nSize ? length + 1 : nSize;
        target = static_cast<char*>(std::malloc(bytes));
        if (target == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<char**>(lpBuffer) = target;
    } else if (nSize < length + 1) {
        // A text that does not fit is not cut short: 10 characters need nSize 11, and with less
        // the caller gets an empty string, provided there is room for the terminator.
        if (nSize > 0) {
            lpBuffer[0] = '\0';
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target, message, length + 1);
    // The length leaves out the terminator that was copied.
    return static_cast<DWORD>(length);
}

HANDLE LocalFree(HANDLE hMem)
{
    std::free(hMem);
    return nullptr;
}

errno_t strerror_s(char* buffer, size_t size, int errnum)
{
    if (buffer == nullptr || size == 0) {
        return EINVAL;
    }
    // glibc names every errno it knows; anything else is unknown rather than
    // "Unknown error N".
    if (errnum != 0 && strerrorname_np(errnum) == nullptr) {
        buffer[0] = '\0';
        return EINVAL;
    }
    char scratch[256];
    // The GNU strerror_r may return a static string and leave scratch untouched, so the returned
    // pointer is the one to read.
    const char* text = strerror_r(errnum, scratch, sizeof scratch);
    const size_t length = std::strlen(text);
    // Here a long text is cut and still counts as success: 20 characters into a buffer of 8 copy
    // 7, with the terminator in the last byte.
    const size_t copied = length < size ? length : size - 1;
    std::memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return 0;
}

namespace Win32Platform
{

DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    // An errno without a case of its own ends up as ERROR_INVALID_PARAMETER too.
    case EINVAL:
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

} // namespace Win32Platform
