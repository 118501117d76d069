/*
 * Keeps an in-memory list of entries and, beside it, counted references to the objects built over
 * them. Adopt is the one way in for objects: the Add methods construct over a handle and pass the
 * object to it, and Release and UnregisterAll undo it. TestManager calls back into the fixture, so
 * a module it creates is an entry, a setup handle of the manager and a registered object together.
 * The test classes write down each hook call before they answer or raise.
 */
#include "OwnTreeFixture.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "kyr/objects/ObjList.h"

namespace
{

// Adapts a test's function to the operator interface, so that Offer can bind it to a method
// number.
class BehaviourMethod : public KYRMethodOperator
{
public:
    explicit BehaviourMethod(TestObject::Behaviour behaviour) : behaviour_(std::move(behaviour)) {}
    const PICType& Invoke(const PICType& argument) override { return behaviour_(argument); }

private:
    TestObject::Behaviour behaviour_;
};

} // namespace

TestObject::TestObject(const KYRPtr<KYRObj*>& entry) : HYP_KYR(entry)
{
}

TestObject::~TestObject()
{
    // The flag belongs to the test and has to outlive this object.
    if (destroyed != nullptr) {
        destroyed->store(true);
    }
}

bool TestObject::IsDue(uint32_t method, const PICType& argument)
{
    return due ? due(method, argument) : false;
}

void TestObject::Offer(uint32_t method, Behaviour behaviour)
{
    BindOperator(method, std::make_unique<BehaviourMethod>(std::move(behaviour)));
}

OwnTreeFixture::OwnTreeFixture() : list_(0, new ObjList)
{
}

OwnTreeFixture::~OwnTreeFixture()
{
    UnregisterAll();
}

void OwnTreeFixture::AddEntry(KYRObj* entry)
{
    const GuardedKYRObjListPtr guard = list_.Lock();
    // The entry learns its list before it is inserted, under the same lock, so an entry found
    // through the list already has its back pointer.
    entry->objectList = guard.Get();
    guard->Insert(entry->handle, entry);
}

KYRObj* OwnTreeFixture::FindEntry(uint32_t handle) const
{
    const GuardedKYRObjListPtr guard = list_.Lock();
    return guard->Find(handle);
}

void OwnTreeFixture::RemoveEntry(uint32_t handle)
{
    const GuardedKYRObjListPtr guard = list_.Lock();
    guard->Remove(handle);
}

TestModule::~TestModule() = default;

bool TestModule::InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                               const std::vector<CompleteObjectHandle>&)
{
    // Recorded before the answer, so a refused change shows up as well.
    inputChanges.push_back(newInputs);
    return acceptInputs;
}

void TestModule::StateChanging(bool newState)
{
    // Recorded first, so the test sees the attempt even when the hook raises.
    stateChanges.push_back(newState);
    if (raiseOnStateChange) {
        throw QOXmsg("state change refused");
    }
}

TestRegister::~TestRegister() = default;

TestManager::~TestManager() = default;

uint32_t TestManager::AddModule(uint32_t classId, uint32_t handle)
{
    const auto manager = ManagerPointer().Guard();
    if (handle == 0) {
        // Handle 0 asks for a free place: numbers run from 1 to the capacity and the first one
        // without an entry wins. With capacity 3 and number 1 taken, number 2 is used; with all
        // three taken the handle stays 0.
        for (uint32_t number = 1; number <= manager->capacity; ++number) {
            if (tree_.FindEntry(ModuleHandle(manager->handle, number)) == nullptr) {
                handle = ModuleHandle(manager->handle, number);
                break;
            }
        }
    }
    // Requests that found no place are noted too, with handle 0.
    added.emplace_back(classId, handle);
    if (handle == 0 || !createEntries) {
        return handle;
    }
    auto* entry = new ModuleObj(handle, classId, manager->handle, "created");
    entry->setups = std::make_unique<std::vector<uint32_t>>();
    entry->state = true;
    // The entry goes in before the object, which is built over the entry's handle.
    tree_.AddEntry(entry);
    AddSetupHandle(*manager.Get(), handle);
    tree_.AddModule(handle);
    return handle;
}

bool TestManager::RemoveModule(uint32_t handle)
{
    if (refuseRemoval) {
        return false;
    }
    const auto manager = ManagerPointer().Guard();
    auto& setups = *manager->setups;
    // Removes each occurrence of the handle; a handle that is not listed changes nothing here. The
    // object is then released before the entry it stands on is removed.
    setups.erase(std::remove(setups.begin(), setups.end(), handle), setups.end());
    tree_.Release(handle);
    tree_.RemoveEntry(handle);
    return true;
}

void OwnTreeFixture::Adopt(HYP_KYR* object)
{
    // Two holders share the object from here: the registry, and registered_, which later tells
    // Release and UnregisterAll what to undo.
    HypKyrReference reference;
    ReferenceCount<HYP_KYR>::Create(reference, object);
    RegisterHypKyr(reference);
    registered_.push_back(reference);
}

TestObject& OwnTreeFixture::AddObject(uint32_t handle)
{
    auto* object = new TestObject(KYRPtr<KYRObj*>(handle, list_));
    Adopt(object);
    return *object;
}

TestModule& OwnTreeFixture::AddModule(uint32_t handle)
{
    auto* object = new TestModule(KYRPtr<ModuleObj*>(handle, list_));
    Adopt(object);
    return *object;
}

TestManager& OwnTreeFixture::AddManager(uint32_t handle)
{
    auto* object = new TestManager(KYRPtr<ManagerObj*>(handle, list_), *this);
    Adopt(object);
    return *object;
}

void OwnTreeFixture::Release(uint32_t handle)
{
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
        if ((*it)->ObjectPointer().Handle() == handle) {
            // Another object may have been registered under the same handle since; only the
            // fixture's own one is taken out of the registry.
            if (FindHypKyrByHandle(handle).Get() == it->Get()) {
                UnregisterHypKyr(*it);
            }
            // Erasing invalidates the iterator, so the method returns at once. Only the first
            // object of the handle is released per call.
            registered_.erase(it);
            return;
        }
    }
}

TestRegister& OwnTreeFixture::AddRegister(uint32_t handle)
{
    auto* object = new TestRegister(KYRPtr<KYRObj*>(handle, list_));
    Adopt(object);
    return *object;
}

HypKyrReference OwnTreeFixture::Reference(uint32_t handle) const
{
    for (const HypKyrReference& reference : registered_) {
        if (reference.Get() != nullptr && reference->ObjectPointer().Handle() == handle) {
            return reference;
        }
    }
    // A handle the fixture holds no object for gives an empty reference.
    return HypKyrReference();
}

void OwnTreeFixture::UnregisterAll()
{
    for (const HypKyrReference& reference : registered_) {
        if (FindHypKyrByHandle(reference->ObjectPointer().Handle()).Get() == reference.Get()) {
            UnregisterHypKyr(reference);
        }
    }
    // Leaves nothing to undo, so a second call, such as the one from the destructor, does no harm.
    registered_.clear();
}
