/*
 * Runs a virtual body on its own thread and settles which side deletes the object. The thread is
 * created suspended, Start marks it started before resuming it, and ThreadProc calls Run, which
 * leads to Main. When the last holder lets go, EndOfLife waits for the thread or parks the object.
 * The atomic state_ decides the race between the two: ThreadProc swaps in Ended, EndOfLife tries
 * to swap in Parked, and whichever comes second does the deleting.
 */
#include "tools/utils/Win32Thread.h"

#include <cstdio>
#include <iterator>
#include <string>

#include <com.h>

#include "tools/utils/StructuredException.h"

namespace thread_detail
{

namespace
{

void WriteLine(const std::string& line) noexcept
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

// The bare throw raises the exception being handled once more so that its type can be sorted here;
// called outside a catch block it would end the process.
void ReportEscapedException() noexcept
{
    std::string line = "Exception caught in thread " + std::to_string(GetCurrentThreadId()) + ": ";
    try {
        throw;
    } catch (const QOXmsg& e) {
        line.append(e.Text().View());
    } catch (...) {
        line.append("Unknown Exception");
    }
    line.push_back('\n');
    WriteLine(line);
}

MultithreadedApartment::MultithreadedApartment() noexcept
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

MultithreadedApartment::~MultithreadedApartment()
{
    CoUninitialize();
}

} // namespace thread_detail

namespace Win32
{

namespace
{

constexpr DWORD kEndBoundMs = 2000;
constexpr DWORD kFailedExitCode = 0xFFFFFFFF;
constexpr DWORD kResumeFailed = 0xFFFFFFFF;

constexpr int kPriorities[] = {
    THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,  THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL,
};
constexpr int kNormalScale = 3;

} // namespace

Thread::Thread() : creatorId_(GetCurrentThreadId())
{
    // Suspended, so that the new thread cannot call the virtual body while derived constructors
    // are still running.
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, &Thread::ThreadProc, this, CREATE_SUSPENDED, &id);
    if (handle == 0 || reinterpret_cast<HANDLE>(handle) == INVALID_HANDLE_VALUE) {
        throw Exception();
    }
    handle_ = reinterpret_cast<HANDLE>(handle);
    threadId_ = id;
}

// Does not wait for the thread: by now the derived part holding Main is already gone, so EndOfLife
// has to settle with the thread first.
Thread::~Thread() = default;

void Thread::AddRef() noexcept
{
    holders_.fetch_add(1, std::memory_order_relaxed);
}

void Thread::Release() noexcept
{
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        EndOfLife();
    }
}

DWORD Thread::Start()
{
    // Both marks come before the resume, since the thread may run at once and ThreadProc skips the
    // body when started_ is 0.
    started_.store(1);
    state_.store(Running);
    DWORD previous = ResumeThread(handle_);
    if (previous == kResumeFailed) {
        DWORD error = GetLastError();
        if (error != 0) {
            state_.store(Idle);
            started_.store(0);
            throw Exception(error);
        }
    }
    return previous;
}

void Thread::SetPriority(int scale)
{
    int priority = THREAD_PRIORITY_NORMAL;
    // For example, 5 gives THREAD_PRIORITY_HIGHEST, while -1 and 7 leave normal.
    if (scale >= 0 && scale < static_cast<int>(std::size(kPriorities))) {
        priority = kPriorities[scale];
    }
    if (!SetThreadPriority(handle_, priority)) {
        throw Exception();
    }
}

int Thread::GetPriority() const
{
    int priority = GetThreadPriority(handle_);
    if (priority == THREAD_PRIORITY_ERROR_RETURN) {
        throw Exception();
    }
    for (int scale = 0; scale < static_cast<int>(std::size(kPriorities)); ++scale) {
        if (kPriorities[scale] == priority) {
            return scale;
        }
    }
    return kNormalScale;
}

DWORD Thread::Run()
{
    return Main();
}

unsigned Thread::ThreadProc(void* object)
{
    auto* thread = static_cast<Thread*>(object);
    InstallStructuredExceptionTranslator();
    DWORD exitCode = 0;
    if (thread->started_.load() != 0) {
        try {
            exitCode = thread->Run();
        } catch (...) {
            thread_detail::ReportEscapedException();
            exitCode = kFailedExitCode;
        }
    }
    // Last touch of the object: whoever sees the other side's mark deletes it.
    if (thread->state_.exchange(Ended) == Parked) {
        delete thread;
    }
    return exitCode;
}

// Fails when ThreadProc has already put Ended in place; the caller must then delete the object
// itself.
bool Thread::Park(State from) noexcept
{
    int expected = from;
    return state_.compare_exchange_strong(expected, Parked);
}

void Thread::EndOfLife() noexcept
{
    if (started_.load() == 0) {
        // The thread procedure returns at once without the body.
        if (ResumeThread(handle_) == kResumeFailed) {
            delete this; // never ran: closing its handle lets it go
            return;
        }
        if (WaitForSingleObject(handle_, kEndBoundMs) != WAIT_OBJECT_0 && Park(Idle)) {
            return;
        }
        delete this;
        return;
    }
    // A wait here would be the thread waiting for its own end, and could only run out.
    if (GetCurrentThreadId() == threadId_) {
        if (!Park(Running)) {
            delete this;
        }
        return;
    }
    if (WaitForSingleObject(handle_, kEndBoundMs) != WAIT_OBJECT_0 && Park(Running)) {
        thread_detail::WriteLine("Thread " + std::to_string(threadId_) + " still runs " + std::to_string(kEndBoundMs) +
                                 " ms after its release; it is deleted when its body returns\n");
        return;
    }
    delete this;
}

DWORD MTAThread::Run()
{
    // The apartment is left when Run ends, also by an exception, and so before ThreadProc gives up
    // the object.
    thread_detail::MultithreadedApartment apartment;
    return Main();
}

} // namespace Win32
