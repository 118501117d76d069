/*
 * Carries modules through their life under a manager: an entry in the object tree, a module object
 * over that entry, the module's registers, and the registration by which the object is found
 * through its handle. AddModule builds these in that order and RemoveModule starts by withdrawing
 * the registration. At start-up CheckConfiguration makes objects over entries already in the tree,
 * and Refresh later reaches them by handle. Loops over modules or registers work on handles copied
 * under the entry's guard. Setup changes set the save event.
 */
#include "RHKyrModule.h"

#include <algorithm>

#include "ConfigRevision.h"
#include "KyrSubsystem.h"
#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/ObjList.h"
#include "tools/utils/ReportCaught.h"

namespace
{

// Both handle and node must match, since the same handle on two nodes means two different inputs.
bool Contains(const std::vector<CompleteObjectHandle>& list, const CompleteObjectHandle& handle)
{
    return std::any_of(list.begin(), list.end(), [&](const CompleteObjectHandle& other) {
        return other.handle == handle.handle && other.node.View() == handle.node.View();
    });
}

HypKyrReference Counted(HYP_KYR* object)
{
    HypKyrReference reference;
    ReferenceCount<HYP_KYR>::Create(reference, object);
    return reference;
}

// The lines the refresh loop's entries have always shown, one per kind of failure.
constexpr CaughtLines kRefreshLines{182, 186, 190, 194};

} // namespace

QOString ModuleNameFor(uint32_t classId, uint32_t moduleNumber)
{
    ObjectNameBuffer name;
    if (!FormatModuleLongName(classId, static_cast<uint16_t>(moduleNumber), name)) {
        ThrowClassNameFailure();
    }
    return QOString(name);
}

RH_KYRModuleBase::~RH_KYRModuleBase() = default;

// Writing input handles, state or label gets 32, everything else 16. RH_KYRManager raises creating
// and destroying modules to 48 and falls back to this for the rest.
uint32_t RH_KYRModuleBase::DefaultSecurityLevel(uint32_t method)
{
    return method == Method::Module_write_input_handles || method == Method::Module_write_state ||
                   method == Method::KYR_write_label
               ? 32
               : 16;
}

RH_KYRModule::RH_KYRModule(const KYRPtr<ModuleObj*>& entry) : HYP_KYRModule(entry)
{
}

RH_KYRModule::~RH_KYRModule() = default;

void RH_KYRModule::NoteSetupChange(uint32_t count)
{
    HYP_KYRModule::NoteSetupChange(count);
    KyrSaveEvent().Set();
}

void RH_KYRModule::LabelWritten(bool)
{
}

uint32_t RH_KYRModule::MethodSecurityLevel(uint32_t method)
{
    const uint32_t level = HYP_KYRModule::MethodSecurityLevel(method);
    // A 0 from the base counts as no level given, so the class default applies.
    return level != 0 ? level : DefaultSecurityLevel(method);
}

// Turns two lists into single calls, removals first and in reverse order. With old inputs A, B, C
// and new inputs B, D it calls InputRemoved(C), InputRemoved(A), then InputAdded(D); B is left
// alone. A shutdown request ends it early, still with true, and the remaining inputs get no call.
bool RH_KYRModule::InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                                 const std::vector<CompleteObjectHandle>& oldInputs)
{
    for (auto it = oldInputs.rbegin(); it != oldInputs.rend(); ++it) {
        if (IsShutdownRequested()) {
            return true;
        }
        if (!Contains(newInputs, *it)) {
            InputRemoved(*it);
        }
    }
    for (const CompleteObjectHandle& input : newInputs) {
        if (IsShutdownRequested()) {
            return true;
        }
        if (!Contains(oldInputs, input)) {
            InputAdded(input);
        }
    }
    return true;
}

void RH_KYRModule::StateChanging(bool newState)
{
    if (newState) {
        GoingOnLine();
    } else {
        GoingOffLine();
    }
}

void RH_KYRModule::Update(PTModel* model, PTModel::Message* message)
{
    Receive(model, message);
}

// A throw is how the module refuses: while it is on line, TryValueUpdate fails with the
// not-off-line error. ValueUpdated counts as one setup change, which also sets the save event.
// Other messages are ignored.
void RH_KYRModule::Receive(PTModel*, PTModel::Message* message)
{
    const char* name = message->Name();
    if (name == RH_KYRRegister::TryValueUpdate::kName) {
        if (IsOnLine()) {
            ThrowNotOffLine();
        }
    } else if (name == RH_KYRRegister::ValueUpdated::kName) {
        NoteSetupChange(1);
    }
}

void RH_KYRModule::CheckSetups()
{
}
void RH_KYRModule::CheckOutputs()
{
}
void RH_KYRModule::GoingOffLine()
{
}
void RH_KYRModule::GoingOnLine()
{
}

// Removes the registers last to first, from a copy of the handles, so the guard is released before
// any object is detached. A list that was never made counts as empty.
void RH_KYRModule::DestroyList(bool setups)
{
    std::vector<uint32_t> handles;
    {
        const auto entry = ModulePointer().Guard();
        const std::unique_ptr<std::vector<uint32_t>>& list = setups ? entry->setups : entry->outputs;
        if (list) {
            handles = *list;
        }
    }
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
        const HypKyrReference object = FindHypKyrByHandle(*it);
        // Unregistered before its entry is detached, so a lookup by handle does not reach an
        // object whose entry is gone. The local reference keeps the object alive until the
        // iteration ends, after the detached entry has been deleted.
        UnregisterHypKyr(object);
        const KYRPtr<KYRObj*> pointer = BoundObject(*it);
        std::unique_ptr<KYRObj> detached = setups ? HYP_KYR::DetachSetupObject(pointer)
                                                  : HYP_KYR::DetachOutputObject(pointer);
    }
}

void RH_KYRModule::DestroySetups()
{
    DestroyList(true);
}

void RH_KYRModule::DestroyOutputs()
{
    DestroyList(false);
}

void RH_KYRModule::CheckConfiguration()
{
    CheckSetups();
    CheckOutputs();
}

void RH_KYRModule::CreateRegisters()
{
    CreateSetups();
    CreateOutputs();
}

void RH_KYRModule::DestroyRegisters()
{
    // The reverse of CreateRegisters: outputs were made last and go first.
    DestroyOutputs();
    DestroySetups();
}

RH_KYRManager::RH_KYRManager(const KYRPtr<ManagerObj*>& entry) : HYP_KYRManager(entry)
{
}

RH_KYRManager::~RH_KYRManager() = default;

void RH_KYRManager::NoteSetupChange(uint32_t count)
{
    HYP_KYRModule::NoteSetupChange(count);
    KyrSaveEvent().Set();
}

void RH_KYRManager::LabelWritten(bool)
{
}

uint32_t RH_KYRManager::MethodSecurityLevel(uint32_t method)
{
    const uint32_t level = HYP_KYRManager::MethodSecurityLevel(method);
    return level != 0 ? level : DefaultSecurityLevel(method);
}

uint32_t RH_KYRManager::DefaultSecurityLevel(uint32_t method)
{
    if (method == Method::Manager_create_module || method == Method::Manager_destroy_module) {
        return 48;
    }
    return RH_KYRModuleBase::DefaultSecurityLevel(method);
}

void RH_KYRManager::StateChanging(bool)
{
}

// Handle 0 asks for a free one; any other handle is used as given and must not be in the list yet.
// The new entry gets empty input, output and setup lists before its registers are created.
uint32_t RH_KYRManager::AddModule(uint32_t classId, uint32_t handle)
{
    const auto manager = ManagerPointer().Guard();
    ObjList* list = manager->objectList;
    if (list == nullptr) {
        throw QOXmsg("Module does not exist");
    }
    if (handle != 0 && list->Find(handle) != nullptr) {
        throw QOXmsg("Handle already exists");
    }
    if (handle == 0) {
        // Takes the first gap in steps of 256 above the manager's own handle. For manager 65536
        // with 65792 and 66048 in use, the result is 66304; the handle of a removed module is thus
        // used again.
        handle = manager->handle + 256;
        while (list->Find(handle) != nullptr) {
            handle += 256;
        }
    }
    const QOString name = ModuleNameFor(classId, ModuleNumber(handle));
    auto* entry = new ModuleObj(handle, classId, manager->handle, name);
    entry->state = true;
    entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    entry->outputs = std::make_unique<std::vector<uint32_t>>();
    entry->setups = std::make_unique<std::vector<uint32_t>>();
    // From here the entry hangs in the tree, so a later failure has to detach it again.
    AddSetupRegister(entry);
    HypKyrReference module;
    try {
        module = Counted(CreateModuleObject(KYRPtr<ModuleObj*>(handle, ObjectPointer().List())));
        dynamic_cast<RH_KYRModuleBase&>(*module).CreateRegisters();
    } catch (...) {
        // What was made goes again, so the tree is as it was before the request.
        if (module) {
            try {
                dynamic_cast<RH_KYRModuleBase&>(*module).DestroyRegisters();
            } catch (...) {
                // The creation's own failure is the one passed on.
            }
        }
        std::unique_ptr<KYRObj> detached = HYP_KYR::DetachSetupObject(BoundObject(handle));
        // The inner handler has ended by now, so this passes on the creation's exception and not
        // one from the clean-up.
        throw;
    }
    // Registered last, so a lookup by handle does not find a module whose registers are still
    // being made, and the failure path has nothing to unregister.
    RegisterHypKyr(module);
    return handle;
}

bool RH_KYRManager::RemoveModule(uint32_t handle)
{
    const HypKyrReference object = FindHypKyrByHandle(handle);
    auto* module = dynamic_cast<RH_KYRModuleBase*>(object.Get());
    // A null object fails the casts as well, so it ends in the same error as an object of another
    // kind.
    if (module == nullptr || dynamic_cast<HYP_KYRModule*>(object.Get()) == nullptr) {
        throw QOXmsg("Module does not exist");
    }
    // The module leaves the lookup first; the reference in object keeps it alive while its
    // registers are destroyed.
    UnregisterHypKyr(object);
    module->DestroyRegisters();
    std::unique_ptr<KYRObj> detached = HYP_KYR::DetachSetupObject(BoundObject(handle));
    return true;
}

// Makes, checks and registers an object for each module entry in the tree. A shutdown request ends
// the loop, leaving the remaining modules without objects.
void RH_KYRManager::CheckConfiguration()
{
    std::vector<uint32_t> modules;
    bool rename = false;
    {
        const auto manager = ManagerPointer().Guard();
        if (manager->objectList != nullptr) {
            // Trees with a revision below 1.4Alpha2 get their module names formed anew from class
            // and number; without an object list nothing is renamed.
            rename = CheckConfigRevision(manager->objectList->TreeRevision()) < CheckConfigRevision("1.4Alpha2");
        }
        if (manager->setups) {
            modules = *manager->setups;
        }
    }
    for (const uint32_t handle : modules) {
        if (IsShutdownRequested()) {
            return;
        }
        const KYRPtr<ModuleObj*> pointer(handle, ObjectPointer().List());
        if (rename) {
            {
                const auto entry = pointer.Guard();
                entry->SetName(ModuleNameFor(entry->classId, ModuleNumber(handle)));
            }
            // Called after the inner block has released the entry's guard; it also sets the save
            // event, so the new name reaches the file.
            NoteSetupChange(1);
        }
        const HypKyrReference module = Counted(CreateModuleObject(pointer));
        dynamic_cast<RH_KYRModuleBase&>(*module).CheckConfiguration();
        RegisterHypKyr(module);
    }
}

void RH_KYRManager::Refresh()
{
    std::vector<uint32_t> modules;
    {
        const auto manager = ManagerPointer().Guard();
        if (manager->setups) {
            modules = *manager->setups;
        }
    }
    for (const uint32_t handle : modules) {
        if (IsShutdownRequested()) {
            return;
        }
        // One module's failure does not keep the others from their refresh.
        RunReportingCaught(KyrSubsystemNodeName, "manager", kRefreshLines, [&] {
            const HypKyrReference object = FindHypKyrByHandle(handle);
            // A null object, or one of another kind, gives null here and is passed over.
            if (auto* module = dynamic_cast<RH_KYRModuleBase*>(object.Get())) {
                module->Refresh();
            }
        });
    }
}

void RH_KYRManager::CreateRegisters()
{
}

// Removes the modules last to first, from copied handles, because each removal detaches an entry
// from the manager.
void RH_KYRManager::DestroyRegisters()
{
    std::vector<uint32_t> modules;
    {
        const auto manager = ManagerPointer().Guard();
        if (manager->setups) {
            modules = *manager->setups;
        }
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        try {
            RemoveModule(*it);
        } catch (...) {
            // A manager-wide removal goes on with the next module.
        }
    }
}
