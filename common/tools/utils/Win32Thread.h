// Win32::Thread: a counted thread object whose body is a virtual operation. It is
// created suspended and runs only after Start. Win32::MTAThread runs its body inside
// the COM multithreaded apartment.
#pragma once

#include <atomic>

#include <windows.h>

#include "tools/utils/Win32Sync.h"

namespace Win32
{

// Holders count the object as for any RefBase; the last Release ends it:
// - never started: the thread is let go without running its body and joined
//   (at most 2000 ms);
// - running, released from another thread: waited for up to 2000 ms; if it still
//   runs, a line goes to standard error and the object is left for the thread to
//   delete when its body returns;
// - released on its own thread: nothing waits, the thread deletes the object when
//   its body returns.
// A running thread is never killed: owners tell their threads to stop (an event)
// before they let go.
class Thread : public Sync
{
public:
    Thread();
    ~Thread() override;

    void AddRef() noexcept override;
    void Release() noexcept override;

    // Marks the thread started and resumes it; the previous suspend count.
    DWORD Start();

    // Scale 0 (idle) to 6 (time critical); any other value sets normal.
    void SetPriority(int scale);
    // The scale value of the thread's priority; 3 for a priority outside the scale.
    int GetPriority() const;

    DWORD ThreadId() const { return threadId_; }
    DWORD CreatorId() const { return creatorId_; }
    bool Started() const { return started_.load() != 0; }

    static unsigned ThreadProc(void* thread);

protected:
    // The body; its result is the thread's exit code.
    virtual DWORD Main() = 0;
    virtual DWORD Run();

private:
    enum State : int
    {
        Idle, // not started
        Running, // started, body not yet returned
        Ended, // the thread procedure is done with the object
        Parked, // released while running: the thread procedure deletes it
    };

    void EndOfLife() noexcept;
    // Hands the object to the thread procedure unless that is already done with it.
    bool Park(State from) noexcept;

    std::atomic<uint32_t> started_{0};
    DWORD threadId_ = 0;
    DWORD creatorId_;
    std::atomic<int> state_{Idle};
    // The holders' count: kept here, since the last release must end the thread
    // before anything is deleted.
    std::atomic<uint32_t> holders_{0};
};

class MTAThread : public Thread
{
protected:
    DWORD Run() override;
};

} // namespace Win32

namespace thread_detail
{
// For the thread procedures, inside a catch block: writes "Exception caught in thread
// <id>: " and the QOXmsg text (or "Unknown Exception") to standard error.
void ReportEscapedException() noexcept;
// Enters the COM multithreaded apartment for its lifetime.
class MultithreadedApartment
{
public:
    MultithreadedApartment() noexcept;
    ~MultithreadedApartment();
    MultithreadedApartment(const MultithreadedApartment&) = delete;
    MultithreadedApartment& operator=(const MultithreadedApartment&) = delete;
};
} // namespace thread_detail
