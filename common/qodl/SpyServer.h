// The debug console service: the spy server thread with the registry of the
// process's diagnostic libraries, the console listeners and their couriers, and the
// decoding of what a console sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "messaging/Channel.h"
#include "messaging/ChannelAddress.h"
#include "messaging/IPCServer.h"
#include "messaging/Mailbox.h"
#include "messaging/SRRThread.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"

namespace QODL
{

// What a console asked for, read out of one received debug-log buffer. Only the
// fields of the kind are set.
struct ConsoleRequest
{
    uint8_t kind = 0;
    QOString key; // ReportRqst, CommandRqst
    QOString text; // ReportRqst
    uint8_t code = 0; // CommandRqst
    QOString optionName; // CommandRqst
    QOString argument; // CommandRqst
    uint8_t action = 0; // NewFileRqst, NewSocketRqst
    QOString fileName; // NewFileRqst
    QOString host; // NewSocketRqst
    uint16_t port = 0; // NewSocketRqst
};

// The outcome of decoding: a request to serve, a refusal answered with an ErrorResp
// of the given text, or (frames only) not an SRR message, which the courier answers
// by closing the connection.
struct ConsoleDecode
{
    enum Outcome
    {
        Request,
        Refused,
        NotSRR,
    };

    Outcome outcome = Refused;
    ConsoleRequest request;
    QOString refusal;
};

// One debug-log buffer as a courier gets it from the console. Never reads outside
// the bytes given.
ConsoleDecode DecodeConsoleMessage(const void* data, size_t length);
// One received frame payload: the SRR header and its data.
ConsoleDecode DecodeConsoleFrame(const void* frame, size_t size);

// The registry of the process's diagnostic libraries: key to command-function token,
// in the order the keys came.
class SpyRegistry
{
public:
    // False when the key is already there.
    bool Add(const QOString& key, uint32_t token);
    bool Remove(const QOString& key);
    // 0 when the key is not there.
    uint32_t Find(const QOString& key) const;
    // Every key followed by a line feed.
    QOString Who() const;
    size_t Count() const { return entries_.size(); }

private:
    std::vector<std::pair<QOString, uint32_t>> entries_;
};

// "SpyServer": serves registrations and the couriers' look-ups, and runs the console
// listener when the library was started with an endpoint.
class SpyServerThread : public SRRThread
{
public:
    // Registrations only, no console.
    SpyServerThread();
    // With the console's endpoint: a socket or a pipe address.
    explicit SpyServerThread(const ChannelAddress& console);
    // Null: registrations only.
    explicit SpyServerThread(const ChannelAddress* consoleOrNull);
    ~SpyServerThread() override;

    // SRRThread::Start, then waits until the listener is up (or failed to come up),
    // so that a console can connect as soon as this returns.
    void Start();

    // The console listener while the thread runs; null without one. For tests.
    IPCServer* Listener() const;

protected:
    DWORD Body() override;

private:
    void StartListener(const TaskAddress& me);
    void StopListener();
    // One message from the mailbox; a send is answered, a post is not.
    void Serve(Channel& mailbox, const TaskAddress& sender, const char* data, uint32_t length, bool answer);

    ChannelAddress console_{};
    bool hasConsole_ = false;
    // Made and deleted by the thread's body.
    std::atomic<IPCServer*> listener_{nullptr};
    IRefPtr<Win32::Event> ready_;
    SpyRegistry registry_;
};

// What a courier uses to answer a console: channels to the spy server and, made when
// first needed, to the report server. Lives on its courier's thread.
class SpyReportHandler
{
public:
    explicit SpyReportHandler(const TaskAddress& spyServer);
    ~SpyReportHandler();

    // The answer to one debug-log buffer from the console. Forwarding failures are
    // written to standard error and thrown on (a shutdown without a text).
    std::vector<uint8_t> handleRequest(const void* data, size_t length);

private:
    std::vector<uint8_t> handle_echo_req(const ConsoleRequest& request);
    std::vector<uint8_t> handle_who_req();
    std::vector<uint8_t> handle_command_req(const ConsoleRequest& request);
    std::vector<uint8_t> handle_file_req(const ConsoleRequest& request);
    std::vector<uint8_t> handle_socket_req(const ConsoleRequest& request);
    Channel& ReportServer();

    Channel spy_;
    std::unique_ptr<Channel> report_;
};

// One console connection: answers every buffer itself.
class DbgCourier : public IPCCourier
{
public:
    using IPCCourier::IPCCourier;
    ~DbgCourier() override;

protected:
    void handle_request(SRRMessage& request, SRRMessage& reply, const TaskAddress& client) override;

private:
    std::unique_ptr<SpyReportHandler> handler_;
};

// The console listener on a TCP address (the console channel address: this computer's
// loopback).
class DbgSocketServer : public SocketServer
{
public:
    DbgSocketServer(const TaskAddress& spyServer, uint32_t ipv4, uint16_t port);
    ~DbgSocketServer() override;

    IPCCourier* CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                              const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout) override;
};

// The console listener on a named pipe.
class DbgPipeServer : public PipeServer
{
public:
    static constexpr DWORD kPipeBufferSize = 16384;

    DbgPipeServer(const TaskAddress& spyServer, const PipeTarget& pipe);
    ~DbgPipeServer() override;

    IPCCourier* CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                              const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout) override;
};

} // namespace QODL
