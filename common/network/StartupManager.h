// Registers the process's node name with the suite's node registrar (or takes the one
// it proposes) on a thread of its own, then runs the application's start-up step with
// that name. One start-up manager exists per process.
#pragma once

#include <cstdint>

#include <windows.h>

#include "tools/utils/QOString.h"
#include "tools/utils/Win32Thread.h"

class StartupManager : public Win32::Thread
{
public:
    static constexpr const char* kRegistrarName = "NodeBook.NodeBookRegistrar";
    static constexpr uint32_t kConnectTimeoutMs = 60000;

    // Stores both names process-wide; the thread is made suspended.
    StartupManager(const QOString& nodeName, const QOString& applicationType);
    ~StartupManager() override;

    // Runs the registration and waits for it; the start-up step's result. A refused
    // start-up ends the process with exit code 0 when endProcessWhenRefused is set.
    bool RunAndWait();
    // Waits without time-out for the thread to end.
    virtual void WaitForEnd();
    virtual void RegisterNodeName();
    // The application's start-up with the registered name; whether it succeeded.
    virtual bool StartUp(const QOString& nodeName) = 0;

    // To the system log: priority 191, event code 100, the node name, "Unknown".
    static void ReportStartupError(const QOString& text);

    static QOString NodeName();
    static QOString ApplicationType();

    uint8_t registered = 0;
    uint8_t endProcessWhenRefused = 0;
    uint32_t tries = 1;
    uint32_t connectTimeout = 0;
    // Why the start-up did not succeed, for the caller to show with its end: the report
    // written, or the failure's own text where the report names none; empty when the
    // start-up step returned false without a failure or nothing went wrong.
    QOString failure;

protected:
    DWORD Main() override;
};
