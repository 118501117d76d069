/*
 * Manages a module that feeds system log settings to one event log output register. The setup list
 * has four positions: 0 is the depth, 1 may be 0 for no register, 2 is the log source and 3 is the
 * cutoff. CreateSetups builds a new module, while CheckSetups and CheckOutputs validate a loaded
 * tree, upgrade older ones and create the register objects. HandValues passes the settings to the
 * output, both when it is rebuilt and when the module goes on line. The manager replaces the
 * modules of trees older than 3.0 with a newly added one.
 */
#include "SystemLogController.h"

#include <sstream>

#include "EventLogRegister.h"
#include "ModuleHelpers.h"
#include "RHKyrRegisterKinds.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueTextParse.h"

namespace
{

constexpr uint32_t kClass = 535;

QOString UnsignedText(uint32_t value)
{
    std::ostringstream text;
    text << value;
    return QOString(text.str().c_str());
}

} // namespace

RH_SystemLogControllerModule::RH_SystemLogControllerModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

RH_SystemLogControllerModule::~RH_SystemLogControllerModule() = default;

void RH_SystemLogControllerModule::RefuseInputs()
{
    // Reached from both InputAdded and InputRemoved, so either change to the inputs is an error.
    throw QOXmsg("SystemLogController cannot have inputs");
}

void RH_SystemLogControllerModule::InputAdded(const CompleteObjectHandle&)
{
    RefuseInputs();
}

void RH_SystemLogControllerModule::InputRemoved(const CompleteObjectHandle&)
{
    RefuseInputs();
}

uint32_t RH_SystemLogControllerModule::SetupHandle(size_t position)
{
    const auto entry = ModulePointer().Guard();
    // Demanding exactly four entries makes positions 0 to 3 valid, so the index below needs no
    // check of its own. The handle returned may still be 0 for position 1.
    if (!entry->setups || entry->setups->size() != 4) {
        throw QOXmsg("Invalid Configuration");
    }
    return (*entry->setups)[position];
}

uint32_t RH_SystemLogControllerModule::BoundedValue(size_t position, const char* failure)
{
    // SetupHandle returns a copy and has released the module's lock by the time the register's
    // entry is locked.
    const uint32_t handle = SetupHandle(position);
    const auto entry = KYRPtr<RegisterObj*>(handle, ObjectPointer().List()).Guard();
    if (entry.Get() == nullptr || !entry->valueText) {
        throw QOXmsg(failure);
    }
    RegisteredMemoryBlob blob;
    // The parsed number lives in the local blob, so it is converted before returning. The
    // conversion drops a fraction: 192.7 gives 192.
    const auto* number = dynamic_cast<const NumericType*>(ParseValueText(entry->valueText.get(), &blob));
    if (number == nullptr) {
        throw QOXmsg(failure);
    }
    return uint32_t(number->AsDouble());
}

uint32_t RH_SystemLogControllerModule::Depth()
{
    return BoundedValue(0, "Invalid depth value");
}

uint32_t RH_SystemLogControllerModule::Cutoff()
{
    return BoundedValue(3, "Invalid cutoff value");
}

QOString RH_SystemLogControllerModule::LogSourceName()
{
    // Looks up the live register object, not just its tree entry, so this works only once the
    // source register has been registered. The reference is kept until the text has been read.
    const HypKyrReference object = FindHypKyrByHandle(SetupHandle(2));
    auto* source = dynamic_cast<RH_SystemLogSourceRegister*>(object.Get());
    if (source == nullptr) {
        throw QOXmsg("Invalid Configuration");
    }
    return RegisterValueText(*source);
}

const PICType& RH_SystemLogControllerModule::UpdatePeriod(const PICType& argument)
{
    CheckMethodSecurity(1005, kReadLevel, argument);
    if (!IsVoid(argument)) {
        HYP_KYR::ThrowInvalidArgument(argument);
    }
    // An empty source name is what marks the log as not active.
    return *MakeStringValue(argument.Blob(), QOString(LogSourceName().IsEmpty() ? "not active" : "event driven"));
}

void RH_SystemLogControllerModule::AddBounded(uint32_t handle, uint16_t label, double upper, uint32_t value)
{
    auto* entry = new BoundedObj(handle, 24, Handle(), ObjectNameFor(kClass, uint16_t(ModuleNumber(Handle())), label));
    entry->bounds = std::make_unique<std::vector<double>>(std::vector<double>{0.0, upper});
    entry->valueText = std::make_unique<QOString>(UnsignedText(value));
    // The entry has to be in the tree before the register object is made, because the object finds
    // it by handle and its constructor throws when it is missing.
    AddSetupRegister(entry);
    RegisterObserved(new RH_NumericBoundedRegister(KYRPtr<RegisterObj*>(handle, ObjectPointer().List())), this);
}

void RH_SystemLogControllerModule::HandValues(RH_EventLogRegister& output)
{
    // Each getter throws on an invalid setup, so the source is handed over only after the cutoff
    // and depth have been read.
    output.SetCutoff(Cutoff());
    output.SetDepth(Depth());
    output.SetSource(LogSourceName());
}

void RH_SystemLogControllerModule::CreateSetups()
{
    const uint32_t h = Handle();
    const uint16_t n = uint16_t(ModuleNumber(h));
    // Handles are fixed offsets from the module's own. For a module at 0x0300, depth is 0x0301,
    // source 0x0303, cutoff 0x0304 and the output 0x0310.
    AddBounded(h + 1, 0, 4294967295.0, 100);
    // The 0 holds position 1 open, so that source and cutoff land at 2 and 3, where LogSourceName
    // and Cutoff look for them.
    ModulePointer().Guard()->setups->push_back(0);
    AddSetupRegister(new RegisterObj(h + 3, 22, h, ObjectNameFor(kClass, n, 2), QOString("\"<system>\"")));
    RegisterObserved(new RH_SystemLogSourceRegister(KYRPtr<RegisterObj*>(h + 3, ObjectPointer().List())), this);
    AddBounded(h + 4, 3, 256.0, 192);
    AddOutputRegister(new EventLogRegisterObj(h + 16, 31, h, ObjectNameFor(kClass, n, 4)));
    auto* output = new RH_EventLogRegister(KYRPtr<RegisterObj*>(h + 16, ObjectPointer().List()));
    const HypKyrReference reference = CountedObject(output);
    // The same cutoff, depth and source as the setups created above; a changed default has to be
    // changed in both places. They are set before RegisterHypKyr makes the output known.
    output->SetCutoff(192);
    output->SetDepth(100);
    output->SetSource(QOString("<system>"));
    RegisterHypKyr(reference);
}

void RH_SystemLogControllerModule::CheckSetups()
{
    const bool before14Alpha1 = TreeBefore(*this, "1.4Alpha1");
    const bool before14Alpha2 = TreeBefore(*this, "1.4Alpha2");
    const bool before20Beta2 = TreeBefore(*this, "2.0Beta2");
    const uint32_t h = Handle();
    const uint16_t n = uint16_t(ModuleNumber(h));
    const auto list = ObjectPointer().List();
    std::vector<uint32_t> setups;
    {
        const auto entry = ModulePointer().Guard();
        const size_t count = entry->setups ? entry->setups->size() : 0;
        // Three is still accepted because trees before 2.0Beta2 gain their cutoff further down;
        // the later check insists on four.
        if (count < 3) {
            throw QOXmsg("SystemLogControllerModule setup register missing");
        }
        if (count > 4) {
            throw QOXmsg("SystemLogControllerModule has too many setup registers");
        }
        setups = *entry->setups;
    }
    const auto exists = [&](uint32_t handle) { return KYRPtr<RegisterObj*>(handle, list).Get() != nullptr; };
    if (!exists(setups[0])) {
        throw QOXmsg("Invalid Configuration");
    }
    // A 0 here is valid and needs no register. Otherwise trees before 1.4Alpha1 have the position
    // cleared, and later ones must have an entry behind it, which is presented as a bounded
    // number.
    if (setups[1] != 0) {
        if (before14Alpha1) {
            (*ModulePointer().Guard()->setups)[1] = 0;
            NoteSetupChange(1);
        } else {
            if (!exists(setups[1])) {
                throw QOXmsg("Invalid Configuration");
            }
            RegisterObserved(new RH_NumericBoundedRegister(KYRPtr<RegisterObj*>(setups[1], list)), this);
        }
    }
    if (!exists(setups[2])) {
        throw QOXmsg("Invalid Configuration");
    }
    if (before14Alpha2) {
        KYRPtr<RegisterObj*>(setups[0], list).Guard()->SetName(ObjectNameFor(kClass, n, 0));
        KYRPtr<RegisterObj*>(setups[2], list).Guard()->SetName(ObjectNameFor(kClass, n, 2));
        NoteSetupChange(1);
    }
    if (before20Beta2) {
        // An upgraded tree starts with a cutoff of 0, unlike the 192 of a new module.
        AddBounded(h + 4, 3, 256.0, 0);
        NoteSetupChange(1);
        // AddBounded extends the entry's list, not this copy. Without a fresh copy, a list that
        // had three handles would fail the size check below.
        setups = *ModulePointer().Guard()->setups;
    }
    if (setups.size() < 4 || !exists(setups[3])) {
        throw QOXmsg("Invalid Configuration");
    }
    RegisterObserved(new RH_NumericBoundedRegister(KYRPtr<RegisterObj*>(setups[0], list)), this);
    RegisterObserved(new RH_SystemLogSourceRegister(KYRPtr<RegisterObj*>(setups[2], list)), this);
    // A Cutoff added above has its register already.
    if (!before20Beta2) {
        RegisterObserved(new RH_NumericBoundedRegister(KYRPtr<RegisterObj*>(setups[3], list)), this);
    }
}

void RH_SystemLogControllerModule::CheckOutputs()
{
    uint32_t output = 0;
    {
        const auto entry = ModulePointer().Guard();
        if (!entry->outputs || entry->outputs->size() != 1) {
            throw QOXmsg("Invalid Configuration");
        }
        output = entry->outputs->front();
    }
    const KYRPtr<RegisterObj*> pointer(output, ObjectPointer().List());
    if (pointer.Get() == nullptr) {
        throw QOXmsg("Invalid Configuration");
    }
    if (TreeBefore(*this, "1.4Alpha2")) {
        pointer.Guard()->SetName(ObjectNameFor(kClass, uint16_t(ModuleNumber(Handle())), 4));
        NoteSetupChange(1);
    }
    auto* reg = new RH_EventLogRegister(pointer);
    const HypKyrReference reference = CountedObject(reg);
    // Reads the four setups and looks up the registered source object, both of which CheckSetups
    // puts in place, so CheckSetups must have run first.
    HandValues(*reg);
    RegisterHypKyr(reference);
}

void RH_SystemLogControllerModule::GoingOnLine()
{
    uint32_t output = 0;
    {
        const auto entry = ModulePointer().Guard();
        if (!entry->outputs || entry->outputs->size() != 1) {
            throw QOXmsg("Invalid Configuration");
        }
        output = entry->outputs->front();
    }
    const HypKyrReference object = FindHypKyrByHandle(output);
    auto* reg = dynamic_cast<RH_EventLogRegister*>(object.Get());
    if (reg == nullptr) {
        throw QOXmsg("Invalid configuration");
    }
    // Hands the settings over again, so the output starts with what the setup registers hold now.
    HandValues(*reg);
}

RH_SystemLogControllerManager::~RH_SystemLogControllerManager() = default;

void RH_SystemLogControllerManager::CreateRegisters()
{
    AddModule(kClass, 0);
    NoteSetupChange(1);
}

void RH_SystemLogControllerManager::CheckConfiguration()
{
    // From 3.0 on the base class checks the modules as they are. Older trees have theirs removed
    // and one added afresh, and the old setup values are not copied across.
    if (!TreeBefore(*this, "3.0")) {
        RH_KYRManager::CheckConfiguration();
        return;
    }
    std::vector<uint32_t> modules;
    bool hasList = false;
    {
        const auto entry = ManagerPointer().Guard();
        if (entry->setups) {
            hasList = true;
            modules = *entry->setups;
        }
    }
    if (hasList) {
        const TimedKyrObjListPtrWithSave list = ObjectPointer().List();
        for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
            std::vector<uint32_t> setups;
            std::vector<uint32_t> outputs;
            uint32_t setupCount = 0;
            {
                const auto module = KYRPtr<ModuleObj*>(*it, list).Guard();
                // A listed module with no entry is skipped, since there is nothing of it to
                // remove.
                if (module.Get() == nullptr) {
                    continue;
                }
                if (module->setups) {
                    // The handles are copied because the module's lock is released before the
                    // whole list is locked for the removals.
                    setups = *module->setups;
                }
                if (module->outputs) {
                    outputs = *module->outputs;
                }
                setupCount = module->setupCount;
            }
            const GuardedKYRObjListPtr guard = list.Lock();
            for (auto s = setups.rbegin(); s != setups.rend(); ++s) {
                // Skips empty positions, such as the 0 that CreateSetups puts at position 1.
                if (*s != 0) {
                    guard->Remove(*s);
                }
            }
            for (auto o = outputs.rbegin(); o != outputs.rend(); ++o) {
                if (*o != 0) {
                    guard->Remove(*o);
                }
            }
            // Carries the module's setup count over to the manager before the module is removed,
            // so the changes it counted stay in the total.
            if (KYRObj* manager = guard->Find(Handle())) {
                AddToAggregateSetupCounters(manager, setupCount);
            }
            guard->Remove(*it);
        }
        // The removed handles must leave the manager's list before CreateRegisters adds the new
        // module.
        ManagerPointer().Guard()->setups->clear();
        NoteSetupChange(1);
    }
    // Runs even when the manager had no list, so an old tree gets a module either way.
    CreateRegisters();
}
