// The coordinator of an event log register (of an event log or system log
// controller): its one stream, named "", is an event-log data coordinator.
#pragma once

#include <cstdint>

#include "EventLogDataCoordinator.h"

class EventLogControllerCoordinator;
class EventLogRegisterObj;
class ObjList;

class EventCoordinator : public EventLogDataCoordinatorOwner
{
public:
    // handle: the event log register's; parent: the controller's coordinator.
    EventCoordinator(uint32_t handle, EventLogControllerCoordinator* parent);
    ~EventCoordinator() override;

    // The controller's depth setting; 4294967295 until it has been read.
    uint32_t GetDepth();
    // A new stream, not yet counted.
    DataCoordinator* CreateDataCoordinator(const QOString& stream);
    // The register in the objects; "Not an Event Log Register" when it is another kind.
    EventLogRegisterObj* FindEventLogRegister(const ObjList& objects);
};
