/*
 * Serves the numbered methods of registers and modules and keeps the object tree behind them in
 * step. A module's read method checks the caller's level, copies what it needs from the tree
 * object under a guard and builds the reply in the argument's blob. Setup changes go through
 * NoteSetupChange, which raises a module's own counter and then the counters of the managers from
 * there upwards. A state change walks the same parent chain to refresh the collective states.
 * Registers enter the tree through AddRegister, and objects leave it through Detach; both handle
 * the parent's handle vector together with the object list.
 */
#include "HypKyrModule.h"

#include <algorithm>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"

namespace
{

// Throws with a VoidType built in the argument's blob as the result. It never returns, so methods
// that must yield a reference can end with this call.
[[noreturn]] void Refuse(const PICType& argument, uint32_t code)
{
    RegisteredMemoryBlob* blob = argument.Blob();
    throw HYP_KYR::Exception(code, *new (blob) VoidType(blob), QOString(), blob);
}

// The reply to a completed write. It lives in the argument's blob because the caller receives a
// reference, which a local object could not back.
const PICType& True(const PICType& argument)
{
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) BooleanType(1, blob);
}

// A tree read from outside may hold a cycle; no real tree is this deep.
constexpr int MaxAncestors = 64;

// Null for an object in no list and for one that is its own parent, which marks the top of a tree.
// Without the second test the upward walks would visit the top again and again until MaxAncestors
// stops them.
KYRObj* ParentOf(const KYRObj& entry)
{
    if (entry.objectList == nullptr || entry.parent == entry.handle) {
        return nullptr;
    }
    return entry.objectList->Find(entry.parent);
}

// Takes an object out of its parent's handle vector and out of the list, and hands ownership to
// the caller. Null means that nothing was detached: the pointer is empty, the object is in no
// list, its parent is not a module, or the chosen vector does not hold its handle.
std::unique_ptr<KYRObj> Detach(const KYRPtr<KYRObj*>& pointer, bool setup)
{
    const auto guard = pointer.Guard();
    KYRObj* entry = guard.Get();
    if (entry == nullptr || entry->objectList == nullptr) {
        return nullptr;
    }
    auto* parent = dynamic_cast<ModuleObj*>(ParentOf(*entry));
    if (parent == nullptr) {
        return nullptr;
    }
    std::vector<uint32_t>* handles = setup ? parent->setups.get() : parent->outputs.get();
    if (handles == nullptr) {
        return nullptr;
    }
    // The handle is looked up before anything changes, so asking for an output among the setups
    // leaves both the vector and the list as they were.
    const auto found = std::find(handles->begin(), handles->end(), entry->handle);
    if (found == handles->end()) {
        return nullptr;
    }
    handles->erase(found);
    std::unique_ptr<KYRObj> detached = entry->objectList->Remove(entry->handle);
    if (detached) {
        // The object now lives outside the list; with the pointer cleared, ParentOf finds no
        // parent for it.
        detached->objectList = nullptr;
    }
    return detached;
}

} // namespace

// Managers keep their setups in ascending handle order, except those whose managed class is a
// FeatureManager; these and plain modules keep the order of arrival.
void HYP_KYR::AddSetupHandle(ModuleObj& entry, uint32_t handle)
{
    if (!entry.setups) {
        throw Xmsg(3, "Setup handle vector missing");
    }
    std::vector<uint32_t>& setups = *entry.setups;
    const auto* manager = dynamic_cast<const ManagerObj*>(&entry);
    if (manager != nullptr && !ClassIsA(manager->managedClass, ClassId::FeatureManager)) {
        auto position = setups.begin();
        // Searches from the back for the last smaller handle; base() of that reverse iterator is
        // the place just after it. With setups 3, 7, 9 and handle 8, the search passes 9, stops at
        // 7 and inserts before 9. If no handle is smaller, position stays at the beginning, which
        // also covers an empty vector.
        for (auto it = setups.rbegin(); it != setups.rend(); ++it) {
            if (*it < handle) {
                position = it.base();
                break;
            }
        }
        setups.insert(position, handle);
    } else {
        setups.push_back(handle);
    }
}

std::unique_ptr<KYRObj> HYP_KYR::DetachSetupObject(const KYRPtr<KYRObj*>& entry)
{
    return Detach(entry, true);
}

std::unique_ptr<KYRObj> HYP_KYR::DetachOutputObject(const KYRPtr<KYRObj*>& entry)
{
    return Detach(entry, false);
}

// A manager's collective state is 1 only when its own state is on and no setup found in the list
// is off. The walk runs from the bottom up because an outer manager reads the collectiveState its
// inner managers have just stored.
void RecomputeCollectiveStates(KYRObj* entry)
{
    int steps = 0;
    for (KYRObj* current = entry; current != nullptr && steps < MaxAncestors; current = ParentOf(*current), ++steps) {
        auto* manager = dynamic_cast<ManagerObj*>(current);
        if (manager != nullptr) {
            bool value = manager->state;
            if (manager->setups && manager->objectList != nullptr) {
                // Stops at the first setup that is off. A handle that the list does not know, or
                // whose object is neither manager nor module, leaves the value unchanged.
                for (auto it = manager->setups->rbegin(); value && it != manager->setups->rend(); ++it) {
                    KYRObj* member = manager->objectList->Find(*it);
                    // Managers are tested first, so that a nested manager counts with its
                    // collective state and not merely with its own.
                    if (const auto* inner = dynamic_cast<const ManagerObj*>(member)) {
                        value = inner->collectiveState != 0;
                    } else if (const auto* module = dynamic_cast<const ModuleObj*>(member)) {
                        value = module->state;
                    }
                }
            }
            manager->collectiveState = value ? 1 : 0;
        }
    }
}

// Adds the count to each manager on the way up, the entry itself included if it is one. Plain
// modules on the path are passed over; their own setupCount is the business of NoteSetupChange.
void AddToAggregateSetupCounters(KYRObj* entry, uint32_t count)
{
    int steps = 0;
    for (KYRObj* current = entry; current != nullptr && steps < MaxAncestors; current = ParentOf(*current), ++steps) {
        if (auto* manager = dynamic_cast<ManagerObj*>(current)) {
            manager->aggregateSetupCounter += count;
        }
    }
}

HYP_KYRRegister::HYP_KYRRegister(const KYRPtr<KYRObj*>& entry) : HYP_KYR(entry)
{
    // The bound members are virtual, so a call through these pointers reaches the override of a
    // derived class without a second Bind.
    Bind(20, this, &HYP_KYRRegister::Method20);
    Bind(21, this, &HYP_KYRRegister::Method21);
    Bind(22, this, &HYP_KYRRegister::Method22);
}

HYP_KYRRegister::~HYP_KYRRegister() = default;

// A register has no state of its own here: it is on line when its parent module is, and off line
// when no parent module is found.
bool HYP_KYRRegister::IsOnLine()
{
    const auto entry = ObjectPointer().Guard();
    const auto* module = dynamic_cast<const ModuleObj*>(ParentOf(*entry.operator->()));
    return module != nullptr && module->state;
}

// The change is booked on the parent module, then on the managers from that module upwards.
// Without a parent module nothing is counted.
void HYP_KYRRegister::NoteSetupChange(uint32_t count)
{
    const auto entry = ObjectPointer().Guard();
    auto* module = dynamic_cast<ModuleObj*>(ParentOf(*entry.operator->()));
    if (module != nullptr) {
        module->setupCount += count;
        AddToAggregateSetupCounters(module, count);
    }
}

const PICType& HYP_KYRRegister::Method20(const PICType& argument)
{
    Refuse(argument, 4);
}

const PICType& HYP_KYRRegister::Method21(const PICType& argument)
{
    Refuse(argument, 4);
}

const PICType& HYP_KYRRegister::Method22(const PICType& argument)
{
    Refuse(argument, 4);
}

KYRPtr<RegisterObj*> HYP_KYRRegister::RegisterPointer() const
{
    return KYRPtr<RegisterObj*>(ObjectPointer());
}

HYP_KYRModule::HYP_KYRModule(const KYRPtr<ModuleObj*>& entry) : HYP_KYR(KYRPtr<KYRObj*>(entry))
{
    Bind(1000, this, &HYP_KYRModule::Method1000);
    Bind(1001, this, &HYP_KYRModule::WriteInputHandles);
    Bind(1002, this, &HYP_KYRModule::Method1002);
    Bind(1007, this, &HYP_KYRModule::Method1007);
    Bind(1003, this, &HYP_KYRModule::Method1003);
    Bind(1004, this, &HYP_KYRModule::Method1004);
    Bind(80, this, &HYP_KYRModule::Method80);
    Bind(81, this, &HYP_KYRModule::Method81);
    Bind(1005, this, &HYP_KYRModule::UpdatePeriod);
    Bind(1006, this, &HYP_KYRModule::Method1006);
    Bind(1030, this, &HYP_KYRModule::Method1030);
    Bind(1031, this, &HYP_KYRModule::Method1031);
}

HYP_KYRModule::~HYP_KYRModule() = default;

// Deliberately empty: a module that watches a model overrides it.
void HYP_KYRModule::Update(PTModel*, PTModel::Message*)
{
}

bool HYP_KYRModule::IsOnLine()
{
    return ModulePointer()->state;
}

// If the module is itself a manager, both its setupCount and its aggregateSetupCounter grow,
// because the walk starts at the entry.
void HYP_KYRModule::NoteSetupChange(uint32_t count)
{
    const auto entry = ModulePointer().Guard();
    entry->setupCount += count;
    AddToAggregateSetupCounters(entry.Get(), count);
}

// Returns a copy made under the guard, so the caller can go on reading after the guard is gone.
// Null means that the module has no such list, which Method1002 answers with a refusal.
std::shared_ptr<const InputClassesList> HYP_KYRModule::InputClasses()
{
    const auto entry = ModulePointer().Guard();
    if (!entry->inputClasses) {
        return nullptr;
    }
    return std::make_shared<const InputClassesList>(*entry->inputClasses);
}

std::shared_ptr<const std::vector<QOString>> HYP_KYRModule::InputNames()
{
    const auto entry = ModulePointer().Guard();
    if (!entry->inputNames) {
        return nullptr;
    }
    return std::make_shared<const std::vector<QOString>>(*entry->inputNames);
}

const PICType& HYP_KYRModule::Method1000(const PICType& argument)
{
    CheckMethodSecurity(1000, kReadLevel, argument);
    RequireVoid(argument);
    std::vector<CompleteObjectHandle> inputs;
    {
        // The guard covers only the copy; the reply is built after it ends. A module without an
        // input vector yields an empty array, not an error.
        const auto entry = ModulePointer().Guard();
        if (entry->inputs) {
            inputs = *entry->inputs;
        }
    }
    return *MakeExtendedHandleArray(inputs, argument.Blob());
}

// Replaces the whole input list of an off-line module. The steps run from check to change: level,
// state, argument type, then the InputsChanged hook. Only when all have passed is the list stored
// and the setup counter raised, so a rejected write leaves both alone.
const PICType& HYP_KYRModule::WriteInputHandles(const PICType& argument)
{
    CheckMethodSecurity(1001, kWriteLevel, argument);
    if (IsOnLine()) {
        ThrowNotOffLine();
    }
    const bool structures = dynamic_cast<const PICStrucArray<ExtendedHandleType>*>(&argument) != nullptr;
    // Character arrays are excluded explicitly, so that a text is not taken for a list of handle
    // numbers.
    const bool numbers = dynamic_cast<const SimpleArrayTBase<PICULong>*>(&argument) != nullptr &&
                         dynamic_cast<const CharArrayBase*>(&argument) == nullptr;
    if (!structures && !numbers) {
        ThrowInvalidArgument(argument, "HandleArrayType");
    }
    const HandleArrayAccessor accessor(&argument);
    std::vector<CompleteObjectHandle> newInputs;
    for (uint32_t i = 0; i < accessor.Count(); ++i) {
        QOString node;
        // When the accessor has no node name for an element, the handle is stored with the
        // default-constructed node.
        if (const CharArrayBase* name = accessor.NodeAt(i)) {
            name->ToString(node, PIC_FIXED, 3, false);
        }
        newInputs.emplace_back(accessor.HandleAt(i), node);
    }
    std::vector<CompleteObjectHandle> oldInputs;
    {
        // A copy is taken so that InputsChanged runs without this guard and can compare both
        // lists.
        const auto entry = ModulePointer().Guard();
        if (!entry->inputs) {
            throw QOXmsg("Module has no input list");
        }
        oldInputs = *entry->inputs;
    }
    if (!InputsChanged(newInputs, oldInputs)) {
        throw QOXmsg("Invalid input handles");
    }
    {
        const auto entry = ModulePointer().Guard();
        *entry->inputs = std::move(newInputs);
    }
    NoteSetupChange(1);
    return True(argument);
}

const PICType& HYP_KYRModule::Method1002(const PICType& argument)
{
    CheckMethodSecurity(1002, kReadLevel, argument);
    RequireVoid(argument);
    // The local shared_ptr keeps the list alive while the loop builds one inner array per input.
    const auto classes = InputClasses();
    if (!classes) {
        Refuse(argument, 5);
    }
    RegisteredMemoryBlob* blob = argument.Blob();
    auto* result = new (blob) UnsignedArrayArrayType(blob);
    for (size_t i = 0; i < classes->Entries(); ++i) {
        result->Append(MakeUnsignedArray((*classes)[i], blob));
    }
    return *result;
}

const PICType& HYP_KYRModule::Method1007(const PICType& argument)
{
    CheckMethodSecurity(1007, kReadLevel, argument);
    RequireVoid(argument);
    const auto names = InputNames();
    if (!names) {
        Refuse(argument, 5);
    }
    RegisteredMemoryBlob* blob = argument.Blob();
    auto* result = new (blob) StringArrayType(blob);
    for (const QOString& name : *names) {
        result->Append(MakeStringValue(blob, name));
    }
    return *result;
}

const PICType& HYP_KYRModule::Method1003(const PICType& argument)
{
    CheckMethodSecurity(1003, kReadLevel, argument);
    RequireVoid(argument);
    std::vector<uint32_t> outputs;
    {
        const auto entry = ModulePointer().Guard();
        if (entry->outputs) {
            outputs = *entry->outputs;
        }
    }
    return *MakeUnsignedArray(outputs, argument.Blob());
}

const PICType& HYP_KYRModule::Method1004(const PICType& argument)
{
    CheckMethodSecurity(1004, kReadLevel, argument);
    RequireVoid(argument);
    std::vector<uint32_t> setups;
    {
        const auto entry = ModulePointer().Guard();
        if (entry->setups) {
            setups = *entry->setups;
        }
    }
    return *MakeUnsignedArray(setups, argument.Blob());
}

const PICType& HYP_KYRModule::Method80(const PICType& argument)
{
    CheckMethodSecurity(80, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    const uint32_t count = ModulePointer()->setupCount;
    return *new (blob) UnsignedType(count, blob);
}

// The level is checked before the refusal, so a caller without read level meets the security check
// first and not code 4.
const PICType& HYP_KYRModule::Method81(const PICType& argument)
{
    CheckMethodSecurity(81, kReadLevel, argument);
    Refuse(argument, 4);
}

// The answer depends only on the inputs: one or more gives "event driven", an empty or absent list
// "not active".
const PICType& HYP_KYRModule::UpdatePeriod(const PICType& argument)
{
    CheckMethodSecurity(1005, kReadLevel, argument);
    RequireVoid(argument);
    bool driven;
    {
        const auto entry = ModulePointer().Guard();
        driven = entry->inputs && !entry->inputs->empty();
    }
    return *MakeStringValue(argument.Blob(), driven ? "event driven" : "not active");
}

const PICType& HYP_KYRModule::Method1006(const PICType& argument)
{
    CheckMethodSecurity(1006, kReadLevel, argument);
    Refuse(argument, 4);
}

const PICType& HYP_KYRModule::Method1030(const PICType& argument)
{
    CheckMethodSecurity(1030, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    const bool state = ModulePointer()->state;
    return *new (blob) BooleanType(state ? 1 : 0, blob);
}

// Switches the module on or off line. Writing the current state again skips the hook and the
// recomputation but still counts as a setup change.
const PICType& HYP_KYRModule::Method1031(const PICType& argument)
{
    CheckMethodSecurity(1031, kWriteLevel, argument);
    const auto* value = dynamic_cast<const BooleanType*>(&argument);
    if (value == nullptr) {
        ThrowInvalidArgument(argument, "BooleanType");
    }
    const bool newState = value->Raw() != 0;
    if (newState != IsOnLine()) {
        // The hook runs before the new state is stored. If it throws, the state, the collective
        // states and the counter all stay as they were.
        StateChanging(newState);
        const auto entry = ModulePointer().Guard();
        entry->state = newState;
        // Must follow the assignment, since the walk reads the stored state.
        RecomputeCollectiveStates(entry.Get());
    }
    NoteSetupChange(1);
    return True(argument);
}

KYRPtr<KYRObj*> HYP_KYRModule::AddSetupRegister(KYRObj* entry)
{
    return AddRegister(entry, true);
}

KYRPtr<KYRObj*> HYP_KYRModule::AddOutputRegister(KYRObj* entry)
{
    return AddRegister(entry, false);
}

// Takes ownership of the entry, which must not be null, and links it below its parent in one of
// two vectors. A missing output vector is created on the spot, while a missing setup vector is an
// error.
KYRPtr<KYRObj*> HYP_KYRModule::AddRegister(KYRObj* entry, bool setup)
{
    std::unique_ptr<KYRObj> owned(entry);
    // Kept in a local because owned is empty after release(), yet the handle is needed for the
    // vector and the returned pointer.
    const uint32_t handle = owned->handle;
    const auto parent = KYRPtr<ModuleObj*>(BoundObject(owned->parent)).Guard();
    ModuleObj* module = parent.Get();
    if (module != nullptr && module->objectList != nullptr) {
        if (!setup) {
            if (!module->outputs) {
                module->outputs = std::make_unique<std::vector<uint32_t>>();
            }
        } else if (!module->setups) {
            // Thrown before Insert, so the list never receives a register that no vector could
            // refer to; owned then deletes the entry.
            throw Xmsg(3, "Setup handle vector missing");
        }
        owned->objectList = module->objectList;
        module->objectList->Insert(handle, owned.release());
        if (setup) {
            AddSetupHandle(*module, handle);
        } else {
            module->outputs->push_back(handle);
        }
    }
    return BoundObject(handle);
}
