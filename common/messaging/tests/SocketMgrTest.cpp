/*
 * Runs the socket classes over real loopback connections and checks addresses, the shared manager,
 * framing, time-outs, stop objects, name lookup and the mapping from Winsock errors to exceptions.
 * Most tests pair a client Socket, or a RawClient that writes hand-made bytes, with the fixture's
 * listener, then check what Receive returns or throws and whether the socket is still valid. A new
 * Socket takes its role at its first call: Send connects it, Accept binds it. Failures are
 * injected by Winsock function name. Time-out tests move a ManualClock themselves and watch the
 * SlicesWaited counter to know that a waiting thread has looked at it.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "messaging/SocketMgr.h"
#include "testing/FaultInjection.h"
#include "testing/ManualClock.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"

#include "SocketTestSupport.h"

using namespace sockettest;

namespace
{

using sockettest::ReadRaw;

// Members are built from top to bottom and destroyed in reverse, so the listener is created last
// and goes away first, while the fault scope and the stop objects still exist. Keep listener_ at
// the end when adding members.
class SocketTest : public ::testing::Test
{
protected:
    FastSlices fast_;
    Win32Platform::ScopedFaults faults_;
    Stops stops_;
    Listener listener_;
};

// Gives repeatable bytes in which a lost, doubled or shifted piece shows up. Because 131 is odd,
// every run of 256 bytes holds each byte value once, zero included, so code that treated a payload
// as a C string would fail too.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The first bytes are 7, 138 and 13: for i = 2 the sum is 269, and the mask leaves 269 -
        // 256 = 13.
        s[i] = char((i * 131 + 7) & 0xFF);
    }
    return s;
}

} // namespace

TEST(SocketAddressTest, TcpAddressLayout)
{
    // Address and port are given in host order and stored in network order, so port 0x1234 becomes
    // the bytes 12 34. The family AF_INET stays in the machine's own order, which gives 02 00. The
    // comparison covers the zero padding at the end as well.
    TCP_SocketAddress address(0x7F000001, 0x1234);
    EXPECT_EQ(address.Type(), 1);
    EXPECT_EQ(address.Length(), 16);
    const unsigned char expected[16] = {0x02, 0x00, 0x12, 0x34, 0x7F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(address.Address(), expected, 16), 0);
    EXPECT_EQ(address.HostAddress(), 0x7F000001u);
    EXPECT_EQ(address.Port(), 0x1234);

    TCP_SocketAddress any(80);
    const unsigned char anyBytes[16] = {0x02, 0x00, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(any.Address(), anyBytes, 16), 0);

    // The copy is typed SocketAddress, so all 16 bytes must survive without the TCP type.
    SocketAddress copy = address;
    EXPECT_EQ(std::memcmp(copy.Address(), expected, 16), 0);
}

TEST(SocketMgrInstanceTest, OneWhileHeldNewAfterLastRelease)
{
    IRefPtr<SocketMgr> a = SocketMgr::Instance();
    IRefPtr<SocketMgr> b = SocketMgr::Instance();
    EXPECT_EQ(a.Get(), b.Get());
    // Both references have to go before the next Instance call, or it would just hand out the same
    // manager. Comparing c with the old pointer would prove nothing, since a new object may land
    // at the same address.
    a.Reset();
    b.Reset();
    IRefPtr<SocketMgr> c = SocketMgr::Instance();
    ASSERT_TRUE(c);
    // Sockets work again through the new manager.
    Socket s(TCP_SocketAddress(INADDR_LOOPBACK, 0));
    EXPECT_TRUE(s.IsValid());
}

// Holders taking and dropping the manager at once never get one that is being
// destroyed (a sanitizer report or a crash otherwise).
TEST(SocketMgrInstanceTest, ConcurrentTakesAndDropsNeverShareADyingManager)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 3000; ++i) {
                // While held exists the manager can't go away, so the second call must return the
                // same one. At the end of each pass both are dropped, and if no other thread holds
                // the manager at that moment, the next Instance call races with its destruction.
                IRefPtr<SocketMgr> held = SocketMgr::Instance();
                IRefPtr<SocketMgr> again = SocketMgr::Instance();
                EXPECT_EQ(held.Get(), again.Get());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

TEST_F(SocketTest, FrameOnTheWire)
{
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    // The first Send makes the connection, so AcceptOne has to come after it. One thread can do
    // both, because the system completes the handshake and keeps the few bytes until the server
    // side reads them.
    client.Send("abc", 3);
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    // Reads past Receive, straight from the socket, to see the raw frame: four bytes of magic, the
    // payload length as four bytes with the lowest first, then the payload. For "abc" that is 4 +
    // 4 + 3 = 11 bytes.
    EXPECT_EQ(ReadRaw(server->Handle()->GetSocket(), 11), Bytes({'Q', 'E', 'L', 'S', 3, 0, 0, 0, 'a', 'b', 'c'}));

    // An empty message is still a frame: the 8 header bytes go out with length 0, and a null
    // pointer is allowed with it.
    client.Send(nullptr, 0);
    EXPECT_EQ(ReadRaw(server->Handle()->GetSocket(), 8), Bytes({'Q', 'E', 'L', 'S', 0, 0, 0, 0}));
    // An accepted socket reports the address of its peer, here the loopback client.
    EXPECT_EQ(server->GetAddress().HostAddress(), 0x7F000001u);
}

// A frame longer than one piece must not wait for delayed acknowledgements on either end.
TEST_F(SocketTest, ConnectedAndAcceptedSocketsSendWithoutDelay)
{
    auto noDelay = [](const Socket& socket) {
        int value = 0;
        int size = int(sizeof value);
        EXPECT_EQ(
            getsockopt(socket.Handle()->GetSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &size),
            0);
        return value != 0;
    };
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    // Creating the socket doesn't set the option; it is in place once the first Send has
    // connected.
    EXPECT_FALSE(noDelay(client));
    client.Send("a", 1);
    EXPECT_TRUE(noDelay(client));
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    EXPECT_TRUE(noDelay(*server));
}

TEST_F(SocketTest, PayloadsRoundTrip)
{
    // Around the send piece, the receive piece and the collecting step.
    const size_t sizes[] = {1, 3, 1024, 1452, 1453, 5000, 65536, 65537, 200000};
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    client.Send("x", 1);
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    // Takes the one-byte message that opened the connection, so that the loop starts at a frame
    // boundary.
    ASSERT_TRUE(server->Receive(buffer, length, stops_.list, kGenerous));
    ASSERT_EQ(length, 1u);

    for (size_t size : sizes) {
        const std::string payload = Pattern(size);
        // Send runs on its own thread because a large payload may not fit into the system's socket
        // buffers. Send could then block until the other end reads, and a single thread would
        // never get to Receive.
        std::thread sender([&] { client.Send(payload.data(), payload.size()); });
        ASSERT_TRUE(server->Receive(buffer, length, stops_.list, kGenerous)) << size;
        sender.join();
        ASSERT_EQ(length, size);
        EXPECT_EQ(std::string(buffer.get(), length), payload) << size;
    }

    client.Send(nullptr, 0);
    // Buffer and length start with leftovers, so the checks show that an empty message clears both
    // and not that they were merely left alone.
    buffer.reset(new char[1]);
    length = 99;
    ASSERT_TRUE(server->Receive(buffer, length, stops_.list, kGenerous));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
}

// One broken input: bytes are written and the connection is then closed, and code is what the
// exception from Receive must carry.
struct BadStream
{
    const char* what;
    std::string bytes;
    int32_t code;
};

TEST_F(SocketTest, BadStreamsRaiseAndInvalidate)
{
    // The code depends on where the stream goes wrong. A wrong magic, or a close after part of the
    // header, gives -20. A close before the first byte or inside the payload gives -9. A length
    // above the limit gives -22 before any payload is awaited. The limit itself is allowed: 0, 0,
    // 0, 1 is 0x01000000 = 16777216 and passes, while 1, 0, 0, 1 is one more and is refused. Bytes
    // is used where zeros occur, since a plain literal would end at the first one.
    const BadStream cases[] = {
        {"bad magic", Bytes({'Q', 'E', 'L', 'X', 3, 0, 0, 0, 'a', 'b', 'c'}), -20},
        {"magic of another frame", std::string("IPCP") + Bytes({0, 0, 0, 0}), -20},
        {"header cut by close", "QEL", -20},
        {"header cut after magic", Bytes({'Q', 'E', 'L', 'S', 3, 0}), -20},
        {"closed before the first byte", "", -9},
        {"length above the limit", Bytes({'Q', 'E', 'L', 'S', 0, 0, 0, 0x80}), -22},
        {"all-ones length", Bytes({'Q', 'E', 'L', 'S', 0xFF, 0xFF, 0xFF, 0xFF}), -22},
        {"payload cut", Bytes({'Q', 'E', 'L', 'S', 5, 0, 0, 0, 'a', 'b'}), -9},
        {"one above the longest message", Bytes({'Q', 'E', 'L', 'S', 1, 0, 0, 1}), -22},
        {"longest message, ten bytes", Bytes({'Q', 'E', 'L', 'S', 0, 0, 0, 1}) + std::string(10, 'z'), -9},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(listener_.Port());
        raw.Write(c.bytes);
        // Closing before the accept is fine: the connection already waits at the listener, and the
        // server side still reads the written bytes before it sees the end.
        raw.Close();
        std::unique_ptr<Socket> server = listener_.AcceptOne();
        ASSERT_TRUE(server);
        // Starts non-null so that the check below proves a failed Receive clears the buffer.
        std::unique_ptr<char[]> buffer(new char[1]);
        uint32_t length = 0;
        try {
            server->Receive(buffer, length, stops_.list, 10000);
            ADD_FAILURE() << "no exception";
        } catch (const SocketExc& e) {
            EXPECT_EQ(e.Code(), c.code);
            // A closed peer must be catchable both by its own type and as a general connection
            // error.
            if (c.code == -9) {
                EXPECT_NE(dynamic_cast<const SocketExc_SocketClosed*>(&e), nullptr);
                EXPECT_NE(dynamic_cast<const SocketExc_ConnectionError*>(&e), nullptr);
            }
        }
        EXPECT_EQ(buffer, nullptr);
        EXPECT_FALSE(server->IsValid());
        // The failure is final: a second Receive doesn't look at the stream again but reports the
        // socket as invalid.
        try {
            server->Receive(buffer, length, stops_.list, 0);
            ADD_FAILURE() << "no exception";
        } catch (const SocketExc_InvalidSocket& e) {
            EXPECT_EQ(e.Code(), -10);
        }
    }
}

TEST_F(SocketTest, HeaderInTwoPiecesArrivesWhole)
{
    RawClient raw(listener_.Port());
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    const SOCKET s = server->Handle()->GetSocket();
    u_long on = 1;
    // The socket is made non-blocking so that the peek below returns at once when nothing has
    // arrived. That case comes back as SOCKET_ERROR and is counted as 0 bytes. MSG_PEEK leaves the
    // data in place for the receiver.
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
    auto available = [&] {
        char peek[16];
        int n = recv(s, peek, sizeof peek, MSG_PEEK);
        return n == SOCKET_ERROR ? 0 : n;
    };

    raw.Write("QEL");
    // The three bytes must have arrived before the receiver starts. Otherwise the later wait for 0
    // could succeed because nothing had come yet, and the frame would not really be split.
    ASSERT_TRUE(testing::WaitUntil([&] { return available() == 3; }));
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    bool received = false;
    std::thread receiver([&] { received = server->Receive(buffer, length, stops_.list, 10000); });
    // The receiver has taken the first piece before the rest is sent.
    EXPECT_TRUE(testing::WaitUntil([&] { return available() == 0; }));
    // Completes the magic begun by "QEL", then gives length 2 and the payload.
    raw.Write(Bytes({'S', 2, 0, 0, 0, 'h', 'i'}));
    receiver.join();
    EXPECT_TRUE(received);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(std::string(buffer.get(), 2), "hi");
}

TEST_F(SocketTest, ReceiveOnNewSocketThenInvalid)
{
    Socket fresh(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    try {
        fresh.Receive(buffer, length, stops_.list, 0);
        ADD_FAILURE() << "no exception";
    } catch (const SocketExc_NotConnected& e) {
        EXPECT_EQ(e.Code(), -8);
        EXPECT_STREQ(e.Text().Data(), "The socket is not connected.");
    }
    // Receiving on a socket that was never connected costs the socket itself: from here on
    // Receive, Send and Accept all report it as invalid.
    EXPECT_FALSE(fresh.IsValid());
    EXPECT_THROW(fresh.Receive(buffer, length, stops_.list, 0), SocketExc_InvalidSocket);
    EXPECT_THROW(fresh.Send("a", 1), SocketExc_InvalidSocket);
    std::unique_ptr<Socket> none;
    EXPECT_THROW(fresh.Accept(none, stops_.list, 0), SocketExc_InvalidSocket);
}

TEST_F(SocketTest, SendOnListeningStaysValidAndAccepts)
{
    try {
        // Unlike Receive on a new socket, sending on a listening one is refused without harm: the
        // socket stays valid and goes on accepting.
        listener_.Get().Send("a", 1);
        ADD_FAILURE() << "no exception";
    } catch (const SocketExc_ListeningSocket& e) {
        EXPECT_EQ(e.Code(), -7);
    }
    EXPECT_TRUE(listener_.Get().IsValid());
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    client.Send("a", 1);
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);

    // A connected socket refuses to accept and stays usable.
    std::unique_ptr<Socket> none;
    try {
        client.Accept(none, stops_.list, 0);
        ADD_FAILURE() << "no exception";
    } catch (const SocketExc_ConnectedSocket& e) {
        EXPECT_EQ(e.Code(), -6);
    }
    EXPECT_TRUE(client.IsValid());
    client.Send("b", 1);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    // The message "a" sent before the refused Accept is still queued, so the first call takes it
    // and the second gets "b".
    ASSERT_TRUE(server->Receive(buffer, length, stops_.list, 1000));
    ASSERT_TRUE(server->Receive(buffer, length, stops_.list, 1000));
    EXPECT_EQ(std::string(buffer.get(), length), "b");
}

// A wait ends once its time-out has passed on the platform clock: not a slice earlier or
// later, and not at a whole second.
TEST_F(SocketTest, WaitsEndAtTheirTimeOutOnThePlatformClock)
{
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    client.Send("a", 1);
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    ASSERT_TRUE(server->Receive(buffer, length, stops_.list, 1000));

    // Created after the setup, so the connection is made before time is under the test's control.
    // From here a time-out passes only when the test advances the clock.
    testing::ManualClock clock;
    // A time-out of 0 looks once and returns false when nothing is pending.
    EXPECT_FALSE(server->Receive(buffer, length, stops_.list, 0));
    std::unique_ptr<Socket> none;
    EXPECT_FALSE(listener_.Get().Accept(none, stops_.list, 0));
    enum Wait
    {
        Receive,
        Accept
    };
    for (Wait wait : {Receive, Accept}) {
        for (DWORD timeout : {1u, 500u, 1999u, 60000u}) {
            SCOPED_TRACE(std::to_string(wait) + " " + std::to_string(timeout));
            // -1 means still waiting; the waiter stores 0 for a time-out and 1 for a message or
            // connection.
            std::atomic<int> result{-1};
            std::thread waiter([&] {
                std::unique_ptr<Socket> accepted;
                result = wait == Receive ? server->Receive(buffer, length, stops_.list, timeout)
                                         : listener_.Get().Accept(accepted, stops_.list, timeout);
            });
            // Two slices begun after the clock moved: one of them has read the clock.
            auto slicesPass = [] {
                const unsigned long seen = SocketMgr::SlicesWaited();
                return testing::WaitUntil([&] { return SocketMgr::SlicesWaited() >= seen + 2; });
            };
            // The waiter must have begun its wait before the clock moves; otherwise its time-out
            // would count from the later time and the final step would come too early.
            ASSERT_TRUE(slicesPass());
            // Stops one millisecond short of the end. For 500 the clock goes to 499, where the
            // wait must still run, and then to 500, where it must end. For 1 this step advances by
            // 0.
            clock.Advance(timeout - 1);
            ASSERT_TRUE(slicesPass());
            EXPECT_EQ(result.load(), -1);
            clock.Advance(1);
            EXPECT_TRUE(testing::WaitUntil([&] { return result.load() != -1; }));
            waiter.join();
            EXPECT_EQ(result.load(), 0);
        }
    }
    // Running out of time between frames leaves the connection usable, unlike a time-out inside a
    // frame.
    EXPECT_TRUE(server->IsValid());
}

TEST_F(SocketTest, StopObjectEndsWaits)
{
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    client.Send("a", 1);
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    ASSERT_TRUE(server->Receive(buffer, length, stops_.list, 1000));

    // Set while the wait runs: seen at the next slice.
    const unsigned long start = SocketMgr::SlicesWaited();
    // Waits for two more slices before setting the event, so that Receive is already waiting when
    // it happens.
    std::thread setter([&] {
        testing::WaitUntil([&] { return SocketMgr::SlicesWaited() >= start + 2; });
        stops_.event.Set();
    });
    try {
        // One hour, far longer than the test runs, so the wait can only end through the stop
        // object.
        server->Receive(buffer, length, stops_.list, 3600000);
        ADD_FAILURE() << "no exception";
    } catch (const SocketExc_Shutdown& e) {
        EXPECT_STREQ(e.Text().Data(), "Shutdown event is set.");
    }
    setter.join();
    EXPECT_FALSE(server->IsValid());

    // Already set: no slice is waited.
    std::unique_ptr<Socket> none;
    const unsigned long before = SocketMgr::SlicesWaited();
    EXPECT_THROW(listener_.Get().Accept(none, stops_.list, 5000), SocketExc_Shutdown);
    EXPECT_EQ(SocketMgr::SlicesWaited(), before);
}

TEST_F(SocketTest, StopObjectEndsPayloadWait)
{
    RawClient raw(listener_.Port());
    // Announces 10 bytes but sends one, which takes Receive past the header and leaves it waiting
    // inside the payload.
    raw.Write(Bytes({'Q', 'E', 'L', 'S', 10, 0, 0, 0, 'a'}));
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    const unsigned long start = SocketMgr::SlicesWaited();
    std::thread setter([&] {
        testing::WaitUntil([&] { return SocketMgr::SlicesWaited() >= start + 3; });
        stops_.event.Set();
    });
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    EXPECT_THROW(server->Receive(buffer, length, stops_.list, 1000), SocketExc_Shutdown);
    setter.join();
    // The byte that did arrive is not handed out; the caller gets a whole payload or none.
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(SocketTest, AFrameNotWholeWithinItsTimeOutClosesItsConnectionWithOneLine)
{
    // Each input stops at a different point of the frame and the client stays open, so neither
    // more data nor a close can end the wait.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"PartOfTheMagic", Bytes({'Q', 'E'})},
        {"HeaderWithoutPayload", Bytes({'Q', 'E', 'L', 'S', 10, 0, 0, 0})},
        {"PartOfThePayload", Bytes({'Q', 'E', 'L', 'S', 10, 0, 0, 0, 'a', 'b'})},
        {"LongestAnnouncement", Bytes({'Q', 'E', 'L', 'S', 0, 0, 0, 1})},
    };
    // The bounds below are built from the default, so a different setting left in force would make
    // them wrong.
    ASSERT_EQ(SocketMgr::FrameTimeout(), SocketMgr::kDefaultFrameTimeout);
    // A server's receive wants the whole frame within its own, shorter time-out.
    for (const bool whole : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (whole ? ", whole within the time-out" : ""));
            FrameLimits limits;
            limits.wholeWithinTimeout = whole;
            // Without the flag, the 1000 ms given to Receive doesn't limit a frame that has begun;
            // the frame time-out does. With the flag, the whole frame must arrive within those
            // 1000 ms.
            const DWORD bound = whole ? 1000 : SocketMgr::kDefaultFrameTimeout;
            RawClient raw(listener_.Port());
            raw.Write(c.bytes);
            std::unique_ptr<Socket> server = listener_.AcceptOne();
            ASSERT_TRUE(server);
            testing::ManualClock clock;
            testing::StderrCapture err;
            enum Result
            {
                Waiting,
                TimedOut,
                Other
            };
            std::atomic<Result> result{Waiting};
            std::thread receiver([&] {
                std::unique_ptr<char[]> buffer;
                uint32_t length = 0;
                try {
                    // A normal return counts as Other, as does any other exception, so only
                    // SocketExc_Timeout can satisfy the test.
                    server->Receive(buffer, length, stops_.list, 1000, limits);
                    result = Other;
                } catch (const SocketExc_Timeout&) {
                    result = TimedOut;
                } catch (...) {
                    result = Other;
                }
            });
            auto slicesPass = [] {
                const unsigned long seen = SocketMgr::SlicesWaited();
                return testing::WaitUntil([&] { return SocketMgr::SlicesWaited() >= seen + 2; });
            };
            ASSERT_TRUE(slicesPass());
            // As with plain waits, one millisecond before the bound the receiver must still be
            // waiting, and the next millisecond must end it.
            clock.Advance(bound - 1);
            ASSERT_TRUE(slicesPass());
            EXPECT_EQ(result.load(), Waiting);
            clock.Advance(1);
            EXPECT_TRUE(testing::WaitUntil([&] { return result.load() != Waiting; }));
            receiver.join();
            EXPECT_EQ(result.load(), TimedOut);
            EXPECT_FALSE(server->IsValid());
            // Read after the join, when the receiver has finished writing its line.
            const std::string text = err.Text();
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            EXPECT_NE(text.find("SocketMgr: a frame from 127.0.0.1:"), std::string::npos) << text;
            // The text is checked in two parts because the client's port, which stands between
            // them, differs from run to run.
            EXPECT_NE(
                text.find(" was not complete within " + std::to_string(bound) + " ms; its connection is closed\n"),
                std::string::npos)
                << text;
        }
}

TEST(ResolveTest, DottedTextNeedsNoLookup)
{
    Win32Platform::ScopedFaults faults;
    const struct
    {
        const char* text;
        ULONG address;
    } cases[] = {{"127.0.0.1", 0x7F000001u}, {"10.1.2.3", 0x0A010203u}, {"0.0.0.0", 0u}};
    for (const auto& c : cases) {
        // Any lookup would fail.
        Win32Platform::InjectFault("gethostbyname", 1, WSAHOST_NOT_FOUND);
        EXPECT_EQ(ResolveIPv4Address(c.text), c.address) << c.text;
    }
}

TEST(ResolveTest, UnknownHostRaises)
{
    Win32Platform::ScopedFaults faults;
    // The second name looks like an address, but its value equals INADDR_NONE, which inet_addr
    // also returns for text it can't read. It is expected to go on to the lookup, which fails
    // here.
    for (const char* name : {"no-such-host", "255.255.255.255"}) {
        Win32Platform::InjectFault("gethostbyname", 1, WSAHOST_NOT_FOUND);
        try {
            ResolveIPv4Address(name);
            ADD_FAILURE() << name;
        } catch (const SocketExc_HostNameNotFound& e) {
            EXPECT_EQ(e.Code(), -11);
            EXPECT_STREQ(e.Text().Data(), "The host name was not found in the database.");
        }
    }
}

TEST(ResolveTest, OwnComputerNameResolves)
{
    // MAX_COMPUTERNAME_LENGTH doesn't count the closing zero, hence the extra byte.
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    // The address depends on the machine, so only a non-zero result can be expected.
    EXPECT_NE(ResolveIPv4Address(name), 0u);
}

namespace
{

// Tests the type by rethrowing and catching, so it is also true for classes derived from E. The
// pointer must not be null, which the caller asserts first. Each instance is a plain function, so
// the table can store its address.
template <class E>
bool Is(const std::exception_ptr& p)
{
    try {
        std::rethrow_exception(p);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// One row ties an injected Winsock error to the exception expected for it. connectionError says
// whether that exception must also be a SocketExc_ConnectionError.
struct Mapping
{
    DWORD error;
    int32_t code;
    const char* text;
    bool (*isType)(const std::exception_ptr&);
    bool connectionError;
};

} // namespace

TEST(SocketErrorTest, MappingTable)
{
    Win32Platform::ScopedFaults faults;
    // Texts are compared exactly, including the small first letter in the row for 10058. Changing
    // a message in the library means changing it here.
    const Mapping table[] = {
        {10048, -21, "Socket address already in use.", Is<SocketExc_AddrInUse>, false},
        {10052, -14, "The connected host crashed and rebooted.", Is<SocketExc_NetReset>, false},
        {10053, -15, "The local network system aborted the connection.", Is<SocketExc_ConnectAborted>, true},
        {10054, -16, "Connection forcibly closed by peer.", Is<SocketExc_ConnectionReset>, true},
        {10056, -6, "Invalid operation on connected socket.", Is<SocketExc_ConnectedSocket>, false},
        {10057, -8, "The socket is not connected.", Is<SocketExc_NotConnected>, false},
        {10058, -19, "the socket has been shutdown.", Is<SocketExc_SocketShutdown>, true},
        {10060, -13, "The connection attempt timed out.", Is<SocketExc_ConnectTimedOut>, true},
        {10061, -17, "Requested service not started or does not exist.", Is<SocketExc_ConnectRefused>, true},
        {10093, -4, "The WINSOCK DLL has not been loaded.", Is<SocketExc_WinsockNotLoaded>, false},
        {11001, -11, "The host name was not found in the database.", Is<SocketExc_HostNameNotFound>, false},
    };
    for (const Mapping& m : table) {
        SCOPED_TRACE(m.error);
        // The constructor calls socket(), which makes it a short way to reach the mapping. The
        // injected error needn't be one that socket() would give by itself, as with 10061.
        Win32Platform::InjectFault("socket", 1, m.error);
        std::exception_ptr caught;
        try {
            Socket s(TCP_SocketAddress(INADDR_LOOPBACK, 0));
        } catch (...) {
            caught = std::current_exception();
        }
        ASSERT_TRUE(caught);
        EXPECT_TRUE(m.isType(caught));
        try {
            // Thrown a second time to catch it as SocketExc, the common base that offers the code
            // and text.
            std::rethrow_exception(caught);
        } catch (const SocketExc& e) {
            EXPECT_EQ(e.Code(), m.code);
            EXPECT_STREQ(e.Text().Data(), m.text);
            EXPECT_EQ(dynamic_cast<const SocketExc_ConnectionError*>(&e) != nullptr, m.connectionError);
        }
    }
}

TEST(SocketErrorTest, UnlistedCodeIsW32Xmsg)
{
    Win32Platform::ScopedFaults faults;
    // Codes without a class of their own keep their number: W32Xmsg returns the Winsock error
    // itself, not a negative code.
    for (DWORD code : {DWORD(10050), DWORD(10065), DWORD(11002)}) {
        Win32Platform::InjectFault("socket", 1, code);
        try {
            Socket s(TCP_SocketAddress(INADDR_LOOPBACK, 0));
            ADD_FAILURE() << code;
        } catch (const W32Xmsg& e) {
            EXPECT_EQ(e.Code(), code);
            // The code travels in the exception only; the thread's last-error value is 0 by the
            // time it is caught.
            EXPECT_EQ(GetLastError(), 0u);
        }
    }
}

TEST_F(SocketTest, FailuresOfLaterStepsInvalidate)
{
    // A failed connect in Send's second step.
    Socket client(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    // The listener is up, so without this fault the connect would succeed.
    Win32Platform::InjectFault("connect", 1, WSAECONNREFUSED);
    EXPECT_THROW(client.Send("a", 1), SocketExc_ConnectRefused);
    EXPECT_FALSE(client.IsValid());

    // A failed receive inside the frame.
    Socket good(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    good.Send("a", 1);
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    // Set after the accept, with a frame already on its way, so the fault meets the first recv
    // made by Receive.
    Win32Platform::InjectFault("recv", 1, WSAECONNRESET);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    EXPECT_THROW(server->Receive(buffer, length, stops_.list, 1000), SocketExc_ConnectionReset);
    EXPECT_FALSE(server->IsValid());

    // A failed bind in Accept's second step.
    Socket other(TCP_SocketAddress(INADDR_LOOPBACK, listener_.Port()));
    std::unique_ptr<Socket> none;
    // No fault is needed here: the listener already holds this port, so the bind really fails.
    EXPECT_THROW(other.Accept(none, stops_.list, 0), SocketExc_AddrInUse);
    EXPECT_FALSE(other.IsValid());
}

TEST_F(SocketTest, LastReleaseShutsDownAndNeverThrows)
{
    RawClient raw(listener_.Port());
    std::unique_ptr<Socket> server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    server.reset();
    char byte;
    // Zero is an orderly end of the stream; a connection that was reset would give SOCKET_ERROR.
    EXPECT_EQ(recv(raw.Get(), &byte, 1, 0), 0); // the peer saw the end

    RawClient second(listener_.Port());
    server = listener_.AcceptOne();
    ASSERT_TRUE(server);
    testing::StderrCapture capture;
    // Both steps are made to fail in one release. The two messages checked below show that a
    // failed shutdown doesn't keep closesocket from being called, and that errors go to stderr
    // because the release must not throw. WSAENETDOWN is the 10050 in the text.
    Win32Platform::InjectFault("shutdown", 1, WSAENETDOWN);
    Win32Platform::InjectFault("closesocket", 1, WSAENETDOWN);
    EXPECT_NO_THROW(server.reset());
    const std::string text = capture.Text();
    EXPECT_NE(text.find("shutdown failed with 10050"), std::string::npos) << text;
    EXPECT_NE(text.find("closesocket failed with 10050"), std::string::npos) << text;
}
