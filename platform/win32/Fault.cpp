// Fault signals reported as structured-exception codes through a per-thread translator.
//
// One handler serves SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP. It reports the fault to
// the faulting thread's translator, puts back the action that was there before it and
// lets the fault happen again under that action: the previous handler (a sanitizer's,
// say) or the default (a core dump) then sees the original fault.
#include "win32/fault.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <iterator>
#include <mutex>

namespace
{

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kSlots = static_cast<int>(std::size(kSignals));

// Constant-initialised, so reading it in the handler is a plain TLS load.
thread_local _se_translator_function t_translator = nullptr;

struct sigaction g_previous[kSlots];

std::mutex& InstallLock()
{
    static std::mutex lock;
    return lock;
}

int SlotOf(int signo)
{
    for (int i = 0; i < kSlots; ++i) {
        if (kSignals[i] == signo) {
            return i;
        }
    }
    return -1;
}

void* InstructionAddress(void* context)
{
    if (context == nullptr) {
        return nullptr;
    }
    [[maybe_unused]] const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
    return nullptr;
#endif
}

// 0 read, 1 write, as an access violation's first parameter; read when not known.
ULONG_PTR AccessKind(void* context)
{
#if defined(__x86_64__)
    if (context != nullptr) {
        const ucontext_t* uc = static_cast<const ucontext_t*>(context);
        return (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0 ? 1 : 0;
    }
#endif
    (void)context;
    return 0;
}

void OnFault(int signo, siginfo_t* info, void* context)
{
    const int slot = SlotOf(signo);
    _se_translator_function translator = t_translator;
    if (translator != nullptr) {
        const DWORD code = Win32Platform::FaultCodeFor(signo, info != nullptr ? info->si_code : 0);
        EXCEPTION_RECORD record{};
        record.ExceptionCode = code;
        record.ExceptionAddress = InstructionAddress(context);
        if (code == EXCEPTION_ACCESS_VIOLATION && info != nullptr) {
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = AccessKind(context);
            record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
        }
        EXCEPTION_POINTERS pointers{&record, context};
        translator(code, &pointers);
    }
    if (slot >= 0) {
        sigaction(signo, &g_previous[slot], nullptr);
    }
    // A fault repeats when the instruction runs again on return. A trap resumes after
    // the trapping instruction and a sent signal does not repeat, so those are sent
    // again; the signal is blocked here and arrives under the restored action.
    const bool repeats = info != nullptr && info->si_code > 0 && signo != SIGTRAP;
    if (!repeats) {
        pthread_kill(pthread_self(), signo);
    }
}

// Puts the handler in front of whatever action each signal has now, unless it is there
// already (installed before, and not replaced since).
void InstallHandler()
{
    std::lock_guard<std::mutex> guard(InstallLock());
    for (int i = 0; i < kSlots; ++i) {
        struct sigaction current
        {
        };
        if (sigaction(kSignals[i], nullptr, &current) != 0) {
            continue;
        }
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFault) {
            continue;
        }
        struct sigaction action
        {
        };
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        g_previous[i] = current;
        sigaction(kSignals[i], &action, nullptr);
    }
}

} // namespace

_se_translator_function _set_se_translator(_se_translator_function translator)
{
    if (translator != nullptr) {
        InstallHandler();
    }
    _se_translator_function previous = t_translator;
    t_translator = translator;
    return previous;
}

void DebugBreak()
{
    raise(SIGTRAP);
}

namespace Win32Platform
{

DWORD FaultCodeFor(int signo, int siCode)
{
    switch (signo) {
    case SIGSEGV:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return siCode == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
        switch (siCode) {
        case FPE_INTDIV:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
            return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
            return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
            return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB:
            return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        case FPE_FLTINV:
        default:
            return EXCEPTION_FLT_INVALID_OPERATION;
        }
    case SIGILL:
        return siCode == ILL_PRVOPC || siCode == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                            : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGTRAP:
        return EXCEPTION_BREAKPOINT;
    default:
        return 0;
    }
}

} // namespace Win32Platform
