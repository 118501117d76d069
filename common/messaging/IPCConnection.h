// Connections that move whole SRR messages as single frames between processes: over a
// TCP socket or a named pipe, client or server side, with the caller's stop objects and
// the connection's own abort event in every blocking wait.
#pragma once

#include <cstdint>
#include <memory>

#include <windows.h>

#include "messaging/ChannelAddress.h"
#include "messaging/IPCPipe.h"
#include "messaging/SocketMgr.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"

class IPCConnection
{
public:
    enum State : uint32_t
    {
        Idle = 0,
        Sending = 1,
        WaitingForAnswer = 2,
        WaitingForRequest = 4,
        Broken = 7,
    };

    // The longest request a server takes. The servers are the debug log's: a console's
    // request is a debug-log message of 592 bytes and one text typed on a line, and the
    // largest message a process sends to a console's listener is a report buffer of
    // 8182 bytes; with the 64-byte SRR header 64 KB leaves room for long arguments.
    static constexpr uint32_t kMaxRequestLength = 64 * 1024;

    explicit IPCConnection(const ChannelAddress& peer);
    virtual ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // Client side: one frame out, one frame back. The answer buffer is the caller's.
    virtual void Transact(const char* message, uint32_t length, std::unique_ptr<char[]>& answer, uint32_t& answerLength,
                          const Win32::SyncVector& waits, DWORD timeout) = 0;
    // Client side: one frame out, nothing read.
    virtual void SendOnly(const char* message, uint32_t length, const Win32::SyncVector& waits) = 0;
    // Server side: true when a whole frame of at most kMaxRequestLength arrived within
    // the time-out, false when none began; a frame begun and not whole in time, or a
    // longer one, breaks the connection.
    virtual bool Receive(std::unique_ptr<char[]>& message, uint32_t& length, const Win32::SyncVector& waits,
                         DWORD timeout) = 0;
    // Server side: the answer to the last request.
    virtual void SendReply(const char* message, uint32_t length, const Win32::SyncVector& waits) = 0;
    // Ends the connection's current wait from another thread.
    virtual void Abort() = 0;

    ChannelAddress GetAddress() const;
    uint32_t GetState() const;

protected:
    void SetState(uint32_t state);

    mutable CriticalSectionDR lock_;

private:
    ChannelAddress peer_;
    uint32_t state_ = Idle;
};

// A connection over TCP. The client form starts unconnected and connects with its
// first send; the server form wraps an accepted socket.
class SocketConnection : public IPCConnection
{
public:
    // Attempts that follow a connection error of the first one.
    static constexpr int kRetries = 5;

    explicit SocketConnection(const ChannelAddress& peer);
    explicit SocketConnection(std::unique_ptr<Socket> accepted);
    ~SocketConnection() override;

    void Transact(const char* message, uint32_t length, std::unique_ptr<char[]>& answer, uint32_t& answerLength,
                  const Win32::SyncVector& waits, DWORD timeout) override;
    void SendOnly(const char* message, uint32_t length, const Win32::SyncVector& waits) override;
    bool Receive(std::unique_ptr<char[]>& message, uint32_t& length, const Win32::SyncVector& waits,
                 DWORD timeout) override;
    void SendReply(const char* message, uint32_t length, const Win32::SyncVector& waits) override;
    void Abort() override;

private:
    // One attempt of a client exchange; with an answer wanted, the receive too.
    void Exchange(const char* message, uint32_t length, std::unique_ptr<char[]>* answer, uint32_t* answerLength,
                  const Win32::SyncVector& waits);
    void Attempts(const char* message, uint32_t length, std::unique_ptr<char[]>* answer, uint32_t* answerLength,
                  const Win32::SyncVector& waits);
    void NewSocket();

    std::unique_ptr<Socket> socket_;
    Win32::Event abort_{Win32::Event::ManualReset};
};

// A connection over a named pipe: the client end opened by name, or a connected
// server instance handed over by a pipe server.
class PipeConnection : public IPCConnection
{
public:
    // Client side; nothing is opened until the first exchange.
    explicit PipeConnection(const ChannelAddress& peer);
    // Server side: a connected instance.
    PipeConnection(const ChannelAddress& peer, std::unique_ptr<IPCPipe> connected);
    ~PipeConnection() override;

    // The time-out is the time allowed for connecting (all ones: no limit).
    void Transact(const char* message, uint32_t length, std::unique_ptr<char[]>& answer, uint32_t& answerLength,
                  const Win32::SyncVector& waits, DWORD timeout) override;
    void SendOnly(const char* message, uint32_t length, const Win32::SyncVector& waits) override;
    bool Receive(std::unique_ptr<char[]>& message, uint32_t& length, const Win32::SyncVector& waits,
                 DWORD timeout) override;
    void SendReply(const char* message, uint32_t length, const Win32::SyncVector& waits) override;
    void Abort() override;

private:
    void ClientExchange(const char* message, uint32_t length, std::unique_ptr<char[]>* answer, uint32_t* answerLength,
                        const Win32::SyncVector& waits, DWORD connectTimeout, const char* failurePrefix);
    bool IsConnected() const;
    // Opens the client end; false when the time ran out first.
    bool ConnectWithRetry(const Win32::SyncVector& waits, DWORD timeout);
    void Exchange(const char* message, uint32_t length, std::unique_ptr<char[]>* answer, uint32_t* answerLength,
                  const Win32::SyncVector& waits);

    std::unique_ptr<IPCPipe> pipe_;
    Win32::Event abort_{Win32::Event::AutoReset};
};
