// Helpers for the connection, post office and server tests: shortened server times,
// recorded pauses, a serving task on its own thread, a scripted TCP peer that answers
// SRR messages, and byte builders for SRR frames.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "messaging/ChannelAddress.h"
#include "messaging/IPCConnection.h"
#include "messaging/IPCSRRMessage.h"
#include "messaging/IPCServer.h"
#include "messaging/Mailbox.h"
#include "messaging/SocketMgr.h"
#include "testing/Concat.h"
#include "testing/Wait.h"

#include "SocketTestSupport.h"

namespace ipctest
{

using sockettest::kGenerous;

// Server times for one test; the defaults come back afterwards.
class ScopedTimings
{
public:
    // The times are one static setting that all servers of the process use, so the object has to
    // exist before the server under test starts. Objects of this class do not nest: the destructor
    // goes back to the defaults, not to the times that were set before.
    explicit ScopedTimings(const IPCServerTimings& timings) { IPCServerTimings::SetForTesting(timings); }
    ~ScopedTimings() { IPCServerTimings::ResetForTesting(); }
    // A copy would reset the times when it is destroyed, while the first object is still in use.
    ScopedTimings(const ScopedTimings&) = delete;
    ScopedTimings& operator=(const ScopedTimings&) = delete;
};

// Pauses written down instead of slept.
class RecordedSleeps
{
public:
    // The returned function keeps a pointer to this object, so the recorder must outlive every
    // thread that may still call it. Declare it before the ScopedTimings and the server. The calls
    // come from courier threads, hence the lock.
    std::function<void(DWORD)> Hook()
    {
        return [this](DWORD ms) {
            std::lock_guard<std::mutex> lk(lock_);
            sleeps_.push_back(ms);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while couriers go on adding
    // pauses.
    std::vector<DWORD> Get() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return sleeps_;
    }
    size_t Count() const { return Get().size(); }

private:
    mutable std::mutex lock_;
    std::vector<DWORD> sleeps_;
};

// Writes the lowest byte first by shifting, whatever the byte order of the machine: 10 becomes 0A
// 00 00 00.
inline std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = char((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// The 64-byte header written out field by field, then the data.
inline std::string SRRFrameBytes(const char* computer, uint32_t processId, uint32_t userWord, uint16_t sendType,
                                 const std::string& data)
{
    std::string name(16, '\0');
    // Copies at most 15 characters, so the last of the 16 bytes stays zero and a longer computer
    // name is cut as a terminated string.
    std::memcpy(name.data(), computer, std::min<size_t>(std::strlen(computer), 15));
    const char type[2] = {char(sendType & 0xFF), char(sendType >> 8)};
    // The magic is given with length 4 to include the zero after the letters. The parts add up to
    // the header: 4 + 16 + 4 + 4 + 4 + 2 + 30 = 64 bytes.
    return testing::Concat({std::string_view("SRR", 4), name, U32(processId), U32(uint32_t(data.size())), U32(userWord),
                            std::string_view(type, 2), std::string(30, '\0'), data});
}

// An SRR message from this process as the post office builds it.
inline std::string SRRBytes(uint32_t sendType, uint32_t userWord, const std::string& data)
{
    SRRMessage message;
    message.sendType = sendType;
    message.userWord = userWord;
    message.length = uint32_t(data.size());
    message.capacity = message.length;
    // The message only points into the caller's string, and the cast is needed because its data
    // pointer is not const. The result is copied out of the built buffer, so it does not depend on
    // either.
    message.data = const_cast<char*>(data.data());
    uint32_t total = 0;
    std::unique_ptr<char[]> bytes = BuildSRRMessage(message, nullptr, total);
    return std::string(bytes.get(), total);
}

struct Received
{
    TaskAddress sender{};
    uint32_t sendType = 0;
    uint32_t userWord = 0;
    std::string data;
};

// A serving task: a thread with a mailbox of its own that records every message it
// receives and replies to sends with the handler's text and the request's user word.
class ServingTask
{
public:
    using Handler = std::function<std::string(const Received&)>;

    // Returns only after the thread has registered, so Address() is filled in for whoever uses the
    // object next. The counter makes each name new, because registering a name that is taken
    // throws.
    explicit ServingTask(Handler handler = Echo) : handler_(std::move(handler))
    {
        static std::atomic<int> counter{0};
        name_ = "ServingTask" + std::to_string(counter++);
        thread_ = std::thread([this] { Run(); });
        EXPECT_TRUE(registered_.Wait(kGenerous));
    }
    // The stop event makes the waiting LocalReceive throw, which ends Run. The join must come
    // before the members go away, since the thread uses them to its last step.
    ~ServingTask()
    {
        stop_.Set();
        thread_.join();
    }
    ServingTask(const ServingTask&) = delete;
    ServingTask& operator=(const ServingTask&) = delete;

    static std::string Echo(const Received& request) { return request.data; }

    // Needs no lock: the address is written once, before registered_ is set, and the constructor
    // has waited for that event.
    const TaskAddress& Address() const { return address_; }
    Win32::Event& StopEvent() { return stop_; }

    size_t Count() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return received_.size();
    }
    std::vector<Received> All() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return received_;
    }
    // Gives false when the bound passes with fewer than n messages. Tests also use that to show
    // that a message does not arrive.
    bool WaitForCount(size_t n, std::chrono::milliseconds bound = testing::kDefaultWaitBound) const
    {
        return testing::WaitUntil([&] { return Count() >= n; }, bound);
    }

private:
    void Run()
    {
        // Registration happens on this thread because a mailbox belongs to the thread that
        // registers it. The stop event is handed over here so that it can break off the waits
        // below.
        address_ = SRR::RegisterTask(stop_.GetHandle(), nullptr, QOString(name_.c_str()));
        registered_.Set();
        // One buffer of 1 MiB (1048576 bytes) serves all receives, so each message has to be
        // copied out before the next one overwrites it.
        std::vector<char> buffer(1 << 20);
        try {
            for (;;) {
                SRRMessage message;
                message.capacity = uint32_t(buffer.size());
                message.data = buffer.data();
                Received got;
                if (SRR::LocalReceive(address_, got.sender, message, INFINITE) != SRR::Done) {
                    continue;
                }
                got.sendType = message.sendType;
                got.userWord = message.userWord;
                got.data.assign(buffer.data(), message.length);
                {
                    std::lock_guard<std::mutex> lk(lock_);
                    // The request is recorded before the reply goes out. A client that holds its
                    // answer can therefore look at All() or Count() at once and find its request
                    // there; recording later would make such tests fail now and then.
                    received_.push_back(got);
                }
                if (got.sendType == SRRMessage::Send) {
                    // The handler runs without the lock, so it may take its time or ask for
                    // Count(). The text has to live until LocalReply returns, because the reply
                    // points into it.
                    std::string text = handler_(got);
                    SRRMessage reply;
                    reply.userWord = got.userWord;
                    reply.length = uint32_t(text.size());
                    reply.capacity = reply.length;
                    reply.data = text.data();
                    SRR::LocalReply(address_, got.sender, reply);
                }
            }
        } catch (const SRRShutdownExc&) {
        }
        // Reached after the shutdown exception, which is the only way out of the loop. It frees
        // the name and takes the mailbox off the task list.
        SRR::UnregisterTask(address_);
    }

    Handler handler_;
    std::string name_;
    TaskAddress address_{};
    Win32::Event registered_{Win32::Event::ManualReset};
    Win32::Event stop_{Win32::Event::ManualReset};
    mutable std::mutex lock_;
    std::vector<Received> received_;
    std::thread thread_;
};

// One client connection of the server tests: one SocketConnection, one TCP connection.
class Client
{
public:
    explicit Client(uint16_t port) : connection_(MakeSocketChannelAddress(INADDR_LOOPBACK, port)) {}

    // The whole answer frame.
    std::string Exchange(const std::string& frame)
    {
        // The answer buffer is allocated by Transact and owned here. It is not a terminated
        // string, so length decides how much is copied.
        std::unique_ptr<char[]> answer;
        uint32_t length = 0;
        connection_.Transact(frame.data(), uint32_t(frame.size()), answer, length, stops_.list, kGenerous);
        return std::string(answer.get(), length);
    }
    void Post(const std::string& frame) { connection_.SendOnly(frame.data(), uint32_t(frame.size()), stops_.list); }

    SocketConnection& Connection() { return connection_; }
    Win32::Event& StopEvent() { return stops_.event; }

private:
    // Declared before the connection so that the stop events outlive the connection that is used
    // with them.
    sockettest::Stops stops_;
    SocketConnection connection_;
};

// A TCP peer for the post office: answers every SRR message with the answer function's
// frame (by default an SRR reply echoing the data; posts get none), counts accepted and
// ended connections, and can hold answers until released.
class SRRTestServer
{
public:
    using Answer = std::function<std::optional<std::string>(const std::string& request)>;

    SRRTestServer()
    {
        // The port is read before the accepting thread starts and does not change afterwards, so
        // Port() and Target() need no lock.
        port_ = listener_.Port();
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~SRRTestServer()
    {
        // The stop event ends the accepting and receiving waits, and opening the gate frees
        // connections whose answers are held. The acceptor is joined first because it alone adds
        // to threads_; only then is the list complete.
        stops_.event.Set();
        gate_.Set();
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lk(lock_);
            // The threads are moved out under the lock and joined without it. Serve takes the same
            // lock on its way out, so joining with the lock held would never end.
            threads.swap(threads_);
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    SRRTestServer(const SRRTestServer&) = delete;
    SRRTestServer& operator=(const SRRTestServer&) = delete;

    uint16_t Port() const { return port_; }
    ChannelAddress Target() const { return MakeSocketChannelAddress(INADDR_LOOPBACK, port_); }

    void SetAnswer(Answer answer)
    {
        // Affects requests that arrive from now on. Serve copies the function when it has read a
        // request, so a held request keeps the answer function it arrived with.
        std::lock_guard<std::mutex> lk(lock_);
        answer_ = std::move(answer);
    }
    // Closes the gate for answers only: requests are still read, listed and counted, so a test can
    // wait for a request and know that its answer is pending.
    void Hold() { gate_.Reset(); }
    void ReleaseHeld() { gate_.Set(); }

    int Accepts() const { return accepts_.load(); }
    int Ended() const { return ended_.load(); }
    int Requests() const { return requests_.load(); }
    bool WaitForEnded(int n) const
    {
        return testing::WaitUntil([&] { return ended_.load() >= n; });
    }
    bool WaitForRequests(int n) const
    {
        return testing::WaitUntil([&] { return requests_.load() >= n; });
    }
    std::vector<std::string> Seen() const
    {
        std::lock_guard<std::mutex> lk(lock_);
        return seen_;
    }
    // Ends every open connection from this side, as a server that drops idle clients.
    void CloseConnections()
    {
        // Serve takes its socket off the list under this lock before closing it, so the sockets
        // seen here are still open. They are shut down and not closed, because each Serve thread
        // owns its socket and closes it itself.
        std::lock_guard<std::mutex> lk(lock_);
        for (SOCKET s : open_) {
            shutdown(s, SD_BOTH);
        }
    }

    static std::optional<std::string> EchoReply(const std::string& request)
    {
        // Checked first because substr below throws for a request shorter than the header.
        if (!IsCompleteSRRMessage(request.data(), request.size())) {
            return std::nullopt;
        }
        SRRMessage message;
        std::string data = request.substr(kSRRHeaderLength);
        message.capacity = uint32_t(data.size());
        message.data = data.data();
        ParseSRRMessage(request.data(), nullptr, message);
        if (message.sendType != SRRMessage::Send) {
            return std::nullopt;
        }
        return SRRBytes(SRRMessage::Reply, message.userWord, data);
    }

private:
    void AcceptLoop()
    {
        try {
            for (;;) {
                std::unique_ptr<Socket> accepted;
                // No connection within the bound just means another try. The loop ends only
                // through an exception, which the stop event brings about.
                if (!listener_.Get().Accept(accepted, stops_.list, kGenerous)) {
                    continue;
                }
                ++accepts_;
                // The socket is listed before its thread starts, under the lock that Serve needs
                // to take it off again, so the removal cannot come before the entry. The handle
                // has to be read before the socket is moved into the thread.
                std::lock_guard<std::mutex> lk(lock_);
                open_.push_back(accepted->Handle()->GetSocket());
                threads_.emplace_back([this, s = std::move(accepted)]() mutable { Serve(std::move(s)); });
            }
        } catch (const QOXmsg&) {
        }
    }

    void Serve(std::unique_ptr<Socket> socket)
    {
        try {
            for (;;) {
                std::unique_ptr<char[]> buffer;
                uint32_t length = 0;
                if (!socket->Receive(buffer, length, stops_.list, kGenerous)) {
                    break;
                }
                std::string request(buffer.get(), length);
                Answer answer;
                {
                    std::lock_guard<std::mutex> lk(lock_);
                    seen_.push_back(request);
                    answer = answer_;
                }
                // Counted after the request is listed and before the gate, so WaitForRequests(n)
                // promises n entries in Seen() even while answers are held.
                ++requests_;
                DWORD index = 0;
                // Index 0 is the gate and index 1 the stop event. A stop while an answer is held
                // ends the connection without sending it.
                Win32::SyncVector::WaitAny(&index, kGenerous, &gate_, &stops_.event);
                if (index != 0) {
                    break;
                }
                // Works on the copied function without the lock, so an answer function may block
                // or call the server's own methods. With no function set the echo is used, and an
                // answer of nullopt sends nothing but keeps the connection.
                std::optional<std::string> frame = answer ? answer(request) : EchoReply(request);
                if (frame) {
                    socket->Send(frame->data(), frame->size());
                }
            }
        } catch (const QOXmsg&) {
        }
        {
            std::lock_guard<std::mutex> lk(lock_);
            // The socket leaves the list before it is closed. Windows may give the same handle
            // value to a new socket, and CloseConnections would then shut down the wrong one.
            open_.erase(std::remove(open_.begin(), open_.end(), socket->Handle()->GetSocket()), open_.end());
        }
        socket.reset();
        // Raised only after the socket is closed, so WaitForEnded(n) promises that n connections
        // are really gone.
        ++ended_;
    }

    sockettest::Stops stops_;
    sockettest::Listener listener_;
    uint16_t port_ = 0;
    // Starts open, so answers flow unless a test calls Hold. With manual reset, one ReleaseHeld
    // lets all waiting connections go on.
    Win32::Event gate_{Win32::Event::ManualReset, true};
    mutable std::mutex lock_;
    Answer answer_;
    std::vector<std::string> seen_;
    std::vector<SOCKET> open_;
    std::vector<std::thread> threads_;
    std::atomic<int> accepts_{0};
    std::atomic<int> ended_{0};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
};

} // namespace ipctest
