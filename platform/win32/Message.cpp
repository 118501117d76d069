/*
 * Gives each thread a message queue and keeps a process-wide table of message windows. A post
 * finds the target queue through g_queues, for a window by way of its owner thread, and appends to
 * it; the owner takes messages out with GetMessageA or PeekMessageA, and DispatchMessageA passes
 * them to the window's procedure. g_lock guards the two tables and each Queue has its own lock;
 * the two are not held together here. The event ready mirrors whether a queue has something
 * waiting, so that MsgWaitForMultipleObjects can wait on it beside other handles.
 */
#include "win32/message.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/handle.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace
{

struct Queue
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<MSG> messages;
    bool quitPending = false;
    int quitCode = 0;
    // Set while a message or the quit waits, for the waits over kernel objects.
    HANDLE ready = nullptr;
};

struct Window
{
    DWORD owner;
    WNDPROC procedure;
    void* context;
};

std::mutex g_lock;
// Shared ownership, because a poster may still be using a queue it got from QueueOf when the owner
// thread ends and erases the entry.
std::unordered_map<DWORD, std::shared_ptr<Queue>> g_queues;
std::unordered_map<HWND, Window> g_windows;
// Handles are plain numbers used as keys into g_windows: 0x10000, then 0x10010 and so on. Starting
// above zero keeps them distinct from the null handle.
uintptr_t g_nextWindow = 0x10000;

// The calling thread's queue, made on first use and dropped when the thread ends.
class OwnQueue
{
public:
    std::shared_ptr<Queue> Get()
    {
        if (!queue_) {
            queue_ = std::make_shared<Queue>();
            // Manual-reset, so a wait does not consume the signal; it stays set until UpdateReady
            // finds the queue empty.
            queue_->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            id_ = GetCurrentThreadId();
            std::lock_guard<std::mutex> guard(g_lock);
            g_queues[id_] = queue_;
        }
        return queue_;
    }
    ~OwnQueue()
    {
        if (queue_) {
            {
                // Once the entry is gone, QueueOf gives null for this thread and posts to it fail.
                std::lock_guard<std::mutex> guard(g_lock);
                g_queues.erase(id_);
            }
            CloseHandle(queue_->ready);
        }
    }

private:
    std::shared_ptr<Queue> queue_;
    DWORD id_ = 0;
};

thread_local OwnQueue t_queue;

std::shared_ptr<Queue> QueueOf(DWORD thread)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_queues.find(thread);
    return it == g_queues.end() ? nullptr : it->second;
}

// Under the queue's lock.
void UpdateReady(Queue& queue)
{
    // Must run after each change to messages or quitPending, under the same lock, or ready would
    // no longer match the queue.
    if (queue.messages.empty() && !queue.quitPending) {
        ResetEvent(queue.ready);
    } else {
        SetEvent(queue.ready);
    }
}

void Post(Queue& queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.messages.push_back(MSG{window, message, wParam, lParam, GetTickCount(), POINT{0, 0}});
        UpdateReady(queue);
    }
    queue.changed.notify_all();
}

bool Matches(const MSG& message, HWND window, UINT low, UINT high)
{
    if (window != nullptr && message.hwnd != window) {
        return false;
    }
    // A range of 0 to 0 means no filter, as in the Win32 calls; otherwise both ends are included.
    return (low == 0 && high == 0) || (message.message >= low && message.message <= high);
}

// Under the queue's lock: the first matching message, the pending quit when nothing
// else waits.
bool Take(Queue& queue, MSG* out, HWND window, UINT low, UINT high, bool remove)
{
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (Matches(*it, window, low, high)) {
            *out = *it;
            if (remove) {
                queue.messages.erase(it);
                UpdateReady(queue);
            }
            return true;
        }
    }
    // The quit waits until the queue is wholly empty, so a message that the filter skips still
    // holds it back. The window and range filters do not apply to the quit itself.
    if (queue.quitPending && queue.messages.empty()) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, GetTickCount(), POINT{0, 0}};
        if (remove) {
            queue.quitPending = false;
            UpdateReady(queue);
        }
        return true;
    }
    return false;
}

} // namespace

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    const auto queue = QueueOf(idThread);
    if (!queue) {
        // A thread has no queue until it first calls one of the functions here that use t_queue,
        // so posting to it before that fails.
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    Post(*queue, nullptr, Msg, wParam, lParam);
    return TRUE;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr) {
        Post(*t_queue.Get(), nullptr, Msg, wParam, lParam);
        return TRUE;
    }
    DWORD owner = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto it = g_windows.find(hWnd);
        if (it == g_windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = it->second.owner;
    }
    const auto queue = QueueOf(owner);
    // The owner thread may have ended while its window is still listed; the post then fails as for
    // an unknown window.
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Post(*queue, hWnd, Msg, wParam, lParam);
    return TRUE;
}

void PostQuitMessage(int nExitCode)
{
    const auto queue = t_queue.Get();
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        // Kept as a flag and not queued, so messages posted earlier or later are delivered first.
        // A second call before delivery only replaces the exit code.
        queue->quitPending = true;
        queue->quitCode = nExitCode;
        UpdateReady(*queue);
    }
    queue->changed.notify_all();
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const auto queue = t_queue.Get();
    std::unique_lock<std::mutex> guard(queue->lock);
    // The predicate does the work: Take fills lpMsg and removes the message, so nothing is left to
    // fetch after the wait. Messages that do not match stay queued and the thread goes on waiting.
    queue->changed.wait(guard, [&] { return Take(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true); });
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    // Comes before the null check, so even a call without a buffer creates the queue and makes the
    // thread reachable for posts.
    const auto queue = t_queue.Get();
    if (lpMsg == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    return Take(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* lpMsg)
{
    (void)lpMsg;
    return FALSE;
}

LRESULT DispatchMessageA(const MSG* lpMsg)
{
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) {
        return 0;
    }
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto it = g_windows.find(lpMsg->hwnd);
        if (it == g_windows.end()) {
            return 0;
        }
        // Copied out so that the call below runs without g_lock; the procedure may itself post,
        // create or destroy windows, which all take that lock.
        procedure = it->second.procedure;
    }
    return procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask)
{
    (void)dwWakeMask;
    // One place is kept for ready, so a caller may pass at most MAXIMUM_WAIT_OBJECTS - 1 handles.
    // Waiting for all of them is refused.
    if (fWaitAll || nCount >= MAXIMUM_WAIT_OBJECTS || (nCount > 0 && pHandles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<HANDLE> handles(pHandles, pHandles + nCount);
    // Placed last, so the caller's handles keep their indexes and a result of WAIT_OBJECT_0 +
    // nCount means that a message or the quit is waiting.
    handles.push_back(t_queue.Get()->ready);
    return WaitForMultipleObjects(nCount + 1, handles.data(), FALSE, dwMilliseconds);
}

BOOL DestroyWindow(HWND hWnd)
{
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto it = g_windows.find(hWnd);
        if (it == g_windows.end() || it->second.owner != GetCurrentThreadId()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        procedure = it->second.procedure;
    }
    // Called while the window is still listed, so MessageWindowContext works during WM_DESTROY,
    // and without g_lock, which that function takes. Messages still queued for the window are
    // dropped later by DispatchMessageA, which no longer finds it.
    procedure(hWnd, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(g_lock);
    g_windows.erase(hWnd);
    return TRUE;
}

namespace Win32Platform
{

HWND CreateMessageWindow(WNDPROC procedure, void* context)
{
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Posts to the window need its owner's queue to exist. This must come before the lock, since
    // Get takes g_lock itself and the mutex is not recursive.
    t_queue.Get();
    std::lock_guard<std::mutex> guard(g_lock);
    const auto window = reinterpret_cast<HWND>(g_nextWindow);
    g_nextWindow += 0x10;
    g_windows.emplace(window, Window{GetCurrentThreadId(), procedure, context});
    return window;
}

void* MessageWindowContext(HWND window)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_windows.find(window);
    return it == g_windows.end() ? nullptr : it->second.context;
}

} // namespace Win32Platform
