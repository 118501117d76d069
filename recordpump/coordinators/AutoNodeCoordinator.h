// The node coordinator of a module that downloads every log of its nodes: each clean
// tree is walked from the feature manager down to the log registers.
#pragma once

#include "NodeCoordinator.h"

class AutoNodeCoordinator : public NodeCoordinator
{
public:
    explicit AutoNodeCoordinator(const IRefPtr<KYRTreeCoordinator>& tree);
    ~AutoNodeCoordinator() override;

    bool IsAuto() override { return true; }
    void AddInput(uint32_t) override {}
    void RemoveInput(uint32_t) override {}
    void AdoptPendingInputs() override {}
    // The whole tree.
    void RequestObjects() override;
    void ProcessTree(const ObjList* objects, const RequestedObjects* requested) override;

private:
    struct Walk;
};
