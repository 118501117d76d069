/*
 * Runs channels against real mailboxes and sockets: sending, posting, receiving and replying, both
 * within the process and over loopback. ServingTask is the usual partner, a thread that records
 * each message it takes and answers the sends. Socket targets also need an IPCSRR service, which
 * exists while someone holds a reference, so tests check that none is left over before they start.
 * SocketChannelTest sets up service, server and target in that order and takes them down again.
 * Buffers handed out by the allocating calls belong to the caller, which is why the tests delete
 * them.
 */
#include "messaging/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestSupport.h"
#include "messaging/IPCSRR.h"
#include "messaging/IPCSRRMessage.h"
#include "messaging/IPCServer.h"
#include "messaging/SocketMgr.h"
#include "testing/Wait.h"
#include "tools/utils/Environment.h"

namespace
{

using namespace std::chrono_literals;

// Milliseconds. Bounds the waits that would otherwise hang the run if an answer never came.
constexpr DWORD kBound = 10000;

std::string TextOf(const void* data, uint32_t length)
{
    return std::string(static_cast<const char*>(data), length);
}

// The message points into text without copying it, so text must outlive the message. The non-const
// reference keeps temporaries out.
SRRMessage Wrap(std::string& text, uint32_t userWord = 0)
{
    SRRMessage m;
    m.data = text.data();
    m.length = m.capacity = static_cast<uint32_t>(text.size());
    m.userWord = userWord;
    return m;
}

std::string TaskNameOf(uint32_t mailboxId)
{
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    // The call allocates the array, and it is released below. An unknown mailbox leaves the name
    // empty.
    SRR::GetTaskStatus(records, count);
    std::string name;
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].address.mailboxId == mailboxId) {
            name = records[i].taskName;
        }
    }
    delete[] records;
    return name;
}

// Aborts on a timeout: there is no T to return, and a thread that is still blocked could not be
// joined. As get empties the future, each one can be awaited once.
template <class T>
T Await(std::future<T>& future)
{
    if (future.wait_for(std::chrono::milliseconds(kBound)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer in time";
        std::abort();
    }
    return future.get();
}

// What a serving task saw of one message.
struct Seen
{
    // 0 for a send that wants a reply, 2 for a post; -1 until the receive has returned.
    int result = -1;
    std::string text;
    uint32_t userWord = 0;
    // Size of the buffer the receive allocated, kept to show that it equals the length of the
    // message.
    uint32_t capacity = 0;
    TaskAddress sender{};
};

// A thread with a Channel () of its own that takes every message through the
// allocating receive. A send is answered with "re:" + text and the user word plus one
// ("big" asks for 5000 bytes, an empty text gets an empty answer, "hold" is answered
// once Release is called); "quit" ends it after the answer.
class ServingTask
{
public:
    ServingTask()
    {
        std::promise<TaskAddress> ready;
        std::future<TaskAddress> address = ready.get_future();
        // Started in the body, when the members that Run uses are already constructed. The promise
        // is a local passed by reference, so the constructor has to wait for the address before it
        // returns.
        thread_ = std::thread([this, &ready] { Run(ready); });
        address_ = Await(address);
    }
    ~ServingTask()
    {
        // Must be a send, not a post, so that it comes back once the task has answered. The answer
        // "re:quit" has 7 characters and fits the 16 bytes.
        std::string quit = "quit";
        SRRMessage request = Wrap(quit);
        char room[16];
        SRRMessage reply;
        reply.data = room;
        reply.capacity = sizeof room;
        SRR::LocalSend(SRR::MyAddress(), address_, request, reply);
        thread_.join();
    }

    const TaskAddress& Address() const { return address_; }
    // Can be called once per task, since a promise accepts a single value.
    void Release() { release_.set_value(); }

    // Returns a copy, so callers can walk through it while the task goes on recording.
    std::vector<Seen> SeenSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    bool WaitForCount(size_t count)
    {
        return testing::WaitUntil([&] { return Count() >= count; });
    }

private:
    void Run(std::promise<TaskAddress>& ready)
    {
        // Constructed on this thread, so it gets this thread's mailbox and not that of the test.
        Channel channel;
        ready.set_value(channel.Own());
        for (;;) {
            Seen seen;
            SRRMessage message;
            // The message goes in without a buffer, so the receive allocates one. It stays null
            // for an empty message.
            seen.result = channel.Receive(seen.sender, message, SRR::Infinite);
            seen.text = message.data ? TextOf(message.data, message.length) : "";
            seen.userWord = message.userWord;
            seen.capacity = message.capacity;
            // The buffer is an array of char behind a void pointer, hence the cast before
            // delete[].
            delete[] static_cast<char*>(message.data);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the answer goes out: a test that has its reply finds the entry
                // here, and WaitForCount sees "hold" while its sender is still blocked.
                seen_.push_back(seen);
            }
            if (seen.text == "hold") {
                // The bound lets the task go on even if Release is never called.
                released_.wait_for(std::chrono::milliseconds(kBound));
            }
            // A post has no sender waiting, so it is recorded but not answered.
            if (seen.result == 0) {
                std::string answer = seen.text == "big"  ? std::string(5000, 'B')
                                     : seen.text.empty() ? std::string()
                                                         : "re:" + seen.text;
                SRRMessage reply = Wrap(answer, seen.userWord + 1);
                reply.sendType = 77; // the reply entry point sets its own
                channel.Reply(seen.sender, reply);
            }
            if (seen.text == "quit") {
                return;
            }
        }
    }

    std::thread thread_;
    TaskAddress address_{};
    std::promise<void> release_;
    std::future<void> released_ = release_.get_future();
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

TEST(ChannelTest, AllocatingReceiveAndSendMakeBuffersOfExactlyTheLength)
{
    ServingTask task;
    Channel to(task.Address());
    const std::string request(1000, 'r');

    char* reply = nullptr;
    uint32_t replyLength = 0;
    // The reply pointer goes in as null and comes back as a new buffer that the caller must
    // delete.
    ASSERT_EQ(to.SendData(request.data(), 1000, reply, replyLength, SRR::Infinite), 0);
    EXPECT_EQ(TextOf(reply, replyLength), "re:" + request);
    delete[] reply;

    // The reply's buffer, too, is made to the length of what came back.
    std::string big = "big";
    // The task adds one to the user word, so 41 has to come back as 42.
    SRRMessage out = Wrap(big, 41);
    SRRMessage back;
    ASSERT_EQ(to.Send(out, back, SRR::Infinite), 0);
    EXPECT_EQ(back.capacity, 5000u);
    EXPECT_EQ(back.length, 5000u);
    EXPECT_EQ(back.userWord, 42u);
    EXPECT_EQ(back.sendType, uint32_t(SRRMessage::Reply));
    EXPECT_EQ(TextOf(back.data, back.length), std::string(5000, 'B'));
    delete[] static_cast<char*>(back.data);

    std::vector<Seen> seen = task.SeenSoFar();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].capacity, 1000u);
    EXPECT_EQ(seen[0].text, request);
    EXPECT_EQ(seen[0].sender, to.Own());
    EXPECT_EQ(seen[1].userWord, 41u);
}

// Mailbox order fixes the steps: the other thread posts first and then sends, and it stays blocked
// until the second step replies. Nothing is left for the third.
TEST(ChannelTest, AllocatingReceiveTellsPostSendAndTimeOutApart)
{
    Channel mine;
    const TaskAddress me = mine.Own();
    std::promise<int> sent;
    std::future<int> sendResult = sent.get_future();
    std::thread other([&] {
        Channel to(me);
        to.PostData("posted", 6);
        char* reply = nullptr;
        uint32_t length = 0;
        sent.set_value(to.SendData("sent", 4, reply, length, SRR::Infinite));
        delete[] reply;
    });

    const struct
    {
        int result;
        const char* text; // null: no buffer
        DWORD timeout;
    } steps[] = {{2, "posted", kBound}, {0, "sent", kBound}, {1, nullptr, 0}};
    for (const auto& step : steps) {
        TaskAddress from{};
        // Starts out non-null so that the timeout step can prove that the pointer is reset.
        char* data = reinterpret_cast<char*>(&from); // must be overwritten
        uint32_t length = 99;
        int result = mine.ReceiveData(from, data, length, step.timeout);
        EXPECT_EQ(result, step.result);
        if (step.text == nullptr) {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(length, 0u);
        } else {
            EXPECT_EQ(TextOf(data, length), step.text);
            delete[] data;
        }
        if (result == 0) {
            // Just the send gets a reply; without it the other thread would never return from
            // SendData.
            EXPECT_EQ(mine.ReplyData(from, "ok", 2), 0);
        }
    }
    EXPECT_EQ(Await(sendResult), 0);
    other.join();
}

TEST(ChannelTest, DefaultChannelGivesAPlainThreadItsOwnMailbox)
{
    std::string name;
    DWORD threadId = 0;
    std::thread plain([&] {
        Channel channel;
        threadId = GetCurrentThreadId();
        // Looked up inside the thread, while the channel and its mailbox still exist.
        name = TaskNameOf(channel.Own().mailboxId);
        EXPECT_EQ(channel.Own(), SRR::MyAddress());
    });
    plain.join();
    EXPECT_EQ(name, "thread" + std::to_string(threadId));
}

TEST(ChannelTest, SharedChannelAsksTheCallerChannelKeepsItsMaker)
{
    ServingTask task;
    // Both channels are made on the test's thread but used from others. The shared one must send
    // under the address of the calling thread, the fixed one under that of its maker.
    SharedChannel shared(task.Address());
    Channel fixed(task.Address());
    const TaskAddress maker = SRR::MyAddress();

    constexpr int kThreads = 3;
    // Sized up front so that each thread writes its own element without a lock.
    std::vector<TaskAddress> callers(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            callers[i] = SRR::MyAddress();
            // The text carries the caller's mailbox id, so a recorded message can later be checked
            // against its sender without knowing the order of arrival.
            std::string text = "s" + std::to_string(callers[i].mailboxId);
            char* reply = nullptr;
            uint32_t length = 0;
            if (shared.SendData(text.data(), uint32_t(text.size()), reply, length, SRR::Infinite) == 0 &&
                TextOf(reply, length) == "re:" + text) {
                ++ok;
            }
            delete[] reply;
            // Posted from this thread, still under the maker's address.
            std::string note = "f" + std::to_string(callers[i].mailboxId);
            fixed.PostData(note.data(), uint32_t(note.size()));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kThreads);
    // Joining proves that the sends were answered but says nothing about the posts, so the count
    // of 2 * 3 = 6 has to be awaited.
    ASSERT_TRUE(task.WaitForCount(2 * kThreads));

    for (const Seen& seen : task.SeenSoFar()) {
        // Skips the leading letter: "s12" gives mailbox 12.
        uint32_t id = uint32_t(std::stoul(seen.text.substr(1)));
        if (seen.text[0] == 's') {
            EXPECT_EQ(seen.result, 0);
            EXPECT_EQ(seen.sender.mailboxId, id);
        } else {
            EXPECT_EQ(seen.result, 2);
            EXPECT_EQ(seen.sender, maker);
            EXPECT_NE(seen.sender.mailboxId, id);
        }
    }
}

ChannelAddress PipeTargetAddress()
{
    return MakePipeChannelAddress(".", "qodebug\\5000");
}

// The text must match letter for letter, spelling included. An exception that is not a QOXmsg is
// not caught here.
void ExpectText(const std::function<void()>& call, const char* text)
{
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected " << text;
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), text);
    }
}

TEST(ChannelTest, PipeTargetsAreRefusedAndUnknownKindsDoNothing)
{
    const TaskAddress me = SRR::MyAddress();
    const ChannelAddress pipe = PipeTargetAddress();
    SRRMessage request;
    SRRMessage reply;
    Channel toPipe(pipe);
    // Covers the static calls, the channel methods and the construction of an IPCChannel, so no
    // route to a pipe is left to fail in a different way.
    const std::vector<std::function<void()>> refused = {
        [&] { SRR::Send(me, pipe, request, reply, 0); },
        [&] { SRR::GetReply(me, pipe, reply); },
        [&] { SRR::Post(me, pipe, request); },
        [&] { toPipe.Send(request, reply, 0); },
        [&] { toPipe.GetReply(me, reply); },
        [&] { toPipe.Post(request); },
        [&] { IPCChannel channel(pipe, nullptr, nullptr); },
    };
    for (const auto& call : refused) {
        ExpectText(call, "Pipe SRR Not Supported");
    }

    // Kind 7 has no transport. Calls with a result return -1, and those without one must simply
    // not throw.
    ChannelAddress other;
    other.kind = 7;
    Channel toOther(other);
    // Set to a wrong value to show that Send stamps the type before it looks at the kind of
    // target.
    request.sendType = 9;
    EXPECT_EQ(SRR::Send(me, other, request, reply, 0), -1);
    EXPECT_EQ(request.sendType, uint32_t(SRRMessage::Send));
    EXPECT_EQ(SRR::GetReply(me, other, reply), -1);
    EXPECT_EQ(toOther.Send(request, reply, 0), -1);
    EXPECT_EQ(toOther.GetReply(me, reply), -1);
    SRR::Post(me, other, request);
    EXPECT_EQ(request.sendType, uint32_t(SRRMessage::Post));
    toOther.PostData("x", 1);
    IPCChannel ipcOther(other, nullptr, nullptr);
}

TEST(ChannelTest, SocketTargetsNeedTheService)
{
    // A service held elsewhere would make the calls below try the network instead of being
    // refused.
    ASSERT_FALSE(IPCSRR::Existing()) << "a service outlived another test";
    const TaskAddress me = SRR::MyAddress();
    const ChannelAddress socket = MakeSocketChannelAddress(0x7F000001u, 9);
    SRRMessage request;
    SRRMessage reply;
    Channel toSocket(socket);
    char* data = nullptr;
    uint32_t length = 0;
    const std::vector<std::function<void()>> refused = {
        [&] { SRR::Send(me, socket, request, reply, 0); },
        [&] { SRR::GetReply(me, socket, reply); },
        [&] { SRR::Post(me, socket, request); },
        [&] { toSocket.SendData("x", 1, data, length, 0); },
        [&] { IPCChannel channel(socket, nullptr, nullptr); },
    };
    for (const auto& call : refused) {
        ExpectText(call, "Socket SRR is not inititialized");
    }
    // A refused call must not bring the service into being.
    EXPECT_FALSE(IPCSRR::Existing());
}

TEST(ChannelTest, IPCChannelToALocalTargetRegistersNothingAndWorks)
{
    ASSERT_FALSE(IPCSRR::Existing());
    ServingTask task;
    {
        // A local target goes straight to the mailbox, so the channel can be built and used with
        // no service around.
        IPCChannel channel(MakeLocalChannelAddress(task.Address()), nullptr, nullptr);
        char* reply = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(channel.SendData("hi", 2, reply, length, SRR::Infinite), 0);
        EXPECT_EQ(TextOf(reply, length), "re:hi");
        delete[] reply;
    }
    EXPECT_FALSE(IPCSRR::Existing());
}

TEST(ChannelTest, TheServiceLivesWhileItIsHeld)
{
    ASSERT_FALSE(IPCSRR::Existing());
    IRefPtr<IPCSRR> first = IPCSRR::GetInstance();
    IRefPtr<IPCSRR> second = IPCSRR::GetInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), second.Get());
    // The reference returned by Existing is gone at the end of the statement, so the count below
    // is still 2.
    EXPECT_EQ(IPCSRR::Existing().Get(), first.Get());
    EXPECT_EQ(first->RefCount(), 2u);
    // One holder remains, so the service stays; the second Reset takes the count to zero and ends
    // it.
    first.Reset();
    EXPECT_TRUE(IPCSRR::Existing());
    second.Reset();
    EXPECT_FALSE(IPCSRR::Existing());
}

TEST(ChannelTest, ConcurrentHoldersNeverShareADyingService)
{
    ASSERT_FALSE(IPCSRR::Existing());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // Each round drops its references again, so the last release in one thread can meet
        // GetInstance in another. A count of 0 would mean that a service already on its way out
        // was handed over.
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 200; ++i) {
                IRefPtr<IPCSRR> service = IPCSRR::GetInstance();
                if (service->RefCount() == 0) {
                    ++failures;
                }
                // Copies the reference and uses the service, so that a dying object would actually
                // be touched.
                IRefPtr<IPCSRR> copy = service;
                (void)copy->PostOffice();
            }
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(IPCSRR::Existing());
}

// ---- socket targets, end to end over loopback ----

class SocketChannelTest : public ::testing::Test
{
protected:
    // The server is given port 0 and its actual port is read after Start, so the target can be
    // built no earlier.
    void SetUp() override
    {
        ASSERT_FALSE(IPCSRR::Existing()) << "a service outlived another test";
        service_ = IPCSRR::GetInstance();
        server_ = std::make_unique<SocketServer>(task_.Address(), INADDR_LOOPBACK, 0, "channel-test");
        server_->Start();
        target_ = MakeSocketChannelAddress(0x7F000001u, server_->Port());
    }
    void TearDown() override
    {
        // An assertion that fails at the top of SetUp leaves server_ null, and TearDown still
        // runs.
        if (server_) {
            server_->Stop();
        }
        server_.reset();
        // Released last, after the server has stopped, so that the next test finds no service.
        service_.Reset();
    }

    sockettest::FastSlices fast_;
    // Ends after TearDown has released the service; its closing "quit" is a local send and does
    // not need one.
    ServingTask task_;
    IRefPtr<IPCSRR> service_;
    std::unique_ptr<SocketServer> server_;
    ChannelAddress target_{};
};

TEST_F(SocketChannelTest, SendPostAndSendAgainThroughAnIPCChannel)
{
    IPCChannel channel(target_, nullptr, nullptr);
    std::string hello = "hello";
    SRRMessage request = Wrap(hello, 7);
    SRRMessage reply;
    ASSERT_EQ(channel.Send(request, reply, SRR::Infinite), 0);
    EXPECT_EQ(TextOf(reply.data, reply.length), "re:hello");
    // "re:hello" has 8 characters and the buffer is made to fit. The user word is the 7 sent plus
    // one.
    EXPECT_EQ(reply.capacity, 8u);
    EXPECT_EQ(reply.userWord, 8u);
    EXPECT_EQ(reply.sendType, uint32_t(SRRMessage::Reply));
    delete[] static_cast<char*>(reply.data);

    channel.PostData("note", 4);
    // The post returns without an answer. Waiting for it here keeps "again" from arriving first
    // and upsetting the expected order.
    ASSERT_TRUE(task_.WaitForCount(2));

    char* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(channel.SendData("again", 5, data, length, SRR::Infinite), 0);
    EXPECT_EQ(TextOf(data, length), "re:again");
    delete[] data;
    // An empty request comes back as an empty reply, with no buffer.
    ASSERT_EQ(channel.SendData(nullptr, 0, data, length, SRR::Infinite), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, nullptr);

    std::vector<Seen> seen = task_.SeenSoFar();
    ASSERT_EQ(seen.size(), 4u);
    // Cut to 15 characters, what a 16-byte name field holds besides its terminator.
    const std::string computer = std::string(GetComputerNameText().Data()).substr(0, 15);
    const struct
    {
        int result;
        const char* text;
        uint32_t userWord;
    } expected[] = {{0, "hello", 7}, {2, "note", 0}, {0, "again", 0}, {0, "", 0}};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].result, expected[i].result) << i;
        EXPECT_EQ(seen[i].text, expected[i].text) << i;
        EXPECT_EQ(seen[i].userWord, expected[i].userWord) << i;
        // The task sees the client's claims with the courier's own mailbox.
        EXPECT_EQ(std::string(seen[i].sender.computerName), computer) << i;
        EXPECT_EQ(seen[i].sender.processId, GetCurrentProcessId()) << i;
        EXPECT_NE(seen[i].sender.mailboxId, channel.Own().mailboxId) << i;
    }
}

TEST_F(SocketChannelTest, ALongReplyComesWholeFromTheNextFetch)
{
    Channel channel(target_);
    std::string big = "big";
    SRRMessage request = Wrap(big);
    char small[16];
    SRRMessage reply;
    reply.data = small;
    reply.capacity = sizeof small;
    // The caller-sized form: 4 with the length.
    ASSERT_EQ(channel.BasicChannel::Send(channel.Own(), request, reply, SRR::Infinite), SRR::TooLong);
    EXPECT_EQ(reply.length, 5000u);
    ASSERT_EQ(task_.Count(), 1u);

    // The buffer is still too small. This failed fetch must keep the reply, as the next one needs
    // it.
    EXPECT_EQ(channel.GetReply(channel.Own(), reply), SRR::TooLong);
    std::vector<char> room(5000);
    reply.data = room.data();
    reply.capacity = 5000;
    ASSERT_EQ(channel.GetReply(channel.Own(), reply), 0);
    EXPECT_EQ(TextOf(room.data(), reply.length), std::string(5000, 'B'));
    // Fetched without a second exchange.
    EXPECT_EQ(task_.Count(), 1u);
    try {
        // A successful fetch uses the reply up, so asking again is an error and not an empty
        // result.
        channel.GetReply(channel.Own(), reply);
        ADD_FAILURE() << "a second fetch";
    } catch (const SRRErrorExc& e) {
        EXPECT_STREQ(e.Text().Data(), "No reply pending");
        EXPECT_EQ(e.Code(), -14);
    }
}

TEST_F(SocketChannelTest, ANewServiceHasAnEmptyPostOffice)
{
    Channel channel(target_);
    std::string big = "big";
    SRRMessage request = Wrap(big);
    SRRMessage reply;
    // With no buffer the capacity is 0, so the long reply stays pending in the post office of this
    // service.
    ASSERT_EQ(channel.BasicChannel::Send(channel.Own(), request, reply, SRR::Infinite), SRR::TooLong);

    service_.Reset();
    // Passes while the server is still running, so the server itself does not keep the service
    // alive.
    EXPECT_FALSE(IPCSRR::Existing());
    ExpectText([&] { channel.GetReply(channel.Own(), reply); }, "Socket SRR is not inititialized");

    service_ = IPCSRR::GetInstance();
    std::vector<char> room(5000);
    reply.data = room.data();
    reply.capacity = 5000;
    // The pending reply went away with the old service, while the channel itself carries on with
    // the new one.
    ExpectText([&] { channel.GetReply(channel.Own(), reply); }, "No reply pending");
    // The new post office sends as the old one did.
    char* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(channel.SendData("x", 1, data, length, SRR::Infinite), 0);
    EXPECT_EQ(TextOf(data, length), "re:x");
    delete[] data;
}

TEST_F(SocketChannelTest, AStopHandleOfTheIPCChannelEndsABlockedExchange)
{
    Win32::Event stop(Win32::Event::ManualReset);
    std::promise<std::string> outcome;
    std::future<std::string> ended = outcome.get_future();
    std::thread sender([&] {
        // Made on the sending thread, so the exchange runs under that thread's own address.
        IPCChannel channel(target_, stop.GetHandle(), nullptr);
        char* data = nullptr;
        uint32_t length = 0;
        try {
            channel.SendData("hold", 4, data, length, SRR::Infinite);
            outcome.set_value("answered");
        } catch (const SRRShutdownExc&) {
            outcome.set_value("shutdown");
        } catch (const QOXmsg& e) {
            outcome.set_value(e.Text().Data());
        }
        delete[] data;
    });
    // The stop has to hit an exchange in progress, so the test waits until the task has taken
    // "hold".
    ASSERT_TRUE(task_.WaitForCount(1));
    stop.Set();
    EXPECT_EQ(Await(ended), "shutdown");
    sender.join();
    // Lets the task finish its wait at once; otherwise taking down the fixture would have to sit
    // out the bound.
    task_.Release();
}

// The server's answer to a raw QELS frame, or none when it closed the connection.
bool Exchange(u_short port, const std::string& frame, std::string& answer)
{
    sockettest::Stops stops;
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, port));
    client.Send(frame.data(), frame.size());
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    try {
        // False means the connection ended without a frame. An exception from the socket counts as
        // the same outcome below.
        if (!client.Receive(buffer, length, stops.list, sockettest::kGenerous)) {
            return false;
        }
    } catch (const SocketExc&) {
        return false;
    }
    // An empty frame may come without a buffer, and assign must not be given null.
    answer.assign(buffer ? buffer.get() : "", length);
    return true;
}

// Starts from a valid empty message, writes the claimed length over the field at offset 24 and
// cuts or pads the frame to size. The result can thus be wrong in its size, its claim or both.
std::string HeaderWithLength(size_t size, uint32_t claimed)
{
    SRRMessage empty;
    uint32_t total = 0;
    std::unique_ptr<char[]> built = BuildSRRMessage(empty, nullptr, total);
    std::string frame(built.get(), total);
    std::memcpy(&frame[24], &claimed, sizeof claimed);
    frame.resize(size, '\0');
    return frame;
}

TEST_F(SocketChannelTest, AnEmptyMessageIsAnsweredWithA64ByteFrame)
{
    std::string answer;
    ASSERT_TRUE(Exchange(server_->Port(), HeaderWithLength(64, 0), answer));
    ASSERT_EQ(answer.size(), 64u);
    // The serving task's computer name and process id; its user word; send type 1.
    SRRMessage expected;
    expected.sendType = SRRMessage::Reply;
    expected.userWord = 1;
    uint32_t total = 0;
    // Built with the library's own function, so the answer is compared byte for byte with a reply
    // from the task's address.
    std::unique_ptr<char[]> image = BuildSRRMessage(expected, &task_.Address(), total);
    EXPECT_EQ(answer, std::string(image.get(), total));
}

TEST_F(SocketChannelTest, FramesThatAreNoWholeSRRMessageAreRefused)
{
    // A message needs at least its 64-byte header and as many further bytes as that header claims.
    // The last row has a full header but none of its 10 bytes.
    const struct
    {
        const char* what;
        std::string frame;
    } cases[] = {
        {"3 bytes", "SRR"},
        {"63 bytes", HeaderWithLength(63, 0)},
        {"64 bytes claiming 10", HeaderWithLength(64, 10)},
    };
    // The server side closes the connection unanswered and the task sees nothing.
    for (const auto& c : cases) {
        std::string answer;
        EXPECT_FALSE(Exchange(server_->Port(), c.frame, answer)) << c.what;
    }
    // Refused frames must be stopped at the server, before they reach the task's mailbox.
    EXPECT_EQ(task_.Count(), 0u);

    // The client side: such an answer is refused.
    for (const auto& c : cases) {
        // Plays a server that reads the request properly and then returns the bad frame, so the
        // failure lies in the answer alone.
        sockettest::Listener fake;
        std::thread answerer([&] {
            std::unique_ptr<Socket> accepted = fake.AcceptOne();
            sockettest::Stops stops;
            std::unique_ptr<char[]> buffer;
            uint32_t length = 0;
            if (accepted && accepted->Receive(buffer, length, stops.list, sockettest::kGenerous)) {
                accepted->Send(c.frame.data(), c.frame.size());
            }
        });
        Channel channel(MakeSocketChannelAddress(0x7F000001u, fake.Port()));
        char* data = nullptr;
        uint32_t length = 0;
        try {
            channel.SendData("q", 1, data, length, SRR::Infinite);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const SRRErrorExc& e) {
            EXPECT_STREQ(e.Text().Data(), "Invalid IPCSRR Message Response") << c.what;
            EXPECT_EQ(e.Code(), -1) << c.what;
        }
        // The refused answer must not leave a buffer for the caller to delete.
        EXPECT_EQ(data, nullptr);
        // The thread uses fake and c by reference, so it has to end before this round does.
        answerer.join();
    }
}

} // namespace
