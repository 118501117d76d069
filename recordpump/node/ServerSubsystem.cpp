#include "ServerSubsystem.h"

#include <atomic>

#include "progman.h"

namespace
{

// Below the platform's minimum, which then applies.
constexpr DWORD kStackSize = 128;

std::atomic<RH_ServerSubsystemThread*> serverThread{nullptr};

} // namespace

EventDC& ServerShutdownEvent()
{
    static EventDC* const event = new EventDC(true, false);
    return *event;
}

RH_ServerSubsystemThread::RH_ServerSubsystemThread() : CreatedThread(kStackSize)
{
}

// The thread ends only on the shutdown event; the destructor waits for it.
RH_ServerSubsystemThread::~RH_ServerSubsystemThread()
{
    Wait();
}

void RH_ServerSubsystemThread::Start()
{
    HYP_ProgramManager::Instance()->Resume();
    auto* thread = new RH_ServerSubsystemThread;
    serverThread.store(thread);
    thread->Resume();
}

RH_ServerSubsystemThread* RH_ServerSubsystemThread::Instance()
{
    return serverThread.load();
}

void RH_ServerSubsystemThread::Cycle()
{
    HYP_ProgramManager* manager = HYP_ProgramManager::Instance();
    if (firstCycle_) {
        firstCycle_ = false;
        // A refusal leaves the priority as it is.
        SetThreadPriority(manager->ThreadHandle(), THREAD_PRIORITY_HIGHEST);
    }
    manager->RunDuePrograms();
}

DWORD RH_ServerSubsystemThread::Main()
{
    for (;;) {
        if (WaitForSingleObject(ServerShutdownEvent().Handle(), kCyclePeriodMs) == WAIT_OBJECT_0) {
            return 0;
        }
        try {
            Cycle();
        } catch (...) {
            // The next cycle runs a second later.
        }
    }
}

void StopServerSubsystem()
{
    ServerShutdownEvent().Set();
    if (RH_ServerSubsystemThread* thread = serverThread.exchange(nullptr)) {
        delete thread;
    }
    HYP_ProgramManager::DestroyInstance();
}
