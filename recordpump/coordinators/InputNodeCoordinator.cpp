/*
 * Tracks a fixed set of wanted log handles through three stages: pending, input and log
 * coordinator. AddInput makes a handle pending, TakePendingHandles moves it to the inputs, and
 * ProcessTree turns inputs found in a tree into log coordinators. A log that disappears goes back
 * to the inputs, so later requests ask for it again. The node lock guards the inputs, and requests
 * to the manager are sent after it is released.
 */
#include "InputNodeCoordinator.h"

#include "KYRTreeCoordinator.h"
#include "LogRegisterCoordinator.h"
#include "kyr/objects/ObjList.h"

InputNodeCoordinator::InputNodeCoordinator(const IRefPtr<KYRTreeCoordinator>& tree) : NodeCoordinator(tree)
{
}

InputNodeCoordinator::~InputNodeCoordinator()
{
    DetachFromTree();
    const CriticalSectionDR::Acquire hold(Lock());
    inputs_.reset();
}

// Takes no lock itself; the callers here hold the node lock.
void InputNodeCoordinator::AddToInputs(uint32_t log)
{
    AddTo(inputs_, log);
}

void InputNodeCoordinator::RemoveFromInputs(uint32_t log)
{
    RemoveFrom(inputs_, log);
}

void InputNodeCoordinator::CopyInputs(Uint32Set& out)
{
    const CriticalSectionDR::Acquire hold(Lock());
    CopyFrom(inputs_, out);
}

uint32_t InputNodeCoordinator::GetLogCount()
{
    const CriticalSectionDR::Acquire hold(Lock());
    return (inputs_ ? inputs_->Entries() : 0) + logs_.Entries() + PendingHandleCount();
}

void InputNodeCoordinator::CollectRequestHandles(std::set<uint32_t>& handles)
{
    const CriticalSectionDR::Acquire hold(Lock());
    NodeCoordinator::CollectRequestHandles(handles);
    if (inputs_) {
        handles.insert(inputs_->begin(), inputs_->end());
    }
}

void InputNodeCoordinator::AddInput(uint32_t log)
{
    const CriticalSectionDR::Acquire hold(Lock());
    // Handle 0 is refused, and a handle that is already an input or a log is not queued again, so
    // GetLogCount does not count it twice.
    if (log == 0 || logs_.Contains(log) || (inputs_ && inputs_->Contains(log))) {
        return;
    }
    AddPendingHandle(log);
}

void InputNodeCoordinator::RemoveInput(uint32_t log)
{
    // Whatever goes is destroyed after the lock.
    const IRefPtr<LogRegisterCoordinator> kept = FindLogRegisterCoordinator(log);
    // Locals are destroyed in reverse order, so this lock is released before kept lets go of the
    // coordinator.
    const CriticalSectionDR::Acquire hold(Lock());
    RemovePendingHandle(log);
    RemoveFromInputs(log);
    RemoveLogCoordinator(log);
}

void InputNodeCoordinator::AdoptPendingInputs()
{
    // Both sets are thrown away; passing the second one is what makes TakePendingHandles move its
    // handles to the inputs.
    Uint32Set a;
    Uint32Set b;
    TakePendingHandles(a, &b);
}

void InputNodeCoordinator::RequestObjects()
{
    Uint32Set request;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        CopyFrom(inputs_, request);
        CopyLogHandles(request);
    }
    if (!request.IsEmpty()) {
        Manager()->RequestObjects(&request);
    }
}

void InputNodeCoordinator::TakePendingHandles(Uint32Set& a, Uint32Set* b)
{
    const CriticalSectionDR::Acquire hold(Lock());
    NodeCoordinator::TakePendingHandles(a, b);
    if (b != nullptr) {
        for (const uint32_t handle : *b) {
            AddToInputs(handle);
        }
    }
}

void InputNodeCoordinator::RequestInputs()
{
    Uint32Set request;
    CopyInputs(request);
    if (!request.IsEmpty()) {
        Manager()->RequestObjects(&request);
    }
}

// Only handles that were asked for can be judged missing. With inputs 5 and 6 both requested and a
// tree holding just 5, 5 is restored while 6 is logged and stays an input. With requested null, no
// input is restored.
void InputNodeCoordinator::ProcessTree(const ObjList* objects, const RequestedObjects* requested)
{
    const auto wasRequested = [requested](uint32_t handle) {
        return requested != nullptr && requested->levels.count(handle) != 0;
    };
    Uint32Set found;
    {
        const CriticalSectionDR::Acquire hold(Lock());
        if (inputs_) {
            for (const uint32_t handle : *inputs_) {
                if (!wasRequested(handle)) {
                    continue;
                }
                if (objects != nullptr && objects->Find(handle) != nullptr) {
                    found.Insert(handle);
                } else {
                    WriteProgress(HandleText(handle) + " does not exist.");
                }
            }
        }
    }

    Uint32Set known;
    CopyLogHandles(known);
    for (const uint32_t handle : known) {
        // Without a tree each known log goes back to the inputs; with one, an absent log does so
        // only if it was requested, since otherwise its absence proves nothing.
        if (objects == nullptr || (objects->Find(handle) == nullptr && wasRequested(handle))) {
            const IRefPtr<LogRegisterCoordinator> kept = FindLogRegisterCoordinator(handle);
            const CriticalSectionDR::Acquire hold(Lock());
            RemoveLogCoordinator(handle);
            AddToInputs(handle);
            WriteProgress(HandleText(handle) + " has been destroyed.");
        }
    }

    if (objects != nullptr && !found.IsEmpty()) {
        Outcomes outcomes;
        RestoreLogs(objects, found, &outcomes);
        const CriticalSectionDR::Acquire hold(Lock());
        // A handle leaves the inputs whatever its outcome says; one without an outcome stays and
        // is requested again.
        for (const auto& [handle, outcome] : outcomes) {
            RemoveFromInputs(handle);
        }
    }
}

void InputNodeCoordinator::ResetAfterSwapout()
{
    const CriticalSectionDR::Acquire hold(Lock());
    // The handles are saved before the base's reset runs, so they are taken from the logs as they
    // stood until then.
    for (const auto& slot : logs_) {
        AddToInputs(slot.key);
    }
    NodeCoordinator::ResetAfterSwapout();
}
