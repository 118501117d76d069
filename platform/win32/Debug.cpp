#include "win32/debug.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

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
    // One write, so lines of several threads do not mix; each message is a line of its
    // own, as a debugger lists them, and runs into no later output.
    std::string text(lpOutputString);
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    const size_t length = text.size();
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(2, text.data() + done, length - done);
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
