/*
 * Stores event-log events through a sink that may run on other threads, so the list is accessed
 * under a lock.
 */
#include "testing/EventLogCapture.h"

namespace testing
{

EventLogCapture::EventLogCapture()
{
    previous_ = Win32Platform::SetEventLogSink([this](const Win32Platform::EventLogEvent& event) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
    });
}

EventLogCapture::~EventLogCapture()
{
    // The sink holds this object's address, so it must be replaced before the members are
    // destroyed.
    Win32Platform::SetEventLogSink(std::move(previous_));
}

std::vector<Win32Platform::EventLogEvent> EventLogCapture::Events() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

void EventLogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
}

bool EventLogCapture::WaitForEvents(size_t count, std::chrono::milliseconds bound) const
{
    return WaitUntil(
        [this, count] {
            // The lock is taken per check, leaving the sink free to add events between checks.
            std::lock_guard<std::mutex> guard(lock_);
            return events_.size() >= count;
        },
        bound);
}

} // namespace testing
