/*
 * Tests IPCServerPipe against real named pipes: the frame layout, sending and receiving, listening
 * for clients, the limit on instances and the mapping of Windows errors to pipe exceptions. A
 * server instance exists first, a ClientPipe opens its name, and WaitConnect then reports the
 * connection; most tests get this from Connected. Much of the checking concerns what is left
 * afterwards, because some failures close the pipe and others keep it usable. The instance tests
 * replace real time with a ManualClock and move it on once the worker thread is seen waiting.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "messaging/IPCPipe.h"
#include "testing/FaultInjection.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"

#include "PipeTestSupport.h"

using namespace pipetest;

namespace
{

// Smaller than several payloads below, so sending those needs a reader at the same time.
constexpr DWORD kBufferSize = 4096;

// BuildPipeFrame allocates the frame and reports its full size. Copying by that size keeps the
// zero bytes of the header.
std::string Frame(const std::string& payload)
{
    std::unique_ptr<char[]> frame;
    size_t size = 0;
    BuildPipeFrame(payload.data(), uint32_t(payload.size()), frame, size);
    return std::string(frame.get(), size);
}

// Consecutive bytes differ by 37 modulo 256, starting 11, 48, 85; at i = 7 the sum is 270, which
// is stored as 14. As 37 is odd, all 256 values occur before the sequence repeats, so a lost or
// shifted byte shows up in the comparison.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char((i * 37 + 11) & 0xFF);
    }
    return s;
}

// Takes int so that values such as 0x80 and 0xFF can stand in the braces next to characters; as a
// list of char they would be rejected as narrowing where char is signed.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s += char(v);
    }
    return s;
}

// A server pipe with one client connected to it.
struct Connected
{
    // The order matters: the server creates the pipe name, the client opens it, and WaitConnect
    // then finds the client already there. The check is an EXPECT because the ASSERT macros cannot
    // be used in a constructor.
    explicit Connected(const char* what) : name(UniqueName(what)), server(name, kBufferSize)
    {
        client = std::make_unique<ClientPipe>(name);
        EXPECT_TRUE(server.WaitConnect(nullptr, 10000));
    }
    QOString name;
    IPCServerPipe server;
    std::unique_ptr<ClientPipe> client;
};

} // namespace

TEST(PipeFrameTest, BytesOfAFrame)
{
    EXPECT_EQ(Frame("abc"), Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(Frame(""), Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 0, 0, 0, 0}));
    // 0x0102 is 258, stored with the low byte first as 2, 1, 0, 0. Two different bytes are needed
    // to show the order, which a length such as 3 cannot do.
    EXPECT_EQ(Frame(std::string(0x0102, 'x')).substr(0, 12), Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 2, 1, 0, 0}));
}

TEST(PipeTest, SendWritesOneFrame)
{
    Connected c("frame");
    c.server.Send("abc", 3);
    EXPECT_EQ(c.client->Read(15), Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(PipeTest, PayloadsRoundTripBothWays)
{
    Connected c("roundtrip");
    // 4096 fills the buffer size by itself, so its frame of 4108 bytes already exceeds it. 65536
    // and 65537 lie just past what 16 bits can hold, and 300000 takes many buffers.
    const size_t sizes[] = {1, 3, 4096, 65536, 65537, 300000};
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string payload = Pattern(size);
        // The large frames do not fit into the pipe, so the sender may block until the other side
        // reads. On one thread that would never finish.
        std::thread sender([&] { c.client->Send(payload.data(), uint32_t(payload.size())); });
        ASSERT_TRUE(c.server.Receive(buffer, length, nullptr, 10000));
        sender.join();
        ASSERT_EQ(length, size);
        EXPECT_EQ(std::string(buffer.get(), length), payload);

        std::thread back([&] { c.server.Send(payload.data(), uint32_t(payload.size())); });
        ASSERT_TRUE(c.client->Receive(buffer, length, nullptr, 10000));
        back.join();
        ASSERT_EQ(length, size);
        EXPECT_EQ(std::string(buffer.get(), length), payload);
    }
    // An empty message is a valid frame of 12 bytes. The buffer still holds the last 300000 bytes,
    // so the null check shows that Receive replaces it even when there is no payload.
    c.client->Send(nullptr, 0);
    ASSERT_TRUE(c.server.Receive(buffer, length, nullptr, 10000));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer, nullptr);
}

TEST(PipeTest, BytesFourToSevenAreIgnored)
{
    Connected c("ignored");
    c.client->Write(Bytes({'I', 'P', 'C', 'P', 0xFF, 0x12, 0, 0x80, 2, 0, 0, 0, 'o', 'k'}));
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    ASSERT_TRUE(c.server.Receive(buffer, length, nullptr, 10000));
    EXPECT_EQ(std::string(buffer.get(), length), "ok");
}

TEST(PipeTest, BadSignatureRaisesAndCloses)
{
    // The first header is wrong in the last letter of the tag; the second starts with the tag of
    // socket frames. Either one closes the pipe, because the start of the next frame can no longer
    // be found, so each pass connects anew.
    for (const std::string& header : {Bytes({'I', 'P', 'C', 'X', 0, 0, 0, 0, 1, 0, 0, 0, 'z'}),
                                      Bytes({'Q', 'E', 'L', 'S', 1, 0, 0, 0, 0, 0, 0, 0})}) {
        Connected c("signature");
        c.client->Write(header);
        std::unique_ptr<char[]> buffer;
        uint32_t length = 0;
        try {
            c.server.Receive(buffer, length, nullptr, 10000);
            ADD_FAILURE() << "no exception";
        } catch (const IPCPipeExc& e) {
            EXPECT_EQ(e.Code(), 0);
            EXPECT_STREQ(e.Text().Data(), "Received a message with invalid signature");
        }
        EXPECT_FALSE(c.server.IsConnected());
        EXPECT_EQ(c.server.GetPipe(), nullptr);
    }
}

// The cap of socket frames: a longer announced length is refused before anything is
// collected, and the longest one allowed is waited for like any other.
TEST(PipeTest, LengthAboveTheFrameCapRaisesAndCloses)
{
    // The lengths read 0x01000001, one above the cap, then 0x80000000 and 0xFFFFFFFF. The last two
    // would be negative as signed numbers and could slip under a signed comparison.
    for (const std::string& header :
         {Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 1, 0, 0, 1}), Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 0, 0, 0, 0x80}),
          Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})}) {
        Connected c("cap");
        c.client->Write(header);
        std::unique_ptr<char[]> buffer;
        // Starts at 7 so that the check below can tell an untouched length from one set to 0 or to
        // the announced value.
        uint32_t length = 7;
        try {
            c.server.Receive(buffer, length, nullptr, 10000);
            ADD_FAILURE() << "no exception";
        } catch (const IPCPipeExc& e) {
            EXPECT_EQ(e.Code(), 0);
            EXPECT_STREQ(e.Text().Data(), "Received message exceeds maximum size.");
        }
        EXPECT_EQ(length, 7u);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_FALSE(c.server.IsConnected());
        EXPECT_EQ(c.server.GetPipe(), nullptr);
    }
    Connected c("cap-max");
    c.client->Write(Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 0, 0, 0, 1, 'a'}));
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    // 0x01000000 equals the cap and is accepted, but just one byte of payload follows, so the wait
    // times out. The length is already set at that point, although Receive returns false: callers
    // must go by the return value.
    EXPECT_FALSE(c.server.Receive(buffer, length, nullptr, 20));
    EXPECT_EQ(length, kMaxSocketFrameLength);
}

TEST(PipeTest, ReceiveTimeoutClosesThePipe)
{
    // The time-out strikes at three stages: before any byte, after the tag alone, and after a full
    // header announcing 9 bytes with one of them sent.
    const std::string partial[] = {"", "IPCP", Bytes({'I', 'P', 'C', 'P', 0, 0, 0, 0, 9, 0, 0, 0, 'a'})};
    for (const std::string& bytes : partial) {
        SCOPED_TRACE(bytes.size());
        Connected c("timeout");
        if (!bytes.empty()) {
            c.client->Write(bytes);
        }
        std::unique_ptr<char[]> buffer;
        uint32_t length = 0;
        EXPECT_FALSE(c.server.Receive(buffer, length, nullptr, 20));
        // Part of a frame may already have been consumed, so the rest could not be read as a new
        // frame. The pipe is closed, and the partial payload is not handed out.
        EXPECT_EQ(buffer, nullptr);
        EXPECT_FALSE(c.server.IsConnected());
        EXPECT_EQ(c.server.GetPipe(), nullptr);
        // The next wait makes a new instance for the next client.
        EXPECT_FALSE(c.server.WaitConnect(nullptr, 0));
        // Can be opened because the WaitConnect above, though it returned false, left a new
        // instance listening.
        ClientPipe next(c.name);
        EXPECT_TRUE(c.server.WaitConnect(nullptr, 10000));
    }
}

TEST(PipeTest, NotConnectedSendAndReceiveAreBroken)
{
    IPCServerPipe server(UniqueName("unconnected"), kBufferSize);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    try {
        server.Send("a", 1);
        ADD_FAILURE() << "no exception";
    } catch (const IPCPipeBrokenExc& e) {
        EXPECT_EQ(e.Code(), -2);
        EXPECT_STREQ(e.Text().Data(), "Attempting to send on invalid Pipe");
    }
    try {
        server.Receive(buffer, length, nullptr, 0);
        ADD_FAILURE() << "no exception";
    } catch (const IPCPipeBrokenExc& e) {
        EXPECT_EQ(e.Code(), -2);
        EXPECT_STREQ(e.Text().Data(), "Attempting to recv on invalid Pipe");
    }
    // Using the pipe too early throws but does not close it; the instance can still wait for a
    // client.
    EXPECT_NE(server.GetPipe(), nullptr);
}

TEST(PipeTest, ClientGoneBreaksSendAndReceive)
{
    {
        Connected c("gone-recv");
        c.client.reset();
        std::unique_ptr<char[]> buffer;
        uint32_t length = 0;
        // The limit is 10 seconds, but the lost client is reported as an exception, not as a
        // time-out.
        EXPECT_THROW(c.server.Receive(buffer, length, nullptr, 10000), IPCPipeBrokenExc);
        EXPECT_EQ(c.server.GetPipe(), nullptr);
    }
    {
        Connected c("gone-send");
        c.client.reset();
        try {
            // The error is caught as IPCPipeNotConnectedExc but carries -2, the code that the
            // error table below expects for a broken pipe; a pipe that is merely not connected has
            // -3 there.
            c.server.Send("abc", 3);
            ADD_FAILURE() << "no exception";
        } catch (const IPCPipeNotConnectedExc& e) {
            EXPECT_EQ(e.Code(), -2);
        }
        EXPECT_EQ(c.server.GetPipe(), nullptr);
    }
}

// A stop differs from a time-out: the client stays connected, and a later Receive on the same pipe
// still works.
TEST(PipeTest, StopDuringReceiveLeavesPipeOpen)
{
    Connected c("stop");
    Win32::Event stop(Win32::Event::ManualReset);
    Win32::SyncVector stops;
    stops.Append(&stop);
    std::thread setter([&] {
        // Setting the event once a thread is blocked on it makes sure that the stop interrupts a
        // running Receive rather than one that has yet to start.
        testing::WaitUntilBlocked(stop.GetHandle());
        stop.Set();
    });
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    EXPECT_THROW(c.server.Receive(buffer, length, &stops, INFINITE), IPCPipeShutdownExc);
    setter.join();
    EXPECT_TRUE(c.server.IsConnected());
    // The event is manual-reset and stays set, so without this the next Receive would be stopped
    // as well.
    stop.Reset();
    c.client->Send("late", 4);
    ASSERT_TRUE(c.server.Receive(buffer, length, &stops, 10000));
    EXPECT_EQ(std::string(buffer.get(), length), "late");
}

// A read that is cut short must leave nothing pending on the caller's buffer. Both buffers are
// freed right after the call, so bytes arriving later would otherwise be written into freed memory
// or be missing from the next read.
TEST(PipeTest, CutShortReadLeavesFreedBufferAlone)
{
    Connected c("cancel");
    // Starts at 99 so that the 0 checked below must have been written by ReadExact.
    uint32_t read = 99;
    {
        auto doomed = std::make_unique<char[]>(16);
        EXPECT_FALSE(c.server.ReadExact(doomed.get(), 16, read, nullptr, 0));
        EXPECT_EQ(read, 0u);
    }
    // Created already set, so the read is stopped without a second thread.
    Win32::Event stop(Win32::Event::ManualReset, true);
    Win32::SyncVector stops;
    stops.Append(&stop);
    {
        auto doomed = std::make_unique<char[]>(16);
        EXPECT_THROW(c.server.ReadExact(doomed.get(), 16, read, &stops, 10000), IPCPipeShutdownExc);
    }
    // The late bytes go to the next read, not into the freed buffers.
    const std::string late = Pattern(16);
    c.client->Write(late);
    std::string got(16, '\0');
    ASSERT_TRUE(c.server.ReadExact(got.data(), 16, read, nullptr, 10000));
    EXPECT_EQ(read, 16u);
    EXPECT_EQ(got, late);
}

// A client may open the pipe as soon as the instance exists, before anyone calls WaitConnect. That
// call must then accept the waiting client and not drop it to listen again.
TEST(PipeTest, ClientAttachedBeforeWaitConnectIsKept)
{
    const QOString name = UniqueName("early");
    IPCServerPipe first(name, kBufferSize);
    ClientPipe early(name);
    ASSERT_TRUE(first.WaitConnect(nullptr, 10000));

    std::unique_ptr<IPCServerPipe> second;
    ASSERT_TRUE(first.NextInstance(second, nullptr, 1000));
    // The first instance is taken by now, so this client can only land on the second.
    ClientPipe alsoEarly(name);
    ASSERT_TRUE(second->WaitConnect(nullptr, 10000));

    // Each client talks to its own instance.
    early.Send("one", 3);
    alsoEarly.Send("two", 3);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    // The second instance is read first although "one" was sent earlier. If the instances shared
    // their data, the wrong text would turn up here.
    ASSERT_TRUE(second->Receive(buffer, length, nullptr, 10000));
    EXPECT_EQ(std::string(buffer.get(), length), "two");
    ASSERT_TRUE(first.Receive(buffer, length, nullptr, 10000));
    EXPECT_EQ(std::string(buffer.get(), length), "one");
}

TEST(PipeTest, WaitConnectTimeoutKeepsTheListen)
{
    const QOString name = UniqueName("listen");
    IPCServerPipe server(name, kBufferSize);
    // With a time of 0 this merely starts listening. The pipe must stay open, because the client
    // below attaches to this same instance.
    EXPECT_FALSE(server.WaitConnect(nullptr, 0));
    EXPECT_FALSE(server.IsConnected());
    ClientPipe client(name);
    ASSERT_TRUE(server.WaitConnect(nullptr, 10000));
    EXPECT_TRUE(server.IsConnected());
    client.Send("hi", 2);
    std::unique_ptr<char[]> buffer;
    uint32_t length = 0;
    ASSERT_TRUE(server.Receive(buffer, length, nullptr, 10000));
    EXPECT_EQ(std::string(buffer.get(), length), "hi");

    // The next WaitConnect ends the first client and listens for another.
    EXPECT_FALSE(server.WaitConnect(nullptr, 0));
    EXPECT_FALSE(server.IsConnected());
    std::string rest(1, '\0');
    uint32_t read = 0;
    // The old client notices the end as a failed read. The exception comes from Win32 directly,
    // not from the pipe exceptions the server throws.
    EXPECT_THROW(client.ReadExact(rest.data(), 1, read, nullptr, 10000), Win32::Exception);
    ClientPipe next(name);
    ASSERT_TRUE(server.WaitConnect(nullptr, 10000));
    next.Send("again", 5);
    ASSERT_TRUE(server.Receive(buffer, length, nullptr, 10000));
    EXPECT_EQ(std::string(buffer.get(), length), "again");
}

// Unlike a stop during Receive, a stop while waiting for a client closes the pipe. No connection
// is lost by that, since none has been made.
TEST(PipeTest, WaitConnectStopClosesThePipe)
{
    IPCServerPipe server(UniqueName("connect-stop"), kBufferSize);
    Win32::Event stop(Win32::Event::ManualReset, true);
    Win32::SyncVector stops;
    stops.Append(&stop);
    EXPECT_THROW(server.WaitConnect(&stops, 10000), IPCPipeShutdownExc);
    EXPECT_EQ(server.GetPipe(), nullptr);
    EXPECT_FALSE(server.IsConnected());
}

TEST(PipeTest, InvalidNameIsNotAvailable)
{
    try {
        IPCServerPipe server("", kBufferSize);
        ADD_FAILURE() << "no exception";
    } catch (const IPCPipeNotAvailExc& e) {
        EXPECT_EQ(e.Code(), -4);
        EXPECT_STREQ(e.Text().Data(), "pipe not available");
    }
    Win32Platform::ScopedFaults faults;
    // Makes the first CreateNamedPipeA call fail with an error that ThrowPipeError has no mapping
    // for, so the constructor must let the Win32::Exception through unchanged. The ScopedFaults
    // object above limits the fault to this test.
    Win32Platform::InjectFault("CreateNamedPipeA", 1, ERROR_INVALID_PARAMETER);
    try {
        IPCServerPipe server(UniqueName("unlisted"), kBufferSize);
        ADD_FAILURE() << "no exception";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), DWORD(ERROR_INVALID_PARAMETER));
    }
}

namespace
{

// One row of the mapping from a Windows error to the exception type, code and text that
// ThrowPipeError should produce.
struct PipeErrorCase
{
    DWORD error;
    int kind; // 0 IPCPipeExc, 1 not connected, 2 broken, 3 not available, 4 busy
    int32_t code;
    const char* text; // null: the Windows error's own text
};

// Returns the kind numbers used in PipeErrorCase. Broken is tested before not connected because a
// broken-pipe exception can also be caught as IPCPipeNotConnectedExc, and the other order would
// report it as 1.
int KindOf(const IPCPipeExc& e)
{
    if (dynamic_cast<const IPCPipeBrokenExc*>(&e)) {
        return 2;
    }
    if (dynamic_cast<const IPCPipeNotConnectedExc*>(&e)) {
        return 1;
    }
    if (dynamic_cast<const IPCPipeNotAvailExc*>(&e)) {
        return 3;
    }
    if (dynamic_cast<const IPCPipeBusyExc*>(&e)) {
        return 4;
    }
    return 0;
}

} // namespace

// Several Windows errors share one result: the first six rows all become "not available" with -4.
// For 5 and 65 the null text means that the message of the source exception has to be kept.
TEST(PipeErrorTest, ThrowPipeErrorTable)
{
    const PipeErrorCase table[] = {
        {2, 3, -4, "pipe not available"},
        {3, 3, -4, "pipe not available"},
        {53, 3, -4, "pipe not available"},
        {67, 3, -4, "pipe not available"},
        {123, 3, -4, "pipe not available"},
        {161, 3, -4, "pipe not available"},
        {5, 0, -6, nullptr},
        {65, 0, -6, nullptr},
        {59, 1, -3, "pipe not connected"},
        {233, 1, -3, "pipe not connected"},
        {109, 2, -2, "pipe was broken"},
        {232, 2, -2, "pipe was broken"},
        {231, 4, -5, "no free pipe instances"},
        {997, 0, -1, "async request still pending"},
    };
    for (const PipeErrorCase& c : table) {
        SCOPED_TRACE(c.error);
        const Win32::Exception source(c.error);
        try {
            ThrowPipeError(source);
        } catch (const IPCPipeExc& e) {
            EXPECT_EQ(KindOf(e), c.kind);
            EXPECT_EQ(e.Code(), c.code);
            EXPECT_EQ(std::string(e.Text().Data()), c.text ? std::string(c.text) : std::string(source.Text().Data()));
        }
    }
    // 87 has no row in the table, so it must come out as the Win32::Exception it was, with its
    // code intact. The handler for IPCPipeExc catches a mapping that should not exist.
    try {
        ThrowPipeError(Win32::Exception(DWORD(87)));
    } catch (const IPCPipeExc&) {
        ADD_FAILURE() << "mapped";
    } catch (const Win32::Exception& e) {
        EXPECT_EQ(e.Code(), 87u);
    }
}

namespace
{

// Six instances of one name: as many as a name may have.
struct AllBusy
{
    AllBusy() : name(UniqueName("busy")), first(name, kBufferSize)
    {
        // The first instance counts as one and the loop adds five, for i = 1 to 5. A time of 0 is
        // enough, as each of them finds a free place at the first try.
        for (int i = 1; i < 6; ++i) {
            std::unique_ptr<IPCServerPipe> next;
            EXPECT_TRUE(first.NextInstance(next, nullptr, 0));
            more.push_back(std::move(next));
        }
    }
    QOString name;
    IPCServerPipe first;
    std::vector<std::unique_ptr<IPCServerPipe>> more;
};

} // namespace

TEST(PipeInstanceTest, SeventhInstanceRetriesUntilTimeout)
{
    AllBusy busy;
    // Set up before the worker starts, so that its waits between tries follow this clock and not
    // real time.
    testing::ManualClock clock;
    std::atomic<bool> done{false};
    // Starts as true, so the false expected at the end has to come from NextInstance.
    bool made = true;
    std::thread worker([&] {
        std::unique_ptr<IPCServerPipe> next;
        made = busy.first.NextInstance(next, nullptr, 250);
        done = true;
    });
    int retries = 0;
    // Each round waits until the worker either sleeps or has finished. Checking done again before
    // advancing keeps a worker that has just ended from being counted as one more retry. The third
    // advance takes the clock to 300 ms, past the limit of 250.
    while (!done) {
        ASSERT_TRUE(testing::WaitUntil([&] { return done || testing::SleepingThreads() >= 1; }));
        if (!done) {
            clock.Advance(100);
            ++retries;
        }
    }
    worker.join();
    EXPECT_FALSE(made);
    // Tries at 0, 100 and 200 ms, each followed by a wait.
    EXPECT_EQ(retries, 3);
}

TEST(PipeInstanceTest, StopObjectsEndTheRetries)
{
    AllBusy busy;
    testing::ManualClock clock;
    Win32::Event stop(Win32::Event::ManualReset);
    Win32::SyncVector stops;
    stops.Append(&stop);
    std::atomic<bool> done{false};
    bool shutdown = false;
    std::thread worker([&] {
        std::unique_ptr<IPCServerPipe> next;
        try {
            busy.first.NextInstance(next, &stops, INFINITE);
        } catch (const IPCPipeShutdownExc&) {
            shutdown = true;
        }
        done = true;
    });
    // Without limit the retries go on for as long as the clock runs.
    for (int i = 0; i < 5; ++i) {
        // With stop objects the worker waits on the event between tries, so the test looks for a
        // thread blocked on that handle instead of a sleeping one.
        ASSERT_TRUE(testing::WaitUntilBlocked(stop.GetHandle()));
        clock.Advance(100);
    }
    // Five advances have put the clock at 500 ms and the worker is waiting once more, so neither a
    // time limit nor an error has ended the retries before the stop is set.
    ASSERT_TRUE(testing::WaitUntilBlocked(stop.GetHandle()));
    EXPECT_FALSE(done);
    stop.Set();
    worker.join();
    EXPECT_TRUE(shutdown);
}

TEST(PipeInstanceTest, FreedInstanceIsTakenOnRetry)
{
    AllBusy busy;
    testing::ManualClock clock;
    std::unique_ptr<IPCServerPipe> next;
    std::atomic<bool> done{false};
    bool made = false;
    std::thread worker([&] {
        made = busy.first.NextInstance(next, nullptr, 1000);
        done = true;
    });
    // The worker must have failed its first try before an instance is freed; otherwise it could
    // succeed at once and the retry would go untested.
    ASSERT_TRUE(testing::WaitUntilSleeping());
    // Close gives up the instance while its object stays in the vector, which is enough to bring
    // the name below its limit of six.
    busy.more.back()->Close();
    // Brings the worker to its next try, at 100 ms and well within its limit of 1000.
    clock.Advance(100);
    ASSERT_TRUE(testing::WaitUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(made);
    ASSERT_TRUE(next);
    EXPECT_NE(next->GetPipe(), nullptr);
    EXPECT_EQ(next->Name(), busy.name);
}
