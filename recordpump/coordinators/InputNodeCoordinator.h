// The node coordinator of a module that downloads only the log registers wired to its
// inputs: each input waits as pending, is requested, and is restored once a clean tree
// brings its register.
#pragma once

#include "NodeCoordinator.h"

class InputNodeCoordinator : public NodeCoordinator
{
public:
    explicit InputNodeCoordinator(const IRefPtr<KYRTreeCoordinator>& tree);
    ~InputNodeCoordinator() override;

    bool IsAuto() override { return false; }
    // Inputs plus log coordinators plus pending handles.
    uint32_t GetLogCount() override;
    void CollectRequestHandles(std::set<uint32_t>& handles) override;
    void AddInput(uint32_t log) override;
    void RemoveInput(uint32_t log) override;
    void AdoptPendingInputs() override;
    void RequestObjects() override;
    void TakePendingHandles(Uint32Set& a, Uint32Set* b) override;
    void RequestInputs() override;
    void ProcessTree(const ObjList* objects, const RequestedObjects* requested) override;
    void ResetAfterSwapout() override;

    // Tests: the inputs not yet restored and not pending.
    void CopyInputs(Uint32Set& out);

private:
    void AddToInputs(uint32_t log);
    void RemoveFromInputs(uint32_t log);

    // Under the node lock.
    std::unique_ptr<Uint32Set> inputs_;
};
