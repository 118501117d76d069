/*
 * Keeps a data recorder's settings for the streams that read them and tells which of its module
 * inputs are recorded. The setters reduce raw input, output and setup values to a few fields and
 * store them under the node lock. The getters take the same lock and return copies, so each value
 * is read whole, but two getter calls in a row may fall on either side of an update. IsConfigured
 * depends on SetInputHandles having seen a connected source input.
 */
#include "RecorderCoordinator.h"

#include "LogCoordinator.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/picarry.h"

RecorderCoordinator::RecorderCoordinator(uint32_t module, ManagerCoordinator* parent, uint32_t log)
    : LogModuleCoordinator(module, parent), log_(new LogCoordinator(log, this))
{
}

RecorderCoordinator::~RecorderCoordinator()
{
    // Runs while log_ still exists, because members are destroyed after the destructor's body.
    CloseForeignTrees();
}

bool RecorderCoordinator::HasSourceInputs(const std::vector<CompleteObjectHandle>* inputs)
{
    if (inputs == nullptr || inputs->size() <= 3) {
        return false;
    }
    for (size_t i = 0; i + 3 < inputs->size(); ++i) {
        if ((*inputs)[i].handle != 0) {
            return true;
        }
    }
    return false;
}

LogRegisterCoordinator* RecorderCoordinator::GetLogCoordinator()
{
    return log_.Get();
}

LogCoordinator* RecorderCoordinator::GetRecorderLog()
{
    return log_.Get();
}

bool RecorderCoordinator::IsConfigured()
{
    return LogModuleCoordinator::IsConfigured() && GetHasSourceInputs();
}

void RecorderCoordinator::SetOutputHandles(const std::vector<uint32_t>* outputs)
{
    const CriticalSectionDR::Acquire hold(GetLock());
    statusOutput_ = outputs != nullptr && outputs->size() >= 2 ? (*outputs)[1] : 0;
}

void RecorderCoordinator::SetInputHandles(const std::vector<CompleteObjectHandle>* inputs)
{
    CompleteObjectHandle reArm;
    if (inputs != nullptr && inputs->size() >= 3) {
        reArm = inputs->back();
        // An empty node stands for the recorder's own, filled in here so that readers get a
        // complete handle.
        if (reArm.node.IsEmpty()) {
            reArm.node = GetNodeName();
        }
    }
    const CriticalSectionDR::Acquire hold(GetLock());
    reArmInput_ = reArm;
    hasSourceInputs_ = HasSourceInputs(inputs) ? 1 : 0;
}

void RecorderCoordinator::CollectRecordedInputs(const std::vector<CompleteObjectHandle>* inputs,
                                                std::vector<CompleteObjectHandle>& out)
{
    if (inputs == nullptr) {
        return;
    }
    // Written as a sum because size() - 3 would wrap around for shorter lists. Handles {5, 0, 7,
    // a, b, c} append 5 and 7, so positions in out need not match those in inputs.
    for (size_t i = 0; i + 3 < inputs->size(); ++i) {
        if ((*inputs)[i].handle != 0) {
            out.push_back((*inputs)[i]);
        }
    }
}

bool RecorderCoordinator::ApplySetup(uint16_t index, const PICType& value)
{
    if (index == 1) {
        if (const auto* number = dynamic_cast<const NumericType*>(&value)) {
            const CriticalSectionDR::Acquire hold(GetLock());
            depth_ = number->AsUnsigned();
            return true;
        }
    } else if (index == 2) {
        if (const auto* text = dynamic_cast<const CharArrayBase*>(&value)) {
            QOString mode;
            text->ToString(mode, 0, 0, true);
            // Lower case lets "Circular" match too. Other text stores 0, which is neither mode,
            // and still counts as applied.
            mode.ToLower();
            const CriticalSectionDR::Acquire hold(GetLock());
            recordMode_ = mode == "circular" ? kCircular : mode == "stop-when-full" ? kStopWhenFull : 0;
            return true;
        }
    }
    // Reached for another index or a value of the wrong type; the stored settings stay as they
    // were.
    return false;
}

uint32_t RecorderCoordinator::GetDepth()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return depth_;
}

uint16_t RecorderCoordinator::GetRecordMode()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return recordMode_;
}

bool RecorderCoordinator::IsStopWhenFull()
{
    return GetRecordMode() == kStopWhenFull;
}

CompleteObjectHandle RecorderCoordinator::GetReArmInput()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return reArmInput_;
}

uint32_t RecorderCoordinator::GetStatusOutputHandle()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return statusOutput_;
}

bool RecorderCoordinator::GetHasSourceInputs()
{
    const CriticalSectionDR::Acquire hold(GetLock());
    return hasSourceInputs_ != 0;
}
