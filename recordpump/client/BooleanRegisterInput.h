// The register input of an on/off register: a number read is on when it is not 0, a
// "no value" answer is off.
#pragma once

#include "RegisterInput.h"

class BooleanRegisterInput : public RegisterInput
{
public:
    using Reference = RegisterInputRef<BooleanRegisterInput>;

    // The factory of the registry; the extra word is not used.
    static RegisterInput* Create(const NodeManager::Reference& manager, uint32_t handle, void* extra);
    // The shared input of the handle, made on first use; empty of an input when the
    // registry holds another kind.
    static Reference Lookup(const CompleteObjectHandle& handle);

    BooleanRegisterInput(const NodeManager::Reference& manager, uint32_t handle);

    // Raises "State is unavailable" before the first value.
    bool GetState();

    void ReceiveStateResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result) override;

private:
    bool state_ = false; // under the field lock
};
