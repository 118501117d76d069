/*
 * Checks overlapped and blocking pipe calls: completion at once, pending completion, cancelling,
 * and a close while another thread waits. PipePair supplies a connected server and client, and
 * Record supplies an OVERLAPPED with its own event. An overlapped operation either finishes in the
 * call or returns ERROR_IO_PENDING and later sets the event, after which GetOverlappedResult gives
 * the byte count or the error. The tests that block put the call on a second thread and close a
 * handle from the first.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "testing/Wait.h"

namespace
{

// The constructor checks nothing. Testing client is enough, since it cannot open unless the server
// instance was made.
struct PipePair
{
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    explicit PipePair(const std::string& stem)
    {
        std::string name = "\\\\.\\pipe\\" + stem + "-" + std::to_string(GetCurrentProcessId());
        server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 0, 0,
                                  INFINITE, nullptr);
        client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~PipePair()
    {
        CloseHandle(client);
        CloseHandle(server);
    }
};

// The manual-reset event stays set after a wait, so it can be checked more than once. A Record
// must outlive the operations started on it.
struct Record
{
    OVERLAPPED ov{};
    Record() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Record() { CloseHandle(ov.hEvent); }
};

TEST(Overlapped, DoneAtOnceSetsTheEventAndPendingCompletesLater)
{
    PipePair p("ov-basic");
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    Record w, r;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(p.client, "12345", 5, &n, &w.ov));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(WaitForSingleObject(w.ov.hEvent, 0), WAIT_OBJECT_0);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(p.server, buf, 5, &n, &r.ov));
    EXPECT_EQ(std::string(buf, n), "12345");
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_OBJECT_0);
    // Nothing there: pending, not done yet, then done when bytes come.
    ASSERT_FALSE(ReadFile(p.server, buf, 3, &n, &r.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The first read left this event set; the timeout shows that the new read unset it.
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), WAIT_TIMEOUT);
    // FALSE asks without waiting, so an unfinished read answers ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(p.server, &r.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    ASSERT_TRUE(WriteFile(p.client, "abc", 3, &n, &w.ov));
    ASSERT_EQ(WaitForSingleObject(r.ov.hEvent, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(p.server, &r.ov, &n, FALSE));
    EXPECT_EQ(std::string(buf, n), "abc");
}

TEST(Overlapped, CancelCompletesWith995AndLeavesTheBufferAlone)
{
    PipePair p("ov-cancel");
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    Record a, b;
    char bufA[4] = {'-', '-', '-', '-'};
    char bufB[4] = {'-', '-', '-', '-'};
    DWORD n;
    ASSERT_FALSE(ReadFile(p.server, bufA, 4, &n, &a.ov));
    ASSERT_FALSE(ReadFile(p.server, bufB, 4, &n, &b.ov));
    // One record only.
    ASSERT_TRUE(CancelIoEx(p.server, &a.ov));
    ASSERT_EQ(WaitForSingleObject(a.ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(p.server, &a.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // The read on a has already completed, so there is nothing left to cancel, while the one on b
    // is still pending.
    EXPECT_FALSE(CancelIoEx(p.server, &a.ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // The calling thread's operations.
    ASSERT_TRUE(CancelIo(p.server));
    EXPECT_FALSE(GetOverlappedResult(p.server, &b.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    ASSERT_TRUE(WriteFile(p.client, "data", 4, &n, nullptr));
    // The cancelled reads took nothing: the bytes are there for a new read.
    char buf[4];
    ASSERT_TRUE(ReadFile(p.server, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "data");
    EXPECT_EQ(std::string(bufA, 4), "----");
    EXPECT_EQ(std::string(bufB, 4), "----");
}

TEST(Overlapped, BlockingReadWakesWhenAnotherThreadCloses)
{
    PipePair p("ov-block");
    ASSERT_NE(p.client, INVALID_HANDLE_VALUE);
    BOOL ok = TRUE;
    DWORD error = 0;
    std::thread reader([&] {
        char b;
        DWORD n;
        ok = ReadFile(p.server, &b, 1, &n, nullptr);
        error = GetLastError();
    });
    // The peer goes at whatever point the reader has reached: it must end.
    CloseHandle(p.client);
    // Keeps PipePair's destructor from closing the same handle value a second time.
    p.client = INVALID_HANDLE_VALUE;
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_BROKEN_PIPE);
}

// As for sockets: a fresh thread lets the I/O lock go before its first blocking wait is
// registered, and a close of the handle in that gap must still end the wait.
TEST(Overlapped, BlockingPipeCallsOnFreshThreadsEndWhenClosedAtAnyPoint)
{
    // ok and error are plain fields: the caller thread writes them before done, and the test reads
    // them after the join.
    struct Outcome
    {
        BOOL ok = TRUE;
        DWORD error = 0;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
    };
    enum Call
    {
        Read,
        Connect
    };
    for (Call call : {Read, Connect}) {
        for (int round = 0; round < 200; ++round) {
            // One name serves all rounds, because each round closes the only instance before the
            // next creates it.
            std::string name = "\\\\.\\pipe\\ov-fresh-" + std::to_string(GetCurrentProcessId());
            HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, INFINITE,
                                             nullptr);
            ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
            HANDLE client = INVALID_HANDLE_VALUE;
            // A read needs a connected client to block on; a connect must have none, or it would
            // return at once.
            if (call == Read) {
                client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
            }
            // Shared ownership keeps the outcome alive for a thread that is detached below and may
            // finish after the test has returned.
            auto outcome = std::make_shared<Outcome>();
            std::thread caller([server, call, outcome] {
                char b;
                DWORD n;
                outcome->started = true;
                outcome->ok = call == Read ? ReadFile(server, &b, 1, &n, nullptr) : ConnectNamedPipe(server, nullptr);
                outcome->error = GetLastError();
                outcome->done = true;
            });
            // Odd rounds close as the call starts, which is when a fresh thread makes its event.
            if (round % 2 == 1) {
                testing::WaitUntil([&] { return outcome->started.load(); });
            }
            CloseHandle(server);
            if (!testing::WaitUntil([&] { return outcome->done.load(); })) {
                // FAIL returns from the test, and destroying a std::thread that is still joinable
                // would end the whole program.
                caller.detach();
                CloseHandle(client);
                FAIL() << "call " << call << " round " << round << ": still waits after the close";
            }
            caller.join();
            EXPECT_FALSE(outcome->ok) << call << " " << round;
            // A close during the wait aborts the call; a close before the call begins leaves it an
            // invalid handle.
            EXPECT_TRUE(outcome->error == ERROR_OPERATION_ABORTED || outcome->error == ERROR_INVALID_HANDLE)
                << call << " " << round << ": " << outcome->error;
            if (client != INVALID_HANDLE_VALUE) {
                CloseHandle(client);
            }
        }
    }
}

TEST(Overlapped, InvalidHandles)
{
    char b;
    DWORD n;
    Record r;
    EXPECT_FALSE(ReadFile(r.ov.hEvent, &b, 1, &n, nullptr)); // an event is no file
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CancelIoEx(INVALID_HANDLE_VALUE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
