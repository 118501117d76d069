// The coordinator of an event log register (of an event log or system log
// controller): its one stream, named "", is an event-log data coordinator.
#pragma once

#include <cstdint>

#include "EventLogDataCoordinator.h"
#include "LogStreamOwner.h"

class EventLogControllerCoordinator;
class EventLogRegisterObj;
class ObjList;

class EventCoordinator : public LogStreamOwner<EventLogDataCoordinatorOwner>
{
public:
    // handle: the event log register's; parent: the controller's coordinator.
    EventCoordinator(uint32_t handle, EventLogControllerCoordinator* parent);
    // Drops the stream first.
    ~EventCoordinator() override;

    // The controller's depth setting; 4294967295 until it has been read.
    uint32_t GetDepth() override;
    // A new stream, not yet counted.
    DataCoordinator* CreateDataCoordinator(const QOString& stream) override;
    const LogRegisterObj* FindLogRegister(const ObjList* objects) override;
    // The register must be an event log register ("Not an Event Log Register").
    const EventLogRegisterObj* FindEventLogRegister(const ObjList* objects);

    // The controller asks each node for its objects.
    void RequestMissing(const CompleteHandleDictionary& missing) override;

private:
    EventLogControllerCoordinator* const controller_;
};
