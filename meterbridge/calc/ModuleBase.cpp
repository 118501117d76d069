/*
 * Supplies what the calculation modules share: reading inputs from the cache, creating and writing
 * entries, checking the configured inputs and registers, and logging events. Configuration faults
 * are mostly thrown as QOXmsg with the module's handle in the text, while refused register writes
 * come back as an exception value. Values live in blobs, owned either by the cache through
 * KeepBlob or by a single entry. Each entry made here points back to its module as write hook, and
 * the destructor undoes that link for the setup and output handles.
 */
#include <cstdio>
#include <string>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/calc/CalculationModules.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/ValueText.h"

namespace
{

// FILETIME counts 100 ns steps from 1601, and the constant moves the origin to 1970. A reading of
// 116444736010000000 leaves 10000000 steps, which is 1.0 second.
double SystemSeconds()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return double(int64_t(ticks) - 116444736000000000LL) / 1e7;
}

const NumericType* AsNumeric(const PICType* value)
{
    return dynamic_cast<const NumericType*>(value);
}

ModuleObj* FindModuleObj(const IRefPtr<TranslationTree>& tree, uint32_t handle)
{
    KYRObj* object = nullptr;
    if (!tree || !tree->Find(handle, object)) {
        return nullptr;
    }
    return dynamic_cast<ModuleObj*>(object);
}

// An unknown class code, an index out of range or a null label gives an empty text, so the caller
// can compare without a null test.
const char* ModuleLabel(uint16_t classCode, uint16_t index)
{
    if (classCode < ClassId::FirstModule || classCode > ClassId::LastModule) {
        return "";
    }
    const ModuleClassRow& row = ModuleClassTable[classCode - ClassId::FirstModule];
    if (row.labels == nullptr || index >= row.labelCount || row.labels[index] == nullptr) {
        return "";
    }
    return row.labels[index];
}

bool ContainsWord(const std::vector<uint32_t>& list, size_t from, size_t to, uint32_t word)
{
    for (size_t i = from; i < to && i < list.size(); ++i) {
        if (list[i] == word) {
            return true;
        }
    }
    return false;
}

} // namespace

HYPP_ModuleBase::HYPP_ModuleBase()
{
    inputs.reserve(11);
    setups.reserve(11);
    outputs.reserve(11);
}

HYPP_ModuleBase::~HYPP_ModuleBase()
{
    if (!cache) {
        return;
    }
    // Entries outlive the module; their values stay in blobs the cache holds.
    cache->Lock();
    for (const std::vector<uint32_t>* list : {&setups, &outputs}) {
        for (uint32_t h : *list) {
            XLKYR::CacheValue* entry = cache->Find(h);
            // The entry may since have been replaced by one that belongs to another module, so the
            // hook is cleared only where it still points here. Leaving it would let a later write
            // call a destroyed object.
            if (entry != nullptr && entry->writeHook == this) {
                entry->writeHook = nullptr;
            }
        }
    }
    cache->Unlock();
}

// The cache takes ownership, so callers must not delete the result. Values that several entries
// share, or that must outlive the module, belong in such a blob.
RegisteredMemoryBlob* HYPP_ModuleBase::KeepBlob(size_t chunkSize)
{
    auto* blob = new RegisteredMemoryBlob(chunkSize);
    cache->AdoptBlob(blob);
    return blob;
}

// The thread's calculation timestamp is preferred, cut to whole seconds, so modules evaluated
// under one timestamp agree on the time. The range test keeps the conversion to 32 bits defined. A
// timestamp of 1234.9 gives 1234, while 0.5 is cut to 0 and falls through to the system clock.
double HYPP_ModuleBase::CurrentTime() const
{
    const double tick = cache ? cache->calculationStatistics.LastCalcTimeStampThread : 0.0;
    const uint32_t whole = tick > 0.0 && tick < 4294967296.0 ? static_cast<uint32_t>(tick) : 0;
    if (whole != 0) {
        return whole;
    }
    return static_cast<double>(static_cast<uint32_t>(SystemSeconds()));
}

XLKYR::CacheValue* HYPP_ModuleBase::InputEntry(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= inputs.size() || inputs[size_t(index)].handle == 0 || !cache) {
        return nullptr;
    }
    return cache->Find(inputs[size_t(index)].handle);
}

// An input that is unlinked or has no cache entry counts as on, so an enable input may be left
// open. An entry whose value is not numeric, such as not available, counts as off.
bool HYPP_ModuleBase::IsInputOn(int32_t index) const
{
    const XLKYR::CacheValue* entry = InputEntry(index);
    if (entry == nullptr) {
        return true;
    }
    const NumericType* number = AsNumeric(entry->value);
    return number != nullptr && number->AsDouble() != 0.0;
}

// Returns the pulses since the last call and moves lastCount on, so a second call in the same step
// finds none. Unsigned subtraction carries over a counter wrap: from 4294967295 to 1 gives 2. An
// unreadable input leaves lastCount alone, so pulses made meanwhile show up once it can be read
// again.
uint32_t HYPP_ModuleBase::TakeInputPulses(int32_t index, uint32_t& lastCount, uint32_t defaultValue) const
{
    const XLKYR::CacheValue* entry = InputEntry(index);
    const NumericType* number = entry != nullptr ? AsNumeric(entry->value) : nullptr;
    if (number == nullptr) {
        return defaultValue;
    }
    const uint32_t v = number->AsUnsigned();
    const uint32_t pulses = v - lastCount;
    lastCount = v;
    return pulses;
}

// Unlinked inputs and those without an entry are skipped. A release takes off one user and stops
// at zero, so a surplus release cannot wrap the count to 4294967295.
void HYPP_ModuleBase::ChangeInputUsers(uint32_t first, uint32_t count, int32_t delta)
{
    for (uint32_t i = first; i < first + count; ++i) {
        XLKYR::CacheValue* entry = InputEntry(int32_t(i));
        if (entry == nullptr) {
            continue;
        }
        if (delta > 0) {
            entry->userCount += uint32_t(delta);
        } else if (entry->userCount > 0) {
            --entry->userCount;
        }
    }
}

// Setups are searched before outputs, and the first register whose name contains the text wins.
// The leading blank in labels such as " Depth" keeps a name like MaxDepth from matching.
RegisterObj* HYPP_ModuleBase::FindRegisterByName(const char* text, const IRefPtr<TranslationTree>& tree) const
{
    if (!tree) {
        return nullptr;
    }
    for (const std::vector<uint32_t>* list : {&setups, &outputs}) {
        for (uint32_t h : *list) {
            KYRObj* object = nullptr;
            if (!tree->Find(h, object)) {
                continue;
            }
            auto* reg = dynamic_cast<RegisterObj*>(object);
            if (reg != nullptr && reg->name.Contains(text)) {
                return reg;
            }
        }
    }
    return nullptr;
}

// The value must live in the blob passed along or in one the cache already holds, since the entry
// stores only a pointer to it. An existing entry for the target is replaced, so pointers to the
// old one should not be kept across this call.
XLKYR::CacheValue* HYPP_ModuleBase::CreateCacheEntry(uint32_t target, PICType* value, uint32_t flags,
                                                     std::unique_ptr<RegisteredMemoryBlob> blob)
{
    auto entry = std::make_unique<XLKYR::CacheValue>();
    entry->value = value;
    entry->blob = std::move(blob);
    entry->writeHook = this;
    entry->time = CurrentTime();
    entry->ticks = GetTickCount();
    entry->flags = flags | kModuleFlags;
    return cache->ReplaceEntry(target, std::move(entry));
}

bool HYPP_ModuleBase::EventPassesCutoff(uint8_t priority)
{
    if (!cache) {
        return false;
    }
    // The tree is searched once and the result kept in the cache for all modules using it, even if
    // no event log was found. A cutoff changed later is therefore not picked up here.
    if (!cache->eventLogLocated) {
        cache->eventCutoff = 5;
        IRefPtr<TranslationTree> tree = cache->tree;
        if (tree) {
            RegisteredMemoryBlob scratch(4096);
            for (TreeIterator it(tree); !it.AtEnd(); it.Next()) {
                KYRObj* object = it.Object();
                if (object->classId == RegisterClass::EventLog) {
                    cache->eventLogHandle = it.Handle();
                }
                auto* reg = dynamic_cast<RegisterObj*>(object);
                if (reg != nullptr && reg->name.Contains("Cutoff")) {
                    if (const NumericType* n = AsNumeric(reg->MakeValue(&scratch))) {
                        cache->eventCutoff = static_cast<uint8_t>(n->AsUnsigned());
                    }
                }
            }
        }
        cache->eventLogLocated = true;
    }
    // The priority must exceed the cutoff: with the default of 5, an event of priority 5, as the
    // reset events have, is dropped and one of 6 passes.
    return cache->eventLogHandle != 0 && priority > cache->eventCutoff;
}

bool HYPP_ModuleBase::LogEvent(uint8_t priority, uint32_t state, uint32_t causeHandle, const QOString& causeText,
                               uint32_t effectHandle, const QOString& effectText, double time)
{
    // This test also proves that the cache exists and the event log handle is not 0, which the
    // code below relies on.
    if (!EventPassesCutoff(priority)) {
        return false;
    }
    // A log buffer that refuses the record loses the event, never the module's step.
    try {
        RegisteredMemoryBlob blob(4096);
        auto* event = new (&blob)
            EventType(new (&blob) UnsignedType(priority, &blob), new (&blob) UnsignedType(state, &blob),
                      new (&blob) UnsignedType(causeHandle, &blob), MakeStringValue(&blob, causeText),
                      new (&blob) UnsignedType(effectHandle, &blob), MakeStringValue(&blob, effectText), &blob);
        return LogBuffer::Instance()->Append(cache->protocolName, cache->deviceId, cache->eventLogHandle, cache->tree,
                                             event, 0, 0, time);
    } catch (const QOXmsg&) {
        return false;
    }
}

QOString HYPP_ModuleBase::WithHandle(const char* text) const
{
    return QOString(std::string(text) + " handle " + std::to_string(handle) + ".");
}

void HYPP_ModuleBase::ThrowWithHandle(const char* text) const
{
    throw QOXmsg(WithHandle(text));
}

// Compares the module's declared input blocks with the layout and then each linked register with
// the allowed classes. It returns false when the declaration is absent or shaped differently,
// which lets a caller try another layout, and throws for a wrong count, class, name or handle.
bool HYPP_ModuleBase::CheckInputs(uint16_t classCode, const InputLayout& layout,
                                  const std::vector<uint16_t>& labelIndexes, const IRefPtr<TranslationTree>& tree,
                                  bool strictFirstBlock) const
{
    ModuleObj* module = FindModuleObj(tree, handle);
    if (module == nullptr || !module->inputClasses || !module->inputNames) {
        return false;
    }
    const InputClassesList& blocks = *module->inputClasses;
    if (blocks.Entries() != layout.size()) {
        return false;
    }
    const std::string name = ManagerClassName(classCode).Data();
    const std::string prefix = name + " module handle " + std::to_string(handle);
    // The sum is kept in 64 bits so that large 32-bit block counts cannot wrap into a total that
    // happens to match.
    uint64_t total = 0;
    for (size_t b = 0; b < blocks.Entries(); ++b) {
        if (!blocks[b].empty()) {
            total += blocks[b][0];
        }
    }
    if (total != inputs.size()) {
        throw QOXmsg(QOString("Invalid number of inputs for " + prefix + ". Expecting " + std::to_string(total) +
                              " but got " + std::to_string(inputs.size())));
    }
    size_t running = 0;
    for (size_t b = 0; b < blocks.Entries(); ++b) {
        const std::vector<uint32_t>& block = blocks[b];
        const std::vector<uint32_t>& allowed = layout[b];
        if (block.size() < 3 || allowed.size() < block.size() || block[0] != block[1]) {
            return false;
        }
        // Only the first block may hold fewer inputs than the layout names, and only without
        // strictFirstBlock: against 96, a declared 10 passes and 97 throws. The other blocks must
        // match exactly.
        if (b == 0 && !strictFirstBlock) {
            if (block[0] > allowed[0] || block[1] > allowed[1] || block[2] != allowed[2]) {
                throw QOXmsg(QOString("Too many inputs for " + prefix));
            }
        } else if (block[0] != allowed[0] || block[1] != allowed[1] || block[2] != allowed[2]) {
            throw QOXmsg(QOString("Wrong number of inputs for " + prefix));
        }
        for (size_t w = 3; w < block.size(); ++w) {
            if (!ContainsWord(allowed, 3, allowed.size(), block[w])) {
                throw QOXmsg(
                    QOString("Invalid input class for " + prefix + ". input block #" + std::to_string(b) + "."));
            }
        }
        const char* label = ModuleLabel(classCode, b < labelIndexes.size() ? labelIndexes[b] : 0xFFFF);
        if (b >= module->inputNames->size() || std::string((*module->inputNames)[b].Data()) != label) {
            throw QOXmsg(QOString("Invalid input name for " + prefix + ".  Should be " + label));
        }
        if (inputs.empty()) {
            throw QOXmsg(QOString("Required input handles missing for " + prefix));
        }
        // running carries on from block to block, so blocks of 10, 1 and 1 cover inputs 0 to 9, 10
        // and 11. An input with handle 0 is unlinked and keeps its place without further checks.
        for (uint32_t k = 0; k < block[0]; ++k, ++running) {
            if (running >= inputs.size()) {
                return false;
            }
            const uint32_t input = inputs[running].handle;
            if (input == 0) {
                continue;
            }
            KYRObj* object = nullptr;
            if (!tree->Find(input, object)) {
                throw QOXmsg(QOString("Input handle not found in KYR tree for " + prefix + ". Missing handle " +
                                      std::to_string(input) + "."));
            }
            if (dynamic_cast<RegisterObj*>(object) == nullptr) {
                throw QOXmsg(QOString("Input linked to invalid KYR class for " + prefix + ". Bad handle " +
                                      std::to_string(input) + "."));
            }
            if (!ContainsWord(allowed, 3, block.size(), object->classId)) {
                throw QOXmsg(QOString("Input linked to invalid KYR register type for " + prefix + ". Bad handle " +
                                      std::to_string(input) + "."));
            }
        }
    }
    return true;
}

void HYPP_ModuleBase::RequireRegister(const char* label, const IRefPtr<TranslationTree>& tree, uint32_t registerClass,
                                      uint32_t registerHandle, const char* kind, const char* moduleText) const
{
    const RegisterObj* reg = FindRegisterByName(label, tree);
    // Only the first register matching the label is looked at, so it must itself have the expected
    // handle and class; a later match does not help.
    if (reg != nullptr && reg->handle == registerHandle && reg->classId == registerClass) {
        return;
    }
    throw QOXmsg(QOString(std::string("Required ") + kind + " register (" + label + ") missing for " + moduleText +
                          " handle " + std::to_string(handle) + "."));
}

PICType* HYPP_ModuleBase::Accepted(PICType* value)
{
    RegisteredMemoryBlob* blob = value->GetRegisteredBlob();
    return new (blob) BooleanType(1, blob);
}

// The answer is built in the blob of the incoming value, so value must not be null and the answer
// must not be used after that blob is gone.
PICType* HYPP_ModuleBase::Refused(PICType* value, const char* text)
{
    RegisteredMemoryBlob* blob = value->GetRegisteredBlob();
    auto* code = new (blob) UnsignedType(3, blob);
    auto* nothing = new (blob) VoidType(blob);
    if (text == nullptr) {
        return new (blob) ExceptionType(code, nothing, blob);
    }
    return new (blob) ExceptionType(code, nothing, MakeStringValue(blob, text), blob);
}

// Returns null when there is no objection, also for a target that is not in the tree. The caller's
// own bounds are tested first, then the rules of the register's class. Limits are inclusive: for 1
// to 10, a 10 passes and 10.5 is refused.
PICType* HYPP_ModuleBase::CheckRegisterValue(uint32_t target, const double* bounds, PICType* value) const
{
    KYRObj* object = nullptr;
    if (!cache || !cache->tree || !cache->tree->Find(target, object)) {
        return nullptr;
    }
    const NumericType* number = AsNumeric(value);
    auto rangeText = [&](double v, double low, double high) {
        const std::string text = std::string(object->LabelOrName().Data()) + " value " + FormatValueText(v, 2).Data() +
                                 " is invalid. The values must be in the range from " + FormatValueText(low, 2).Data() +
                                 " to " + FormatValueText(high, 2).Data() + ".";
        return Refused(value, text.c_str());
    };
    // A value that is not numeric skips these bounds and is judged by the register class below,
    // where a string register may accept it.
    if (bounds != nullptr && number != nullptr) {
        const double v = number->AsDouble();
        if (v < bounds[0] || v > bounds[1]) {
            return rangeText(v, bounds[0], bounds[1]);
        }
    }
    switch (object->classId) {
    case RegisterClass::NumericBounded: {
        auto* bounded = dynamic_cast<BoundedObj*>(object);
        if (bounded == nullptr || !bounded->bounds || bounded->bounds->size() < 2) {
            return Refused(value, "Invalid bounds");
        }
        if (number == nullptr) {
            return Refused(value, "Value must be numeric");
        }
        const double v = number->AsDouble();
        const double low = (*bounded->bounds)[0];
        const double high = (*bounded->bounds)[1];
        if (v < low || v > high) {
            return rangeText(v, low, high);
        }
        return nullptr;
    }
    case RegisterClass::NumericVariable:
        return number == nullptr ? Refused(value, "Value must be numeric") : nullptr;
    case RegisterClass::String:
        return dynamic_cast<const CharArrayBase*>(value) == nullptr ? Refused(value, "Value must be a valid string")
                                                                    : nullptr;
    default:
        return Refused(value, "Invalid register setup");
    }
}

PICType* HYPP_ModuleBase::WriteNumericSetup(uint32_t target, const double* bounds, PICType* value, double& result)
{
    if (PICType* refused = CheckRegisterValue(target, bounds, value)) {
        return refused;
    }
    XLKYR::CacheValue* entry = cache ? cache->Find(target) : nullptr;
    const NumericType* number = AsNumeric(value);
    // The number is tested again because the check above also passes text for a string register
    // and any value for a target outside the tree. The caller's result changes only after this
    // point.
    if (entry == nullptr || number == nullptr) {
        return Refused(value, "Invalid numeric value for numeric register");
    }
    cache->SetValue(target, entry, value, GetTickCount());
    result = number->AsDouble();
    return Accepted(value);
}

PICType* HYPP_ModuleBase::WriteUnsignedSetup(uint32_t target, const double* bounds, PICType* value, uint32_t& result)
{
    double d = 0.0;
    PICType* answer = WriteNumericSetup(target, bounds, value, d);
    // On refusal the caller's result keeps its old value. Otherwise it is clamped and cut to a
    // whole number: -2 becomes 0, 3.9 becomes 3 and 5e9 becomes 4294967295, while the cache was
    // given the value as written.
    if (dynamic_cast<ExceptionType*>(answer) == nullptr) {
        // A negative or huge value would be undefined as a plain conversion.
        result = d <= 0.0 ? 0u : d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d);
    }
    return answer;
}

// On success position receives the index in options, not the option's own value, so the caller has
// to look that up. A refused write changes neither the cache nor position.
PICType* HYPP_ModuleBase::WriteEnumSetup(uint32_t target, PICType* value, const EnumOption* options, int32_t& position)
{
    XLKYR::CacheValue* entry = cache ? cache->Find(target) : nullptr;
    if (entry == nullptr || dynamic_cast<const CharArrayBase*>(value) == nullptr) {
        return Refused(value, "Invalid string value for enumerated register");
    }
    QOString text;
    value->ToString(text, PIC_FIXED, 3, true);
    const int32_t found = FindEnumOption(text, options);
    if (found < 0) {
        return Refused(value, "Invalid string value for enumerated register");
    }
    cache->SetValue(target, entry, value, GetTickCount());
    position = found;
    return Accepted(value);
}

// The first option whose text occurs anywhere in the given text wins, so an option contained in
// another must stand after the longer one. With options A and AB in that order, the text AB gives
// 0 and position 1 cannot be reached. A null table or no match gives -1.
int32_t HYPP_ModuleBase::FindEnumOption(const QOString& text, const EnumOption* options)
{
    for (int32_t i = 0; options != nullptr && options[i].text != nullptr; ++i) {
        if (text.Contains(options[i].text)) {
            return i;
        }
    }
    return -1;
}
