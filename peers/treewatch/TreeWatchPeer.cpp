#include "TreeWatchPeer.h"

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

constexpr char kMagic[4] = {'Q', 'E', 'L', 'S'};
// Requests are short texts and trees; anything longer is no request of ours.
constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;
constexpr long kPollMicroseconds = 100000;
constexpr int kIdleSlices = 100;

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

bool SendAll(SOCKET s, const char* bytes, size_t count)
{
    while (count > 0) {
        const int n = send(s, bytes, int(count), 0);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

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
    Stop();
}

uint16_t TreeWatchPeer::Start(uint16_t port)
{
    listener_ = Peers::ListenOnLoopback("treewatch", port, port_);
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return port_;
}

void TreeWatchPeer::Stop()
{
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
}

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
    return Record(name);
}

std::vector<std::string> TreeWatchPeer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

size_t TreeWatchPeer::RequestCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

NodeRecord& TreeWatchPeer::Record(const std::string& name)
{
    auto found = nodes_.find(name);
    if (found != nodes_.end()) {
        return found->second;
    }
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

std::string TreeWatchPeer::Answer(const std::string& request)
{
    std::vector<std::string> lines = Lines(request);
    std::lock_guard<std::mutex> guard(lock_);
    if (!lines.empty()) {
        auto canned = replies_.find(lines.front());
        if (canned != replies_.end()) {
            return canned->second;
        }
    }
    if (lines.size() < 2 || lines.back() != ".") {
        return "FALSE malformed request";
    }
    lines.pop_back();
    const std::string& word = lines[0];
    if (word == "dirty" && lines.size() == 2) {
        Record(lines[1]).state = "dirty";
        return "TRUE";
    }
    if (word == "get_tree_update_cookie" && lines.size() == 2) {
        NodeRecord& node = Record(lines[1]);
        return std::to_string(node.cookie) + " " + node.state;
    }
    if (word == "get_tree_states" && lines.size() == 1) {
        std::string reply = "TRUE";
        for (const auto& [name, node] : nodes_) {
            reply += "\n" + name + " " + node.state;
        }
        return reply;
    }
    if (word == "offline" && lines.size() >= 4) {
        const std::string& local = lines[1];
        const bool retrieve = lines.size() == 6 && lines[4] == "retrieve" && lines[5] == "if_clean";
        if (lines.size() != 4 && !retrieve) {
            return "FALSE malformed request";
        }
        NodeRecord& node = Record(lines[2]);
        if (node.state == "offline" && node.holder != local) {
            std::string reply = "FALSE locked\noffline held by " + node.holder;
            if (retrieve) {
                reply += "\n" + std::to_string(node.cookie);
            }
            return reply;
        }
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
        if (node.state == "offline" && node.holder != local) {
            return "FALSE held by " + node.holder;
        }
        if (lines.size() > 3) {
            if (lines[3] != "update" || lines.size() < 5) {
                return "FALSE malformed request";
            }
            // The tree is everything between the "update" line and the closing one.
            const size_t start = lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 4;
            node.tree = request.substr(start, request.size() - 2 - start);
            NextCookie(node);
        }
        node.state = "clean";
        node.holder.clear();
        return "TRUE";
    }
    return "FALSE unknown request";
}

bool TreeWatchPeer::ReadExact(SOCKET s, char* buffer, size_t count)
{
    size_t have = 0;
    int idle = 0;
    while (have < count) {
        // A client that stops sending is let go, so it cannot hold the service.
        if (stop_ || idle == kIdleSlices) {
            return false;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval slice{0, kPollMicroseconds};
        const int ready = select(0, &readable, nullptr, nullptr, &slice);
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            ++idle;
            continue;
        }
        idle = 0;
        const int n = recv(s, buffer + have, int(count - have), 0);
        if (n <= 0) {
            return false;
        }
        have += size_t(n);
    }
    return true;
}

void TreeWatchPeer::WriteReply(SOCKET connection, const std::string& text)
{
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
        std::memcpy(body.data() + 24, &claimed, sizeof claimed);
    } else if (fault == Fault::ShortMessage) {
        body.resize(40);
    }
    char header[8];
    std::memcpy(header, kMagic, sizeof kMagic);
    if (fault == Fault::BadMagic) {
        header[3] = 'X';
    }
    const uint32_t length = uint32_t(body.size());
    std::memcpy(header + 4, &length, sizeof length);
    if (fault == Fault::SplitHeader) {
        if (!SendAll(connection, header, 3) || !SendAll(connection, header + 3, 5)) {
            return;
        }
    } else if (!SendAll(connection, header, sizeof header)) {
        return;
    }
    SendAll(connection, body.data(), body.size());
}

void TreeWatchPeer::Handle(SOCKET connection)
{
    char header[8];
    if (!ReadExact(connection, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        return;
    }
    uint32_t length = 0;
    std::memcpy(&length, header + 4, sizeof length);
    if (length < kSRRHeaderLength || length > kMaxFrameLength) {
        return;
    }
    std::string frame(header, sizeof header);
    frame.resize(sizeof header + length);
    if (!ReadExact(connection, frame.data() + sizeof header, length)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(frame);
    }
    const char* message = frame.data() + sizeof header;
    if (!IsCompleteSRRMessage(message, length)) {
        return;
    }
    const std::string request(message + kSRRHeaderLength, SRRMessageDataLength(message));
    const std::string reply = Answer(request);
    if (fault_ == Fault::NoReply) {
        return;
    }
    WriteReply(connection, reply);
}

void TreeWatchPeer::Serve()
{
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        timeval slice{0, kPollMicroseconds};
        const int ready = select(0, &readable, nullptr, nullptr, &slice);
        if (ready <= 0) {
            continue;
        }
        SOCKET connection = accept(listener_, nullptr, nullptr);
        if (connection == INVALID_SOCKET) {
            continue;
        }
        Handle(connection);
        closesocket(connection);
    }
}

} // namespace treewatch
