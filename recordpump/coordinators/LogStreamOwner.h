// What the data coordinators of a log read of the log register coordinator that owns
// them, answered from the coordinator frame.
#pragma once

#include "DataCoordinator.h"
#include "KYRTreeCoordinator.h"
#include "LogRegisterCoordinator.h"
#include "LogSchema.h"

// Lets one object be both the log register coordinator and the owner its data coordinators see
// through Interface. Each override forwards to the coordinator's own method, so owner references
// are counted on the same object.
template <class Interface>
class LogStreamOwner : public LogRegisterCoordinator, public Interface
{
public:
    using LogRegisterCoordinator::LogRegisterCoordinator;

    void AddOwnerReference() override { AddRef(); }
    void ReleaseOwnerReference() override { Release(); }
    bool IsOwnerActive() override { return IsActive(); }
    const CriticalSectionDR& GetOwnerLock() override { return GetLock(); }
    uint32_t GetOwnerPositionModulus() override { return GetPositionModulus(); }
    uint32_t GetOwnerDepth() override { return GetDepth(); }
    CompleteObjectHandle GetOwnerCompleteHandle() override { return GetCompleteHandle(); }
    QOString GetOwnerNodeName() override { return GetNodeName(); }
    IRefPtr<LogSchemaReference> GetOwnerLogSchema() override { return GetLogSchema(); }
    // The node manager and the average update interval are not kept here: they are asked of the
    // tree coordinator on each call, so that coordinator must be reachable whenever a data
    // coordinator asks.
    NodeManager::Reference GetOwnerNodeManager() override { return GetTreeCoordinator()->GetNodeManager(); }
    double GetOwnerAverageUpdateInterval() override { return GetTreeCoordinator()->GetAverageUpdateInterval(); }
    void SuspendOwnerFor(const QOString& text) override { SuspendFor(text); }
};
