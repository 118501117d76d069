// IPC servers: the courier pool and its accept turn, the socket and pipe listeners,
// and the courier's serving loop.
#include "messaging/IPCServer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "messaging/Channel.h"
#include "messaging/IPCSRRMessage.h"

static_assert(Socket::kBacklog >= int32_t(IPCServer::kCourierLimit), "the listen queue holds a client per courier");

namespace
{

std::mutex& TimingsLock()
{
    // Never deleted, so the lock stays usable while other static objects are destroyed at exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Callers hold TimingsLock for as long as they use the reference.
IPCServerTimings& StoredTimings()
{
    static IPCServerTimings* timings = new IPCServerTimings;
    return *timings;
}

// Frees a reply buffer that handle_request left in the message.
class ReplyBuffer
{
public:
    explicit ReplyBuffer(SRRMessage& reply) : reply_(reply) {}
    // The data must come from new char[], since it is freed that way, also when sending the answer
    // throws. A null pointer is fine.
    ~ReplyBuffer() { delete[] static_cast<char*>(reply_.data); }
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;

private:
    SRRMessage& reply_;
};

} // namespace

// Returns a copy. A server reads it once in its constructor, so later changes reach only servers
// made afterwards.
IPCServerTimings IPCServerTimings::Current()
{
    std::lock_guard<std::mutex> lk(TimingsLock());
    return StoredTimings();
}

void IPCServerTimings::SetForTesting(const IPCServerTimings& timings)
{
    std::lock_guard<std::mutex> lk(TimingsLock());
    StoredTimings() = timings;
}

void IPCServerTimings::ResetForTesting()
{
    std::lock_guard<std::mutex> lk(TimingsLock());
    StoredTimings() = IPCServerTimings();
}

// ---------------------------------------------------------------------------------------

IPCCourier::IPCCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second, const TaskAddress& servingTask,
                       IPCServer* server, DWORD receiveTimeout)
    : UniqueSRRThread(name, stop, second), server_(server), receiveTimeout_(receiveTimeout), servingTask_(servingTask)
{
}

IPCCourier::~IPCCourier() = default;

// The courier alternates between waiting for a client and serving it until that connection ends.
// The loop has no other way out than an exception.
DWORD IPCCourier::Body()
{
    const Win32::SyncVector stops = StopList();
    try {
        for (;;) {
            std::unique_ptr<IPCConnection> connection = server_->WaitForWork(stops);
            Serve(*connection, stops);
        }
    } catch (const QOShutdown& e) {
        // Told to stop, or retired for want of work: the thread just ends.
        SetExitMessage(e.Text());
        return 0;
    } catch (const QOXmsg& e) {
        throw QOXmsg(e.Text());
    }
}

// Each return makes Body drop the connection, which closes it, and look for the next client. A
// broken connection ends the same way; other exceptions pass on to Body and end the courier.
void IPCCourier::Serve(IPCConnection& connection, const Win32::SyncVector& stops)
{
    for (;;) {
        try {
            std::unique_ptr<char[]> frame;
            uint32_t frameLength = 0;
            // The time-out starts afresh for each request, so it limits the silence between
            // requests and not the life of the connection.
            if (!connection.Receive(frame, frameLength, stops, receiveTimeout_)) {
                return; // silent for too long
            }
            if (!IsCompleteSRRMessage(frame.get(), frameLength)) {
                return; // not ours: closed unanswered
            }
            const uint32_t dataLength = SRRMessageDataLength(frame.get());
            // The completeness check bounds this length by the bytes received, so a false claim
            // cannot cause a huge allocation. Zero gives null data with capacity 0, which
            // ParseSRRMessage accepts.
            std::unique_ptr<char[]> data(dataLength != 0 ? new char[dataLength] : nullptr);
            SRRMessage request;
            request.capacity = dataLength;
            request.data = data.get();
            TaskAddress client{};
            ParseSRRMessage(frame.get(), &client, request);
            // The data has been copied out, and handle_request may wait without limit, so the
            // frame is not kept meanwhile.
            frame.reset();
            if (request.sendType != SRRMessage::Send && request.sendType != SRRMessage::Post) {
                // No client ends a courier: only this connection goes.
                return;
            }
            // Saved because handle_request gets the request by non-const reference and may change
            // it.
            const uint32_t sendType = request.sendType;

            SRRMessage reply;
            ReplyBuffer replyBuffer(reply);
            handle_request(request, reply, client);
            // A posting client does not wait for an answer, so sending one would leave a stray
            // frame ahead of its next reply.
            if (sendType == SRRMessage::Send) {
                reply.sendType = SRRMessage::Reply;
                uint32_t total = 0;
                std::unique_ptr<char[]> answer = BuildSRRMessage(reply, &servingTask_, total);
                connection.SendReply(answer.get(), total, stops);
            }
        } catch (const IPCSRRConnectionBrokenExc&) {
            return;
        }
    }
}

void IPCCourier::handle_request(SRRMessage& request, SRRMessage& reply, const TaskAddress& client)
{
    // Made with the first request and kept for the courier's later ones.
    if (channel_ == nullptr) {
        channel_ = std::make_unique<DynamicChannel>(MakeLocalChannelAddress(servingTask_));
        proxy_ = SRR::MyAddress();
    }
    // Works on a copy so that proxy_ keeps the courier's own address. The serving task sees the
    // client's computer name and process id, while the mailbox id stays the courier's.
    TaskAddress proxy = proxy_;
    std::memcpy(proxy.computerName, client.computerName, sizeof proxy.computerName);
    proxy.processId = client.processId;
    switch (request.sendType) {
    case SRRMessage::Send:
        channel_->Send(proxy, request, reply, SRR::Infinite);
        break;
    case SRRMessage::Post:
        channel_->Post(proxy, request);
        break;
    default:
        throw SRRErrorExc("bad send-type in handle_request. Should not happen", -1);
    }
}

// ---------------------------------------------------------------------------------------

IPCServer::IPCServer(const TaskAddress& servingTask, const QOString& name, uint32_t maxNumCouriers)
    : timings_(IPCServerTimings::Current()), name_(name), servingTask_(servingTask), maxNumCouriers_(maxNumCouriers),
      waitForWork_(timings_.waitForWork), courierReceive_(timings_.courierReceive)
{
    if (maxNumCouriers_ > kCourierLimit) {
        throw IPCSRRExc("MaxNumCouriers exceeded", -1);
    }
    // GetCurrentThread gives a pseudo-handle that means whichever thread uses it. Duplicating it
    // yields a real handle that couriers can wait on, so they also stop when the creating thread
    // ends.
    creatorThread_ = new Win32::Sync(GetCurrentThread(), Win32::Handle::Duplicate);
}

IPCServer::~IPCServer()
{
    try {
        Stop();
    } catch (const QOXmsg&) {
        // A destructor must not throw: a server that did not stop cleanly is given up.
    }
}

IPCCourier* IPCServer::CreateCourier(const QOString& name, Win32::Sync* stop, Win32::Sync* second,
                                     const TaskAddress& servingTask, IPCServer* server, DWORD receiveTimeout)
{
    return new IPCCourier(name, stop, second, servingTask, server, receiveTimeout);
}

bool IPCServer::IsStopped() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return stopped_;
}

size_t IPCServer::CourierCount() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return couriers_.size();
}

void IPCServer::Start()
{
    CriticalSectionDR::Acquire guard(lock_);
    if (!stopped_) {
        return;
    }
    // One courier is enough to begin with, as WaitForWork adds more when clients arrive. With a
    // maximum of 0 none is started here.
    if (maxNumCouriers_ > 0) {
        AddCourierLocked();
    }
    // Set last, so a courier that fails to start leaves the server stopped and Start can be called
    // again.
    stopped_ = false;
}

void IPCServer::AddCourier()
{
    CriticalSectionDR::Acquire guard(lock_);
    AddCourierLocked();
}

void IPCServer::AddCourierLocked()
{
    IRefPtr<IPCCourier> courier(
        CreateCourier(name_, &stopEvent_, creatorThread_.Get(), servingTask_, this, courierReceive_));
    // Listed only once it has started, so Stop never waits for a thread that did not run. The new
    // courier cannot touch the list before the caller drops lock_.
    courier->Start();
    couriers_.push_back(courier);
}

// The caller holds lock_. Removes at most one ended courier, waiting up to timings_.reaping for
// it.
void IPCServer::ReapOne()
{
    if (couriers_.empty()) {
        return;
    }
    Win32::SyncVector threads;
    for (const IRefPtr<IPCCourier>& courier : couriers_) {
        threads.Append(courier.Get());
    }
    DWORD index = 0;
    // The threads were appended in list order, so the index fits both: if the second of three has
    // ended, index 1 erases couriers_[1].
    if (threads.Wait(&index, false, timings_.reaping) && index < couriers_.size()) {
        couriers_.erase(couriers_.begin() + index);
    }
}

// acceptTurn_ lets one courier at a time into Accept while the other idle ones queue for the turn.
// Whoever gets a client passes the turn on before serving.
std::unique_ptr<IPCConnection> IPCServer::WaitForWork(const Win32::SyncVector& courierStops)
{
    Win32::SyncVector list = courierStops;
    list.Append(&acceptTurn_);
    DWORD index = 0;
    // The turn was appended last, so its index equals the number of stops: with two stops, 0 and 1
    // are stops and 2 is the turn. A stop or a time-out throws, which Body takes as a normal end,
    // so surplus idle couriers retire.
    if (!list.Wait(&index, false, waitForWork_) || index != courierStops.Count()) {
        throw SRRShutdownExc("wait for work shutdown");
    }

    std::unique_ptr<IPCConnection> connection;
    try {
        // The holder of the turn does not retire on a time-out; it keeps listening and uses each
        // empty round to reap.
        while (connection == nullptr) {
            connection = Accept(courierStops, waitForWork_);
            if (connection == nullptr) {
                // Taken only for the reaping, since holding it through Accept would block Stop and
                // CourierCount.
                CriticalSectionDR::Acquire guard(lock_);
                ReapOne();
            }
        }
    } catch (...) {
        // The turn must outlive this courier, or no one accepts after a restart.
        acceptTurn_.Release(1);
        throw;
    }

    acceptTurn_.Release(1);
    if (acceptTurn_.Wait(0)) {
        // Nobody took the turn: no idle courier waits for the next client.
        acceptTurn_.Release(1);
        CriticalSectionDR::Acquire guard(lock_);
        ReapOne();
        // Once Stop has set its event no courier may be added, or the list Stop is waiting on
        // could keep changing.
        DWORD stopIndex = 0;
        const bool stopping = courierStops.Count() > 0 && courierStops.Wait(&stopIndex, false, 0);
        // The calling courier is still in the list. With a maximum of 1 no second one is added,
        // and the next client waits until this courier returns.
        if (!stopping && couriers_.size() < maxNumCouriers_) {
            AddCourierLocked();
        }
    }
    return connection;
}

// Returns only when all couriers have ended, however many slices that takes. A courier's own
// thread must not call it, as it would wait for itself.
void IPCServer::Stop()
{
    {
        CriticalSectionDR::Acquire guard(lock_);
        if (stopped_) {
            return;
        }
    }
    stopEvent_.Set();
    for (;;) {
        std::vector<IRefPtr<IPCCourier>> listed;
        {
            // Waiting happens on a copy, outside the lock, because couriers need lock_ on their
            // way out of WaitForWork.
            CriticalSectionDR::Acquire guard(lock_);
            listed = couriers_;
        }
        if (!listed.empty()) {
            Win32::SyncVector threads;
            for (const IRefPtr<IPCCourier>& courier : listed) {
                threads.Append(courier.Get());
            }
            if (!threads.Wait(nullptr, true, timings_.stopSlice)) {
                continue;
            }
        }
        // Comparing and clearing share one lock section. If A and B were copied and A added C
        // before ending, the sizes are 2 and 3 and the loop goes round again.
        CriticalSectionDR::Acquire guard(lock_);
        // A courier may have added another while the others ended.
        if (couriers_.size() != listed.size() || !std::equal(couriers_.begin(), couriers_.end(), listed.begin())) {
            continue;
        }
        couriers_.clear();
        // Reset only after the last courier has ended, since one still running could miss the
        // stop. After that Start works again.
        stopEvent_.Reset();
        stopped_ = true;
        return;
    }
}

// ---------------------------------------------------------------------------------------

SocketServer::SocketServer(const TaskAddress& servingTask, uint32_t ipv4, uint16_t port, const QOString& name)
    : IPCServer(servingTask, name), ipv4_(ipv4), port_(port)
{
    listener_ = std::make_unique<Socket>(TCP_SocketAddress(ipv4_, port_));
    IRefPtr<SocketMgr> manager = SocketMgr::Instance();
    const SocketAddress address = listener_->GetAddress();
    SOCKET s = listener_->Handle()->GetSocket();
    // Bound at once: the port is taken (or refused) here and clients may connect
    // before the first courier accepts.
    if (bind(s, address.Address(), address.Length()) == SOCKET_ERROR || listen(s, Socket::kBacklog) == SOCKET_ERROR) {
        SocketMgr::ThrowLastError();
    }
    listener_->Handle()->SetState(SocketHandle::Listening);
}

SocketServer::~SocketServer()
{
    try {
        // Not left to the base destructor: running couriers call Accept, which needs listener_,
        // and that member is gone by then.
        Stop();
    } catch (const QOXmsg&) {
        // A destructor must not throw: a server that did not stop cleanly is given up.
    }
}

// Asks the system for the bound address, so a server made with port 0 can learn the port it was
// given.
SocketAddress SocketServer::LocalAddress() const
{
    sockaddr_in bound;
    std::memset(&bound, 0, sizeof bound);
    int length = int(sizeof bound);
    if (getsockname(listener_->Handle()->GetSocket(), reinterpret_cast<sockaddr*>(&bound), &length) == SOCKET_ERROR) {
        SocketMgr::ThrowLastError();
    }
    return SocketAddress(SOCK_STREAM, bound);
}

std::unique_ptr<IPCConnection> SocketServer::Accept(const Win32::SyncVector& waits, DWORD timeout)
{
    IRefPtr<SocketMgr> manager = SocketMgr::Instance();
    SOCKET s = listener_->Handle()->GetSocket();
    // Waited for here rather than in Socket::Accept, which leaves the listener invalid
    // for good after a stop or a client that went before it was taken.
    if (!manager->WaitReadable(s, waits, timeout)) {
        return nullptr;
    }
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int peerLength = int(sizeof peer);
    SOCKET accepted = accept(s, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted == INVALID_SOCKET) {
        const int code = WSAGetLastError();
        // The client left between the wait and the accept. That is no fault of the listener, so
        // null sends WaitForWork round again; other errors end the courier.
        if (code == WSAECONNABORTED || code == WSAECONNRESET || code == WSAEWOULDBLOCK) {
            return nullptr;
        }
        SocketMgr::ThrowLastError();
    }
    IRefPtr<SocketHandle> handle(new SocketHandle(accepted, SocketHandle::Connected));
    return std::make_unique<SocketConnection>(std::make_unique<Socket>(handle.Get(), SocketAddress(SOCK_STREAM, peer)));
}

// ---------------------------------------------------------------------------------------

PipeServer::PipeServer(const TaskAddress& servingTask, const PipeTarget& pipeAddress, const QOString& name,
                       DWORD pipeBufferSize)
    : IPCServer(servingTask, name), pipeAddress_(pipeAddress),
      delay_(uint16_t(std::min<DWORD>(Timings().firstDelay, 0xFFFF))), firstDelay_(delay_),
      longestDelay_(uint16_t(std::min<DWORD>(Timings().longestDelay, 0xFFFF)))
{
    current_ = std::make_unique<IPCServerPipe>(QOString(pipeAddress_.pipe), pipeBufferSize);
}

PipeServer::~PipeServer()
{
    try {
        // Couriers use current_ through Accept, so they must have ended before it is destroyed.
        Stop();
    } catch (const QOXmsg&) {
        // A destructor must not throw: a server that did not stop cleanly is given up.
    }
    current_.reset();
}

void PipeServer::Pause(const Win32::SyncVector& waits)
{
    if (Timings().sleep) {
        Timings().sleep(delay_);
        return;
    }
    if (waits.Count() == 0) {
        Sleep(delay_);
        return;
    }
    DWORD index = 0;
    // True means that a stop was signalled during the pause; a time-out is its normal end.
    if (waits.Wait(&index, false, delay_)) {
        throw IPCPipeShutdownExc();
    }
}

// Changes current_, retry_ and delay_ without a lock, relying on the accept turn to admit one
// courier at a time.
std::unique_ptr<IPCConnection> PipeServer::Accept(const Win32::SyncVector& waits, DWORD timeout)
{
    if (retry_) {
        Pause(waits);
        if (delay_ < longestDelay_) {
            // With a first delay of 100 and a longest of 1000 the pauses run 100, 200, 400, 800,
            // 1000. Doubling in DWORD keeps a value such as 40000 from wrapping in 16 bits before
            // the cap applies.
            delay_ = uint16_t(std::min<DWORD>(DWORD(delay_) * 2, longestDelay_));
        }
    }
    std::unique_ptr<IPCServerPipe> next;
    try {
        if (!current_->WaitConnect(&waits, timeout)) {
            return nullptr;
        }
        // Made before the connected instance is given away, so the name does not go without one.
        // With all instances busy this waits until one is free or a stop comes.
        current_->NextInstance(next, &waits, INFINITE);
        ChannelAddress peer;
        peer.kind = ChannelAddress::Pipe;
        peer.pipe = pipeAddress_;
        auto connection = std::make_unique<PipeConnection>(peer, std::move(current_));
        current_ = std::move(next);
        retry_ = false;
        delay_ = firstDelay_;
        return connection;
    } catch (const QOShutdown&) {
        // Caught ahead of the general handler so that a stop ends the courier and is not retried
        // as a pipe failure.
        throw;
    } catch (const QOXmsg&) {
        // The failure goes no further: WaitForWork calls again, and the flag makes that call pause
        // first.
        retry_ = true;
        return nullptr;
    }
}
