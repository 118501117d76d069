// SRRThread: a thread that owns a mailbox registered under its task name while its
// body runs, and that stop handles wake out of every SRR wait. UniqueSRRThread
// appends the thread id to the name, for classes that run several at once.
#pragma once

#include <atomic>
#include <exception>

#include "messaging/Mailbox.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Sync.h"
#include "tools/utils/Win32Thread.h"

class SRRThread : public Win32::Thread
{
public:
    // Without a first stop handle the thread's own stop event stands in for it.
    // Given handles are duplicated.
    explicit SRRThread(const QOString& taskName, Win32::Sync* stop1 = nullptr, Win32::Sync* stop2 = nullptr);
    ~SRRThread() override;

    // The last release from another thread first signals the own stop event (when
    // the thread owns one), then leaves the rest to Win32::Thread.
    void AddRef() noexcept override;
    void Release() noexcept override;

    // Resumes the thread and returns once its mailbox is registered; when the
    // thread ends before that, the registration's failure is thrown here.
    void Start();
    // Sets the own stop event; does nothing when the creator gave the stop handle.
    void SignalStop();

    virtual QOString GetTaskName() const;

    bool OwnsStopEvent() const { return ownsStopEvent_; }
    // The stop handles, for blocking calls that must also end on a stop.
    Win32::SyncVector StopList() const { return stopList_; }

protected:
    DWORD Main() final;
    // The thread's work; its result is the thread's exit code.
    virtual DWORD Body() = 0;
    // The text of a QOXmsg that left the body.
    virtual void BodyFailed(const QOString& text);

    // Under the lock: the name as given until the body starts, then GetTaskName's.
    QOString StoredTaskName() const;
    // The constructor's name argument.
    const QOString& GivenTaskName() const { return givenName_; }

private:
    IRefPtr<Win32::Event> registered_;
    const QOString givenName_;
    QOString taskName_;
    CriticalSectionDR lock_;
    IRefPtr<Win32::Event> ownStopEvent_;
    IRefPtr<Win32::Sync> stop1_;
    IRefPtr<Win32::Sync> stop2_;
    bool ownsStopEvent_;
    Win32::SyncVector stopList_;
    std::exception_ptr registrationError_;
    std::atomic<uint32_t> holders_{0};
};

class UniqueSRRThread : public SRRThread
{
public:
    using SRRThread::SRRThread;
    ~UniqueSRRThread() override;

    // The stored name followed by the thread id in decimal.
    QOString GetTaskName() const override;
    // The text the body ended with; empty while none was set.
    QOString ExitMessage() const;

protected:
    void SetExitMessage(const QOString& text);
    void BodyFailed(const QOString& text) override;

private:
    CriticalSectionDR exitLock_;
    QOString exitMessage_;
};
