// The log acquisition module: a data source and a selection of logs turned into node
// coordinators, linked and unlinked by the linkage thread; its manager and its log
// source register.
#pragma once

#include <cstdint>

#include "DataSource.h"
#include "DiagnosticStatistics.h"
#include "LinkageThread.h"
#include "RHKyrModule.h"
#include "RHKyrRegisterKinds.h"
#include "recordpump/client/BooleanRegisterInput.h"

class RH_LogAcquisitionModule : public RH_KYRModule
{
public:
    explicit RH_LogAcquisitionModule(const KYRPtr<ModuleObj*>& entry);
    ~RH_LogAcquisitionModule() override;

    bool InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                       const std::vector<CompleteObjectHandle>& oldInputs) override;
    std::shared_ptr<const InputClassesList> InputClasses() override;
    std::shared_ptr<const std::vector<QOString>> InputNames() override;
    const PICType& UpdatePeriod(const PICType& argument) override;
    void CheckSetups() override;
    void CheckOutputs() override;
    void InputAdded(const CompleteObjectHandle& input) override;
    void InputRemoved(const CompleteObjectHandle& input) override;
    void GoingOffLine() override;
    void GoingOnLine() override;
    void CreateSetups() override;
    void CreateOutputs() override {}
    void Receive(PTModel* model, PTModel::Message* message) override;
    void Refresh() override;
    void DestroyRegisters() override;

    // The register text with the installation's credentials when it names the
    // installation's server; not permitted for a foreign provider, driver or DSN.
    DataSourceConnection DataSourceText();
    QOString LogSourceText();
    CompleteObjectHandle EnableInputHandle();

    // Raises "Unable to connect to data source" with the text, credentials masked.
    // At start-up a data source that cannot be opened now is taken all the same: the
    // console and the system log say so once, and the coordinators' retries open it.
    void ConnectDataSource(const DataSourceConnection& text, bool atStartUp = false);
    void BuildCoordinators();
    void StartUp();
    void EvaluateEnableInput();
    void SetEnableInput(const CompleteObjectHandle& input);
    void LinkAll();
    void UnlinkAll();
    void DropAll();
    IRefPtr<LAM::ITreeCoordinator> TreeCoordinatorFor(const QOString& node);
    IRefPtr<LAM::INodeCoordinator> FindNodeCoordinator(const QOString& node);

    uint32_t ConnectedHandle();
    IRefPtr<LAM::ILogSchema> DataSource();
    BooleanRegisterInput::Reference EnableInput();
    IRefPtr<LAM::ITreeCoordinator> LocalTree();
    LAM::NodeCoordinators NodeCoordinators();

    void AcceptStatisticsVisitor(DiagnosticStatistics::LogPerformance& visitor);
    void GatherNodeStatistics(const QOString& node, const IRefPtr<LAM::INodeCoordinator>& coordinator,
                              DiagnosticStatistics::LogPerformance& visitor);

private:
    QOString OwnNode();
    uint16_t Priority();
    void WriteOffLine();
    void WriteEnableLine(bool enabled);
    uint32_t SetupHandle(size_t position);
    void MakeRegisters(uint32_t dataSource, uint32_t logSource);
    const CriticalSectionDR& Lock() const { return ObjectLock(); }

    uint32_t connected_ = 0;
    IRefPtr<LAM::ILogSchema> dataSource_;
    BooleanRegisterInput::Reference enableInput_;
    IRefPtr<LAM::ITreeCoordinator> localTree_;
    LAM::NodeCoordinators coordinators_;
    // The enable input this module is a view of.
    BooleanRegisterInput* viewed_ = nullptr;
};

class RH_LogAcquisitionManager : public RH_GenericKYRManager<RH_LogAcquisitionModule>
{
public:
    explicit RH_LogAcquisitionManager(const KYRPtr<ManagerObj*>& entry);
    ~RH_LogAcquisitionManager() override;
    // A new tree starts with one module.
    void CreateRegisters() override;
};

namespace LAM
{

class LogSourceRegister : public RH_EnumeratedRegister
{
public:
    explicit LogSourceRegister(const KYRPtr<RegisterObj*>& entry);
    ~LogSourceRegister() override;
    // "ALL" unless two nodes are of type "NodeType_LOG", the sites and groups in
    // order, then "Input Logs".
    std::vector<QOString> Enumerations() override;
};

} // namespace LAM
