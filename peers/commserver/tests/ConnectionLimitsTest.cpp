// What a peer can hold of the stand-in: a hello or a begun frame that stalls closes its
// connection within its time-out, a frame longer than any message closes it at once, a finished connection's thread is
// joined, records are kept only when asked for, and connections beyond the limit are refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <winsock2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommServer.h"
#include "testing/LineProcess.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"

namespace
{

using commserver::CommServer;

// Sockets stay started for the test program's life.
bool SocketsStarted()
{
    // Initialised on the first call and, by the language's rule for local statics, once even if
    // threads race; later calls return the stored result.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// A plain TCP client of the loopback port.
class Peer
{
public:
    // The comma operator runs SocketsStarted before ::socket, since Winsock opens no socket until
    // it has been started.
    explicit Peer(uint16_t port) : socket_((SocketsStarted(), ::socket(AF_INET, SOCK_STREAM, 0)))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // TCP completes a connect from the listener's queue, so true does not yet mean that the
        // server has accepted or kept the connection.
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Destroying a Peer ends its connection; the limit test below frees a place this way.
    ~Peer() { closesocket(socket_); }
    // A copy would hold the same socket, and the second destructor would close it again.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connected() const { return connected_; }
    bool Write(const std::string& bytes)
    {
        // A short count is reported as a failure, like an error: the rest is not sent again.
        return ::send(socket_, bytes.data(), int(bytes.size()), 0) == int(bytes.size());
    }
    // The bytes that came before the server closed, or none when it did not close
    // within the bound.
    std::optional<std::string> UntilClosed(std::chrono::milliseconds bound = testing::kDefaultWaitBound)
    {
        std::string got;
        // The deadline is fixed once, so bytes that keep trickling in cannot extend the wait.
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            // select overwrites the set, so it is filled anew in each round.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_, &readable);
            // Whole seconds and the microseconds left over: 1500000 becomes 1 s and 500000 us.
            timeval wait{long(left.count() / 1000000), long(left.count() % 1000000)};
            // A time-out or an error goes back to the deadline check, which ends the loop with no
            // value.
            if (select(0, &readable, nullptr, nullptr, &wait) <= 0) {
                continue;
            }
            char buffer[256];
            const int n = ::recv(socket_, buffer, int(sizeof buffer), 0);
            // Zero is an orderly close, a negative count a failure such as a reset. Both count as
            // closed and return what came so far, which may be an empty string.
            if (n <= 0) {
                return got;
            }
            // Appended by count, because an answer can hold zero bytes.
            got.append(buffer, size_t(n));
        }
    }

private:
    SOCKET socket_;
    bool connected_ = false;
};

std::string Hello(const std::string& name)
{
    // A hello is 128 bytes with the name in front and zeros behind: "OTHER" leaves 123 of them.
    // The name must fit in 128 characters, or the hello grows longer.
    std::string hello(128, '\0');
    hello.replace(0, name.size(), name);
    return hello;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one character on, so overlapping matches count too. Counting "\n" gives
    // the number of lines.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CommServerLimits, AStalledHelloOrFrameClosesItsConnectionWithOneLineWhileOthersAreServed)
{
    // The last four header bytes are the length, low byte first: 00 10 20 00 is 0x201000 =
    // 2101248, which is still waited for, and 01 10 20 00 is 2101249, which is refused. The
    // strings with zero bytes need their explicit length of 8.
    const struct
    {
        const char* name;
        std::string bytes; // what the peer sends before it stalls
        // For the stalls this is the start of the line, up to the time; for refused lengths it is
        // the whole line with its newline.
        const char* line;
    } cases[] = {
        {"PartOfTheHello", std::string(10, 'x'), "commserver: a hello not complete within its time-out"},
        {"FirstByteOfAFrame", Hello("STALL") + "V", "commserver: a frame from STALL not complete within"},
        {"HeaderAnnouncingTheLongest", Hello("STALL") + std::string("VanA\x00\x10\x20\x00", 8),
         "commserver: a frame from STALL not complete within"},
        // Closed at once, before a byte of what it announces is kept.
        {"HeaderAnnouncingMore", Hello("STALL") + std::string("VanA\x01\x10\x20\x00", 8),
         "commserver: a frame length of 2101249 from STALL is no message's; connection closed\n"},
        {"HeaderAnnouncingMost", Hello("STALL") + std::string("VanA\xFF\xFF\xFF\x7F", 8),
         "commserver: a frame length of 2147483647 from STALL is no message's; connection closed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommServer server;
        // Answer 0 keeps a connection open after its hello, whereas the tests below use 2 to have
        // it closed.
        server.SetAnswer(0);
        // Both time-outs must stay well below UntilClosed's default bound, or a stalled peer would
        // be given up on before the server closes it.
        server.SetHelloTimeout(std::chrono::milliseconds(300));
        server.SetFrameTimeout(std::chrono::milliseconds(300));
        testing::StderrCapture err;
        const uint16_t port = server.Start(0);
        Peer stalled(port);
        ASSERT_TRUE(stalled.Connected());
        ASSERT_TRUE(stalled.Write(c.bytes));
        // Another peer is answered while the first stalls.
        Peer other(port);
        ASSERT_TRUE(other.Write(Hello("OTHER")));
        ASSERT_TRUE(server.WaitConnected("OTHER", true));
        // A value means that the server closed the connection; the bytes before the close are not
        // looked at.
        const std::optional<std::string> answered = stalled.UntilClosed();
        ASSERT_TRUE(answered.has_value());
        EXPECT_TRUE(server.IsConnected("OTHER"));
        server.Stop();
        const std::string text = err.Text();
        EXPECT_EQ(Count(text, c.line), 1u) << text;
        // One newline in all: neither the other peer nor the stop adds a line.
        EXPECT_EQ(Count(text, "\n"), 1u) << text;
    }
}

TEST(CommServerLimits, FramesInPiecesOrSeveralInOneWriteAreEachReceivedWhole)
{
    // Whole literals: gcc 12 warns of a bound it misreads in the sum of two strings.
    const std::string first("VanA\x10\0\0\0"
                            "12345678",
                            16);
    // The length counts the 8 header bytes: 0x0C is 8 + 4 here and 0x10 is 8 + 8 above. The
    // literals break before the body because \0 followed by 12 would be read as the octal escape
    // \012.
    const std::string second("VanA\x0C\0\0\0"
                             "abcd",
                             12);
    std::vector<std::string> bytewise;
    // 128 + 16 + 12 bytes make 156 writes of one byte, zero bytes included.
    for (const char c : Hello("PIECES") + first + second) {
        bytewise.emplace_back(1, c);
    }
    // Cutting at 3 falls inside the header, cutting at 11 three bytes into the body.
    const struct
    {
        const char* name;
        std::vector<std::string> writes;
    } cases[] = {
        {"AllInOneWrite", {Hello("PIECES") + first + second}},
        {"SplitInTheHeader", {Hello("PIECES") + first.substr(0, 3), first.substr(3) + second}},
        {"SplitInTheBody", {Hello("PIECES") + first.substr(0, 11), first.substr(11), second}},
        {"ByteByByte", bytewise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommServer server;
        server.SetAnswer(0);
        const uint16_t port = server.Start(0);
        Peer peer(port);
        ASSERT_TRUE(peer.Connected());
        for (const std::string& piece : c.writes) {
            ASSERT_TRUE(peer.Write(piece));
        }
        // Reception runs on the server's side, so the records are awaited; this relies on
        // recording being on without a call to SetRecording.
        ASSERT_TRUE(server.WaitForFrames(commserver::FrameRecord::Received, 2, testing::kDefaultWaitBound));
        const std::vector<commserver::FrameRecord> frames = server.Frames(commserver::FrameRecord::Received);
        // Asserted before the indexing below; a frame recorded in parts would also show here.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].bytes, first);
        EXPECT_EQ(frames[1].bytes, second);
        server.Stop();
    }
}

TEST(CommServerLimits, ConnectionsBeyondTheLimitAreRefusedWithOneLineUntilOneEnds)
{
    CommServer server;
    server.SetAnswer(2);
    server.SetMaxConnections(2);
    testing::StderrCapture err;
    const uint16_t port = server.Start(0);
    auto first = std::make_unique<Peer>(port);
    Peer second(port);
    // Both places must be taken before the next connects, which can succeed before the server has
    // counted the first two. Neither peer sends a hello: an open connection alone holds a place.
    ASSERT_TRUE(testing::WaitUntil([&] { return server.ThreadCount() == 2; }));
    for (int i = 0; i < 3; ++i) {
        Peer refused(port);
        const std::optional<std::string> got = refused.UntilClosed();
        ASSERT_TRUE(got.has_value());
        // A refused peer gets no answer code, unlike one that is served and then turned away.
        EXPECT_EQ(*got, "");
    }
    // One ends: the next is served and answered.
    first.reset();
    // Without this wait the next peer could arrive while the ended connection still counts, and be
    // refused.
    ASSERT_TRUE(testing::WaitUntil([&] { return server.ThreadCount() == 1; }));
    Peer next(port);
    ASSERT_TRUE(next.Write(Hello("NEXT")));
    // The code 2 arrives as four bytes, low byte first, and then the server closes.
    EXPECT_EQ(next.UntilClosed(), std::optional<std::string>(std::string("\x02\0\0\0", 4)));
    server.Stop();
    const std::string text = err.Text();
    // Three refusals share a single line.
    EXPECT_EQ(Count(text, "commserver: 2 connections served at once; new ones are refused\n"), 1u) << text;
}

TEST(CommServerLimits, FinishedConnectionsLeaveNoThreadAndRecordsOnlyWhenAsked)
{
    for (const bool recording : {true, false}) {
        SCOPED_TRACE(recording);
        CommServer server;
        server.SetAnswer(2);
        server.SetRecording(recording);
        const uint16_t port = server.Start(0);
        for (int i = 0; i < 50; ++i) {
            Peer peer(port);
            ASSERT_TRUE(peer.Write(Hello("SHORT")));
            // Waiting for the close keeps the connections one after another, so they do not pile
            // up against the limit.
            ASSERT_TRUE(peer.UntilClosed().has_value());
        }
        // Checked before Stop, so the threads must have gone while the server was still running.
        EXPECT_TRUE(testing::WaitUntil([&] { return server.ThreadCount() == 0; })) << server.ThreadCount();
        EXPECT_EQ(server.Hellos().size(), recording ? 50u : 0u);
        server.Stop();
    }
}

// A number from the process's status file ("Threads", "VmSize" in kB).
long StatusValue(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon makes the key match whole. From "VmSize:  5120 kB" stol skips the blanks and
        // stops at the unit, giving 5120.
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    // Returned when the file cannot be read or has no such key; the callers require their starting
    // values to be above 0.
    return -1;
}

// QEL_SHORT_CONNECTIONS gives the count after the first hundred for a measurement by hand
// (50000 in a Release build); the suite's is smaller.
TEST(CommServerLimits, TheProgramUnderManyShortConnectionsKeepsItsThreadsAndSizeFlat)
{
    int count = 1000;
    if (const char* text = std::getenv("QEL_SHORT_CONNECTIONS")) {
        // atoi gives 0 for text that is no number, which the next line rejects.
        count = std::atoi(text);
        ASSERT_GT(count, 0);
    }
    // Its own answer, so no connection waits for the network directory.
    testing::LineProcess program({COMMSERVER_PATH, "--port", "0", "--answer", "2"});
    ASSERT_TRUE(program.Started());
    const std::string listening = program.WaitForLine("listening ");
    ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;
    // "listening " is 10 characters long, so "listening 40123" gives 40123.
    const uint16_t port = uint16_t(std::stoul(listening.substr(10)));
    auto connections = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Peer peer(port);
            if (!peer.Write(Hello("SHORT")) || !peer.UntilClosed().has_value()) {
                return false;
            }
        }
        return true;
    };
    // A first hundred comes before the baseline, so that what the program sets up once is not
    // taken for growth.
    ASSERT_TRUE(connections(100));
    const long threads = StatusValue(program.Pid(), "Threads");
    const long size = StatusValue(program.Pid(), "VmSize");
    ASSERT_GT(threads, 0);
    ASSERT_GT(size, 0);
    // Each thread left unjoined would keep its stack: a few gigabytes for these.
    ASSERT_TRUE(connections(count));
    // The last connections' threads may still be finishing, hence the wait.
    EXPECT_TRUE(testing::WaitUntil([&] { return StatusValue(program.Pid(), "Threads") <= threads; }))
        << StatusValue(program.Pid(), "Threads") << " threads, " << threads << " before";
    // The sizes are in kB, so growth must stay below 256 MB.
    EXPECT_LT(StatusValue(program.Pid(), "VmSize") - size, 256L * 1024) << size << " kB before";
    std::cout << count << " connections: " << StatusValue(program.Pid(), "Threads") << " threads (" << threads
              << " before), " << StatusValue(program.Pid(), "VmSize") << " kB (" << size << " kB before), resident "
              << StatusValue(program.Pid(), "VmRSS") << " kB\n";
    // The program takes SIGTERM in sigwait, stops its server and exits with 0; a death by the
    // signal itself would not count as 0.
    kill(program.Pid(), SIGTERM);
    EXPECT_EQ(program.WaitForExit(), 0);
}

} // namespace
