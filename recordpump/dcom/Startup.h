// The start-up sequence: the node registers its name, then the debug log, the
// diagnostics group and the client, server and object subsystems are set up in turn on
// a start-up thread of their own while the caller waits.
#pragma once

#include <string>

#include "network/StartupManager.h"
#include "tools/utils/QOString.h"

class InitializationDialog : public StartupManager
{
public:
    InitializationDialog(bool serviceMode, const QOString& nodeName, const QOString& treeFolder,
                         const QOString& treeFile, const QOString& diagnosticsMode);

    bool StartUp(const QOString& nodeName) override { return Run(nodeName); }
    // The sequence; failures leave it as exceptions, after their system-log line.
    bool Run(const QOString& nodeName);

protected:
    // The thread's body runner, which the sequence's Run does not replace.
    using StartupManager::Run;

private:
    void Steps(const QOString& nodeName);

    QOString nodeName_;
    QOString treeFolder_;
    QOString treeFile_;
    QOString diagnosticsMode_;
    [[maybe_unused]] bool serviceMode_;
};

// The process-wide node name of the server; the registered name replaces it.
QOString ServerNodeName();
void SetServerNodeName(const QOString& name);

// True when the sequence completed; else failure (when given) holds why, as the
// start-up thread found it, or is empty when it found nothing to say.
bool RunInitializationDialog(bool serviceMode, const QOString& treeFolder, const QOString& treeFile,
                             const QOString& diagnosticsMode, std::string* failure = nullptr);

// The stop functions of the subsystems the sequence set up, in reverse order: object
// subsystem, server, client, debug log. Each runs once; the entry point calls it before
// the process ends, while every static still lives.
void StopSubsystems();

// Below 1024 (or unset) the communications-server receive queue becomes 1024.
void RaiseReceiveQueue();
