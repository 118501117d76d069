// Program groups: one operation of a node proxy carried to the node as a series of
// programs, with the outcome of every statement kept per object.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "nodes/kyrcomm.h"
#include "nodes/kyrpgm.h"
#include "nodes/nodecache.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"

class NodeCommunicator;
class RegisteredMemoryBlob;

// A program whose receive operations call the owner's callbacks and which owns the
// statements its communicators add.
template <class X>
class ObjectKYRProgram : public TKYRProgram<X>, public StatementOwner
{
public:
    ObjectKYRProgram(const QOString& nodeName, X* owner)
        : TKYRProgram<X>(nodeName, owner, &X::callback_program_started, &X::callback_program_finished,
                         &X::callback_program_error)
    {
    }
    ~ObjectKYRProgram() override
    {
        CriticalSectionDR::Acquire guard(this->Lock());
        try {
            this->CancelOnNode();
        } catch (...) {
            // Going away regardless.
        }
        statements_.clear();
    }
    void Adopt(std::unique_ptr<ClientStatement> statement) override { statements_.push_back(std::move(statement)); }

private:
    std::vector<std::unique_ptr<ClientStatement>> statements_;
};

class ProgramGroup : public CriticalSectionDR
{
public:
    enum Purpose : uint32_t
    {
        RetrieveObjects = 0,
        CheckManagers = 1,
        ReadFactoryRegisters = 2,
        Send = 3,
        CreateModules = 4,
        DestroyModules = 5,
    };
    using Results = std::unordered_map<uint32_t, std::unique_ptr<KyrMethodResults>>;

    ProgramGroup(NodeCommunicator* node, uint32_t purpose, const QOString& taskId);
    ~ProgramGroup() override;
    ProgramGroup(const ProgramGroup&) = delete;
    ProgramGroup& operator=(const ProgramGroup&) = delete;

    KYRProgram* NewProgram();
    void AddCommunicatorToProgram(KYRProgram* program, KyrCommunicator* c);
    void RegisterCommunicator(KyrCommunicator* c);
    void RecordResult(uint32_t handle, uint32_t method, ExceptionType* failure);
    void FlushIfNotEmpty(KYRProgram** current);
    void AfterAdding(KYRProgram** current, int32_t statementLimit, uint32_t index);
    void SendProgram(KYRProgram* program);
    // Deletes the group when it is complete: touch nothing after.
    void Close();
    void Print(std::ostream& os);

    void callback_program_started(KYRProgram* program);
    void callback_program_finished(KYRProgram* program);
    void callback_program_error(KYRProgram* program, uint8_t status, uint16_t actions);

    NodeCommunicator* Node() const { return node_; }
    uint32_t GetPurpose() const { return purpose_; }
    const QOString& TaskId() const { return taskId_; }
    // Read by the node's completion handlers, after the last program.
    const std::unordered_map<uint32_t, KyrCommunicator*>& Communicators() const { return communicators_; }
    const Results& ResultRecords() const { return results_; }
    const KyrMethodResults* ResultsFor(uint32_t handle) const;
    KyrCommunicator* CommunicatorFor(uint32_t handle) const;
    bool AnyException() const;
    uint32_t TotalPrograms() const { return totalPrograms_; }
    uint32_t Outstanding();

private:
    void ReportProgress(uint32_t outstanding);
    void HandFailedList();
    void Complete();

    NodeCommunicator* node_;
    uint32_t purpose_;
    QOString taskId_;
    // Outstanding programs with the communicators each carries, in the order made.
    std::vector<std::pair<KYRProgram*, std::unique_ptr<std::vector<KyrCommunicator*>>>> programs_;
    std::unordered_map<uint32_t, KyrCommunicator*> communicators_;
    // Communicators of the group in the order registered, for deletion.
    std::vector<std::unique_ptr<KyrCommunicator>> owned_;
    Results results_;
    uint32_t totalPrograms_ = 0;
    uint32_t closedWith_ = 0;
    std::unique_ptr<RegisteredMemoryBlob> arena_;
    std::unique_ptr<std::vector<KyrCommunicator*>> failed_;
};

namespace ProgramGroupTesting
{
// Forgets the attribute parts fixed at the first send, so that a test sees a first
// send again.
void ForgetFirstSend();
} // namespace ProgramGroupTesting
