// The server subsystem: the thread that lets the program store run its due standing
// programs once a second, and the stop of the subsystem at process exit.
#pragma once

#include "tools/utils/CreatedThread.h"
#include "tools/utils/SynchronizationMessagesDC.h"

// Manual reset; set, it ends the server thread.
EventDC& ServerShutdownEvent();

class RH_ServerSubsystemThread : public CreatedThread
{
public:
    static constexpr DWORD kCyclePeriodMs = 1000;

    // Created suspended.
    RH_ServerSubsystemThread();
    ~RH_ServerSubsystemThread() override;

    // Resumes the program manager's thread, then makes and starts the server thread.
    static void Start();
    // The process-wide server thread; none before Start.
    static RH_ServerSubsystemThread* Instance();

    void Cycle();

protected:
    DWORD Main() override;

private:
    bool firstCycle_ = true;
};

// Sets the shutdown event, destroys the server thread, then stops and destroys the
// program manager.
void StopServerSubsystem();
