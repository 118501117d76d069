// The coordinator of one logging module of a node's tree for one data source: a data
// recorder, an event log controller or a system log controller. It takes the module's
// description over once the node has sent its setups and its log register, starts the
// configuration of the recorded inputs with the data source, and watches the other
// nodes whose registers feed the module's inputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "KYRTreeCoordinator.h"
#include "ModuleCoordinator.h"
#include "RecorderInputConfiguration.h"
#include "nodes/ptmodel.h"
#include "tools/utils/QOCollections.h"

class LogRegisterCoordinator;
class ManagerCoordinator;
class ModuleObj;
class PICType;

class LogModuleCoordinator : public ModuleCoordinator, public PTView, public RecorderInputConfiguration
{
public:
    // Inactive, dirty, setup count 0, no configuration under way.
    LogModuleCoordinator(uint32_t module, ManagerCoordinator* parent);
    ~LogModuleCoordinator() override;

    // Takes the module's description over when dirty, then the configuration and the
    // data coordinators; nothing while inactive or disabled by the polling control.
    void Update(const ObjList* objects, const RequestedObjects* requested,
                const RequestedObjects* passThrough) override;
    // Also the log register coordinator; the configuration under way is dropped.
    void Suspend() override;
    // Also the log register coordinator; a dirty module is asked for again.
    void Restore() override;
    // The own node and every foreign node are late or alive.
    bool IsNodeAlive() override;
    // Set when a configuration completes, cleared by MarkDirty.
    bool IsConfigured() override;
    // Drops the log's data coordinators and the configuration under way.
    void MarkDirty() override;

    virtual LogRegisterCoordinator* GetLogCoordinator() = 0;
    // Leaves every foreign tree coordinator; run by every destructor of the family.
    virtual void DetachForeignTrees();
    virtual void SetSetupHandles(const std::vector<uint32_t>* setups);
    virtual void SetOutputHandles(const std::vector<uint32_t>* outputs);
    virtual void SetInputHandles(const std::vector<CompleteObjectHandle>* inputs);
    // Appends the inputs whose values are recorded.
    virtual void CollectRecordedInputs(const std::vector<CompleteObjectHandle>* inputs,
                                       std::vector<CompleteObjectHandle>& out) = 0;
    // One setup value (index from 1); true when this kind takes it.
    virtual bool ApplySetup(uint16_t index, const PICType& value);
    virtual bool IsEventLog();

    // The messages of the other nodes' tree coordinators (and the own node's Refresh).
    void Update(PTModel* model, PTModel::Message* message) override { ReceiveMessage(model, message); }
    void ReceiveMessage(PTModel* model, PTModel::Message* message);

    bool IsDisabledByPollingControl();
    // Each setup register of the module, in the tree, as ApplySetup(position + 1).
    void ApplySetups(const ModuleObj& module);
    // The tree coordinator of another node for the own data source, attached on first
    // use with this coordinator as one of its views.
    KYRTreeCoordinatorReference ForeignTree(const QOString& node);
    void RequestObjects(const QOString& node, const Uint32Set& handles);
    void RequestHandles(const QOString& node, const CompleteHandleDictionary::Levels& levels);
    void RequestMissing(const CompleteHandleDictionary& missing);
    // Logs the required handles asked for and not delivered; answers their count.
    uint32_t ReportMissing(const QOString& node, const Uint32Set& required, const ModuleObj& module,
                           const RequestedObjects* requested);

    // Tests: the nodes whose tree coordinators are attached.
    std::vector<QOString> ForeignNodes();

protected:
    // Detaches for good: the destructors' first step, so no message attaches again.
    void CloseForeignTrees();

    const CriticalSectionDR& ConfigurationLock() override;
    QOString ConfigurationNode() override;
    uint32_t ConfigurationModuleHandle() override;
    uint32_t ConfigurationLogHandle() override;
    LogSchema& ConfigurationSchema() override;
    bool ConfigurationIsDirty() override;
    bool ConfigurationIsActive() override;
    void ConfigurationMarkDirty() override;
    void ConfigurationRestore() override;
    void ConfigurationRequestMissing(const CompleteHandleDictionary& missing) override;
    void ConfigurationSuspendFor(const QOString& text) override;
    void ConfigurationCompleted() override;
    void DropStreams() override;
    void StartStream(const QOString& stream, const Uint32Set& columns, std::optional<uint32_t> position,
                     std::optional<double> time) override;
    void PollStream(const QOString& stream) override;

private:
    void UpdateBody(const ObjList* objects, const RequestedObjects* requested, const RequestedObjects* passThrough);
    void ReceiveBody(PTModel* model, PTModel::Message* message);
    NodeManager::Reference NodeManagerOf(const QOString& node);

    // Under the node lock; created on first use.
    std::unique_ptr<std::map<QOString, KYRTreeCoordinatorReference>> foreign_;
    std::atomic<bool> configured_{false};
    // Under the node lock.
    bool closing_ = false;
};
