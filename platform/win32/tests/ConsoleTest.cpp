/*
 * Tests that stop signals raised in the process reach the console control handlers as events, and
 * that the process can hold one console at a time. The handlers First and Second append to
 * g_events under g_lock, and the test polls Seen() until the expected count is there before it
 * raises more signals or compares the list.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <vector>

#include "testing/Wait.h"

namespace
{

std::mutex g_lock;
std::vector<std::pair<char, DWORD>> g_events;

// Hands the answer back unchanged: TRUE ends the event here, FALSE passes it to the handler added
// before.
BOOL Record(char who, DWORD event, BOOL answer)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.emplace_back(who, event);
    return answer;
}

// The first takes everything; the second passes Ctrl+C on.
BOOL First(DWORD event)
{
    return Record('a', event, TRUE);
}

BOOL Second(DWORD event)
{
    return Record('b', event, event != CTRL_C_EVENT);
}

size_t Seen()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_events.size();
}

TEST(ConsoleControl, StopSignalsReachTheHandlersLastAddedFirst)
{
    g_events.clear();
    struct sigaction before
    {
    };
    ::sigaction(SIGINT, nullptr, &before);
    ASSERT_TRUE(SetConsoleCtrlHandler(First, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(Second, TRUE));
    ::raise(SIGINT);
    // One Ctrl+C makes two records, since Second declines it and First takes it. Waiting here
    // keeps them ahead of the later signals in the list.
    ASSERT_TRUE(testing::WaitUntil([] { return Seen() == 2; }));
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    // SIGTERM arrives as the close event and SIGHUP as logoff. Second takes both, which makes four
    // records.
    ASSERT_TRUE(testing::WaitUntil([] { return Seen() == 4; }));
    // A null handler with TRUE makes the process ignore Ctrl+C. The SIGHUP raised after the
    // ignored SIGINT still adds a fifth record, which gives the wait something to end on.
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    ::raise(SIGINT);
    ::raise(SIGHUP);
    ASSERT_TRUE(testing::WaitUntil([] { return Seen() == 5; }));
    EXPECT_EQ(g_events, (std::vector<std::pair<char, DWORD>>{{'b', CTRL_C_EVENT},
                                                             {'a', CTRL_C_EVENT},
                                                             {'b', CTRL_CLOSE_EVENT},
                                                             {'b', CTRL_LOGOFF_EVENT},
                                                             {'b', CTRL_LOGOFF_EVENT}}))
        << "an ignored Ctrl+C reaches nobody";
    EXPECT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    EXPECT_TRUE(SetConsoleCtrlHandler(Second, FALSE));
    // Second was added once, so another removal finds nothing.
    EXPECT_FALSE(SetConsoleCtrlHandler(Second, FALSE));
    EXPECT_TRUE(SetConsoleCtrlHandler(First, FALSE));
    struct sigaction after
    {
    };
    ::sigaction(SIGINT, nullptr, &after);
    // With the last handler gone, SIGINT has the action it had before the first was added.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ConsoleControl, AStopThatNoHandlerTakesEndsTheProcessByItsSignal)
{
    // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(Second, TRUE);
            ::raise(SIGINT);
            // The deliverer ends the process; this only waits for it.
            HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(never, 30000);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST(Console, IsTheTerminalOnceWithItsTitle)
{
    ASSERT_TRUE(AllocConsole());
    EXPECT_FALSE(AllocConsole());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetConsoleTitleA("Record Pump Console - site1"));
    char title[12];
    // Twelve bytes hold eleven characters and the NUL, so the 27-character title is cut after
    // "Record Pump".
    EXPECT_EQ(GetConsoleTitleA(title, sizeof title), 11u);
    EXPECT_STREQ(title, "Record Pump");
    EXPECT_TRUE(FreeConsole());
    EXPECT_TRUE(AllocConsole());
    FreeConsole();
}

} // namespace
