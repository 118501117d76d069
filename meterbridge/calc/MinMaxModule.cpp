/*
 * Tracks the highest or lowest reading of up to 96 numeric inputs, with maximum_ choosing the
 * direction. Outputs come in two halves: with n sources, output i holds the extreme and output n +
 * i a pulse count that rises at each new extreme. ValidateConfiguration sets n, ReadSetup builds
 * the values and ends in ResetAll, and Evaluate compares the readings while enabled. An extreme's
 * cache entry switches between the shared not-available value and its own number.
 */
#include <cstdio>
#include <limits>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/calc/ModuleClasses.h"

namespace
{

const InputLayout kInputLayout = {
    {96, 96, 1, RegisterClass::NumericVariable},
    {1, 1, 1, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Pulse},
};

} // namespace

bool HYPP_ExtremeModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    const char* moduleText = maximum_ ? "Maximum Module" : "Minimum Module";
    const uint16_t code = maximum_ ? ClassId::Maximum_Module : ClassId::Minimum_Module;
    if (!CheckInputs(code, kInputLayout, {0, 1, 2}, tree, false)) {
        ThrowWithHandle(maximum_ ? "Invalid module configuration for Maximum Module"
                                 : "Invalid module configuration for Minimum Module");
    }
    sourceCount_ = static_cast<uint32_t>(inputs.size() - 2);
    if (outputs.size() != 2 * size_t(sourceCount_)) {
        ThrowWithHandle(maximum_ ? "One or more required output registers missing for Maximum Module"
                                 : "One or more required output registers missing for Minimum Module");
    }
    for (uint32_t i = 1; i <= sourceCount_; ++i) {
        char label[50];
        // The label for 1 is also part of the label for 10, and the name search returns the first
        // match. The register numbered 1 must therefore stand before number 10 in outputs for its
        // handle to agree.
        std::snprintf(label, sizeof label, maximum_ ? " Maximum %u" : " Minimum %u", i);
        RequireRegister(label, tree, RegisterClass::NumericVariable, outputs[i - 1], "output", moduleText);
        std::snprintf(label, sizeof label, " Trigger %u", i);
        RequireRegister(label, tree, RegisterClass::Pulse, outputs[sourceCount_ + i - 1], "output", moduleText);
    }
    return true;
}

bool HYPP_ExtremeModule::ReadSetup(IRefPtr<TranslationTree>)
{
    RegisteredMemoryBlob* blob = KeepBlob(2048);
    notAvailable_ = new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
    for (uint32_t i = 0; i < sourceCount_; ++i) {
        published_[i] = new (blob) Float64Type(blob, 0.0);
        CreateCacheEntry(outputs[i], notAvailable_, 0);
        CreateCacheEntry(outputs[sourceCount_ + i], new (blob) UnsignedType(0, blob), 0);
    }
    // ResetAll looks up the entries, so it can run only after they have been created above.
    ResetAll();
    return true;
}

void HYPP_ExtremeModule::ResetAll()
{
    const double now = CurrentTime();
    for (uint32_t i = 0; i < sourceCount_; ++i) {
        if (XLKYR::CacheValue* entry = cache->Find(outputs[i])) {
            entry->value = notAvailable_;
            entry->referenceValue = nullptr;
            entry->blob.reset();
            entry->time = now;
            entry->ticks = GetTickCount();
        }
        // lowest() is the most negative double, whereas min() is the smallest positive normal one
        // and would hide all negative readings from a maximum. The trigger counts keep their
        // values through a reset.
        extremes_[i] = maximum_ ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
    }
}

void HYPP_ExtremeModule::Evaluate()
{
    const double now = CurrentTime();
    // Reset is handled before the readings and outside the enable test, so it works on a disabled
    // module, and on an enabled one the same step can already publish a new extreme.
    if (TakeInputPulses(int32_t(sourceCount_ + 1), lastResetCount_, 0) != 0) {
        ResetAll();
        LogEvent(5, 0, inputs[sourceCount_ + 1].handle, "Pulsed", handle, "Reset", now);
    }
    const bool on = IsInputOn(int32_t(sourceCount_));
    if (on) {
        if (!wasEnabled_) {
            ChangeInputUsers(0, sourceCount_, 1);
        }
        for (uint32_t i = 0; i < sourceCount_; ++i) {
            const XLKYR::CacheValue* source = InputEntry(int32_t(i));
            const auto* number = source != nullptr ? dynamic_cast<const NumericType*>(source->value) : nullptr;
            if (number == nullptr) {
                continue;
            }
            XLKYR::CacheValue* out = cache->Find(outputs[i]);
            const double v = number->AsDouble();
            // The comparison is strict: with a maximum of 5, another 5 gives no trigger and 7
            // does. NaN fails either comparison and is ignored.
            if (maximum_ ? v > extremes_[i] : v < extremes_[i]) {
                extremes_[i] = v;
                published_[i]->SetRaw(v);
                if (out != nullptr) {
                    out->value = published_[i];
                    out->referenceValue = nullptr;
                    out->blob.reset();
                    out->time = now;
                }
                if (XLKYR::CacheValue* trigger = cache->Find(outputs[sourceCount_ + i])) {
                    if (auto* count = dynamic_cast<UnsignedType*>(trigger->value)) {
                        count->SetRaw(count->Raw() + 1);
                    }
                    trigger->time = now;
                    trigger->ticks = GetTickCount();
                }
            }
            // The extreme ages with its source: ticks follow the latest reading even if it set no
            // record, while time keeps the moment of the last extreme or reset.
            if (out != nullptr) {
                out->ticks = source->ticks;
            }
        }
    } else if (wasEnabled_) {
        ChangeInputUsers(0, sourceCount_, -1);
    }
    wasEnabled_ = on;
}
