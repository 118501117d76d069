// Messages over named pipes: the server end with overlapped connect, reads and writes
// that the caller's stop objects can cut short, the "IPCP" frame around each message,
// and the pipe exceptions that Windows errors become.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <windows.h>

#include "messaging/SocketMgr.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32IO.h"
#include "tools/utils/Win32Sync.h"

// ---------------------------------------------------------------------------------------
// Exceptions of the pipe channel.

class IPCPipeExc : public QOXmsg
{
public:
    IPCPipeExc(const QOString& text, int32_t code) : QOXmsg(text), code_(code) {}
    IPCPipeExc(const IPCPipeExc&) = default;
    ~IPCPipeExc() override;

    int32_t Code() const noexcept { return code_; }

private:
    int32_t code_;
};

class IPCPipeNotConnectedExc : public IPCPipeExc
{
public:
    IPCPipeNotConnectedExc() : IPCPipeExc("pipe not connected", -3) {}
    IPCPipeNotConnectedExc(const QOString& text, int32_t code) : IPCPipeExc(text, code) {}
    IPCPipeNotConnectedExc(const IPCPipeNotConnectedExc&) = default;
    ~IPCPipeNotConnectedExc() override;
};

class IPCPipeBrokenExc : public IPCPipeNotConnectedExc
{
public:
    IPCPipeBrokenExc() : IPCPipeNotConnectedExc("pipe was broken", -2) {}
    explicit IPCPipeBrokenExc(const QOString& text) : IPCPipeNotConnectedExc(text, -2) {}
    IPCPipeBrokenExc(const IPCPipeBrokenExc&) = default;
    ~IPCPipeBrokenExc() override;
};

class IPCPipeNotAvailExc : public IPCPipeExc
{
public:
    IPCPipeNotAvailExc() : IPCPipeExc("pipe not available", -4) {}
    IPCPipeNotAvailExc(const IPCPipeNotAvailExc&) = default;
    ~IPCPipeNotAvailExc() override;
};

class IPCPipeBusyExc : public IPCPipeExc
{
public:
    IPCPipeBusyExc() : IPCPipeExc("no free pipe instances", -5) {}
    IPCPipeBusyExc(const IPCPipeBusyExc&) = default;
    ~IPCPipeBusyExc() override;
};

// A stop object was signalled.
class IPCPipeShutdownExc : public QOShutdown
{
public:
    IPCPipeShutdownExc() : QOShutdown("pipe shutdown") {}
    IPCPipeShutdownExc(const IPCPipeShutdownExc&) = default;
    ~IPCPipeShutdownExc() override;
};

// The pipe exception for the Windows error of e; e itself when the code is not one of
// the pipe's.
[[noreturn]] void ThrowPipeError(const Win32::Exception& e);

// "IPCP", four zero bytes, the length (least significant byte first), the payload.
void BuildPipeFrame(const char* payload, uint32_t count, std::unique_ptr<char[]>& frame, size_t& frameSize);

// ---------------------------------------------------------------------------------------

// One end of a pipe that carries framed messages. One thread at a time; others stop
// its waits only through the stop objects.
class IPCPipe
{
public:
    static constexpr size_t kHeaderSize = 12;

    virtual ~IPCPipe();

    // True when a client is connected, false on time-out.
    virtual bool WaitConnect(const Win32::SyncVector* stops, DWORD timeout) = 0;
    virtual void Disconnect() = 0;
    virtual void Close() = 0;
    virtual bool IsConnected() const = 0;
    virtual Win32::NPipeIO* GetPipe() = 0;

    // One frame; waits for every write and cannot be stopped.
    void Send(const char* bytes, uint32_t count);
    // One payload of at most the longest length (none when empty), false when it is not
    // whole within the time-out. A failure (a longer length among them) or time-out
    // closes the pipe; a stop leaves it as it was.
    bool Receive(std::unique_ptr<char[]>& buffer, uint32_t& length, const Win32::SyncVector* stops, DWORD timeout,
                 uint32_t longest = kMaxSocketFrameLength);
    // Exactly count bytes, false on time-out. A read cut short is cancelled before
    // this returns, so nothing arrives into the buffer afterwards.
    bool ReadExact(char* buffer, uint32_t count, uint32_t& read, const Win32::SyncVector* stops, DWORD timeout);

private:
    bool ReadUntil(char* buffer, uint32_t count, uint32_t& read, const Win32::SyncVector* stops, DWORD timeout,
                   ULONGLONG start);
};

// The client end of a named pipe, opened by its full name ("\\\\machine\\pipe\\name");
// a failed open throws Win32::Exception with the system's code.
class IPCClientPipe : public IPCPipe
{
public:
    IPCClientPipe(const QOString& fullName, const QOString& pipeName);

    bool WaitConnect(const Win32::SyncVector*, DWORD) override { return IsConnected(); }
    void Disconnect() override {}
    void Close() override { io_.Reset(); }
    bool IsConnected() const override { return io_ != nullptr; }
    Win32::NPipeIO* GetPipe() override { return io_.Get(); }

private:
    IRefPtr<Win32::NPipeIO> io_;
};

// The server end of a named pipe on this computer, up to six instances of the name.
class IPCServerPipe : public IPCPipe
{
public:
    static constexpr DWORD kMaxInstances = 6;
    static constexpr DWORD kRetryMs = 100;

    // The pipe's own name (without "\\.\pipe\"); the first instance is made at once.
    IPCServerPipe(const QOString& pipeName, DWORD bufferSize);
    ~IPCServerPipe() override;
    IPCServerPipe(const IPCServerPipe&) = delete;
    IPCServerPipe& operator=(const IPCServerPipe&) = delete;

    bool WaitConnect(const Win32::SyncVector* stops, DWORD timeout) override;
    void Disconnect() override;
    void Close() override;
    bool IsConnected() const override { return connected_; }
    Win32::NPipeIO* GetPipe() override { return instance_.Get(); }

    // One more instance of the name for the next client, retried every 100 ms while
    // all are busy; false on time-out.
    virtual bool NextInstance(std::unique_ptr<IPCServerPipe>& next, const Win32::SyncVector* stops, DWORD timeout);

    const QOString& Name() const { return pipeName_; }

private:
    IPCServerPipe(const IRefPtr<Win32::NPipeServerIO>& instance, const QOString& pipeName, DWORD bufferSize,
                  DWORD maxInstances, const IRefPtr<Win32::SecurityAttributes>& security);
    void CreateInstance();

    IRefPtr<Win32::NPipeServerIO> instance_;
    Win32::Overlapped overlapped_;
    IRefPtr<Win32::SecurityAttributes> security_;
    bool connected_ = false;
    DWORD maxInstances_ = kMaxInstances;
    DWORD bufferSize_;
    QOString pipeName_;
    // A connect of an earlier wait that timed out; its client is kept for the next.
    bool connectPending_ = false;
};
