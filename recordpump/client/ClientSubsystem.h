// The acquisition client's start and stop, and the thread that drives every node
// manager once a second, or at once when woken.
#pragma once

#include <cstdint>

#include "tools/utils/CreatedThread.h"
#include "tools/utils/QOString.h"

class RH_ClientSubsystemThread : public CreatedThread
{
public:
    RH_ClientSubsystemThread();
    // Waits for the thread to finish.
    ~RH_ClientSubsystemThread() override;

protected:
    DWORD Main() override;
};

// During start-up, before the program manager: the diagnostics group, the program
// layer and the exit handler.
void InitClientSubsystem(const QOString& node, uint32_t connectArgument, const QOString& diagnostics);
void StartClientSubsystem();
// At exit and from the window's close; a second call finds nothing left to stop.
void StopClientSubsystem();
// The client thread serves the waiting nodes now rather than at its next second (a
// freed retrieval slot, a tree asked for: NodeManager::ServeWaitingNodes). Takes no
// lock; wakes during a pass or serve make one more serve.
void WakeClientPass();

// Tree retrievals alive, which the stop waits for (at most 10000 ms) so that none runs
// while the process's statics go.
void EnterLiveRetrieval();
void LeaveLiveRetrieval();
uint32_t LiveRetrievals();
// Set while none is alive; tests wait for the stop to block on it.
HANDLE NoLiveRetrievalsEvent();
