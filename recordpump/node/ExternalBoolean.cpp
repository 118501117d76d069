/*
 * Keeps one boolean in the tree as a module that accepts no inputs. A new module gets its lists
 * from CreateSetups and CreateOutputs; one loaded from a tree passes CheckSetups and CheckOutputs,
 * which first bring old trees to the same shape and then reject anything else. Both ways end in
 * MakeSwitch, which makes the register object and has its messages delivered to Receive.
 */
#include "ExternalBoolean.h"

#include "KyrSubsystem.h"
#include "ModuleHelpers.h"
#include "RHKyrRegisterKinds.h"
#include "kyr/base/ClassTables.h"

namespace
{

constexpr uint32_t kClass = 545;

} // namespace

RH_ExternalBooleanModule::RH_ExternalBooleanModule(const KYRPtr<ModuleObj*>& entry) : RH_KYRModule(entry)
{
}

RH_ExternalBooleanModule::~RH_ExternalBooleanModule() = default;

void RH_ExternalBooleanModule::RefuseInputs()
{
    throw QOXmsg("ExternalBoolean cannot have inputs");
}

void RH_ExternalBooleanModule::InputAdded(const CompleteObjectHandle&)
{
    RefuseInputs();
}

void RH_ExternalBooleanModule::InputRemoved(const CompleteObjectHandle&)
{
    RefuseInputs();
}

// The tree entry with this handle must already exist, since the register finds it through the
// object list. Passing this as observer is what brings writes to Receive.
void RH_ExternalBooleanModule::MakeSwitch(uint32_t handle)
{
    RegisterObserved(new RH_BooleanRegister(KYRPtr<BoolObj*>(handle, ObjectPointer().List()), kWriteLevel), this);
}

void RH_ExternalBooleanModule::CreateSetups()
{
    // The single setup slot holds handle 0, meaning no register; CheckSetups counts the slot all
    // the same.
    const auto entry = ModulePointer().Guard();
    entry->setups->push_back(0);
}

void RH_ExternalBooleanModule::CreateOutputs()
{
    const uint32_t handle = Handle();
    const uint16_t number = uint16_t(ModuleNumber(handle));
    // The switch's handle is the module's plus 16, so a module at 1000 has its switch at 1016.
    auto* entry = new BoolObj(handle + 16, 21, handle, ObjectNameFor(kClass, number, 1));
    entry->valueText = std::make_unique<QOString>("false");
    entry->onName = std::make_unique<QOString>("On");
    entry->offName = std::make_unique<QOString>("Off");
    AddOutputRegister(entry);
    MakeSwitch(handle + 16);
    // Fills the second output slot with no register. It must come after the switch, because
    // CheckOutputs takes the first slot as the switch.
    ModulePointer().Guard()->outputs->push_back(0);
}

void RH_ExternalBooleanModule::CheckSetups()
{
    // Trees before 1.4Alpha2 lack the empty slot, so it is added before the size is tested;
    // otherwise they would be refused.
    if (TreeBefore(*this, "1.4Alpha2")) {
        {
            const auto entry = ModulePointer().Guard();
            if (!entry->setups) {
                entry->setups = std::make_unique<std::vector<uint32_t>>();
            }
            entry->setups->push_back(0);
        }
        NoteSetupChange(1);
    }
    const auto entry = ModulePointer().Guard();
    if (!entry->setups || entry->setups->size() != 1) {
        throw QOXmsg("ExternalBoolean must have one setup register");
    }
}

void RH_ExternalBooleanModule::CheckOutputs()
{
    const bool old = TreeBefore(*this, "1.4Alpha2");
    if (old) {
        {
            const auto entry = ModulePointer().Guard();
            if (!entry->outputs) {
                entry->outputs = std::make_unique<std::vector<uint32_t>>();
            }
            entry->outputs->push_back(0);
        }
        NoteSetupChange(1);
    }
    uint32_t switchHandle = 0;
    {
        // The block releases the module's guard before the switch's own entry is guarded.
        const auto entry = ModulePointer().Guard();
        if (!entry->outputs || entry->outputs->size() != 2) {
            throw QOXmsg("ExternalBoolean must have two output registers");
        }
        switchHandle = entry->outputs->front();
    }
    const KYRPtr<BoolObj*> pointer(switchHandle, ObjectPointer().List());
    {
        const auto entry = pointer.Guard();
        if (entry.Get() == nullptr || entry->classId != 21) {
            throw QOXmsg("ExternalBoolean missing output register");
        }
        // Only the presence of the names is required; their texts may differ from On and Off.
        if (!entry->onName || !entry->offName) {
            throw QOXmsg("ExternalBoolean must have both an on name and off name");
        }
    }
    // The rename waits until the entry has passed the checks above.
    if (old) {
        pointer.Guard()->SetName(ObjectNameFor(kClass, uint16_t(ModuleNumber(Handle())), 1));
        NoteSetupChange(1);
    }
    MakeSwitch(switchHandle);
}

void RH_ExternalBooleanModule::Receive(PTModel*, PTModel::Message* message)
{
    // The switch may be written on line or off; a write is kept, not counted.
    if (message->Name() == RH_KYRRegister::ValueUpdated::kName) {
        // Setting the save event is what keeps the write; NoteSetupChange is not called, so it
        // does not count as a setup change.
        KyrSaveEvent().Set();
    }
}
