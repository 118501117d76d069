// A stand-in of the communications server for software nodes and natively attached
// devices: a 128-byte hello answered by a u32 code, then "VanA" frames routed by the
// destination address of their node-message header, or Nak'd back to the sender.
// Tests run it in process and steer it: answer codes, closes, split writes, paused
// reads, raw frames; it records every hello and frame unless told not to. It binds the
// loopback address only: the hello carries no credential and the server trusts the
// name it is told. A hello or a begun frame that is not whole within its time-out
// closes its connection, and beyond a number of connections at once a new one is
// closed unanswered; each with a line on the standard error.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/NetMessage.h"

namespace commserver
{

struct HelloRecord
{
    std::string bytes; // all 128
    std::string name; // up to the first NUL of the name field
    std::string version;
    uint32_t marker = 0;
};

struct FrameRecord
{
    enum Direction
    {
        Received,
        Written
    };
    Direction direction;
    std::string node; // the connection's node name
    std::string bytes; // the whole frame
};

class CommServer
{
public:
    // A frame longer than the largest node message closes its connection at the header.
    static constexpr uint32_t kMaxFrameLength = NetMessage::kMaxFrameLength;
    static constexpr std::chrono::milliseconds kDefaultHelloTimeout{10000};
    static constexpr std::chrono::milliseconds kDefaultFrameTimeout{30000};
    static constexpr size_t kDefaultMaxConnections = 256;
    // Made (manual reset, not set) by Start, set by Stop.
    static constexpr const char* kShutdownEventName = "CommServerShutdownEvent";

    CommServer();
    ~CommServer();
    CommServer(const CommServer&) = delete;
    CommServer& operator=(const CommServer&) = delete;

    // Listens on 127.0.0.1 (port 0: any); the port taken. Failure throws
    // std::runtime_error.
    uint16_t Start(uint16_t port);
    // Sets the shutdown event, closes the listener and every connection; Start may
    // follow.
    void Stop();
    uint16_t Port() const { return port_; }

    // Faults. An answer code replaces the server's own for later hellos.
    void SetAnswer(std::optional<uint32_t> code);
    // Later connections close right after their hello, unanswered.
    void SetCloseAfterHello(bool close) { closeAfterHello_ = close; }
    // Later connections close after their k-th frame (0: never).
    void SetCloseAfterFrames(uint32_t frames) { closeAfterFrames_ = frames; }
    // Every write goes out in pieces of this many bytes (0: whole).
    void SetPieceSize(uint32_t bytes) { pieceSize_ = bytes; }
    // The node's socket is not read until resumed.
    void PauseReading(const std::string& node);
    void ResumeReading(const std::string& node);
    // Writes the bytes to the node's connection as they are: bad magic, bad lengths.
    bool SendRaw(const std::string& node, const std::string& bytes);
    // Closes the node's connection (and ends a pause of its reading).
    bool Disconnect(const std::string& node);

    // Limits, set before Start: the hello's time from the accept, a frame's from its
    // first byte, the connections served at once.
    void SetHelloTimeout(std::chrono::milliseconds bound) { helloTimeout_ = bound; }
    void SetFrameTimeout(std::chrono::milliseconds bound) { frameTimeout_ = bound; }
    void SetMaxConnections(size_t count) { maxConnections_ = count; }
    // Off: no hello or frame is recorded (what a long run wants); on by default.
    void SetRecording(bool on) { recording_ = on; }
    // Connection threads not yet joined.
    size_t ThreadCount() const;

    bool IsConnected(const std::string& node) const;
    std::vector<HelloRecord> Hellos() const;
    std::vector<FrameRecord> Frames() const;
    std::vector<FrameRecord> Frames(FrameRecord::Direction direction) const;
    // Bounded waits in real time.
    bool WaitForHellos(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool WaitForFrames(FrameRecord::Direction direction, size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool WaitConnected(const std::string& node, bool connected,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Frames for a destination that no connection serves go first to the handler (set
    // before Start). It returns false to leave the frame to the server; otherwise it
    // answers later, from any thread, with `answer` (a whole frame for the sender) or
    // `nak` (a Nak'd copy of the frame when it was Nakable, else nothing). The frame
    // is the one the reply Naks: shared, not copied.
    using Frame = std::shared_ptr<const std::string>;
    struct DeviceReply
    {
        std::function<void(const char* bytes, size_t length)> answer;
        std::function<void()> nak;
    };
    using DeviceHandler = std::function<bool(const Frame& frame, uint32_t destination, DeviceReply reply)>;
    void SetDeviceHandler(DeviceHandler handler) { deviceHandler_ = std::move(handler); }

    // The answer the server gives a name: 2 unknown or empty, 1 in use, else 0.
    uint32_t AnswerFor(const std::string& name) const;

private:
    struct Connection
    {
        SOCKET socket = INVALID_SOCKET;
        std::string node;
        uint32_t address = 0;
        bool linked = false;
        // Writers queue their bytes in outbox; the one that found no send under way sends
        // what is queued, in order, until none is left, so the others neither wait for
        // the socket nor sleep on it.
        std::mutex writeLock;
        std::condition_variable writeDone;
        std::string outbox;
        std::string sending; // the sender's batch, kept for its capacity
        bool writing = false;
        bool writeFailed = false;
        // What one recv brought beyond the bytes asked for: a frame usually comes whole
        // in one, so its header and body need no call of their own. Only the
        // connection's reading thread uses it.
        std::unique_ptr<char[]> inbox;
        size_t inboxAt = 0;
        size_t inboxEnd = 0;
    };

    void Serve();
    void Handle(const std::shared_ptr<Connection>& connection);
    void Link(const std::shared_ptr<Connection>& connection);
    void Route(const std::shared_ptr<Connection>& from, std::string frame);
    bool Write(Connection& connection, const std::string& bytes)
    {
        return Write(connection, bytes.data(), bytes.size());
    }
    bool Write(Connection& connection, const char* bytes, size_t length);
    using Deadline = std::chrono::steady_clock::time_point;
    // The bytes, waited for until the deadline when there is one; false when the peer
    // closes, the server stops or the deadline passes (the last with a line naming what).
    // Bytes already received are taken first; only a wait for more polls the socket.
    bool ReadExact(Connection& connection, char* buffer, size_t count, const Deadline* deadline = nullptr,
                   const char* what = nullptr);
    void JoinFinished();
    void WaitWhilePaused(const std::string& node);
    void Record(FrameRecord::Direction direction, const std::string& node, const std::string& bytes)
    {
        Record(direction, node, bytes.data(), bytes.size());
    }
    void Record(FrameRecord::Direction direction, const std::string& node, const char* bytes, size_t length);

    SOCKET listener_ = INVALID_SOCKET;
    HANDLE shutdownEvent_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;

    std::atomic<bool> closeAfterHello_{false};
    std::atomic<uint32_t> closeAfterFrames_{0};
    std::atomic<uint32_t> pieceSize_{0};
    std::chrono::milliseconds helloTimeout_ = kDefaultHelloTimeout;
    std::chrono::milliseconds frameTimeout_ = kDefaultFrameTimeout;
    size_t maxConnections_ = kDefaultMaxConnections;
    std::atomic<bool> recording_{true};
    bool refusing_ = false;
    DeviceHandler deviceHandler_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::optional<uint32_t> answer_;
    std::set<std::string> paused_;
    std::map<std::string, std::shared_ptr<Connection>> linked_;
    // The linked connections by address, so a frame finds its destination without a
    // walk of every link; of two with one address the first by name wins, as in linked_.
    std::map<uint32_t, std::map<std::string, std::shared_ptr<Connection>>> byAddress_;
    std::list<std::shared_ptr<Connection>> connections_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::vector<HelloRecord> hellos_;
    std::vector<FrameRecord> frames_;
};

} // namespace commserver
