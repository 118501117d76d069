/*
 * Builds the fixed set of managers under the top-level manager, or takes them over from a loaded
 * tree. CreateManagers makes all of them from one table; CheckManagers wraps the existing entries,
 * migrates them according to the tree's revision and uses the same table to add those an old tree
 * lacks. Both obtain the objects from MakeManagerObject, which consults a process-wide map of
 * makers for two of the classes. Makers must therefore be set before the managers are built or
 * checked.
 */
#include "FeatureManager.h"

#include <mutex>
#include <unordered_map>

#include "ConfigRevision.h"
#include "ExternalBoolean.h"
#include "FactoryModule.h"
#include "HypKyr.h"
#include "KyrSubsystem.h"
#include "LogAcquisition.h"
#include "SystemLogController.h"
#include "kyr/base/ClassTables.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/ObjList.h"

namespace
{

// One manager to create: its handle, the class of the modules it manages and how many it may hold.
struct ManagerRow
{
    uint32_t handle;
    uint32_t managedClass;
    uint32_t capacity;
};

// From the second row on, handles are 65536 apart, from 4 * 65536 to 8 * 65536. They are stored in
// saved trees and looked up again by CheckManagers, so existing values must not change.
constexpr ManagerRow kManagers[] = {
    {256, 527, 1}, {262144, 535, 1}, {327680, 538, 255}, {393216, 525, 1}, {458752, 560, 255}, {524288, 545, 255},
};

// Makes no modules: the stand-in for a manager whose subsystem is not installed.
class UnavailableManager : public RH_KYRManager
{
public:
    using RH_KYRManager::RH_KYRManager;
    ~UnavailableManager() override = default;
    RH_KYRModule* CreateModuleObject(const KYRPtr<ModuleObj*>&) override { throw QOXmsg("Cannot create module"); }
    void CreateRegisters() override {}
};

// The lock covers the map, which SetManagerMaker changes and MakerFor reads.
struct Makers
{
    std::mutex lock;
    std::unordered_map<uint32_t, RH_FeatureManager::ManagerMaker> makers;
};

Makers& TheMakers()
{
    static Makers* const makers = new Makers;
    return *makers;
}

// Returns null when no maker is set. The lock is released on return, so the maker itself runs
// without it and may call SetManagerMaker.
RH_FeatureManager::ManagerMaker MakerFor(uint32_t managedClass)
{
    Makers& makers = TheMakers();
    const std::lock_guard<std::mutex> hold(makers.lock);
    const auto found = makers.makers.find(managedClass);
    return found != makers.makers.end() ? found->second : nullptr;
}

// Puts a newly made object under reference counting; from here on the reference owns it and the
// raw pointer must not be deleted.
HypKyrReference Counted(HYP_KYR* object)
{
    HypKyrReference reference;
    ReferenceCount<HYP_KYR>::Create(reference, object);
    return reference;
}

// Turns the tree's revision into a number that can be compared with other results of
// CheckConfigRevision. The pointer must lead to an existing entry, as it is used without a test.
int32_t TreeOrdinal(const KYRPtr<ManagerObj*>& pointer)
{
    const auto entry = pointer.Guard();
    return CheckConfigRevision(entry->objectList != nullptr ? entry->objectList->TreeRevision() : QOString());
}

} // namespace

// Returns a new, uncounted object that the caller must take over, as both callers do with Counted.
// An unknown class throws and so stops the build or check.
RH_KYRManager* MakeManagerObject(uint32_t managedClass, const KYRPtr<ManagerObj*>& entry)
{
    switch (managedClass) {
    case ClassId::Factory_Module:
        return new RH_FactoryManager(entry, QOString("Record Pump"));
    case ClassId::SystemLogController_Module:
        return new RH_SystemLogControllerManager(entry);
    case ClassId::LogAcquisition_Module:
        return new RH_LogAcquisitionManager(entry);
    case ClassId::ExternalBoolean_Module:
        return new RH_GenericKYRManager<RH_ExternalBooleanModule>(entry);
    case ClassId::Diagnostics_Module:
    case ClassId::LogMonitor_Module:
        if (const auto maker = MakerFor(managedClass)) {
            return maker(entry);
        }
        // Without a maker the manager still exists, so a tree containing it can be loaded; only
        // creating its modules fails.
        return new UnavailableManager(entry);
    default:
        throw QOXmsg("Cannot create manager");
    }
}

RH_FeatureManager::RH_FeatureManager(const KYRPtr<ManagerObj*>& entry) : RH_KYRManager(entry)
{
    AdoptSubsystemNodeName();
}

RH_FeatureManager::~RH_FeatureManager() = default;

// The set of managers is fixed by the table, so requests to add one are refused here and in
// CreateModuleObject.
uint32_t RH_FeatureManager::AddModule(uint32_t, uint32_t)
{
    throw QOXmsg("Cannot create module");
}

RH_KYRModule* RH_FeatureManager::CreateModuleObject(const KYRPtr<ModuleObj*>&)
{
    throw QOXmsg("Cannot create module");
}

// A null maker removes the entry. Managers already made are not affected; the map is read only
// when a manager object is made.
void RH_FeatureManager::SetManagerMaker(uint32_t managedClass, ManagerMaker maker)
{
    Makers& makers = TheMakers();
    const std::lock_guard<std::mutex> hold(makers.lock);
    if (maker != nullptr) {
        makers.makers[managedClass] = maker;
    } else {
        makers.makers.erase(managedClass);
    }
}

// Creates the table rows whose handles are asked for, in table order whatever the order of the
// list. Handles not in the table are ignored.
void RH_FeatureManager::BuildManagers(const std::vector<uint32_t>& handles, uint32_t parent)
{
    for (const ManagerRow& row : kManagers) {
        if (std::find(handles.begin(), handles.end(), row.handle) == handles.end()) {
            continue;
        }
        auto* entry = new ManagerObj(row.handle, 2000, parent, ManagerClassName(row.managedClass));
        entry->state = true;
        entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        entry->outputs = std::make_unique<std::vector<uint32_t>>();
        entry->setups = std::make_unique<std::vector<uint32_t>>();
        entry->managedClass = row.managedClass;
        entry->collectiveState = 1;
        entry->capacity = row.capacity;
        // The entry must be in the tree before the pointer below is used to reach it by handle.
        AddSetupRegister(entry);
        const KYRPtr<ManagerObj*> pointer(row.handle, ObjectPointer().List());
        // Counted at once, so that an exception from CreateRegisters releases the object.
        // Registration comes last, when the manager has its registers.
        const HypKyrReference manager = Counted(MakeManagerObject(row.managedClass, pointer));
        dynamic_cast<RH_KYRModuleBase&>(*manager).CreateRegisters();
        RegisterHypKyr(manager);
        NoteSetupChange(1);
    }
}

void RH_FeatureManager::CreateManagers()
{
    std::vector<uint32_t> all;
    for (const ManagerRow& row : kManagers) {
        all.push_back(row.handle);
    }
    BuildManagers(all, Handle());
    const auto entry = ManagerPointer().Guard();
    // The capacity equals the number of setup slots, which leaves no room for further managers.
    entry->capacity = entry->setups ? uint32_t(entry->setups->size()) : 0;
}

void RH_FeatureManager::CheckManagers()
{
    const int32_t revision = TreeOrdinal(ManagerPointer());
    // The flags are cumulative: a very old tree passes through all the steps below, while one at
    // exactly 2.0 takes only the 3.0 step.
    const bool before14Alpha2 = revision < CheckConfigRevision("1.4Alpha2");
    const bool before14Alpha3 = revision < CheckConfigRevision("1.4Alpha3");
    const bool before20 = revision < CheckConfigRevision("2.0");
    const bool before30 = revision < CheckConfigRevision("3.0");
    std::vector<uint32_t> handles;
    {
        const auto entry = ManagerPointer().Guard();
        if (entry->setups) {
            // A copy, because BuildManagers may extend the list later and each entry is guarded on
            // its own in the loop.
            handles = *entry->setups;
        }
    }
    for (const uint32_t handle : handles) {
        const KYRPtr<ManagerObj*> pointer(handle, ObjectPointer().List());
        uint32_t managedClass = 0;
        {
            const auto entry = pointer.Guard();
            // A listed handle without an entry ends the check with an exception; managers handled
            // earlier in the loop are already registered.
            if (entry.Get() == nullptr) {
                throw QOXmsg("Cannot create manager");
            }
            managedClass = entry->managedClass;
        }
        // The object is made before the entry is migrated because the changes are noted through
        // it.
        const HypKyrReference object = Counted(MakeManagerObject(managedClass, pointer));
        auto& manager = dynamic_cast<RH_KYRManager&>(*object);
        // Brings class 535 down to the one module the table allows it.
        if (managedClass == 535 && before30) {
            pointer.Guard()->capacity = 1;
            manager.NoteSetupChange(1);
        }
        if (before14Alpha2) {
            pointer.Guard()->SetName(ManagerClassName(managedClass));
            manager.NoteSetupChange(1);
        }
        if (before20) {
            bool capped = false;
            {
                const auto entry = pointer.Guard();
                // Only a real reduction is counted: 1000 becomes 255 and is noted, while 255 or
                // less stays as it is.
                if (entry->capacity > 255) {
                    entry->capacity = 255;
                    capped = true;
                }
            }
            if (capped) {
                manager.NoteSetupChange(1);
            }
        }
        // Runs after the migration so that it sees the corrected entry, and before registration so
        // that a manager that fails it is not registered.
        manager.CheckConfiguration();
        RegisterHypKyr(object);
    }
    if (before14Alpha3) {
        std::vector<uint32_t> missing;
        // These three managers are added to trees before 1.4Alpha3. Handles already listed are
        // left out, since building them again would duplicate their entries.
        for (const uint32_t handle : {393216u, 458752u, 524288u}) {
            if (std::find(handles.begin(), handles.end(), handle) == handles.end()) {
                missing.push_back(handle);
            }
        }
        BuildManagers(missing, Handle());
    }
    // Comes after the missing managers are built, so that the capacity counts them too.
    if (before20) {
        {
            const auto entry = ManagerPointer().Guard();
            entry->capacity = entry->setups ? uint32_t(entry->setups->size()) : 0;
        }
        NoteSetupChange(1);
    }
}
