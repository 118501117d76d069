// Node utilities: look-ups in a node's cached tree (the clock module, the power meter,
// volts mode and phase labels) and the clock module's time-zone settings.
#pragma once

#include <suite.h>

#include <cstdint>
#include <vector>

#include "kyr/objects/TimedObjListPtr.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class ModuleObj;
class ObjList;

class NodeUtility_except : public QOXmsg
{
public:
    explicit NodeUtility_except(const QOString& text) : QOXmsg(text) {}
    NodeUtility_except(const NodeUtility_except&) = default;
    ~NodeUtility_except() override;
};

class NodeUtility_NodeError : public NodeUtility_except
{
public:
    explicit NodeUtility_NodeError(const QOString& nodeName);
    NodeUtility_NodeError(const NodeUtility_NodeError&) = default;
    ~NodeUtility_NodeError() override;
};

class NodeUtility_TimeoutExceeded : public NodeUtility_except
{
public:
    NodeUtility_TimeoutExceeded(const QOString& nodeName, uint32_t milliseconds);
    NodeUtility_TimeoutExceeded(const NodeUtility_TimeoutExceeded&) = default;
    ~NodeUtility_TimeoutExceeded() override;
};

struct DaylightTransition
{
    uint32_t startRegister = 0;
    int32_t startValue = -1;
    uint32_t endRegister = 0;
    int32_t endValue = -1;
};

struct ClockModuleSettings
{
    uint32_t timeZoneRegister = 0;
    int32_t timeZoneOffset = 0;
    uint32_t daylightRegister = 0;
    int32_t daylightOffset = 0;
    // Entry n - 1 holds transition n.
    std::vector<DaylightTransition> transitions;
    uint16_t zoneNumber = 0;
};

// Transition numbers above this are refused as an invalid definition.
constexpr uint32_t kMaxClockTransitions = 100;

// Pure look-ups; each holds the list's guard while it uses object pointers.
uint32_t FindClockModuleHandle(const TimedKyrObjListPtrWithSave& list);
uint32_t FindPowerMeterManagerHandle(const TimedKyrObjListPtrWithSave& list);
uint32_t FindPowerMeterModuleHandle(const TimedKyrObjListPtrWithSave& list);

// The module's registers are looked up in its own list; the caller holds its guard.
ClockModuleSettings GetClockModuleOffsets(const ModuleObj& module);

// The time-conversion component's answer for the settings; COM failures raise
// _com_error, an empty daylight table "Invalid Clock Module settings".
IClockDefinitionPtr CheckClockModule(const ClockModuleSettings& settings);

QOString GetVoltsMode(const TimedKyrObjListPtrWithSave& list);
QOString GetPhaseLabels(const TimedKyrObjListPtrWithSave& list);
// The same over a list the caller holds (a retrieved tree).
uint32_t FindClockModuleHandle(const ObjList& objects);
// The module FindClockModuleHandle names; null when it names none or no module. Raises
// as FindClockModuleHandle does.
const ModuleObj* FindClockModule(const ObjList& objects);
QOString GetVoltsMode(const ObjList& objects);
QOString GetPhaseLabels(const ObjList& objects);
bool IsVoltsModeName(const QOString& text);
// The value text without newlines, tabs and double quotes; empty for a non-register.
QOString RegisterValueText(const TimedKyrObjListPtrWithSave& list, uint32_t handle);
QOString ObjectName(const TimedKyrObjListPtrWithSave& list, uint32_t handle);
