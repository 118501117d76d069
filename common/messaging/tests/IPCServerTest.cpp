/*
 * Runs socket and pipe servers inside the test process and checks what their clients and the task
 * behind them see. A client's frame is taken by a courier, a server thread with a mailbox of its
 * own, which hands it to the serving task as an SRR message and sends the task's reply back as a
 * frame. The tests tell couriers apart by the sender mailbox id that the task records, and find
 * living ones by task names that begin with the server's name. Timings and injected faults have to
 * be in place before a server starts, since its couriers run from then on.
 */
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include "messaging/IPCSRRMessage.h"
#include "messaging/IPCServer.h"
#include "testing/FaultInjection.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"
#include "tools/utils/Environment.h"

#include "IPCTestSupport.h"
#include "PipeTestSupport.h"

using namespace ipctest;

namespace
{

// Task names of the registered couriers of a server.
std::vector<std::string> CourierTasks(const QOString& serverName)
{
    // GetTaskStatus hands over an array covering the mailboxes of the whole process, which the
    // caller has to release with delete[].
    SRRTaskStatus* records = nullptr;
    uint32_t count = 0;
    SRR::GetTaskStatus(records, count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name(records[i].taskName);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Couriers of other servers and plain tasks drop out here.
        if (name.rfind(serverName.Data(), 0) == 0) {
            names.push_back(name);
        }
    }
    delete[] records;
    return names;
}

// The closing underscore keeps one name from being the prefix of another: "TestCourier1_" does not
// match a courier of "TestCourier10_", so CourierTasks counts a single server's couriers.
QOString UniqueServerName()
{
    static std::atomic<int> counter{0};
    return QOString(("TestCourier" + std::to_string(counter++) + "_").c_str());
}

class SocketServerTest : public ::testing::Test
{
protected:
    // Members are built in the order of their declaration, so task_ and name_ are ready when
    // server_ takes them, and server_ is destroyed before the task it forwards to. Moving server_
    // up would hand it unbuilt members. Port 0 lets the system choose a free port, which the tests
    // read back through Port().
    SocketServerTest() : server_(task_.Address(), INADDR_LOOPBACK, 0, name_) {}

    std::string Request(uint32_t userWord, const std::string& data)
    {
        return SRRBytes(SRRMessage::Send, userWord, data);
    }

    sockettest::FastSlices fast_;
    ServingTask task_;
    const QOString name_ = UniqueServerName();
    SocketServer server_;
};

} // namespace

TEST_F(SocketServerTest, ARequestReachesTheTaskAndItsReplyComesBackAsOneFrame)
{
    server_.Start();
    Client client(server_.Port());
    // The four bytes of the user word all differ, so a swapped or cut word would show in the
    // answer.
    const std::string answer = client.Exchange(Request(0x01020304, "ping"));

    // The reply names the serving task's computer and process.
    EXPECT_EQ(answer, SRRFrameBytes(task_.Address().computerName, task_.Address().processId, 0x01020304, 1, "ping"));
    ASSERT_EQ(task_.Count(), 1u);
    const Received got = task_.All()[0];
    EXPECT_EQ(got.data, "ping");
    EXPECT_EQ(got.userWord, 0x01020304u);
    EXPECT_EQ(got.sendType, uint32_t(SRRMessage::Send));
    // The sender the task sees is a courier's mailbox of this server.
    const std::vector<std::string> couriers = CourierTasks(name_);
    EXPECT_FALSE(couriers.empty());

    // An empty reply is a bare 64-byte header.
    ServingTask quiet([](const Received&) { return std::string(); });
    // The second server gets a name of its own; with name_ its couriers would be counted among
    // those of server_.
    SocketServer second(quiet.Address(), INADDR_LOOPBACK, 0, UniqueServerName());
    second.Start();
    Client other(second.Port());
    EXPECT_EQ(other.Exchange(Request(5, "")).size(), 64u);
}

TEST_F(SocketServerTest, APostReachesTheTaskAndProducesNoFrameBack)
{
    server_.Start();
    Client client(server_.Port());
    // A post gives the client nothing to wait for, so the test waits for the task's record before
    // it looks at the message.
    client.Post(SRRBytes(SRRMessage::Post, 11, "posted"));
    ASSERT_TRUE(task_.WaitForCount(1));
    EXPECT_EQ(task_.All()[0].sendType, uint32_t(SRRMessage::Post));
    EXPECT_EQ(task_.All()[0].data, "posted");
    // Had the post been answered, that frame would come back first.
    const std::string answer = client.Exchange(Request(12, "sent"));
    // The user word tells the two apart: a frame sent for the post would carry 11, the answer to
    // the send carries 12.
    EXPECT_EQ(answer, SRRFrameBytes(task_.Address().computerName, task_.Address().processId, 12, 1, "sent"));
}

TEST_F(SocketServerTest, ASecondCourierIsMadeWhenTheFirstTakesItsConnectionAndASixthClientWaits)
{
    server_.Start();
    EXPECT_EQ(server_.CourierCount(), 1u);
    std::vector<std::unique_ptr<Client>> clients;
    // The clients stay connected in the vector, so each keeps its courier busy. The expected
    // counts after the five exchanges are 2, 3, 4, 5 and 5.
    for (size_t i = 1; i <= 5; ++i) {
        clients.push_back(std::make_unique<Client>(server_.Port()));
        clients.back()->Exchange(Request(uint32_t(i), "hello"));
        // The courier that took this client made the next one before serving it,
        // up to the limit.
        EXPECT_EQ(server_.CourierCount(), std::min<size_t>(i + 1, 5));
    }
    // Every client was served by a courier of its own.
    const std::vector<Received> all = task_.All();
    // Compares each pair once. Equal mailbox ids would mean that one courier served two clients
    // that were connected at the same time.
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) {
            EXPECT_NE(all[i].sender.mailboxId, all[j].sender.mailboxId);
        }
    }

    std::atomic<bool> served{false};
    // The sixth client needs a thread of its own because its Exchange does not return until a
    // courier is free, and the test thread is the one that has to free it.
    std::thread sixth([&] {
        Client client(server_.Port());
        client.Exchange(Request(6, "sixth"));
        served = true;
    });
    // Nobody is free to take it (a bounded look: it must not arrive).
    EXPECT_FALSE(task_.WaitForCount(6, std::chrono::milliseconds(300)));
    // Destroying the first client closes its connection and frees that courier. This is why the
    // sixth request must carry the same sender mailbox id as request 0, with the courier count
    // still at 5.
    clients.front().reset();
    ASSERT_TRUE(task_.WaitForCount(6));
    sixth.join();
    EXPECT_TRUE(served.load());
    EXPECT_EQ(task_.All()[5].sender.mailboxId, all[0].sender.mailboxId);
    EXPECT_EQ(server_.CourierCount(), 5u);
    server_.Stop();
}

TEST_F(SocketServerTest, AFrameThatIsNoSRRMessageClosesItsConnectionAndTheCourierTakesTheNext)
{
    struct Case
    {
        const char* what;
        std::string payload;
    };
    std::string claimsTen = SRRBytes(SRRMessage::Send, 0, "");
    // Byte 24 is the lowest byte of the data length: 4 bytes of magic, 16 of computer name and 4
    // of process id come before it. The message has no data, so it now claims 10 bytes that are
    // not there.
    claimsTen[24] = 10;
    std::string noMagic = SRRBytes(SRRMessage::Send, 0, "data");
    noMagic[2] = 'X';
    const Case cases[] = {
        {"no magic", noMagic},
        {"3 bytes", std::string("SRR", 3)},
        {"63 bytes", SRRBytes(SRRMessage::Send, 0, "").substr(0, 63)},
        {"64 bytes claiming 10 data bytes", claimsTen},
        {"send type 1", SRRBytes(SRRMessage::Reply, 0, "data")},
    };
    // Wraps a payload in a correct transport frame: four letters, the length with its lowest byte
    // first, then the payload. Only the SRR message inside is wrong, so the refusal tested is that
    // of the message and not of the frame.
    auto qels = [](const std::string& payload) {
        return std::string("QELS", 4) + U32(uint32_t(payload.size())) + payload;
    };
    server_.Start();
    // A client that stays connected keeps one courier busy throughout.
    Client first(server_.Port());
    first.Exchange(Request(1, "first"));
    uint32_t word = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A raw client is used because the test needs to send payloads of its own making and see
        // the close itself.
        sockettest::RawClient raw(server_.Port());
        // A good request first tells which courier serves this client.
        raw.Write(qels(Request(++word, "who")));
        // The expected answer is 75 bytes long: 8 of transport prefix, 64 of SRR header and the 3
        // echoed bytes of "who".
        std::string answer(8 + 64 + 3, '\0');
        size_t got = 0;
        // recv may deliver fewer bytes than asked for, so the loop collects until the frame is
        // whole. Anything left unread would be taken for an answer to the bad frame below.
        while (got < answer.size()) {
            int n = recv(raw.Get(), answer.data() + got, int(answer.size() - got), 0);
            ASSERT_GT(n, 0);
            got += size_t(n);
        }
        // The task records a request before it replies, and no other client is sending now, so the
        // last record is the one just answered.
        const uint32_t courier = task_.All().back().sender.mailboxId;
        const size_t before = task_.Count();
        raw.Write(qels(c.payload));
        char byte = 0;
        // Closed without a byte of answer, and the task saw nothing of it.
        EXPECT_EQ(recv(raw.Get(), &byte, 1, 0), 0);
        EXPECT_EQ(task_.Count(), before);

        // That courier lives on: with at most five couriers, it serves one of the
        // next four clients.
        std::vector<std::unique_ptr<Client>> next;
        bool servedAgain = false;
        // The first client holds one of the five couriers and the clients in next stay connected,
        // so each of them holds another. After four of them all five are busy, and the courier
        // looked for must be among them. A fifth client would wait for a free courier. Leaving the
        // loop body closes them all for the next case.
        while (!servedAgain && next.size() < 4) {
            next.push_back(std::make_unique<Client>(server_.Port()));
            EXPECT_EQ(next.back()->Exchange(Request(++word, "next")).substr(64), "next");
            servedAgain = task_.All().back().sender.mailboxId == courier;
        }
        EXPECT_TRUE(servedAgain);
    }
    // The first client is still served on its own connection.
    EXPECT_EQ(first.Exchange(Request(3, "again")).substr(64), "again");
    // Record 0 is the first client's opening request, so equal ids show that its courier stayed
    // with it through all the cases.
    EXPECT_EQ(task_.All().back().sender.mailboxId, task_.All()[0].sender.mailboxId);
}

TEST_F(SocketServerTest, StopReturnsAfterEveryCourierEndedAndTheServerStartsAgain)
{
    server_.Start();
    Client a(server_.Port());
    Client b(server_.Port());
    a.Exchange(Request(1, "a"));
    b.Exchange(Request(2, "b"));
    // Two couriers serve a and b, and a third was made to wait for the next client.
    EXPECT_EQ(CourierTasks(name_).size(), 3u);

    // Clients a and b are still connected here, so Stop has to end couriers in the middle of a
    // connection and not wait for the clients to leave.
    server_.Stop();
    EXPECT_TRUE(server_.IsStopped());
    EXPECT_EQ(server_.CourierCount(), 0u);
    // Every courier thread ended (and with it its mailbox).
    EXPECT_TRUE(CourierTasks(name_).empty());

    server_.Start();
    EXPECT_FALSE(server_.IsStopped());
    Client c(server_.Port());
    EXPECT_EQ(c.Exchange(Request(4, "again")).substr(64), "again");
    server_.Stop();
    // A second Stop finds a stopped server and must return without harm.
    server_.Stop();
    EXPECT_TRUE(CourierTasks(name_).empty());
}

TEST(SocketServerBindTest, TheListenerIsBoundToTheAddressItIsGiven)
{
    sockettest::FastSlices fast;
    ServingTask task;
    SocketServer server(task.Address(), INADDR_LOOPBACK, 0, UniqueServerName());
    // Port 0 was asked for, so the address is read back from the listener; it has to show the port
    // really taken.
    const SocketAddress bound = server.LocalAddress();
    EXPECT_EQ(bound.HostAddress(), ULONG(INADDR_LOOPBACK));
    EXPECT_NE(bound.Port(), 0);
    // The port is taken at construction.
    EXPECT_THROW(SocketServer(task.Address(), INADDR_LOOPBACK, server.Port(), UniqueServerName()), SocketExc_AddrInUse);
}

TEST(IPCServerLimitTest, MoreThanSixtyFourCouriersAreRefused)
{
    // The least server that can be built: Accept gives no connection, and Start is not called, so
    // only the constructor's check of the courier count is at work.
    class Idle : public IPCServer
    {
    public:
        explicit Idle(uint32_t couriers) : IPCServer(TaskAddress{}, "Idle", couriers) {}
        std::unique_ptr<IPCConnection> Accept(const Win32::SyncVector&, DWORD) override { return nullptr; }
    };
    // 64 is the last count accepted and 65 the first refused, so the two calls fix the limit from
    // both sides.
    EXPECT_NO_THROW(Idle(64));
    try {
        Idle tooMany(65);
        FAIL() << "made";
    } catch (const IPCSRRExc& e) {
        EXPECT_EQ(e.Text(), QOString("MaxNumCouriers exceeded"));
        EXPECT_EQ(e.Code(), -1);
    }
}

TEST_F(SocketServerTest, PeersThatStallInAFrameAreDroppedWithinTheBoundAndAnotherClientIsServed)
{
    // Short, so the test waits little; the default is for slow links.
    struct FrameBound
    {
        // The frame timeout is a static setting of SocketMgr and thus shared by the whole process.
        // The destructor puts the default back even when an ASSERT leaves the test early;
        // otherwise later tests would run with 300 ms.
        FrameBound() { SocketMgr::SetFrameTimeout(300); }
        ~FrameBound() { SocketMgr::SetFrameTimeout(SocketMgr::kDefaultFrameTimeout); }
    } bound;
    testing::StderrCapture err;
    server_.Start();
    // Every courier takes a peer that announces a frame and sends nothing more.
    std::vector<std::unique_ptr<sockettest::RawClient>> stalled;
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(std::make_unique<sockettest::RawClient>(server_.Port()));
        // The length field, lowest byte first, announces 10 bytes of payload. None follow, so the
        // courier is left waiting inside the frame.
        stalled.back()->Write(sockettest::Bytes({'Q', 'E', 'L', 'S', 10, 0, 0, 0}));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return server_.CourierCount() == 5; }));
    std::atomic<bool> served{false};
    // With five peers on at most five couriers, this client can be served only after a stalled
    // peer has been dropped. Its request reaching the task is the proof.
    std::thread other([&] {
        Client client(server_.Port());
        served = client.Exchange(Request(7, "other")).substr(64) == "other";
    });
    ASSERT_TRUE(task_.WaitForCount(1));
    other.join();
    EXPECT_TRUE(served.load());
    for (const auto& peer : stalled) {
        char byte = 0;
        // A result of 0 means that the server closed the connection; an error would give a
        // negative number.
        EXPECT_EQ(recv(peer->Get(), &byte, 1, 0), 0);
    }
    // One line for each.
    const std::string text = err.Text();
    size_t lines = 0;
    // Counts the message in the captured text. Each search begins one character after the last
    // hit, so the same place is not counted twice.
    for (size_t at = text.find("not complete within 300 ms"); at != std::string::npos;
         at = text.find("not complete within 300 ms", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u) << text;
    server_.Stop();
}

TEST(IPCServerTimingTest, TheDefaultsAreTheServersTimes)
{
    // Read without a ScopedTimings in place, so this also fails if an earlier test left its own
    // times behind.
    const IPCServerTimings t = IPCServerTimings::Current();
    EXPECT_EQ(t.waitForWork, 600000u);
    EXPECT_EQ(t.courierReceive, 5000u);
    EXPECT_EQ(t.reaping, 100u);
    EXPECT_EQ(t.firstDelay, 500u);
    EXPECT_EQ(t.longestDelay, 2000u);
}

TEST(IPCServerTimingTest, ASilentClientIsDroppedAndAnIdleCourierRetires)
{
    sockettest::FastSlices fast;
    IPCServerTimings t;
    t.courierReceive = 1000; // one wait slice
    t.waitForWork = 1000;
    t.reaping = 10;
    // The times are set before the server is made and, being declared first, are put back only
    // after it has been destroyed.
    ScopedTimings timings(t);
    ServingTask task;
    const QOString name = UniqueServerName();
    SocketServer server(task.Address(), INADDR_LOOPBACK, 0, name);
    server.Start();

    // The peer connects and sends nothing, so recv blocks until the courier's receive time is over
    // and the server closes the connection.
    sockettest::RawClient silent(server.Port());
    char byte = 0;
    EXPECT_EQ(recv(silent.Get(), &byte, 1, 0), 0);
    // The courier that dropped it found the turn taken for too long and retired; the
    // one holding the turn reaps it.
    EXPECT_TRUE(testing::WaitUntil([&] { return server.CourierCount() == 1; }));
    // The one courier left must still take a new client, so retiring does not leave the server
    // without service.
    Client client(server.Port());
    EXPECT_EQ(client.Exchange(SRRBytes(SRRMessage::Send, 0, "hi")).substr(64), "hi");
}

TEST(IPCServerStopTest, CouriersEndWhenTheThreadThatMadeTheServerEnds)
{
    sockettest::FastSlices fast;
    ServingTask task;
    const QOString name = UniqueServerName();
    // Owned outside the thread, so the server object outlives the thread that made and started it.
    // Only the end of that thread can then be what ends the couriers.
    std::unique_ptr<SocketServer> server;
    std::thread maker([&] {
        server = std::make_unique<SocketServer>(task.Address(), INADDR_LOOPBACK, 0, name);
        server->Start();
        EXPECT_EQ(CourierTasks(name).size(), 1u);
    });
    maker.join();
    // Stop is not called before this point. The names vanish from the task list when the courier
    // mailboxes are gone.
    EXPECT_TRUE(testing::WaitUntil([&] { return CourierTasks(name).empty(); }));
    server.reset();
}

// ---------------------------------------------------------------------------------------

namespace
{

PipeTarget PipeAddress(const QOString& pipe)
{
    PipeTarget target;
    // "." stands for the local computer in Windows pipe names. The call fills target from the two
    // parts.
    ValidateChannelAddress(".", pipe, target);
    return target;
}

std::string PipeExchange(PipeConnection& connection, const std::string& frame)
{
    // Each exchange gets stop events of its own that nothing here sets, so it ends with an answer
    // or by the kGenerous bound.
    sockettest::Stops stops;
    std::unique_ptr<char[]> answer;
    uint32_t length = 0;
    connection.Transact(frame.data(), uint32_t(frame.size()), answer, length, stops.list, kGenerous);
    return std::string(answer.get(), length);
}

} // namespace

TEST(PipeServerTest, FailingWaitsBackOffThenAClientIsServed)
{
    RecordedSleeps sleeps;
    IPCServerTimings t;
    t.reaping = 1;
    t.sleep = sleeps.Hook();
    ScopedTimings timings(t);
    Win32Platform::ScopedFaults faults;
    // The first four waits for a client fail with access denied and the fifth goes through, which
    // gives the courier four pauses to take.
    Win32Platform::InjectFault("ConnectNamedPipe", 4, ERROR_ACCESS_DENIED);

    ServingTask task;
    const QOString pipe = pipetest::UniqueName("backoff");
    PipeServer server(task.Address(), PipeAddress(pipe), UniqueServerName(), 16384);
    server.Start();
    // Waits until all four faults are used up, so that the client below meets a courier whose wait
    // succeeds.
    ASSERT_TRUE(testing::WaitUntil([&] { return sleeps.Count() >= 4; }));

    ChannelAddress target;
    target.kind = ChannelAddress::Pipe;
    target.pipe = PipeAddress(pipe);
    PipeConnection client(target);
    const std::string answer = PipeExchange(client, SRRBytes(SRRMessage::Send, 9, "through the pipe"));
    EXPECT_EQ(answer, SRRFrameBytes(task.Address().computerName, task.Address().processId, 9, 1, "through the pipe"));
    // The pause starts at 500 ms and doubles up to the longest delay of 2000: 500, 1000, 2000,
    // then 2000 again instead of 4000. The hook writes the pauses down, so the test does not spend
    // these 5.5 seconds.
    EXPECT_EQ(sleeps.Get(), (std::vector<DWORD>{500, 1000, 2000, 2000}));
    // Served twice on the same connection.
    EXPECT_EQ(PipeExchange(client, SRRBytes(SRRMessage::Send, 10, "again")).substr(64), "again");
    server.Stop();
}

TEST(PipeServerTest, TwoClientsAreServedByTwoCouriersAndStopEndsThem)
{
    ServingTask task;
    const QOString pipe = pipetest::UniqueName("two");
    const QOString name = UniqueServerName();
    PipeServer server(task.Address(), PipeAddress(pipe), name, 4096);
    server.Start();
    ChannelAddress target;
    target.kind = ChannelAddress::Pipe;
    target.pipe = PipeAddress(pipe);
    PipeConnection a(target);
    PipeConnection b(target);
    EXPECT_EQ(PipeExchange(a, SRRBytes(SRRMessage::Send, 1, "a")).substr(64), "a");
    EXPECT_EQ(PipeExchange(b, SRRBytes(SRRMessage::Send, 2, std::string(10000, 'b'))).substr(64),
              std::string(10000, 'b'));
    const std::vector<Received> all = task.All();
    ASSERT_EQ(all.size(), 2u);
    // Both connections are still open, so one courier cannot have served them in turn.
    EXPECT_NE(all[0].sender.mailboxId, all[1].sender.mailboxId);
    server.Stop();
    EXPECT_TRUE(CourierTasks(name).empty());
    // The same server object must be able to open its pipe again under the same name after a Stop.
    server.Start();
    PipeConnection c(target);
    EXPECT_EQ(PipeExchange(c, SRRBytes(SRRMessage::Send, 3, "c")).substr(64), "c");
}
