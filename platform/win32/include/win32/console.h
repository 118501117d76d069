// Consoles. The terminal is the process's console: AllocConsole gives it once, and its
// title is kept. Console control events are the stop signals: SIGINT is CTRL_C_EVENT,
// SIGTERM CTRL_CLOSE_EVENT, SIGHUP CTRL_LOGOFF_EVENT. They reach the handlers, the
// last added first, on a thread of their own until one answers TRUE; a Ctrl+C or close
// that no handler takes ends the process by its signal, a logoff nobody takes is
// ignored.
#pragma once

#include "win32/types.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD dwCtrlType);

// A null routine with bAdd TRUE ignores Ctrl+C; FALSE takes it again.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL bAdd);
// FALSE with ERROR_ACCESS_DENIED while the process has its console.
BOOL AllocConsole();
BOOL FreeConsole();
BOOL SetConsoleTitleA(LPCSTR lpConsoleTitle);
// The characters stored without the NUL (cut to the buffer); 0 without a title.
DWORD GetConsoleTitleA(LPSTR lpConsoleTitle, DWORD nSize);
