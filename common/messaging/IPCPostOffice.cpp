// The post office: senders' states, their exchanges, and the pool of idle connections.
#include "messaging/IPCPostOffice.h"

#include "messaging/IPCSRRMessage.h"
#include "messaging/SocketMgr.h"

namespace
{

// Windows calls report "no handle" either way, as null or as INVALID_HANDLE_VALUE, so both are
// turned away before anything tries to duplicate them.
bool IsHandle(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

} // namespace

// ---------------------------------------------------------------------------------------

IPCConnectionManager::IPCConnectionManager() = default;

IPCConnectionManager::~IPCConnectionManager() = default;

// Remove takes and drops the pool's lock by itself, so Create runs without it. Two threads asking
// for one target at the same moment get two connections: the idle one and a new one.
std::unique_ptr<IPCConnection> IPCConnectionManager::Get(const ChannelAddress& target)
{
    if (std::unique_ptr<IPCConnection> idle = Remove(target)) {
        return idle;
    }
    return Create(target);
}

// Takes ownership in every case. The parameter outlives the guard, so a surplus connection is
// destroyed only after the lock has been dropped.
void IPCConnectionManager::Release(std::unique_ptr<IPCConnection> connection)
{
    if (connection == nullptr) {
        return;
    }
    const ChannelAddress peer = connection->GetAddress();
    CriticalSectionDR::Acquire guard(lock_);
    // Indexing makes an empty list for a target without one. As Remove erases a list it empties, a
    // target found in the map between calls has exactly one connection.
    std::vector<std::unique_ptr<IPCConnection>>& list = idle_[peer];
    if (list.empty()) {
        list.push_back(std::move(connection));
    }
    // Otherwise the connection is closed here: one idle connection per target.
}

std::unique_ptr<IPCConnection> IPCConnectionManager::Remove(const ChannelAddress& target)
{
    CriticalSectionDR::Acquire guard(lock_);
    auto it = idle_.find(target);
    if (it == idle_.end() || it->second.empty()) {
        return nullptr;
    }
    std::unique_ptr<IPCConnection> connection = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) {
        idle_.erase(it);
    }
    return connection;
}

SocketConnectionManager::SocketConnectionManager() = default;

SocketConnectionManager::~SocketConnectionManager() = default;

std::unique_ptr<IPCConnection> SocketConnectionManager::Create(const ChannelAddress& target)
{
    return std::make_unique<SocketConnection>(target);
}

// ---------------------------------------------------------------------------------------

IPCStateManager::IPCStateManager(const TaskAddress& sender, HANDLE stop1, HANDLE stop2,
                                 const ReferenceHandle<IPCConnectionManager>& connections)
    : sender_(sender), connections_(connections)
{
    // The member keeps the duplicate alive for as long as stops_ lists it. With neither handle
    // given, stops_ stays empty.
    if (IsHandle(stop1)) {
        stop1_ = new Win32::Sync(stop1, Win32::Handle::Duplicate);
        stops_.Append(stop1_.Get());
    }
    if (IsHandle(stop2)) {
        stop2_ = new Win32::Sync(stop2, Win32::Handle::Duplicate);
        stops_.Append(stop2_.Get());
    }
}

IPCStateManager::~IPCStateManager() = default;

// A new exchange drops any reply still pending from the last one.
std::unique_ptr<IPCConnection> IPCStateManager::BeginExchange(const ChannelAddress& target)
{
    // Fetched before lock_ is taken: the pool has its own lock, and a Get that throws leaves the
    // earlier pending reply in place.
    std::unique_ptr<IPCConnection> connection = connections_->Get(target);
    CriticalSectionDR::Acquire guard(lock_);
    pending_.reset();
    pendingLength_ = 0;
    lastTarget_ = target;
    return connection;
}

// Runs one whole exchange on a connection that no other exchange holds. lock_ guards only the
// pending fields and is not held while the answer is awaited.
int IPCStateManager::Send(const ChannelAddress& target, SRRMessage& request, SRRMessage& reply, DWORD timeout)
{
    std::unique_ptr<IPCConnection> connection = BeginExchange(target);
    uint32_t total = 0;
    std::unique_ptr<char[]> message = BuildSRRMessage(request, nullptr, total);
    std::unique_ptr<char[]> answer;
    uint32_t answerLength = 0;
    // On any failure the connection goes with this frame instead of back to the pool.
    connection->Transact(message.get(), total, answer, answerLength, stops_, timeout);
    message.reset();
    // Everything below reads the header without further checks, so the frame is proved whole
    // first. Throwing before Release also drops a connection whose answer made no sense.
    if (!IsCompleteSRRMessage(answer.get(), answerLength)) {
        throw SRRErrorExc("Invalid IPCSRR Message Response", -1);
    }
    // The exchange is over once the answer is whole, so the connection goes back even when the
    // reply turns out too long: GetReply works from the kept copy.
    connections_->Release(std::move(connection));

    const uint32_t length = SRRMessageDataLength(answer.get());
    // With a capacity of 100 and 300 data bytes, the whole 364-byte answer is kept, reply.length
    // tells the caller 300, and GetReply can then be called with a larger buffer.
    if (length > reply.capacity) {
        reply.length = length;
        CriticalSectionDR::Acquire guard(lock_);
        pending_ = std::move(answer);
        pendingLength_ = answerLength;
        return SRR::TooLong;
    }
    ParseSRRMessage(answer.get(), nullptr, reply);
    return SRR::Done;
}

int IPCStateManager::GetReply(const ChannelAddress& target, SRRMessage& reply)
{
    CriticalSectionDR::Acquire guard(lock_);
    // The target must be the one of the last exchange, so a reply kept from one target is never
    // handed out as another's.
    if (pending_ == nullptr || lastTarget_ != target) {
        throw SRRErrorExc("No reply pending", -14);
    }
    const uint32_t length = SRRMessageDataLength(pending_.get());
    reply.length = length;
    // The reply stays pending here, so the caller may come back with a buffer of the length just
    // reported.
    if (length > reply.capacity) {
        return SRR::TooLong;
    }
    ParseSRRMessage(pending_.get(), nullptr, reply);
    // Dropped only after parsing: if ParseSRRMessage throws, the reply can still be fetched. After
    // a success a second call finds nothing pending.
    pending_.reset();
    pendingLength_ = 0;
    return SRR::Done;
}

// Done means that the frame was sent, not that the target handled it. Like Send, a post discards a
// pending reply, and a failed SendOnly skips Release, which closes the connection.
int IPCStateManager::Post(const ChannelAddress& target, SRRMessage& message)
{
    std::unique_ptr<IPCConnection> connection = BeginExchange(target);
    uint32_t total = 0;
    std::unique_ptr<char[]> frame = BuildSRRMessage(message, nullptr, total);
    connection->SendOnly(frame.get(), total, stops_);
    frame.reset();
    connections_->Release(std::move(connection));
    return SRR::Done;
}

// ---------------------------------------------------------------------------------------

IPCPostOffice::IPCPostOffice(IPCConnectionManager* connections) : connections_(connections)
{
    // connectionsRef_ is the counted ownership that the states share. The plain pointer is used
    // for calls and doubles as the open mark: once null, Register and State refuse.
    ReferenceCount<IPCConnectionManager>::Create(connectionsRef_, connections);
}

IPCPostOffice::~IPCPostOffice()
{
    // Declared outside the block so that the states and pooled connections are torn down after
    // lock_ is dropped.
    std::map<TaskAddress, ReferenceHandle<IPCStateManager>, TaskAddressLess> states;
    ReferenceHandle<IPCConnectionManager> connections;
    {
        CriticalSectionDR::Acquire guard(lock_);
        connections_ = nullptr;
        states.swap(states_);
        connections.Swap(connectionsRef_);
    }
    // The manager goes with the last state that still uses it.
}

void IPCPostOffice::Register(const TaskAddress& sender, HANDLE stop1, HANDLE stop2)
{
    CriticalSectionDR::Acquire guard(lock_);
    if (connections_ == nullptr) {
        throw SRRShutdownExc("shutdown");
    }
    auto it = states_.find(sender);
    // The handles count only for a new state. For a known sender the ones passed here are ignored,
    // and its waits keep those the state was made with.
    if (it != states_.end()) {
        it->second->AddUse();
        return;
    }
    ReferenceHandle<IPCStateManager> state;
    ReferenceCount<IPCStateManager>::Create(state, new IPCStateManager(sender, stop1, stop2, connectionsRef_));
    states_.emplace(sender, std::move(state));
}

void IPCPostOffice::Unregister(const TaskAddress& sender, const ChannelAddress& target)
{
    ReferenceHandle<IPCStateManager> removed;
    std::unique_ptr<IPCConnection> idle;
    {
        CriticalSectionDR::Acquire guard(lock_);
        auto it = states_.find(sender);
        // Erasing only takes the state out of the map. An exchange still running on another thread
        // holds its own reference, and the state lives until that one ends.
        if (it != states_.end() && it->second->DropUse() == 0) {
            removed = std::move(it->second);
            states_.erase(it);
        }
        // Only an idle connection is in the pool, so one in use by another sender's exchange is
        // not touched.
        if (connections_ != nullptr) {
            idle = connections_->Remove(target);
        }
    }
    // The state and the connection go outside the lock.
}

ReferenceHandle<IPCStateManager> IPCPostOffice::State(const TaskAddress& sender)
{
    CriticalSectionDR::Acquire guard(lock_);
    if (connections_ == nullptr) {
        throw SRRShutdownExc("shutdown");
    }
    auto it = states_.find(sender);
    if (it != states_.end()) {
        return it->second;
    }
    ReferenceHandle<IPCStateManager> state;
    ReferenceCount<IPCStateManager>::Create(state, new IPCStateManager(sender, nullptr, nullptr, connectionsRef_));
    // Copied, not moved as in Register, because the same handle is returned to the caller.
    states_.emplace(sender, state);
    return state;
}

int IPCPostOffice::Send(const TaskAddress& sender, const ChannelAddress& target, SRRMessage& request, SRRMessage& reply,
                        DWORD timeout)
{
    // The post office's lock is free again once State returns. The exchange runs on the counted
    // handle alone, so one sender's long wait does not hold up the others.
    ReferenceHandle<IPCStateManager> state = State(sender);
    return state->Send(target, request, reply, timeout);
}

int IPCPostOffice::GetReply(const TaskAddress& sender, const ChannelAddress& target, SRRMessage& reply)
{
    ReferenceHandle<IPCStateManager> state = State(sender);
    return state->GetReply(target, reply);
}

int IPCPostOffice::Post(const TaskAddress& sender, const ChannelAddress& target, SRRMessage& message)
{
    ReferenceHandle<IPCStateManager> state = State(sender);
    return state->Post(target, message);
}

// ---------------------------------------------------------------------------------------

SocketPostOffice::SocketPostOffice() : IPCPostOffice(new SocketConnectionManager), sockets_(SocketMgr::Instance())
{
}

SocketPostOffice::~SocketPostOffice() = default;
