// Thread message queues and message windows. A thread has a queue from its first call
// of PeekMessageA, GetMessageA or MsgWaitForMultipleObjects until it ends; posting to
// a thread without one fails with ERROR_INVALID_THREAD_ID. A message window belongs to
// the thread that made it: what is posted to it goes to that thread's queue, and
// DispatchMessageA calls its procedure. Messages left when a thread ends are dropped.
#pragma once

#include "win32/types.h"

using HWND = void*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT
{
    LONG x;
    LONG y;
};

struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

using WNDPROC = LRESULT (*)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_ALLINPUT = 0x04FF;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// A null window posts to the calling thread's queue.
BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT with the code, taken only after every other message of the queue.
void PostQuitMessage(int nExitCode);
// Waits for a message of the window (null: any) in the range (0, 0: any); 0 for
// WM_QUIT, else nonzero.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// There are no key messages to translate: always FALSE.
BOOL TranslateMessage(const MSG* lpMsg);
// The window procedure's answer; 0 for a thread message or a window that is gone.
LRESULT DispatchMessageA(const MSG* lpMsg);
// WaitForMultipleObjects (any one, never all) over the handles and the calling thread's
// queue: WAIT_OBJECT_0 + nCount while a message waits in it.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);
// Only the owner thread destroys a window; its procedure gets WM_DESTROY first.
BOOL DestroyWindow(HWND hWnd);

namespace Win32Platform
{

// A window without a screen for the calling thread; context is the procedure's own.
HWND CreateMessageWindow(WNDPROC procedure, void* context);
void* MessageWindowContext(HWND window);

} // namespace Win32Platform
