/*
 * Collects debug output in one locked list by swapping in a sink function, and restores the former
 * sink at the end.
 */
#include "testing/DebugOutputCapture.h"

#include <mutex>

namespace testing
{

namespace
{

std::mutex captureLock;
std::vector<std::string> captured;

void Capture(const char* text)
{
    std::lock_guard<std::mutex> held(captureLock);
    captured.emplace_back(text);
}

} // namespace

DebugOutputCapture::DebugOutputCapture()
{
    {
        std::lock_guard<std::mutex> held(captureLock);
        // The list outlives each capture, so old lines are dropped before the sink is installed.
        captured.clear();
    }
    previous_ = Win32Platform::InstallDebugOutputSink(&Capture);
}

DebugOutputCapture::~DebugOutputCapture()
{
    Win32Platform::InstallDebugOutputSink(previous_);
}

std::vector<std::string> DebugOutputCapture::Lines() const
{
    std::lock_guard<std::mutex> held(captureLock);
    return captured;
}

} // namespace testing
