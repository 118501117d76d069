/*
 * Offers outputs whose values come from register writes instead of from a calculation. The pulse,
 * numeric and boolean modules share validation, setup and the evaluation step; each supplies its
 * own KindOf, CreateOutput and OnRegisterWrite. CreateCacheEntry registers the module as write
 * hook of its outputs, and OnRegisterWrite then checks the value, updates the cache entry, logs an
 * event and builds the answer. ReadSetup must come before the first write, since it creates the
 * entries that the write looks up.
 */
#include <memory>

#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// Given to numeric and boolean outputs only; pulse outputs are created with 0.
constexpr uint32_t kPersistentFlags = 0x106;
constexpr size_t kMaxOutputs = 96;

QOString ValueText(const PICType* value)
{
    QOString text;
    value->ToString(text, PIC_FIXED, 3, true);
    return text;
}

const RegisterObj* FindRegister(const IRefPtr<TranslationTree>& tree, uint32_t handle)
{
    KYRObj* object = nullptr;
    if (!tree || !tree->Find(handle, object)) {
        return nullptr;
    }
    return dynamic_cast<const RegisterObj*>(object);
}

} // namespace

const HYPP_EPuModule::Kind& HYPP_EPuModule::KindOf() const
{
    static const Kind kind{"External Pulse Module", "Pulse", {RegisterClass::Pulse, 0, 0}};
    return kind;
}

const HYPP_EPuModule::Kind& HYPP_ENvModule::KindOf() const
{
    static const Kind kind{"External Numeric Module",
                           "Numeric",
                           {RegisterClass::NumericVariable, RegisterClass::NumericBounded, RegisterClass::String}};
    return kind;
}

const HYPP_EPuModule::Kind& HYPP_EBvModule::KindOf() const
{
    static const Kind kind{"External Boolean Module", "Boolean", {RegisterClass::Boolean, 0, 0}};
    return kind;
}

bool HYPP_EPuModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    const Kind& kind = KindOf();
    const std::string moduleText = kind.moduleText;
    if (outputs.empty()) {
        ThrowWithHandle(("Output register(s) missing for " + moduleText).c_str());
    }
    if (outputs.size() > kMaxOutputs) {
        ThrowWithHandle(("Too many output register(s) for " + moduleText).c_str());
    }
    for (uint32_t output : outputs) {
        KYRObj* object = nullptr;
        // An output missing from the tree is passed over here, and CreateOutput later gives it a
        // default value of 0.
        if (!tree->Find(output, object)) {
            continue;
        }
        const auto* reg = dynamic_cast<const RegisterObj*>(object);
        // Unused slots in kind.classes hold 0, so a register of class 0 must be turned away first
        // or it would match them.
        const bool fits = reg != nullptr && reg->classId != 0 &&
                          (reg->classId == kind.classes[0] || reg->classId == kind.classes[1] ||
                           reg->classId == kind.classes[2]);
        if (!fits) {
            ThrowWithHandle(
                ("Required output register of type " + std::string(kind.typeWord) + " missing for " + moduleText)
                    .c_str());
        }
    }
    return true;
}

bool HYPP_EPuModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    if (const RegisterObj* priority = FindRegisterByName("EvPriority", tree)) {
        RegisteredMemoryBlob scratch(4096);
        if (const auto* number = dynamic_cast<const NumericType*>(priority->MakeValue(&scratch))) {
            eventPriority_ = static_cast<uint8_t>(number->AsUnsigned());
        }
    }
    outputCount_ = static_cast<uint32_t>(outputs.size());
    for (uint32_t output : outputs) {
        CreateOutput(output, tree);
    }
    return true;
}

void HYPP_EPuModule::CreateOutput(uint32_t output, const IRefPtr<TranslationTree>&)
{
    // One blob, made on the first call, serves all pulse outputs. KeepBlob hands it to the cache,
    // so the module only borrows the pointer and must not delete it.
    if (pulseBlob_ == nullptr) {
        pulseBlob_ = KeepBlob(12 * outputs.size());
    }
    CreateCacheEntry(output, new (pulseBlob_) UnsignedType(0, pulseBlob_), 0);
}

void HYPP_ENvModule::CreateOutput(uint32_t output, const IRefPtr<TranslationTree>& tree)
{
    // Each output has a blob of its own that moves into the cache entry. The value is built in it
    // beforehand, and the plain pointer stays good because moving the unique_ptr does not move the
    // blob.
    auto blob = std::make_unique<RegisteredMemoryBlob>(128);
    PICType* value = nullptr;
    if (const RegisterObj* reg = FindRegister(tree, output)) {
        value = reg->MakeValue(blob.get());
        // A null value fails both casts as well, so it takes the same way to the default below as
        // a value that is neither numeric nor text.
        if (dynamic_cast<NumericType*>(value) == nullptr && dynamic_cast<CharArrayBase*>(value) == nullptr) {
            value = nullptr;
        }
    }
    if (value == nullptr) {
        value = new (blob.get()) UnsignedType(0, blob.get());
    }
    CreateCacheEntry(output, value, kPersistentFlags, std::move(blob));
}

void HYPP_EBvModule::CreateOutput(uint32_t output, const IRefPtr<TranslationTree>& tree)
{
    auto blob = std::make_unique<RegisteredMemoryBlob>(128);
    PICType* value = nullptr;
    if (const RegisterObj* reg = FindRegister(tree, output)) {
        value = reg->MakeValue(blob.get());
        if (dynamic_cast<BooleanType*>(value) == nullptr) {
            value = nullptr;
        }
    }
    if (value == nullptr) {
        value = new (blob.get()) BooleanType(0, blob.get());
    }
    CreateCacheEntry(output, value, kPersistentFlags, std::move(blob));
}

// Renewing the ticks on each step keeps the outputs from ageing between writes, so a reader that
// compares ticks with a staleness threshold takes them as current. The time field is left alone
// and still tells when the value was set.
void HYPP_EPuModule::Evaluate()
{
    const uint32_t now = GetTickCount();
    for (uint32_t i = 0; i < outputCount_ && i < outputs.size(); ++i) {
        if (XLKYR::CacheValue* entry = cache->Find(outputs[i])) {
            entry->ticks = now;
        }
    }
}

void HYPP_EPuModule::LogWrite(uint32_t written, const QOString& effect)
{
    LogEvent(eventPriority_, 0, handle, "Wrote Control Action", written, effect, CurrentTime());
}

PICType* HYPP_EPuModule::OnRegisterWrite(uint32_t written, uint32_t method, PICType* value, bool)
{
    if (method != kWriteMethod || value == nullptr) {
        return nullptr;
    }
    XLKYR::CacheValue* entry = cache->Find(written);
    auto* count = entry != nullptr ? dynamic_cast<UnsignedType*>(entry->value) : nullptr;
    if (count == nullptr) {
        RegisteredMemoryBlob* blob = value->GetRegisteredBlob();
        return new (blob) BooleanType(0, blob);
    }
    // An accepted write adds one pulse whatever value it carries; readers detect it by the growth
    // of the count, as TakeInputPulses does.
    count->SetRaw(count->Raw() + 1);
    entry->time = CurrentTime();
    entry->ticks = GetTickCount();
    LogWrite(written, "Pulsed");
    return Accepted(value);
}

PICType* HYPP_ENvModule::OnRegisterWrite(uint32_t written, uint32_t method, PICType* value, bool)
{
    if (method != kWriteMethod || value == nullptr) {
        return nullptr;
    }
    // A null result means no objection, and anything else is the finished refusal to hand back.
    // The check comes before SetValue so that a refused value leaves the cache untouched.
    if (PICType* refused = CheckRegisterValue(written, nullptr, value)) {
        return refused;
    }
    XLKYR::CacheValue* entry = cache->Find(written);
    if (entry == nullptr) {
        return Refused(value, nullptr);
    }
    if (cache->SetValue(written, entry, value, GetTickCount())) {
        LogWrite(written, ValueText(value));
    }
    return Accepted(value);
}

PICType* HYPP_EBvModule::OnRegisterWrite(uint32_t written, uint32_t method, PICType* value, bool)
{
    if (method != kWriteMethod || value == nullptr) {
        return nullptr;
    }
    const auto* state = dynamic_cast<const BooleanType*>(value);
    XLKYR::CacheValue* entry = cache->Find(written);
    auto* held = entry != nullptr ? dynamic_cast<BooleanType*>(entry->value) : nullptr;
    if (state == nullptr || held == nullptr) {
        return Refused(value, nullptr);
    }
    const bool before = held->Raw() != 0;
    const bool after = state->Raw() != 0;
    // The state is reduced to 0 or 1, so a raw 7 is stored as 1. The old state has to be read
    // before this line, because the event is logged only on a change.
    held->SetRaw(after ? 1 : 0);
    entry->time = CurrentTime();
    entry->ticks = GetTickCount();
    if (before != after) {
        LogWrite(written, ValueText(value));
    }
    cache->ScheduleSave();
    return Accepted(value);
}
