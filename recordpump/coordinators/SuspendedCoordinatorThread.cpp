#include "SuspendedCoordinatorThread.h"

#include <windows.h>

#include <map>
#include <vector>

#include "recordpump/node/KyrSubsystem.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace
{

struct Waiting
{
    IRefPtr<RefBase> holder;
    uint32_t due;
};

const CriticalSectionDR g_coordinatorLock;
// Under the coordinator lock.
SuspendedCoordinatorThread* g_thread = nullptr;
std::map<RetryTarget*, Waiting> g_waiting;

} // namespace

RetryTarget::~RetryTarget() = default;

const CriticalSectionDR& CoordinatorLock()
{
    return g_coordinatorLock;
}

SuspendedCoordinatorThread::~SuspendedCoordinatorThread() = default;

void SuspendedCoordinatorThread::Schedule(RetryTarget& coordinator, const QOString& text)
{
    WriteSystemLog(63, KyrSubsystemNodeName(), 500,
                   SLMessage("%s Will retry in %ds.", text.Data(), int(kRetryDelayMs / 1000)), "RECORDPUMP", "");
    const CriticalSectionDR::Acquire hold(g_coordinatorLock);
    if (g_thread == nullptr) {
        IRefPtr<SuspendedCoordinatorThread> made(new SuspendedCoordinatorThread());
        // The running thread keeps itself: its last release is on its own thread.
        made->AddRef();
        g_thread = made.Get();
        try {
            made->Start();
        } catch (...) {
            g_thread = nullptr;
            made->Release();
            throw;
        }
    }
    g_waiting[&coordinator] = Waiting{IRefPtr<RefBase>(coordinator.RetryHolder()), GetTickCount() + kRetryDelayMs};
}

void SuspendedCoordinatorThread::Cancel(RetryTarget& coordinator)
{
    g_waiting.erase(&coordinator);
}

bool SuspendedCoordinatorThread::IsRunning()
{
    const CriticalSectionDR::Acquire hold(g_coordinatorLock);
    return g_thread != nullptr;
}

bool SuspendedCoordinatorThread::IsWaiting(RetryTarget& coordinator)
{
    const CriticalSectionDR::Acquire hold(g_coordinatorLock);
    return g_waiting.count(&coordinator) != 0;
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
            const CriticalSectionDR::Acquire hold(g_coordinatorLock);
            if (g_waiting.empty() && g_thread == this) {
                g_thread = nullptr;
                break;
            }
        }
    } catch (const QOXmsg& e) {
        WriteSystemLog(255, KyrSubsystemNodeName(), 100,
                       SLMessage("Caught: '%s' file %s line %i", e.Text().Data(), "nodecrd", __LINE__), "Unknown", "");
    } catch (const _com_error& e) {
        WriteSystemLog(255, KyrSubsystemNodeName(), 100,
                       SLMessage("Caught: '%s' file %s line %i", ComErrorText(e).Data(), "nodecrd", __LINE__),
                       "Unknown", "");
    } catch (...) {
        WriteSystemLog(255, KyrSubsystemNodeName(), 100,
                       SLMessage("Caught: '%s' file %s line %i", "Unknown exception", "nodecrd", __LINE__), "Unknown",
                       "");
    }
    {
        const CriticalSectionDR::Acquire hold(g_coordinatorLock);
        if (g_thread == this) {
            g_thread = nullptr;
        }
    }
    Release();
    return 0;
}

void SuspendedCoordinatorThread::Pass()
{
    std::vector<std::pair<RetryTarget*, IRefPtr<RefBase>>> due;
    {
        const CriticalSectionDR::Acquire hold(g_coordinatorLock);
        const uint32_t now = GetTickCount();
        for (const auto& [coordinator, waiting] : g_waiting) {
            // A signed difference survives the wrap of the tick count.
            if (int32_t(waiting.due - now) <= 0) {
                due.emplace_back(coordinator, waiting.holder);
            }
        }
    }
    for (auto it = due.rbegin(); it != due.rend(); ++it) {
        RetryTarget* coordinator = it->first;
        const CriticalSectionDR::Acquire node(coordinator->RetryNodeLock());
        const CriticalSectionDR::Acquire hold(g_coordinatorLock);
        const auto waiting = g_waiting.find(coordinator);
        // Withdrawn meanwhile: linked, unlinked, suspended or restored by its owner.
        if (waiting == g_waiting.end()) {
            continue;
        }
        g_waiting.erase(waiting);
        coordinator->Retry();
    }
}
