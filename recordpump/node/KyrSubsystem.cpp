/*
 * Holds the one SubsystemState of the process and hands out its parts. The node name, the tree and
 * the diagnostics pointer are read and replaced under the state's lock, and getters for the name
 * and the tree return copies, so callers need not hold it. The two events are given out by
 * reference and signal on their own. InstallKyrSubsystemTree must run before the tree is of use,
 * and StartKyrSubsystemDiagnostics before KyrSubsystemDiagnostics. LogKyrTreeChange turns two
 * handles into one readable log entry.
 */
#include "KyrSubsystem.h"

#include <vector>

#include "HypKyr.h"
#include "qodl/QODiagnostic.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace
{

struct SubsystemState
{
    CriticalSectionDR lock;
    QOString nodeName;
    TimedKyrObjListPtrWithSave tree{nullptr};
    EventDC shutdown{true, false};
    EventDC save{false, false};
    QODiagnosticExt* diagnostics = nullptr;
};

SubsystemState& State()
{
    // Allocated once and never deleted, so code that runs during process exit can still reach the
    // lock and the events.
    static SubsystemState* const state = new SubsystemState;
    return *state;
}

TimedKyrObjListPtrWithSave SharedTree()
{
    return KyrSubsystemTree();
}

// The label or name of a registered object with its text, or the text alone.
void AppendPart(QOString& text, const CompleteObjectHandle& handle, const QOString& part, bool second)
{
    // The separator needs text on its left: "Pump: on" and "Valve: off" become "Pump: on - Valve:
    // off", but a second part after an empty first stands alone.
    if (second && !text.IsEmpty()) {
        text += " - ";
    }
    QOString piece;
    const HypKyrReference object = FindHypKyrByHandle(handle.handle);
    bool named = false;
    if (object) {
        try {
            const auto entry = object->ObjectPointer().Guard();
            if (entry.Get() != nullptr) {
                piece = entry->LabelOrName();
                named = true;
            }
        } catch (...) {
            // A failed lookup must not prevent the log entry; the part is then written without a
            // name.
            named = false;
        }
    }
    if (named) {
        // With label "Pump", the part "on" gives "Pump: on" and an empty part just "Pump".
        if (!part.IsEmpty()) {
            piece += ": ";
            piece += part.Data();
        }
    } else {
        piece = part;
    }
    text += piece.Data();
}

} // namespace

const CriticalSectionDR& KyrSubsystemLock()
{
    return State().lock;
}

TimedKyrObjListPtrWithSave KyrSubsystemTree()
{
    SubsystemState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    return state.tree;
}

EventDC& KyrShutdownEvent()
{
    return State().shutdown;
}

EventDC& KyrSaveEvent()
{
    return State().save;
}

QOString KyrSubsystemNodeName()
{
    SubsystemState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    return state.nodeName;
}

bool IsShutdownRequested()
{
    // A timeout of zero only polls. As the event is manual reset, the poll does not use up the
    // signal.
    return WaitForSingleObject(KyrShutdownEvent().Handle(), 0) == WAIT_OBJECT_0;
}

void InstallKyrSubsystemTree(const TimedKyrObjListPtrWithSave& tree, const QOString& nodeName)
{
    SubsystemState& state = State();
    // Declared outside the locked block, so that the old holder is released only after the lock
    // has been given up.
    TimedKyrObjListPtrWithSave previous(nullptr);
    {
        const CriticalSectionDR::Acquire hold(state.lock);
        previous = state.tree;
        state.tree = tree;
        state.nodeName = nodeName;
    }
    // A null tree also withdraws the source, so lookups are not sent to an empty holder.
    SetOwnTreeSource(tree.IsNull() ? nullptr : &SharedTree);
}

void SetKyrSubsystemNodeName(const QOString& name)
{
    SubsystemState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    state.nodeName = name;
}

namespace
{

bool KyrSubsystemDiagnosticsCommand(DiagCommand& command)
{
    return KyrSubsystemDiagnostics().Execute(command);
}

} // namespace

// A repeated call reuses the existing group and only applies the text.
void StartKyrSubsystemDiagnostics(const QOString& startupText)
{
    SubsystemState& state = State();
    QODiagnosticExt* group = nullptr;
    {
        const CriticalSectionDR::Acquire hold(state.lock);
        if (state.diagnostics == nullptr) {
            // Lives as long as the process: other parts keep options in it.
            state.diagnostics = new QODiagnosticExt("rhkyr", &KyrSubsystemDiagnosticsCommand);
        }
        group = state.diagnostics;
    }
    // The lock is already released here, so the option's code runs without it.
    if (!startupText.IsEmpty()) {
        if (const auto option = group->FindOption("diag")) {
            option->Set(startupText, *group);
        }
    }
}

void ForgetKyrSubsystemDiagnosticsForTesting()
{
    SubsystemState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    // Keeps the old groups reachable, because options may still be referred to after the group is
    // forgotten.
    static std::vector<QODiagnosticExt*>* const retired = new std::vector<QODiagnosticExt*>;
    if (state.diagnostics != nullptr) {
        retired->push_back(state.diagnostics);
        state.diagnostics = nullptr;
    }
}

QODiagnosticExt& KyrSubsystemDiagnostics()
{
    SubsystemState& state = State();
    const CriticalSectionDR::Acquire hold(state.lock);
    if (state.diagnostics == nullptr) {
        throw QOXmsg("RH KYR Subsystem diagnostics not initialized");
    }
    return *state.diagnostics;
}

void LogKyrTreeChange(const CompleteObjectHandle& first, const QOString& firstText, const CompleteObjectHandle& second,
                      const QOString& secondText)
{
    QOString text;
    AppendPart(text, first, firstText, false);
    AppendPart(text, second, secondText, true);
    // The text goes through "%s", so a percent sign in a label is not taken for a format.
    WriteSystemLog(LogPriority::Information, KyrSubsystemNodeName(), LogEventCode::Common, SLMessage("%s", text.Data()),
                   QOString("RECORDPUMP"), QOString());
}
