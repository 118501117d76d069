// The log module coordinators of event log controllers and of system log controllers:
// one event log, one stream, and the depth as their only setting.
#pragma once

#include <cstdint>
#include <vector>

#include "LogModuleCoordinator.h"

class EventCoordinator;

class EventLogControllerCoordinator : public LogModuleCoordinator
{
public:
    // Makes the event coordinator of the log register with this coordinator as parent.
    EventLogControllerCoordinator(uint32_t module, ManagerCoordinator* parent, uint32_t log);
    ~EventLogControllerCoordinator() override;

    LogRegisterCoordinator* GetLogCoordinator() override;
    EventCoordinator* GetEventLog();
    // Records no inputs.
    void CollectRecordedInputs(const std::vector<CompleteObjectHandle>* inputs,
                               std::vector<CompleteObjectHandle>& out) override;
    // 1: depth (numeric).
    bool ApplySetup(uint16_t index, const PICType& value) override;
    bool IsEventLog() override { return true; }

    // Under the node lock.
    uint32_t GetDepth();

private:
    ChildHold<EventCoordinator> log_;
    // Under the node lock.
    uint32_t depth_ = 0xFFFFFFFF;
};

// A system log controller behaves as an event log controller.
class SystemLogControllerCoordinator : public EventLogControllerCoordinator
{
public:
    SystemLogControllerCoordinator(uint32_t module, ManagerCoordinator* parent, uint32_t log);
    ~SystemLogControllerCoordinator() override;
};
