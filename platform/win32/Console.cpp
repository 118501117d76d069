/*
 * Maps the console calls onto process state and stop signals: a console is just a flag and a
 * title, and control events come from signals. The first handler, or a request to ignore Ctrl+C,
 * adds a stop-signal receiver; when neither is left it is removed. OnStopSignal turns a signal
 * into an event and offers it to the handlers, newest first, until one accepts it. g_lock guards
 * the shared state but is not held while handlers run.
 */
#include "win32/console.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "StopSignals.h"
#include "win32/error.h"

namespace
{

std::mutex g_lock;
std::vector<PHANDLER_ROUTINE> g_handlers;
bool g_ignoreCtrlC = false;
// Id of the registered receiver; 0 means there is none.
int g_receiver = 0;
bool g_allocated = false;
std::string g_title;

DWORD EventOf(int signal)
{
    switch (signal) {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGTERM:
        return CTRL_CLOSE_EVENT;
    default:
        return CTRL_LOGOFF_EVENT;
    }
}

void OnStopSignal(int signal)
{
    const DWORD event = EventOf(signal);
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (event == CTRL_C_EVENT && g_ignoreCtrlC) {
            return;
        }
        // Works on a copy, so a handler may call SetConsoleCtrlHandler, which takes g_lock,
        // without deadlock.
        handlers.assign(g_handlers.rbegin(), g_handlers.rend());
    }
    for (PHANDLER_ROUTINE handler : handlers) {
        if (handler(event)) {
            return;
        }
    }
    // No handler accepted the event: the default action is restored and the signal raised again.
    // Logoff events are simply dropped.
    if (event != CTRL_LOGOFF_EVENT) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

// Under g_lock: the receiver is there exactly while something wants the events.
int UpdateReceiver()
{
    const bool wanted = !g_handlers.empty() || g_ignoreCtrlC;
    if (wanted && g_receiver == 0) {
        g_receiver = Win32Platform::AddStopSignalReceiver(OnStopSignal);
    } else if (!wanted && g_receiver != 0) {
        // Returned to the caller, who removes the receiver after letting go of g_lock, which
        // OnStopSignal also takes.
        const int id = g_receiver;
        g_receiver = 0;
        return id;
    }
    return 0;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL bAdd)
{
    int removed = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (HandlerRoutine == nullptr) {
            g_ignoreCtrlC = bAdd != FALSE;
        } else if (bAdd) {
            g_handlers.push_back(HandlerRoutine);
        } else {
            const auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), HandlerRoutine);
            if (it == g_handlers.rend()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // Converts the reverse iterator to the same element. Of A, B, A the last A goes,
            // leaving A, B.
            g_handlers.erase(std::next(it).base());
        }
        removed = UpdateReceiver();
    }
    if (removed != 0) {
        Win32Platform::RemoveStopSignalReceiver(removed);
    }
    return TRUE;
}

BOOL AllocConsole()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_allocated) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    g_allocated = true;
    return TRUE;
}

BOOL FreeConsole()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_allocated = false;
    g_title.clear();
    return TRUE;
}

BOOL SetConsoleTitleA(LPCSTR lpConsoleTitle)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_title = lpConsoleTitle != nullptr ? lpConsoleTitle : "";
    return TRUE;
}

DWORD GetConsoleTitleA(LPSTR lpConsoleTitle, DWORD nSize)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (lpConsoleTitle == nullptr || nSize == 0) {
        return 0;
    }
    // Leaves room for the terminator: "hello" with nSize 4 gives "hel" and returns 3.
    const size_t n = std::min<size_t>(g_title.size(), nSize - 1);
    std::memcpy(lpConsoleTitle, g_title.data(), n);
    lpConsoleTitle[n] = '\0';
    return static_cast<DWORD>(n);
}
