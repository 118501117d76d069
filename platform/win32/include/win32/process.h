// The process's own command line, directory and start-up record, and child processes:
// CreateProcessA splits the command line by Windows' rules and starts the program
// directly (never through a shell). Process and thread handles are waitable and
// signal when the child ends; every child is reaped.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

struct STARTUPINFOA
{
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The words of the process's own command line, joined by blanks and quoted where a
// word needs it, so that splitting it gives the words back.
LPSTR GetCommandLineA();
// The narrow counterpart of CommandLineToArgvW: the line split as the C runtime splits
// it (SplitCommandLine), in one block of *pNumArgs pointers, a null pointer and the
// words, freed with LocalFree. A null or blank line gives no words.
LPSTR* CommandLineToArgvA(LPCSTR lpCmdLine, int* pNumArgs);
// The characters stored without the NUL; too small a buffer gives the size needed
// with the NUL; a directory that cannot be read gives 0 and its error.
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
// The record of a process started without one: its size and zeros.
void GetStartupInfoA(LPSTARTUPINFOA lpStartupInfo);

// Runs lpApplicationName (when given, as a path) or the first word of the command line
// (searched in PATH when it holds no "/") with the words as its arguments.
// lpEnvironment: "name=value" strings ended by an empty one (null: this process's);
// lpCurrentDirectory null: this process's. Without bInheritHandles the child gets
// only the standard input, output and error. Creation flags and the start-up record
// are accepted and not used. A program that is missing gives FALSE with
// ERROR_FILE_NOT_FOUND, one that may not be run ERROR_ACCESS_DENIED.
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the child runs; then its exit status, or 128 + the signal that
// ended it.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// The CPUs the process may run on (the low 32 of them); the system mask is every CPU
// of the machine, up to 32.
BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask, PDWORD_PTR lpSystemAffinityMask);

namespace Win32Platform
{

// The process's own words (/proc/self/cmdline), the program name first. The vector
// ends with a null pointer and lives as long as the process.
int ArgumentCount();
char** ArgumentVector();

// A command line split as the C runtime on Windows splits it: words end at blanks and
// tabs outside quotes; 2n backslashes before a quote give n and the quote opens or
// closes quoting, 2n + 1 give n and a literal quote; other backslashes are literal;
// "" inside quotes is a literal quote.
std::vector<std::string> SplitCommandLine(const char* commandLine);
// The word quoted so that SplitCommandLine gives it back.
std::string QuoteArgument(const std::string& word);

// Tests: the process mask GetProcessAffinityMask gives from now on; 0 gives the real one again.
void SetProcessAffinityMaskForTesting(DWORD_PTR mask);

} // namespace Win32Platform
