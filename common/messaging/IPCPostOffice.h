// The post office through which a process sends SRR messages to tasks of other
// processes: one state per local sender (its last target and a reply that did not fit)
// and a pool that keeps at most one idle connection per target.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <windows.h>

#include "messaging/ChannelAddress.h"
#include "messaging/IPCConnection.h"
#include "messaging/Mailbox.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"

class SocketMgr;

// Idle connections by target. A connection is out of the pool while it is in an
// exchange, so two exchanges never share one.
class IPCConnectionManager
{
public:
    IPCConnectionManager();
    // Deletes the idle connections.
    virtual ~IPCConnectionManager();
    IPCConnectionManager(const IPCConnectionManager&) = delete;
    IPCConnectionManager& operator=(const IPCConnectionManager&) = delete;

    // A new, unconnected connection to the target.
    virtual std::unique_ptr<IPCConnection> Create(const ChannelAddress& target) = 0;

    // The target's idle connection taken out of the pool, else a new one.
    std::unique_ptr<IPCConnection> Get(const ChannelAddress& target);
    // Back to the pool when its target has none idle, else deleted.
    void Release(std::unique_ptr<IPCConnection> connection);
    // The target's idle connection taken out of the pool, or none.
    std::unique_ptr<IPCConnection> Remove(const ChannelAddress& target);

private:
    CriticalSectionDR lock_;
    std::map<ChannelAddress, std::vector<std::unique_ptr<IPCConnection>>> idle_;
};

class SocketConnectionManager : public IPCConnectionManager
{
public:
    SocketConnectionManager();
    ~SocketConnectionManager() override;

    std::unique_ptr<IPCConnection> Create(const ChannelAddress& target) override;
};

// One local sender's exchanges: its stop handles, which end every wait of its
// exchanges, its last target and the answer that did not fit the caller's buffer.
class IPCStateManager
{
public:
    // Stop handles: null or all ones for none; given ones are duplicated.
    IPCStateManager(const TaskAddress& sender, HANDLE stop1, HANDLE stop2,
                    const ReferenceHandle<IPCConnectionManager>& connections);
    ~IPCStateManager();
    IPCStateManager(const IPCStateManager&) = delete;
    IPCStateManager& operator=(const IPCStateManager&) = delete;

    // 0 with the reply parsed, 4 with the answer kept as the pending reply.
    int Send(const ChannelAddress& target, SRRMessage& request, SRRMessage& reply, DWORD timeout);
    // The pending reply for the target: 0 parsed, 4 still too long; none: SRRErrorExc
    // "No reply pending" (-14).
    int GetReply(const ChannelAddress& target, SRRMessage& reply);
    int Post(const ChannelAddress& target, SRRMessage& message);

    const TaskAddress& Sender() const { return sender_; }

    // The registrations; 1 when made.
    uint32_t UseCount() const { return useCount_; }
    uint32_t AddUse() { return ++useCount_; }
    uint32_t DropUse() { return useCount_ > 0 ? --useCount_ : 0; }

private:
    std::unique_ptr<IPCConnection> BeginExchange(const ChannelAddress& target);

    uint32_t useCount_ = 1;
    TaskAddress sender_;
    CriticalSectionDR lock_;
    IRefPtr<Win32::Sync> stop1_;
    IRefPtr<Win32::Sync> stop2_;
    Win32::SyncVector stops_;
    ReferenceHandle<IPCConnectionManager> connections_;
    ChannelAddress lastTarget_{};
    std::unique_ptr<char[]> pending_;
    uint32_t pendingLength_ = 0;
};

class IPCPostOffice
{
public:
    // Takes the connection manager.
    explicit IPCPostOffice(IPCConnectionManager* connections);
    // Later calls, on other threads still, get SRRShutdownExc "shutdown".
    virtual ~IPCPostOffice();
    IPCPostOffice(const IPCPostOffice&) = delete;
    IPCPostOffice& operator=(const IPCPostOffice&) = delete;

    // A known sender's use count rises; a new one gets a state with the handles (null
    // or all ones for none).
    virtual void Register(const TaskAddress& sender, HANDLE stop1, HANDLE stop2);
    // Lowers the use count, removing the state at 0; the target's idle connection is
    // closed either way.
    virtual void Unregister(const TaskAddress& sender, const ChannelAddress& target);

    // A sender that never registered gets a state without stop handles, kept until an
    // Unregister takes it to 0.
    int Send(const TaskAddress& sender, const ChannelAddress& target, SRRMessage& request, SRRMessage& reply,
             DWORD timeout);
    int GetReply(const TaskAddress& sender, const ChannelAddress& target, SRRMessage& reply);
    int Post(const TaskAddress& sender, const ChannelAddress& target, SRRMessage& message);

private:
    struct TaskAddressLess
    {
        bool operator()(const TaskAddress& a, const TaskAddress& b) const { return a < b; }
    };

    // The sender's state, made when there is none; SRRShutdownExc once destroyed.
    ReferenceHandle<IPCStateManager> State(const TaskAddress& sender);

    CriticalSectionDR lock_;
    std::map<TaskAddress, ReferenceHandle<IPCStateManager>, TaskAddressLess> states_;
    ReferenceHandle<IPCConnectionManager> connectionsRef_;
    IPCConnectionManager* connections_;
};

// The post office of socket targets; keeps the sockets library started.
class SocketPostOffice : public IPCPostOffice
{
public:
    SocketPostOffice();
    ~SocketPostOffice() override;

private:
    IRefPtr<SocketMgr> sockets_;
};
