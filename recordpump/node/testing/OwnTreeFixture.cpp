#include "OwnTreeFixture.h"

#include <memory>
#include <utility>

#include "kyr/objects/ObjList.h"

namespace
{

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
    inputChanges.push_back(newInputs);
    return acceptInputs;
}

void TestModule::StateChanging(bool newState)
{
    stateChanges.push_back(newState);
    if (raiseOnStateChange) {
        throw QOXmsg("state change refused");
    }
}

TestRegister::~TestRegister() = default;

void OwnTreeFixture::Adopt(HYP_KYR* object)
{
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
    return HypKyrReference();
}

void OwnTreeFixture::UnregisterAll()
{
    for (const HypKyrReference& reference : registered_) {
        if (FindHypKyrByHandle(reference->ObjectPointer().Handle()).Get() == reference.Get()) {
            UnregisterHypKyr(reference);
        }
    }
    registered_.clear();
}
