// Processor time of the calling thread and the process's CPU set.
#include "KernelObject.h"

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "win32/process.h"

namespace
{

// Zero means no override; GetProcessAffinityMask then asks the system. Atomic, so it can be set
// while other threads read it.
std::atomic<DWORD_PTR> testMask{0};

void ToFileTime(const timeval& t, LPFILETIME out)
{
    // A FILETIME counts units of 100 ns, so a microsecond is 10 of them: 1.5 s gives 15000000,
    // split into two 32-bit halves.
    const ULONGLONG hundreds = ULONGLONG(t.tv_sec) * 10000000ull + ULONGLONG(t.tv_usec) * 10ull;
    out->dwLowDateTime = DWORD(hundreds & 0xFFFFFFFFu);
    out->dwHighDateTime = DWORD(hundreds >> 32);
}

// Bit n stands for CPU n, and CPUs from 32 up are left out: CPUs 0 and 2 give 5.
DWORD_PTR LowMask(const cpu_set_t& set)
{
    DWORD_PTR mask = 0;
    for (int cpu = 0; cpu < 32; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mask |= DWORD_PTR(1) << cpu;
        }
    }
    return mask;
}

} // namespace

BOOL GetThreadTimes(HANDLE hThread, LPFILETIME lpCreationTime, LPFILETIME lpExitTime, LPFILETIME lpKernelTime,
                    LPFILETIME lpUserTime)
{
    // RUSAGE_THREAD measures the calling thread, so no other handle can be served.
    if (hThread != GetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpCreationTime == nullptr || lpExitTime == nullptr || lpKernelTime == nullptr || lpUserTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    *lpCreationTime = FILETIME{};
    *lpExitTime = FILETIME{};
    ToFileTime(usage.ru_stime, lpKernelTime);
    ToFileTime(usage.ru_utime, lpUserTime);
    return TRUE;
}

BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask, PDWORD_PTR lpSystemAffinityMask)
{
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpProcessAffinityMask == nullptr || lpSystemAffinityMask == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An unknown count is 0 and is taken as one CPU. Four CPUs give 15; from 32 up the mask is a
    // constant, which keeps the shift below 32.
    const unsigned cpus = std::thread::hardware_concurrency();
    *lpSystemAffinityMask = cpus >= 32 ? DWORD_PTR(0xFFFFFFFFu) : (DWORD_PTR(1) << (cpus == 0 ? 1 : cpus)) - 1;
    // The override replaces the process mask alone; the system mask is already set from the real
    // count.
    if (DWORD_PTR forced = testMask.load()) {
        *lpProcessAffinityMask = forced;
        return TRUE;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    *lpProcessAffinityMask = LowMask(set);
    return TRUE;
}

void Win32Platform::SetProcessAffinityMaskForTesting(DWORD_PTR mask)
{
    testMask.store(mask);
}
