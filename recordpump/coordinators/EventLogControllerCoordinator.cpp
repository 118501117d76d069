/*
 * Keeps the depth setting and the one event coordinator of a log controller. ApplySetup stores the
 * depth and GetDepth hands it to the event coordinator, both under the lock, so either may be
 * called from another thread.
 */
#include "EventLogControllerCoordinator.h"

#include "EventCoordinator.h"
#include "kyr/typescpp/PICNumeric.h"

// log_ is initialised before depth_, so the event coordinator's constructor gets a parent whose
// depth must not be read yet.
EventLogControllerCoordinator::EventLogControllerCoordinator(uint32_t module, ManagerCoordinator* parent, uint32_t log)
    : LogModuleCoordinator(module, parent), log_(new EventCoordinator(log, this))
{
}

EventLogControllerCoordinator::~EventLogControllerCoordinator()
{
    // Done in the body, while log_ still exists. For a system log controller the derived
    // destructor has already made this call once.
    CloseForeignTrees();
}

LogRegisterCoordinator* EventLogControllerCoordinator::GetLogCoordinator()
{
    return log_.Get();
}

EventCoordinator* EventLogControllerCoordinator::GetEventLog()
{
    return log_.Get();
}

void EventLogControllerCoordinator::CollectRecordedInputs(const std::vector<CompleteObjectHandle>*,
                                                          std::vector<CompleteObjectHandle>&)
{
}

bool EventLogControllerCoordinator::ApplySetup(uint16_t index, const PICType& value)
{
    if (index == 1) {
        // A value that is not numeric leaves the depth as it was and returns false, like an
        // unknown index.
        if (const auto* number = dynamic_cast<const NumericType*>(&value)) {
            const CriticalSectionDR::Acquire hold(GetLock());
            depth_ = number->AsUnsigned();
            return true;
        }
    }
    return false;
}

uint32_t EventLogControllerCoordinator::GetDepth()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return depth_;
}

SystemLogControllerCoordinator::SystemLogControllerCoordinator(uint32_t module, ManagerCoordinator* parent,
                                                               uint32_t log)
    : EventLogControllerCoordinator(module, parent, log)
{
}

SystemLogControllerCoordinator::~SystemLogControllerCoordinator()
{
    CloseForeignTrees();
}
