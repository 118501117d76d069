/*
 * Holds the installed source in an atomic, which a lookup reads once before testing and calling
 * it, without a lock.
 */
#include "PollingControl.h"

#include <atomic>

namespace
{

std::atomic<PollingControlSource> g_source{nullptr};

} // namespace

void SetPollingControlSource(PollingControlSource source)
{
    g_source = source;
}

IRefPtr<IPollingControl> CurrentPollingControl()
{
    const PollingControlSource source = g_source;
    return source != nullptr ? source() : IRefPtr<IPollingControl>();
}
