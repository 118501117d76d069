/*
 * Turns a numeric or boolean source into an ON/OFF status with a delay in each direction, and
 * counts the turn-ons on a second output. ReadSetup fills the setup fields through the kSettings
 * table, and OnRegisterWrite changes them later through the same table. While enabled with a
 * usable source, Evaluate passes the sample to one of the Track methods, which note when it
 * crossed a limit, and UpdateStatus compares those times with the delays. SetStatusNotAvailable
 * drops status and timing together, so events that depend on statusOn_ have to be logged before
 * it.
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
#include "tools/utils/ValueText.h"

namespace
{

constexpr uint32_t kPersistent = 0x100;
constexpr uint32_t kEnumRegister = 22;

const InputLayout kInputLayout = {
    {1, 1, 1, RegisterClass::NumericVariable, RegisterClass::NumericBounded, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Boolean},
};

// An option's value must equal its position, because ReadSetup uses the stored value as an index
// to get the text: evalMode 1 gives kEvalModes[1], "GreaterThan". The entry with null text ends
// the table.
const EnumOption kInputModes[] = {{0, "Absolute"}, {1, "Signed"}, {0, nullptr}};
const EnumOption kEvalModes[] = {{0, "LessThan"}, {1, "GreaterThan"}, {0, nullptr}};
const EnumOption kStalenessActions[] = {{0, "Use N/A"}, {1, "Use Last-Known-Value"}, {0, nullptr}};

const double kLimitBounds[2] = {-1000000000.0, 1000000000.0};
const double kDelayBounds[2] = {0.0, 3600.0};
const double kPriorityBounds[2] = {0.0, 255.0};
const double kPollingBounds[2] = {5.0, 300.0};
const double kStalenessBounds[2] = {10.0, 3600.0};

enum class Kind
{
    Number,
    Unsigned,
    Option
};

// The kind decides which pointer may be used: bounds is null for Kind::Option, and options is null
// for the other two. ReadSetup finds the register by search, while RequireRegister is given check.
struct Setting
{
    const char* search;
    const char* check;
    Kind kind;
    const double* bounds;
    const EnumOption* options;
};

// Entry i describes setups[i] and also element i of the pointer arrays in ReadSetup and
// OnRegisterWrite, so the order must change in all of them together. The Kind::Number entries have
// to stay at 0 and 1, since numbers in OnRegisterWrite has just two elements.
const Setting kSettings[10] = {
    {"High Limit", " High Limit", Kind::Number, kLimitBounds, nullptr},
    {"Low Limit", " Low Limit", Kind::Number, kLimitBounds, nullptr},
    {"SusUntlON", " SusUntlON", Kind::Unsigned, kDelayBounds, nullptr},
    {"SusUntlOFF", " SusUntlOFF", Kind::Unsigned, kDelayBounds, nullptr},
    {"Input Mode", " Input Mode", Kind::Option, nullptr, kInputModes},
    {"Eval Mode", " Eval Mode", Kind::Option, nullptr, kEvalModes},
    {"EvPriority", " EvPriority", Kind::Unsigned, kPriorityBounds, nullptr},
    {"Polling Period", " Polling Period", Kind::Unsigned, kPollingBounds, nullptr},
    {"Staleness Threshold", " Staleness Threshold", Kind::Unsigned, kStalenessBounds, nullptr},
    {"Staleness Action", " Staleness Action", Kind::Option, nullptr, kStalenessActions},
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

} // namespace

bool HYPP_SetpointModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::Setpoint_Module, kInputLayout, {0, 1}, tree, true)) {
        ThrowWithHandle("Invalid module configuration for Setpoint Module");
    }
    // Tested before the loop, which indexes setups up to 9 with no check of its own.
    if (setups.size() != 10) {
        ThrowWithHandle("Required setup register missing for Setpoint Module");
    }
    for (size_t i = 0; i < 10; ++i) {
        RequireRegister(kSettings[i].check, tree,
                        kSettings[i].kind == Kind::Option ? kEnumRegister : RegisterClass::NumericBounded, setups[i],
                        "setup", "Setpoint Module");
    }
    if (outputs.size() != 2) {
        ThrowWithHandle("One or more required output registers missing for Setpoint Module");
    }
    RequireRegister(" Status", tree, RegisterClass::Boolean, outputs[0], "output", "Setpoint Module");
    RequireRegister(" Trigger", tree, RegisterClass::Pulse, outputs[1], "output", "Setpoint Module");
    return true;
}

// Works in two passes. First each setup gets a cache entry built from the field's current value;
// then the registers found in the tree are put through the write helpers. A setting whose register
// is not found keeps its default.
bool HYPP_SetpointModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    RegisteredMemoryBlob scratch(4096);
    double* numbers[10] = {&highLimit, &lowLimit};
    uint32_t* unsigneds[10] = {nullptr,   nullptr,     &susUntlOn,     &susUntlOff,         &inputMode,
                               &evalMode, &evPriority, &pollingPeriod, &stalenessThreshold, &stalenessAction};
    const auto makeValue = [&](size_t i, RegisteredMemoryBlob* b) -> PICType* {
        switch (kSettings[i].kind) {
        case Kind::Number:
            return new (b) Float64Type(b, *numbers[i]);
        case Kind::Unsigned:
            return new (b) UnsignedType(*unsigneds[i], b);
        default:
            return MakeStringValue(b, kSettings[i].options[*unsigneds[i]].text);
        }
    };
    for (size_t i = 0; i < 10; ++i) {
        auto blob = std::make_unique<RegisteredMemoryBlob>(128);
        RegisteredMemoryBlob* b = blob.get();
        PICType* value = makeValue(i, b);
        // A second object rather than a second pointer to the first, so that value and reference
        // can differ later.
        PICType* reference = makeValue(i, b);
        CreateCacheEntry(setups[i], value, kPersistent, std::move(blob))->referenceValue = reference;
    }
    for (size_t i = 0; i < 10; ++i) {
        RegisterObj* reg = FindRegisterByName(kSettings[i].search, tree);
        if (reg == nullptr) {
            continue;
        }
        PICType* value = reg->MakeValue(&scratch);
        PICType* answer = nullptr;
        if (kSettings[i].kind == Kind::Number) {
            answer = WriteNumericSetup(reg->handle, kSettings[i].bounds, value, *numbers[i]);
        } else if (kSettings[i].kind == Kind::Unsigned) {
            answer = WriteUnsignedSetup(reg->handle, kSettings[i].bounds, value, *unsigneds[i]);
        } else {
            // The helper works on a local position, so a refused text leaves the field as it was.
            int32_t position = int32_t(*unsigneds[i]);
            answer = WriteEnumSetup(reg->handle, value, kSettings[i].options, position);
            if (dynamic_cast<ExceptionType*>(answer) == nullptr) {
                *unsigneds[i] = kSettings[i].options[position].value;
            }
        }
        if (dynamic_cast<ExceptionType*>(answer) != nullptr) {
            throw QOXmsg(QOString(MessageOf(answer) + " for Setpoint Module handle " + std::to_string(handle)));
        }
        // The reference still shows the default from the first pass, so it is rebuilt from the
        // field after the write.
        if (XLKYR::CacheValue* entry = cache->Find(reg->handle); entry != nullptr && entry->blob) {
            entry->referenceValue = makeValue(i, entry->blob.get());
        }
    }
    if (auto* status = dynamic_cast<BoolObj*>(FindRegisterByName("Status", tree))) {
        // A label wins over a name, and with neither the text is empty. UpdateStatus puts these
        // texts into its on and off events.
        onText_ = status->onLabel ? *status->onLabel : status->onName ? *status->onName : QOString();
        offText_ = status->offLabel ? *status->offLabel : status->offName ? *status->offName : QOString();
    }
    // Both status objects come from KeepBlob and not from a blob handed to the output entry,
    // because UpdateStatus and SetStatusNotAvailable swap them in that entry again and again. The
    // output starts as not available.
    RegisteredMemoryBlob* blob = KeepBlob(128);
    notAvailable_ = new (blob) ExceptionType(new (blob) UnsignedType(5, blob), new (blob) VoidType(blob), blob);
    status_ = new (blob) BooleanType(0, blob);
    CreateCacheEntry(outputs[0], notAvailable_, 0);
    CreateCacheEntry(outputs[1], new (blob) UnsignedType(0, blob), 0);
    return true;
}

void HYPP_SetpointModule::LogStatus(uint8_t priority, uint32_t state, uint32_t cause, const QOString& causeText,
                                    const QOString& effectText)
{
    LogEvent(priority, state, cause, causeText, outputs[0], effectText, CurrentTime());
}

// In Absolute mode the sample and both limits lose their sign: -120 with limits 100 and -50
// becomes 120 against 100 and 50 and counts as above, while in Signed mode it counts as below. The
// comparisons are strict, so a sample equal to a limit clears that limit's flag.
void HYPP_SetpointModule::TrackNumericSource(double x)
{
    double hi = highLimit;
    double lo = lowLimit;
    if (inputMode == 0) {
        x = std::fabs(x);
        hi = std::fabs(hi);
        lo = std::fabs(lo);
    }
    const uint32_t now = static_cast<uint32_t>(CurrentTime());
    if (x > hi) {
        // Just the first sample over the limit sets the start time. If later ones moved
        // aboveSince_ too, a nonzero delay might never run out.
        if (!above_) {
            above_ = true;
            aboveSince_ = now;
            highest_ = x;
        }
        if (evalMode == 1 && x > highest_) {
            highest_ = x;
        }
    } else {
        above_ = false;
    }
    if (x < lo) {
        if (!below_) {
            below_ = true;
            belowSince_ = now;
            lowest_ = x;
        }
        if (evalMode == 0 && x < lowest_) {
            lowest_ = x;
        }
    } else {
        below_ = false;
    }
}

// ON is treated as above the high limit and OFF as below the low one, so the configured limits
// play no part, but the delays in UpdateStatus still apply.
void HYPP_SetpointModule::TrackBooleanSource(bool b)
{
    const uint32_t now = static_cast<uint32_t>(CurrentTime());
    if (b) {
        if (!above_) {
            above_ = true;
            aboveSince_ = now;
            highest_ = 1.0;
        }
        below_ = false;
    } else {
        above_ = false;
        if (!below_) {
            below_ = true;
            belowSince_ = now;
            lowest_ = 0.0;
        }
    }
}

void HYPP_SetpointModule::CountTurnOn()
{
    XLKYR::CacheValue* entry = cache->Find(outputs[1]);
    if (auto* count = entry != nullptr ? dynamic_cast<UnsignedType*>(entry->value) : nullptr) {
        count->SetRaw(count->AsUnsigned() + 1);
        entry->time = CurrentTime();
        entry->ticks = GetTickCount();
    }
}

// Turning on and turning off depend on opposite limits, so a value between them leaves the status
// as it is. In GreaterThan mode, with aboveSince_ 1000 and susUntlOn 5, the status turns on at the
// first evaluation where now is 1005 or more and the source is still above; a delay of 0 switches
// at once. LessThan mode mirrors this. One call makes at most one change.
void HYPP_SetpointModule::UpdateStatus()
{
    const uint32_t now = static_cast<uint32_t>(CurrentTime());
    const uint32_t source = inputs[0].handle;
    const bool greater = evalMode == 1;
    bool next = statusOn_;
    if (statusOn_) {
        const bool off = greater ? below_ && now - belowSince_ >= susUntlOff
                                 : above_ && now - aboveSince_ >= susUntlOff;
        if (off) {
            // The extreme goes out ahead of the off event, at its own priority of 25; evPriority 0
            // suppresses it.
            if (evPriority != 0) {
                LogStatus(25, 5, source, FormatValueText(greater ? highest_ : lowest_, -1), "Extreme");
            }
            LogStatus(uint8_t(evPriority), greater ? 33 : 34, source, sourceText_, offText_);
            next = false;
        }
    } else {
        const bool on = greater ? above_ && now - aboveSince_ >= susUntlOn : below_ && now - belowSince_ >= susUntlOn;
        if (on) {
            CountTurnOn();
            LogStatus(uint8_t(evPriority), greater ? 17 : 18, source, sourceText_, onText_);
            next = true;
        }
    }
    statusOn_ = next;
    status_->SetRaw(next ? 1 : 0);
    if (XLKYR::CacheValue* entry = cache->Find(outputs[0])) {
        // Both pointers are replaced before the blob is released, so that neither is left pointing
        // into it. status_ does not depend on that blob.
        entry->value = status_;
        entry->referenceValue = nullptr;
        entry->blob.reset();
        entry->time = now;
        entry->ticks = GetTickCount();
    }
}

void HYPP_SetpointModule::SetStatusNotAvailable()
{
    if (XLKYR::CacheValue* entry = cache->Find(outputs[0])) {
        entry->value = notAvailable_;
        entry->referenceValue = nullptr;
        entry->blob.reset();
        entry->time = CurrentTime();
        entry->ticks = GetTickCount();
    }
    statusOn_ = false;
    // Clearing the flags restarts the delays: with susUntlOn 10, a source that stayed high all
    // along must be seen high for another 10 before the status turns on.
    above_ = false;
    below_ = false;
    aboveSince_ = 0;
    belowSince_ = 0;
}

void HYPP_SetpointModule::Evaluate()
{
    const bool enabled = IsInputOn(1);
    if (enabled) {
        XLKYR::CacheValue* source = InputEntry(0);
        bool usable = false;
        if (source != nullptr) {
            const uint32_t wanted = pollingPeriod * 1000u;
            // This can lower the interval but not raise it, so a shorter one already in the entry
            // stands. A pollingPeriod of 5 gives 5000.
            if (source->refreshInterval > wanted) {
                source->refreshInterval = wanted;
            }
            // With stalenessThreshold 10 the source is stale once its ticks are 10000 ms old.
            // Action 1 skips the test and goes on with the last known value.
            const bool stale = stalenessAction == 0 && GetTickCount() - source->ticks >= stalenessThreshold * 1000u;
            if (!stale) {
                if (const auto* b = dynamic_cast<const BooleanType*>(source->value)) {
                    const bool on = b->AsBoolean();
                    sourceText_ = on ? "ON" : "OFF";
                    TrackBooleanSource(on);
                    UpdateStatus();
                    usable = true;
                } else if (const auto* n = dynamic_cast<const NumericType*>(source->value)) {
                    n->ToString(sourceText_, 8192, 3, true);
                    TrackNumericSource(n->AsDouble());
                    UpdateStatus();
                    usable = true;
                }
            }
        }
        if (!usable && statusOn_) {
            LogStatus(uint8_t(evPriority), OffState(), inputs[0].handle, "Not Available", "Not Available");
            SetStatusNotAvailable();
        }
    } else {
        // Has to come before SetStatusNotAvailable, which clears statusOn_ and would suppress the
        // event.
        if (statusOn_) {
            LogStatus(uint8_t(evPriority), OffState(), inputs[1].handle, "OFF", "Not Available");
        }
        // Limits the reset to the first disabled evaluation; after that the output entry and its
        // time are left alone.
        if (wasEnabled_) {
            SetStatusNotAvailable();
        }
    }
    wasEnabled_ = enabled;
}

PICType* HYPP_SetpointModule::OnRegisterWrite(uint32_t written, uint32_t method, PICType* value, bool fromClient)
{
    // Read before the write, which may change evalMode: the closing event must carry the mode
    // under which the status was on.
    const bool wasGreater = evalMode == 1;
    if (method != kWriteMethod || value == nullptr) {
        return nullptr;
    }
    size_t index = 10;
    for (size_t i = 0; i < setups.size() && i < 10; ++i) {
        if (setups[i] == written) {
            index = i;
            break;
        }
    }
    if (index == 10) {
        return nullptr;
    }
    double* numbers[2] = {&highLimit, &lowLimit};
    uint32_t* unsigneds[10] = {nullptr,   nullptr,     &susUntlOn,     &susUntlOff,         &inputMode,
                               &evalMode, &evPriority, &pollingPeriod, &stalenessThreshold, &stalenessAction};
    const Setting& s = kSettings[index];
    PICType* answer = nullptr;
    if (s.kind == Kind::Number) {
        answer = WriteNumericSetup(written, s.bounds, value, *numbers[index]);
    } else if (s.kind == Kind::Option) {
        int32_t position = int32_t(*unsigneds[index]);
        answer = WriteEnumSetup(written, value, s.options, position);
        if (dynamic_cast<ExceptionType*>(answer) == nullptr) {
            *unsigneds[index] = s.options[position].value;
        }
    } else {
        // Client writes of these three meet only the register's own bounds.
        const bool ownBounds = index == 6 || index == 7 || index == 8;
        answer = WriteUnsignedSetup(written, ownBounds ? nullptr : s.bounds, value, *unsigneds[index]);
        // Evaluate cannot raise the interval, so after a change from 5 to 60 it would stay at
        // 5000. Going back to the low-speed interval lets the next evaluation bring it down to the
        // new period.
        if (index == 7) {
            if (XLKYR::CacheValue* source = InputEntry(0)) {
                source->refreshInterval = cache->lowSpeedInterval;
            }
        }
    }
    if (fromClient) {
        LogEvent(10, 0, handle, "Changed Setup", written, "Value Written", CurrentTime());
        if (statusOn_) {
            LogEvent(uint8_t(evPriority), wasGreater ? 33 : 34, handle, "Changed Setup", outputs[0], "Not Available",
                     CurrentTime());
        }
    }
    // Time measured under the old setup must not count toward the new one, so status and delays
    // start over, whoever wrote the value.
    SetStatusNotAvailable();
    return answer;
}
