// The retry of coordinators that failed in a way a later attempt may cure: each waits
// 60 s, then is restored (object coordinators) or linked again (node coordinators).
// One thread serves them all; it starts with the first suspension and ends when
// nothing waits any more.
#pragma once

#include <cstdint>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"
#include "tools/utils/Win32Thread.h"

// What the retry thread needs of a coordinator.
class RetryTarget
{
public:
    virtual ~RetryTarget();
    // The counted object the retry set holds while the coordinator waits.
    virtual RefBase* RetryHolder() = 0;
    // The coordinator's node lock, taken before the coordinator lock.
    virtual const CriticalSectionDR& RetryNodeLock() = 0;
    // Restore or link again; called under both locks.
    virtual void Retry() = 0;
};

// Guards the retry thread and its set; held by whoever withdraws a coordinator.
const CriticalSectionDR& CoordinatorLock();

class SuspendedCoordinatorThread : public Win32::MTAThread
{
public:
    static constexpr uint32_t kRetryDelayMs = 60000;

    // Logs "<text> Will retry in 60s." and (re)sets the coordinator's due time; starts
    // the thread when none runs. Called with the coordinator's node lock held.
    static void Schedule(RetryTarget& coordinator, const QOString& text);
    // Withdraws a waiting coordinator; the caller holds the coordinator lock.
    static void Cancel(RetryTarget& coordinator);

    // Tests: whether a retry thread exists and whether the coordinator waits.
    static bool IsRunning();
    static bool IsWaiting(RetryTarget& coordinator);

protected:
    DWORD Main() override;

private:
    SuspendedCoordinatorThread() = default;
    ~SuspendedCoordinatorThread() override;
    void Pass();
};
