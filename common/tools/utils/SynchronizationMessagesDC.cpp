/*
 * Wraps Win32 events: one class owns a single event, the other waits on its own stop event and a
 * caller's work event.
 */
#include "tools/utils/SynchronizationMessagesDC.h"

#include "tools/utils/QOXmsg.h"

EventDC::EventDC(bool manualReset, bool initialState)
{
    HANDLE event = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    if (event == nullptr) {
        throw Win32::Exception();
    }
    handles_[0] = event;
}

EventDC::~EventDC()
{
    CloseHandle(handles_[0]);
}

BOOL EventDC::Set()
{
    return SetEvent(handles_[0]);
}

BOOL EventDC::Reset()
{
    return ResetEvent(handles_[0]);
}

QDTEvents::QDTEvents(HANDLE workEvent) : stop_(std::make_unique<EventDC>(false, false))
{
    // With both signalled the wait reports index 0, so stop beats work.
    handles_[0] = stop_->Handle();
    handles_[1] = workEvent;
}

QDTEvents::~QDTEvents() = default;

bool QDTEvents::Wait(DWORD timeout)
{
    // Auto-reset clears the event as it ends a wait; this record keeps the stop.
    if (StopSeen()) {
        return false;
    }
    return SynchronizationMessagesDC<2>::Wait(timeout);
}
