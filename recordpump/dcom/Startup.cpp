/*
 * Brings the server's subsystems up in a fixed order on the start-up thread and stops them in
 * reverse. RunInitializationDialog builds the dialog from the shared node name and blocks in
 * RunAndWait; on that thread Run wraps Steps, logs a failure and passes it on as an exception. The
 * node name lives behind a lock and is replaced by the registered one after success. Steps also
 * records that the debug log is open, which StopSubsystems reads later.
 */
#include "Startup.h"

#include <com.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "DebugLog.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "network/NOM.h"
#include "qodl/qodl.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ReportCaught.h"
#include "tools/utils/SystemLog.h"
#include "tools/utils/VantoroDirectories.h"

namespace
{

constexpr uint32_t kTimeoutMs = 60000;
constexpr const char* kSourceFile = "Startup.cpp";

struct NodeState
{
    CriticalSectionDR lock;
    QOString name;
};

NodeState& Node()
{
    // Allocated once and not deleted, so the lock and name stay usable for threads that still run
    // while statics are destroyed.
    static NodeState* const state = new NodeState;
    return *state;
}

void StopServerAtExit()
{
    StopServerSubsystem();
}

std::atomic<bool> g_debugLogOpen{false};

// A start-up step's failure is logged and passed on.
constexpr CaughtStyle kStepFailure{.kinds = CaughtKinds::NotStructured, .unknownText = "Unknown exception"};

} // namespace

QOString ServerNodeName()
{
    const CriticalSectionDR::Acquire hold(Node().lock);
    // The copy is made before hold is released, so a caller cannot see a half-written name.
    return Node().name;
}

void SetServerNodeName(const QOString& name)
{
    const CriticalSectionDR::Acquire hold(Node().lock);
    Node().name = name;
}

void RaiseReceiveQueue()
{
    const char* value = std::getenv("QEL_NETUSER_RECVQUEUE");
    // Base 0 reads decimal, 0x and leading-0 octal; unset or non-numeric text counts as 0. "0x800"
    // is 2048 and stays, "512" is replaced by 1024.
    const long frames = value != nullptr ? std::strtol(value, nullptr, 0) : 0;
    if (frames < 1024) {
        SetEnvironmentVariableA("QEL_NETUSER_RECVQUEUE", "1024");
    }
}

InitializationDialog::InitializationDialog(bool serviceMode, const QOString& nodeName, const QOString& treeFolder,
                                           const QOString& treeFile, const QOString& diagnosticsMode)
    : StartupManager(nodeName, "RECORDPUMP"), nodeName_(nodeName), treeFolder_(treeFolder), treeFile_(treeFile),
      diagnosticsMode_(diagnosticsMode), serviceMode_(serviceMode)
{
}

void InitializationDialog::Steps(const QOString& nodeName)
{
    nodeName_ = nodeName;
    WriteSystemLog(LogPriority::Diagnostic, nodeName_, LogEventCode::Common, SLMessage("Started"),
                   QOString("RECORDPUMP"), QOString());
    NOM::Instance()->Refresh(true);
    OpenDebugLog(nodeName_, diagnosticsMode_);
    // Set only after OpenDebugLog has returned; if that throws, StopSubsystems leaves
    // qodl_shutdown out.
    g_debugLogOpen = true;
    CreateServerDiagnostics(diagnosticsMode_);
    // The server body raised it before any thread started; this finds it done.
    RaiseReceiveQueue();

    std::cout << "\nInitializing client subsystem" << std::endl;
    InitClientSubsystem(nodeName_, kTimeoutMs, diagnosticsMode_);

    std::cout << "Initializing server subsystem" << std::endl;
    g_ProgramManagerFailureHook = nullptr;
    // Instance() may answer with null or throw when there is no manager; either way made stays
    // false and one is started. An existing manager is kept.
    bool made = false;
    try {
        made = HYP_ProgramManager::Instance() != nullptr;
    } catch (const QOXmsg&) {
        // None yet.
    }
    if (!made) {
        HYP_ProgramManager::Start(nodeName_, kTimeoutMs);
        HYP_ProgramManager::CreateInstance(nodeName_);
    }
    // A second sequence in the process registers nothing again: each stop runs once.
    static std::once_flag serverStop;
    // The handler serves an end through exit(); main ends with _Exit, which runs no such handlers,
    // and calls StopSubsystems itself.
    std::call_once(serverStop, [] { std::atexit(&StopServerAtExit); });

    std::cout << "Initializing KYR subsystem" << std::endl;
    // The defaults go into the members because Run's handler builds the failing path from them.
    // Node "site1" gives the folder "<server directory>/site1" and the file "site1".
    if (treeFolder_.IsEmpty()) {
        treeFolder_ = VantoroDirectories::Instance().GetServerDirectory() + "/" + nodeName_;
    }
    if (treeFile_.IsEmpty()) {
        treeFile_ = nodeName_;
    }
    InitializeKyrSubsystem(nodeName_, treeFolder_, treeFile_, diagnosticsMode_);
    std::cout << "Initialization complete" << std::endl;
}

bool InitializationDialog::Run(const QOString& nodeName)
{
    try {
        Steps(nodeName);
    } catch (const BadDataFile& failure) {
        // The reader's own text says neither the file nor the line.
        const QOString text = CorruptTreeFileText(treeFolder_ + "/" + treeFile_, failure.Report());
        // The text with path and reader's report is both logged and thrown, so the waiting caller
        // gets the same words as the log.
        ReportCaught(nodeName_, text.Data(), kSourceFile, __LINE__, kStepFailure);
        throw QOXmsg(text);
    } catch (...) {
        ReportCurrentCaught(nodeName_, kSourceFile, __LINE__, kStepFailure);
        throw;
    }
    return true;
}

void StopSubsystems()
{
    static std::once_flag stopped;
    // A second caller waits until the first has finished, then does nothing.
    std::call_once(stopped, [] {
        StopKyrSubsystem();
        StopServerSubsystem();
        StopClientSubsystem();
        if (g_debugLogOpen.exchange(false)) {
            qodl_shutdown();
        }
    });
}

bool RunInitializationDialog(bool serviceMode, const QOString& treeFolder, const QOString& treeFile,
                             const QOString& diagnosticsMode, std::string* failure)
{
    auto dialog = std::make_unique<InitializationDialog>(serviceMode, ServerNodeName(), treeFolder, treeFile,
                                                         diagnosticsMode);
    const bool done = dialog->RunAndWait();
    if (done) {
        SetServerNodeName(StartupManager::NodeName());
    } else if (failure != nullptr) {
        *failure = dialog->failure.View();
    }
    return done;
}
