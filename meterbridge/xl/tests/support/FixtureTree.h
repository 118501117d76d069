// A device tree of one object per class the method invoker tells apart, with the
// fields its methods read.
#pragma once

#include <memory>
#include <vector>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "meterbridge/maps/TranslationTree.h"

namespace fixturetree
{

// Handles are the keys of the object list, so they must differ from one another. The two holding
// registers are addressed by number in TestFamily.cpp too, and must stay consecutive from 0x100.
enum : uint32_t
{
    kManager = 0x01,
    kModule = 0x02,
    kPlain = 0x03,
    kRegister = 0x10,
    kBounded = 0x11,
    kOneBound = 0x12,
    kBoolOff = 0x13,
    kEnum = 0x14,
    kCalendar = 0x15,
    kArray = 0x16,
    kLog = 0x17,
    kEventLog = 0x18,
    kAddress = 0x19,
    kSecured = 0x1A,
    kBoolOn = 0x1B,
    kBoolEmpty = 0x1C,
    kEmptyString = 0x1D,
    // Holding registers 40001 and 40002 of the test family.
    kHolding0 = 0x100,
    kHolding1 = 0x101,
};

// Returns a new string that the caller must hand to an owner, as the reset calls below do.
inline QOString* Text(const char* text)
{
    return new QOString(text);
}

// Builds a new list with new objects at each call, so a caller may change its tree without
// touching another's.
inline IRefPtr<TranslationTree> MakeTree()
{
    auto* list = new ObjList();
    // The key is taken from the object itself, so the list and the object cannot disagree about
    // the handle.
    auto add = [list](KYRObj* object) { list->Insert(object->handle, object); };

    auto* manager = new ManagerObj(kManager, 500, 0, "Manager");
    manager->managedClass = 23;
    manager->aggregateSetupCounter = 7;
    manager->capacity = 4;
    manager->collectiveState = 1;
    add(manager);

    // The third argument is the parent's handle: the manager has 0, the module hangs under the
    // manager, and the remaining objects hang under the module.
    auto* module = new ModuleObj(kModule, 520, kManager, "Module");
    module->SetLabel(Text("Module Label"));
    module->setupCount = 3;
    module->updateCount = 9;
    module->state = true;
    module->updatePeriod.reset(Text("1s"));
    module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    // The input and the outputs name registers that are inserted further down. They are held as
    // plain handles, so the order of insertion does not matter here.
    module->inputs->push_back(CompleteObjectHandle{kRegister, "NODE"});
    module->inputClasses = std::make_unique<InputClassesList>();
    module->inputClasses->Append({21, 23});
    module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kRegister, kBounded});
    module->inputNames = std::make_unique<std::vector<QOString>>(std::vector<QOString>{"In"});
    add(module);

    add(new KYRObj(kPlain, 2, kModule, "Plain"));
    add(new RegisterObj(kRegister, 23, kModule, "Volts", "12.5"));

    auto* bounded = new BoundedObj(kBounded, 24, kModule, "Bounded");
    bounded->bounds = std::make_unique<std::vector<double>>(std::vector<double>{0.5, 100.0});
    add(bounded);
    // One bound instead of two, so that code asking for the second meets a list that is too short.
    auto* oneBound = new BoundedObj(kOneBound, 24, kModule, "OneBound");
    oneBound->bounds = std::make_unique<std::vector<double>>(std::vector<double>{5.0});
    add(oneBound);

    // Three Boolean objects cover the combinations: a value of "0" with texts for both states, a
    // value of "1" without them, and no value at all.
    auto* boolOff = new BoolObj(kBoolOff, 21, kModule, "Breaker");
    boolOff->valueText.reset(Text("0"));
    boolOff->offLabel.reset(Text("Closed"));
    boolOff->onName.reset(Text("Open"));
    add(boolOff);
    auto* boolOn = new BoolObj(kBoolOn, 21, kModule, "Switch");
    boolOn->valueText.reset(Text("1"));
    add(boolOn);
    add(new BoolObj(kBoolEmpty, 21, kModule, "Unset"));

    auto* enumerated = new EnumObj(kEnum, 22, kModule, "Mode");
    enumerated->enumerations = std::make_unique<Enumerations>(Enumerations{"Auto", "Manual"});
    add(enumerated);

    auto* calendar = new CalendarObj(kCalendar, 600, kModule, "Calendar");
    calendar->activityDepth = 6;
    add(calendar);

    auto* array = new ArrayRegisterObj(kArray, 34, kModule, "Array");
    array->depth = 10;
    array->rollover = 2;
    add(array);
    auto* log = new LogRegisterObj(kLog, 30, kModule, "Log");
    log->depth = 100;
    log->position = 42;
    add(log);
    // Position and rollover are given different numbers here and in the logs above, so a method
    // that reads the wrong field returns a visibly wrong value.
    auto* eventLog = new EventLogRegisterObj(kEventLog, 31, kModule, "Events");
    eventLog->position = 5;
    eventLog->alarmRollover = 9;
    add(eventLog);

    auto* address = new AddressRegisterObj(kAddress, 610, kModule, "Address");
    address->allowedClasses = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{21, 23});
    add(address);

    // The one object for which security levels are set; the others leave that field as the
    // constructor made it.
    auto* secured = new RegisterObj(kSecured, 23, kModule, "Secured", "3");
    secured->securityLevels = std::make_unique<SecurityLevels>();
    secured->securityLevels->Set(21, 129);
    secured->securityLevels->Set(22, 130);
    add(secured);

    // Constructed without the value text that the other registers pass, which is the case its
    // handle stands for.
    add(new RegisterObj(kEmptyString, 47, kModule, "Empty"));
    add(new RegisterObj(kHolding0, 23, kModule, "Holding 1", "0"));
    add(new RegisterObj(kHolding1, 23, kModule, "Holding 2", "0"));
    // The list was created with a plain new and is handed over here; nothing in this function
    // frees it.
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

} // namespace fixturetree
