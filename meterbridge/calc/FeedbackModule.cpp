/*
 * Passes pulses from its first input to its single output while the second input is on.
 * ValidateConfiguration demands exactly one output, which ReadSetup and Evaluate then index
 * without a test.
 */
#include <memory>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

const InputLayout kInputLayout = {
    {1, 1, 1, RegisterClass::Pulse},
    {1, 1, 1, RegisterClass::Boolean},
};

} // namespace

bool HYPP_FbkModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::Feedback_Module, kInputLayout, {0, 1}, tree, true)) {
        ThrowWithHandle("Invalid module configuration for Feedback Module");
    }
    if (outputs.size() != 1) {
        ThrowWithHandle("One or more required output registers missing for Feedback Module");
    }
    RequireRegister(" Pulse Out", tree, RegisterClass::Pulse, outputs[0], "output", "Feedback Module");
    return true;
}

bool HYPP_FbkModule::ReadSetup(IRefPtr<TranslationTree>)
{
    auto blob = std::make_unique<RegisteredMemoryBlob>(4096);
    PICType* zero = new (blob.get()) UnsignedType(0, blob.get());
    CreateCacheEntry(outputs[0], zero, 0, std::move(blob));
    return true;
}

void HYPP_FbkModule::Evaluate()
{
    // Pulses are taken before the enable test, so those arriving while off are dropped instead of
    // saved up. A source count going from 4 to 7 gives 3 pulses, yet the output rises by one per
    // step.
    const uint32_t pulses = TakeInputPulses(0, lastSourceCount_, 0);
    if (!IsInputOn(1) || pulses == 0) {
        return;
    }
    XLKYR::CacheValue* out = cache->Find(outputs[0]);
    auto* count = out != nullptr ? dynamic_cast<UnsignedType*>(out->value) : nullptr;
    if (count == nullptr) {
        return;
    }
    count->SetRaw(count->Raw() + 1);
    out->time = CurrentTime();
    out->ticks = GetTickCount();
}
