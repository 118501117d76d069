// Counted Windows I/O handles: a generic handle with blocking and overlapped reads and
// writes, the server end of a named pipe, and a connected TCP client socket, with the
// overlapped-operation record, pipe security attributes and the process-wide sockets
// start-up. Failures throw Win32::Exception; a pending operation is never an error.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"

namespace Win32
{

class IO;

// A security descriptor whose access list names every authenticated user.
class SecurityDescriptor : public RefBase
{
public:
    SecurityDescriptor();
    ~SecurityDescriptor() override;
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

    PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }

protected:
    SECURITY_DESCRIPTOR descriptor_;

private:
    PSID users_ = nullptr;
    alignas(DWORD) BYTE acl_[64];
};

// The descriptor wrapped in a security-attributes record, not inherited.
class SecurityAttributes : public SecurityDescriptor
{
public:
    SecurityAttributes();
    ~SecurityAttributes() override;

    LPSECURITY_ATTRIBUTES Attributes() { return &attributes_; }

private:
    SECURITY_ATTRIBUTES attributes_;
};

// One overlapped operation's record and its manual-reset event.
class Overlapped : public Event
{
public:
    Overlapped();
    ~Overlapped() override;

    OVERLAPPED* Record() { return &record_; }
    // Forgets the previous operation's outcome.
    void ClearFlags();
    // The operation finished when it was started, moving count bytes.
    void SetDoneAtOnce(DWORD count);
    void SetError(DWORD code);

    bool DoneAtOnce() const { return doneAtOnce_; }
    DWORD Count() const { return count_; }
    bool HasError() const { return error_; }
    DWORD ErrorCode() const { return errorCode_; }

    // The bytes moved: the stored count, the stored error thrown, or the finished
    // operation's result (waiting for it).
    DWORD GetResult(IO& io);

private:
    OVERLAPPED record_;
    bool doneAtOnce_ = false;
    DWORD count_ = 0;
    bool error_ = false;
    DWORD errorCode_ = 0;
};

// A handle read and written with ReadFile and WriteFile.
class IO : public Handle
{
public:
    explicit IO(HANDLE handle = INVALID_HANDLE_VALUE, bool overlapped = false);
    ~IO() override;

    // Overlapped start: the count when done at once, 0 when pending (wait on the
    // record's event, then GetResult). The record is used only for an overlapped handle.
    virtual DWORD ReadAsync(void* buffer, DWORD length, Overlapped* record);
    // Blocking: the bytes moved.
    virtual DWORD Read(void* buffer, DWORD length);
    virtual DWORD WriteAsync(const void* buffer, DWORD length, Overlapped* record);
    virtual DWORD Write(const void* buffer, DWORD length);

    bool IsOverlapped() const { return overlapped_; }

protected:
    bool overlapped_;
};

// A named-pipe end.
class NPipeIO : public IO
{
public:
    NPipeIO(HANDLE handle, const QOString& name, bool messageMode, bool overlapped);
    ~NPipeIO() override;

    const QOString& Name() const { return name_; }
    bool MessageMode() const { return messageMode_; }

protected:
    bool messageMode_;
    int flag_ = 1;
    QOString name_;
};

// One instance of the server end of a named pipe on this computer.
class NPipeServerIO : public NPipeIO
{
public:
    // messageMode above 0: message type and read mode, else a byte stream. Without
    // attributes the instance makes its own (the descriptor above, not inherited).
    NPipeServerIO(const QOString& pipeName, DWORD inBufferSize, DWORD outBufferSize, int messageMode,
                  DWORD maxInstances, SecurityAttributes* attributes = nullptr);
    // Flushes, disconnects, closes.
    ~NPipeServerIO() override;

    // Waits for a client: with a record, returns at once and the record's event tells
    // when one is there; without, returns when connected.
    virtual void Connect(Overlapped* record);
    virtual void Disconnect();
    // One more instance of the same pipe, for the next client.
    IRefPtr<NPipeServerIO> NewInstance();

private:
    bool ownSecurity_;
    IRefPtr<SecurityAttributes> security_;
    DWORD inBufferSize_;
    DWORD outBufferSize_;
    DWORD maxInstances_;
    int messageModeArg_;
};

// The process's Windows-sockets start-up, held by every socket.
class WinSockData : public RefBase
{
public:
    static IRefPtr<WinSockData> Instance();
    ~WinSockData() override;
    // The last release forgets the instance first, so Instance never hands out one
    // that is being destroyed.
    void Release() noexcept override;

    const WSADATA& Data() const { return data_; }

private:
    WinSockData();

    bool started_ = false;
    WSADATA data_;
};

// A TCP socket handle (always overlapped); reads return at most 1024 bytes.
class SocketIO : public IO
{
public:
    SocketIO();
    ~SocketIO() override;

    DWORD ReadAsync(void* buffer, DWORD length, Overlapped* record) override;
    // A peer that closed: Win32::Exception 10101.
    DWORD Read(void* buffer, DWORD length) override;
    DWORD WriteAsync(const void* buffer, DWORD length, Overlapped* record) override;
    DWORD Write(const void* buffer, DWORD length) override;

    virtual QOString PortText() const = 0;

    SOCKET Socket() const { return reinterpret_cast<SOCKET>(handle_); }

protected:
    int flag_ = 1;
    IRefPtr<WinSockData> sockets_;
};

// A socket connected to (port, host) when made.
class SocketClientIO : public SocketIO
{
public:
    static constexpr const char* kDefaultPort = "13670";

    SocketClientIO(const QOString& portText, const QOString& hostText);
    explicit SocketClientIO(const QOString& hostText);
    ~SocketClientIO() override;

    QOString PortText() const override { return portText_; }
    QOString HostText() const { return hostText_; }
    const sockaddr_in& Address() const { return address_; }

private:
    QOString portText_;
    QOString hostText_;
    sockaddr_in address_;
};

} // namespace Win32

// Two backslashes, the server, "\pipe\", the name.
QOString PipeName(const QOString& server, const QOString& pipeName);
// A decimal port, or the TCP service of that name; network byte order.
u_short PortNumber(const QOString& portText);
// "." becomes this computer's name (in host); "" the any-address; dotted text without
// a lookup; else the first address of the name. Network byte order.
ULONG HostAddress(QOString& host);
// A connected IPv4 stream socket; address is filled in.
SOCKET ConnectSocket(ULONG address, u_short port, sockaddr_in& socketAddress);
