// The shape of the background save threads: woken by a queueing (or after 60 s),
// they wait 10 s more so that saves gather, then run one pass. A stop event ends the
// waits at once; the thread then runs a last pass so that nothing queued is lost.
#pragma once

#include <cstdio>

#include <windows.h>

#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"
#include "tools/utils/Win32Thread.h"

namespace devices_detail
{

class BatchSaveThread : public Win32::MTAThread
{
public:
    static constexpr DWORD kWakeWaitMs = 60000;
    static constexpr DWORD kGatherMs = 10000;
    static constexpr DWORD kStopBoundMs = 5000;

    ~BatchSaveThread() override;

    void Wake() { wake_->Set(); }
    // Sets the stop and waits for the last pass; false (and a line on standard error)
    // when the thread is still running after the bound.
    bool StopAndJoin(const char* what);

    // Tests only: what the thread waits on.
    HANDLE WakeHandle() const { return wake_->GetHandle(); }
    HANDLE StopHandle() const { return stop_->GetHandle(); }

protected:
    BatchSaveThread();
    // Every exception of a pass is the pass's own; one escaping is dropped.
    virtual void Pass() = 0;
    DWORD Main() override;

    CRITICAL_SECTION lock_;

private:
    IRefPtr<Win32::Event> wake_;
    IRefPtr<Win32::Event> stop_;
};

// Registers, once, the stop of both save threads as an exit handler. Handlers run in
// reverse order of registration, so the threads end (saving what is queued) before
// the process-wide objects that they read are destroyed.
void StopSavesAtExit();

// The process's one thread of a kind: made on first use under its creation lock,
// none once stopped (until a test allows a new one).
template <typename T>
class SaveThreadSlot
{
public:
    SaveThreadSlot() { InitializeCriticalSection(&creation_); }

    // Runs with the creation lock held: with the thread (made when needed), or with
    // null after the stop.
    template <typename F>
    void With(F&& f)
    {
        EnterCriticalSection(&creation_);
        try {
            if (!thread_ && !stopped_) {
                StopSavesAtExit();
                IRefPtr<T> made(new T);
                made->Start();
                thread_ = made;
            }
            f(thread_);
        } catch (...) {
            LeaveCriticalSection(&creation_);
            throw;
        }
        LeaveCriticalSection(&creation_);
    }
    IRefPtr<T> Get()
    {
        IRefPtr<T> thread;
        With([&](const IRefPtr<T>& t) { thread = t; });
        return thread;
    }
    void Stop(const char* what)
    {
        EnterCriticalSection(&creation_);
        IRefPtr<T> thread = thread_;
        thread_ = nullptr;
        stopped_ = true;
        LeaveCriticalSection(&creation_);
        if (thread) {
            thread->StopAndJoin(what);
        }
    }
    void AllowRestart()
    {
        EnterCriticalSection(&creation_);
        stopped_ = false;
        LeaveCriticalSection(&creation_);
    }

private:
    CRITICAL_SECTION creation_;
    IRefPtr<T> thread_;
    bool stopped_ = false;
};

} // namespace devices_detail
