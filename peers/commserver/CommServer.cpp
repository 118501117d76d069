/*
 * Accepts loopback connections on one thread and serves each on a thread of its own. Serve starts
 * that thread in Handle, which reads the hello and calls Link; Link answers it and then reads
 * frame after frame, passing each to Route. Route writes a frame to the connection linked under
 * its destination address, offers it to the device handler, or returns a Nak to its sender. The
 * maps, lists and records are guarded by lock_, and changed_ wakes the threads waiting on them.
 * Where both locks are needed, lock_ is taken before a connection's writeLock.
 */
#include "CommServer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "DeviceEvents.h"
#include "LoopbackListener.h"
#include "messaging/nmm_base.h"
#include "messaging/nmm_mesg.h"
#include "network/NOM.h"
#include "network/NetMessage.h"
#include "tools/utils/Win32IO.h"

namespace commserver
{

namespace
{

// 64 bytes of name, 60 of version and a 4-byte marker.
constexpr uint32_t kHelloLength = 128;
constexpr uint32_t kGrowthLimit = 64 * 1024;
// 50 ms: about how long the accept loop, or a read with a deadline, can take to notice stop_.
constexpr long kPollMicroseconds = 50000;
// Enough for the usual frame and a few behind it, small beside a connection's threads.
constexpr size_t kInboxSize = 4096;

// Least significant byte first, so 2C 01 00 00 gives 300. The uint8_t cast keeps a byte of 0x80 or
// more from being sign-extended into the higher bits.
uint32_t GetU32(const char* at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | uint8_t(at[i]);
    }
    return value;
}

// A field that fills its whole width has no NUL, hence the bounded search and the fallback to
// size.
std::string Field(const char* at, size_t size)
{
    const char* end = static_cast<const char*>(std::memchr(at, 0, size));
    return std::string(at, end != nullptr ? size_t(end - at) : size);
}

// A frame's message read in place, past the frame header.
class MessageBytes : public std::streambuf
{
public:
    // The frame must outlive this buffer, which points into it. With a frame shorter than the
    // header, begin is clamped to the end and the stream is simply empty.
    explicit MessageBytes(const std::string& frame)
    {
        char* begin = const_cast<char*>(frame.data()) + std::min<size_t>(frame.size(), NetMessage::kHeaderLength);
        setg(begin, begin, const_cast<char*>(frame.data()) + frame.size());
    }
};

// The frame's message with source and destination swapped, marked Nak'd, request and
// Nakable cleared, its length recomputed; empty when the message does not decode.
std::string NakFrame(const std::string& frame)
{
    VSIN_Message message;
    try {
        MessageBytes bytes(frame);
        std::istream is(&bytes);
        message.Read(is);
    } catch (const QOXmsg&) {
        return {};
    }
    VSIN_Header* header = message.Header();
    std::swap(header->source, header->destination);
    // With Nakable cleared, this copy would not bring a Nak of its own if it were routed again.
    header->flags = uint8_t((header->flags | VSIN_Header::Naked) & ~(VSIN_Header::Request | VSIN_Header::Nakable));
    header->ComputeLength();
    message.ComputeLength();
    NetMessage encoded(message);
    if (!encoded.Encode()) {
        return {};
    }
    return std::string(encoded.Frame(), encoded.FrameLength());
}

} // namespace

CommServer::CommServer() = default;

// The threads use this object's members, so they must be joined before those are destroyed. The
// event handle is kept open through Stop, which lets a later Start reuse it.
CommServer::~CommServer()
{
    Stop();
    if (shutdownEvent_ != nullptr) {
        CloseHandle(shutdownEvent_);
    }
}

// A running server needs Stop before another Start: assigning to a std::thread that is still
// joinable terminates the process.
uint16_t CommServer::Start(uint16_t port)
{
    listener_ = Peers::ListenOnLoopback("commserver", port, port_);
    // Software nodes tell an expected end of the server from a failure by this event.
    if (shutdownEvent_ == nullptr) {
        shutdownEvent_ = CreateEventA(nullptr, TRUE, FALSE, kShutdownEventName);
    }
    if (shutdownEvent_ != nullptr) {
        // After a restart the event is still set from the last Stop, because a manual-reset event
        // stays set until it is reset.
        ResetEvent(shutdownEvent_);
    }
    // Must come before the thread starts, or after a Stop the new accept loop would end at once.
    stop_ = false;
    acceptThread_ = std::thread([this] { Serve(); });
    return port_;
}

void CommServer::Stop()
{
    // The listener check keeps a Stop without a running server, such as the destructor's after an
    // explicit Stop, from signalling the event again.
    if (shutdownEvent_ != nullptr && listener_ != INVALID_SOCKET) {
        SetEvent(shutdownEvent_);
    }
    stop_ = true;
    if (acceptThread_.joinable()) {
        // Once the accept thread has ended, no connection or thread can be added, and nothing uses
        // the listener that is closed next.
        acceptThread_.join();
    }
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& connection : connections_) {
            // Ends a blocked recv or send but leaves the handle open; closing it remains the job
            // of the connection's own thread in Handle.
            shutdown(connection->socket, SD_BOTH);
        }
        // Moved out so that the joins below run without lock_, which Handle needs in order to
        // finish.
        threads.swap(threads_);
    }
    // Wakes paused readers. They test stop_ under lock_, and lock_ was taken after stop_ was set,
    // so none can slip into its wait and miss this.
    changed_.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // These ids belong to threads joined above. The system may reuse an id, so a stale one could
    // match a thread of the next run.
    finished_.clear();
    refusing_ = false;
}

size_t CommServer::ThreadCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return threads_.size();
}

// Handle leaves its thread id in finished_ as its last act under lock_. Here the matching threads
// are moved to a local list and joined after lock_ is released, since such a thread may still be
// on its way out.
void CommServer::JoinFinished()
{
    std::list<std::thread> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::thread::id id : finished_) {
            const auto it = std::find_if(threads_.begin(), threads_.end(),
                                         [&](const std::thread& thread) { return thread.get_id() == id; });
            if (it != threads_.end()) {
                ended.splice(ended.end(), threads_, it);
            }
        }
        finished_.clear();
    }
    for (std::thread& thread : ended) {
        thread.join();
    }
}

void CommServer::SetAnswer(std::optional<uint32_t> code)
{
    std::lock_guard<std::mutex> guard(lock_);
    answer_ = code;
}

void CommServer::PauseReading(const std::string& node)
{
    std::lock_guard<std::mutex> guard(lock_);
    paused_.insert(node);
}

void CommServer::ResumeReading(const std::string& node)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        paused_.erase(node);
    }
    changed_.notify_all();
}

bool CommServer::SendRaw(const std::string& node, const std::string& bytes)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = linked_.find(node);
        if (it == linked_.end()) {
            return false;
        }
        // The shared pointer keeps the connection alive once lock_ is released, even if its thread
        // ends meanwhile.
        connection = it->second;
    }
    // Recorded before the write, so a test that has received the bytes also finds their record; a
    // failed write leaves a record too.
    Record(FrameRecord::Written, node, bytes);
    return Write(*connection, bytes);
}

bool CommServer::Disconnect(const std::string& node)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = linked_.find(node);
        if (it == linked_.end()) {
            return false;
        }
        // The reading thread sees the end and does the unlinking itself, so IsConnected can stay
        // true for a moment after this returns. WaitConnected with false waits for it.
        shutdown(it->second->socket, SD_BOTH);
        // A paused reader must see the end too.
        paused_.erase(node);
    }
    changed_.notify_all();
    return true;
}

bool CommServer::IsConnected(const std::string& node) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return linked_.count(node) != 0;
}

std::vector<HelloRecord> CommServer::Hellos() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return hellos_;
}

std::vector<FrameRecord> CommServer::Frames() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<FrameRecord> CommServer::Frames(FrameRecord::Direction direction) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<FrameRecord> chosen;
    std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(chosen),
                 [&](const FrameRecord& frame) { return frame.direction == direction; });
    return chosen;
}

// Counts from the creation of the object, as Stop does not clear the records. With recording off
// the count cannot grow, and the wait runs to its bound.
bool CommServer::WaitForHellos(size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] { return hellos_.size() >= count; });
}

bool CommServer::WaitForFrames(FrameRecord::Direction direction, size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] {
        return size_t(std::count_if(frames_.begin(), frames_.end(),
                                    [&](const FrameRecord& frame) { return frame.direction == direction; })) >= count;
    });
}

bool CommServer::WaitConnected(const std::string& node, bool connected, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] { return (linked_.count(node) != 0) == connected; });
}

// The directory is searched without lock_, and an exception from it counts as an unknown name. The
// result is a snapshot: another connection may take the name before the caller acts on it, so Link
// checks again.
uint32_t CommServer::AnswerFor(const std::string& name) const
{
    if (name.empty()) {
        return 2;
    }
    bool known = false;
    try {
        NOM* nom = NOM::Instance();
        NOMSoftwareNode node;
        NOMDevice device;
        known = nom->FindSoftwareNode(QOString(name), node) || nom->FindDevice(QOString(name), device);
    } catch (...) {
        known = false;
    }
    if (!known) {
        return 2;
    }
    std::lock_guard<std::mutex> guard(lock_);
    return linked_.count(name) != 0 ? 1 : 0;
}

void CommServer::Serve()
{
    while (!stop_) {
        // Runs on every pass, at least about every 50 ms when idle, so ended threads do not pile
        // up until Stop.
        JoinFinished();
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        timeval wait{0, kPollMicroseconds};
        // The time-out brings the loop back to test stop_; a plain accept would block until a
        // client came.
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) {
            continue;
        }
        const SOCKET accepted = accept(listener_, nullptr, nullptr);
        if (accepted == INVALID_SOCKET) {
            continue;
        }
        // Forwarded frames go out at once, not batched behind an acknowledgement.
        const int noDelay = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        std::lock_guard<std::mutex> guard(lock_);
        // Connections still waiting for their hello count too. The lock is held from this test to
        // the insertion, so the count cannot change in between.
        if (connections_.size() >= maxConnections_) {
            // Said once until the load drops below the limit again.
            if (!refusing_) {
                std::fprintf(stderr, "commserver: %zu connections served at once; new ones are refused\n",
                             connections_.size());
                refusing_ = true;
            }
            closesocket(accepted);
            continue;
        }
        refusing_ = false;
        auto connection = std::make_shared<Connection>();
        connection->socket = accepted;
        connections_.push_back(connection);
        // Started with lock_ held: Handle needs lock_ to report its end, so its id cannot reach
        // finished_ before the thread is in threads_.
        threads_.emplace_back([this, connection] { Handle(connection); });
    }
}

// Loops until count bytes are delivered: first from the inbox, then from the socket. If 1 byte is
// asked for and recv brings 300, the other 299 stay in the inbox for the next call.
bool CommServer::ReadExact(Connection& connection, char* buffer, size_t count, const Deadline* deadline,
                           const char* what)
{
    while (count > 0) {
        if (connection.inboxAt < connection.inboxEnd) {
            const size_t taken = std::min(count, connection.inboxEnd - connection.inboxAt);
            std::memcpy(buffer, connection.inbox.get() + connection.inboxAt, taken);
            connection.inboxAt += taken;
            buffer += taken;
            count -= taken;
            continue;
        }
        // Without a deadline this loop is skipped and recv blocks until data comes or the socket
        // is shut down. With one, it polls in slices until the socket is readable.
        while (deadline != nullptr) {
            if (stop_) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                std::fprintf(stderr, "commserver: %s%s%s not complete within its time-out; connection closed\n", what,
                             connection.node.empty() ? "" : " from ", connection.node.c_str());
                return false;
            }
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(connection.socket, &readable);
            // With 10 s left the slice is 50,000 microseconds; with 20,000 left it is 20,000, so
            // the wait does not overrun the deadline by a whole slice.
            const long slice = long(std::min<long long>(left.count(), kPollMicroseconds));
            timeval wait{slice / 1000000, slice % 1000000};
            const int ready = select(0, &readable, nullptr, nullptr, &wait);
            if (ready < 0) {
                return false;
            }
            if (ready > 0) {
                break;
            }
        }
        // A large piece goes straight to the caller; small ones through the inbox.
        if (count >= kInboxSize) {
            // The inbox is empty at this point, so bypassing it keeps the bytes in order.
            const int n = recv(connection.socket, buffer, int(std::min<size_t>(count, 0x10000)), 0);
            if (n <= 0) {
                return false;
            }
            buffer += n;
            count -= size_t(n);
            continue;
        }
        if (!connection.inbox) {
            connection.inbox = std::make_unique<char[]>(kInboxSize);
        }
        const int n = recv(connection.socket, connection.inbox.get(), int(kInboxSize), 0);
        if (n <= 0) {
            return false;
        }
        connection.inboxAt = 0;
        connection.inboxEnd = size_t(n);
    }
    return true;
}

// Any thread may call this. True can mean no more than that the bytes are queued behind another
// thread's send, not that they have gone out.
bool CommServer::Write(Connection& connection, const char* bytes, size_t length)
{
    std::unique_lock<std::mutex> guard(connection.writeLock);
    // Handle sets the socket to INVALID_SOCKET when it closes it, so a late device answer ends
    // here.
    if (connection.socket == INVALID_SOCKET || connection.writeFailed) {
        return false;
    }
    connection.outbox.append(bytes, length);
    if (connection.writing) {
        return true;
    }
    connection.writing = true;
    while (!connection.outbox.empty() && !connection.writeFailed) {
        connection.sending.clear();
        // The swap empties the outbox for writers that arrive during the send. The batch is read
        // without the lock, which works because only the thread that set writing touches sending.
        connection.sending.swap(connection.outbox);
        guard.unlock();
        const std::string& batch = connection.sending;
        // With a piece size of 3, a batch of 8 bytes goes out as 3, 3 and 2, provided send takes
        // each piece whole.
        const size_t piece = pieceSize_ != 0 ? pieceSize_.load() : batch.size();
        bool sent = true;
        for (size_t at = 0; sent && at < batch.size();) {
            const int n = send(connection.socket, batch.data() + at, int(std::min(piece, batch.size() - at)), 0);
            sent = n > 0;
            at += sent ? size_t(n) : 0;
        }
        guard.lock();
        connection.writeFailed = !sent;
    }
    // Has an effect after a failure alone: bytes queued during the failed send are dropped, though
    // their writers were told true.
    connection.outbox.clear();
    connection.writing = false;
    // Handle may be waiting for this before it closes the socket.
    connection.writeDone.notify_all();
    return !connection.writeFailed;
}

void CommServer::WaitWhilePaused(const std::string& node)
{
    std::unique_lock<std::mutex> guard(lock_);
    // stop_ is part of the condition so that a paused node cannot hold up Stop, which joins this
    // thread.
    changed_.wait(guard, [&] { return stop_ || paused_.count(node) == 0; });
}

void CommServer::Record(FrameRecord::Direction direction, const std::string& node, const char* bytes, size_t length)
{
    if (!recording_) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        frames_.push_back({direction, node, std::string(bytes, length)});
    }
    changed_.notify_all();
}

// The whole life of a connection, on its own thread. Every way out of the hello and of Link leads
// to the clean-up below, the one place where a served socket is closed.
void CommServer::Handle(const std::shared_ptr<Connection>& connection)
{
    char hello[kHelloLength];
    const Deadline helloDeadline = std::chrono::steady_clock::now() + helloTimeout_;
    if (ReadExact(*connection, hello, kHelloLength, &helloDeadline, "a hello")) {
        HelloRecord record{std::string(hello, kHelloLength), Field(hello, 64), Field(hello + 64, 60),
                           GetU32(hello + 124)};
        if (recording_) {
            std::lock_guard<std::mutex> guard(lock_);
            hellos_.push_back(record);
        }
        changed_.notify_all();
        connection->node = record.name;
        if (!closeAfterHello_) {
            Link(connection);
        }
    }
    // A device whose connection ends is off line; the server's own stop is no event.
    if (connection->linked && !stop_) {
        // linked is written by this same thread in Link, so it can be read here without lock_.
        DeviceEvents::Instance().Lost(connection->node, "its connection ended");
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (connection->linked) {
            linked_.erase(connection->node);
            const auto at = byAddress_.find(connection->address);
            if (at != byAddress_.end()) {
                at->second.erase(connection->node);
                // Route takes the first entry of an address's map without testing for emptiness,
                // so an empty map must not stay behind.
                if (at->second.empty()) {
                    byAddress_.erase(at);
                }
            }
        }
        connections_.remove(connection);
        // A device's answer may still come for this connection: it finds it closed. A
        // send under way ends first (a disconnect's shutdown ends a blocked one).
        std::unique_lock<std::mutex> writing(connection->writeLock);
        // The sender awaited here needs writeLock to finish, which the wait releases, and not
        // lock_, which stays held.
        connection->writeDone.wait(writing, [&] { return !connection->writing; });
        closesocket(connection->socket);
        // Set under writeLock, so a later Write sees it and does not send on a handle the system
        // may have given to another socket.
        connection->socket = INVALID_SOCKET;
        // The accept loop joins this thread once it has ended.
        finished_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
}

void CommServer::Link(const std::shared_ptr<Connection>& connection)
{
    std::optional<uint32_t> scripted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        scripted = answer_;
    }
    // A scripted code skips the name check entirely, so even an unknown or empty name can be
    // linked with a scripted 0.
    const uint32_t code = scripted ? *scripted : AnswerFor(connection->node);
    VSIN_Address address;
    bool addressed = false;
    if (code == 0) {
        try {
            addressed = NOM::Instance()->AddressOfNode(QOString(connection->node), address);
        } catch (...) {
            addressed = false;
        }
    }
    if (code == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        // Tested again because AnswerFor has released lock_ since. A second connection of the same
        // name does not replace the first, and as it stays unlinked, its end does not erase the
        // first one's entry.
        if (linked_.count(connection->node) == 0) {
            connection->linked = true;
            // 0 stands for no address: the node is linked by name but gets no entry in byAddress_,
            // so Route does not find it.
            connection->address = addressed ? address.GetValue() : 0;
            linked_[connection->node] = connection;
            if (connection->address != 0) {
                byAddress_[connection->address][connection->node] = connection;
            }
        }
    }
    changed_.notify_all();
    char answer[4];
    for (int i = 0; i < 4; ++i) {
        // Low byte first, as GetU32 reads: code 2 goes out as 02 00 00 00.
        answer[i] = char((code >> (8 * i)) & 0xFF);
    }
    // The link was entered before this write, so a client that has read its 0 can already be found
    // by frames for its address. Any other code is sent and the connection then closes.
    if (!Write(*connection, std::string(answer, 4)) || code != 0) {
        return;
    }
    if (connection->linked) {
        DeviceEvents::Instance().Reached(connection->node);
    }
    uint32_t frames = 0;
    for (;;) {
        // Tested between frames. A pause set while the thread already waits for a first byte takes
        // hold after that frame has been read and routed.
        WaitWhilePaused(connection->node);
        char head[NetMessage::kHeaderLength];
        // An idle link waits for its next frame as long as it likes; a begun one has its
        // time-out.
        if (stop_ || !ReadExact(*connection, head, 1)) {
            return;
        }
        const Deadline frameDeadline = std::chrono::steady_clock::now() + frameTimeout_;
        if (!ReadExact(*connection, head + 1, sizeof head - 1, &frameDeadline, "a frame")) {
            return;
        }
        // The length counts the header too, so a frame with a body must exceed kHeaderLength.
        const uint32_t length = GetU32(head + 4);
        if (length <= NetMessage::kHeaderLength || length > kMaxFrameLength) {
            std::fprintf(stderr, "commserver: a frame length of %lu from %s is no message's; connection closed\n",
                         static_cast<unsigned long>(length), connection->node.c_str());
            return;
        }
        std::string frame(head, sizeof head);
        // Grows with what arrives, not by what the length field claims.
        while (frame.size() < length) {
            const size_t at = frame.size();
            // With 100,000 bytes still due, the steps are 65,536 and 34,464. A sender that
            // announces much and sends little costs one step of memory.
            frame.resize(std::min<size_t>(length, at + kGrowthLimit));
            if (!ReadExact(*connection, frame.data() + at, frame.size() - at, &frameDeadline, "a frame")) {
                return;
            }
        }
        Record(FrameRecord::Received, connection->node, frame);
        Route(connection, std::move(frame));
        const uint32_t limit = closeAfterFrames_;
        // The limit is read after each frame, and frames are counted while it is non-zero. With 2
        // set from the start, the link ends after its second frame.
        if (limit != 0 && ++frames >= limit) {
            return;
        }
    }
}

void CommServer::Route(const std::shared_ptr<Connection>& from, std::string frame)
{
    VSIN_Header header;
    try {
        MessageBytes bytes(frame);
        std::istream is(&bytes);
        uint32_t announced = 0;
        // Read to move the stream on to the header; the value itself is not used.
        ReadLength(is, announced);
        header.Read(is);
    } catch (const QOXmsg&) {
        // A frame whose header does not decode is dropped without a Nak, and the connection stays
        // open.
        return;
    }
    std::shared_ptr<Connection> to;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto at = byAddress_.find(header.destination.GetValue());
        if (at != byAddress_.end() && header.destination.GetValue() != 0) {
            // The copied pointer keeps the destination alive after lock_ is released, so the write
            // below does not hold up other connections.
            to = at->second.begin()->second;
        }
    }
    if (to) {
        Record(FrameRecord::Written, to->node, frame);
        Write(*to, frame);
        return;
    }
    const bool nakable = (header.flags & VSIN_Header::Nakable) != 0;
    // Moved, not copied; the Nak callback shares it, so the frame lives as long as either callback
    // holder or handler keeps it.
    const Frame shared = std::make_shared<const std::string>(std::move(frame));
    // May run later on another thread. It holds the sender's connection, so a Nak after that
    // connection has closed just fails in Write. It holds the server by plain pointer, so the
    // server must outlive it.
    auto nak = [this, from, shared, nakable] {
        const std::string bytes = nakable ? NakFrame(*shared) : std::string();
        if (!bytes.empty()) {
            Record(FrameRecord::Written, from->node, bytes);
            Write(*from, bytes);
        }
    };
    if (deviceHandler_) {
        auto answer = [this, from](const char* bytes, size_t length) {
            Record(FrameRecord::Written, from->node, bytes, length);
            Write(*from, bytes, length);
        };
        if (deviceHandler_(shared, header.destination.GetValue(), DeviceReply{answer, nak})) {
            return;
        }
    }
    // Reached when there is no handler or the handler declined with false; a handler that returns
    // true has taken over the reply.
    nak();
}

} // namespace commserver
