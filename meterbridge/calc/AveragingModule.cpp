/*
 * Keeps a running average or root mean square for each of its sources, one output per source.
 * While the Enable input is on, each evaluation that finds Operate Now pulses adds one sample per
 * source; a Reset pulse, or a change of Enable in either direction, starts all sums afresh.
 * ReadSetup must run before Evaluate, because it creates the result objects and cache entries.
 * Sums and counts are held per source, so a source without a number falls behind alone.
 */
#include <cmath>
#include <cstdio>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kEnumRegister = 22;
constexpr uint32_t kN = HYPP_AvgModule::kSources;

const InputLayout kInputLayout = {
    {96, 96, 1, RegisterClass::NumericVariable, RegisterClass::NumericBounded},
    {1, 1, 1, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Pulse},
    {1, 1, 1, RegisterClass::Pulse},
};

const EnumOption kCalcModes[] = {{0, "Average Mode"}, {1, "RMS Mode"}, {0, nullptr}};

} // namespace

bool HYPP_AvgModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::Averaging_Module, kInputLayout, {0, 1, 2, 3}, tree, false)) {
        ThrowWithHandle("Invalid module configuration for Averaging Module");
    }
    // Evaluation places Enable, Reset and Operate Now after 96 sources.
    if (inputs.size() != kN + 3) {
        ThrowWithHandle("Invalid module configuration for Averaging Module");
    }
    if (setups.size() != 1) {
        ThrowWithHandle("Required setup register missing for Averaging Module");
    }
    RequireRegister(" Calc Mode", tree, kEnumRegister, setups[0], "setup", "Averaging Module");
    if (outputs.size() != kN) {
        ThrowWithHandle("One or more required output registers missing for Averaging Module");
    }
    // Output i belongs to source i, and the label in an error message counts from 1.
    for (uint32_t i = 0; i < kN; ++i) {
        char label[50];
        std::snprintf(label, sizeof label, " Value %u", i + 1);
        RequireRegister(label, tree, RegisterClass::NumericVariable, outputs[i], "output", "Averaging Module");
    }
    return true;
}

bool HYPP_AvgModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    KYRObj* object = nullptr;
    if (tree->Find(setups[0], object)) {
        const auto* reg = dynamic_cast<const RegisterObj*>(object);
        if (reg != nullptr && reg->valueText) {
            const int32_t position = FindEnumOption(*reg->valueText, kCalcModes);
            if (position < 0) {
                throw QOXmsg("Invalid register value (Calc Mode) for Averaging Module");
            }
            calcMode = kCalcModes[position].value;
        }
    }
    RegisteredMemoryBlob* blob = KeepBlob(1024);
    notAvailable_ = new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
    for (uint32_t i = 0; i < kN; ++i) {
        // Each output gets one number object that is reused for every later result. The entry
        // starts at notAvailable_ and is aimed at this object by the first sample.
        results_[i] = new (blob) Float64Type(blob, 0.0);
        CreateCacheEntry(outputs[i], notAvailable_, 0);
    }
    // ResetAll looks the outputs up in the cache, so it has to follow the creation of their
    // entries.
    ResetAll();
    return true;
}

void HYPP_AvgModule::ResetAll()
{
    const double now = CurrentTime();
    for (uint32_t i = 0; i < kN; ++i) {
        if (XLKYR::CacheValue* entry = cache->Find(outputs[i])) {
            entry->value = notAvailable_;
            entry->referenceValue = nullptr;
            entry->blob.reset();
            entry->time = now;
            entry->ticks = GetTickCount();
        }
        // Sum and count are cleared even if the output has no cache entry, so a later sample
        // always starts from zero.
        sums_[i] = 0.0;
        counts_[i] = 0;
    }
}

void HYPP_AvgModule::Evaluate()
{
    // Reset pulses are taken whether or not the module is enabled, and before sampling, so a
    // sample in the same evaluation is the first of the new series.
    if (TakeInputPulses(int32_t(kN + 1), lastResetCount_, 0) != 0) {
        ResetAll();
        LogEvent(5, 0, inputs[kN + 1].handle, "Pulsed", handle, "Reset", CurrentTime());
    }
    const bool enabled = IsInputOn(int32_t(kN));
    // The source users are dropped on the change to off and added on the change to on. Pairing
    // them by wasEnabled_ keeps the count balanced.
    if (!enabled && wasEnabled_) {
        ResetAll();
        ChangeInputUsers(0, kN, -1);
    }
    if (enabled) {
        if (!wasEnabled_) {
            ResetAll();
            ChangeInputUsers(0, kN, 1);
        }
        // Several pulses since the last evaluation still give one sample, since only a nonzero
        // count is tested.
        if (TakeInputPulses(int32_t(kN + 2), lastOperateCount_, 1) != 0) {
            const double now = CurrentTime();
            for (uint32_t i = 0; i < kN; ++i) {
                const XLKYR::CacheValue* source = InputEntry(int32_t(i));
                const auto* number = source != nullptr ? dynamic_cast<const NumericType*>(source->value) : nullptr;
                // A missing or non-numeric source keeps its sum, count and last output, and its
                // mean later divides by its own smaller count.
                if (number == nullptr) {
                    continue;
                }
                const double x = number->AsDouble();
                ++counts_[i];
                sums_[i] += calcMode == 0 ? x : x * x;
                // Samples 3 and 4 give 7 / 2 = 3.5 in average mode. In RMS mode the sum is 9 + 16
                // = 25, the mean 12.5 and the result about 3.54.
                const double mean = sums_[i] / double(counts_[i]);
                results_[i]->SetRaw(calcMode == 0 ? mean : std::sqrt(mean));
                if (XLKYR::CacheValue* out = cache->Find(outputs[i])) {
                    out->value = results_[i];
                    out->referenceValue = nullptr;
                    out->blob.reset();
                    out->time = now;
                    // The ticks are the source's own, so the output shows the age of the reading,
                    // while time is the moment of the calculation.
                    out->ticks = source->ticks;
                }
            }
        }
    }
    wasEnabled_ = enabled;
}
