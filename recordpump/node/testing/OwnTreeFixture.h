// A small own tree built in memory, and an object class whose methods the test
// chooses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "recordpump/node/HypKyr.h"
#include "recordpump/node/HypKyrManager.h"
#include "recordpump/node/HypKyrModule.h"

// Answers the methods a test offers and counts its setup changes.
class TestObject : public HYP_KYR
{
public:
    using Behaviour = std::function<const PICType&(const PICType&)>;

    explicit TestObject(const KYRPtr<KYRObj*>& entry);
    ~TestObject() override;

    bool IsOnLine() override { return onLine; }
    void NoteSetupChange(uint32_t count) override { setupChanges += count; }
    void LabelWritten(bool resetToName) override { labelResets.push_back(resetToName); }
    bool IsDue(uint32_t method, const PICType& argument) override;

    void Offer(uint32_t method, Behaviour behaviour);

    bool onLine = false;
    std::atomic<uint32_t> setupChanges{0};
    std::vector<bool> labelResets;
    // Empty: not due.
    std::function<bool(uint32_t, const PICType&)> due;
    // Set by the destructor, so a test sees when the object went.
    std::atomic<bool>* destroyed = nullptr;
};

// Records its hooks' calls; each hook can be told to refuse or raise.
class TestModule : public HYP_KYRModule
{
public:
    explicit TestModule(const KYRPtr<ModuleObj*>& entry) : HYP_KYRModule(entry) {}
    ~TestModule() override;

    bool InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                       const std::vector<CompleteObjectHandle>& oldInputs) override;
    void StateChanging(bool newState) override;

    bool acceptInputs = true;
    bool raiseOnStateChange = false;
    std::vector<std::vector<CompleteObjectHandle>> inputChanges;
    std::vector<bool> stateChanges;
};

class OwnTreeFixture;

// Creates TestModule objects over module entries of its managed class.
class TestManager : public HYP_KYRManager
{
public:
    TestManager(const KYRPtr<ManagerObj*>& entry, OwnTreeFixture& tree) : HYP_KYRManager(entry), tree_(tree) {}
    ~TestManager() override;

    bool IsOnLine() override { return HYP_KYRModule::IsOnLine(); }
    void StateChanging(bool newState) override { stateChanges.push_back(newState); }
    uint32_t AddModule(uint32_t classId, uint32_t handle) override;
    bool RemoveModule(uint32_t handle) override;

    bool refuseRemoval = false;
    // 0 makes AddModule give a handle without an entry.
    bool createEntries = true;
    std::vector<bool> stateChanges;
    std::vector<std::pair<uint32_t, uint32_t>> added;

private:
    OwnTreeFixture& tree_;
};

class TestRegister : public HYP_KYRRegister
{
public:
    using HYP_KYRRegister::HYP_KYRRegister;
    ~TestRegister() override;
};

// A tree of plain entries whose objects are registered while the fixture lives.
class OwnTreeFixture
{
public:
    OwnTreeFixture();
    ~OwnTreeFixture();
    OwnTreeFixture(const OwnTreeFixture&) = delete;
    OwnTreeFixture& operator=(const OwnTreeFixture&) = delete;

    const TimedKyrObjListPtrWithSave& List() const { return list_; }
    // Ownership passes to the tree.
    void AddEntry(KYRObj* entry);
    KYRObj* FindEntry(uint32_t handle) const;
    void RemoveEntry(uint32_t handle);
    // A TestObject over the entry of the handle, registered.
    TestObject& AddObject(uint32_t handle);
    TestModule& AddModule(uint32_t handle);
    TestRegister& AddRegister(uint32_t handle);
    TestManager& AddManager(uint32_t handle);
    // Unregisters the object of the handle.
    void Release(uint32_t handle);
    // Registers the object, which the fixture then holds.
    void Adopt(HYP_KYR* object);
    HypKyrReference Reference(uint32_t handle) const;
    // Unregisters every object the fixture registered.
    void UnregisterAll();

private:
    TimedKyrObjListPtrWithSave list_;
    std::vector<HypKyrReference> registered_;
};
