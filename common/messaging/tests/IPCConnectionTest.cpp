/*
 * Drives SocketConnection and PipeConnection against real loopback sockets and named pipes and
 * checks the bytes on the wire, the connection state and the exception codes. In the client role a
 * connection is built from a ChannelAddress and sends with SendOnly or Transact; in the server
 * role it wraps an accepted socket or a connected pipe and uses Receive and SendReply. The other
 * end is often a raw socket or pipe, so that frames can be checked byte for byte or deliberately
 * malformed. Calls that block for an answer need their peer on a second thread, and results
 * written by that thread are read after join, or through atomics.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "messaging/IPCConnection.h"
#include "testing/FaultInjection.h"
#include "testing/StderrCapture.h"

#include "IPCTestSupport.h"
#include "PipeTestSupport.h"

using namespace ipctest;

namespace
{

using sockettest::ReadRaw;

// Each test gets its own listener, and Target() carries the port that listener was given, so tests
// do not depend on a fixed port number.
class SocketConnectionTest : public ::testing::Test
{
protected:
    ChannelAddress Target() const { return MakeSocketChannelAddress(INADDR_LOOPBACK, listener_.Port()); }

    sockettest::FastSlices fast_;
    Win32Platform::ScopedFaults faults_;
    sockettest::Stops stops_;
    sockettest::Listener listener_;
};

} // namespace

TEST_F(SocketConnectionTest, AClientSendsOneQELSFrameAndReadsOneBack)
{
    SocketConnection connection(Target());
    EXPECT_EQ(connection.GetAddress(), Target());
    EXPECT_EQ(connection.GetState(), uint32_t(IPCConnection::Idle));

    // SendOnly returns without an answer, which lets the same thread accept the connection
    // afterwards.
    connection.SendOnly("abc", 3, stops_.list);
    std::unique_ptr<Socket> peer = listener_.AcceptOne();
    ASSERT_NE(peer, nullptr);
    // The frame is the 4-byte tag, a 4-byte little-endian length and the payload: 4 + 4 + 3 = 11
    // bytes. The literal is split before abc because those letters are hex digits and would
    // otherwise be swallowed by the \x00 escape. The count of 11 keeps the zero bytes from ending
    // the string.
    EXPECT_EQ(ReadRaw(peer->Handle()->GetSocket(), 11), std::string("QELS\x03\x00\x00\x00"
                                                                    "abc",
                                                                    11));

    // Transact blocks until the reply arrives, so the peer has to answer from another thread. It
    // uses the socket accepted after SendOnly, which shows that Transact goes out on the
    // connection already open.
    std::thread answer([&] {
        std::unique_ptr<char[]> buffer;
        uint32_t length = 0;
        ASSERT_TRUE(peer->Receive(buffer, length, stops_.list, kGenerous));
        EXPECT_EQ(std::string(buffer.get(), length), "question");
        peer->Send("reply", 5);
    });
    std::unique_ptr<char[]> reply;
    uint32_t replyLength = 0;
    connection.Transact("question", 8, reply, replyLength, stops_.list, 0);
    answer.join();
    EXPECT_EQ(std::string(reply.get(), replyLength), "reply");
    EXPECT_EQ(connection.GetState(), uint32_t(IPCConnection::Idle));
}

TEST_F(SocketConnectionTest, AbortOrAStopObjectEndsAWaitForTheAnswer)
{
    // Both ways of ending the wait must look the same to the caller: SRRShutdownExc, then the
    // Broken state. Each pass has its own stop objects and connection, so an event set or a
    // connection broken in one pass cannot affect another.
    for (bool useAbort : {true, false}) {
        SCOPED_TRACE(useAbort ? "abort" : "stop object");
        sockettest::Stops stops;
        SocketConnection connection(Target());
        std::atomic<bool> shutdown{false};
        std::thread client([&] {
            std::unique_ptr<char[]> reply;
            uint32_t length = 0;
            try {
                connection.Transact("q", 1, reply, length, stops.list, kGenerous);
            } catch (const SRRShutdownExc&) {
                shutdown = true;
            }
        });
        // The peer never answers, but it stays open until the end of the pass. If it were closed,
        // the client would see a lost connection instead of the abort or the stop.
        std::unique_ptr<Socket> peer = listener_.AcceptOne();
        // Waiting for this state makes sure that the request has gone out and the client is
        // waiting for its answer. Without it, Abort or the event could arrive while the client is
        // still connecting or sending.
        ASSERT_TRUE(
            testing::WaitUntil([&] { return connection.GetState() == uint32_t(IPCConnection::WaitingForAnswer); }));
        if (useAbort) {
            connection.Abort();
        } else {
            stops.event.Set();
        }
        client.join();
        EXPECT_TRUE(shutdown.load());
        EXPECT_EQ(connection.GetState(), uint32_t(IPCConnection::Broken));
    }
}

TEST_F(SocketConnectionTest, FailuresOtherThanConnectionErrorsAreNotRetried)
{
    // A header of another kind on the answer: no retry, the socket code less 100.
    SocketConnection connection(Target());
    // The peer accepts one connection and answers one request, so a second attempt would find
    // nobody to answer it.
    std::thread peerThread([&] {
        std::unique_ptr<Socket> peer = listener_.AcceptOne();
        std::unique_ptr<char[]> buffer;
        uint32_t length = 0;
        ASSERT_TRUE(peer->Receive(buffer, length, stops_.list, kGenerous));
        // The bytes go out with a plain send because Socket::Send would put its own valid header
        // in front. The count is 4 for the tag, 4 for the length and 1 for the payload.
        send(peer->Handle()->GetSocket(),
             "XXXX\x01\x00\x00\x00"
             "z",
             9, 0);
    });
    std::unique_ptr<char[]> reply;
    uint32_t replyLength = 0;
    try {
        connection.Transact("q", 1, reply, replyLength, stops_.list, kGenerous);
        ADD_FAILURE() << "answered";
    } catch (const SRRDestNotAvailExc& e) {
        EXPECT_EQ(e.Text(),
                  QOString("Unable to send to socket server: An invalid socket message header was received."));
        // The socket code is -20, and -20 - 100 = -120.
        EXPECT_EQ(e.Code(), -120);
    }
    peerThread.join();
    // A failed call hands out no buffer, not even the one byte that followed the bad header.
    EXPECT_EQ(reply, nullptr);
}

TEST_F(SocketConnectionTest, TheServerSideMapsBrokenConnectionsAndTimesOut)
{
    // One row is one behaviour of the client. A code of 0 means that Receive should return false;
    // with another value it should throw IPCSRRConnectionBrokenExc carrying that code.
    struct Case
    {
        const char* what;
        std::string bytes; // what the client writes before it closes
        bool closes;
        int code; // 0: a time-out
    };
    const Case cases[] = {
        {"peer closes", "", true, -109},
        {"bad header",
         std::string("QELX\x01\x00\x00\x00"
                     "z",
                     9),
         false, -120},
        {"nothing within the time-out", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The raw client connects before AcceptOne runs, and each row has a new connection, since
        // two of the rows leave theirs Broken.
        sockettest::RawClient raw(listener_.Port());
        SocketConnection server(listener_.AcceptOne());
        const ChannelAddress peer = server.GetAddress();
        EXPECT_EQ(peer.kind, uint32_t(ChannelAddress::Socket));
        EXPECT_EQ(peer.socket.ipv4, uint32_t(INADDR_LOOPBACK));
        // On the accepting side GetAddress names the client, so its port must be the local port of
        // the raw socket, not the port of the listener.
        EXPECT_EQ(peer.socket.port, testing::BoundPort(raw.Get()));
        raw.Write(c.bytes);
        if (c.closes) {
            raw.Close();
        }
        std::unique_ptr<char[]> message;
        uint32_t length = 0;
        if (c.code == 0) {
            // A time-out is not an error here: Receive returns false and the connection stays
            // Idle, while the failing rows below end up Broken. The raw client is still open, so
            // silence is the one thing Receive can notice.
            EXPECT_FALSE(server.Receive(message, length, stops_.list, 1000));
            EXPECT_EQ(server.GetState(), uint32_t(IPCConnection::Idle));
            continue;
        }
        try {
            server.Receive(message, length, stops_.list, kGenerous);
            ADD_FAILURE() << "received";
        } catch (const IPCSRRConnectionBrokenExc& e) {
            EXPECT_EQ(e.Code(), c.code);
        }
        EXPECT_EQ(server.GetState(), uint32_t(IPCConnection::Broken));
    }
}

TEST_F(SocketConnectionTest, TheServerSideAnswersOnTheSameConnection)
{
    sockettest::RawClient raw(listener_.Port());
    SocketConnection server(listener_.AcceptOne());
    raw.Write(std::string("QELS\x02\x00\x00\x00"
                          "hi",
                          10));
    std::unique_ptr<char[]> message;
    uint32_t length = 0;
    ASSERT_TRUE(server.Receive(message, length, stops_.list, kGenerous));
    EXPECT_EQ(std::string(message.get(), length), "hi");
    // The reply is read from the same raw socket that sent the request, so it must have left on
    // that connection, in a frame of its own.
    server.SendReply("yo", 2, stops_.list);
    EXPECT_EQ(ReadRaw(raw.Get(), 10), std::string("QELS\x02\x00\x00\x00"
                                                  "yo",
                                                  10));
}

TEST_F(SocketConnectionTest, TheServerSideTakesRequestsUpToTheLongestAndRefusesLongerAtTheHeader)
{
    // Builds the 8-byte header alone, so a test can announce a length without sending that many
    // bytes. The length is copied in the machine's byte order, which on Windows is the
    // little-endian order of the frame: 65537 becomes 01 00 01 00.
    auto header = [](uint32_t length) {
        std::string bytes("QELS");
        bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
        return bytes;
    };
    sockettest::RawClient raw(listener_.Port());
    SocketConnection server(listener_.AcceptOne());
    // All 65536 + 8 bytes are written before Receive starts on the same thread, so the socket
    // buffers have to take what nobody is reading yet.
    raw.Write(header(IPCConnection::kMaxRequestLength) + std::string(IPCConnection::kMaxRequestLength, 'r'));
    std::unique_ptr<char[]> message;
    uint32_t length = 0;
    ASSERT_TRUE(server.Receive(message, length, stops_.list, kGenerous));
    // The limit is inclusive: exactly 65536 bytes pass, and 65537 are refused below.
    EXPECT_EQ(length, IPCConnection::kMaxRequestLength);

    // Only the header is sent: the refusal must not wait for the bytes it announces.
    testing::StderrCapture err;
    raw.Write(header(IPCConnection::kMaxRequestLength + 1));
    try {
        // If the length were checked after collecting the payload, this call would run into its
        // time-out and return false, and the ADD_FAILURE below would report it.
        server.Receive(message, length, stops_.list, kGenerous);
        ADD_FAILURE() << "received";
    } catch (const IPCSRRConnectionBrokenExc& e) {
        EXPECT_EQ(e.Code(), -122);
    }
    EXPECT_EQ(server.GetState(), uint32_t(IPCConnection::Broken));
    EXPECT_NE(err.Text().find(" announces 65537 bytes, more than the 65536 of the longest message; its connection is "
                              "closed\n"),
              std::string::npos)
        << err.Text();
}

// ---------------------------------------------------------------------------------------

namespace
{

// The dot is how Windows pipe names refer to the local machine. ValidateChannelAddress fills in
// target.pipe, while the kind is set here.
ChannelAddress PipeTargetOf(const QOString& pipe)
{
    ChannelAddress target;
    target.kind = ChannelAddress::Pipe;
    ValidateChannelAddress(".", pipe, target.pipe);
    return target;
}

} // namespace

TEST(PipeConnectionTest, AMissingPipeServerFailsWhenTheTimeToConnectRunsOut)
{
    sockettest::Stops stops;
    // Constructing the connection succeeds although no such pipe exists; the failure is expected
    // from Transact, which has to reach the server.
    PipeConnection connection(PipeTargetOf(pipetest::UniqueName("missing")));
    std::unique_ptr<char[]> reply;
    uint32_t length = 0;
    try {
        connection.Transact("q", 1, reply, length, stops.list, 1);
        FAIL() << "connected";
    } catch (const SRRDestNotAvailExc& e) {
        EXPECT_EQ(e.Text(), QOString("Unable to connect to pipe server, server may be in trouble"));
        EXPECT_EQ(e.Code(), -1);
    }
}

TEST(PipeConnectionTest, AStopObjectEndsTheWaitForAPipeServer)
{
    sockettest::Stops stops;
    // The event is set before the call, so the wait ends without any timing in the test. SendOnly
    // takes no time limit, which leaves the stop object as the way out.
    stops.event.Set();
    PipeConnection connection(PipeTargetOf(pipetest::UniqueName("stopped")));
    EXPECT_THROW(connection.SendOnly("q", 1, stops.list), SRRShutdownExc);
}

// The server thread serves the client through two pipe instances in turn. The first one answers
// "abc" and is dropped; the second takes "xyz" and then waits until the client goes away. The
// client calls Transact twice on one PipeConnection and must not notice the change, because the
// connection opens the pipe again by itself.
TEST(PipeConnectionTest, FramesTravelBothWaysAndADroppedConnectionIsOpenedAgainOnce)
{
    const QOString name = pipetest::UniqueName("conn");
    const ChannelAddress target = PipeTargetOf(name);
    // Created before either side starts, so the client finds the pipe name whichever thread runs
    // first.
    auto first = std::make_unique<IPCServerPipe>(name, 4096);
    sockettest::Stops serverStops;
    std::string wire;
    std::string secondRequest;
    std::atomic<int> brokenCode{0};

    std::thread server([&] {
        ASSERT_TRUE(first->WaitConnect(nullptr, kGenerous));
        std::unique_ptr<IPCServerPipe> second;
        // The second instance has to exist before the first is dropped. Otherwise the name would
        // vanish with the first one, and the client would have nothing to connect to again.
        ASSERT_TRUE(first->NextInstance(second, nullptr, kGenerous));
        // The frame exactly as it arrives.
        char header[12 + 3];
        uint32_t read = 0;
        // Read straight from the pipe, 12 header bytes and 3 of payload, before a PipeConnection
        // takes the pipe over and consumes frames itself.
        ASSERT_TRUE(first->ReadExact(header, sizeof header, read, nullptr, kGenerous));
        wire.assign(header, sizeof header);
        auto one = std::make_unique<PipeConnection>(target, std::move(first));
        one->SendReply("ok", 2, serverStops.list);
        // Dropped by the server while the client is idle.
        one.reset();

        ASSERT_TRUE(second->WaitConnect(nullptr, kGenerous));
        PipeConnection two(target, std::move(second));
        std::unique_ptr<char[]> message;
        uint32_t length = 0;
        ASSERT_TRUE(two.Receive(message, length, serverStops.list, kGenerous));
        secondRequest.assign(message.get(), length);
        two.SendReply("again", 5, serverStops.list);
        try {
            // This Receive gets no request. It ends when the client object is destroyed, and the
            // code it throws is checked after the join.
            two.Receive(message, length, serverStops.list, kGenerous);
        } catch (const IPCSRRConnectionBrokenExc& e) {
            brokenCode = e.Code();
        }
    });

    sockettest::Stops stops;
    {
        // The inner scope destroys the client before server.join(). If the client lived on, the
        // last Receive of the server would wait for its whole time limit and no broken pipe would
        // be seen.
        PipeConnection client(target);
        std::unique_ptr<char[]> reply;
        uint32_t length = 0;
        client.Transact("abc", 3, reply, length, stops.list, kGenerous);
        EXPECT_EQ(std::string(reply.get(), length), "ok");
        // The instance that answered "abc" is gone by now or about to go, so this request has to
        // travel over a new connection. The caller sees just the answer.
        client.Transact("xyz", 3, reply, length, stops.list, kGenerous);
        EXPECT_EQ(std::string(reply.get(), length), "again");
        EXPECT_EQ(client.GetState(), uint32_t(IPCConnection::Idle));
    }
    server.join();
    // 12 + 3 = 15 bytes, counted because of the zeros. No split is needed before abc here: \0 is
    // an octal escape, and letters cannot extend it.
    EXPECT_EQ(wire, std::string("IPCP\0\0\0\0\x03\0\0\0abc", 15));
    EXPECT_EQ(secondRequest, "xyz");
    // The client went: broken pipe, -2 less 200.
    EXPECT_EQ(brokenCode.load(), -202);
}
