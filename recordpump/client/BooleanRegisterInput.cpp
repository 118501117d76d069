/*
 * Turns the answers to a register read into an on/off state and tells of its changes. A response
 * is decoded first without the field lock, then stored together with the value state under it, and
 * a change is posted once that lock is released. GetState reads under the same lock, so it sees
 * the two together.
 */
#include "BooleanRegisterInput.h"

#include "ClientDiagnostics.h"
#include "ClientLog.h"
#include "ClientSettings.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "tools/utils/SystemLog.h"

namespace
{

constexpr const char* kFile = "reginp";

} // namespace

RegisterInput* BooleanRegisterInput::Create(const NodeManager::Reference& manager, uint32_t handle, void*)
{
    return new BooleanRegisterInput(manager, handle);
}

BooleanRegisterInput::Reference BooleanRegisterInput::Lookup(const CompleteObjectHandle& handle)
{
    return Reference::Narrow(RegisterInput::Lookup(handle, &Create));
}

BooleanRegisterInput::BooleanRegisterInput(const NodeManager::Reference& manager, uint32_t handle)
    : RegisterInput(manager, handle)
{
}

bool BooleanRegisterInput::GetState()
{
    CriticalSectionDR::Acquire guard(FieldLock());
    // The initial false of state_ is not a reading, so the value state decides whether it may be
    // returned.
    if (ValueStateLocked() == 0) {
        throw QOXmsg("State is unavailable");
    }
    return state_;
}

void BooleanRegisterInput::ReceiveStateResponse(uint32_t, uint32_t, PICType*, PICType* result)
{
    if (IsClientShutdownRequested()) {
        return;
    }
    RunReportingCaught(kFile, __LINE__, __LINE__, [&] {
        bool known = true;
        bool state = false;
        if (const auto* number = dynamic_cast<const NumericType*>(result)) {
            state = number->AsBoolean();
        } else if (const auto* failure = dynamic_cast<const ExceptionType*>(result);
                   failure != nullptr && failure->Code() != nullptr && failure->Code()->AsUnsigned() == 5) {
            // Only an exception carrying code 5 lands here; one without a code is treated as an
            // unknown answer.
            state = false;
        } else {
            // The answer is logged, and the last state and value state stay as they were.
            known = false;
            WriteSystemLog(
                LogPriority::Warning, ClientNodeName(), LogEventCode::Device,
                SLMessage("%s::Register_read_value returned %s", HandleText().c_str(), ResultText(result).c_str()),
                QOString("RECORDPUMP"), QOString());
        }
        bool changed = false;
        if (known) {
            CriticalSectionDR::Acquire guard(FieldLock());
            // The first value counts as a change even when it is off and so equals the initial
            // false; after that, off followed by off posts nothing.
            changed = ValueStateLocked() == 0 || state_ != state;
            state_ = state;
            SetValueStateLocked(1);
        }
        if (changed) {
            PostValueChanged();
        }
        if (Watching(1)) {
            RHCSTimeStampedDiagStream line;
            line << HandleText() << ": read_value response " << static_cast<const void*>(GetCurrentRequest())
                 << std::dec << "\n"
                 << ResultText(result);
        }
    });
}
