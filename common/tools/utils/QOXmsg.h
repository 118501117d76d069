// The system's exception family: QOXmsg carries a text; the subclasses here turn
// Windows and C-library error numbers into that text.
#pragma once

#include <cstdint>

#include <windows.h>

#include "tools/utils/QOString.h"
#include "tools/utils/StructuredException.h"

class QOXmsg
{
public:
    explicit QOXmsg(const QOString& text) : text_(text) {}
    QOXmsg(const QOXmsg&) = default;
    QOXmsg& operator=(const QOXmsg&) = default;
    virtual ~QOXmsg();

    QOString Text() const { return text_; }

private:
    QOString text_;
};

// Tells a thread to end; the messaging layer derives its shutdown exception from it.
class QOShutdown : public QOXmsg
{
public:
    explicit QOShutdown(const QOString& text) : QOXmsg(text) {}
    ~QOShutdown() override;
};

// A Windows error code with its text from the built-in error table.
class W32Xmsg : public QOXmsg
{
public:
    explicit W32Xmsg(DWORD code);
    // "<prefix>: " before the table text.
    W32Xmsg(const QOString& prefix, DWORD code);
    ~W32Xmsg() override;

    DWORD Code() const noexcept { return code_; }

private:
    DWORD code_;
};

// A C-library error number with the library's text for it.
class CERRORXmsg : public QOXmsg
{
public:
    explicit CERRORXmsg(int32_t number);
    ~CERRORXmsg() override;

    int32_t Number() const noexcept { return number_; }

private:
    int32_t number_;
};

namespace Win32
{

// What every Windows wrapper throws when a system call fails.
class Exception : public QOXmsg
{
public:
    // The calling thread's last error, read before anything else can reset it.
    Exception();
    explicit Exception(DWORD code);
    // "<prefix>: " before the system text.
    Exception(const char* prefix, DWORD code);
    // A code with a text of the caller's own in place of the system's.
    Exception(DWORD code, const QOString& text) : QOXmsg(text), code_(code) {}
    ~Exception() override;

    DWORD Code() const noexcept { return code_; }

private:
    DWORD code_;
};

} // namespace Win32

// Throws QOXmsg "Null pointer" glued to the guarded-pointer header's path.
[[noreturn]] void ThrowNullPointer();

// "<name>--<message>" from the built-in table, else "WIN32 error code not found: <code>".
QOString W32ErrorText(DWORD code);
// The C library's text, else "C error code not found: <number>".
QOString CErrorText(int32_t number);
// The C library's error number for the Windows error of a file call, as its own file
// functions map them; EINVAL for the rest.
int32_t CErrorFromW32(DWORD code);
// The system's message, else "WSA: " and the sockets table's text, else
// "Unknown Error Code: <code>".
QOString Win32ErrorText(DWORD code);
