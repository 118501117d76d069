// CreatedThread: a thread object with a completion event that others can wait for,
// running its body inside the COM multithreaded apartment; SelfTerminatingThread
// deletes itself when its body is done.
#pragma once

#include <atomic>
#include <memory>

#include <windows.h>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/SynchronizationMessagesDC.h"

// The thread's handle and id, and a handle of the thread that created it.
class GeneralThread
{
public:
    virtual ~GeneralThread();

    GeneralThread(const GeneralThread&) = delete;
    GeneralThread& operator=(const GeneralThread&) = delete;

    HANDLE ThreadHandle() const { return thread_; }
    HANDLE CreatorHandle() const { return creator_; }
    DWORD ThreadId() const { return threadId_; }

protected:
    GeneralThread();

    HANDLE thread_ = nullptr;
    HANDLE creator_ = nullptr;
    DWORD threadId_ = 0;
};

// Created suspended; the owner starts it with Resume (or by resuming its handle).
// A subclass whose thread may still run when it is destroyed waits in its own
// destructor: this one runs after the subclass is gone.
class CreatedThread : public GeneralThread
{
public:
    class Exception : public QOXmsg
    {
    public:
        explicit Exception(const QOString& text);
        ~Exception() override;
    };
    class CantCreateThread : public Exception
    {
    public:
        CantCreateThread();
        ~CantCreateThread() override;
    };

    // The stack size goes to the system as it is; 0 is the default.
    explicit CreatedThread(DWORD stackSize);
    ~CreatedThread() override;

    // Resets the completion event, then resumes the thread; the previous suspend count.
    DWORD Resume();

    // Stores the exit code and sets the completion event; the first finish of a run wins
    // (Exit inside the body, then the body's return).
    virtual void Finished(DWORD exitCode);
    virtual void Exit();
    // Waits without limit for the completion event.
    virtual void Wait();

    DWORD ExitCode() const { return exitCode_.load(); }
    HANDLE CompletionEvent() const { return completion_->Handle(); }

    static unsigned ThreadProc(void* thread);

protected:
    virtual DWORD Run();
    virtual DWORD Main() = 0;

private:
    std::atomic<DWORD> exitCode_{0};
    std::atomic<bool> finished_{false};
    std::unique_ptr<EventDC> completion_;
};

// Never destroyed by its owner: it deletes itself when its body returns (the exit
// code is not kept).
class SelfTerminatingThread : public CreatedThread
{
public:
    using CreatedThread::CreatedThread;

    void Finished(DWORD exitCode) override;
};
