// Recording stand-ins for the log coordinators: every call goes to one shared log.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "recordpump/client/KYRRequest.h"
#include "recordpump/node/DiagnosticStatistics.h"
#include "recordpump/node/LamInterfaces.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace testing
{

// Collects calls from several recorders in order of arrival. Each method takes the mutex, so one
// thread can read the list while others are adding to it.
class CallLog
{
public:
    void Add(const std::string& call);
    // Returns a copy made under the lock, so a caller can walk through it while recording goes on.
    std::vector<std::string> Calls() const;
    // Matches whole entries only: "a.AddInput 5" is not found by asking for "a.AddInput".
    bool Contains(const std::string& call) const;
    void Clear();

private:
    // Mutable because the const readers Calls and Contains lock it too.
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// Answers with the two values given at construction, which nothing changes later.
class RecordingLogSchema : public LAM::ILogSchema
{
public:
    RecordingLogSchema(const QOString& text, bool open) : text_(text), open_(open) {}
    QOString DataSourceText() override { return text_; }
    bool HasInterfaceObject() override { return open_; }

private:
    QOString text_;
    bool open_;
};

// A node manager that asks nothing of the network.
class QuietNodeManager : public NodeManager
{
public:
    explicit QuietNodeManager(const QOString& node);
    ~QuietNodeManager() override;
    void Start() override {}
    void NotifyTreeDirty() override {}
    // Hands out the one request made in the constructor, which poll_ keeps alive; NewRequest, in
    // contrast, makes a new one at each call.
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override;
    // No thread is made: the caller gets null.
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }

    // The node's registry entry, made quiet when there is none yet.
    static NodeManager::Reference For(const QOString& node);

private:
    IRefPtr<KYRRequest> poll_;
};

// Serves only to lead from a tree coordinator to the node manager whose reference it was given.
class RecordingTreeCoordinator : public LAM::ITreeCoordinator
{
public:
    explicit RecordingTreeCoordinator(const NodeManager::Reference& manager) : manager_(manager) {}
    NodeManager::Reference GetNodeManager() override { return manager_; }

private:
    NodeManager::Reference manager_;
};

// The answers come from public fields that a test may change between calls, except the two
// estimates and the contents of the statistics, which are fixed.
class ScriptedDataCoordinator : public LAM::IDataCoordinator
{
public:
    double GetRetrievalRate() override { return retrievalRate; }
    double GetGenerationRate() override { return generationRate; }
    uint32_t GetPendingRecords() override { return outstanding; }
    bool IsCaughtUp() override { return caughtUp; }
    bool HasLogRegisterInput() override { return hasInput; }
    uint32_t GetLowerEstimate() override { return 3; }
    double GetUpperEstimate() override { return 7.5; }
    // Fills in the structure even when hasStatistics is false, so only the return value tells the
    // caller whether to use the figures.
    bool GetStatistics(LAM::DataCoordinatorStatistics& statistics) override
    {
        statistics = LAM::DataCoordinatorStatistics{11, 1.5f, 2.5f, 4};
        return hasStatistics;
    }

    double retrievalRate = 1.0;
    double generationRate = 2.0;
    uint32_t outstanding = 0;
    bool caughtUp = true;
    bool hasInput = true;
    bool hasStatistics = true;
};

class ScriptedLogCoordinator : public LAM::ILogCoordinator
{
public:
    // Appends to the caller's vector without clearing it: a vector holding one entry and data
    // holding two give three.
    void CollectDataCoordinators(std::vector<IRefPtr<LAM::IDataCoordinator>>& coordinators) override
    {
        coordinators.insert(coordinators.end(), data.begin(), data.end());
    }
    bool IsNodeAlive() override { return alive; }
    bool IsConfigured() override { return configured; }

    std::vector<IRefPtr<LAM::IDataCoordinator>> data;
    bool alive = true;
    bool configured = true;
};

// Writes each report as one line: the operation, the log and the value.
class RecordingVisitor : public DiagnosticStatistics::LogPerformance
{
public:
    // Accepts any log, as AcceptNode does any node, so filtering never keeps a report out of
    // lines.
    bool AcceptLog(uint32_t, const QOString&) override { return true; }
    bool AcceptNode(const QOString&) override { return true; }
    // The text and number setters record nothing; a test that compares lines sees only the reports
    // below them.
    void SetLogText1(const CompleteObjectHandle&, const QOString&) override {}
    void SetLogNumber1(const CompleteObjectHandle&, uint32_t) override {}
    void SetLogText2(const CompleteObjectHandle&, const QOString&) override {}
    void SetLogNumber2(const CompleteObjectHandle&, uint32_t) override {}
    void SetLogText3(const CompleteObjectHandle&, const QOString&) override {}
    void SetLogNumber3(const CompleteObjectHandle&, uint32_t) override {}
    void CountRestoredLog(const CompleteObjectHandle& log) override { Add("Restored", log); }
    void CountConfiguredLog(const CompleteObjectHandle& log) override { Add("Configured", log); }
    void CountUnconfirmedLog(const CompleteObjectHandle& log) override { Add("Unconfirmed", log); }
    void CountNotRespondingLog(const CompleteObjectHandle& log) override { Add("NotResponding", log); }
    void CountManagedLog(const CompleteObjectHandle& log) override { Add("Managed", log); }
    void CountCaughtUpLog(const CompleteObjectHandle& log) override { Add("CaughtUp", log); }
    void AddGenerationRate(const CompleteObjectHandle& log, double v) override { Add("GenerationRate", log, v); }
    void AddRetrievalRate(const CompleteObjectHandle& log, double v) override { Add("RetrievalRate", log, v); }
    void AddRetrievalTime(const CompleteObjectHandle& log, double v) override { Add("RetrievalTime", log, v); }
    void AddProcessingTime(const CompleteObjectHandle& log, double v) override { Add("ProcessingTime", log, v); }
    // The count is widened to double for Add, which holds any uint32_t exactly; the written text
    // can still be rounded.
    void AddProcessedRecords(const CompleteObjectHandle& log, uint32_t v) override { Add("Processed", log, v); }
    void AddPendingRecords(const CompleteObjectHandle& log, uint32_t v) override { Add("Pending", log, v); }
    void AddOutstandingRecords(const CompleteObjectHandle& log, uint32_t v) override { Add("Outstanding", log, v); }
    void AddLowerRateEstimate(const CompleteObjectHandle& log, uint32_t v) override { Add("Lower", log, v); }
    void NoteUpperRateEstimate(const CompleteObjectHandle& log, double v) override { Add("Upper", log, v); }
    void NoteLog(const CompleteObjectHandle& log) override { Add("Log", log); }

    std::vector<std::string> lines;

private:
    // The default marks a report without a value; a real value of -99.0 would lose its number in
    // the line too.
    void Add(const char* what, const CompleteObjectHandle& log, double value = -99.0);
};

// Logs adding, removing, adopting, linking and unlinking under its own name, so several
// coordinators can share one log and their relative order stays visible. The queries log nothing.
class RecordingNodeCoordinator : public LAM::INodeCoordinator
{
public:
    RecordingNodeCoordinator(CallLog& log, const std::string& name, bool automatic = true)
        : log_(log), name_(name), automatic_(automatic)
    {
    }

    void Update(PTModel*, PTModel::Message*) override {}
    bool IsAuto() override { return automatic_; }
    void AddInput(uint32_t log) override;
    void RemoveInput(uint32_t log) override;
    // Independent of logs: AddInput and RemoveInput do not change logCount, so a test sets it
    // itself.
    uint32_t GetLogCount() override { return logCount; }
    void AdoptPendingInputs() override { log_.Add(name_ + ".Adopt"); }
    void Link() override;
    void Unlink() override { log_.Add(name_ + ".Unlink"); }
    void CollectRequestHandles(std::set<uint32_t>& handles) override { handles.insert(logs.begin(), logs.end()); }
    // Gives null for a log the test has not entered in logCoordinators; AddInput does not enter
    // one.
    IRefPtr<LAM::ILogCoordinator> FindLogCoordinator(uint32_t log) override
    {
        const auto found = logCoordinators.find(log);
        return found != logCoordinators.end() ? found->second : nullptr;
    }
    int32_t GetNodeManagerState() override { return nodeManagerState; }
    IRefPtr<LAM::ITreeCoordinator> TreeCoordinator() override { return tree; }

    // Link waits for release the first time, after setting entered.
    bool holdFirstLink = false;
    EventDC entered{true, false};
    EventDC release{true, false};
    // Link raises something that is no QOXmsg.
    bool throwForeign = false;
    uint32_t logCount = 0;
    std::set<uint32_t> logs;
    std::map<uint32_t, IRefPtr<LAM::ILogCoordinator>> logCoordinators;
    int32_t nodeManagerState = 1;
    IRefPtr<LAM::ITreeCoordinator> tree;

private:
    // Held by reference, so the CallLog has to outlive each coordinator that writes to it.
    CallLog& log_;
    std::string name_;
    bool automatic_;
    // Turns true at the first held Link and is never reset, so holdFirstLink blocks once per
    // object.
    bool held_ = false;
};

} // namespace testing
