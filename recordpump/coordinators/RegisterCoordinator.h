// The coordinator of one register of a node's tree; the base of the log register
// coordinators.
#pragma once

#include "KYRCoordinator.h"

class RegisterObj;

class RegisterCoordinator : public KYRCoordinator
{
public:
    RegisterCoordinator(uint32_t handle, KYRCoordinator* parent);
    ~RegisterCoordinator() override;

    // ApplyRegister(FindRegister(objects)); every failure is logged, none passes.
    void Update(const ObjList* objects, const RequestedObjects* requested,
                const RequestedObjects* passThrough) override;
    // The parent's answer.
    bool IsNodeAlive() override;

    virtual void ApplyRegister(const RegisterObj* description);
    // The register of this handle whose parent is the parent coordinator's handle (2
    // without a parent); DefnException otherwise.
    virtual const RegisterObj* FindRegister(const ObjList* objects);
};
