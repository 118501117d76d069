/*
 * Connects an event stream to its surroundings: depth and requests for missing objects go to the
 * controller, and the register comes from the object list.
 */
#include "EventCoordinator.h"

#include "EventLogControllerCoordinator.h"
#include "kyr/objects/KYRReg.h"

EventCoordinator::EventCoordinator(uint32_t handle, EventLogControllerCoordinator* parent)
    : LogStreamOwner(handle, parent), controller_(parent)
{
}

EventCoordinator::~EventCoordinator()
{
    // The streams refer to this owner and call its overrides, which can no longer be reached once
    // this body has ended.
    DropDataCoordinators();
}

uint32_t EventCoordinator::GetDepth()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return controller_->GetDepth();
}

DataCoordinator* EventCoordinator::CreateDataCoordinator(const QOString& stream)
{
    return new EventLogDataCoordinator(stream, *this);
}

const LogRegisterObj* EventCoordinator::FindLogRegister(const ObjList* objects)
{
    return FindEventLogRegister(objects);
}

const EventLogRegisterObj* EventCoordinator::FindEventLogRegister(const ObjList* objects)
{
    // The base class is named because a virtual call would come back here through the override
    // without end. A null result fails the cast and throws as well.
    const auto* log = dynamic_cast<const EventLogRegisterObj*>(LogRegisterCoordinator::FindLogRegister(objects));
    if (log == nullptr) {
        throw QOXmsg("Not an Event Log Register");
    }
    return log;
}

void EventCoordinator::RequestMissing(const CompleteHandleDictionary& missing)
{
    controller_->RequestMissing(missing);
}
