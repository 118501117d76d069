/*
 * Runs messages through a thread's queue and a message window's procedure, and checks their order,
 * the quit, waits and failed posts. Tests that take messages themselves call OwnQueue first,
 * because posting needs a queue on the receiving thread. A message posted to a window lands in its
 * owner's queue and reaches Record when the owner dispatches it. Record then logs the call in the
 * Seen that was given as the window's context.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/ManualClock.h"
#include "testing/Wait.h"

namespace
{

// Makes the calling thread's queue and answers its id.
DWORD OwnQueue()
{
    MSG message;
    // A peek makes the queue, and PM_NOREMOVE leaves whatever is waiting in it.
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    return GetCurrentThreadId();
}

TEST(MessageQueue, ThreadMessagesArriveInOrderAndAPostedQuitEndsTheLoop)
{
    const DWORD self = OwnQueue();
    std::thread poster([self] {
        EXPECT_TRUE(PostThreadMessageA(self, WM_USER, 1, 10));
        EXPECT_TRUE(PostThreadMessageA(self, WM_USER + 1, 2, 20));
        EXPECT_TRUE(PostThreadMessageA(self, WM_QUIT, 3, 0));
    });
    std::vector<std::pair<UINT, WPARAM>> seen;
    MSG message;
    // GetMessageA answers zero for WM_QUIT but still fills in message, so the loop ends without
    // recording the quit, and its wParam 3 can be read below.
    while (GetMessageA(&message, nullptr, 0, 0)) {
        seen.emplace_back(message.message, message.wParam);
    }
    poster.join();
    EXPECT_EQ(seen, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER, 1}, {WM_USER + 1, 2}}));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 3u);
}

TEST(MessageQueue, PostQuitMessageWaitsForTheOtherMessages)
{
    OwnQueue();
    // The quit is asked for first, yet comes out only when nothing else is queued: 7 first, then
    // 4.
    PostQuitMessage(4);
    PostMessageA(nullptr, WM_USER, 7, 0);
    MSG message;
    ASSERT_TRUE(GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_FALSE(GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(message.wParam, 4u);
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) << "the quit is taken once";
}

TEST(MessageQueue, AThreadWithoutAQueueCannotBePostedTo)
{
    DWORD id = 0;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread idle([&] {
        id = GetCurrentThreadId();
        WaitForSingleObject(go, INFINITE);
    });
    // Once the thread blocks on go it has written id, and it has called no message function that
    // would give it a queue.
    ASSERT_TRUE(testing::WaitUntilBlocked(go));
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    SetEvent(go);
    idle.join();
    CloseHandle(go);
}

TEST(MessageQueue, MsgWaitAnswersAnObjectAMessageOrTheTimeOut)
{
    testing::ManualClock clock;
    OwnQueue();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE queueless = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    std::thread waiter([&] { result = MsgWaitForMultipleObjects(1, &queueless, FALSE, 2000, QS_ALLINPUT); });
    ASSERT_TRUE(testing::WaitUntilBlocked(queueless));
    // The wait must have begun before the clock moves; 1999 and 1 then add up to its 2000 ms
    // limit.
    clock.Advance(1999);
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);

    PostMessageA(nullptr, WM_USER, 0, 0);
    // With one handle, index 0 is the event and index 1 stands for a queued message.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0) << "the lowest index wins";
    MSG message;
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    ResetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT) << "the queue is empty again";
    CloseHandle(event);
    CloseHandle(queueless);
}

struct Seen
{
    std::vector<std::string> calls;
};

LRESULT Record(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    auto* seen = static_cast<Seen*>(Win32Platform::MessageWindowContext(window));
    seen->calls.push_back(std::to_string(message) + ":" + std::to_string(wParam));
    // The message number comes back through DispatchMessageA, which shows that this procedure ran.
    return static_cast<LRESULT>(message);
}

TEST(MessageWindow, PostedMessagesReachTheOwnersQueueAndItsProcedure)
{
    OwnQueue();
    Seen seen;
    HWND window = Win32Platform::CreateMessageWindow(Record, &seen);
    ASSERT_NE(window, nullptr);
    std::thread poster([window] {
        EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 1, 0));
        EXPECT_TRUE(PostMessageA(window, WM_COMMAND, 500, 0));
    });
    poster.join();
    PostMessageA(nullptr, WM_USER, 9, 0);
    MSG message;
    ASSERT_TRUE(GetMessageA(&message, window, WM_COMMAND, WM_COMMAND)) << "the filter skips the earlier ones";
    EXPECT_EQ(DispatchMessageA(&message), static_cast<LRESULT>(WM_COMMAND));
    ASSERT_TRUE(GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(message.hwnd, window);
    DispatchMessageA(&message);
    ASSERT_TRUE(GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(DispatchMessageA(&message), 0) << "a thread message has no procedure";
    EXPECT_TRUE(DestroyWindow(window));
    // 273 (WM_COMMAND) was picked by the filter ahead of 16 (WM_CLOSE); 2 is the WM_DESTROY that
    // DestroyWindow delivers without a dispatch.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"273:500", "16:1", "2:0"}));
    EXPECT_FALSE(PostMessageA(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

} // namespace
