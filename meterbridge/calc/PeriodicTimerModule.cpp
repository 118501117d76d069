/*
 * Counts pulses on one output register, one per elapsed period. ValidateConfiguration checks the
 * setup and output counts that the other methods index by, and ReadSetup loads the period and sync
 * mode and publishes a zero count. Evaluate then drives the timing: ScheduleNext sets
 * nextTrigger_, and Pulse raises the count when that time is reached or when a sync pulse arrives
 * in mode 0.
 */
#include <memory>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kEnumRegister = 22;

const InputLayout kInputLayout = {
    {1, 1, 1, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Pulse},
};

const EnumOption kSyncModes[] = {{0, "Trigger on Sync"}, {1, "No Trig on Sync"}, {0, nullptr}};

} // namespace

bool HYPP_PerModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::PeriodicTimer_Module, kInputLayout, {0, 1}, tree, true)) {
        ThrowWithHandle("Invalid module configuration for PeriodicTimer Module");
    }
    if (setups.size() != 2) {
        ThrowWithHandle("Required setup register missing for PeriodicTimer Module");
    }
    if (outputs.size() != 1) {
        ThrowWithHandle("One or more required output registers missing for PeriodicTimer Module");
    }
    RequireRegister(" Period", tree, RegisterClass::NumericBounded, setups[0], "setup", "PeriodicTimer Module");
    RequireRegister(" Sync Mode", tree, kEnumRegister, setups[1], "setup", "PeriodicTimer Module");
    RequireRegister(" Trigger", tree, RegisterClass::Pulse, outputs[0], "output", "PeriodicTimer Module");
    return true;
}

bool HYPP_PerModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    if (RegisterObj* reg = FindRegisterByName(" Period", tree)) {
        RegisteredMemoryBlob scratch(4096);
        if (const auto* number = dynamic_cast<const NumericType*>(reg->MakeValue(&scratch))) {
            period = number->AsUnsigned();
        }
        // ScheduleNext takes a remainder by period, so zero is refused here. A value that is not
        // numeric leaves period as it was, and the test then applies to that.
        if (period == 0) {
            throw QOXmsg("Invalid register value (Period) for PeriodicTimer Module");
        }
    }
    if (RegisterObj* reg = FindRegisterByName(" Sync Mode", tree); reg != nullptr && reg->valueText) {
        const int32_t position = FindEnumOption(*reg->valueText, kSyncModes);
        if (position < 0) {
            throw QOXmsg("Invalid register value (Sync Mode) for PeriodicTimer Module");
        }
        syncMode = kSyncModes[position].value;
    }
    auto blob = std::make_unique<RegisteredMemoryBlob>(4096);
    PICType* zero = new (blob.get()) UnsignedType(0, blob.get());
    CreateCacheEntry(outputs[0], zero, 0, std::move(blob));
    lastTime_ = 0;
    return true;
}

// With a sync input in the cache the period runs from now; otherwise triggers fall on multiples of
// the period. For period 60 and now 1234 that gives 1294 in the first case and 1234 + 60 - 34 =
// 1260 in the second.
void HYPP_PerModule::ScheduleNext(uint32_t now)
{
    const bool syncLinked = inputs.size() > 1 && inputs[1].handle != 0 && cache->Find(inputs[1].handle) != nullptr;
    if (syncLinked) {
        nextTrigger_ = now + period;
    } else {
        nextTrigger_ = now + period - now % period;
    }
}

void HYPP_PerModule::Pulse(uint32_t now)
{
    XLKYR::CacheValue* entry = cache->Find(outputs[0]);
    auto* count = entry != nullptr ? dynamic_cast<UnsignedType*>(entry->value) : nullptr;
    if (count == nullptr) {
        return;
    }
    count->SetRaw(count->Raw() + 1);
    entry->time = now;
    entry->ticks = GetTickCount();
}

void HYPP_PerModule::Evaluate()
{
    const bool enabled = IsInputOn(0);
    // Taken ahead of the enable test, so a nonzero result on a disabled evaluation is dropped by
    // the return below.
    const bool synced = TakeInputPulses(1, lastSyncCount_, 0) != 0;
    if (!enabled) {
        wasEnabled_ = false;
        return;
    }
    const uint32_t now = static_cast<uint32_t>(CurrentTime());
    if (!wasEnabled_) {
        ScheduleNext(now);
    }
    if (synced) {
        ScheduleNext(now);
        LogEvent(5, 0, inputs[1].handle, "Pulsed", handle, "Sync", now);
        // ScheduleNext has just moved nextTrigger_ a period on, so the final test does not add a
        // second pulse.
        if (syncMode == 0) {
            Pulse(now);
        }
    }
    // The clock went back; without a new schedule the trigger would wait for the old, later time.
    if (now < lastTime_) {
        ScheduleNext(now);
    }
    lastTime_ = now;
    // Several missed periods still give one pulse. With period 60, a trigger due at 1260 and seen
    // at 1400 counts once, and an unlinked timer goes on at 1440.
    if (nextTrigger_ <= now) {
        Pulse(now);
        ScheduleNext(now);
    }
    wasEnabled_ = true;
}
