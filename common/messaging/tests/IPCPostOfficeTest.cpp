/*
 * Runs sends, posts, pending replies, retries and shutdowns through a SocketPostOffice against a
 * test server, and checks both ends: what the caller gets back, and how many connections and
 * requests the server counted. Most tests use the fixture's Send, which builds the request and a
 * reply buffer of a chosen size; the concurrent senders and the IPCChannel tests build their own.
 * The server works alongside the test thread, so a test waits for the requests or closings it
 * depends on before it goes on. An accept count that does not grow is the proof that a pooled
 * connection was reused.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "messaging/Channel.h"
#include "messaging/IPCPostOffice.h"
#include "messaging/IPCSRR.h"
#include "messaging/IPCSRRMessage.h"
#include "testing/FaultInjection.h"
#include "tools/utils/Environment.h"

#include "IPCTestSupport.h"

using namespace ipctest;

namespace
{

// Google Test builds a new fixture for each test, so the server's counts start from zero and no
// idle connection of office_ carries over.
class PostOfficeTest : public ::testing::Test
{
protected:
    // Sender addresses are only keys here: nothing sends to them.
    static TaskAddress Sender(uint32_t id)
    {
        // Zero-filling makes two addresses with the same id equal in every field, the unused tail
        // of the name included. Sender(1) and Sender(2) differ in mailboxId alone.
        TaskAddress a{};
        std::strcpy(a.computerName, "sender");
        a.processId = 1;
        a.mailboxId = id;
        return a;
    }

    // A send of the text, with a reply buffer of the given size.
    int Send(const TaskAddress& sender, const ChannelAddress& target, const std::string& text, std::string& answer,
             uint32_t capacity = 256, uint32_t userWord = 0)
    {
        // The message takes a non-const pointer, so it gets a local copy that lives until the call
        // returns.
        std::string request = text;
        SRRMessage out;
        out.length = uint32_t(request.size());
        out.capacity = out.length;
        out.data = request.data();
        out.userWord = userWord;
        // Sized before its address is taken below, since assign may move the storage.
        replyBuffer_.assign(capacity, '\0');
        SRRMessage reply;
        reply.capacity = capacity;
        reply.data = replyBuffer_.data();
        // If this throws, the lines below are skipped, and answer and the two last... fields keep
        // their old values.
        const int result = office_.Send(sender, target, out, reply, INFINITE);
        lastReplyLength_ = reply.length;
        lastUserWord_ = reply.userWord;
        // With TooLong, reply.length is the full length of the answer, not the part that fits: 303
        // against a capacity of 16 in one test. A string built from it would read past
        // replyBuffer_.
        answer = result == SRR::Done ? std::string(replyBuffer_.data(), reply.length) : std::string();
        return result;
    }

    // Members are destroyed in reverse order: the post office goes before the server it talks to,
    // and this object and the fault scope outlast both.
    sockettest::FastSlices fast_;
    Win32Platform::ScopedFaults faults_;
    SRRTestServer server_;
    SocketPostOffice office_;
    std::string replyBuffer_;
    uint32_t lastReplyLength_ = 0;
    uint32_t lastUserWord_ = 0;
};

} // namespace

TEST_F(PostOfficeTest, RequestGoesOutAsOneSRRFrameAndTheEchoComesBack)
{
    std::string answer;
    // Four different bytes in the user word would show up a swapped byte order, here in the echo
    // and in the frame compared below.
    ASSERT_EQ(Send(Sender(1), server_.Target(), "ping", answer, 256, 0xA1B2C3D4), SRR::Done);
    EXPECT_EQ(answer, "ping");
    EXPECT_EQ(lastUserWord_, 0xA1B2C3D4u);

    const std::vector<std::string> seen = server_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    // The header names this computer and process, never the sender's mailbox.
    const QOString computer = GetComputerNameText();
    EXPECT_EQ(seen[0], SRRFrameBytes(computer.Data(), GetCurrentProcessId(), 0xA1B2C3D4, 0, "ping"));
}

TEST_F(PostOfficeTest, TwoSendsInARowReuseOneConnection)
{
    std::string answer;
    ASSERT_EQ(Send(Sender(1), server_.Target(), "one", answer), SRR::Done);
    ASSERT_EQ(Send(Sender(1), server_.Target(), "two", answer), SRR::Done);
    // Another sender borrows the same idle connection.
    ASSERT_EQ(Send(Sender(2), server_.Target(), "three", answer), SRR::Done);
    EXPECT_EQ(answer, "three");
    EXPECT_EQ(server_.Accepts(), 1);
    EXPECT_EQ(server_.Ended(), 0);
}

TEST_F(PostOfficeTest, ConcurrentSendsOpenTwoConnectionsAndThePoolKeepsOne)
{
    // Without the hold, the first exchange could end and pool its connection before the second
    // thread starts, and one accept would serve both.
    server_.Hold();
    std::vector<std::thread> senders;
    std::atomic<int> done{0};
    for (uint32_t id = 1; id <= 2; ++id) {
        // The id is captured by value because the loop variable changes. Each thread has its own
        // buffers, since the fixture's Send writes to members that two threads would share.
        senders.emplace_back([&, id] {
            std::string request = "req" + std::to_string(id);
            std::vector<char> buffer(64);
            SRRMessage out;
            out.length = uint32_t(request.size());
            out.capacity = out.length;
            out.data = request.data();
            SRRMessage reply;
            reply.capacity = uint32_t(buffer.size());
            reply.data = buffer.data();
            // Comparing with this thread's own text catches answers that were handed to the wrong
            // sender.
            if (office_.Send(Sender(id), server_.Target(), out, reply, INFINITE) == SRR::Done &&
                std::string(buffer.data(), reply.length) == request) {
                ++done;
            }
        });
    }
    // Both exchanges are under way at once before either is answered.
    ASSERT_TRUE(server_.WaitForRequests(2));
    server_.ReleaseHeld();
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(server_.Accepts(), 2);
    // The second connection back is closed: one idle connection per target.
    ASSERT_TRUE(server_.WaitForEnded(1));

    std::string answer;
    ASSERT_EQ(Send(Sender(3), server_.Target(), "after", answer), SRR::Done);
    // Still two accepts: this send ran on the connection the pool had kept, and that one is still
    // open afterwards.
    EXPECT_EQ(server_.Accepts(), 2);
    EXPECT_EQ(server_.Ended(), 1);
}

TEST_F(PostOfficeTest, ReplyTooLargeStaysPendingForTheSameTarget)
{
    const std::string big(300, 'x');
    server_.SetAnswer([&](const std::string& request) -> std::optional<std::string> {
        // The request arrives with its header, which is cut off here so that only the data is
        // appended: 300 + 3 for "abc" gives the 303 expected below.
        return SRRBytes(SRRMessage::Reply, 7, big + request.substr(kSRRHeaderLength));
    });
    std::string answer;
    ASSERT_EQ(Send(Sender(1), server_.Target(), "abc", answer, 16), SRR::TooLong);
    EXPECT_EQ(lastReplyLength_, 303u);

    ChannelAddress other = server_.Target();
    // A change of port alone makes another target. The pending reply belongs to sender and target
    // together, so the same sender finds nothing under this address.
    other.socket.port = uint16_t(other.socket.port + 1);
    std::vector<char> buffer(400);
    SRRMessage reply;
    reply.capacity = uint32_t(buffer.size());
    reply.data = buffer.data();
    try {
        office_.GetReply(Sender(1), other, reply);
        FAIL() << "a reply for another target";
    } catch (const SRRErrorExc& e) {
        EXPECT_EQ(e.Text(), QOString("No reply pending"));
        EXPECT_EQ(e.Code(), -14);
    }

    // Still too small: 4 again with the length, and it stays.
    reply.capacity = 302;
    // One byte short of the 303 needed, so this pins the exact limit.
    EXPECT_EQ(office_.GetReply(Sender(1), server_.Target(), reply), SRR::TooLong);
    EXPECT_EQ(reply.length, 303u);
    reply.capacity = uint32_t(buffer.size());
    ASSERT_EQ(office_.GetReply(Sender(1), server_.Target(), reply), SRR::Done);
    EXPECT_EQ(std::string(buffer.data(), reply.length), big + "abc");
    EXPECT_EQ(reply.userWord, 7u);
    // Fetched without a second exchange, and only once.
    EXPECT_EQ(server_.Requests(), 1);
    EXPECT_THROW(office_.GetReply(Sender(1), server_.Target(), reply), SRRErrorExc);
}

TEST_F(PostOfficeTest, AnswersThatAreNoWholeSRRMessageAreRefusedAndTheirConnectionDropped)
{
    struct Case
    {
        const char* what;
        std::string frame;
    };
    // A bare header says 0 data bytes. Setting the low byte of the length field at offset 24 makes
    // it claim 10 while nothing follows.
    std::string claimsTen = SRRBytes(SRRMessage::Reply, 0, "");
    claimsTen[24] = 10;
    // Complete in length, with its four data bytes present, so the wrong first letter is the sole
    // reason to refuse it.
    std::string noMagic = SRRBytes(SRRMessage::Reply, 0, "data");
    noMagic[0] = 'X';
    const Case cases[] = {
        {"3 bytes", std::string("SRR", 3)},
        {"63 bytes", SRRBytes(SRRMessage::Reply, 0, "").substr(0, 63)},
        {"64 bytes claiming 10 data bytes", claimsTen},
        {"no magic", noMagic},
    };
    int accepts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.SetAnswer([&](const std::string&) -> std::optional<std::string> { return c.frame; });
        std::string answer;
        try {
            Send(Sender(1), server_.Target(), "q", answer);
            ADD_FAILURE() << "accepted";
        } catch (const SRRErrorExc& e) {
            EXPECT_EQ(e.Text(), QOString("Invalid IPCSRR Message Response"));
            EXPECT_EQ(e.Code(), -1);
        }
        // Each case needed a new connection: the refused one was not pooled.
        EXPECT_EQ(server_.Accepts(), ++accepts);
    }
}

TEST_F(PostOfficeTest, APostSendsOneFrameAndReadsNothing)
{
    std::string text = "note";
    SRRMessage post;
    post.sendType = SRRMessage::Post;
    post.length = uint32_t(text.size());
    post.data = text.data();
    ASSERT_EQ(office_.Post(Sender(1), server_.Target(), post), SRR::Done);
    // A post waits for no answer, so its Done does not prove that the server has read the frame.
    // Seen()[0] needs that to have happened.
    ASSERT_TRUE(server_.WaitForRequests(1));
    const QOString computer = GetComputerNameText();
    EXPECT_EQ(server_.Seen()[0], SRRFrameBytes(computer.Data(), GetCurrentProcessId(), 0, 2, "note"));

    // The same connection then carries a send, whose answer is the first frame back.
    std::string answer;
    ASSERT_EQ(Send(Sender(1), server_.Target(), "next", answer), SRR::Done);
    EXPECT_EQ(answer, "next");
    EXPECT_EQ(server_.Accepts(), 1);
}

TEST_F(PostOfficeTest, AServerThatClosedTheIdleConnectionCostsOneRetry)
{
    std::string answer;
    ASSERT_EQ(Send(Sender(1), server_.Target(), "first", answer), SRR::Done);
    server_.CloseConnections();
    // Waiting here makes sure that the pooled connection is already dead when the next send picks
    // it up.
    ASSERT_TRUE(server_.WaitForEnded(1));

    ASSERT_EQ(Send(Sender(1), server_.Target(), "second", answer), SRR::Done);
    EXPECT_EQ(answer, "second");
    EXPECT_EQ(server_.Accepts(), 2);
    // The attempt on the closed connection does not count as a request, so "second" reached the
    // server once.
    EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(PostOfficeTest, AbortedConnectsAreTriedSixTimesInAll)
{
    struct Case
    {
        DWORD aborted;
        bool succeeds;
    };
    // After five aborted connects the sixth attempt gets through; after six no attempt is left and
    // the send throws.
    const Case cases[] = {{5, true}, {6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aborted);
        Win32Platform::InjectFault("connect", c.aborted, WSAECONNABORTED);
        // A new target each time, so no pooled connection is at hand.
        SRRTestServer server;
        std::string answer;
        if (c.succeeds) {
            EXPECT_EQ(Send(Sender(1), server.Target(), "x", answer), SRR::Done);
            EXPECT_EQ(server.Accepts(), 1);
        } else {
            try {
                Send(Sender(1), server.Target(), "x", answer);
                ADD_FAILURE() << "sent";
            } catch (const SRRDestNotAvailExc& e) {
                EXPECT_EQ(e.Text(), QOString("Unable to send to socket server: "
                                             "The local network system aborted the connection."));
                EXPECT_EQ(e.Code(), -115);
            }
            EXPECT_EQ(server.Accepts(), 0);
        }
        // Faults a case did not use up must not reach the connects of the next one.
        Win32Platform::ClearFaults();
    }
}

TEST_F(PostOfficeTest, ARefusedConnectOnARetryEndsTheRetriesAtOnce)
{
    // The first attempt and the first retry are refused; a third attempt would work.
    Win32Platform::InjectFault("connect", 2, WSAECONNREFUSED);
    std::string answer;
    try {
        Send(Sender(1), server_.Target(), "x", answer);
        FAIL() << "sent";
    } catch (const SRRDestNotAvailExc& e) {
        EXPECT_EQ(e.Text(),
                  QOString("Unable to send to socket server: Requested service not started or does not exist."));
        EXPECT_EQ(e.Code(), -117);
    }
    EXPECT_EQ(server_.Accepts(), 0);
    // Done also shows that both refusals were used up. Had the first send stopped at the first
    // refusal, this one would have met the second and failed the same way.
    EXPECT_EQ(Send(Sender(1), server_.Target(), "y", answer), SRR::Done);
}

TEST_F(PostOfficeTest, TheLastUnregisterRemovesTheStateAndClosesTheIdleConnection)
{
    // 100 bytes never fit the 10-byte buffers below, so a send leaves a pending reply behind, and
    // GetReply can test for it without taking it away.
    server_.SetAnswer([](const std::string&) -> std::optional<std::string> {
        return SRRBytes(SRRMessage::Reply, 0, std::string(100, 'r'));
    });
    const TaskAddress me = Sender(9);
    office_.Register(me, nullptr, nullptr);
    office_.Register(me, nullptr, nullptr);
    std::string answer;
    ASSERT_EQ(Send(me, server_.Target(), "q", answer, 10), SRR::TooLong);

    std::vector<char> buffer(100);
    SRRMessage reply;
    reply.capacity = 10;
    reply.data = buffer.data();
    // One of two registrations gone: the state and its pending reply stay.
    office_.Unregister(me, server_.Target());
    EXPECT_EQ(office_.GetReply(me, server_.Target(), reply), SRR::TooLong);
    // Unregistering closes the target's idle connection either way.
    ASSERT_TRUE(server_.WaitForEnded(1));

    // This needs a new connection, as the idle one was closed above. It gives the last Unregister
    // a connection to close, hence the wait for a second ending.
    ASSERT_EQ(Send(me, server_.Target(), "q", answer, 10), SRR::TooLong);
    office_.Unregister(me, server_.Target());
    ASSERT_TRUE(server_.WaitForEnded(2));
    // If the state had survived, this would return TooLong as it did after the first Unregister.
    EXPECT_THROW(office_.GetReply(me, server_.Target(), reply), SRRErrorExc);
}

TEST_F(PostOfficeTest, AStopHandleEndsABlockedExchange)
{
    Win32::Event stop(Win32::Event::ManualReset);
    const TaskAddress me = Sender(5);
    // Registered before the thread starts, so the send finds the stop handle under its sender
    // address.
    office_.Register(me, stop.GetHandle(), nullptr);
    server_.Hold();
    std::atomic<bool> shutdown{false};
    std::thread sender([&] {
        std::string answer;
        try {
            Send(me, server_.Target(), "wait", answer);
        } catch (const SRRShutdownExc&) {
            shutdown = true;
        }
    });
    // Once the server has the request and holds it, the sender can only be waiting for the answer,
    // so the stop meets a running exchange and not the connect.
    ASSERT_TRUE(server_.WaitForRequests(1));
    stop.Set();
    sender.join();
    EXPECT_TRUE(shutdown.load());
    // The connection of the broken exchange went, not back to the pool.
    server_.ReleaseHeld();
    ASSERT_TRUE(server_.WaitForEnded(1));
    // The post office outlives the local event, so the registration that carries its handle is
    // ended first.
    office_.Unregister(me, server_.Target());
}

TEST_F(PostOfficeTest, PoolKeepsOneIdleConnectionPerTarget)
{
    SocketConnectionManager pool;
    const ChannelAddress a = MakeSocketChannelAddress(INADDR_LOOPBACK, 1);
    const ChannelAddress b = MakeSocketChannelAddress(INADDR_LOOPBACK, 2);
    std::unique_ptr<IPCConnection> first = pool.Get(a);
    std::unique_ptr<IPCConnection> second = pool.Get(a);
    // Ownership moves to the pool below; this raw pointer serves for the identity check alone.
    IPCConnection* kept = first.get();
    pool.Release(std::move(first));
    pool.Release(std::move(second));
    EXPECT_EQ(pool.Remove(b), nullptr);
    std::unique_ptr<IPCConnection> again = pool.Get(a);
    EXPECT_EQ(again.get(), kept);
    // The single Get emptied the slot. A second connection stored beside the first would turn up
    // here.
    EXPECT_EQ(pool.Remove(a), nullptr);
    EXPECT_EQ(again->GetAddress(), a);
}

TEST_F(PostOfficeTest, TheLastIPCChannelsDestructionRemovesItsStateAndClosesTheIdleConnection)
{
    IRefPtr<IPCSRR> service = IPCSRR::GetInstance();
    server_.SetAnswer([](const std::string&) -> std::optional<std::string> {
        return SRRBytes(SRRMessage::Reply, 0, std::string(100, 'r'));
    });
    auto first = std::make_unique<IPCChannel>(server_.Target(), nullptr, nullptr);
    auto second = std::make_unique<IPCChannel>(server_.Target(), nullptr, nullptr);
    // A copy, because it is still needed as a key after the channel it came from is destroyed.
    const TaskAddress own = first->Own();
    std::string text = "q";
    SRRMessage request;
    request.length = 1;
    request.capacity = 1;
    request.data = text.data();
    char small[10];
    SRRMessage reply;
    reply.capacity = sizeof small;
    reply.data = small;
    // The caller-sized send leaves the long answer pending.
    ASSERT_EQ(first->BasicChannel::Send(own, request, reply, SRR::Infinite), SRR::TooLong);

    second.reset();
    ASSERT_TRUE(server_.WaitForEnded(1));
    // Still pending: 100 bytes against a capacity of 10 leaves the reply in place while showing
    // that it exists.
    EXPECT_EQ(service->PostOffice().GetReply(own, server_.Target(), reply), SRR::TooLong);

    ASSERT_EQ(first->BasicChannel::Send(own, request, reply, SRR::Infinite), SRR::TooLong);
    first.reset();
    ASSERT_TRUE(server_.WaitForEnded(2));
    EXPECT_THROW(service->PostOffice().GetReply(own, server_.Target(), reply), SRRErrorExc);
    // One accept for each send, since destroying the second channel closed the connection that the
    // first send had left idle.
    EXPECT_EQ(server_.Accepts(), 2);
}

TEST_F(PostOfficeTest, AnIPCChannelsStopHandleEndsItsBlockedExchange)
{
    IRefPtr<IPCSRR> service = IPCSRR::GetInstance();
    Win32::Event stop(Win32::Event::ManualReset);
    server_.Hold();
    std::atomic<bool> shutdown{false};
    std::thread owner([&] {
        // The channel lives inside the thread, so after the join it is gone and no longer refers
        // to the stop event.
        IPCChannel channel(server_.Target(), stop.GetHandle(), nullptr);
        char* data = nullptr;
        uint32_t length = 0;
        try {
            channel.SendData("wait", 4, data, length, SRR::Infinite);
        } catch (const SRRShutdownExc&) {
            shutdown = true;
        }
    });
    ASSERT_TRUE(server_.WaitForRequests(1));
    stop.Set();
    owner.join();
    EXPECT_TRUE(shutdown.load());
    server_.ReleaseHeld();
}
