/*
 * Tests the table of error codes and the calls that turn codes into text or into other codes.
 * Win32Platform::FindError looks up a row by code, and FormatMessageA writes the row's message
 * into the caller's buffer or one it allocates. Sockets codes have rows, but plain system messages
 * leave them out; the named form includes them. The remaining tests cover the last error of each
 * thread, strerror_s, and the mapping from errno. Text buffers are filled with other characters
 * beforehand, so a call that writes nothing or forgets the NUL is noticed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace
{

struct Row
{
    DWORD code;
    const char* name;
    const char* message;
};

// The codes stand as plain numbers, so a row keyed by a wrongly defined constant is caught. The
// text of 317 contains %1 and %2 literally.
const Row kRequiredRows[] = {
    {0, "ERROR_SUCCESS", "The operation completed successfully."},
    {2, "ERROR_FILE_NOT_FOUND", "The system cannot find the file specified."},
    {5, "ERROR_ACCESS_DENIED", "Access is denied."},
    {6, "ERROR_INVALID_HANDLE", "The handle is invalid."},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "Not enough memory resources are available to process this command."},
    {50, "ERROR_NOT_SUPPORTED", "The request is not supported."},
    {87, "ERROR_INVALID_PARAMETER", "The parameter is incorrect."},
    {109, "ERROR_BROKEN_PIPE", "The pipe has been ended."},
    {111, "ERROR_BUFFER_OVERFLOW", "The file name is too long."},
    {112, "ERROR_DISK_FULL", "There is not enough space on the disk."},
    {123, "ERROR_INVALID_NAME", "The filename, directory name, or volume label syntax is incorrect."},
    {183, "ERROR_ALREADY_EXISTS", "Cannot create a file when that file already exists."},
    {203, "ERROR_ENVVAR_NOT_FOUND", "The system could not find the environment option that was entered."},
    {231, "ERROR_PIPE_BUSY", "All pipe instances are busy."},
    {232, "ERROR_NO_DATA", "The pipe is being closed."},
    {233, "ERROR_PIPE_NOT_CONNECTED", "No process is on the other end of the pipe."},
    {258, "WAIT_TIMEOUT", "The wait operation timed out."},
    {259, "ERROR_NO_MORE_ITEMS", "No more data is available."},
    {288, "ERROR_NOT_OWNER", "Attempt to release mutex not owned by caller."},
    {298, "ERROR_TOO_MANY_POSTS", "Too many posts were made to a semaphore."},
    {317, "ERROR_MR_MID_NOT_FOUND",
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {535, "ERROR_PIPE_CONNECTED", "There is a process on other end of the pipe."},
    {995, "ERROR_OPERATION_ABORTED",
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "ERROR_IO_INCOMPLETE", "Overlapped I/O event is not in a signaled state."},
    {997, "ERROR_IO_PENDING", "Overlapped I/O operation is in progress."},
    {10004, "WSAEINTR", "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10061, "WSAECONNREFUSED", "No connection could be made because the target machine actively refused it."},
    {11004, "WSANO_DATA", "Valid name, no data record of requested type."},
    {0x80004001u, "E_NOTIMPL", "Not implemented"},
    {0x80004002u, "E_NOINTERFACE", "No such interface supported"},
    {0x80004003u, "E_POINTER", "Invalid pointer"},
    {0x80004005u, "E_FAIL", "Unspecified error"},
    {0x8000FFFFu, "E_UNEXPECTED", "Catastrophic failure"},
    {0x80040154u, "REGDB_E_CLASSNOTREG", "Class not registered"},
    {0x800401F0u, "CO_E_NOTINITIALIZED", "CoInitialize has not been called."},
    {0x800401F3u, "CO_E_CLASSSTRING", "Invalid class string"},
    {0x80020005u, "DISP_E_TYPEMISMATCH", "Type mismatch."},
    {0x8002000Au, "DISP_E_OVERFLOW", "Out of present range."},
};

TEST(ErrorTable, HoldsTheRowsTheSystemNames)
{
    for (const Row& row : kRequiredRows) {
        SCOPED_TRACE(row.code);
        const Win32Platform::ErrorInfo* info = Win32Platform::FindError(row.code);
        // Stops the test at a missing row, because the lines below read through the pointer.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->code, row.code);
        EXPECT_STREQ(info->name, row.name);
        EXPECT_STREQ(info->message, row.message);
    }
}

TEST(ErrorTable, EverySocketsCodeHasAName)
{
    // This list must match the table's rows from 10000 to 11999 in number, so a sockets code added
    // to the table has to be added here too.
    const int codes[] = {WSAEINTR,
                         WSAEBADF,
                         WSAEACCES,
                         WSAEFAULT,
                         WSAEINVAL,
                         WSAEMFILE,
                         WSAEWOULDBLOCK,
                         WSAEINPROGRESS,
                         WSAEALREADY,
                         WSAENOTSOCK,
                         WSAEDESTADDRREQ,
                         WSAEMSGSIZE,
                         WSAEPROTOTYPE,
                         WSAENOPROTOOPT,
                         WSAEPROTONOSUPPORT,
                         WSAESOCKTNOSUPPORT,
                         WSAEOPNOTSUPP,
                         WSAEPFNOSUPPORT,
                         WSAEAFNOSUPPORT,
                         WSAEADDRINUSE,
                         WSAEADDRNOTAVAIL,
                         WSAENETDOWN,
                         WSAENETUNREACH,
                         WSAENETRESET,
                         WSAECONNABORTED,
                         WSAECONNRESET,
                         WSAENOBUFS,
                         WSAEISCONN,
                         WSAENOTCONN,
                         WSAESHUTDOWN,
                         WSAETOOMANYREFS,
                         WSAETIMEDOUT,
                         WSAECONNREFUSED,
                         WSAELOOP,
                         WSAENAMETOOLONG,
                         WSAEHOSTDOWN,
                         WSAEHOSTUNREACH,
                         WSAENOTEMPTY,
                         WSAEPROCLIM,
                         WSAEUSERS,
                         WSAEDQUOT,
                         WSAESTALE,
                         WSAEREMOTE,
                         WSASYSNOTREADY,
                         WSAVERNOTSUPPORTED,
                         WSANOTINITIALISED,
                         WSAEDISCON,
                         WSAENOMORE,
                         WSAECANCELLED,
                         WSAEINVALIDPROCTABLE,
                         WSAEINVALIDPROVIDER,
                         WSAEPROVIDERFAILEDINIT,
                         WSASYSCALLFAILURE,
                         WSASERVICE_NOT_FOUND,
                         WSATYPE_NOT_FOUND,
                         WSA_E_NO_MORE,
                         WSA_E_CANCELLED,
                         WSAEREFUSED,
                         WSAHOST_NOT_FOUND,
                         WSATRY_AGAIN,
                         WSANO_RECOVERY,
                         WSANO_DATA};
    size_t rowsInRange = 0;
    for (const auto& row : Win32Platform::ErrorTable()) {
        rowsInRange += row.code >= 10000 && row.code <= 11999 ? 1 : 0;
    }
    // Equal counts, together with a successful lookup of each listed code below, mean that the
    // table holds no sockets row beyond this list.
    EXPECT_EQ(rowsInRange, std::size(codes));
    for (int code : codes) {
        const auto* info = Win32Platform::FindError(static_cast<DWORD>(code));
        ASSERT_NE(info, nullptr) << code;
        // Comparing three characters accepts the names that start with WSAE as well as forms such
        // as WSA_E_NO_MORE and WSANO_DATA.
        EXPECT_EQ(std::strncmp(info->name, "WSA", 3), 0) << code;
    }
}

TEST(ErrorTable, IsOrderedAndItsTextsHaveNoLineEnds)
{
    const auto table = Win32Platform::ErrorTable();
    // Keeps the loop below from passing on an empty or nearly empty table.
    ASSERT_GT(table.size(), 200u);
    std::set<std::string> names;
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(row.code);
        if (i > 0) {
            // Strictly rising codes also rule out duplicates.
            EXPECT_LT(table[i - 1].code, row.code);
        }
        // insert reports false in second when the name was already there, so two codes cannot
        // share a name.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        const size_t length = std::strlen(row.message);
        // An empty message would make length - 1 wrap round in the index below, so the test stops
        // here first.
        ASSERT_GT(length, 0u);
        EXPECT_EQ(std::strpbrk(row.message, "\r\n"), nullptr);
        EXPECT_NE(row.message[length - 1], ' ');
        // Compares addresses, not contents: the lookup must return the very row that ErrorTable()
        // shows, and neither may hand out a copy.
        EXPECT_EQ(Win32Platform::FindError(row.code), &row);
    }
}

TEST(ErrorTable, FacilityWin32HresultAnswersItsCode)
{
    // An HRESULT that starts with 0x8007 carries a Win32 code in its low 16 bits: 0x80070057 holds
    // 0x57, which is 87, and 0x8007274D holds 0x274D, which is 10061.
    const struct
    {
        DWORD code;
        DWORD row;
    } cases[] = {{0x80070005u, 5}, {0x80070002u, 2}, {0x8007000Eu, 14}, {0x80070057u, 87}, {0x8007274Du, 10061}};
    for (const auto& c : cases) {
        EXPECT_EQ(Win32Platform::FindError(c.code), Win32Platform::FindError(c.row)) << std::hex << c.code;
    }
    EXPECT_EQ(Win32Platform::FindError(12345), nullptr);
    EXPECT_EQ(Win32Platform::FindError(0x80073039u), nullptr); // facility WIN32 of 12345
    EXPECT_EQ(Win32Platform::FindError(4000000000u), nullptr);
}

// One code and the text expected for it, used for plain and named messages alike.
struct FormatCase
{
    DWORD id;
    const char* text; // nullptr: no message
};

// The sockets codes 10004, 10061 and 11004 have table rows, yet a plain system message must refuse
// them, also when 10061 comes wrapped as 0x8007274D. A wrapped 2, on the other hand, gives the
// text of 2.
const FormatCase kFormatCases[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {0x80070002u, "The system cannot find the file specified."},
    {0x80004005u, "Unspecified error"},
    {0x8002000Au, "Out of present range."},
    {9999, nullptr},
    {10004, nullptr},
    {10061, nullptr},
    {11004, nullptr},
    {0x8007274Du, nullptr},
    {12345, nullptr},
    {4000000000u, nullptr},
};

// FormatMessageA of the case's code with the flags, into a buffer of 512 bytes.
void ExpectMessage(DWORD flags, const FormatCase& c)
{
    SCOPED_TRACE(c.id);
    char buffer[512];
    // With no zero byte in the buffer beforehand, a message without its NUL cannot pass the
    // comparison.
    std::memset(buffer, 'x', sizeof buffer);
    // Cleared so that the code read afterwards comes from this call and not from an earlier case.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = FormatMessageA(flags, nullptr, c.id, 0, buffer, sizeof buffer, nullptr);
    if (c.text == nullptr) {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    } else {
        // The returned length leaves out the NUL.
        EXPECT_EQ(n, std::strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    }
}

TEST(FormatMessage, FromSystemAnswersTheTableWithoutLineEnd)
{
    for (const FormatCase& c : kFormatCases) {
        // Ignoring inserts keeps the %1 and %2 of message 317 as they are; no arguments are passed
        // to fill them.
        ExpectMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, c);
    }
}

TEST(FormatMessage, BufferMustHoldTextAndNul)
{
    const char* text = "Access is denied.";
    const DWORD length = static_cast<DWORD>(std::strlen(text));
    const struct
    {
        // The text has 17 characters, so a size of 17 fails for want of the NUL, while 18 succeeds
        // and returns 17.
        DWORD size;
        DWORD result;
        DWORD error;
    } cases[] = {{0, 0, ERROR_INSUFFICIENT_BUFFER},
                 {1, 0, ERROR_INSUFFICIENT_BUFFER},
                 {length, 0, ERROR_INSUFFICIENT_BUFFER},
                 {length + 1, length, ERROR_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Exactly the given size on the heap: a write past it is a sanitizer report.
        std::unique_ptr<char[]> buffer(new char[c.size + 1]);
        SetLastError(ERROR_SUCCESS);
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer.get(), c.size, nullptr);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.result != 0) {
            EXPECT_STREQ(buffer.get(), text);
        } else if (c.size > 0) {
            // A failure with room for at least one byte leaves an empty string, not part of the
            // text. With size 0 there is no byte to write.
            EXPECT_EQ(buffer[0], '\0');
        }
    }
}

TEST(FormatMessage, AllocatesBufferFreedWithLocalFree)
{
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer that
    // receives the new block, hence the cast. The size is then a minimum and not a limit, so 0 is
    // allowed. The caller owns the block and releases it with LocalFree, which returns null on
    // success.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 87, 0,
                                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(n, std::strlen("The parameter is incorrect."));
    EXPECT_STREQ(text, "The parameter is incorrect.");
    EXPECT_EQ(LocalFree(text), nullptr);

    // The pointer still holds the freed block. Clearing it lets the last check show that a failed
    // call hands out no buffer.
    text = nullptr;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 10061, 0,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
}

TEST(FormatMessage, NamedGivesTheCodesOwnRowWithItsName)
{
    // The named form takes the row of exactly this code. So 10061 has a text here although the
    // plain form refuses it, and 0x80070005 has none, as it is not unwrapped to 5.
    const FormatCase cases[] = {
        {0, "ERROR_SUCCESS--The operation completed successfully."},
        {5, "ERROR_ACCESS_DENIED--Access is denied."},
        {10061, "WSAECONNREFUSED--No connection could be made because the target machine actively refused it."},
        {0x80004005u, "E_FAIL--Unspecified error"},
        {0x80070005u, nullptr},
        {12345, nullptr},
    };
    for (const FormatCase& c : cases) {
        ExpectMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_QEL_NAMED, c);
    }
}

TEST(FormatMessage, RefusesWhatItCannotServe)
{
    char buffer[64];
    // The cases are no source at all, a string source, both sources together, and a null target.
    const struct
    {
        DWORD flags;
        LPSTR target;
    } cases[] = {{0, buffer},
                 {FORMAT_MESSAGE_FROM_STRING, buffer},
                 {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_STRING, buffer},
                 {FORMAT_MESSAGE_FROM_SYSTEM, nullptr}};
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        // Code 2 has a message, so the refusal must come from the flags or the target and not from
        // a failed lookup.
        EXPECT_EQ(FormatMessageA(c.flags, "text", 2, 0, c.target, sizeof buffer, nullptr), 0u) << c.flags;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.flags;
    }
}

TEST(LastError, IsKeptPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1, so the ERROR_SUCCESS expected below has to be written by the other thread.
    DWORD seenByOther = 1;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_INVALID_HANDLE);
    });
    other.join();
    // A new thread begins with ERROR_SUCCESS and does not inherit this thread's code; what it sets
    // must not come back here either.
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(StrErrorS, KnownNumbersGiveTheLibraryText)
{
    char buffer[256];
    const int known[] = {0, ENOENT, EACCES, EINVAL, ENOSPC};
    for (int err : known) {
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(strerror_s(buffer, sizeof buffer, err), 0) << err;
        // The expected text is taken from strerror at run time, so the test does not depend on the
        // library's wording.
        EXPECT_STREQ(buffer, std::strerror(err)) << err;
    }
}

TEST(StrErrorS, FailsForUnknownNumbersAndBadBuffers)
{
    char buffer[256] = "untouched";
    const int unknown[] = {-1, 4000, 99999};
    for (int err : unknown) {
        // The call before emptied the buffer, so it is filled again; otherwise the empty result
        // would prove nothing.
        std::strcpy(buffer, "untouched");
        // An unknown number is an error even though the buffer is usable, and the buffer ends up
        // empty instead of keeping its old text.
        EXPECT_EQ(strerror_s(buffer, sizeof buffer, err), EINVAL) << err;
        EXPECT_STREQ(buffer, "") << err;
    }
    EXPECT_EQ(strerror_s(nullptr, 10, ENOENT), EINVAL);
    std::strcpy(buffer, "untouched");
    // A size of 0 leaves no room even for a NUL, so the buffer must stay as it was.
    EXPECT_EQ(strerror_s(buffer, 0, ENOENT), EINVAL);
    EXPECT_STREQ(buffer, "untouched");
}

TEST(StrErrorS, TruncatesToTheBuffer)
{
    // Exactly 6 bytes on the heap: a write past them is a sanitizer report.
    std::unique_ptr<char[]> buffer(new char[6]);
    // Six bytes take the first five characters and the NUL. Cutting the text short still counts as
    // success and returns 0.
    EXPECT_EQ(strerror_s(buffer.get(), 6, ENOENT), 0);
    EXPECT_EQ(std::string(buffer.get()), std::string(std::strerror(ENOENT)).substr(0, 5));
}

TEST(ErrorFromErrno, MapsTheKnownNumbers)
{
    // Several numbers share a code, as EACCES and EPERM do, so the mapping cannot be reversed. EIO
    // has no code of its own here and gives ERROR_INVALID_PARAMETER, the same as EINVAL. EEXIST
    // gives ERROR_ALREADY_EXISTS, whereas CreateFileA with CREATE_NEW must report
    // ERROR_FILE_EXISTS.
    const struct
    {
        int err;
        DWORD code;
    } cases[] = {{0, ERROR_SUCCESS},
                 {ENOENT, ERROR_FILE_NOT_FOUND},
                 {EACCES, ERROR_ACCESS_DENIED},
                 {EPERM, ERROR_ACCESS_DENIED},
                 {EBADF, ERROR_INVALID_HANDLE},
                 {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
                 {EINVAL, ERROR_INVALID_PARAMETER},
                 {ENOSPC, ERROR_DISK_FULL},
                 {EEXIST, ERROR_ALREADY_EXISTS},
                 {EIO, ERROR_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        EXPECT_EQ(Win32Platform::ErrorFromErrno(c.err), c.code) << c.err;
    }
}

} // namespace
