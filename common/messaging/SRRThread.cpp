/*
 * Runs a thread's body between registering a mailbox and unregistering it. Start resumes the
 * thread and blocks until Main has either registered the mailbox or ended the thread; a failed
 * registration travels back through registrationError_, which Start reads only after the thread
 * has ended. The stop handles chosen in the constructor go both to the registration and into
 * stopList_, so mailbox waits and the body's own waits can end on the same signals.
 */
#include "messaging/SRRThread.h"

#include <string>

SRRThread::SRRThread(const QOString& taskName, Win32::Sync* stop1, Win32::Sync* stop2)
    : registered_(new Win32::Event(Win32::Event::ManualReset)), givenName_(taskName), taskName_(taskName),
      ownStopEvent_(new Win32::Event(Win32::Event::ManualReset)), ownsStopEvent_(stop1 == nullptr)
{
    if (stop1 != nullptr) {
        stop1_ = new Win32::Sync(stop1->GetHandle(), Win32::Handle::Duplicate);
    } else {
        stop1_ = ownStopEvent_;
    }
    stopList_.Append(stop1_.Get());
    if (stop2 != nullptr) {
        stop2_ = new Win32::Sync(stop2->GetHandle(), Win32::Handle::Duplicate);
        stopList_.Append(stop2_.Get());
    }
}

SRRThread::~SRRThread() = default;

void SRRThread::AddRef() noexcept
{
    holders_.fetch_add(1, std::memory_order_relaxed);
    Win32::Thread::AddRef();
}

void SRRThread::Release() noexcept
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
    // event is set before the base release, after which the object may be gone.
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1 && ownsStopEvent_ && Started() &&
        GetCurrentThreadId() != ThreadId()) {
        SetEvent(ownStopEvent_->GetHandle());
    }
    Win32::Thread::Release();
}

void SRRThread::Start()
{
    Win32::Thread::Start();
    DWORD index = 0;
    // Slot 0 is the registered event and slot 1 the thread itself, so a registration that throws
    // cannot leave the caller waiting for an event that is never set.
    Win32::SyncVector::WaitAny(&index, INFINITE, registered_.Get(), static_cast<Win32::Sync*>(this));
    if (index == 0) {
        return;
    }
    // The registered event is set before the body runs, so a thread that ended
    // first ended in the registration.
    if (registrationError_) {
        std::rethrow_exception(registrationError_);
    }
}

void SRRThread::SignalStop()
{
    if (ownsStopEvent_) {
        ownStopEvent_->Set();
    }
}

QOString SRRThread::GetTaskName() const
{
    return StoredTaskName();
}

QOString SRRThread::StoredTaskName() const
{
    CriticalSectionDR::Acquire guard(lock_);
    return taskName_;
}

void SRRThread::BodyFailed(const QOString& text)
{
    (void)text;
}

DWORD SRRThread::Main()
{
    // Asked on the new thread, because a virtual call made from the constructor would not reach a
    // derived override.
    QOString name = GetTaskName();
    {
        CriticalSectionDR::Acquire guard(lock_);
        taskName_ = name;
    }
    TaskAddress address;
    try {
        address = SRR::RegisterTask(stop1_->GetHandle(), stop2_ ? stop2_->GetHandle() : nullptr, name);
    } catch (...) {
        registrationError_ = std::current_exception();
        return 0xFFFFFFFF;
    }
    registered_->Set();
    DWORD result;
    try {
        result = Body();
    } catch (const QOXmsg& e) {
        BodyFailed(e.Text());
        // The name stays taken for good when a failed body leaves it registered.
        SRR::UnregisterTask(address);
        throw;
    } catch (...) {
        SRR::UnregisterTask(address);
        throw;
    }
    SRR::UnregisterTask(address);
    return result;
}

UniqueSRRThread::~UniqueSRRThread() = default;

QOString UniqueSRRThread::GetTaskName() const
{
    // Built from the given name, not the stored one, which Main replaces with this result:
    // "Worker" on thread 4312 stays "Worker4312" however often it is asked.
    return GivenTaskName() + std::to_string(ThreadId()).c_str();
}

QOString UniqueSRRThread::ExitMessage() const
{
    CriticalSectionDR::Acquire guard(exitLock_);
    return exitMessage_;
}

void UniqueSRRThread::SetExitMessage(const QOString& text)
{
    CriticalSectionDR::Acquire guard(exitLock_);
    exitMessage_ = text;
}

void UniqueSRRThread::BodyFailed(const QOString& text)
{
    SetExitMessage(text);
}
