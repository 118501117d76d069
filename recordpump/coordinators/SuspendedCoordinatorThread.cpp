#include "SuspendedCoordinatorThread.h"

#include <windows.h>

#include <map>
#include <vector>

#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"

namespace
{

struct Waiting
{
    IRefPtr<RefBase> holder;
    uint32_t due;
};

struct Shared
{
    const CriticalSectionDR lock;
    // Under the lock.
    SuspendedCoordinatorThread* thread = nullptr;
    std::map<RetryTarget*, Waiting> waiting;
};

// Never destroyed: the thread is not joined, so it may still take the lock while the
// process's statics are destroyed at exit.
Shared& TheShared()
{
    static Shared* const shared = new Shared;
    return *shared;
}

} // namespace

RetryTarget::~RetryTarget() = default;

const CriticalSectionDR& CoordinatorLock()
{
    return TheShared().lock;
}

SuspendedCoordinatorThread::~SuspendedCoordinatorThread() = default;

void SuspendedCoordinatorThread::Schedule(RetryTarget& coordinator, const QOString& text)
{
    WriteSystemLog(LogPriority::Warning, KyrSubsystemNodeName(), LogEventCode::Storage,
                   SLMessage("%s Will retry in %ds.", text.Data(), int(kRetryDelayMs / 1000)), "RECORDPUMP", "");
    const CriticalSectionDR::Acquire hold(TheShared().lock);
    if (TheShared().thread == nullptr) {
        IRefPtr<SuspendedCoordinatorThread> made(new SuspendedCoordinatorThread());
        // The running thread keeps itself: its last release is on its own thread.
        made->AddRef();
        TheShared().thread = made.Get();
        try {
            made->Start();
        } catch (...) {
            TheShared().thread = nullptr;
            made->Release();
            throw;
        }
    }
    TheShared().waiting[&coordinator] = Waiting{IRefPtr<RefBase>(coordinator.RetryHolder()),
                                                GetTickCount() + kRetryDelayMs};
}

void SuspendedCoordinatorThread::Cancel(RetryTarget& coordinator)
{
    TheShared().waiting.erase(&coordinator);
}

bool SuspendedCoordinatorThread::IsRunning()
{
    const CriticalSectionDR::Acquire hold(TheShared().lock);
    return TheShared().thread != nullptr;
}

bool SuspendedCoordinatorThread::IsWaiting(RetryTarget& coordinator)
{
    const CriticalSectionDR::Acquire hold(TheShared().lock);
    return TheShared().waiting.count(&coordinator) != 0;
}

DWORD SuspendedCoordinatorThread::Main()
{
    try {
        for (;;) {
            if (WaitForSingleObject(KyrShutdownEvent().Handle(), 1000) == WAIT_OBJECT_0) {
                break;
            }
            Pass();
            // Decided and cleared in one hold, so a Schedule meanwhile starts a new thread.
            const CriticalSectionDR::Acquire hold(TheShared().lock);
            if (TheShared().waiting.empty() && TheShared().thread == this) {
                TheShared().thread = nullptr;
                break;
            }
        }
    } catch (...) {
        // The thread ends; the next Schedule starts another.
        ReportCurrentCaught(KyrSubsystemNodeName(), "nodecrd", __LINE__,
                            {.kinds = CaughtKinds::NotStructured, .unknownText = "Unknown exception"});
    }
    {
        const CriticalSectionDR::Acquire hold(TheShared().lock);
        if (TheShared().thread == this) {
            TheShared().thread = nullptr;
        }
    }
    Release();
    return 0;
}

void SuspendedCoordinatorThread::Pass()
{
    std::vector<std::pair<RetryTarget*, IRefPtr<RefBase>>> due;
    {
        const CriticalSectionDR::Acquire hold(TheShared().lock);
        const uint32_t now = GetTickCount();
        for (const auto& [coordinator, waiting] : TheShared().waiting) {
            // A signed difference survives the wrap of the tick count.
            if (int32_t(waiting.due - now) <= 0) {
                due.emplace_back(coordinator, waiting.holder);
            }
        }
    }
    for (auto it = due.rbegin(); it != due.rend(); ++it) {
        RetryTarget* coordinator = it->first;
        const CriticalSectionDR::Acquire node(coordinator->RetryNodeLock());
        const CriticalSectionDR::Acquire hold(TheShared().lock);
        const auto waiting = TheShared().waiting.find(coordinator);
        // Withdrawn meanwhile: linked, unlinked, suspended or restored by its owner.
        if (waiting == TheShared().waiting.end()) {
            continue;
        }
        TheShared().waiting.erase(waiting);
        coordinator->Retry();
    }
}
