// Per-node program bookkeeping: the node's type and the program limits it implies,
// and the security information that programs to the node carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class KyrCommunicator;
class ProgramGroup;

// The module and password of one unattended operation; both empty when none is known.
// Never written to a log or a diagnostic reply.
class NodeSecurityInfo
{
public:
    NodeSecurityInfo() = default;
    NodeSecurityInfo(const QOString& user, const QOString& password) : user_(user), password_(password) {}

    const QOString& User() const noexcept { return user_; }
    const QOString& Password() const noexcept { return password_; }

private:
    QOString user_;
    QOString password_;
};

using NodeSecurityRef = RefPtr<NodeSecurityInfo>;

// Statements after which a group begins a new program, and the largest encoded
// program in bytes that the write builders let a program reach.
struct NodeProgramLimits
{
    uint32_t StatementLimit;
    uint32_t ProgramSizeLimit;
};

NodeProgramLimits NodeProgramLimitsFor(const QOString& nodeType);

// The device type or software-node type of the node in the network model, "UNKNOWN"
// when it has neither. Refreshes the model unforced; its failures pass out.
QOString NodeTypeOf(const QOString& nodeName);

class NodeCommunicator
{
public:
    enum State : uint32_t
    {
        Idle = 0,
        Busy = 1,
        Error = 2,
    };

    explicit NodeCommunicator(const QOString& nodeName);
    virtual ~NodeCommunicator();
    NodeCommunicator(const NodeCommunicator&) = delete;
    NodeCommunicator& operator=(const NodeCommunicator&) = delete;

    virtual QOString NodeName() const = 0;
    virtual void OnSendComplete(ProgramGroup* group) = 0;
    virtual void OnCreateModulesComplete(ProgramGroup* group) = 0;
    virtual void OnDestroyModulesComplete(ProgramGroup* group) = 0;
    virtual void OnRetrieveComplete(ProgramGroup* group) = 0;
    virtual void OnDirtyKyrsDetermined(ProgramGroup* group) = 0;
    virtual void OnFactoryRegistersRead(ProgramGroup* group) = 0;
    virtual void OnProgramSendStarted() = 0;
    virtual void OnProgramSendFinished() = 0;
    virtual void OnProgramReceiveStarted() = 0;
    virtual void OnProgramReceiveFinished(float& percent, QOString& taskId) = 0;
    virtual void OnCommunicationsError(uint32_t code, uint32_t actions);

    NodeSecurityRef GetSecurityInfo();
    void SetSecurityInfo(const NodeSecurityRef& info);

    ProgramGroup* NewGroup(uint32_t purpose, const QOString& taskId);
    // True when the group was outstanding and left; its callback has run and the caller
    // then deletes it. False when a cancellation took it first: the group is then the
    // cancellation's to delete, and neither this nor the caller may use it again.
    bool GroupComplete(ProgramGroup* group);
    void Retrieve(const std::vector<uint32_t>& handles, const std::vector<uint32_t>& classIds,
                  const std::vector<bool>& fullRead, const QOString& taskId, bool displayNames);
    void CheckManagers(const std::vector<uint32_t>& managers, const QOString& taskId);
    // 0 stands for none.
    void CheckFactoryRegisters(uint32_t h1, uint32_t h2, uint32_t h3);
    void StartRetry(ProgramGroup* group, const std::vector<KyrCommunicator*>& failed);
    void PrintState(std::ostream& os);
    // Deletes the outstanding groups and ends the retry threads.
    void CancelAll();

    State GetState();
    void SetState(State state);
    bool IsOutstanding(ProgramGroup* group);
    uint32_t OutstandingCount();
    uint32_t RetryThreadCount();

    const QOString& NodeType() const { return nodeType_; }
    uint32_t StatementLimit() const { return statementLimit_; }
    uint32_t ProgramSizeLimit() const { return programSizeLimit_; }
    bool TolerateBadProgram() const { return tolerateBadProgram_; }
    void SetTolerateBadProgram(bool on) { tolerateBadProgram_ = on; }

    class RetryThread;

private:
    void BuildRetrieval(ProgramGroup* group, const std::vector<uint32_t>& handles,
                        const std::vector<uint32_t>& classIds, const std::vector<bool>& fullRead, bool displayNames);
    void Abandon(ProgramGroup* group);
    void Resend(ProgramGroup* group, const std::vector<KyrCommunicator*>& failed);
    void RetryEnded(RetryThread* thread);

    State state_ = Idle;
    std::atomic<uint32_t> completing_{0};
    IdentitySet<ProgramGroup> outstanding_;
    CriticalSectionDR groupSetLock_;
    CriticalSectionDR stateLock_;
    CriticalSectionDR operationLock_;
    std::unique_ptr<std::vector<IRefPtr<RetryThread>>> retries_;
    QOString nodeType_;
    uint32_t statementLimit_;
    uint32_t programSizeLimit_;
    bool tolerateBadProgram_ = false;
    NodeSecurityRef security_;
};
