#include "win32/debug.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace
{

std::atomic<Win32Platform::DebugOutputSink> theSink{nullptr};

} // namespace

void OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString == nullptr) {
        return;
    }
    if (Win32Platform::DebugOutputSink sink = theSink.load()) {
        sink(lpOutputString);
        return;
    }
    // One write, so lines of several threads do not mix.
    const size_t length = std::strlen(lpOutputString);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(2, lpOutputString + done, length - done);
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

namespace Win32Platform
{

DebugOutputSink InstallDebugOutputSink(DebugOutputSink sink)
{
    return theSink.exchange(sink);
}

} // namespace Win32Platform
