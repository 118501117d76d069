#include "network/NetUser.h"

#include <suite.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "network/NOM.h"
#include "network/NetworkPorts.h"
#include "tools/utils/Environment.h"
#include "tools/utils/VersionInfo.h"

namespace
{

constexpr DWORD kBrokenPipe = 109;
constexpr DWORD kGracefulShutdown = 10101;
constexpr DWORD kSendThreadWaitMs = 250;
constexpr DWORD kThreadsWaitMs = 100;
// A close wakes a waiting read; the bound only covers a close that came between the
// wait's look at the socket and its sleep.
constexpr DWORD kReadableWaitMs = 1000;
// The receive thread reads the socket once no caller of Receive came for this long.
constexpr DWORD kCallerAbsenceMs = 50;
// send() counts in an int.
constexpr DWORD kLargestPlainWrite = 1u << 30;

void StderrLine(const std::string& line)
{
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A wait for the communications server says where it waits, once and then at most
// once a minute, for the whole process.
std::mutex g_waitLock;
bool g_waitSaid = false;
DWORD g_waitSaidAt = 0;

void SayWaiting(const QOString& host, const QOString& port, DWORD waitedMs, const QOString& reason)
{
    {
        std::lock_guard<std::mutex> guard(g_waitLock);
        const DWORD now = GetTickCount();
        if (g_waitSaid && now - g_waitSaidAt < 60000) {
            return;
        }
        g_waitSaid = true;
        g_waitSaidAt = now;
    }
    std::string why(reason.View());
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) {
        why.pop_back();
    }
    StderrLine("Waiting for the communications server at " + std::string(host.View()) + ":" + std::string(port.View()) +
               " for " + std::to_string(waitedMs / 1000) + " s (" + why + "); trying again every second.");
}

uint32_t Capacity(const char* variable, uint32_t fallback)
{
    // A value that is not positive fails in the semaphores.
    return uint32_t(GetEnvInt(variable, int32_t(fallback)));
}

// Both threads ended within the time-out; null threads count as ended.
bool WaitForThreads(DWORD timeoutMs, Win32::Thread* first, Win32::Thread* second)
{
    Win32::SyncVector threads;
    for (Win32::Thread* thread : {first, second}) {
        if (thread != nullptr) {
            threads.Append(thread);
        }
    }
    return threads.Count() == 0 || threads.Wait(nullptr, true, timeoutMs);
}

// True when the wait took its item or place; false when the connection was stopped.
// Broken and the time-out throw.
bool Took(NetWait wait)
{
    switch (wait) {
    case NetWait::Taken:
        return true;
    case NetWait::Stopped:
        return false;
    case NetWait::Broken:
        throw MessagePasser::BrokenConnection();
    case NetWait::TimedOut:
        break;
    }
    throw NetUser::Timeout();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Exceptions.

NetUser::ManagerNotAvailable::ManagerNotAvailable()
    : Exception("Not able to communicate with communications server, it may not be running.")
{
}
NetUser::ManagerNotAvailable::~ManagerNotAvailable() = default;

NetUser::DuplicateNodeName::DuplicateNodeName(const QOString& nodeName)
    : Exception("The node " + nodeName + " is already in use by another client.")
{
}
NetUser::DuplicateNodeName::~DuplicateNodeName() = default;

NetUser::InvalidNodeName::InvalidNodeName(const QOString& nodeName) : Exception("The node " + nodeName + " is invalid")
{
}
NetUser::InvalidNodeName::~InvalidNodeName() = default;

NetUser::Timeout::Timeout() : Exception("The connection with the communications server has been timed out.")
{
}
NetUser::Timeout::~Timeout() = default;

// ---------------------------------------------------------------------------------------
// The socket.

NetUser::CommSocket::~CommSocket()
{
    // Closed already: the base must not close the stale handle again.
    if (closed_) {
        handle_ = INVALID_HANDLE_VALUE;
    }
}

void NetUser::CommSocket::Close()
{
    CriticalSectionDR::Acquire guard(lock_);
    if (!closed_ && !IsInvalid()) {
        // Shut first: that, not the close, ends a wait for the socket to be readable.
        shutdown(Socket(), SD_BOTH);
        closesocket(Socket());
    }
    closed_ = true;
}

bool NetUser::CommSocket::MakeNonBlocking()
{
    u_long on = 1;
    return ioctlsocket(Socket(), FIONBIO, &on) == 0;
}

DWORD NetUser::CommSocket::TrySend(const char* bytes, DWORD length)
{
    // Under the lock, so the handle cannot be closed, and its value reused, meanwhile.
    CriticalSectionDR::Acquire guard(lock_);
    if (closed_) {
        throw Win32::Exception(DWORD(WSAENOTSOCK));
    }
    const int n = send(Socket(), bytes, int(std::min<DWORD>(length, kLargestPlainWrite)), 0);
    if (n != SOCKET_ERROR) {
        return DWORD(n);
    }
    const DWORD code = DWORD(WSAGetLastError());
    if (code == WSAEWOULDBLOCK) {
        return 0;
    }
    throw Win32::Exception(code);
}

DWORD NetUser::CommSocket::TryReceive(char* bytes, DWORD length)
{
    // As TrySend: the handle stays this socket's over the call.
    CriticalSectionDR::Acquire guard(lock_);
    if (closed_) {
        throw Win32::Exception(DWORD(WSAENOTSOCK));
    }
    const int n = recv(Socket(), bytes, int(std::min<DWORD>(length, kLargestPlainWrite)), 0);
    if (n > 0) {
        return DWORD(n);
    }
    if (n == 0) {
        throw Win32::Exception(kGracefulShutdown);
    }
    const DWORD code = DWORD(WSAGetLastError());
    if (code == WSAEWOULDBLOCK) {
        return 0;
    }
    throw Win32::Exception(code);
}

void NetUser::CommSocket::WaitReadable(DWORD timeoutMs)
{
    // Polled on this thread, so arriving bytes wake it straight from the kernel.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Socket(), &readable);
    const timeval bound{long(timeoutMs / 1000), long(timeoutMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &bound) == SOCKET_ERROR) {
        const DWORD code = DWORD(WSAGetLastError());
        CriticalSectionDR::Acquire guard(lock_);
        // A closed socket is told by the read that follows.
        if (!closed_) {
            throw Win32::Exception(code);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The threads. Each holds its socket, so it may outlive the connection that made it;
// an I/O failure signals broken and ends it.

namespace
{

// What both threads hold: the socket and the signals.
template <class Queue>
class ConnectionThread : public Win32::Thread
{
public:
    ConnectionThread(const IRefPtr<NetUser::CommSocket>& socket, Queue& queue, NetSignals& signals)
        : socket_(socket), queue_(queue), signals_(signals)
    {
    }

protected:
    // An item (or place) taken; false on stop or broken, where the free Took throws.
    bool Taken(NetWait wait) const { return wait == NetWait::Taken; }

    // Closed at once, so the other thread's transfer ends and the server frees the
    // name before a reconnection.
    void Fail()
    {
        signals_.SetBroken();
        socket_->Close();
    }

    IRefPtr<NetUser::CommSocket> socket_;
    Queue& queue_;
    NetSignals& signals_;
};

} // namespace

class NetUser::SendThread : public ConnectionThread<NetOrderedQueue<NetMessage>>
{
public:
    using ConnectionThread::ConnectionThread;

    // An encoded frame: written on the caller's thread when nothing is queued or being
    // written, else queued. False when it took no place in the queue.
    bool Submit(const IRefPtr<NetMessage>& message)
    {
        CriticalSectionDR::Acquire guard(lane_);
        if (writing_ || queue_.Count() > 0) {
            queue_.Put(message);
            return true;
        }
        try {
            message->Sent(socket_->TrySend(message->Unsent(), message->UnsentLength()));
        } catch (const Win32::Exception& e) {
            // Nothing went out: the frame waits for the next connection, as a queued one.
            queue_.Put(message);
            // A caller may still hold a retired connection's thread; the broken event is
            // the next connection's by then, so only a live socket's failure sets it.
            if (e.Code() != DWORD(WSAENOTSOCK)) {
                Fail();
            }
            return true;
        }
        if (message->UnsentLength() == 0) {
            return false;
        }
        // The rest goes out before any frame sent after this one.
        handedOver_ = message;
        queue_.PutFirst(message);
        return true;
    }

protected:
    DWORD Main() override
    {
        try {
            while (Taken(queue_.TakeItem(&signals_, INFINITE))) {
                IRefPtr<NetMessage> message = Next();
                if (!message) {
                    continue;
                }
                while (message->UnsentLength() > 0) {
                    socket_->WriteAsync(message->Unsent(), message->UnsentLength(), &overlapped_);
                    message->Sent(Completed());
                }
                CriticalSectionDR::Acquire guard(lane_);
                writing_ = false;
            }
        } catch (...) {
            Fail();
        }
        return 0;
    }

private:
    // The bytes of the write just started. The result's own wait, not the event's, so
    // that the transfer may be made on this thread.
    DWORD Completed()
    {
        const DWORD count = overlapped_.GetResult(*socket_);
        overlapped_.Reset();
        if (count == 0) {
            throw Win32::Exception(kGracefulShutdown);
        }
        return count;
    }

    IRefPtr<NetMessage> Next()
    {
        CriticalSectionDR::Acquire guard(lane_);
        IRefPtr<NetMessage> message = queue_.Take();
        writing_ = bool(message);
        if (message && message != handedOver_) {
            // Begun on an earlier connection, which the server has forgotten.
            message->Resend();
        }
        handedOver_ = nullptr;
        return message;
    }

    // Orders the callers' writes against this thread's.
    CriticalSectionDR lane_;
    bool writing_ = false;
    // Written in part by a caller; its rest is the queue's head.
    IRefPtr<NetMessage> handedOver_;
    Win32::Overlapped overlapped_;
};

// Who reads the socket. A caller of Receive that finds the queue empty reads the next
// frame itself, so its bytes need no hand-over between threads; the receive thread
// reads once no caller came for a while, so frames still reach the queue (in its order
// and up to its bound) while the callers are busy, and a lost connection is seen.
class NetUser::ReceiveLane final : public NetWaiters
{
public:
    void WakeWaiters() override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
        }
        changed.notify_all();
        threadWake.notify_all();
    }

    std::mutex lock;
    // For the callers: a reader let go of the socket or queued a frame.
    std::condition_variable changed;
    // For the receive thread, which only the signals wake before its look comes.
    std::condition_variable threadWake;
    // A reader holds the socket.
    bool reading = false;
    // A caller came since the receive thread last looked.
    bool callerCame = false;
    // The current connection's.
    IRefPtr<CommSocket> socket;
    // Begun by a caller whose time ran out; the next reader goes on with it.
    IRefPtr<NetMessage> begun;

    // Under lock: the frame begun, else a new one.
    IRefPtr<NetMessage> TakeBegun();
};

namespace
{

// In real time, as the queues' waits count theirs.
using Started = std::chrono::steady_clock::time_point;

DWORD Remaining(Started start, DWORD timeoutMs)
{
    if (timeoutMs == INFINITE) {
        return INFINITE;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               start);
    return uint64_t(elapsed.count()) >= timeoutMs ? 0 : timeoutMs - DWORD(elapsed.count());
}

// Reads on with a frame until it is whole; Step::More when the time ran out first.
// waitFirst waits for the socket before the first read, where little is likely there;
// atOnce, when given, is set when the first read found bytes without a wait.
NetMessage::Step ReadFrame(NetUser::CommSocket& socket, NetMessage& message, DWORD timeoutMs, bool waitFirst,
                           bool* atOnce = nullptr)
{
    const Started start = std::chrono::steady_clock::now();
    for (bool wait = waitFirst;; wait = true) {
        DWORD left = INFINITE;
        if (wait) {
            left = Remaining(start, timeoutMs);
            socket.WaitReadable(std::min(left, kReadableWaitMs));
        }
        for (;;) {
            DWORD missing = 0;
            char* at = message.ReceiveBuffer(missing);
            const DWORD count = socket.TryReceive(at, missing);
            if (count == 0) {
                break;
            }
            if (atOnce != nullptr && !wait) {
                *atOnce = true;
            }
            const NetMessage::Step step = message.ContinueReceive(count);
            if (step != NetMessage::Step::More) {
                return step;
            }
        }
        if (left == 0) {
            return NetMessage::Step::More;
        }
    }
}

// A frame read whole: true when it goes to the queue. A bad length throws.
bool Deliverable(const NetMessage& message, NetMessage::Step step)
{
    if (step == NetMessage::Step::BadLength) {
        StderrLine("NetUser: a frame length of " + std::to_string(message.FrameLength()) + " ends the connection");
        throw Win32::Exception(DWORD(WSAECONNABORTED));
    }
    if (step == NetMessage::Step::Undecodable) {
        StderrLine("NetUser: a frame that does not decode was dropped: " + std::string(message.DecodeError().View()));
        return false;
    }
    return true;
}

// A place taken in the receive queue: filled, or given back when it goes.
class PlaceTaken
{
public:
    explicit PlaceTaken(NetSortedQueue<NetMessage>& queue) : queue_(queue) {}
    PlaceTaken(const PlaceTaken&) = delete;
    PlaceTaken& operator=(const PlaceTaken&) = delete;
    ~PlaceTaken()
    {
        if (!filled_) {
            queue_.ReturnPlace();
        }
    }
    void Fill(const IRefPtr<NetMessage>& message) { filled_ = queue_.Put(message); }

private:
    NetSortedQueue<NetMessage>& queue_;
    bool filled_ = false;
};

IRefPtr<NetMessage> NewFrame()
{
    IRefPtr<NetMessage> message(new NetMessage);
    message->BeginReceive();
    return message;
}

} // namespace

IRefPtr<NetMessage> NetUser::ReceiveLane::TakeBegun()
{
    IRefPtr<NetMessage> message = begun ? begun : NewFrame();
    begun = nullptr;
    return message;
}

class NetUser::RecvThread : public ConnectionThread<NetSortedQueue<NetMessage>>
{
public:
    RecvThread(const IRefPtr<NetUser::CommSocket>& socket, NetSortedQueue<NetMessage>& queue, NetSignals& signals,
               ReceiveLane& lane)
        : ConnectionThread(socket, queue, signals), lane_(lane)
    {
    }

protected:
    DWORD Main() override
    {
        try {
            while (TakeTheSocket()) {
                IRefPtr<NetMessage> message;
                {
                    std::lock_guard<std::mutex> guard(lane_.lock);
                    message = lane_.TakeBegun();
                }
                const NetMessage::Step step = ReadFrame(*socket_, *message, INFINITE, true);
                const bool deliver = Deliverable(*message, step);
                // With the queue full the frame is held here and the socket left unread.
                if (deliver && !Taken(queue_.TakePlace(&signals_, INFINITE))) {
                    GiveBack();
                    return 0;
                }
                if (deliver) {
                    queue_.Put(message);
                }
                GiveBack();
            }
            return 0;
        } catch (...) {
            // Any failure of the connection is handled as its loss, below.
        }
        GiveBack();
        Fail();
        return 0;
    }

private:
    // Once no caller came for a while and none reads; false on stop or broken.
    bool TakeTheSocket()
    {
        std::unique_lock<std::mutex> guard(lane_.lock);
        for (;;) {
            // A thread of a retired connection reads no more.
            if (signals_.Broken() || signals_.Stopped() || lane_.socket != socket_) {
                return false;
            }
            if (!lane_.reading && !lane_.callerCame) {
                lane_.reading = true;
                holding_ = true;
                return true;
            }
            lane_.callerCame = false;
            lane_.threadWake.wait_for(guard, std::chrono::milliseconds(kCallerAbsenceMs),
                                      [&] { return signals_.Broken() || signals_.Stopped(); });
        }
    }

    void GiveBack()
    {
        if (!holding_) {
            return;
        }
        holding_ = false;
        {
            std::lock_guard<std::mutex> guard(lane_.lock);
            if (lane_.socket != socket_) {
                return;
            }
            lane_.reading = false;
        }
        lane_.changed.notify_all();
    }

    ReceiveLane& lane_;
    // This thread took the socket and has not given it back.
    bool holding_ = false;
};

// ---------------------------------------------------------------------------------------
// The connection.

NetUser::NetUser(const QOString& nodeName)
    : nodeName_(nodeName), sendQueue_(Capacity("QEL_NETUSER_SENDQUEUE", kDefaultSendCapacity)),
      receiveQueue_(Capacity("QEL_NETUSER_RECVQUEUE", kDefaultReceiveCapacity)), lane_(new ReceiveLane)
{
    signals_.Watch(sendQueue_);
    signals_.Watch(receiveQueue_);
    signals_.Watch(*lane_);
    // No workstation name, no directory or no data server of that name: no port, and
    // Connect says the manager is not available.
    try {
        const QOString computer = GetComputerNameText();
        const QOString workstation = GetWorkstationName();
        NOMDataServer server;
        if (NOM::Instance()->FindDataServerByName(workstation, server)) {
            port_ = CommServerPort();
            host_ = workstation == computer ? QOString(".") : workstation;
        }
    } catch (...) {
        port_ = QOString();
        host_ = QOString();
    }
}

NetUser::~NetUser()
{
    try {
        Disconnect(0xFFFFFFFF);
    } catch (...) {
        // A destructor must not throw: the connection is closed as far as it could be.
    }
}

NetUser::ConnectInfo NetUser::BuildConnectInfo() const
{
    ConnectInfo info{nodeName_, port_, host_ == "." ? QOString("localhost") : host_, QOString()};
    try {
        VersionInfo component;
        const QOString version = component.Version();
        const QOString build = component.Build();
        if (!version.IsEmpty()) {
            info.version = version + " ";
        }
        info.version += build.IsEmpty() ? QOString("unknown") : build;
    } catch (const _com_error&) {
        info.version = "unknown";
    }
    return info;
}

void NetUser::LayOutHello(const ConnectInfo& info, char (&hello)[kHelloLength])
{
    std::memset(hello, 0, sizeof hello);
    std::memcpy(hello, info.nodeName.Data(), std::min<uint32_t>(info.nodeName.Length(), kMaxNodeNameLength));
    std::memcpy(hello + 64, info.version.Data(), std::min<uint32_t>(info.version.Length(), 59));
    const uint32_t marker = 255;
    for (int i = 0; i < 4; ++i) {
        hello[124 + i] = char((marker >> (8 * i)) & 0xFF);
    }
}

IRefPtr<NetUser::CommSocket> NetUser::OpenSocket(const ConnectInfo& info, uint32_t timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        try {
            return IRefPtr<CommSocket>(new CommSocket(info.port, info.host));
        } catch (const Win32::Exception& e) {
            // Not listening yet: tried again until the time is up.
            SayWaiting(info.host, info.port, GetTickCount() - start, e.Text());
        }
        if (timeoutMs == INFINITE) {
            Sleep(1000);
            continue;
        }
        // Signed, so the wrap of the tick count does not matter.
        const int32_t remaining = int32_t(start + timeoutMs - GetTickCount());
        if (remaining <= 0) {
            return nullptr;
        }
        Sleep(DWORD(std::min<int32_t>(1000, remaining)));
    }
}

NetUser::Answer NetUser::Handshake(CommSocket& socket, const ConnectInfo& info)
{
    char hello[kHelloLength];
    LayOutHello(info, hello);
    try {
        if (socket.Write(hello, kHelloLength) != kHelloLength) {
            return Answer::Failure;
        }
        // TCP may hand the answer over in pieces.
        char answer[4];
        DWORD got = 0;
        while (got < sizeof answer) {
            got += socket.Read(answer + got, sizeof answer - got);
        }
        uint32_t code = 0;
        for (int i = 3; i >= 0; --i) {
            code = (code << 8) | uint8_t(answer[i]);
        }
        switch (code) {
        case 0:
            return Answer::Accepted;
        case 1:
            return Answer::Duplicate;
        case 2:
            return Answer::Invalid;
        default:
            return Answer::Failure;
        }
    } catch (const Win32::Exception& e) {
        return e.Code() == kBrokenPipe ? Answer::NotAvailable : Answer::Failure;
    }
}

bool NetUser::RetireThreads(uint32_t firstWaitMs)
{
    // The receive thread waits on its read until the socket closes; the send thread
    // may still finish a frame meanwhile.
    bool ended = WaitForThreads(firstWaitMs, sendThread_.Get(), nullptr);
    if (socket_) {
        socket_->Close();
    }
    ended = WaitForThreads(kThreadsWaitMs, recvThread_.Get(), sendThread_.Get()) && ended;
    if (!ended) {
        StderrLine("NetUser: a thread of the connection of " + std::string(nodeName_.View()) +
                   " is still running; it ends on its own");
    }
    recvThread_ = nullptr;
    {
        CriticalSectionDR::Acquire guard(sendThreadLock_);
        sendThread_ = nullptr;
    }
    socket_ = nullptr;
    return ended;
}

bool NetUser::Connect(uint32_t timeoutMs)
{
    if (port_.IsEmpty()) {
        throw ManagerNotAvailable();
    }
    const ConnectInfo info = BuildConnectInfo();
    const std::lock_guard<std::mutex> connecting(connecting_);
    if (signals_.Stopped()) {
        // Disconnected for good (a reader that saw the break may come here meanwhile):
        // its next receive finds the stop.
        signals_.ResetBroken();
        return false;
    }
    if (recvThread_ || sendThread_) {
        // The old threads go first, so the server has seen the old connection end
        // (and freed the name) before the new hello.
        signals_.SetBroken();
        RetireThreads(kSendThreadWaitMs);
    }
    IRefPtr<CommSocket> socket = OpenSocket(info, timeoutMs);
    if (!socket) {
        return false;
    }
    switch (Handshake(*socket, info)) {
    case Answer::Accepted:
        break;
    case Answer::NotAvailable:
        throw ManagerNotAvailable();
    case Answer::Duplicate:
        throw DuplicateNodeName(nodeName_);
    case Answer::Invalid:
        throw InvalidNodeName(nodeName_);
    case Answer::Failure:
        throw BrokenConnection();
    }
    if (!socket->MakeNonBlocking()) {
        throw BrokenConnection();
    }
    IRefPtr<RecvThread> recv(new RecvThread(socket, receiveQueue_, signals_, *lane_));
    IRefPtr<SendThread> send(new SendThread(socket, sendQueue_, signals_));
    socket_ = socket;
    recvThread_ = recv;
    {
        CriticalSectionDR::Acquire guard(sendThreadLock_);
        sendThread_ = send;
    }
    {
        // The old connection's threads have ended, so none reads; a frame begun on
        // it is lost with it.
        std::lock_guard<std::mutex> guard(lane_->lock);
        lane_->socket = socket;
        lane_->begun = nullptr;
        lane_->reading = false;
    }
    signals_.ResetBroken();
    recv->Start();
    send->Start();
    return true;
}

bool NetUser::Send(const VSIN_Message& message, uint32_t timeoutMs)
{
    // Copied first, so a failing copy does not take a place it never fills.
    IRefPtr<NetMessage> item(new NetMessage(message));
    if (!Took(sendQueue_.TakePlace(&signals_, timeoutMs))) {
        return false;
    }
    if (!item->Encode()) {
        sendQueue_.ReturnPlace();
        StderrLine("NetUser: a message that does not encode was dropped: " + std::string(item->EncodeError().View()));
        return true;
    }
    IRefPtr<SendThread> thread;
    {
        CriticalSectionDR::Acquire guard(sendThreadLock_);
        thread = sendThread_;
    }
    if (!thread) {
        sendQueue_.Put(item);
    } else if (!thread->Submit(item)) {
        sendQueue_.ReturnPlace();
    }
    return true;
}

bool NetUser::Receive(VSIN_Message& message, uint32_t timeoutMs)
{
    const Started start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> guard(lane_->lock);
    lane_->callerCame = true;
    for (bool read = false;;) {
        // Broken before stop, both before the queue.
        const NetWait wait = receiveQueue_.TakeItem(&signals_, 0);
        if (wait == NetWait::Taken) {
            guard.unlock();
            IRefPtr<NetMessage> item = receiveQueue_.Take();
            if (item) {
                message = item->Message();
            }
            return true;
        }
        if (wait != NetWait::TimedOut) {
            return Took(wait);
        }
        const DWORD left = Remaining(start, timeoutMs);
        if (!lane_->reading && lane_->socket && !(read && left == 0)) {
            ReadAsCaller(guard, left);
            read = true;
            continue;
        }
        if (left == 0) {
            throw Timeout();
        }
        lane_->changed.wait_for(guard, std::chrono::milliseconds(left), [&] {
            return !lane_->reading || receiveQueue_.Count() > 0 || signals_.Broken() || signals_.Stopped();
        });
    }
}

void NetUser::ReadAsCaller(std::unique_lock<std::mutex>& guard, DWORD timeoutMs)
{
    lane_->reading = true;
    IRefPtr<CommSocket> socket = lane_->socket;
    IRefPtr<NetMessage> message = lane_->TakeBegun();
    guard.unlock();
    bool failed = false;
    try {
        // Bytes there at once may be a backlog: the frames of it that have come whole
        // are queued too, so the queue's order holds among them.
        bool backlog = false;
        for (DWORD left = timeoutMs;; left = 0) {
            // A frame is read into a free place only: a full queue leaves the socket.
            if (receiveQueue_.TakePlace(&signals_, 0) != NetWait::Taken) {
                break;
            }
            PlaceTaken place(receiveQueue_);
            const NetMessage::Step step = ReadFrame(*socket, *message, left, false, &backlog);
            if (step == NetMessage::Step::More) {
                break;
            }
            if (Deliverable(*message, step)) {
                place.Fill(message);
            }
            message = NewFrame();
            if (!backlog) {
                break;
            }
        }
    } catch (...) {
        failed = true;
    }
    guard.lock();
    // A reconnection meanwhile made the lane the new socket's.
    if (lane_->socket == socket) {
        lane_->reading = false;
        if (!failed && message->Transferred() > 0) {
            lane_->begun = message;
        }
    }
    lane_->changed.notify_all();
    if (failed) {
        guard.unlock();
        signals_.SetBroken();
        socket->Close();
        guard.lock();
    }
}

bool NetUser::Disconnect(uint32_t)
{
    signals_.SetStopped();
    signals_.SetBroken();
    const std::lock_guard<std::mutex> connecting(connecting_);
    if (!recvThread_ && !sendThread_) {
        // Nothing to wait for: the wait fails, as a wait on no objects does.
        Win32::SyncVector().Wait(nullptr, true, kSendThreadWaitMs);
    }
    RetireThreads(kSendThreadWaitMs);
    return true;
}

uint32_t NetUser::SendQueueCount()
{
    return sendQueue_.Count();
}

uint32_t NetUser::ReceiveQueueCount()
{
    return receiveQueue_.Count();
}

void WriteVersionInformation(std::ostream& os)
{
    IUnknownPtr unknown;
    HRESULT hr = unknown.CreateInstance(CLSID_SystemInformation, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    IVersionInformationPtr info;
    hr = info.QueryFrom(unknown);
    if (!info) {
        throw _com_error(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    const _bstr_t text = info->GetVersionInformation();
    os << std::string(static_cast<const char*>(text), text.length()) << '\n';
}
