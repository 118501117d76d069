// Captures the events reported to the event log (instead of syslog) while the object
// lives.
#pragma once

#include <windows.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "testing/Wait.h"
#include "win32/eventlogsink.h"

namespace testing
{

class EventLogCapture
{
public:
    EventLogCapture();
    ~EventLogCapture();
    EventLogCapture(const EventLogCapture&) = delete;
    EventLogCapture& operator=(const EventLogCapture&) = delete;

    // The events reported since the capture began, oldest first.
    std::vector<Win32Platform::EventLogEvent> Events() const;
    void Clear();
    // Waits (bounded, real time) until at least count events have come.
    bool WaitForEvents(size_t count, std::chrono::milliseconds bound = kDefaultWaitBound) const;

private:
    mutable std::mutex lock_;
    std::vector<Win32Platform::EventLogEvent> events_;
    Win32Platform::EventLogSink previous_;
};

} // namespace testing
