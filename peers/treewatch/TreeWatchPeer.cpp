/*
 * Serves one framed request per connection. The thread started by Start accepts sockets into a
 * bounded queue, pool threads take them from there, read the frame within its deadline, and turn
 * the text into a reply. Node records, tasks, held sockets and the kept history are guarded by
 * lock_, while the accept queue and its counts have poolLock_. Replies are worked out under lock_
 * but sent after it is released. A worker asking for a task when there is none leaves its socket
 * in a queue, and whoever next adds a task, a test or a dirty mark, sends it on that socket.
 */
#include "TreeWatchPeer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "LoopbackListener.h"
#include "messaging/IPCSRRMessage.h"
#include "tools/utils/Win32IO.h"

namespace treewatch
{

namespace
{

// Four bytes with no terminating zero, so they are compared and copied by size and not as a C
// string.
constexpr char kMagic[4] = {'Q', 'E', 'L', 'S'};
// Requests are short texts and trees; anything longer is no request of ours.
constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;
// How often a waiting thread looks at the stop and its deadline.
constexpr std::chrono::microseconds kSlice{100000};

// Empty pieces are kept: "a\n." gives "a" and ".", while "a\n" gives "a" and "". Even an empty
// text gives one empty line, so the first line can be read without a check.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// True when the socket turned ready for reading (writing: write) within the slice.
bool WaitReady(SOCKET s, bool write, std::chrono::microseconds slice)
{
    // select overwrites the set it is given, so a new one is built on each call. An error counts
    // as not ready, just like a timeout.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Whole seconds and the rest in microseconds: kSlice becomes {0, 100000}. An empty slice
    // becomes {0, 0}, which only polls.
    timeval bound{long(slice.count() / 1000000), long(slice.count() % 1000000)};
    return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &bound) > 0;
}

// Called where a new tree is stored, so a client that compares cookies sees the change. Changes of
// state or holder alone leave the cookie as it is.
std::string NextCookie(NodeRecord& record)
{
    ++record.cookie;
    return std::to_string(record.cookie);
}

} // namespace

TreeWatchPeer::TreeWatchPeer(std::string treesDirectory) : treesDirectory_(std::move(treesDirectory))
{
}

TreeWatchPeer::~TreeWatchPeer()
{
    // The threads use this object, and destroying a std::thread that is still joinable ends the
    // process, so they must be joined first.
    Stop();
}

uint16_t TreeWatchPeer::Start(uint16_t port)
{
    listener_ = Peers::ListenOnLoopback("treewatch", port, port_);
    // Cleared before the thread starts; a flag left set by an earlier Stop would end the serving
    // loop at once.
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return port_;
}

void TreeWatchPeer::Stop()
{
    // The order matters. The flag ends the loops, the join waits for the threads that could still
    // hold a socket or use the listener, and only then are the held sockets and the listener
    // closed. A second call finds nothing left to do.
    stop_ = true;
    if (thread_.joinable()) {
        // The serving thread joins the connections, which see the stop within a slice.
        thread_.join();
    }
    {
        // A held worker must not block on its read for ever.
        std::lock_guard<std::mutex> guard(lock_);
        for (SOCKET held : held_) {
            closesocket(held);
        }
        held_.clear();
        changed_.notify_all();
    }
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
}

// The word is compared with the whole first line. A canned reply goes before the built-in answers,
// but a two-line "report_for_validate" arriving on a connection is dealt with in Handle and does
// not get here.
void TreeWatchPeer::SetReply(const std::string& word, const std::string& reply)
{
    std::lock_guard<std::mutex> guard(lock_);
    replies_[word] = reply;
}

void TreeWatchPeer::ClearReplies()
{
    std::lock_guard<std::mutex> guard(lock_);
    replies_.clear();
}

void TreeWatchPeer::SetNode(const std::string& name, const NodeRecord& record)
{
    std::lock_guard<std::mutex> guard(lock_);
    nodes_[name] = record;
}

NodeRecord TreeWatchPeer::Node(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Asking for an unknown name creates its record, reading the tree file if there is one, so the
    // node shows up in "get_tree_states" from then on.
    return Record(name);
}

void TreeWatchPeer::QueueTask(const std::string& task)
{
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The node name stays empty, so a later dirty mark of a named node does not overwrite this
        // task.
        tasks_.push_back(Task{{}, {}, task});
        DispatchLocked(deliveries);
    }
    Deliver(deliveries);
}

size_t TreeWatchPeer::QueuedTasks() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tasks_.size();
}

size_t TreeWatchPeer::HeldRequests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

std::vector<std::string> TreeWatchPeer::ReportingWorkers() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {workers_.begin(), workers_.end()};
}

std::vector<Validation> TreeWatchPeer::Validations() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {validations_.begin(), validations_.end()};
}

bool TreeWatchPeer::WaitForHeld(size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // The condition is tested before the first wait, so a count already reached returns at once.
    return changed_.wait_for(guard, bound, [&] { return held_.size() >= count; });
}

bool TreeWatchPeer::WaitForValidations(size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // Uses the running count, because validations_ stops growing at kKept entries.
    return changed_.wait_for(guard, bound, [&] { return validationCount_ >= count; });
}

bool TreeWatchPeer::WaitForRequests(size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] { return requestCount_ >= count; });
}

// A held worker that went away is dropped, so its task goes to the next one. The
// replies leave outside the lock: a worker slow to read holds no other client.
void TreeWatchPeer::DispatchLocked(std::vector<Delivery>& deliveries)
{
    // Oldest task to longest-waiting worker, until one of the queues is empty.
    while (!tasks_.empty() && !held_.empty()) {
        const SOCKET connection = held_.front();
        held_.pop_front();
        char byte;
        // A live worker sends nothing while it waits, so its socket is not readable. A readable
        // socket whose recv gives 0 or an error has been closed or broken. MSG_PEEK leaves any
        // byte that did arrive in place.
        const bool gone = WaitReady(connection, false, {}) && recv(connection, &byte, 1, MSG_PEEK) <= 0;
        if (gone) {
            closesocket(connection);
            // The task has not been taken off yet, so the next held worker gets it.
            continue;
        }
        // From here the socket belongs to the delivery; it is out of held_, so Stop will not close
        // it as well.
        deliveries.push_back({connection, std::move(tasks_.front().text)});
        tasks_.pop_front();
    }
    changed_.notify_all();
}

// Must be called without lock_, as a send may wait until its deadline. It closes each socket
// itself, because the thread that read the request gave it up when it was held.
void TreeWatchPeer::Deliver(std::vector<Delivery>& deliveries)
{
    for (const Delivery& delivery : deliveries) {
        WriteReply(delivery.connection, delivery.text);
        closesocket(delivery.connection);
    }
    deliveries.clear();
}

bool TreeWatchPeer::TakeTaskLocked(SOCKET connection, std::string& task)
{
    // A request is held only when no task waits, and each added task is followed by a dispatch. So
    // whenever lock_ is free, at most one of tasks_ and held_ has entries.
    if (!tasks_.empty()) {
        task = std::move(tasks_.front().text);
        tasks_.pop_front();
        return true;
    }
    held_.push_back(connection);
    changed_.notify_all();
    return false;
}

// These answers are cut from the raw request by offset, so newlines inside the tree or failure
// text survive.
std::string TreeWatchPeer::AnswerValidationLocked(const std::vector<std::string>& lines, const std::string& request)
{
    Validation validation;
    validation.kind = lines[0];
    validation.worker = lines.size() > 1 ? lines[1] : "";
    // The 2 stands for the newlines after the kind and the worker. In
    // "validated_tree\n7\nMETER1\n..." that is 14 + 1 + 2 = 17, where METER1 begins. A request of
    // the first line alone would give 16 for 14 characters, and substr throws beyond the end,
    // hence the min.
    const size_t afterWorker = std::min(request.size(), lines[0].size() + validation.worker.size() + 2);
    if (validation.kind == "validate_failed" && lines.size() > 2 && lines[2].rfind("parse_error", 0) == 0) {
        // This form has no node line, so everything after the worker is text, kept to the last
        // character.
        validation.text = request.substr(afterWorker);
    } else if (lines.size() > 2) {
        validation.node = lines[2];
        const size_t afterNode = std::min(request.size(), afterWorker + validation.node.size() + 1);
        validation.text = request.substr(afterNode);
        if (validation.kind == "validated_tree") {
            // The tree is closed by "\n.".
            if (validation.text.size() >= 2 && validation.text.compare(validation.text.size() - 2, 2, "\n.") == 0) {
                validation.text.resize(validation.text.size() - 2);
            }
            // Only a validated tree changes the node; a failure is just recorded.
            NodeRecord& node = Record(validation.node);
            node.tree = validation.text;
            node.state = "clean";
            NextCookie(node);
        } else if (!validation.text.empty() && validation.text.back() == '\n') {
            // One closing newline is dropped: "Invalid security\n" is kept as "Invalid security".
            validation.text.pop_back();
        }
    }
    validations_.push_back(validation);
    if (validations_.size() > kKept) {
        validations_.pop_front();
    }
    // Goes on counting after old entries are dropped, which the bounded waits rely on.
    ++validationCount_;
    changed_.notify_all();
    return "TRUE";
}

std::vector<std::string> TreeWatchPeer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {requests_.begin(), requests_.end()};
}

size_t TreeWatchPeer::RequestCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requestCount_;
}

void TreeWatchPeer::RecordRequestLocked(const std::string& frame)
{
    requests_.push_back(frame);
    requestBytes_ += frame.size();
    ++requestCount_;
    // requestBytes_ is kept equal to the sum of the stored sizes. The test for more than one entry
    // keeps the newest frame even if it alone is larger than kKeptBytes. Two frames of a little
    // over 2 MiB already exceed the 4 MiB, so the older one goes.
    while (requests_.size() > kKept || (requests_.size() > 1 && requestBytes_ > kKeptBytes)) {
        requestBytes_ -= requests_.front().size();
        requests_.pop_front();
    }
    changed_.notify_all();
}

// Call with lock_ held. The reference stays good while other nodes are added, because std::map
// does not move its elements. The file is read only when the record is created; later changes on
// disk are not seen.
NodeRecord& TreeWatchPeer::Record(const std::string& name)
{
    auto found = nodes_.find(name);
    if (found != nodes_.end()) {
        return found->second;
    }
    // Without a readable file the node still gets a record: clean, cookie 1 and an empty tree.
    NodeRecord record;
    // A node name never reaches the file system unless it is a plain file name.
    if (!treesDirectory_.empty() && !name.empty() && name.find('/') == std::string::npos && name != "." &&
        name != "..") {
        std::ifstream file(treesDirectory_ + "/" + name + ".dat", std::ios::binary);
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            record.tree = text.str();
        }
    }
    return nodes_.emplace(name, record).first->second;
}

// Takes lock_ itself, so it must not be called with the lock held. Called directly, it does not
// add to the recorded requests; only Handle does that.
std::string TreeWatchPeer::Answer(const std::string& request)
{
    std::vector<std::string> lines = Lines(request);
    std::vector<Delivery> deliveries;
    std::string reply;
    {
        std::lock_guard<std::mutex> guard(lock_);
        reply = AnswerLocked(lines, request, deliveries);
    }
    Deliver(deliveries);
    return reply;
}

std::string TreeWatchPeer::AnswerLocked(std::vector<std::string>& lines, const std::string& request,
                                        std::vector<Delivery>& deliveries)
{
    if (!lines.empty()) {
        auto canned = replies_.find(lines.front());
        if (canned != replies_.end()) {
            return canned->second;
        }
    }
    // Comes before the check of the closing line, because a "validate_failed" answer need not end
    // with ".".
    if (!lines.empty() && (lines[0] == "validated_tree" || lines[0] == "validate_failed")) {
        return AnswerValidationLocked(lines, request);
    }
    // Other requests need at least a word and a last line of ".", so "dirty\nNODE" is refused.
    if (lines.size() < 2 || lines.back() != ".") {
        return "FALSE malformed request";
    }
    // From here the line counts cover the word and its arguments only.
    lines.pop_back();
    const std::string& word = lines[0];
    if (word == "dirty" && lines.size() == 2) {
        NodeRecord& node = Record(lines[1]);
        // The validation workers look at a node marked changed, once for marks that come
        // before a worker took the first: at its tree now, in the state before the first.
        auto queued = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.node == lines[1]; });
        if (queued == tasks_.end()) {
            // Must run before the state is set to dirty, since the task remembers the state the
            // node had. A later mark finds the task and leaves that value alone.
            queued = tasks_.insert(tasks_.end(), Task{lines[1], node.state, {}});
        }
        node.state = "dirty";
        // The tree text begins on a line of its own: its "#" lines are comments only at
        // the start of a line.
        queued->text = "dirty " + lines[1] + " " + queued->before + "\n" + node.tree;
        // If a worker is held, the task leaves here at once; otherwise it stays queued and further
        // marks of the node update it.
        DispatchLocked(deliveries);
        return "TRUE";
    }
    if (word == "get_tree_update_cookie" && lines.size() == 2) {
        NodeRecord& node = Record(lines[1]);
        return std::to_string(node.cookie) + " " + node.state;
    }
    if (word == "get_tree_states" && lines.size() == 1) {
        std::string reply = "TRUE";
        // Lists the nodes named so far, in name order; with none the reply is "TRUE" alone.
        for (const auto& [name, node] : nodes_) {
            reply += "\n" + name + " " + node.state;
        }
        return reply;
    }
    if (word == "offline" && lines.size() >= 4) {
        const std::string& local = lines[1];
        // After the closing line is gone, a request has either four lines or six ending in
        // "retrieve" and "if_clean"; other lengths are refused before the node is touched.
        const bool retrieve = lines.size() == 6 && lines[4] == "retrieve" && lines[5] == "if_clean";
        if (lines.size() != 4 && !retrieve) {
            return "FALSE malformed request";
        }
        NodeRecord& node = Record(lines[2]);
        // The holder itself may ask again; only another name is refused.
        if (node.state == "offline" && node.holder != local) {
            std::string reply = "FALSE locked\noffline held by " + node.holder;
            if (retrieve) {
                reply += "\n" + std::to_string(node.cookie);
            }
            return reply;
        }
        // Copied before they are overwritten, because the reply to a retrieve tells the state
        // found. A node its own holder takes again is reported as "offline held by" that same
        // name.
        const std::string before = node.state;
        const std::string holder = node.holder;
        node.state = "offline";
        node.holder = local;
        if (!retrieve) {
            return "TRUE";
        }
        std::string reply = "TRUE\n" + before;
        if (before == "offline") {
            reply += " held by " + holder;
        }
        return reply + "\n" + std::to_string(node.cookie) + "\n" + node.tree;
    }
    if (word == "online" && lines.size() >= 3) {
        const std::string& local = lines[1];
        NodeRecord& node = Record(lines[2]);
        // Only an offline node is tied to its holder; in the other states any name may update it.
        if (node.state == "offline" && node.holder != local) {
            return "FALSE held by " + node.holder;
        }
        if (lines.size() > 3) {
            // At least one tree line, even an empty one, must follow "update". Without it the
            // length computed below would go under zero and wrap.
            if (lines[3] != "update" || lines.size() < 5) {
                return "FALSE malformed request";
            }
            // The tree is everything between the "update" line and the closing one.
            const size_t start = lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 4;
            // For "online\nME\nNODE\nupdate\nnew\ntree\n." the start is 6 + 2 + 4 + 6 + 4 = 22 and
            // the size 32, so 32 - 2 - 22 = 8 characters are taken: "new\ntree".
            node.tree = request.substr(start, request.size() - 2 - start);
            NextCookie(node);
        }
        node.state = "clean";
        node.holder.clear();
        return "TRUE";
    }
    return "FALSE unknown request";
}

// A client that sends slowly or not at all is let go at the deadline, however it
// spreads its bytes.
bool TreeWatchPeer::ReadExact(SOCKET s, char* buffer, size_t count, Clock::time_point deadline)
{
    size_t have = 0;
    while (have < count) {
        // Looked at on every round, also while bytes are arriving, and after at most one slice of
        // silence.
        if (stop_ || Clock::now() >= deadline) {
            return false;
        }
        if (!WaitReady(s, false, kSlice)) {
            continue;
        }
        const int n = recv(s, buffer + have, int(count - have), 0);
        // Zero means the client closed its side. The socket does not block, so WSAEWOULDBLOCK only
        // means that nothing was there after all, and the loop waits again.
        if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
            return false;
        }
        have += size_t(std::max(n, 0));
    }
    return true;
}

bool TreeWatchPeer::SendAll(SOCKET s, const char* bytes, size_t count, Clock::time_point deadline)
{
    // Sends first and waits only when the socket takes no more, so the stop and the deadline count
    // only for a blocked send.
    while (count > 0) {
        const int n = send(s, bytes, int(count), 0);
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
            return false;
        }
        if (n > 0) {
            bytes += n;
            count -= size_t(n);
            continue;
        }
        // A client that does not read its reply is let go too.
        while (!WaitReady(s, true, kSlice)) {
            if (stop_ || Clock::now() >= deadline) {
                return false;
            }
        }
    }
    return true;
}

void TreeWatchPeer::WriteReply(SOCKET connection, const std::string& text)
{
    // Read once, so that a SetFault from another thread cannot change the fault halfway through a
    // reply.
    const Fault fault = fault_;
    SRRMessage message;
    message.sendType = SRRMessage::Reply;
    message.length = uint32_t(text.size());
    message.capacity = message.length;
    message.data = const_cast<char*>(text.data());
    uint32_t total = 0;
    std::unique_ptr<char[]> built = BuildSRRMessage(message, nullptr, total);
    std::string body(built.get(), total);
    if (fault == Fault::PayloadBeyondFrame) {
        const uint32_t claimed = message.length + 100;
        // Overwrites the data length at byte 24 of the SRR header, after the message was built
        // with the true one.
        std::memcpy(body.data() + 24, &claimed, sizeof claimed);
    } else if (fault == Fault::ShortMessage) {
        body.resize(40);
    }
    char header[8];
    std::memcpy(header, kMagic, sizeof kMagic);
    if (fault == Fault::BadMagic) {
        header[3] = 'X';
    }
    // Taken after the faults are applied, so a shortened message still goes out in a frame that
    // states its real size of 40.
    const uint32_t length = uint32_t(body.size());
    std::memcpy(header + 4, &length, sizeof length);
    // A new deadline, not that of the request: a held worker may have waited far longer than the
    // bound before its task came.
    const Clock::time_point deadline = Clock::now() + requestBound_.load();
    if (fault == Fault::SplitHeader) {
        if (!SendAll(connection, header, 3, deadline) || !SendAll(connection, header + 3, 5, deadline)) {
            return;
        }
    } else if (!SendAll(connection, header, sizeof header, deadline)) {
        return;
    }
    SendAll(connection, body.data(), body.size(), deadline);
}

// True tells the caller to close the connection. Malformed input is closed without a reply.
bool TreeWatchPeer::Handle(SOCKET connection, Clock::time_point deadline)
{
    char header[8];
    if (!ReadExact(connection, header, sizeof header, deadline) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        return true;
    }
    uint32_t length = 0;
    std::memcpy(&length, header + 4, sizeof length);
    // Checked before the buffer is sized, so a false length allocates nothing.
    if (length < kSRRHeaderLength || length > kMaxFrameLength) {
        return true;
    }
    std::string frame(header, sizeof header);
    frame.resize(sizeof header + length);
    if (!ReadExact(connection, frame.data() + sizeof header, length, deadline)) {
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Happens before the SRR check: a complete frame with a bad message is recorded and
        // counted, one with a bad magic or length is not.
        RecordRequestLocked(frame);
    }
    const char* message = frame.data() + sizeof header;
    if (!IsCompleteSRRMessage(message, length)) {
        return true;
    }
    const std::string request(message + kSRRHeaderLength, SRRMessageDataLength(message));
    const std::vector<std::string> lines = Lines(request);
    // This request has no closing "." line, so it is recognised here and does not go through
    // Answer.
    if (lines.size() == 2 && lines[0] == "report_for_validate") {
        std::string task;
        {
            std::lock_guard<std::mutex> guard(lock_);
            workers_.push_back(lines[1]);
            if (workers_.size() > kKept) {
                workers_.pop_front();
            }
            if (fault_ == Fault::NoReply) {
                return true;
            }
            // Once held, the socket may be answered and closed by another thread as soon as lock_
            // is released, so it must not be touched here again.
            if (!TakeTaskLocked(connection, task)) {
                return false;
            }
        }
        WriteReply(connection, task);
        return true;
    }
    const std::string reply = Answer(request);
    if (fault_ != Fault::NoReply) {
        WriteReply(connection, reply);
    }
    return true;
}

void TreeWatchPeer::ServeConnections()
{
    std::unique_lock<std::mutex> guard(poolLock_);
    for (;;) {
        ++idle_;
        // Stop sets the flag without notifying this condition, so the wait is cut into slices.
        while (accepted_.empty() && !stop_) {
            poolChanged_.wait_for(guard, kSlice);
        }
        --idle_;
        // After the stop the connections accepted before it are closed within a slice.
        if (accepted_.empty()) {
            return;
        }
        const Accepted next = accepted_.front();
        accepted_.pop_front();
        // Counts connections while Handle runs. A held worker is no longer counted after that, so
        // waiting workers use up neither threads nor the connection limit.
        ++busy_;
        guard.unlock();
        // A held request for work keeps its connection until a task or the stop.
        if (Handle(next.connection, next.deadline)) {
            closesocket(next.connection);
        }
        guard.lock();
        --busy_;
        poolChanged_.notify_all();
    }
}

void TreeWatchPeer::Serve()
{
    while (!stop_) {
        {
            std::unique_lock<std::mutex> guard(poolLock_);
            // With 64 connections being handled or queued, no more are accepted; a finished one
            // wakes this wait.
            if (busy_ + accepted_.size() >= kMaxConnections) {
                poolChanged_.wait_for(guard, kSlice);
                continue;
            }
        }
        if (!WaitReady(listener_, false, kSlice)) {
            continue;
        }
        const SOCKET connection = accept(listener_, nullptr, nullptr);
        if (connection == INVALID_SOCKET) {
            continue;
        }
        // Its waits are the pool thread's own, each bounded.
        u_long on = 1;
        // A blocking recv or send could outlast the deadline and the stop.
        ioctlsocket(connection, FIONBIO, &on);
        std::lock_guard<std::mutex> guard(poolLock_);
        // The deadline runs from the accept, so time spent waiting for a pool thread counts too.
        accepted_.push_back({connection, Clock::now() + requestBound_.load()});
        // A thread already notified counts as idle until it wakes, so the queue length is
        // compared, not just whether some thread is idle. With one idle and two queued, a thread
        // is added.
        if (accepted_.size() > idle_ && pool_.size() < kMaxConnections) {
            pool_.emplace_back([this] { ServeConnections(); });
        }
        poolChanged_.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        poolChanged_.notify_all();
    }
    // Joined without poolLock_, which the threads need to finish. Only this thread touches pool_,
    // so the list needs no lock.
    for (std::thread& thread : pool_) {
        thread.join();
    }
    pool_.clear();
}

} // namespace treewatch
