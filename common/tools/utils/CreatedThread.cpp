/*
 * Runs an object's Main on its own thread and signals an event at the end. The constructor creates
 * the thread suspended, Resume lets it go, ThreadProc calls Run, and Run passes Main's result to
 * Finished, which wakes those in Wait. An exception that escapes Run is reported in ThreadProc and
 * finishes the thread with a failure code.
 */
#include "tools/utils/CreatedThread.h"

#include "tools/utils/StructuredException.h"
#include "tools/utils/Win32Thread.h"

namespace
{

constexpr DWORD kFailedExitCode = 0xFFFFFFFF;
constexpr DWORD kResumeFailed = 0xFFFFFFFF;

} // namespace

GeneralThread::GeneralThread()
{
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it; the duplicate
    // keeps naming the creator.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &creator_, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        throw Win32::Exception();
    }
}

GeneralThread::~GeneralThread()
{
    if (creator_ != nullptr) {
        CloseHandle(creator_);
    }
}

CreatedThread::Exception::Exception(const QOString& text) : QOXmsg(text)
{
}

CreatedThread::Exception::~Exception() = default;

CreatedThread::CantCreateThread::CantCreateThread() : Exception("Can't Create Thread")
{
}

CreatedThread::CantCreateThread::~CantCreateThread() = default;

CreatedThread::CreatedThread(DWORD stackSize) : completion_(std::make_unique<EventDC>(true, true))
{
    unsigned id = 0;
    // Suspended, since the subclass is not built yet and ThreadProc would call its virtual
    // methods.
    uintptr_t handle = _beginthreadex(nullptr, stackSize, &CreatedThread::ThreadProc, this, CREATE_SUSPENDED, &id);
    if (handle == 0 || reinterpret_cast<HANDLE>(handle) == INVALID_HANDLE_VALUE) {
        throw CantCreateThread();
    }
    thread_ = reinterpret_cast<HANDLE>(handle);
    threadId_ = id;
}

CreatedThread::~CreatedThread()
{
    // On its own thread (a self-deleting finish) the event is already set, and
    // waiting for anything else there could never end.
    if (GetCurrentThreadId() != threadId_) {
        Wait();
    }
    CloseHandle(thread_);
}

DWORD CreatedThread::Resume()
{
    finished_.store(false);
    // The reset comes before the resume, or it could wipe out the finish of a short body.
    completion_->Reset();
    DWORD previous = ResumeThread(thread_);
    if (previous == kResumeFailed) {
        Win32::Exception failure;
        completion_->Set();
        throw failure;
    }
    return previous;
}

DWORD CreatedThread::Run()
{
    completion_->Reset();
    DWORD exitCode;
    {
        thread_detail::MultithreadedApartment apartment;
        exitCode = Main();
    }
    // The apartment is closed before waiters wake. A self-terminating object is gone after this
    // call, so only the local exit code is used.
    Finished(exitCode);
    return exitCode;
}

void CreatedThread::Finished(DWORD exitCode)
{
    // A waiter woken by the first finish must not see the code change under it.
    if (finished_.exchange(true)) {
        return;
    }
    // Stored before the event is set, so a woken waiter reads this run's code.
    exitCode_.store(exitCode);
    completion_->Set();
}

void CreatedThread::Exit()
{
    Finished(0);
}

void CreatedThread::Wait()
{
    WaitForSingleObject(completion_->Handle(), INFINITE);
}

unsigned CreatedThread::ThreadProc(void* object)
{
    auto* thread = static_cast<CreatedThread*>(object);
    InstallStructuredExceptionTranslator();
    try {
        thread->Run();
        return 0;
    } catch (...) {
        thread_detail::ReportEscapedException();
    }
    thread->Finished(kFailedExitCode);
    return kFailedExitCode;
}

void SelfTerminatingThread::Finished(DWORD)
{
    SetEvent(CompletionEvent());
    delete this;
}
