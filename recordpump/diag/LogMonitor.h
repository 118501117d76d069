// The log monitor module (class 560): whether the logs it watches are caught up or
// falling behind, and fourteen counts and rates of them, as output registers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "recordpump/diag/Statistics.h"
#include "recordpump/node/RHKyrModule.h"
#include "recordpump/node/RHKyrRegisterKinds.h"

namespace RH_DiagMod
{
// The lowest outstanding-record counts of the current and the previous window.
struct OutstandingWindow
{
    static constexpr double kWindowSeconds = 60.0;
    static constexpr double kStaleSeconds = 3600.0;

    // One update at now, elapsed seconds after the previous one, seeing the count.
    void Note(double now, double elapsed, uint32_t outstanding);
    // The lowest count since the window started is above the previous lowest.
    bool Rising() const { return oldMinimum < recentMinimum; }

    double minimumTime = 0.0;
    uint32_t oldMinimum = 0;
    uint32_t recentMinimum = 0;
};

class LogMonitorModule : public RH_KYRModule
{
public:
    static constexpr uint32_t kClass = 560;
    using Statistics = DiagnosticStatistics::AggregatePerformance;

    explicit LogMonitorModule(const KYRPtr<ModuleObj*>& entry);
    ~LogMonitorModule() override;

    void CheckSetups() override;
    void CheckOutputs() override;
    // The log inputs' class list and name when the tree entry has none.
    std::shared_ptr<const InputClassesList> InputClasses() override;
    std::shared_ptr<const std::vector<QOString>> InputNames() override;
    void InputAdded(const CompleteObjectHandle&) override {}
    void InputRemoved(const CompleteObjectHandle&) override {}
    void CreateSetups() override;
    void CreateOutputs() override;
    void Refresh() override {}
    void GoingOnLine() override;
    void Reconfigure() override;

    // Replaces what the module watches and starts the windows afresh.
    void Configure(const QOString& logSource, const QOString& logTypes, const QOString& dataSources);
    // The register notifications stay reachable beside the statistics' update.
    using RH_KYRModule::Update;
    // The statistics, rebuilt when the interval since the last update has passed.
    RefPtr<Statistics> Update();
    bool IsCaughtUp();
    bool IsFallingBehind();
    // The text of setup 0, 1 or 2.
    QOString SetupText(uint32_t index);
    // Seconds since 1970 of the last update; not above 0 before the first.
    double LastUpdateWallTime();

    // Fills the statistics; the live walk unless a test gives another.
    static void SetStatisticsBuilder(void (*builder)(DiagnosticStatistics::Statistics&));

private:
    void BindSetups(const std::vector<uint32_t>& handles);
    void BindOutputs(const std::vector<uint32_t>& handles);

    std::mutex updating_;
    RefPtr<Statistics> statistics_;
    double lastUpdate_ = 0.0;
    double lastUpdateWallTime_ = -1.0;
    OutstandingWindow window_;
};

// "ALL", the sites and software-node groups, then the input choices.
class LogSourcesRegister : public RH_EnumeratedRegister
{
public:
    using RH_EnumeratedRegister::RH_EnumeratedRegister;
    ~LogSourcesRegister() override;
    std::vector<QOString> Enumerations() override;
};

class LogTypesRegister : public RH_EnumeratedRegister
{
public:
    using RH_EnumeratedRegister::RH_EnumeratedRegister;
    ~LogTypesRegister() override;
    std::vector<QOString> Enumerations() override { return {"ALL"}; }
};

class DataSourcesRegister : public RH_EnumeratedRegister
{
public:
    using RH_EnumeratedRegister::RH_EnumeratedRegister;
    ~DataSourcesRegister() override;
    std::vector<QOString> Enumerations() override { return {"ALL"}; }
};

class BooleanOutput : public RH_BooleanRegister
{
public:
    BooleanOutput(const KYRPtr<BoolObj*>& entry, LogMonitorModule& module);
    ~BooleanOutput() override;
    const PICType& Method21(const PICType& argument) override;
    double TimeValue() override;
    virtual bool State() = 0;

protected:
    LogMonitorModule& module_;
};

class CaughtUpOutput : public BooleanOutput
{
public:
    using BooleanOutput::BooleanOutput;
    ~CaughtUpOutput() override;
    bool State() override { return module_.IsCaughtUp(); }
};

class FallingBehindOutput : public BooleanOutput
{
public:
    using BooleanOutput::BooleanOutput;
    ~FallingBehindOutput() override;
    bool State() override { return module_.IsFallingBehind(); }
};

class NumericOutput : public RH_NumericVariableRegister
{
public:
    // Null when the statistics have no value for it.
    using ValueFunction = const PICType* (*)(LogMonitorModule::Statistics& statistics, RegisteredMemoryBlob* blob);

    NumericOutput(const KYRPtr<RegisterObj*>& entry, LogMonitorModule& module, ValueFunction value);
    ~NumericOutput() override;
    const PICType& Method21(const PICType& argument) override;
    double TimeValue() override;

private:
    LogMonitorModule& module_;
    ValueFunction value_;
};

RH_KYRManager* MakeLogMonitorManager(const KYRPtr<ManagerObj*>& entry);
} // namespace RH_DiagMod
