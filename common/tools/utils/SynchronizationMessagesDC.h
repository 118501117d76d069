// Sets of event handles that one worker thread waits on together. Other threads only
// signal the events; the waiting thread reads which one ended its last wait.
#pragma once

#include <memory>

#include <windows.h>

template <unsigned N>
class SynchronizationMessagesDC
{
    static_assert(N >= 1 && N <= MAXIMUM_WAIT_OBJECTS);

public:
    SynchronizationMessagesDC() : handles_(std::make_unique<HANDLE[]>(N))
    {
        for (unsigned i = 0; i < N; ++i) {
            handles_[i] = INVALID_HANDLE_VALUE;
        }
    }
    virtual ~SynchronizationMessagesDC() = default;

    SynchronizationMessagesDC(const SynchronizationMessagesDC&) = delete;
    SynchronizationMessagesDC& operator=(const SynchronizationMessagesDC&) = delete;

    // True when one of the handles was signalled within the time-out (INFINITE or -1
    // for none); the record of the last signalled handle is left alone otherwise.
    virtual bool Wait(DWORD timeout)
    {
        DWORD result = WaitForMultipleObjects(N, handles_.get(), FALSE, timeout);
        if (result >= WAIT_OBJECT_0 + N) {
            return false;
        }
        lastSignalled_ = handles_[result - WAIT_OBJECT_0];
        return true;
    }

    HANDLE Handle(unsigned index = 0) const { return index < N ? handles_[index] : INVALID_HANDLE_VALUE; }
    // The handle that ended the last successful wait, null before any.
    HANDLE LastSignalled() const { return lastSignalled_; }

protected:
    std::unique_ptr<HANDLE[]> handles_;
    HANDLE lastSignalled_ = nullptr;
};

class SynchronizationMessageDC : public SynchronizationMessagesDC<1>
{
};

// One unnamed event, created and closed by the holder.
class EventDC : public SynchronizationMessageDC
{
public:
    EventDC(bool manualReset, bool initialState);
    ~EventDC() override;

    BOOL Set();
    BOOL Reset();
};

// The queue-driven thread's pair: handle 0 its own stop event (auto-reset, not
// signalled at first), handle 1 the work event of its queue. Once the stop event has
// ended a wait, every later wait returns false at once.
class QDTEvents : public SynchronizationMessagesDC<2>
{
public:
    explicit QDTEvents(HANDLE workEvent);
    ~QDTEvents() override;

    bool Wait(DWORD timeout) override;

    HANDLE StopEvent() const { return handles_[0]; }
    HANDLE WorkEvent() const { return handles_[1]; }
    bool StopSeen() const { return lastSignalled_ == handles_[0]; }

private:
    std::unique_ptr<EventDC> stop_;
};
