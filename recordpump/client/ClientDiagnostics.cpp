/*
 * Holds the client's one diagnostics group and writes time-stamped text to it or to standard
 * output. The group pointer and the options hook share one lock, held just long enough to create,
 * read or set them. Commands, streams and the getter fetch the group through that lock, and before
 * RegisterClientDiagnostics has run they find none.
 */
#include "ClientDiagnostics.h"

#include <iostream>
#include <mutex>

#include "NodeManager.h"
#include "RegisterInput.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/MSecTime.h"
#include "tools/utils/QOXmsg.h"

namespace
{

struct DiagnosticsState
{
    std::mutex lock;
    QODiagnosticExt* group = nullptr; // lives as long as the process
    void (*optionsHook)(QODiagnosticExt&) = nullptr;
};

DiagnosticsState& State()
{
    // Never deleted, so code that runs during the destructors at exit can still use it.
    static DiagnosticsState* state = new DiagnosticsState;
    return *state;
}

QODiagnosticExt* Group()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().group;
}

bool ClientDiagnosticsCommand(DiagCommand& command)
{
    QODiagnosticExt* group = Group();
    return group != nullptr && group->Execute(command);
}

} // namespace

void RegisterClientDiagnostics(const QOString& mode)
{
    DiagnosticsState& state = State();
    QODiagnosticExt* group = nullptr;
    void (*hook)(QODiagnosticExt&) = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.group == nullptr) {
            state.group = new QODiagnosticExt("client", &ClientDiagnosticsCommand);
        }
        group = state.group;
        hook = state.optionsHook;
    }
    // From here on the lock is free: an option or hook that asks for the group takes the same
    // mutex, which a thread must not lock twice.
    if (!mode.IsEmpty()) {
        if (const auto option = group->FindOption("diag")) {
            option->Set(mode, *group);
        }
        NodeManager::SetWatchFlagsForAll(7, true);
        RegisterInput::SetAllWatchFlags(3, true);
    }
    // Runs on each registration, not just the one that made the group; a hook set later waits for
    // the next.
    if (hook != nullptr) {
        hook(*group);
    }
}

QODiagnosticExt& GetClientSubsystemDiagnostics()
{
    QODiagnosticExt* group = Group();
    if (group == nullptr) {
        throw QOXmsg("Client Subsystem diagnostics not initialized");
    }
    return *group;
}

void SetClientDiagnosticOptionsHook(void (*hook)(QODiagnosticExt& group))
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().optionsHook = hook;
}

RHCSTimeStampedDiagStream::RHCSTimeStampedDiagStream() : DiagStream(Group())
{
    *this << "\n" << MSecTime().Format(3).Data() << " ";
}

void WriteClientOutputLine(const char* text, const QOString& node)
{
    std::string line = "\n";
    line += MSecTime().Format(3).View();
    line += " ";
    line += text;
    line += node.View();
    WriteOutput(line);
}

void WriteOutput(std::string_view text)
{
    std::cout.write(text.data(), std::streamsize(text.size()));
    std::cout.flush();
}
