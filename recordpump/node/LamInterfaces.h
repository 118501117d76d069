// What log acquisition holds of the log coordinators, which sit above this library:
// counted interfaces with only what the modules call.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "nodes/ptmodel.h"
#include "recordpump/client/NodeManager.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class LogRegisterInput;

namespace LAM
{

// The database side of one data source.
class ILogSchema : public RefBase
{
public:
    ~ILogSchema() override;
    virtual QOString DataSourceText() = 0;
    // False when the data source could not be opened.
    virtual bool HasInterfaceObject() = 0;
};

// The tree coordinator of one node for one data source; its views are the node
// coordinators.
class ITreeCoordinator : public RefBase, public PTModel
{
public:
    ~ITreeCoordinator() override;
    virtual NodeManager::Reference GetNodeManager() = 0;
};

struct DataCoordinatorStatistics
{
    uint32_t processedRecords = 0;
    float retrievalTime = 0.0f;
    float processingTime = 0.0f;
    uint32_t pendingRecords = 0;
    uint32_t missedRecords = 0; // positions the device no longer held when asked for
};

class IDataCoordinator : public RefBase
{
public:
    ~IDataCoordinator() override;
    virtual double GetRetrievalRate() = 0;
    virtual double GetGenerationRate() = 0;
    virtual uint32_t GetPendingRecords() = 0;
    virtual bool IsCaughtUp() = 0;
    // The log register input's estimates; has is false without an input.
    virtual bool HasLogRegisterInput() = 0;
    virtual uint32_t GetLowerEstimate() = 0;
    virtual double GetUpperEstimate() = 0;
    // Read under its tree's lock; false when it keeps none.
    virtual bool GetStatistics(DataCoordinatorStatistics& statistics) = 0;
};

class ILogCoordinator : public RefBase
{
public:
    ~ILogCoordinator() override;
    virtual void CollectDataCoordinators(std::vector<IRefPtr<IDataCoordinator>>& coordinators) = 0;
    virtual bool IsNodeAlive() = 0;
    virtual bool IsConfigured() = 0;
};

// One node's coordinator: of all its logs (auto) or of the wired inputs.
class INodeCoordinator : public RefBase, public PTView
{
public:
    ~INodeCoordinator() override;
    virtual bool IsAuto() = 0;
    virtual void AddInput(uint32_t log) = 0;
    virtual void RemoveInput(uint32_t log) = 0;
    virtual uint32_t GetLogCount() = 0;
    virtual void AdoptPendingInputs() = 0;
    // Failures raise QOXmsg.
    virtual void Link() = 0;
    virtual void Unlink() = 0;
    virtual void CollectRequestHandles(std::set<uint32_t>& handles) = 0;
    virtual IRefPtr<ILogCoordinator> FindLogCoordinator(uint32_t log) = 0;
    virtual int32_t GetNodeManagerState() = 0;
    virtual IRefPtr<ITreeCoordinator> TreeCoordinator() = 0;
};

} // namespace LAM
