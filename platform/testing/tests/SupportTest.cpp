/*
 * Tests the helpers in testing/: bounded waits, counts of blocked threads, free ports, captures of
 * the standard streams and the handling of sanitizer reports. The wait and capture tests use real
 * threads and join them before they compare results. In a sanitizer build the last section starts
 * this same executable again with a filter for one disabled test that makes a fault, then checks
 * the exit code and output of that run.
 */
#include <windows.h>

#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/LineProcess.h"
#include "testing/ManualClock.h"
#include "testing/Sanitizers.h"
#include "testing/ScopedEnvironment.h"
#include "testing/StderrCapture.h"
#include "testing/StdoutCapture.h"
#include "testing/Wait.h"

#include <com.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace
{

TEST(WaitUntil, AnswersWithinItsBound)
{
    // With a bound of zero the condition must still be looked at once, before the time is checked.
    EXPECT_TRUE(testing::WaitUntil([] { return true; }, std::chrono::milliseconds(0)));
    EXPECT_FALSE(testing::WaitUntil([] { return false; }, std::chrono::milliseconds(20)));
    std::atomic<bool> flag{false};
    std::thread t([&] { flag = true; });
    // EXPECT lets the test go on to join() after a failure; destroying a thread that is still
    // joinable would terminate the process.
    EXPECT_TRUE(testing::WaitUntil([&] { return flag.load(); }));
    t.join();
}

TEST(WaitUntil, RunsInRealTimeUnderTheManualClock)
{
    // Nothing moves this clock here, so a wait timed by GetTickCount64 would never end. The
    // unchanged tick afterwards shows that WaitUntil did not advance it either.
    testing::ManualClock clock;
    EXPECT_FALSE(testing::WaitUntil([] { return false; }, std::chrono::milliseconds(20)));
    EXPECT_EQ(GetTickCount64(), testing::ManualClock::kDefaultStartTick);
}

TEST(WaitUntil, ScalesItsBoundByAWholeNumberFromTheEnvironment)
{
    // Whole numbers from 1 to 100 multiply the bound: "3" gives 3 * 20 = 60. The other values
    // leave it at 20, including 101, signs, spaces, trailing letters and "0003", although that
    // would parse as 3.
    const struct
    {
        const char* value; // null: unset
        long long bound;
    } cases[] = {
        {nullptr, 20}, {"3", 60},  {"100", 2000}, {"1", 20},  {"0", 20},    {"101", 20},
        {"-2", 20},    {"2x", 20}, {"", 20},      {" 2", 20}, {"0003", 20},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment scale("QEL_TEST_TIME_SCALE", c.value);
        EXPECT_EQ(testing::Scaled(std::chrono::milliseconds(20)).count(), c.bound) << (c.value ? c.value : "unset");
    }
    testing::ScopedEnvironment scale("QEL_TEST_TIME_SCALE", "5");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(testing::WaitUntil([] { return false; }, std::chrono::milliseconds(20)));
    // 20 ms times 5. Only the lower limit is checked, because a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(BlockedThreads, CountsEachBlockedWaiterOnce)
{
    // Manual-reset events: a single SetEvent(a) has to release both threads. An auto-reset event
    // would let one through and the other join would hang.
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(testing::BlockedThreads(a), 0u);
    EXPECT_EQ(testing::BlockedThreads(static_cast<HANDLE>(nullptr)), 0u);
    std::thread one([&] { WaitForSingleObject(a, INFINITE); });
    std::thread two([&] {
        HANDLE h[3] = {a, b, a}; // a named twice: still one thread
        // Has to be a wait-any: WaitCore refuses a wait-all that names an object twice.
        WaitForMultipleObjects(3, h, FALSE, INFINITE);
    });
    // The threads block at a time of their own choosing, so the exact counts below mean something
    // only after this.
    ASSERT_TRUE(testing::WaitUntilBlocked(a, 2));
    EXPECT_EQ(testing::BlockedThreads(a), 2u);
    EXPECT_EQ(testing::BlockedThreads(b), 1u);
    EXPECT_FALSE(testing::WaitUntilBlocked(a, 3, std::chrono::milliseconds(10)));
    SetEvent(a);
    one.join();
    two.join();
    EXPECT_EQ(testing::BlockedThreads(a), 0u);
    // b was never signalled; its count drops because a wait that ends is taken off every object it
    // named.
    EXPECT_EQ(testing::BlockedThreads(b), 0u);
    CloseHandle(a);
    CloseHandle(b);
}

// A port from bind(0) can go to another process's listener on port 0 before the test's
// own listener binds it; the picked ports stay out of that range.
TEST(FreeLoopbackPort, IsBelowTheEphemeralRangeAndCanBeBound)
{
    // Stays 0 when the file cannot be read, which leads to the skip below.
    unsigned low = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    // Ports are expected from 20000 up to this start, so 21000 or less would leave at most 1000 to
    // pick from.
    if (low <= 21000) {
        GTEST_SKIP() << "ephemeral range starts at " << low;
    }
    for (int i = 0; i < 20; ++i) {
        const uint16_t port = testing::FreeLoopbackPort();
        ASSERT_GE(port, 20000);
        ASSERT_LT(port, low);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // SO_REUSEADDR is not set, so the bind fails if another socket already holds the port.
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
        ::close(s);
    }
}

TEST(StderrCapture, TakesStdioStreamsAndRawWritesInOrder)
{
    testing::StderrCapture capture;
    // stderr is unbuffered and cerr flushes after each output, so these reach the descriptor in
    // call order, along with the raw write that bypasses both.
    std::fprintf(stderr, "one ");
    std::cerr << "two ";
    ASSERT_EQ(write(STDERR_FILENO, "three", 5), 5);
    EXPECT_EQ(capture.Text(), "one two three");
    std::cerr << "\n";
    // Text() gives everything since the capture began, not just what is new since the last call.
    EXPECT_EQ(capture.Text(), "one two three\n");
}

TEST(StderrCapture, NestsAndGivesBackTheOuterCapture)
{
    testing::StderrCapture outer;
    std::cerr << "a";
    {
        testing::StderrCapture inner;
        std::cerr << "b";
        // The inner capture takes the output for itself; "b" does not show up in the outer text
        // below.
        EXPECT_EQ(inner.Text(), "b");
    }
    std::cerr << "c";
    EXPECT_EQ(outer.Text(), "ac");
}

TEST(StderrCapture, TakesWritesOfOtherThreads)
{
    testing::StderrCapture capture;
    std::thread([] { std::fputs("from a thread", stderr); }).join();
    EXPECT_EQ(capture.Text(), "from a thread");
}

TEST(StdoutCapture, TakesStdioStreamsAndRawWritesAndLeavesStandardErrorAlone)
{
    // The test's own failure reports go to standard output: compare after the capture.
    testing::StderrCapture errors;
    std::string text;
    ssize_t written = 0;
    {
        testing::StdoutCapture output;
        // Standard output is buffered: the raw write comes first to keep the order.
        written = write(STDOUT_FILENO, "one ", 4);
        // printf, cout and the thread's fputs share stdout's buffer while the streams are
        // synchronised with stdio, so their order holds. Nothing is flushed here, yet Text() must
        // include them.
        std::printf("two ");
        std::cout << "three";
        std::thread([] { std::fputs(" four", stdout); }).join();
        std::cerr << "error";
        text = output.Text();
    }
    EXPECT_EQ(written, 4);
    EXPECT_EQ(text, "one two three four");
    EXPECT_EQ(errors.Text(), "error");
}

TEST(Main, InitialisesComOnTheMainThread)
{
    EXPECT_EQ(ComPlatform::ApartmentCount(), 1u);
    // A count the thread is not expected to report, so the 0 below shows that it ran and that the
    // count is kept per thread.
    unsigned other = 99;
    std::thread([&] { other = ComPlatform::ApartmentCount(); }).join();
    EXPECT_EQ(other, 0u);
}

// ---- sanitizer reports of the processes a test starts ----

#if defined(QEL_TEST_ASAN) || defined(QEL_TEST_TSAN)

// Faults made in a death-test child, which the child's sanitizer reports; opaque to the
// compiler, so they are really made.
volatile int g_shared = 0;

// Runs the fault in a death-test child. The "threadsafe" style executes the binary afresh instead
// of carrying on in a fork. The predicate takes any exit status and the empty pattern any output,
// so the death test itself passes even if the fault kills the child.
void InAChild(void (*fault)())
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // However the child ends: only the report it leaves may fail the test.
    EXPECT_EXIT(
        {
            fault();
            std::_Exit(0);
        },
        [](int) { return true; }, "");
}

#if defined(QEL_TEST_ASAN)
// The largest 32-bit int, so adding 1 overflows.
volatile int g_large = 0x7FFFFFFF;

// The DISABLED_ prefix keeps these tests out of an ordinary run. SanitizerReports starts them by
// name, so suite and test names must agree with its filter and with the ReportCase entries.
TEST(DISABLED_SanitizerReportsChild, UsesFreedMemory)
{
    InAChild([] {
        int* freed = new int(1);
        delete freed;
        volatile int* stale = freed;
        g_shared = *stale;
    });
}

TEST(DISABLED_SanitizerReportsChild, Overflows)
{
    InAChild([] { g_shared = g_large + 1; });
}
#else
TEST(DISABLED_SanitizerReportsChild, Races)
{
    InAChild([] {
        std::thread other([] { g_shared = 1; });
        g_shared = 2;
        other.join();
    });
}
#endif

// child is the test name that follows the dot in the filter; report is text that must appear in
// that run's output.
struct ReportCase
{
    const char* child;
    const char* report;
};

class SanitizerReports : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(SanitizerReports, AReportOfAChildFailsItsTest)
{
    // Three processes take part: this one, the rerun of the same binary, and the death-test child
    // in which the fault happens.
    testing::LineProcess run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                              std::string("--gtest_filter=DISABLED_SanitizerReportsChild.") + GetParam().child},
                             testing::kDefaultWaitBound * 3, true);
    ASSERT_TRUE(run.Started());
    // gtest exits with 1 when a test fails. InAChild accepts however the child ends, so the
    // failure has to come from the report.
    EXPECT_EQ(run.WaitForExit(), 1);
    const std::string text = run.Text();
    EXPECT_NE(text.find("wrote a sanitizer report"), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().report), std::string::npos) << text;
}

#if defined(QEL_TEST_ASAN)
INSTANTIATE_TEST_SUITE_P(Kinds, SanitizerReports,
                         ::testing::Values(ReportCase{"UsesFreedMemory", "AddressSanitizer: heap-use-after-free"},
                                           ReportCase{"Overflows", "runtime error: signed integer overflow"}));
#else
INSTANTIATE_TEST_SUITE_P(Kinds, SanitizerReports, ::testing::Values(ReportCase{"Races", "ThreadSanitizer: data race"}));
#endif

#endif

} // namespace
