// IPC servers: a TCP or named-pipe listener whose small pool of courier threads take
// turns accepting connections; each courier then hands the SRR messages of its
// connection to one serving task as local sends or posts and writes the replies back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <windows.h>

#include "messaging/ChannelAddress.h"
#include "messaging/IPCConnection.h"
#include "messaging/IPCPipe.h"
#include "messaging/Mailbox.h"
#include "messaging/SRRThread.h"
#include "messaging/SocketMgr.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"

class DynamicChannel;
class IPCServer;

// The servers' times. Only tests change them (SetForTesting), before they make a
// server; a server keeps the values it was made with.
struct IPCServerTimings
{
    // A client sends each whole request within this of its connection being taken or
    // its last reply going, or the connection is closed, so idle or stalled clients hold
    // the few couriers only this long. A request is a few hundred bytes, at most 64 KB:
    // in within milliseconds from a busy machine, within seconds over a slow link. A
    // client whose pooled connection was closed meanwhile connects again.
    static constexpr DWORD kRequestBound = 5000;

    DWORD waitForWork = 600000; // an idle courier retires after this without the turn
    DWORD courierReceive = kRequestBound;
    DWORD reaping = 100; // wait for an ended courier, per reaping
    DWORD stopSlice = 100; // Stop waits for the couriers in slices of this
    DWORD firstDelay = 500; // pipe server: first pause after a failed wait
    DWORD longestDelay = 2000; // pipe server: the pauses double up to this
    // The pipe server's pause; empty: Sleep.
    std::function<void(DWORD)> sleep;

    static IPCServerTimings Current();
    static void SetForTesting(const IPCServerTimings& timings);
    static void ResetForTesting();
};

// One thread per connection: reads SRR messages, hands each to handle_request and
// writes the reply of a send back on the same connection.
class IPCCourier : public UniqueSRRThread
{
public:
    // Stops when either handle is signalled (the server's stop event, the thread that
    // made the server).
    IPCCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second, const TaskAddress& servingTask,
               IPCServer* server, DWORD receiveTimeout);
    ~IPCCourier() override;

protected:
    DWORD Body() override;

    // By default a send goes to the serving task as a local send from the proxy
    // address (the courier's mailbox with the client's computer name and process id)
    // and a post as a local post. A reply buffer given back here must come from
    // new char[]: the courier frees it with delete[].
    virtual void handle_request(SRRMessage& request, SRRMessage& reply, const TaskAddress& client);

    IPCServer* Server() const { return server_; }
    const TaskAddress& ServingTask() const { return servingTask_; }

private:
    // One connection's requests until the client goes, breaks it or sends no SRR
    // message; an error that must end the courier is thrown on.
    void Serve(IPCConnection& connection, const Win32::SyncVector& stops);

    IPCServer* server_;
    DWORD receiveTimeout_;
    TaskAddress servingTask_;
    TaskAddress proxy_{};
    std::unique_ptr<DynamicChannel> channel_;
};

class IPCServer
{
public:
    static constexpr uint32_t kMaxNumCouriers = 5;
    static constexpr uint32_t kCourierLimit = 64;

    virtual ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // A courier of this server's kind; a subclass may make its own courier class.
    virtual IPCCourier* CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                                      const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout);
    // One client's new connection, or none on time-out.
    virtual std::unique_ptr<IPCConnection> Accept(const Win32::SyncVector& waits, DWORD timeout) = 0;

    // Adds the first courier and marks the server running.
    void Start();
    // Returns once every courier thread has ended; the server may be started again.
    void Stop();
    // Makes, starts and lists one more courier.
    void AddCourier();
    // The next connection for a courier between connections; SRRShutdownExc "wait for
    // work shutdown" on a stop or when the courier waited too long for its turn.
    std::unique_ptr<IPCConnection> WaitForWork(const Win32::SyncVector& courierStops);

    const QOString& Name() const { return name_; }
    const TaskAddress& ServingTask() const { return servingTask_; }
    uint32_t MaxNumCouriers() const { return maxNumCouriers_; }
    DWORD CourierReceiveTimeout() const { return courierReceive_; }
    bool IsStopped() const;
    // Couriers listed (running or ended and not yet reaped).
    size_t CourierCount() const;

protected:
    // More than 64 couriers: IPCSRRExc "MaxNumCouriers exceeded" (-1).
    IPCServer(const TaskAddress& servingTask, const QOString& name, uint32_t maxNumCouriers = kMaxNumCouriers);

    const IPCServerTimings& Timings() const { return timings_; }

private:
    // Under the lock: deletes one courier that ended, waiting for one up to the
    // reaping time.
    void ReapOne();
    void AddCourierLocked();

    const IPCServerTimings timings_;
    QOString name_;
    TaskAddress servingTask_;
    uint32_t maxNumCouriers_;
    DWORD waitForWork_;
    DWORD courierReceive_;
    bool stopped_ = true;
    Win32::Event stopEvent_{Win32::Event::ManualReset};
    IRefPtr<Win32::Sync> creatorThread_;
    CriticalSectionDR lock_;
    std::vector<IRefPtr<IPCCourier>> couriers_;
    Win32::Semaphore acceptTurn_{Win32::MaximumCount(1), Win32::InitialCount(1)};
};

// Listens on the IPv4 address and port it is given (127.0.0.1 keeps it to this
// computer; port 0 takes a free one).
class SocketServer : public IPCServer
{
public:
    SocketServer(const TaskAddress& servingTask, uint32_t ipv4, uint16_t port, const QOString& name);
    ~SocketServer() override;

    std::unique_ptr<IPCConnection> Accept(const Win32::SyncVector& waits, DWORD timeout) override;

    // The address the listener is bound to (getsockname).
    SocketAddress LocalAddress() const;
    uint16_t Port() const { return uint16_t(LocalAddress().Port()); }

private:
    uint32_t ipv4_;
    uint16_t port_;
    std::unique_ptr<Socket> listener_;
};

// Serves the named pipe of the pipe address (machine and pipe name), each instance with
// in and out buffers of the buffer size.
class PipeServer : public IPCServer
{
public:
    PipeServer(const TaskAddress& servingTask, const PipeTarget& pipeAddress, const QOString& name,
               DWORD pipeBufferSize);
    ~PipeServer() override;

    std::unique_ptr<IPCConnection> Accept(const Win32::SyncVector& waits, DWORD timeout) override;

private:
    // The pause before the next wait after a failed one; a stop cuts it short.
    void Pause(const Win32::SyncVector& waits);

    std::unique_ptr<IPCServerPipe> current_;
    PipeTarget pipeAddress_;
    bool retry_ = false;
    uint16_t delay_;
    uint16_t firstDelay_;
    uint16_t longestDelay_;
};
