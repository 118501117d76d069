/*
 * Combines Boolean sources by NAND, NOR, AND or OR and publishes the result, its inverse, a
 * trigger count and the latch state from before the last reset. ValidateConfiguration must come
 * first, since it sets the source count that the other steps index by; ReadSetup then picks the
 * modes and creates the value objects, and Evaluate works on these. Between evaluations
 * lastResult_ carries the latch and states_ the last state of each source. The outputs point at
 * objects the module owns, so publishing means changing an object and aiming the cache entry at
 * it.
 */
#include <memory>
#include <string>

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

const InputLayout kInputLayout = {
    {96, 96, 1, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Pulse},
};

// The position found in a table selects the value stored as the mode, and Evaluate switches on
// that value. The tables are passed without a length, so the entry with the null name must stay
// last.
const EnumOption kModes[] = {{0, "NAND"}, {1, "NOR"}, {2, "AND"}, {3, "OR"}, {0, nullptr}};
const EnumOption kEvLogModes[] = {{0, "Log On"}, {1, "Log Off"}, {0, nullptr}};
const EnumOption kUpdateModes[] = {{0, "Latching"}, {1, "Instantaneous"}, {0, nullptr}};

const char* StateText(uint32_t state)
{
    return state == HYPP_AndModule::kFalse ? "FALSE" : state == HYPP_AndModule::kTrue ? "TRUE" : "N/A";
}

} // namespace

bool HYPP_AndModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::AndOr_Module, kInputLayout, {0, 1}, tree, false)) {
        ThrowWithHandle("Invalid module configuration for AndOr Module");
    }
    // The last input is the pulse that resets the latch; those before it are sources. The reset
    // therefore sits at index sourceCount_.
    sourceCount_ = static_cast<uint32_t>(inputs.size() - 1);
    // The exact count is checked before the registers are indexed; the same holds for the outputs
    // below.
    if (setups.size() != 3) {
        ThrowWithHandle("Required setup register missing for AndOr Module");
    }
    RequireRegister(" Mode", tree, kEnumRegister, setups[0], "setup", "AndOr Module");
    RequireRegister(" EvLog Mode", tree, kEnumRegister, setups[1], "setup", "AndOr Module");
    RequireRegister(" Update Mode", tree, kEnumRegister, setups[2], "setup", "AndOr Module");
    if (outputs.size() != 4) {
        ThrowWithHandle("One or more required output registers missing for AndOr Module");
    }
    RequireRegister(" Result", tree, RegisterClass::Boolean, outputs[0], "output", "AndOr Module");
    RequireRegister(" Trigger", tree, RegisterClass::Pulse, outputs[1], "output", "AndOr Module");
    RequireRegister(" Inverse Result", tree, RegisterClass::Boolean, outputs[2], "output", "AndOr Module");
    RequireRegister(" Previous Latch Result", tree, RegisterClass::Boolean, outputs[3], "output", "AndOr Module");
    return true;
}

bool HYPP_AndModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    struct Setting
    {
        uint32_t* field;
        const EnumOption* options;
        const char* failure;
        // Chooses between ThrowWithHandle and a plain QOXmsg for an unknown option text.
        bool withHandle;
    };
    const Setting settings[] = {
        {&mode, kModes, "Invalid register value (Mode) for AndOr Module", true},
        {&evLogMode, kEvLogModes, "Invalid register value (EvLog Mode) for AndOr Module", true},
        {&updateMode, kUpdateModes, "Invalid register value (Update Mode) for AndOr Module", false},
    };
    for (size_t i = 0; i < 3; ++i) {
        KYRObj* object = nullptr;
        // A setup register that is absent, of another type or without text leaves its field as it
        // was; only a text not in the table is an error.
        if (!tree->Find(setups[i], object)) {
            continue;
        }
        const auto* reg = dynamic_cast<const RegisterObj*>(object);
        if (reg == nullptr || !reg->valueText) {
            continue;
        }
        const int32_t position = FindEnumOption(*reg->valueText, settings[i].options);
        if (position < 0) {
            if (settings[i].withHandle) {
                ThrowWithHandle(settings[i].failure);
            }
            throw QOXmsg(settings[i].failure);
        }
        *settings[i].field = settings[i].options[position].value;
    }
    // Handle 0 marks an input that is not linked. A latched true is released only by a reset
    // pulse, so latching without that input is refused.
    if (updateMode == 0 && inputs[sourceCount_].handle == 0) {
        ThrowWithHandle("Latch Reset input must be linked in Latching mode for AndOr Module");
    }
    RegisteredMemoryBlob* blob = KeepBlob(128);
    notAvailable_ = new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
    // Before the first evaluation the result reads false, its inverse true, the trigger count 0
    // and the previous latch result false.
    result_ = new (blob) BooleanType(0, blob);
    inverse_ = new (blob) BooleanType(1, blob);
    previous_ = new (blob) BooleanType(0, blob);
    CreateCacheEntry(outputs[0], result_, 0);
    CreateCacheEntry(outputs[1], new (blob) UnsignedType(0, blob), 0);
    CreateCacheEntry(outputs[2], inverse_, 0);
    CreateCacheEntry(outputs[3], previous_, 0);
    return true;
}

void HYPP_AndModule::Stamp(XLKYR::CacheValue* entry)
{
    if (entry != nullptr) {
        entry->ticks = GetTickCount();
        entry->time = CurrentTime();
    }
}

namespace
{

// Aims the entry at a value the module owns and drops the reference value and blob that went with
// the former one.
void Show(XLKYR::CacheValue* entry, PICType* value)
{
    if (entry != nullptr) {
        entry->value = value;
        entry->referenceValue = nullptr;
        entry->blob.reset();
    }
}

} // namespace

// Publishes the result and its inverse together. A state other than true or false makes both not
// available, so the inverse never claims a value the result lacks.
void HYPP_AndModule::SetResult(uint32_t state)
{
    XLKYR::CacheValue* result = cache->Find(outputs[0]);
    XLKYR::CacheValue* inverse = cache->Find(outputs[2]);
    if (state == kTrue || state == kFalse) {
        result_->SetRaw(state == kTrue ? 1 : 0);
        inverse_->SetRaw(state == kTrue ? 0 : 1);
        Show(result, result_);
        Show(inverse, inverse_);
    } else {
        Show(result, notAvailable_);
        Show(inverse, notAvailable_);
    }
    Stamp(result);
    Stamp(inverse);
}

void HYPP_AndModule::Evaluate()
{
    // The sources are counted as used once, at the first evaluation. The reset input is outside
    // this range.
    if (!initialised_) {
        ChangeInputUsers(0, sourceCount_, 1);
        initialised_ = true;
    }
    std::array<bool, 96> changed{};
    uint32_t previousLatch = kNone;
    uint32_t resets = 0;
    uint32_t result = kNone;
    bool held = false;
    // The reset is taken before the sources are read. If they still call for true, the latch drops
    // and sets again within one evaluation, and the trigger counts once more.
    if (updateMode == 0) {
        resets = TakeInputPulses(int32_t(sourceCount_), lastLatchResetCount_, 0);
        if (resets != 0) {
            previousLatch = lastResult_;
            lastResult_ = kFalse;
        }
        // A held latch skips the sources, so states_ keeps the states from before the hold, and
        // the first reading after release is compared with those.
        if (lastResult_ == kTrue) {
            result = kTrue;
            held = true;
        }
    }
    if (!held) {
        uint32_t counted = 0;
        uint32_t trues = 0;
        uint32_t falses = 0;
        for (uint32_t i = 0; i < sourceCount_; ++i) {
            // A source without an entry or value is left out of the count. One whose value is not
            // Boolean is counted as not available, which can block a result that needs all sources
            // to agree.
            const XLKYR::CacheValue* entry = InputEntry(int32_t(i));
            if (entry == nullptr || entry->value == nullptr) {
                continue;
            }
            ++counted;
            const auto* b = dynamic_cast<const BooleanType*>(entry->value);
            const uint32_t state = b == nullptr ? kNotAvailable : b->AsBoolean() ? kTrue : kFalse;
            trues += state == kTrue;
            falses += state == kFalse;
            changed[i] = state != states_[i];
            states_[i] = state;
        }
        // One deciding source settles the result even if others are not available. For true, true
        // and not available, counted is 3, trues 2 and falses 0: OR gives true, NOR false, while
        // AND and NAND are not available. With no source counted 0 == 0 holds, so AND and NOR give
        // true, NAND and OR false.
        switch (mode) {
        case 0:
            result = falses > 0 ? kTrue : trues == counted ? kFalse : kNotAvailable;
            break;
        case 1:
            result = trues > 0 ? kFalse : falses == counted ? kTrue : kNotAvailable;
            break;
        case 2:
            result = falses > 0 ? kFalse : trues == counted ? kTrue : kNotAvailable;
            break;
        default:
            result = trues > 0 ? kTrue : falses == counted ? kFalse : kNotAvailable;
            break;
        }
    }
    XLKYR::CacheValue* latch = cache->Find(outputs[3]);
    if (updateMode == 0) {
        if (resets != 0) {
            // A reset that arrives before there has been a result leaves this output untouched.
            if (previousLatch != kNone) {
                if (previousLatch == kTrue || previousLatch == kFalse) {
                    previous_->SetRaw(previousLatch == kTrue ? 1 : 0);
                    Show(latch, previous_);
                } else {
                    Show(latch, notAvailable_);
                }
                Stamp(latch);
            }
            // The reset has already set lastResult_ to false, so the change test below would not
            // see a false result. Without this call the output would go on showing the released
            // true.
            if (result == kFalse) {
                SetResult(kFalse);
            }
        }
    } else {
        Show(latch, notAvailable_);
        Stamp(latch);
    }
    if (result != lastResult_) {
        SetResult(result);
        // The trigger is a running count that goes up on each change to true; a change to false or
        // not available leaves it alone.
        if (result == kTrue) {
            XLKYR::CacheValue* trigger = cache->Find(outputs[1]);
            if (auto* count = trigger != nullptr ? dynamic_cast<UnsignedType*>(trigger->value) : nullptr) {
                count->SetRaw(count->AsUnsigned() + 1);
            }
            Stamp(trigger);
        }
        // The first result is not logged, as there was none to change from. Later, each source
        // that changed in this evaluation gets an event of its own.
        if (lastResult_ != kNone && evLogMode == 0) {
            for (uint32_t i = 0; i < sourceCount_; ++i) {
                if (changed[i]) {
                    LogEvent(15, 0, inputs[i].handle, StateText(states_[i]), outputs[0], StateText(result),
                             CurrentTime());
                }
            }
        }
        lastResult_ = result;
    }
    // Ticks are renewed on every evaluation, while the time stamp moves only when an output is
    // published.
    for (uint32_t output : outputs) {
        if (XLKYR::CacheValue* entry = cache->Find(output)) {
            entry->ticks = GetTickCount();
        }
    }
}
