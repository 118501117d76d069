/*
 * Adds or subtracts a multiplier for each input pulse and wraps the result into the band between
 * preset and roll value, counting the wraps on a second output. ValidateConfiguration fixes the
 * order of inputs, setups and outputs that the other methods index by number. ReadSetup loads the
 * four setups and creates the cache entries, after which Evaluate works on each tick. The
 * accumulator's state is its cache entry, which Evaluate reads back each time it counts.
 * CheckSetup guards the setups as a set, both at loading and on later writes through
 * OnRegisterWrite, and Evaluate's wrap arithmetic relies on it.
 */
#include <cmath>
#include <memory>
#include <string>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kPersistent = 0x100;
constexpr uint32_t kEnumRegister = 22;
const double kBounds[2] = {-1000000000.0, 1000000000.0};
// countMode is used as an index into this table, so the order must stay Up, Down; Evaluate adds
// for 0 and subtracts for 1.
const EnumOption kCountModes[] = {{0, "Up"}, {1, "Down"}, {0, nullptr}};

// The blocks are the counted pulses, the enable input and the reset pulses, read by Evaluate as
// inputs 0, 1 and 2.
const InputLayout kInputLayout = {
    {1, 1, 1, RegisterClass::Pulse},
    {1, 1, 1, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Pulse},
};

std::string MessageOf(const PICType* answer)
{
    const auto* e = dynamic_cast<const ExceptionType*>(answer);
    QOString text;
    if (e != nullptr && e->Message() != nullptr) {
        e->Message()->ToString(text, 0, 0, true);
    }
    return text.Data();
}

bool IsRefusal(const PICType* answer)
{
    return dynamic_cast<const ExceptionType*>(answer) != nullptr;
}

} // namespace

// The sizes are tested before setups and outputs are indexed. The order Multiplier, Count Mode,
// Preset, RollValue is relied on by ReadSetup and OnRegisterWrite.
bool HYPP_CounterModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::Counter_Module, kInputLayout, {0, 1, 2}, tree, true)) {
        ThrowWithHandle("Invalid module configuration for Counter Module");
    }
    if (setups.size() != 4) {
        ThrowWithHandle("Required setup register missing for Counter Module");
    }
    RequireRegister(" Multiplier", tree, RegisterClass::NumericBounded, setups[0], "setup", "Counter Module");
    RequireRegister(" Count Mode", tree, kEnumRegister, setups[1], "setup", "Counter Module");
    RequireRegister(" Preset", tree, RegisterClass::NumericBounded, setups[2], "setup", "Counter Module");
    RequireRegister(" RollValue", tree, RegisterClass::NumericBounded, setups[3], "setup", "Counter Module");
    if (outputs.size() != 2) {
        ThrowWithHandle("One or more required output registers missing for Counter Module");
    }
    RequireRegister(" Accumulatr", tree, RegisterClass::NumericVariable, outputs[0], "output", "Counter Module");
    RequireRegister(" Rollover", tree, RegisterClass::Pulse, outputs[1], "output", "Counter Module");
    return true;
}

// Returns null for a usable set of setups, else an exception value made in blob, which must
// outlive the caller's use of it. When several tests fail, the last one gives the text.
PICType* HYPP_CounterModule::CheckSetup(RegisteredMemoryBlob* blob) const
{
    const char* problem = nullptr;
    if (multiplier == 0.0) {
        problem = "Counter setup error: Multiplier equals 0";
    }
    // Roll value 0 means the counter does not wrap, so the band rules do not apply.
    if (rollValue != 0.0) {
        if (preset == rollValue) {
            problem = "Counter setup error: Preset equals RollValue";
        }
        // One pulse may not step further than the whole band. With preset 0 and roll value 100, a
        // multiplier of 100 passes and 101 is refused.
        if (std::fabs(multiplier) > std::fabs(preset - rollValue)) {
            problem = "Counter setup error: Multiplier > Preset-RollValue range";
        }
        // The direction comes from sign and mode together: multiplier -2 in mode Down subtracts -2
        // per pulse and so counts up.
        const bool up = (multiplier > 0.0 && countMode == 0) || (multiplier < 0.0 && countMode == 1);
        if ((rollValue > preset && !up) || (rollValue < preset && up)) {
            problem = "Counter setup error: Counts **away** from RollValue";
        }
    }
    if (problem == nullptr) {
        return nullptr;
    }
    return new (blob) ExceptionType(new (blob) UnsignedType(3, blob), new (blob) VoidType(blob),
                                    MakeStringValue(blob, problem), blob);
}

bool HYPP_CounterModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    RegisteredMemoryBlob scratch(4096);
    // The text flag selects the count mode's text instead of the number. Value and reference are
    // separate objects in the blob handed to the entry.
    const auto makeSetup = [&](uint32_t setup, bool text, double number) {
        auto blob = std::make_unique<RegisteredMemoryBlob>(128);
        RegisteredMemoryBlob* b = blob.get();
        PICType* value = text ? static_cast<PICType*>(MakeStringValue(b, kCountModes[countMode].text))
                              : new (b) Float64Type(b, number);
        PICType* reference = text ? static_cast<PICType*>(MakeStringValue(b, kCountModes[countMode].text))
                                  : new (b) Float64Type(b, number);
        CreateCacheEntry(setups[setup], value, kPersistent, std::move(blob))->referenceValue = reference;
    };
    // Entries are made from the initial fields first, so a setup whose register is not found in
    // the tree still has one.
    makeSetup(0, false, multiplier);
    makeSetup(1, true, 0.0);
    makeSetup(2, false, preset);
    makeSetup(3, false, rollValue);

    struct Setting
    {
        const char* search;
        double* field;
        const char* suffix;
    };
    const Setting settings[] = {{"Multiplier", &multiplier, " for Multiplier. Counter Module handle "},
                                {"Count Mode", nullptr, " for Count Mode. Counter Module handle "},
                                {"Preset", &preset, " for Preset. Counter Module handle "},
                                {"RollValue", &rollValue, " for RollValue. Counter Module handle "}};
    // Each setting is checked alone here and the combination only after the loop, since a new
    // Preset may not fit the RollValue that has yet to be read.
    for (const Setting& s : settings) {
        RegisterObj* reg = FindRegisterByName(s.search, tree);
        if (reg == nullptr) {
            continue;
        }
        PICType* value = reg->MakeValue(&scratch);
        PICType* answer = nullptr;
        int32_t position = int32_t(countMode);
        if (s.field != nullptr) {
            answer = WriteNumericSetup(reg->handle, kBounds, value, *s.field);
        } else {
            answer = WriteEnumSetup(reg->handle, value, kCountModes, position);
        }
        if (IsRefusal(answer)) {
            throw QOXmsg(QOString(MessageOf(answer) + s.suffix + std::to_string(handle)));
        }
        XLKYR::CacheValue* entry = cache->Find(reg->handle);
        if (entry == nullptr || !entry->blob) {
            continue;
        }
        RegisteredMemoryBlob* b = entry->blob.get();
        if (s.field != nullptr) {
            entry->referenceValue = new (b) Float64Type(b, *s.field);
        } else {
            countMode = uint32_t(position);
            entry->referenceValue = MakeStringValue(b, kCountModes[countMode].text);
        }
    }
    // An unusable combination throws before the output entries are created.
    if (PICType* problem = CheckSetup(&scratch)) {
        throw QOXmsg(QOString(MessageOf(problem) + " for Counter Module handle " + std::to_string(handle)));
    }
    auto accumulator = std::make_unique<RegisteredMemoryBlob>(128);
    // Counting starts at the preset, not at zero.
    PICType* start = new (accumulator.get()) Float64Type(accumulator.get(), preset);
    CreateCacheEntry(outputs[0], start, kPersistent, std::move(accumulator));
    auto rollovers = std::make_unique<RegisteredMemoryBlob>(128);
    PICType* zero = new (rollovers.get()) UnsignedType(0, rollovers.get());
    CreateCacheEntry(outputs[1], zero, 0, std::move(rollovers));
    return true;
}

// Keeps a Float64Type value object and changes it in place; a missing entry is ignored.
void HYPP_CounterModule::SetAccumulator(double v)
{
    XLKYR::CacheValue* entry = cache->Find(outputs[0]);
    if (entry == nullptr) {
        return;
    }
    if (auto* number = dynamic_cast<Float64Type*>(entry->value)) {
        number->SetRaw(v);
    } else {
        // A restored value of another kind is replaced by a number of the module's own.
        RegisteredMemoryBlob scratch(128);
        cache->SetValue(outputs[0], entry, new (&scratch) Float64Type(&scratch, v), GetTickCount());
    }
    entry->time = CurrentTime();
    entry->ticks = GetTickCount();
}

void HYPP_CounterModule::AddRollovers(uint32_t n)
{
    XLKYR::CacheValue* entry = cache->Find(outputs[1]);
    auto* count = entry != nullptr ? dynamic_cast<UnsignedType*>(entry->value) : nullptr;
    if (count == nullptr) {
        return;
    }
    count->SetRaw(count->AsUnsigned() + n);
    entry->time = CurrentTime();
    entry->ticks = GetTickCount();
}

void HYPP_CounterModule::Evaluate()
{
    // Pulses are taken before the enable test, so those arriving while the counter is disabled are
    // not saved up for later.
    const uint32_t pulses = TakeInputPulses(0, lastSourceCount_, 0);
    const bool enabled = IsInputOn(1);
    const uint32_t resets = TakeInputPulses(2, lastResetCount_, 0);
    // A reset works also while disabled, and several reset pulses in one tick act as one. It comes
    // before counting, so pulses of the same tick count from the preset.
    if (resets != 0) {
        LogEvent(5, 0, inputs[2].handle, "Pulsed", handle, "Reset", CurrentTime());
        SetAccumulator(preset);
    }
    if (!enabled || pulses == 0) {
        return;
    }
    const XLKYR::CacheValue* entry = cache->Find(outputs[0]);
    // An accumulator that holds no number counts on from the preset.
    const auto* held = entry != nullptr ? dynamic_cast<const NumericType*>(entry->value) : nullptr;
    double v = held != nullptr ? held->AsDouble() : preset;
    const double step = double(pulses) * multiplier;
    v = countMode == 0 ? v + step : v - step;
    // The band includes the preset and excludes the roll value, in either direction: with preset 0
    // and roll value 100, reaching exactly 100 wraps to 0.
    const bool inBand = (preset <= v && v < rollValue) || (rollValue < v && v <= preset);
    // An infinite or NaN result cannot be turned into a number of wraps.
    if (rollValue != 0.0 && !inBand && std::isfinite(v)) {
        // The range is not zero here, because CheckSetup refuses a nonzero roll value equal to the
        // preset.
        const double range = rollValue - preset;
        // Several pulses in one tick can pass the band more than once. With preset 0 and roll
        // value 100, v = 250 gives trunc(1.5) + 1 = 2 wraps and leaves 50. Counting down from
        // preset 100 to roll value 10, v = 5 gives range -90, one wrap and 95.
        const double n = std::trunc((v - rollValue) / range) + 1.0;
        // The count of wraps is kept modulo 2^32, also when it is negative.
        const double wrapped = std::fmod(n, 4294967296.0);
        // After fmod the magnitude is below 2^32, so the conversion to int64_t is defined;
        // converting a large double directly could overflow.
        AddRollovers(static_cast<uint32_t>(static_cast<int64_t>(wrapped)));
        v -= n * range;
    }
    SetAccumulator(v);
}

PICType* HYPP_CounterModule::OnRegisterWrite(uint32_t written, uint32_t method, PICType* value, bool fromClient)
{
    if (method != kWriteMethod || value == nullptr || setups.size() != 4) {
        return nullptr;
    }
    // WriteNumericSetup stores straight into the fields, so the old ones are kept until the
    // combination has passed CheckSetup.
    const double oldMultiplier = multiplier;
    const double oldPreset = preset;
    const double oldRollValue = rollValue;
    const uint32_t oldCountMode = countMode;
    XLKYR::CacheValue* entry = cache->Find(written);
    // The entry as it was, put back when the new setup is refused.
    RegisteredMemoryBlob previousBlob(128);
    // The old value is copied before the write, since a pointer to it would not preserve its
    // contents.
    PICType* previous = entry != nullptr && entry->value != nullptr ? entry->value->CopyToBlob(&previousBlob) : nullptr;
    const double previousTime = entry != nullptr ? entry->time : 0.0;
    const uint32_t previousTicks = entry != nullptr ? entry->ticks : 0;

    PICType* answer = nullptr;
    if (written == setups[0]) {
        answer = WriteNumericSetup(written, kBounds, value, multiplier);
    } else if (written == setups[1]) {
        // The mode goes through a local variable, so a refused text leaves countMode unchanged.
        int32_t position = int32_t(countMode);
        answer = WriteEnumSetup(written, value, kCountModes, position);
        if (!IsRefusal(answer)) {
            countMode = uint32_t(position);
        }
    } else if (written == setups[2]) {
        answer = WriteNumericSetup(written, kBounds, value, preset);
    } else if (written == setups[3]) {
        answer = WriteNumericSetup(written, kBounds, value, rollValue);
    } else {
        return nullptr;
    }
    if (!IsRefusal(answer)) {
        // The combination is tested after each single write, so the order of writes matters.
        // Counting up by 1 with preset 0 and roll value 100, a move to 200 and 300 must write
        // RollValue first; Preset 200 against roll value 100 is refused as counting away.
        if (PICType* problem = CheckSetup(value->GetRegisteredBlob())) {
            multiplier = oldMultiplier;
            preset = oldPreset;
            rollValue = oldRollValue;
            countMode = oldCountMode;
            if (entry != nullptr && previous != nullptr) {
                // SetValue is given the old ticks but not the old time, which is therefore put
                // back separately.
                cache->SetValue(written, entry, previous, previousTicks);
                entry->time = previousTime;
            }
            return problem;
        }
    }
    // An accepted change by a client restarts the accumulator at the current preset, whichever
    // setup was written; a write from inside leaves the accumulated value standing.
    if (fromClient && !IsRefusal(answer)) {
        LogEvent(10, 0, handle, "Changed Setup", written, "Value Written", CurrentTime());
        SetAccumulator(preset);
    }
    return answer;
}
