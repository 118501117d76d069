/*
 * Gives managers their numbered methods: some read values from the manager's entry, and two create
 * and destroy modules. Those two check the level, then hold the entry's guard while they validate
 * the request, change the tree through AddModule or RemoveModule and recompute the collective
 * states. Only after the guard is released do they note the setup change and log it. Refusals
 * leave as exceptions, which InvokeOnObject turns into failure values.
 */
#include "HypKyrManager.h"

#include <algorithm>

#include "KyrSubsystem.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICCompat.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/picarry.h"

namespace
{

// The failure carries a void value and no text, so the code is all the caller learns.
[[noreturn]] void Refuse(const PICType& argument, uint32_t code)
{
    RegisteredMemoryBlob* blob = argument.Blob();
    throw HYP_KYR::Exception(code, *new (blob) VoidType(blob), QOString(), blob);
}

} // namespace

HYP_KYRManager::HYP_KYRManager(const KYRPtr<ManagerObj*>& entry) : HYP_KYRModule(KYRPtr<ModuleObj*>(entry))
{
    Bind(100, this, &HYP_KYRManager::Method100);
    Bind(101, this, &HYP_KYRManager::Method101);
    Bind(1500, this, &HYP_KYRManager::CreateModule);
    Bind(1501, this, &HYP_KYRManager::DestroyModule);
    Bind(1502, this, &HYP_KYRManager::Method1502);
    Bind(1505, this, &HYP_KYRManager::Method1505);
    Bind(1506, this, &HYP_KYRManager::Method1506);
}

HYP_KYRManager::~HYP_KYRManager() = default;

// Does not return: the call below throws, which is why no result is given.
bool HYP_KYRManager::InputsChanged(const std::vector<CompleteObjectHandle>&, const std::vector<CompleteObjectHandle>&)
{
    RefuseInputHandles();
}

bool HYP_KYRManager::RefuseInputHandles()
{
    throw QOXmsg("Can't write input handles on a manager");
}

// The module number goes above the low byte: module 3 of the manager with handle 2 gets 2 + 3 *
// 256 = 770. Number 0 would give the manager's own handle, so CreateModule refuses it.
uint32_t HYP_KYRManager::ModuleHandle(uint32_t managerHandle, uint32_t moduleNumber)
{
    return managerHandle + moduleNumber * 256;
}

KYRPtr<ManagerObj*> HYP_KYRManager::ManagerPointer() const
{
    return KYRPtr<ManagerObj*>(ObjectPointer());
}

const PICType& HYP_KYRManager::Method100(const PICType& argument)
{
    CheckMethodSecurity(100, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    const uint32_t count = ManagerPointer()->aggregateSetupCounter;
    return *new (blob) UnsignedType(count, blob);
}

const PICType& HYP_KYRManager::Method101(const PICType& argument)
{
    CheckMethodSecurity(101, kReadLevel, argument);
    Refuse(argument, 4);
}

// Void or the managed class id leaves the choice of handle to AddModule, while an object name asks
// for one particular module number. Other arguments are refused before the tree changes.
const PICType& HYP_KYRManager::CreateModule(const PICType& argument)
{
    CheckMethodSecurity(1500, kModuleLevel, argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    uint32_t handle = 0;
    const CompleteObjectHandle managerHandle(Handle());
    {
        // Held from the test for a free handle until the new module has been set up, so that
        // nothing can take the handle in between.
        const auto manager = ManagerPointer().Guard();
        const uint32_t managedClass = manager->managedClass;
        if (IsVoid(argument)) {
            handle = AddModule(managedClass, 0);
        } else if (const auto* classId = dynamic_cast<const UnsignedType*>(&argument)) {
            if (classId->Raw() != managedClass) {
                ThrowInvalidArgument(argument, "UnsignedType");
            }
            handle = AddModule(managedClass, 0);
        } else if (argument.TypeName() == Char08ArrayName()) {
            QOString text;
            argument.ToString(text, PIC_FIXED, 3, false);
            ObjectNameParts parts{};
            // The parts are read only after parsing succeeded. The class must match and the number
            // must lie in 1 to capacity: with a capacity of 8, both 0 and 9 are refused.
            if (!ParseObjectName(text.Data(), &parts) || parts.classId != managedClass || parts.moduleNumber == 0 ||
                parts.moduleNumber > manager->capacity) {
                ThrowInvalidArgument(argument, "Char08Array");
            }
            const uint32_t wanted = ModuleHandle(manager->handle, parts.moduleNumber);
            if (manager->objectList == nullptr || manager->objectList->Find(wanted) != nullptr) {
                ThrowInvalidArgument(argument, "Char08Array");
            }
            handle = AddModule(managedClass, wanted);
        } else {
            ThrowInvalidArgument(argument, "Char08Array");
        }
        // The returned handle is not taken on trust: the entry is looked up, and if it is absent
        // or no module the request fails with code 4.
        auto* module = manager->objectList != nullptr ? dynamic_cast<ModuleObj*>(manager->objectList->Find(handle))
                                                      : nullptr;
        if (module == nullptr) {
            Refuse(argument, 4);
        }
        // Set before the recomputation, so the collective states already count the new module with
        // its state off.
        module->state = false;
        RecomputeCollectiveStates(manager.Get());
    }
    NoteSetupChange(1);
    LogKyrTreeChange(managerHandle, "Changed Setup", CompleteObjectHandle(handle), "Module Created");
    return *new (blob) UnsignedType(handle, blob);
}

// Takes the module's full handle, not its number.
const PICType& HYP_KYRManager::DestroyModule(const PICType& argument)
{
    CheckMethodSecurity(1501, kModuleLevel, argument);
    const auto* value = dynamic_cast<const UnsignedType*>(&argument);
    if (value == nullptr) {
        ThrowInvalidArgument(argument, "UnsignedType");
    }
    const uint32_t handle = value->Raw();
    const CompleteObjectHandle managerHandle(Handle());
    {
        const auto manager = ManagerPointer().Guard();
        // The list of this manager's own modules decides, so a handle that belongs elsewhere in
        // the tree is refused with code 4.
        if (!manager->setups ||
            std::find(manager->setups->begin(), manager->setups->end(), handle) == manager->setups->end()) {
            Refuse(argument, 4);
        }
        const auto* module = manager->objectList != nullptr
                                 ? dynamic_cast<const ModuleObj*>(manager->objectList->Find(handle))
                                 : nullptr;
        if (module == nullptr) {
            Refuse(argument, 4);
        }
        // Copied now because the entry may not be used once RemoveModule has run.
        const uint32_t setupCount = module->setupCount;
        if (!RemoveModule(handle)) {
            // A plain QOXmsg has no code of its own, so InvokeOnObject answers it with code 3.
            throw QOXmsg("Cannot destroy module");
        }
        RecomputeCollectiveStates(manager.Get());
        AddToAggregateSetupCounters(manager.Get(), setupCount);
    }
    NoteSetupChange(1);
    LogKyrTreeChange(managerHandle, "Changed Setup", CompleteObjectHandle(handle), "Module Destroyed");
    RegisteredMemoryBlob* blob = argument.Blob();
    return *new (blob) BooleanType(1, blob);
}

const PICType& HYP_KYRManager::Method1502(const PICType& argument)
{
    CheckMethodSecurity(1502, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    const uint32_t managedClass = ManagerPointer()->managedClass;
    return *new (blob) UnsignedType(managedClass, blob);
}

const PICType& HYP_KYRManager::Method1505(const PICType& argument)
{
    CheckMethodSecurity(1505, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    // Any nonzero collective state is reduced to 1 for the reply.
    const bool state = ManagerPointer()->collectiveState != 0;
    return *new (blob) BooleanType(state ? 1 : 0, blob);
}

const PICType& HYP_KYRManager::Method1506(const PICType& argument)
{
    CheckMethodSecurity(1506, kReadLevel, argument);
    RequireVoid(argument);
    RegisteredMemoryBlob* blob = argument.Blob();
    const uint32_t capacity = ManagerPointer()->capacity;
    return *new (blob) UnsignedType(capacity, blob);
}
