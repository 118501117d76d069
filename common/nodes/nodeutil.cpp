/*
 * Answers questions about a node's object tree by following handles: the feature manager lists the
 * managers, a manager's first setup is its module, and a module's setups are registers picked out
 * by name. The overloads that take a timed list lock it, keep the guard for the whole look-up and
 * then run the same code as those taking a plain list. Clock settings go from FindClockModule
 * through GetClockModuleOffsets to CheckClockModule. A broken clock definition raises QOXmsg,
 * while the power meter, volts mode and phase label look-ups answer 0 or empty text when something
 * is missing.
 */
#include "nodes/nodeutil.h"

#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "nodes/nodecache.h"
#include "tools/utils/MemoryBlob.h"

namespace
{
// This, kFactoryModule and kCompliantVoltsRegister are handles looked up directly in the tree; the
// two class numbers are compared with a manager's managedClass.
constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kFactoryModule = 3;
constexpr uint32_t kPowerMeterClass = 501;
constexpr uint32_t kClockClass = 526;
constexpr uint32_t kCompliantVoltsRegister = 30720;
constexpr uint32_t kTransitionStep = 20;

// Null covers both an absent handle and an object of another type, so callers need one test for
// the two cases.
template <class T>
T* Lookup(const ObjList& list, uint32_t handle)
{
    return dynamic_cast<T*>(list.Find(handle));
}

// The result points into the feature manager itself, so it is good only while the list is held.
// Null means no feature manager or one without setups.
const std::vector<uint32_t>* ManagerHandles(const ObjList& list)
{
    const ManagerObj* feature = Lookup<ManagerObj>(list, kFeatureManager);
    return feature != nullptr ? feature->setups.get() : nullptr;
}

// 0 stands for "no module", whether the manager is null, has no setups or has an empty list.
uint32_t FirstModuleOf(const ManagerObj* manager)
{
    if (manager == nullptr || !manager->setups || manager->setups->empty()) {
        return 0;
    }
    return manager->setups->front();
}

uint32_t PowerMeterManager(const ObjList& list)
{
    const std::vector<uint32_t>* managers = ManagerHandles(list);
    if (managers == nullptr) {
        return 0;
    }
    // Searched from the back, so the last listed manager of the class wins. Handles that are not
    // managers are skipped here, whereas FindClockModuleHandle raises on them.
    for (auto handle = managers->rbegin(); handle != managers->rend(); ++handle) {
        const ManagerObj* manager = Lookup<ManagerObj>(list, *handle);
        if (manager != nullptr && manager->managedClass == kPowerMeterClass) {
            return *handle;
        }
    }
    return 0;
}

uint32_t PowerMeterModule(const ObjList& list)
{
    return FirstModuleOf(Lookup<ManagerObj>(list, PowerMeterManager(list)));
}

QOString CleanValueText(const ObjList& list, uint32_t handle)
{
    const RegisterObj* reg = Lookup<RegisterObj>(list, handle);
    if (reg == nullptr || !reg->valueText) {
        return QOString();
    }
    // Built once, on the first call. The characters are removed wherever they stand, not just at
    // the ends, so a text reading "Wye" with its quotes and a line end comes back as plain Wye.
    static const std::regex unwanted("[\n\t\"]");
    return QOString(std::regex_replace(std::string(reg->valueText->Data()), unwanted, "").c_str());
}

int32_t SignedValue(const RegisterObj& reg)
{
    // MakeValue is given this arena, so the number is read before the arena goes out of scope.
    RegisteredMemoryBlob arena;
    const auto* number = dynamic_cast<const NumericType*>(reg.MakeValue(&arena));
    // A value that is not numeric gives -1, the same as the unset start and end values of
    // DaylightTransition, so callers cannot tell it from a real -1.
    return number != nullptr ? number->AsSigned() : -1;
}

// The decimal number after the last `mark`, blanks before it skipped as C's number
// reading does ("DST Start 2"); 0 or none gives 1.
uint32_t TransitionNumber(const QOString& name, char mark)
{
    const std::string text(name.Data());
    // In "DST Start 2" with mark 't' the last match is at index 8, the end of "Start"; the blank
    // at 9 is skipped and the digit at 10 gives 2.
    const size_t at = text.rfind(mark);
    if (at == std::string::npos) {
        return 1;
    }
    size_t from = at + 1;
    while (from < text.size() && std::isspace(static_cast<unsigned char>(text[from]))) {
        ++from;
    }
    size_t end = from;
    // Stopping at nine digits keeps the number below 1,000,000,000, which fits a 32-bit unsigned
    // long.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - from < 9) {
        ++end;
    }
    const unsigned long number = end > from ? std::strtoul(text.substr(from, end - from).c_str(), nullptr, 10) : 0;
    // Checked before the caller grows its table, so a register name cannot ask for more than
    // kMaxClockTransitions entries.
    if (number > kMaxClockTransitions) {
        throw QOXmsg(QOString("Invalid Clock Module Definition"));
    }
    return number == 0 ? 1 : static_cast<uint32_t>(number);
}

// Needs a number of at least 1, which TransitionNumber ensures, since entry number - 1 is
// returned. The table grows in steps: number 21 takes 20 entries to 40, the new ones holding the
// defaults. The reference lasts only until the next growth.
DaylightTransition& TransitionEntry(ClockModuleSettings& settings, uint32_t number)
{
    while (settings.transitions.size() < number) {
        settings.transitions.resize(settings.transitions.size() + kTransitionStep);
    }
    return settings.transitions[number - 1];
}

// Reads the text after the last blank as hexadecimal: a label ending in " 1A" gives 26. No blank,
// or no hexadecimal digits after it, gives 0.
uint16_t ZoneNumber(const RegisterObj& reg)
{
    const std::string text(reg.LabelOrName().Data());
    const size_t blank = text.rfind(' ');
    if (blank == std::string::npos) {
        return 0;
    }
    return static_cast<uint16_t>(std::strtoul(text.c_str() + blank + 1, nullptr, 16));
}
} // namespace

NodeUtility_except::~NodeUtility_except() = default;

NodeUtility_NodeError::NodeUtility_NodeError(const QOString& nodeName)
    : NodeUtility_except(
          QOString((std::string("Serious Error Retrieving Information for Node ") + nodeName.Data()).c_str()))
{
}

NodeUtility_NodeError::~NodeUtility_NodeError() = default;

NodeUtility_TimeoutExceeded::NodeUtility_TimeoutExceeded(const QOString& nodeName, uint32_t milliseconds)
    : NodeUtility_except(QOString(
          (std::string("No response from ") + nodeName.Data() + " waited for " + std::to_string(milliseconds) + " ms ")
              .c_str()))
{
}

NodeUtility_TimeoutExceeded::~NodeUtility_TimeoutExceeded() = default;

uint32_t FindClockModuleHandle(const TimedKyrObjListPtrWithSave& list)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    return FindClockModuleHandle(*guard.operator->());
}

// Raises when the tree lacks what every look-up needs, but returns 0 when the managers are sound
// and none is of the clock class, or the clock manager has no module.
uint32_t FindClockModuleHandle(const ObjList& objects)
{
    if (Lookup<ManagerObj>(objects, kFeatureManager) == nullptr) {
        throw QOXmsg(QOString("Missing Feature Manager"));
    }
    const std::vector<uint32_t>* managers = ManagerHandles(objects);
    if (managers == nullptr || managers->empty()) {
        throw QOXmsg(QOString("Missing manager handles"));
    }
    for (auto handle = managers->rbegin(); handle != managers->rend(); ++handle) {
        const ManagerObj* manager = Lookup<ManagerObj>(objects, *handle);
        // Raised just for entries met before the clock manager; the search runs from the back and
        // stops at the first match.
        if (manager == nullptr) {
            throw QOXmsg(QOString("Missing Manager"));
        }
        if (manager->managedClass == kClockClass) {
            return FirstModuleOf(manager);
        }
    }
    return 0;
}

const ModuleObj* FindClockModule(const ObjList& objects)
{
    const uint32_t handle = FindClockModuleHandle(objects);
    return handle != 0 ? Lookup<ModuleObj>(objects, handle) : nullptr;
}

uint32_t FindPowerMeterManagerHandle(const TimedKyrObjListPtrWithSave& list)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    return PowerMeterManager(*guard.operator->());
}

uint32_t FindPowerMeterModuleHandle(const TimedKyrObjListPtrWithSave& list)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    return PowerMeterModule(*guard.operator->());
}

// Sorts the module's registers by name into the offsets and the transition table, then checks that
// the set is complete. With no registers recognised it returns default settings without raising;
// CheckClockModule refuses those for their empty table.
ClockModuleSettings GetClockModuleOffsets(const ModuleObj& module)
{
    if (!module.setups) {
        throw QOXmsg(QOString("Missing Clock Module setup handles"));
    }
    ClockModuleSettings settings;
    uint32_t highest = 0;
    uint32_t recognised = 0;
    for (auto handle = module.setups->rbegin(); handle != module.setups->rend(); ++handle) {
        const RegisterObj* reg = module.objectList != nullptr ? Lookup<RegisterObj>(*module.objectList, *handle)
                                                              : nullptr;
        if (reg == nullptr) {
            continue;
        }
        if (reg->name.Contains("TZ Offset")) {
            settings.timeZoneRegister = *handle;
            settings.timeZoneOffset = SignedValue(*reg);
            settings.zoneNumber = ZoneNumber(*reg);
        } else if (reg->name.Contains("DST Offset")) {
            settings.daylightRegister = *handle;
            settings.daylightOffset = SignedValue(*reg);
        } else if (reg->name.Contains("DST Start")) {
            const uint32_t n = TransitionNumber(reg->name, 't');
            DaylightTransition& entry = TransitionEntry(settings, n);
            entry.startRegister = *handle;
            entry.startValue = SignedValue(*reg);
            highest = std::max(highest, n);
        } else if (reg->name.Contains("DST End")) {
            const uint32_t n = TransitionNumber(reg->name, 'd');
            DaylightTransition& entry = TransitionEntry(settings, n);
            entry.endRegister = *handle;
            entry.endValue = SignedValue(*reg);
            highest = std::max(highest, n);
        } else {
            // Skips the count below, so unrelated registers in the module do not upset the
            // completeness check.
            continue;
        }
        ++recognised;
    }
    // Cuts off the spare entries TransitionEntry made: with transitions 1 and 2 the table had 20
    // entries and keeps 2.
    settings.transitions.resize(highest);
    // Each transition needs a start and an end register, and the two offsets add 2: highest 2
    // calls for 6. Transitions 1 and 3 without a 2 give 6 where 8 are needed and are refused.
    if (highest != 0 && recognised != 2 * highest + 2) {
        throw QOXmsg(QOString("Invalid Clock Module Definition"));
    }
    return settings;
}

IClockDefinitionPtr CheckClockModule(const ClockModuleSettings& settings)
{
    if (settings.transitions.empty()) {
        throw QOXmsg(QOString("Invalid Clock Module settings"));
    }
    ITimeConversionPtr conversion;
    const HRESULT hr = conversion.CreateInstance(CLSID_TimeConversion);
    // CreateInstance reports failure by its HRESULT and does not throw, so the _com_error is
    // raised by hand.
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // Just the first transition is handed to the component; the rest of the table is not used
    // here.
    const DaylightTransition& first = settings.transitions.front();
    const bool daylight = settings.daylightOffset != 0;
    // Both offsets change sign on the way: a timeZoneOffset of -300 is passed as 300. With a
    // daylight offset of 0 the start and end go as 0 too, whatever the table holds.
    return conversion->DefineClock(-settings.timeZoneOffset, daylight ? first.startValue : 0,
                                   daylight ? -settings.daylightOffset : 0, daylight ? first.endValue : 0, 0,
                                   settings.zoneNumber);
}

bool IsVoltsModeName(const QOString& text)
{
    static const std::regex voltsMode("VOLT.*MODE");
    std::string upper(text.Data());
    for (char& c : upper) {
        // toupper is undefined for negative values, hence the step through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return std::regex_search(upper, voltsMode);
}

QOString GetVoltsMode(const TimedKyrObjListPtrWithSave& list)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    return GetVoltsMode(*guard.operator->());
}

// The second setup of the factory module decides the route: if its cleaned text equals
// KYR_COMPLIANT, the answer comes from the fixed register, otherwise from the power meter module's
// registers.
QOString GetVoltsMode(const ObjList& objects)
{
    const ModuleObj* factory = Lookup<ModuleObj>(objects, kFactoryModule);
    if (factory != nullptr && factory->setups && factory->setups->size() >= 2 &&
        CleanValueText(objects, (*factory->setups)[1]) == KYR_COMPLIANT) {
        const KYRObj* volts = objects.Find(kCompliantVoltsRegister);
        // The name is checked because the handle is fixed and may hold something else in this
        // tree; then the answer is empty, with no fall back to the power meter.
        if (volts != nullptr && IsVoltsModeName(volts->name)) {
            return CleanValueText(objects, kCompliantVoltsRegister);
        }
        return QOString();
    }
    const ModuleObj* meter = Lookup<ModuleObj>(objects, PowerMeterModule(objects));
    if (meter == nullptr || !meter->setups) {
        return QOString();
    }
    for (auto handle = meter->setups->rbegin(); handle != meter->setups->rend(); ++handle) {
        const RegisterObj* reg = Lookup<RegisterObj>(objects, *handle);
        if (reg != nullptr && IsVoltsModeName(reg->name)) {
            // The first match from the back ends the search, even when its value text is missing
            // and the result is empty.
            return CleanValueText(objects, *handle);
        }
    }
    return QOString();
}

QOString GetPhaseLabels(const TimedKyrObjListPtrWithSave& list)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    return GetPhaseLabels(*guard.operator->());
}

QOString GetPhaseLabels(const ObjList& objects)
{
    const ModuleObj* meter = Lookup<ModuleObj>(objects, PowerMeterModule(objects));
    if (meter == nullptr || !meter->setups) {
        return QOString();
    }
    for (auto handle = meter->setups->rbegin(); handle != meter->setups->rend(); ++handle) {
        const RegisterObj* reg = Lookup<RegisterObj>(objects, *handle);
        if (reg == nullptr || !reg->name.Contains("Phase Lbls")) {
            continue;
        }
        // A register without value text counts as having no labels, although the result below is
        // formatted from the typed value and so does not pass through CleanValueText.
        if (!reg->valueText) {
            return QOString();
        }
        RegisteredMemoryBlob arena;
        QOString text;
        reg->MakeValue(&arena)->ToString(text, 8192, 3, false);
        return text;
    }
    return QOString();
}

QOString RegisterValueText(const TimedKyrObjListPtrWithSave& list, uint32_t handle)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    return CleanValueText(*guard.operator->(), handle);
}

QOString ObjectName(const TimedKyrObjListPtrWithSave& list, uint32_t handle)
{
    const GuardedKYRObjListPtr guard = list.Lock();
    const KYRObj* object = guard->Find(handle);
    // Works for an object of whatever type, unlike RegisterValueText, and the returned string is
    // made before the guard is released.
    return object != nullptr ? object->name : QOString();
}
