// The coordinator of a data recorder's log register: its streams are log data
// coordinators, one per input group, and read the recorder's settings through it.
#pragma once

#include <cstdint>

#include "LogDataCoordinator.h"
#include "LogStreamOwner.h"

class RecorderCoordinator;

class LogCoordinator : public LogStreamOwner<LogDataCoordinatorOwner>
{
public:
    // handle: the log register's; parent: the recorder's coordinator, which holds this.
    LogCoordinator(uint32_t handle, RecorderCoordinator* parent);
    // Drops the streams first.
    ~LogCoordinator() override;

    // The recorder's depth setting; 4294967295 until it has been read.
    uint32_t GetDepth() override;
    // A new stream, not yet counted.
    DataCoordinator* CreateDataCoordinator(const QOString& stream) override;

    // The recorder's settings, read under the node lock.
    CompleteObjectHandle GetReArmInput() override;
    uint32_t GetStatusOutputHandle() override;
    bool IsStopWhenFull() override;

private:
    RecorderCoordinator* const recorder_;
};
