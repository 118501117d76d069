/*
 * Publishes a numeric source again once it has moved at least delta away from the value last
 * published, and counts each such publication on a pulse output. ValidateConfiguration has to pass
 * first, because the other methods index setups and outputs without testing their size. ReadSetup
 * then creates the cache entries and the two value objects between which Show switches the Last
 * Value output. After that Evaluate compares source and last value while the enable input is on,
 * and OnRegisterWrite changes delta or the last value between evaluations. The flag forceUpdate_
 * links these paths: when set, the next comparison is skipped and the source is published whatever
 * its distance.
 */
#include <cmath>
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

constexpr uint32_t kPersistent = 0x100;
const double kBounds[2] = {-1000000000.0, 1000000000.0};

// Block 0 is the source and block 1 the enable input; CheckSource and Evaluate use these positions
// as input indexes.
const InputLayout kInputLayout = {
    {1, 1, 1, RegisterClass::Boolean, RegisterClass::NumericVariable, RegisterClass::NumericBounded},
    {1, 1, 1, RegisterClass::Boolean},
};

} // namespace

bool HYPP_ChangeOfValueModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    if (!CheckInputs(ClassId::ChangeOfValue_Module, kInputLayout, {0, 1}, tree, true)) {
        ThrowWithHandle("Invalid module configuration for ChangeOfValue Module");
    }
    if (setups.size() != 1) {
        ThrowWithHandle("Required setup register missing for ChangeOfValue Module");
    }
    if (outputs.size() != 2) {
        ThrowWithHandle("One or more required output registers missing for ChangeOfValue Module");
    }
    RequireRegister(" Delta", tree, RegisterClass::NumericBounded, setups[0], "setup", "ChangeOfValue Module");
    RequireRegister(" Last Value", tree, RegisterClass::NumericVariable, outputs[0], "output", "ChangeOfValue Module");
    RequireRegister(" Trigger", tree, RegisterClass::Pulse, outputs[1], "output", "ChangeOfValue Module");
    return true;
}

bool HYPP_ChangeOfValueModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    // Value and reference are separate objects, so overwriting the value in place leaves the
    // reference as it was.
    auto a = std::make_unique<RegisteredMemoryBlob>(128);
    RegisteredMemoryBlob* blobA = a.get();
    PICType* start = new (blobA) Float64Type(blobA, delta);
    PICType* reference = new (blobA) Float64Type(blobA, delta);
    CreateCacheEntry(setups[0], start, kPersistent, std::move(a))->referenceValue = reference;
    // Without a Delta register in the tree, the entry just made keeps the module's initial delta.
    if (RegisterObj* reg = FindRegisterByName(" Delta", tree)) {
        RegisteredMemoryBlob scratch(4096);
        PICType* answer = WriteNumericSetup(reg->handle, kBounds, reg->MakeValue(&scratch), delta);
        if (const auto* refused = dynamic_cast<const ExceptionType*>(answer)) {
            QOString text;
            if (refused->Message() != nullptr) {
                refused->Message()->ToString(text, 0, 0, true);
            }
            throw QOXmsg(
                QOString(std::string(text.Data()) + " for ChangeOfValue Module handle " + std::to_string(handle)));
        }
        // The reference is allocated in the entry's own blob, so an entry without one is left
        // alone.
        if (XLKYR::CacheValue* entry = cache->Find(reg->handle); entry != nullptr && entry->blob) {
            entry->referenceValue = new (entry->blob.get()) Float64Type(entry->blob.get(), delta);
        }
    }
    // Show points the output entry at one or the other of these objects and releases the blob the
    // entry owns, so neither may live in that blob.
    RegisteredMemoryBlob* b = KeepBlob(128);
    notAvailable_ = new (b) ExceptionType(new (b) UnsignedType(5, b), new (b) VoidType(b), b);
    lastValue_ = new (b) Float64Type(b, 0.0);
    CreateCacheEntry(outputs[0], notAvailable_, kPersistent);
    auto c = std::make_unique<RegisteredMemoryBlob>(128);
    PICType* zero = new (c.get()) UnsignedType(0, c.get());
    CreateCacheEntry(outputs[1], zero, 0, std::move(c));
    return true;
}

void HYPP_ChangeOfValueModule::Show(PICType* value)
{
    if (XLKYR::CacheValue* entry = cache->Find(outputs[0])) {
        // Both pointers are changed before the blob is released, because the old value and
        // reference may lie in it.
        entry->value = value;
        entry->referenceValue = nullptr;
        entry->blob.reset();
        entry->time = CurrentTime();
        entry->ticks = GetTickCount();
    }
    cache->ScheduleSave();
}

void HYPP_ChangeOfValueModule::CheckSource()
{
    const XLKYR::CacheValue* source = InputEntry(0);
    const auto* number = source != nullptr ? dynamic_cast<const NumericType*>(source->value) : nullptr;
    // Without a numeric source the output stays as it is and a pending forced update waits.
    if (number == nullptr) {
        return;
    }
    const double x = double(number->AsFloat());
    if (!forceUpdate_) {
        const double d = x - double(lastValue_->AsFloat());
        // The distance is measured from the last published value, so slow drift adds up. With
        // delta 5 and 100 published, 104 is ignored and 105 is published and becomes the new base.
        // With delta 0 nothing is below the limit, so each enabled evaluation with a numeric
        // source publishes.
        if (std::fabs(d) < delta) {
            forceUpdate_ = false;
            return;
        }
    }
    lastValue_->SetRaw(x);
    Show(lastValue_);
    if (XLKYR::CacheValue* trigger = cache->Find(outputs[1])) {
        if (auto* count = dynamic_cast<UnsignedType*>(trigger->value)) {
            count->SetRaw(count->AsUnsigned() + 1);
        }
        trigger->time = CurrentTime();
        trigger->ticks = GetTickCount();
    }
    forceUpdate_ = false;
}

void HYPP_ChangeOfValueModule::MarkNotAvailable()
{
    // The first numeric source after enabling must replace the not-available answer, even if it
    // equals the old last value.
    forceUpdate_ = true;
    Show(notAvailable_);
}

void HYPP_ChangeOfValueModule::Evaluate()
{
    if (IsInputOn(1)) {
        CheckSource();
        wasEnabled_ = true;
    } else {
        // wasEnabled_ limits this to the change from on to off, so a disabled module does not
        // restamp its output and schedule a save on each evaluation.
        if (wasEnabled_) {
            MarkNotAvailable();
        }
        wasEnabled_ = false;
    }
}

PICType* HYPP_ChangeOfValueModule::OnRegisterWrite(uint32_t written, uint32_t method, PICType* value, bool fromClient)
{
    if (method != kWriteMethod || value == nullptr) {
        return nullptr;
    }
    if (written == setups[0]) {
        PICType* answer = WriteNumericSetup(written, kBounds, value, delta);
        // The next numeric source seen while enabled is published at once, giving the new delta a
        // fresh base.
        forceUpdate_ = true;
        if (fromClient && dynamic_cast<ExceptionType*>(answer) == nullptr) {
            LogEvent(10, 0, handle, "Changed Setup", written, "Value Written", CurrentTime());
        }
        return answer;
    }
    // A number written from inside becomes the base for later comparisons without counting a
    // trigger; the same write from a client is ignored.
    if (!fromClient && written == outputs[0]) {
        if (const auto* number = dynamic_cast<const NumericType*>(value)) {
            lastValue_->SetRaw(number->AsDouble());
            Show(lastValue_);
        } else {
            Show(notAvailable_);
        }
        forceUpdate_ = false;
    }
    return nullptr;
}
