// Structured-exception codes and the per-thread translator that synchronous fault
// signals are reported through.
#pragma once

#include "win32/types.h"

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008D;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026;
constexpr DWORD EXCEPTION_GUARD_PAGE = 0x80000001;
constexpr DWORD EXCEPTION_INVALID_HANDLE = 0xC0000008;

struct EXCEPTION_RECORD
{
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[15];
};

struct EXCEPTION_POINTERS
{
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ContextRecord;
};

// Called on the faulting thread from the signal handler: must be async-signal-safe.
// When it returns, the fault takes its course (the action that was in place before the
// platform's handler: a sanitizer's report, a core dump). ContextRecord is the
// ucontext_t of the fault.
using _se_translator_function = void (*)(unsigned int code, EXCEPTION_POINTERS* info);
// Sets the calling thread's translator, returns the previous one. Setting one puts the
// platform's fault handler in place for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP, in
// front of the actions they have then.
_se_translator_function _set_se_translator(_se_translator_function translator);

// A breakpoint trap (SIGTRAP): EXCEPTION_BREAKPOINT to the thread's translator.
void DebugBreak();

namespace Win32Platform
{

// The structured-exception code of a fault signal and its si_code; 0 for any other signal.
DWORD FaultCodeFor(int signo, int siCode);

} // namespace Win32Platform
