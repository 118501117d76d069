// A software node's one connection to the communications server: a TCP client that
// introduces itself with a 128-byte hello, then exchanges framed node messages
// through a bounded send queue and a priority-sorted receive queue, each served by a
// thread of its own. A frame sent while the connection is idle goes out from the
// caller's thread, and one that comes while a caller of Receive waits with the queue
// empty is read on that caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>

#include "network/MessagePasser.h"
#include "network/NetMessage.h"
#include "network/NetQueue.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32IO.h"
#include "tools/utils/Win32Sync.h"
#include "tools/utils/Win32Thread.h"

class NetUser : public MessagePasser
{
public:
    class ManagerNotAvailable : public Exception
    {
    public:
        ManagerNotAvailable();
        ManagerNotAvailable(const ManagerNotAvailable&) = default;
        ~ManagerNotAvailable() override;
    };

    class DuplicateNodeName : public Exception
    {
    public:
        explicit DuplicateNodeName(const QOString& nodeName);
        DuplicateNodeName(const DuplicateNodeName&) = default;
        ~DuplicateNodeName() override;
    };

    class InvalidNodeName : public Exception
    {
    public:
        explicit InvalidNodeName(const QOString& nodeName);
        InvalidNodeName(const InvalidNodeName&) = default;
        ~InvalidNodeName() override;
    };

    class Timeout : public Exception
    {
    public:
        Timeout();
        Timeout(const Timeout&) = default;
        ~Timeout() override;
    };

    // One connection attempt's parameters.
    struct ConnectInfo
    {
        QOString nodeName;
        QOString port;
        QOString host; // "." already made "localhost"
        QOString version;
    };

    static constexpr uint32_t kHelloLength = 128;
    // The hello carries no more of a node name.
    static constexpr uint32_t kMaxNodeNameLength = 63;
    static constexpr uint32_t kDefaultSendCapacity = 10;
    static constexpr uint32_t kDefaultReceiveCapacity = 100;

    // Decides host and port from the network directory; connects nothing. A queue
    // capacity that is not positive fails with Win32::Exception.
    explicit NetUser(const QOString& nodeName);
    // Disconnects, ignoring what that throws.
    ~NetUser() override;

    bool Send(const VSIN_Message& message, uint32_t timeoutMs) override;
    bool Receive(VSIN_Message& message, uint32_t timeoutMs) override;
    // False when no TCP connection was made within the time-out (0xFFFFFFFF: retry
    // for ever); the handshake's failures are thrown.
    bool Connect(uint32_t timeoutMs) override;
    bool Disconnect(uint32_t unused) override;
    uint32_t SendQueueCount() override;
    uint32_t ReceiveQueueCount() override;

    const QOString& NodeName() const { return nodeName_; }
    const QOString& Port() const { return port_; }
    const QOString& Host() const { return host_; }

    ConnectInfo BuildConnectInfo() const;
    // The 128 bytes of the hello.
    static void LayOutHello(const ConnectInfo& info, char (&hello)[kHelloLength]);

    // The socket the threads share; closing it ends their pending transfers.
    class CommSocket : public Win32::SocketClientIO
    {
    public:
        CommSocket(const QOString& port, const QOString& host) : SocketClientIO(port, host) {}
        ~CommSocket() override;
        // Closes the handle once; the object stays for the threads that hold it.
        void Close();
        // Plain writes then return what fits at once; overlapped ones still pend.
        bool MakeNonBlocking();
        // One plain write of what fits now (0 when nothing does); failures throw
        // Win32::Exception.
        DWORD TrySend(const char* bytes, DWORD length);
        // One plain read of what has arrived (0 when nothing has); the peer's close
        // and failures throw Win32::Exception.
        DWORD TryReceive(char* bytes, DWORD length);
        // Until readable, closed or the time-out, on this thread; failures of a live
        // socket throw.
        void WaitReadable(DWORD timeoutMs);

    private:
        CriticalSectionDR lock_;
        bool closed_ = false;
    };

    class SendThread;
    class RecvThread;
    class ReceiveLane;

private:
    enum class Answer
    {
        Accepted,
        Duplicate,
        Invalid,
        NotAvailable,
        Failure
    };

    IRefPtr<CommSocket> OpenSocket(const ConnectInfo& info, uint32_t timeoutMs);
    Answer Handshake(CommSocket& socket, const ConnectInfo& info);
    // Closes the old socket and waits for the old threads; true when both ended.
    bool RetireThreads(uint32_t firstWaitMs);
    // With the lane's lock in guard, which is let go over the reading: the frames
    // that come within the time-out go to the receive queue.
    void ReadAsCaller(std::unique_lock<std::mutex>& guard, DWORD timeoutMs);

    QOString nodeName_;
    QOString port_;
    QOString host_;
    NetOrderedQueue<NetMessage> sendQueue_;
    NetSortedQueue<NetMessage> receiveQueue_;
    // End the queues' waits: broken is reset by each connection, stop never.
    NetSignals signals_;
    // Who reads the socket into the receive queue.
    std::unique_ptr<ReceiveLane> lane_;
    // Connect and Disconnect one at a time: both retire the threads and replace them.
    std::mutex connecting_;
    IRefPtr<CommSocket> socket_;
    IRefPtr<Win32::Thread> recvThread_;
    // Send reads it on the callers' threads while Connect and Disconnect replace it.
    CriticalSectionDR sendThreadLock_;
    IRefPtr<SendThread> sendThread_;
};

// The installation's version-information text and an end of line; COM failures
// pass to the caller.
void WriteVersionInformation(std::ostream& os);
