// Recording stand-ins for the log coordinators: every call goes to one shared log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "recordpump/client/KYRRequest.h"
#include "recordpump/node/LamInterfaces.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace testing
{

class CallLog
{
public:
    void Add(const std::string& call);
    std::vector<std::string> Calls() const;
    bool Contains(const std::string& call) const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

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
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override;
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }

    // The node's registry entry, made quiet when there is none yet.
    static NodeManager::Reference For(const QOString& node);

private:
    IRefPtr<KYRRequest> poll_;
};

class RecordingTreeCoordinator : public LAM::ITreeCoordinator
{
public:
    explicit RecordingTreeCoordinator(const NodeManager::Reference& manager) : manager_(manager) {}
    NodeManager::Reference GetNodeManager() override { return manager_; }

private:
    NodeManager::Reference manager_;
};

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
    uint32_t GetLogCount() override { return logCount; }
    void AdoptPendingInputs() override { log_.Add(name_ + ".Adopt"); }
    void Link() override;
    void Unlink() override { log_.Add(name_ + ".Unlink"); }
    void CollectRequestHandles(std::set<uint32_t>& handles) override { handles.insert(logs.begin(), logs.end()); }
    IRefPtr<LAM::ILogCoordinator> FindLogCoordinator(uint32_t) override { return nullptr; }
    int32_t GetNodeManagerState() override { return 1; }
    IRefPtr<LAM::ITreeCoordinator> TreeCoordinator() override { return nullptr; }

    // Link waits for release the first time, after setting entered.
    bool holdFirstLink = false;
    EventDC entered{true, false};
    EventDC release{true, false};
    // Link raises something that is no QOXmsg.
    bool throwForeign = false;
    uint32_t logCount = 0;
    std::set<uint32_t> logs;

private:
    CallLog& log_;
    std::string name_;
    bool automatic_;
    bool held_ = false;
};

} // namespace testing
