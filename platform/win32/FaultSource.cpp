/*
 * Holds one replaceable process-wide callback that TakeFault asks whether a named function should
 * fail and with which code; without one, nothing fails.
 */
#include "win32/faultsource.h"

#include <atomic>

namespace Win32Platform
{

namespace
{

std::atomic<FaultSource> g_source{nullptr};

} // namespace

void SetFaultSource(FaultSource source)
{
    g_source.store(source, std::memory_order_release);
}

bool TakeFault(const char* function, DWORD& code)
{
    const FaultSource source = g_source.load(std::memory_order_acquire);
    return source != nullptr && source(function, code);
}

} // namespace Win32Platform
