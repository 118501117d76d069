/*
 * Appends one row of input values to the shared log buffer whenever a record pulse arrives while
 * the module is enabled. ValidateConfiguration must run first: it sets the source count that
 * Evaluate indexes by and proves the four outputs that ReadSetup touches. Inputs run as n sources,
 * enable, record, one further pulse and an optional reset pulse, so with 10 sources the reset sits
 * at index 13. The destructor asks the log buffer to clean up the recorder, using the same device
 * and output handle as the appends.
 */
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/calc/ModuleClasses.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

constexpr uint32_t kLogRegister = 30;
constexpr uint32_t kMaxDepth = 2000;
const char* const kModuleText = "DataRecorder Module";

// In each block the first two words are the input count, which CheckInputs wants equal, and the
// words from the fourth on are the register classes allowed. The first block's 96 is a maximum
// here, so 10 declared sources pass.
const InputLayout kFiveGroups = {
    {96, 96, 1, RegisterClass::NumericVariable, RegisterClass::NumericBounded, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Boolean},
    {1, 1, 1, RegisterClass::Pulse},
    {1, 1, 1, RegisterClass::Pulse},
    {1, 1, 1, RegisterClass::Pulse},
};
const InputLayout kFourGroups(kFiveGroups.begin(), kFiveGroups.begin() + 4);

const EnumOption kStalenessActions[] = {{0, "Log N/A"}, {1, "Last-Known-Value"}, {0, nullptr}};

} // namespace

HYPP_DreModule::~HYPP_DreModule()
{
    if (cache && !outputs.empty()) {
        // A recorder that cannot be saved costs its unsaved records, never the caller.
        try {
            LogBuffer::Instance()->CleanupRecorder(cache->deviceId, outputs[0]);
        } catch (...) {
            // As said above: a destructor must not throw.
        }
    }
    delete notAvailableBlob_;
}

bool HYPP_DreModule::ValidateConfiguration(IRefPtr<TranslationTree> tree)
{
    // A different number of blocks makes CheckInputs return false, which lets the shorter layout
    // be tried; a wrong count or class throws from inside it. Without the reset block, index n + 3
    // lies past the end of inputs and TakeInputPulses returns its default of 0.
    if (CheckInputs(ClassId::DataRecorder_Module, kFiveGroups, {0, 1, 2, 3, 4}, tree, false)) {
        sourceCount_ = static_cast<uint32_t>(inputs.size() - 4);
    } else if (CheckInputs(ClassId::DataRecorder_Module, kFourGroups, {0, 1, 2, 3}, tree, false)) {
        sourceCount_ = static_cast<uint32_t>(inputs.size() - 3);
    } else {
        ThrowWithHandle("Invalid module configuration for Datarecorder Module");
    }
    RequireRegister(" Depth", tree, RegisterClass::NumericBounded, setups.empty() ? 0 : setups[0], "setup",
                    kModuleText);
    if (RegisterObj* depth = FindRegisterByName(" Depth", tree)) {
        RegisteredMemoryBlob scratch(4096);
        const auto* number = dynamic_cast<const NumericType*>(depth->MakeValue(&scratch));
        if (number != nullptr && (number->AsDouble() <= 0.0 || number->AsDouble() > kMaxDepth)) {
            ThrowWithHandle("Setup register (Depth) outside valid range for DataRecorder Module");
        }
    }
    if (outputs.size() != 4) {
        ThrowWithHandle("One or more required output registers missing for DataRecorder Module");
    }
    RequireRegister(" Data Log", tree, kLogRegister, outputs[0], "output", kModuleText);
    RequireRegister(" Record Complete", tree, RegisterClass::Pulse, outputs[3], "output", kModuleText);
    return true;
}

bool HYPP_DreModule::ReadSetup(IRefPtr<TranslationTree> tree)
{
    // This blob belongs to the module and not to the cache, so a repeated setup must free the old
    // one here and the destructor the last one.
    delete notAvailableBlob_;
    notAvailableBlob_ = new RegisteredMemoryBlob(4096);
    RegisteredMemoryBlob* own = notAvailableBlob_;
    notAvailable_ = new (own) ExceptionType(new (own) UnsignedType(5, own), new (own) VoidType(own), own);

    RegisteredMemoryBlob* blob = KeepBlob(1024);
    CreateCacheEntry(outputs[1], new (blob) BooleanType(0, blob), 0);
    CreateCacheEntry(outputs[2], nullptr, 0);
    CreateCacheEntry(outputs[3], new (blob) UnsignedType(0, blob), 0);

    if (RegisterObj* threshold = FindRegisterByName(" Staleness Threshold", tree)) {
        RegisteredMemoryBlob scratch(256);
        if (const auto* number = dynamic_cast<const NumericType*>(threshold->MakeValue(&scratch))) {
            stalenessThreshold = number->AsUnsigned();
        }
    }
    if (RegisterObj* action = FindRegisterByName(" Staleness Action", tree)) {
        if (action->valueText) {
            const int32_t position = FindEnumOption(*action->valueText, kStalenessActions);
            if (position >= 0) {
                stalenessAction = kStalenessActions[position].value;
            }
        }
    }
    return true;
}

void HYPP_DreModule::Evaluate()
{
    const double now = CurrentTime();
    const uint32_t n = sourceCount_;
    if (TakeInputPulses(int32_t(n + 3), lastResetCount_, 0) != 0) {
        try {
            LogBuffer::Instance()->Clear(cache->protocolName, cache->deviceId, outputs[0], cache->tree);
        } catch (const QOXmsg&) {
            // A log without a recorder has nothing to empty.
        }
        LogEvent(5, 0, inputs[n + 3].handle, "Pulsed", handle, "Reset", now);
    }
    const bool enabled = IsInputOn(int32_t(n));
    // The pulses are taken before the enable test, so those arriving while disabled are used up
    // and cause no late record once the module is enabled again.
    const bool record = TakeInputPulses(int32_t(n + 1), lastRecordCount_, 0) != 0;
    if (!enabled) {
        // Users are released only on the change from enabled to disabled; doing it on each step
        // would take away counts this module did not add.
        if (wasEnabled_) {
            ChangeInputUsers(0, n, -1);
        }
        wasEnabled_ = false;
        return;
    }
    if (!wasEnabled_) {
        ChangeInputUsers(0, n, 1);
    }
    wasEnabled_ = true;
    if (!record) {
        return;
    }
    std::vector<PICType*> values;
    const uint32_t ticks = GetTickCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (inputs[i].handle == 0) {
            continue;
        }
        // The unsigned tick difference survives the wrap of the 32-bit counter: with ticks at 5
        // and a source stamped 4294967290 the age is 11 ms. A threshold of 0 leaves nothing fresh
        // unless the last-known value was chosen.
        const XLKYR::CacheValue* source = cache->Find(inputs[i].handle);
        // Milliseconds in 64 bits: a large threshold must not wrap into a small one.
        const bool fresh = source != nullptr && (stalenessAction == 1 || uint64_t(uint32_t(ticks - source->ticks)) <
                                                                             uint64_t(stalenessThreshold) * 1000);
        // A stale, missing or empty source keeps its place in the row as not available, whereas an
        // unlinked input gets no place at all.
        values.push_back(fresh && source->value != nullptr ? source->value : notAvailable_);
    }
    if (!values.empty()) {
        try {
            LogBuffer::Instance()->Append(cache->protocolName, cache->deviceId, outputs[0], cache->tree, 0, 0, 1, now,
                                          values);
        } catch (const QOXmsg& failure) {
            if (!appendFailureTraced_) {
                appendFailureTraced_ = true;
                LogBuffer::Instance()->trace.Print("LOGBUF", failure.Text());
            }
        }
    }
    if (XLKYR::CacheValue* complete = cache->Find(outputs[3])) {
        if (auto* count = dynamic_cast<UnsignedType*>(complete->value)) {
            count->SetRaw(count->Raw() + 1);
        }
        complete->time = now;
    }
}
