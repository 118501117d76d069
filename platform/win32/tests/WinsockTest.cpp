/*
 * Exercises the sockets API over loopback TCP: start-up counting, blocking and overlapped
 * transfers, select, error codes, injected faults and name lookup. The fixture brackets a test
 * with one WSAStartup and one WSACleanup, and most tests take a connected client and server socket
 * from Pair, which builds on Listen and Connect. Concurrent tests block a thread in recv, send or
 * GetOverlappedResult, then end that wait from the main thread with data, a cancel or a close.
 * Their results are read only after the thread has been joined or has set an atomic flag, so that
 * flag or the join is what makes the plain variables readable.
 */
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/FaultInjection.h"
#include "testing/Wait.h"

namespace
{

class Winsock : public ::testing::Test
{
protected:
    // Raises the start-up count to one, which the test body relies on. A fatal failure here makes
    // the test framework skip the body.
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    }
    // Faults are cleared first so that one left armed by a failing test cannot hit the next test's
    // calls. The cleanup pays back the start-up made in SetUp.
    void TearDown() override
    {
        Win32Platform::ClearFaults();
        WSACleanup();
    }

    // A listener on an ephemeral loopback port.
    SOCKET Listen(u_short& port)
    {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        // Port 0 asks the stack to choose a free port, so the number is known only after bind,
        // when getsockname reads it back into the same structure.
        a.sin_port = 0;
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, 5), 0);
        int len = sizeof a;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        // The port is handed out in network byte order, as getsockname stored it. Callers put it
        // into sin_port directly; passing it through htons would swap the bytes a second time.
        port = a.sin_port;
        return s;
    }

    // Expects the port in network byte order, as Listen returns it. A failed connect is recorded
    // as a test failure, but the socket is still returned and the caller still has to close it.
    SOCKET Connect(u_short port)
    {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = port;
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
        return c;
    }

    // Works on a single thread because the listener's backlog holds the finished connection until
    // accept picks it up, so connect does not wait for accept. The caller owns both sockets
    // afterwards.
    void Pair(SOCKET& client, SOCKET& server)
    {
        u_short port;
        SOCKET l = Listen(port);
        client = Connect(port);
        server = accept(l, nullptr, nullptr);
        ASSERT_NE(server, INVALID_SOCKET);
        // Closing the listener leaves the accepted connection alone, because accept returned a
        // separate socket.
        closesocket(l);
    }
};

TEST_F(Winsock, StartupIsCountedAndCallsFailWithoutIt)
{
    WSADATA data;
    // The count goes from 1 (SetUp) to 2 here, then to 1 and 0 with the two cleanups below. Only
    // at 0 does the socket call have to fail.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0); // the fixture's start-up
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    // The sockets error and the thread's general last error are expected to be the same value,
    // whichever function reads it.
    EXPECT_EQ(GetLastError(), DWORD(WSANOTINITIALISED));
    // Brings the count back to 1 so that the cleanup in TearDown has a start-up to match.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
}

TEST_F(Winsock, SendAndReceiveOverLoopback)
{
    SOCKET c, s;
    Pair(c, s);
    const std::string big(300000, 'x'); // more than one socket buffer: send loops
    // The reader has to run beside the send: a blocking send of this size may not return until the
    // peer has drained part of it. With 4096-byte reads, 300000 bytes take at least 74 passes.
    std::thread reader([&] {
        std::string got;
        char buf[4096];
        while (got.size() < big.size()) {
            int n = recv(s, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, size_t(n));
        }
        EXPECT_EQ(got, big);
    });
    EXPECT_EQ(send(c, big.data(), int(big.size()), 0), int(big.size()));
    reader.join();
    // Only the client's sending side ends here. The server reads end of stream as 0 while the
    // client socket is still open.
    EXPECT_EQ(shutdown(c, SD_SEND), 0);
    char b;
    EXPECT_EQ(recv(s, &b, 1, 0), 0); // the peer's close reads as 0 bytes
    closesocket(c);
    // Writing to a closed peer fails with a sockets code and no SIGPIPE.
    int rc = 0;
    // The first sends after the close can still succeed, since they only fill the local buffer and
    // the peer's reset arrives later. Hence the loop runs until one fails, up to 100 tries.
    for (int i = 0; i < 100 && rc != SOCKET_ERROR; ++i) {
        rc = send(s, "abc", 3, 0);
    }
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_TRUE(WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAESHUTDOWN) << WSAGetLastError();
    closesocket(s);
}

TEST_F(Winsock, ErrorCodes)
{
    u_short port;
    SOCKET l = Listen(port);
    // A second live listener on the same port.
    SOCKET d = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = port;
    int rc = bind(d, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The conflict may be reported by bind or only by listen. Trying listen after a successful
    // bind lets the same two checks cover both cases.
    if (rc == 0) {
        rc = listen(d, 1);
    }
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(d);
    closesocket(l);
    // Nobody listens there any more.
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    // The address still holds the port of the listener closed just above, so the connection is
    // refused by a port that was in use a moment ago.
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    closesocket(c);
    EXPECT_EQ(socket(AF_UNSPEC + 1, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    char b;
    // The handle was closed above and the socket call in between returned none, so this passes a
    // stale handle, which must be reported as not a socket.
    EXPECT_EQ(recv(c, &b, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, InjectedFaults)
{
    // Pairs a function name with the error its next call must report. The name also selects the
    // branch in the loop that makes the call.
    struct Case
    {
        const char* function;
        DWORD code;
    } cases[] = {{"recv", WSAECONNRESET}, {"send", WSAENETDOWN}, {"connect", WSAETIMEDOUT}, {"select", WSAENOBUFS}};
    SOCKET c, s;
    Pair(c, s);
    for (const Case& k : cases) {
        Win32Platform::InjectFault(k.function, 1, k.code);
        char b = 'x';
        int rc;
        std::string f = k.function;
        if (f == "recv") {
            // Nothing has been sent to this socket, so without the injected fault this receive
            // would block.
            rc = recv(s, &b, 1, 0);
        } else if (f == "send") {
            rc = send(c, &b, 1, 0);
        } else if (f == "connect") {
            // The address names no host or port and the socket is already connected, so the
            // expected time-out comes from the injected fault and not from the network.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            rc = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(s, &r);
            // With no data waiting and a zero time-out, an ordinary select would return 0 here.
            // SOCKET_ERROR therefore shows that the fault took effect.
            timeval t{0, 0};
            rc = select(0, &r, nullptr, nullptr, &t);
        }
        EXPECT_EQ(rc, SOCKET_ERROR) << k.function;
        EXPECT_EQ(WSAGetLastError(), int(k.code)) << k.function;
    }
    // Used up: the next call goes through.
    EXPECT_EQ(send(c, "z", 1, 0), 1);
    char b;
    EXPECT_EQ(recv(s, &b, 1, 0), 1);
    // Had the faulted send put its 'x' on the stream, that byte would arrive here ahead of the
    // 'z'.
    EXPECT_EQ(b, 'z');
    closesocket(c);
    closesocket(s);
}

TEST_F(Winsock, SelectReportsReadableSockets)
{
    SOCKET c, s;
    Pair(c, s);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval none{0, 0};
    // A zero time-out makes this a poll. The first argument is ignored by Winsock, so 0 serves
    // whatever the socket values are.
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &none), 0);
    EXPECT_EQ(r.fd_count, 0u);
    ASSERT_EQ(send(c, "q", 1, 0), 1);
    // select rewrote the set to hold only ready sockets, which left it empty, so the socket has to
    // be added again before the next call.
    FD_SET(s, &r);
    fd_set w;
    FD_ZERO(&w);
    FD_SET(c, &w);
    timeval bound{10, 0};
    // The result adds up the sets: one readable socket in r and one writable socket in w make 2.
    EXPECT_EQ(select(0, &r, &w, nullptr, &bound), 2);
    EXPECT_TRUE(FD_ISSET(s, &r));
    EXPECT_TRUE(FD_ISSET(c, &w));
    closesocket(c);
    closesocket(s);
}

TEST_F(Winsock, OverlappedReceiveCompletesOnHelperAndCloseWakesIt)
{
    SOCKET c, s;
    Pair(c, s);
    OVERLAPPED ov{};
    // A manual-reset event, initially unset. It stays set after a completion, so several waits can
    // observe the same completion without consuming it.
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[16] = {};
    WSABUF wb{sizeof buf, buf};
    DWORD got = 0, flags = 0;
    // With no data there, the receive is started and left pending. SOCKET_ERROR together with
    // WSA_IO_PENDING means that, not a failure, and from here the record and buffer must stay
    // valid until completion.
    ASSERT_EQ(WSARecv(s, &wb, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), int(WSA_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    ASSERT_EQ(send(c, "hello", 5, 0), 5);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    // The event has already signalled completion, so the result is collected without waiting.
    ASSERT_TRUE(GetOverlappedResult(reinterpret_cast<HANDLE>(s), &ov, &got, FALSE));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Done at once when data is there.
    ASSERT_EQ(send(c, "ab", 2, 0), 2);
    // Waits until the two bytes have really arrived. Otherwise the receive below could find
    // nothing and go pending instead of returning 0.
    ASSERT_TRUE(testing::WaitUntil([&] {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s, &r);
        timeval t{0, 0};
        return select(0, &r, nullptr, nullptr, &t) == 1;
    }));
    EXPECT_EQ(WSARecv(s, &wb, 1, &got, &flags, &ov, nullptr), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    // Pending again, then the socket is closed: 995.
    ASSERT_EQ(WSARecv(s, &wb, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), int(WSA_IO_PENDING));
    ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(s)));
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    // The socket handle is gone by now, so the outcome is taken from the record alone, with a null
    // handle.
    EXPECT_FALSE(GetOverlappedResult(nullptr, &ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    closesocket(c);
    CloseHandle(ov.hEvent);
}

TEST_F(Winsock, PendingReceiveCompletesWithZeroWhenPeerCloses)
{
    SOCKET c, s;
    Pair(c, s);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[4];
    WSABUF wb{sizeof buf, buf};
    // The count starts at 99 so that the 0 checked at the end must have been written by the
    // completion.
    DWORD got = 99, flags = 0;
    ASSERT_EQ(WSARecv(s, &wb, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
    // The peer's close is a normal end of stream: the pending read succeeds with 0 bytes. Closing
    // the reading socket itself would abort the read instead.
    closesocket(c);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(nullptr, &ov, &got, TRUE));
    EXPECT_EQ(got, 0u);
    closesocket(s);
    CloseHandle(ov.hEvent);
}

TEST_F(Winsock, BlockingReceiveWakesWhenAnotherThreadCloses)
{
    SOCKET c, s;
    Pair(c, s);
    int rc = 0;
    int error = 0;
    std::thread t([&] {
        char b;
        rc = recv(s, &b, 1, 0);
        // The last error is kept per thread, so it has to be fetched here; the main thread would
        // see its own value.
        error = WSAGetLastError();
    });
    // The reader is blocked once its readiness wait is registered; closing at any
    // point must end it.
    closesocket(s);
    t.join();
    EXPECT_EQ(rc, SOCKET_ERROR);
    // WSAEINTR fits a receive that was already waiting when the close came, WSAENOTSOCK one that
    // began after the handle was gone. Scheduling decides which, so both pass.
    EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
    closesocket(c);
}

// A fresh thread's first blocking wait lets the I/O lock go to make its wait event; a
// close that runs in that gap must end the wait too.
TEST_F(Winsock, BlockingReceiveOnFreshThreadsEndsWhenClosedAtAnyPoint)
{
    // Shared between the test and the reader thread through a shared_ptr, because a reader that
    // never wakes is detached and may still write here after the round's own variables are gone.
    struct Outcome
    {
        int rc = 0;
        int error = 0;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
    };
    for (int round = 0; round < 300; ++round) {
        SOCKET c, s;
        Pair(c, s);
        auto outcome = std::make_shared<Outcome>();
        std::thread reader([s, outcome] {
            char b;
            outcome->started = true;
            outcome->rc = recv(s, &b, 1, 0);
            outcome->error = WSAGetLastError();
            // Set last, so that whoever sees it true can also read the rc and error stored before
            // it.
            outcome->done = true;
        });
        // Odd rounds close as the call starts, which is when a fresh thread makes its event.
        if (round % 2 == 1) {
            testing::WaitUntil([&] { return outcome->started.load(); });
        }
        closesocket(s);
        if (!testing::WaitUntil([&] { return outcome->done.load(); })) {
            // Joining a stuck reader would hang the test, and destroying a thread object that is
            // still joinable would terminate the process.
            reader.detach();
            closesocket(c);
            FAIL() << "round " << round << ": the reader still waits after the close";
        }
        reader.join();
        EXPECT_EQ(outcome->rc, SOCKET_ERROR) << round;
        EXPECT_TRUE(outcome->error == WSAEINTR || outcome->error == WSAENOTSOCK) << round << ": " << outcome->error;
        closesocket(c);
    }
}

// Blocked readers of different sockets each wake for their own socket's bytes; and a
// blocking send larger than the socket's buffers waits for room until the peer has
// read everything, or until another thread closes its socket.
TEST_F(Winsock, BlockedReadersWakeForTheirOwnSocketsBytes)
{
    constexpr int kReaders = 4;
    SOCKET c[kReaders];
    SOCKET s[kReaders];
    for (int i = 0; i < kReaders; ++i) {
        Pair(c[i], s[i]);
    }
    char got[kReaders] = {};
    int rc[kReaders] = {};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        readers.emplace_back([&, i] { rc[i] = recv(s[i], &got[i], 1, 0); });
    }
    // Last socket first, so that no reader can take another's turn.
    for (int i = kReaders; i-- > 0;) {
        const char b = char('a' + i);
        ASSERT_EQ(send(c[i], &b, 1, 0), 1);
        // Joining before the next send shows that this byte woke its own reader while those of
        // lower index had been sent nothing. The order is socket 3 with 'd', then 'c', 'b' and
        // 'a'.
        readers[size_t(i)].join();
        EXPECT_EQ(rc[i], 1) << i;
        EXPECT_EQ(got[i], b) << i;
    }
    for (int i = 0; i < kReaders; ++i) {
        closesocket(c[i]);
        closesocket(s[i]);
    }
}

TEST_F(Winsock, ABlockingSendWaitsForRoomAndEndsWhenThePeerHasReadAll)
{
    SOCKET c, s;
    Pair(c, s);
    // 16 << 20 is 16777216 bytes. Reads of at most 65536 bytes need 256 passes or more, and the
    // sender must be let on repeatedly as room appears.
    const std::string data(16 << 20, 'x');
    int sent = 0;
    std::thread sender([&] { sent = send(c, data.data(), int(data.size()), 0); });
    std::vector<char> buffer(1 << 16);
    size_t total = 0;
    while (total < data.size()) {
        const int n = recv(s, buffer.data(), int(buffer.size()), 0);
        ASSERT_GT(n, 0) << WSAGetLastError();
        total += size_t(n);
    }
    sender.join();
    EXPECT_EQ(sent, int(data.size()));
    EXPECT_EQ(total, data.size());
    closesocket(c);
    closesocket(s);
}

TEST_F(Winsock, ABlockingSendWaitingForRoomEndsWhenAnotherThreadCloses)
{
    SOCKET c, s;
    Pair(c, s);
    const std::string data(16 << 20, 'x');
    std::atomic<bool> done{false};
    int error = 0;
    std::thread sender([&] {
        if (send(c, data.data(), int(data.size()), 0) == SOCKET_ERROR) {
            error = WSAGetLastError();
        }
        done = true;
    });
    // Once the peer holds bytes the sender is writing; its socket's buffers fill long
    // before 16 MiB, so it then waits for room that never comes.
    char first;
    // Peeking blocks until a byte has arrived but leaves it in the buffer, so the test learns that
    // the send is under way without making room for it.
    ASSERT_EQ(recv(s, &first, 1, MSG_PEEK), 1);
    closesocket(c);
    const bool ended = testing::WaitUntil([&] { return done.load(); });
    if (!ended) {
        // Closing the peer as well breaks the connection, which gives a stuck send another way to
        // fail, so the thread can be joined before the assertion leaves the test.
        closesocket(s);
        sender.join();
    }
    ASSERT_TRUE(ended) << "the sender still waits after the close";
    sender.join();
    // The error stays 0 if the send reported success, so that case fails here too.
    EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
    closesocket(s);
}

// An overlapped send larger than the socket's buffers completes whole, in order, for a
// thread that waits for it in GetOverlappedResult while the peer reads.
TEST_F(Winsock, AnOverlappedSendLargerThanTheBuffersCompletesWholeForItsWaiter)
{
    SOCKET c, s;
    Pair(c, s);
    std::string data(16 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts each 4096-byte block by one,
        // so swapped blocks show. Byte 0 is 0, while byte 4096 is 28673, which is 1 after
        // truncation. The whole pattern repeats only after 1 MiB.
        data[i] = char(i * 7 + i / 4096);
    }
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The buffer points straight into the string, which must stay alive and unchanged until the
    // send has completed.
    WSABUF wb{ULONG(data.size()), data.data()};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(c, &wb, 1, &sent, 0, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), int(WSA_IO_PENDING));
    BOOL ok = FALSE;
    DWORD moved = 0;
    std::thread waiter([&] { ok = GetOverlappedResult(reinterpret_cast<HANDLE>(c), &ov, &moved, TRUE); });
    std::string got;
    std::vector<char> buffer(1 << 16);
    while (got.size() < data.size()) {
        const int n = recv(s, buffer.data(), int(buffer.size()), 0);
        ASSERT_GT(n, 0) << WSAGetLastError();
        got.append(buffer.data(), size_t(n));
    }
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(moved, DWORD(data.size()));
    // Compared as a bool so that a mismatch does not print two 16 MiB strings.
    EXPECT_TRUE(got == data);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    closesocket(c);
    closesocket(s);
    CloseHandle(ov.hEvent);
}

// A cancel or a close from another thread ends a wait in GetOverlappedResult, with the
// event set as for any completion.
TEST_F(Winsock, AWaiterInGetOverlappedResultEndsOnCancelAndOnClose)
{
    // ok starts as TRUE and error as 0, the opposite of what is expected, so the checks pass only
    // if the waiter has stored a failed result.
    struct Outcome
    {
        BOOL ok = TRUE;
        DWORD error = 0;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
    };
    enum End
    {
        CancelTheRecord,
        CloseTheSocket
    };
    for (End end : {CancelTheRecord, CloseTheSocket}) {
        for (int round = 0; round < 100; ++round) {
            SOCKET c, s;
            Pair(c, s);
            OVERLAPPED ov{};
            ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            // The dashes make a write into the buffer visible: an aborted read must leave all four
            // in place.
            char buf[4] = {'-', '-', '-', '-'};
            WSABUF wb{sizeof buf, buf};
            DWORD got = 0, flags = 0;
            ASSERT_EQ(WSARecv(s, &wb, 1, &got, &flags, &ov, nullptr), SOCKET_ERROR);
            ASSERT_EQ(WSAGetLastError(), int(WSA_IO_PENDING));
            auto outcome = std::make_shared<Outcome>();
            std::thread waiter([s, &ov, outcome] {
                DWORD n = 0;
                outcome->started = true;
                outcome->ok = GetOverlappedResult(reinterpret_cast<HANDLE>(s), &ov, &n, TRUE);
                outcome->error = GetLastError();
                outcome->done = true;
            });
            // Odd rounds end the operation once the waiter has started its wait.
            if (round % 2 == 1) {
                testing::WaitUntil([&] { return outcome->started.load(); });
            }
            // A cancel ends just this operation and leaves the socket open, which is why only that
            // case goes on to read from it and close it below.
            if (end == CancelTheRecord) {
                EXPECT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(s), &ov));
            } else {
                closesocket(s);
            }
            if (!testing::WaitUntil([&] { return outcome->done.load(); })) {
                // The record must outlive the waiter, which is left blocked on it.
                waiter.detach();
                FAIL() << "end " << end << " round " << round << ": still waits";
            }
            waiter.join();
            EXPECT_FALSE(outcome->ok) << end << " " << round;
            EXPECT_EQ(outcome->error, DWORD(ERROR_OPERATION_ABORTED)) << end << " " << round;
            // A close's events are set by the helper, maybe after the waiter returned.
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0) << end << " " << round;
            EXPECT_EQ(std::string(buf, 4), "----") << end << " " << round;
            if (end == CancelTheRecord) {
                // The cancelled read took nothing.
                ASSERT_EQ(send(c, "x", 1, 0), 1);
                char b = 0;
                EXPECT_EQ(recv(s, &b, 1, 0), 1);
                EXPECT_EQ(b, 'x');
                closesocket(s);
            }
            closesocket(c);
            CloseHandle(ov.hEvent);
        }
    }
}

// One reader waits in GetOverlappedResult, the other on its record's event: every byte
// reaches exactly one of them, each in stream order.
TEST_F(Winsock, BytesArriveOnceWhetherTheWaiterOrTheHelperMovesThem)
{
    // Kept below 256 so that each byte sent has its own value. The value then gives both the
    // position in the stream and the index into the tally.
    constexpr int kBytes = 250;
    for (int round = 0; round < 20; ++round) {
        SOCKET c, s;
        Pair(c, s);
        std::atomic<int> total{0};
        // Both readers share one socket but have their own record and event, so two receives can
        // be pending at once. With ownWait the thread waits inside GetOverlappedResult; without
        // it, it waits on the event and then only collects the result. The loop ends when the
        // close makes a receive or its result fail.
        const auto reader = [&](bool ownWait, std::vector<unsigned char>& got) {
            OVERLAPPED ov{};
            ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            for (;;) {
                unsigned char b = 0;
                WSABUF wb{1, reinterpret_cast<char*>(&b)};
                DWORD n = 0, flags = 0;
                // A return of 0 means the byte was there already and n is filled in, so the
                // waiting part is skipped.
                if (WSARecv(s, &wb, 1, &n, &flags, &ov, nullptr) == SOCKET_ERROR) {
                    if (WSAGetLastError() != int(WSA_IO_PENDING)) {
                        break;
                    }
                    if (!ownWait && WaitForSingleObject(ov.hEvent, INFINITE) != WAIT_OBJECT_0) {
                        break;
                    }
                    if (!GetOverlappedResult(reinterpret_cast<HANDLE>(s), &ov, &n, ownWait ? TRUE : FALSE)) {
                        break;
                    }
                }
                if (n != 1) {
                    break;
                }
                got.push_back(b);
                ++total;
            }
            CloseHandle(ov.hEvent);
        };
        std::vector<unsigned char> byWaiter;
        std::vector<unsigned char> byHelper;
        // std::thread copies its arguments, so std::ref is needed for the readers to fill these
        // vectors and not private copies.
        std::thread waiter(reader, true, std::ref(byWaiter));
        std::thread helped(reader, false, std::ref(byHelper));
        for (int i = 0; i < kBytes; ++i) {
            const char b = char(i);
            ASSERT_EQ(send(c, &b, 1, 0), 1);
        }
        // Uses >= so that surplus bytes also end the wait. The exact count is checked after the
        // joins.
        const bool all = testing::WaitUntil([&] { return total.load() >= kBytes; });
        // Ends both readers' last pending reads.
        closesocket(s);
        waiter.join();
        helped.join();
        ASSERT_TRUE(all) << round << ": " << total.load() << " of " << kBytes;
        EXPECT_EQ(total.load(), kBytes) << round;
        std::vector<int> seen(kBytes, 0);
        for (const auto* got : {&byWaiter, &byHelper}) {
            // Bytes are sent in rising order 0 to 249, so each reader's share must rise as well,
            // whatever gaps the other reader's bytes leave.
            EXPECT_TRUE(std::is_sorted(got->begin(), got->end())) << round;
            for (unsigned char b : *got) {
                ++seen[b];
            }
        }
        // Counts the values seen exactly once. If 7 came twice and 8 never, two entries would
        // differ from 1 and the count would be 248.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kBytes) << round;
        closesocket(c);
    }
}

TEST_F(Winsock, ManySocketsTransferAtOnceEachInItsOwnOrderAndACloseEndsOnlyItsOwn)
{
    constexpr int kPairs = 6;
    constexpr int kBytes = 3000;
    // One connection with the results of its reader. A reader and a writer thread hold references
    // into the vector, so it must not be resized while they run, and got and lastError are read
    // only after the joins.
    struct Link
    {
        SOCKET client = INVALID_SOCKET;
        SOCKET server = INVALID_SOCKET;
        std::vector<unsigned char> got;
        DWORD lastError = 0;
    };
    std::vector<Link> links(kPairs);
    for (Link& link : links) {
        Pair(link.client, link.server);
    }
    // The last pair is closed while its reader waits: that read ends, the others go on.
    const int closed = kPairs - 1;
    std::atomic<bool> closedReaderWaits{false};
    const auto reader = [&](int index) {
        Link& link = links[size_t(index)];
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Even links wait inside GetOverlappedResult and odd ones on the event, so both ways of
        // completing run side by side. The link to be closed has index 5 and uses the event.
        const bool ownWait = index % 2 == 0;
        const size_t wanted = index == closed ? 1 : size_t(kBytes);
        // An ordinary reader stops at 3000 bytes. The closed link's reader goes on until it has 2,
        // but its writer sends only 1, so its second read stays pending until the close.
        while (link.got.size() < wanted + (index == closed ? 1 : 0)) {
            // Reads of up to 7 bytes do not line up with the writer's chunks of 5, so a read may
            // span two chunks.
            char buf[7];
            WSABUF wb{sizeof buf, buf};
            DWORD n = 0, flags = 0;
            if (WSARecv(link.server, &wb, 1, &n, &flags, &ov, nullptr) == SOCKET_ERROR) {
                if (WSAGetLastError() != int(WSA_IO_PENDING)) {
                    link.lastError = DWORD(WSAGetLastError());
                    break;
                }
                // The first byte is in and the second read is pending, so the main thread may now
                // close the socket under it.
                if (index == closed && !link.got.empty()) {
                    closedReaderWaits = true;
                }
                if (!ownWait && WaitForSingleObject(ov.hEvent, INFINITE) != WAIT_OBJECT_0) {
                    break;
                }
                if (!GetOverlappedResult(reinterpret_cast<HANDLE>(link.server), &ov, &n, ownWait ? TRUE : FALSE)) {
                    link.lastError = GetLastError();
                    break;
                }
            }
            if (n == 0) {
                break;
            }
            link.got.insert(link.got.end(), buf, buf + n);
        }
        CloseHandle(ov.hEvent);
    };
    const auto writer = [&](int index) {
        Link& link = links[size_t(index)];
        const int count = index == closed ? 1 : kBytes;
        for (int i = 0; i < count;) {
            char chunk[5];
            int k = 0;
            for (; k < int(sizeof chunk) && i + k < count; ++k) {
                // The value follows from the stream position alone: position 250 carries 250, 251
                // carries 0 and the last, 2999, carries 238. The check at the end recomputes the
                // same formula.
                chunk[k] = char((i + k) % 251);
            }
            const int sent = send(link.client, chunk, k, 0);
            if (sent <= 0) {
                return;
            }
            // Advances by what was accepted, so after a send of 3 bytes out of 5 the next chunk
            // starts at the fourth and the pattern stays unbroken.
            i += sent;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kPairs; ++i) {
        threads.emplace_back(reader, i);
        threads.emplace_back(writer, i);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return closedReaderWaits.load(); }));
    ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(links[size_t(closed)].server)));
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(links[size_t(closed)].lastError, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(links[size_t(closed)].got.size(), 1u);
    // Stops before the closed link, whose server socket is already gone; only its client is left
    // for the last loop.
    for (int i = 0; i < closed; ++i) {
        const std::vector<unsigned char>& got = links[size_t(i)].got;
        ASSERT_EQ(got.size(), size_t(kBytes)) << i;
        for (int b = 0; b < kBytes; ++b) {
            ASSERT_EQ(got[size_t(b)], (unsigned char)(b % 251)) << i << " at " << b;
        }
        closesocket(links[size_t(i)].server);
    }
    for (Link& link : links) {
        closesocket(link.client);
    }
}

TEST_F(Winsock, NamesAndServices)
{
    EXPECT_EQ(inet_addr("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
    hostent* h = gethostbyname("127.0.0.1");
    ASSERT_NE(h, nullptr);
    // The address list points to raw 4-byte addresses in network byte order, hence the comparison
    // with the htonl value.
    EXPECT_EQ(*reinterpret_cast<ULONG*>(h->h_addr_list[0]), htonl(0x7F000001));
    char own[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof own;
    ASSERT_TRUE(GetComputerNameA(own, &size));
    std::string lower(own);
    for (char& ch : lower) {
        // tolower is defined only for unsigned char values and EOF, so a negative char has to be
        // converted first.
        ch = char(tolower(static_cast<unsigned char>(ch)));
    }
    // The machine's own name must resolve both as reported and in lower case. The returned hostent
    // belongs to the library and is not freed here.
    for (const std::string& name : {std::string(own), lower}) {
        h = gethostbyname(name.c_str());
        ASSERT_NE(h, nullptr) << name;
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_NE(h->h_addr_list[0], nullptr);
    }
    // The .invalid domain is reserved and never registered, so the lookup must fail. Which of the
    // three codes results depends on the resolver and on whether it can be reached.
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_TRUE(WSAGetLastError() == WSAHOST_NOT_FOUND || WSAGetLastError() == WSANO_DATA ||
                WSAGetLastError() == WSATRY_AGAIN)
        << WSAGetLastError();
    servent* sv = getservbyname("http", "tcp");
    ASSERT_NE(sv, nullptr);
    // s_port is a signed short in network byte order, so the expected value is converted and cast
    // the same way: 80 becomes 0x5000 on a little-endian machine.
    EXPECT_EQ(sv->s_port, short(htons(80)));
    EXPECT_EQ(getservbyname("no-such-service", "tcp"), nullptr);
    EXPECT_NE(WSAGetLastError(), 0);
}

} // namespace
