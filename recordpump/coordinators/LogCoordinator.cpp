/*
 * Lets log streams read the recorder's settings by passing each question to the recorder's
 * coordinator under the node lock, and makes the streams themselves.
 */
#include "LogCoordinator.h"

#include "RecorderCoordinator.h"

LogCoordinator::LogCoordinator(uint32_t handle, RecorderCoordinator* parent)
    : LogStreamOwner(handle, parent), recorder_(parent)
{
}

LogCoordinator::~LogCoordinator()
{
    // Done here and not left to a base destructor, where virtual calls would no longer reach this
    // class's overrides.
    DropDataCoordinators();
}

uint32_t LogCoordinator::GetDepth()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return recorder_->GetDepth();
}

DataCoordinator* LogCoordinator::CreateDataCoordinator(const QOString& stream)
{
    return new LogDataCoordinator(stream, *this);
}

CompleteObjectHandle LogCoordinator::GetReArmInput()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return recorder_->GetReArmInput();
}

uint32_t LogCoordinator::GetStatusOutputHandle()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return recorder_->GetStatusOutputHandle();
}

bool LogCoordinator::IsStopWhenFull()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return recorder_->IsStopWhenFull();
}
