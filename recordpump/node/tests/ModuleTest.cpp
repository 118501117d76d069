/*
 * Checks the general behaviour of modules, managers and registers over a small tree: a top
 * manager, a manager below it and two modules. Requests go by handle and method number, and the
 * replies are typed values or exception values, which helpers turn into plain numbers, codes and
 * text. Tests also change entries directly to prepare a state, then compare the entries, the reply
 * and what the test modules recorded. A change in a module is expected to climb through both
 * managers as counters and collective states.
 */
#include <gtest/gtest.h>

#include "FailureValues.h"
#include "OwnTreeFixture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "recordpump/node/HypKyrModule.h"

namespace
{

// The top manager is entered as its own parent, so the chain upwards from a module is 0x300,
// 0x200, 2.
constexpr uint32_t Top = 2;
constexpr uint32_t Manager = 0x200;
constexpr uint32_t Module = 0x300;
constexpr uint32_t Sibling = 0x400;
constexpr uint32_t SetupReg = 0x301;
constexpr uint32_t Orphan = 0x901;

std::vector<uint32_t> Numbers(const PICType& value)
{
    const auto& array = dynamic_cast<const SimpleArrayTBase<PICULong>&>(value);
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < array.Count(); ++i) {
        numbers.push_back(array.Element(i));
    }
    return numbers;
}

uint32_t CodeOf(const PICType& result)
{
    EXPECT_NE(dynamic_cast<const ExceptionType*>(&result), nullptr) << result.TypeName().Data();
    return FailureCode(result);
}

std::string TextOf(const PICType& value)
{
    QOString text;
    value.ToString(text, 0, 3, true);
    return text.Data();
}

ModuleObj* NewModule(uint32_t handle, uint32_t parent, bool withInputs)
{
    auto* module = new ModuleObj(handle, ClassId::FirstModule, parent, "module");
    module->setups = std::make_unique<std::vector<uint32_t>>();
    module->outputs = std::make_unique<std::vector<uint32_t>>();
    // Otherwise the inputs pointer stays null, which is not the same as an empty list: a module
    // with a null list refuses input writes, one with an empty list can take them.
    if (withInputs) {
        module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    }
    return module;
}

ManagerObj* NewManager(uint32_t handle, uint32_t parent, uint32_t managedClass)
{
    auto* manager = new ManagerObj(handle, ClassId::FeatureManager, parent, "manager");
    // The managed class decides how setup handles are added: a manager of FirstModule keeps them
    // sorted, one of FeatureManager appends them.
    manager->managedClass = managedClass;
    manager->setups = std::make_unique<std::vector<uint32_t>>();
    manager->state = true;
    return manager;
}

class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tree.AddEntry(NewManager(Top, Top, ClassId::FeatureManager));
        tree.AddEntry(NewManager(Manager, Top, ClassId::FirstModule));
        tree.AddEntry(NewModule(Module, Manager, true));
        tree.AddEntry(NewModule(Sibling, Manager, false));
        TopEntry().setups->push_back(Manager);
        ManagerEntry().setups->assign({Module, Sibling});
        module = &tree.AddModule(Module);
        sibling = &tree.AddModule(Sibling);
        manager = &tree.AddModule(Manager);
        top = &tree.AddModule(Top);
        ModuleEntry().state = true;
        static_cast<ModuleObj*>(tree.FindEntry(Sibling))->state = true;
        // States set directly on the entries bypass the write method, so the collective states of
        // both managers have to be worked out here.
        RecomputeCollectiveStates(&ModuleEntry());
    }

    ManagerObj& TopEntry() { return *static_cast<ManagerObj*>(tree.FindEntry(Top)); }
    ManagerObj& ManagerEntry() { return *static_cast<ManagerObj*>(tree.FindEntry(Manager)); }
    ModuleObj& ModuleEntry() { return *static_cast<ModuleObj*>(tree.FindEntry(Module)); }

    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Boolean(bool value) { return *new (&blob) BooleanType(value ? 1 : 0, &blob); }
    const PICType& Invoke(uint32_t handle, uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(handle, method, argument);
    }

    RegisteredMemoryBlob blob;
    OwnTreeFixture tree;
    TestModule* module = nullptr;
    TestModule* sibling = nullptr;
    TestModule* manager = nullptr;
    TestModule* top = nullptr;
};

TEST_F(ModuleTest, RegisterPlaceholdersAreRefused)
{
    tree.AddEntry(new RegisterObj(SetupReg, ClassId::Register, Module, "setup"));
    tree.AddRegister(SetupReg);
    // A plain register answers these three methods with code 4 and an empty text, unlike the code
    // 3 refusals elsewhere, which carry a message.
    for (const uint32_t method : {20u, 21u, 22u}) {
        const PICType& result = Invoke(SetupReg, method, Void());
        EXPECT_EQ(CodeOf(result), 4u) << method;
        EXPECT_EQ(FailureMessage(result), "") << method;
    }
}

TEST_F(ModuleTest, RegisterFollowsItsModuleOnLine)
{
    tree.AddEntry(new RegisterObj(SetupReg, ClassId::Register, Module, "setup"));
    tree.AddEntry(new RegisterObj(Orphan, ClassId::Register, 0x900, "orphan"));
    TestRegister& setup = tree.AddRegister(SetupReg);
    TestRegister& orphan = tree.AddRegister(Orphan);
    EXPECT_TRUE(setup.IsOnLine());
    // The register follows its module's entry, so this direct change shows at the next question. A
    // register whose parent has no entry counts as off-line.
    ModuleEntry().state = false;
    EXPECT_FALSE(setup.IsOnLine());
    EXPECT_FALSE(orphan.IsOnLine());
    setup.NoteSetupChange(2);
    // With no parent entry this change must reach no counter. If it did, a total below would be 4
    // instead of 2.
    orphan.NoteSetupChange(2);
    EXPECT_EQ(ModuleEntry().setupCount, 2u);
    EXPECT_EQ(ManagerEntry().aggregateSetupCounter, 2u);
    EXPECT_EQ(TopEntry().aggregateSetupCounter, 2u);
}

TEST_F(ModuleTest, InputsWrittenWhileOnLineAreRefused)
{
    const PICType& result = Invoke(Module, 1001, *MakeUnsignedArray({5, 6}, &blob));
    EXPECT_EQ(CodeOf(result), 3u);
    EXPECT_EQ(FailureMessage(result), "Caught Not off-line while executing Module_write_input_handles on object 0x300");
    EXPECT_TRUE(ModuleEntry().inputs->empty());
    EXPECT_EQ(ModuleEntry().setupCount, 0u);
}

TEST_F(ModuleTest, UnsignedInputsReadBackAsHandleStructures)
{
    ModuleEntry().state = false;
    // The module is off-line both here and at the end of the test, so the changed answer comes
    // from the filled input list, not from the state.
    EXPECT_EQ(TextOf(Invoke(Module, 1005, Void())), "not active");
    ASSERT_EQ(TextOf(Invoke(Module, 1001, *MakeUnsignedArray({7, 3, 9}, &blob))), "1");
    // Three handles in one write give a single notice to the module and one setup change. The
    // order 7, 3, 9 is kept, and plain numbers get an empty node name.
    ASSERT_EQ(module->inputChanges.size(), 1u);
    const auto& inputs = dynamic_cast<const PICStrucArray<ExtendedHandleType>&>(Invoke(Module, 1000, Void()));
    const HandleArrayAccessor accessor(&inputs);
    ASSERT_EQ(accessor.Count(), 3u);
    EXPECT_EQ(accessor.HandleAt(0), 7u);
    EXPECT_EQ(accessor.HandleAt(1), 3u);
    EXPECT_EQ(accessor.HandleAt(2), 9u);
    EXPECT_EQ((*ModuleEntry().inputs)[1].node.Length(), 0u);
    EXPECT_EQ(ModuleEntry().setupCount, 1u);
    EXPECT_EQ(TopEntry().aggregateSetupCounter, 1u);
    EXPECT_EQ(TextOf(Invoke(Module, 1005, Void())), "event driven");
}

TEST_F(ModuleTest, StructureInputsKeepTheirNodes)
{
    ModuleEntry().state = false;
    const std::vector<CompleteObjectHandle> wanted{{0x10, "NODE.A"}, {0x20, "NODE.B"}};
    ASSERT_EQ(TextOf(Invoke(Module, 1001, *MakeExtendedHandleArray(wanted, &blob))), "1");
    ASSERT_EQ(ModuleEntry().inputs->size(), 2u);
    EXPECT_STREQ((*ModuleEntry().inputs)[1].node.Data(), "NODE.B");
    EXPECT_EQ((*ModuleEntry().inputs)[1].handle, 0x20u);
}

TEST_F(ModuleTest, InputsRefusedByTheModuleOrOfAWrongKindChangeNothing)
{
    ModuleEntry().state = false;
    const PICType& text = Invoke(Module, 1001, *MakeStringValue(&blob, "7"));
    EXPECT_EQ(CodeOf(text), 3u);
    EXPECT_EQ(FailureMessage(text), "Invalid argument type Char08Array.  Expecting HandleArrayType.");
    module->acceptInputs = false;
    EXPECT_EQ(FailureMessage(Invoke(Module, 1001, *MakeUnsignedArray({1}, &blob))),
              "Caught Invalid input handles while executing Module_write_input_handles on object 0x300");
    // Sibling has no input vector. It is put off-line first so that the missing list, and not its
    // on-line state, is the reason for the refusal.
    static_cast<ModuleObj*>(tree.FindEntry(Sibling))->state = false;
    EXPECT_EQ(FailureMessage(Invoke(Sibling, 1001, *MakeUnsignedArray({1}, &blob))),
              "Caught Module has no input list while executing Module_write_input_handles on object 0x400");
    EXPECT_TRUE(ModuleEntry().inputs->empty());
    EXPECT_EQ(ModuleEntry().setupCount, 0u);
    EXPECT_EQ(sibling->inputChanges.size(), 0u);
}

TEST_F(ModuleTest, ListsWithoutVectorsReadEmptyOrAbsent)
{
    // The outputs vector exists but is empty, so this reads as an empty array. Input classes and
    // names were not set and give code 5, which differs from the code 4 of methods 81 and 1006.
    EXPECT_TRUE(Numbers(Invoke(Sibling, 1003, Void())).empty());
    EXPECT_EQ(CodeOf(Invoke(Sibling, 1002, Void())), 5u);
    EXPECT_EQ(CodeOf(Invoke(Sibling, 1007, Void())), 5u);
    EXPECT_EQ(CodeOf(Invoke(Sibling, 81, Void())), 4u);
    EXPECT_EQ(CodeOf(Invoke(Sibling, 1006, Void())), 4u);
    EXPECT_EQ(Numbers(Invoke(Manager, 1004, Void())), (std::vector<uint32_t>{Module, Sibling}));
}

TEST_F(ModuleTest, InputClassesAndNames)
{
    auto classes = std::make_unique<InputClassesList>();
    classes->Append({20, 21});
    classes->Append({22});
    ModuleEntry().inputClasses = std::move(classes);
    ModuleEntry().inputNames = std::make_unique<std::vector<QOString>>(std::vector<QOString>{"In A", "In B"});
    const auto& arrays = dynamic_cast<const UnsignedArrayArrayType&>(Invoke(Module, 1002, Void()));
    ASSERT_EQ(arrays.Count(), 2u);
    EXPECT_EQ(Numbers(*arrays.At(0)), (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(Numbers(*arrays.At(1)), (std::vector<uint32_t>{22}));
    const auto& names = dynamic_cast<const StringArrayType&>(Invoke(Module, 1007, Void()));
    ASSERT_EQ(names.Count(), 2u);
    EXPECT_EQ(TextOf(*names.At(1)), "In B");
}

TEST_F(ModuleTest, WritingTheCurrentStateStillCountsASetupChange)
{
    EXPECT_EQ(TextOf(Invoke(Module, 1031, Boolean(true))), "1");
    // Writing true to a module that is already on does not notify the module, yet the write counts
    // once at the module and at both managers.
    EXPECT_TRUE(module->stateChanges.empty());
    EXPECT_EQ(ModuleEntry().setupCount, 1u);
    EXPECT_EQ(ManagerEntry().aggregateSetupCounter, 1u);
    EXPECT_EQ(TopEntry().aggregateSetupCounter, 1u);
    EXPECT_EQ(FailureMessage(Invoke(Module, 1031, Void())), "Invalid argument type VoidType.  Expecting BooleanType.");
}

TEST_F(ModuleTest, CollectiveStateFollowsModulesAcrossTwoManagerLevels)
{
    EXPECT_EQ(ManagerEntry().collectiveState, 1);
    EXPECT_EQ(TopEntry().collectiveState, 1);
    // Sibling stays on throughout, so one module going off is enough to bring the manager to 0,
    // and the top manager follows it.
    Invoke(Module, 1031, Boolean(false));
    EXPECT_EQ(module->stateChanges, (std::vector<bool>{false}));
    EXPECT_FALSE(ModuleEntry().state);
    EXPECT_EQ(TextOf(Invoke(Module, 1030, Void())), "0");
    EXPECT_EQ(ManagerEntry().collectiveState, 0);
    EXPECT_EQ(TopEntry().collectiveState, 0);
    Invoke(Module, 1031, Boolean(true));
    EXPECT_EQ(ManagerEntry().collectiveState, 1);
    EXPECT_EQ(TopEntry().collectiveState, 1);
    // A manager's own state counts in its collective state: with the top manager off its value
    // falls to 0, while the manager below keeps 1, since the effect travels upwards and not down.
    TopEntry().state = false;
    RecomputeCollectiveStates(&ModuleEntry());
    EXPECT_EQ(ManagerEntry().collectiveState, 1);
    EXPECT_EQ(TopEntry().collectiveState, 0);
}

TEST_F(ModuleTest, StateChangeRefusedByTheModuleKeepsTheState)
{
    // An exception from the module must stop the write before the entry's state or its counter
    // changes.
    module->raiseOnStateChange = true;
    EXPECT_EQ(CodeOf(Invoke(Module, 1031, Boolean(false))), 3u);
    EXPECT_TRUE(ModuleEntry().state);
    EXPECT_EQ(ModuleEntry().setupCount, 0u);
}

TEST_F(ModuleTest, SetupHandlesOrderedForAManagerOfModulesOnly)
{
    ManagerEntry().setups->clear();
    ModuleEntry().setups->clear();
    for (const uint32_t handle : {0x1300u, 0x1100u, 0x1200u}) {
        // The entry passed in decides the order, not the object the call is made on. The handles
        // 0x1300, 0x1100, 0x1200 end up sorted in the manager's list and in order of arrival in
        // the module's.
        module->AddSetupHandle(ManagerEntry(), handle);
        manager->AddSetupHandle(ModuleEntry(), handle);
    }
    EXPECT_EQ(*ManagerEntry().setups, (std::vector<uint32_t>{0x1100, 0x1200, 0x1300}));
    EXPECT_EQ(*ModuleEntry().setups, (std::vector<uint32_t>{0x1300, 0x1100, 0x1200}));
    // This manager holds managers, not modules, so 0x100 goes behind 0x200 instead of before it.
    top->AddSetupHandle(TopEntry(), 0x100);
    EXPECT_EQ(*TopEntry().setups, (std::vector<uint32_t>{Manager, 0x100}));
    ModuleEntry().setups.reset();
    try {
        module->AddSetupHandle(ModuleEntry(), 1);
        FAIL();
    } catch (const HYP_KYR::Xmsg& failure) {
        EXPECT_EQ(failure.Code(), 3u);
        EXPECT_STREQ(failure.Text().Data(), "Setup handle vector missing");
    }
}

TEST_F(ModuleTest, RegistersAttachAndDetach)
{
    const KYRPtr<KYRObj*> setup = module->AddSetupRegister(new RegisterObj(SetupReg, ClassId::Register, Module, "s"));
    const KYRPtr<KYRObj*> output = module->AddOutputRegister(new RegisterObj(0x302, ClassId::Register, Module, "o"));
    EXPECT_EQ(*ModuleEntry().setups, (std::vector<uint32_t>{SetupReg}));
    EXPECT_EQ(*ModuleEntry().outputs, (std::vector<uint32_t>{0x302}));
    ASSERT_NE(tree.FindEntry(SetupReg), nullptr);
    EXPECT_EQ(Numbers(Invoke(Module, 1003, Void())), (std::vector<uint32_t>{0x302}));

    // The parent 0x900 has no entry, so nothing is attached: the returned pointer still bears the
    // handle, but the tree does not hold the register.
    const KYRPtr<KYRObj*> orphan = module->AddSetupRegister(new RegisterObj(Orphan, ClassId::Register, 0x900, "x"));
    EXPECT_EQ(orphan.Handle(), Orphan);
    EXPECT_EQ(tree.FindEntry(Orphan), nullptr);

    // The register is listed as an output, so detaching it as a setup finds nothing and must leave
    // it in place for the output detach further down.
    EXPECT_EQ(HYP_KYR::DetachSetupObject(output), nullptr);
    std::unique_ptr<KYRObj> detached = HYP_KYR::DetachSetupObject(setup);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->objectList, nullptr);
    EXPECT_EQ(tree.FindEntry(SetupReg), nullptr);
    EXPECT_TRUE(ModuleEntry().setups->empty());
    // The unnamed result is destroyed at the end of this statement. The same pointer then leads to
    // nothing, so a second detach gives null instead of throwing.
    EXPECT_NE(HYP_KYR::DetachOutputObject(output), nullptr);
    EXPECT_TRUE(ModuleEntry().outputs->empty());
    EXPECT_EQ(HYP_KYR::DetachOutputObject(output), nullptr);
}

} // namespace
