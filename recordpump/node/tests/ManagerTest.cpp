/*
 * Tests how a manager object creates, destroys and reports on its modules, driven by numeric
 * method calls against an in-memory object tree. The fixture builds a two-level tree, a top
 * manager with one test manager below it, and each call's result is unpacked by helpers that turn
 * an unexpected result type into a test failure. Tests then read the tree entries directly to
 * check that setup counters, collective state and child lists moved together, or stayed put when a
 * call was refused.
 */
#include <gtest/gtest.h>

#include "OwnTreeFixture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "recordpump/node/HypKyrManager.h"

namespace
{

constexpr uint32_t Top = 2;
constexpr uint32_t Manager = 0x200;

uint32_t ManagedClass()
{
    return ModuleLongNameIndex[0].classId;
}

// Must differ from ManagedClass(), since the refusal cases rely on the manager rejecting this id
// and names built from it.
uint32_t OtherClass()
{
    return ModuleLongNameIndex[1].classId;
}

std::string LongName(uint32_t classId, uint16_t number)
{
    return ModuleClassLongName(classId, number).Data();
}

// The long name alone, as a module number 0 is named.
std::string FormatModuleLongNameText()
{
    // The number is appended by hand so that the text carries an explicit 0, which the refusal
    // case for module number 0 needs.
    ObjectNameBuffer name;
    FormatModuleLongName(ManagedClass(), 0, name);
    return std::string(name) + " 0";
}

struct Result
{
    uint32_t code = 0;
    std::string message;
};

// Returns the code and formatted message of a failure result. Any other type records a test
// failure and yields code 0 with an empty message, so the caller's own comparison still runs.
Result FailureOf(const PICType& result)
{
    const auto* failure = dynamic_cast<const ExceptionType*>(&result);
    if (failure == nullptr) {
        ADD_FAILURE() << "not a failure: " << result.TypeName().Data();
        return {};
    }
    QOString text;
    // A failure may carry no message; the text then stays empty.
    if (failure->Message() != nullptr) {
        failure->Message()->ToString(text, 0, 3, true);
    }
    return {failure->Code()->Raw(), text.Data()};
}

uint32_t UnsignedOf(const PICType& result)
{
    const auto* value = dynamic_cast<const UnsignedType*>(&result);
    // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
    // void. A wrong type therefore gives 0 and the test goes on.
    EXPECT_NE(value, nullptr) << result.TypeName().Data();
    return value ? value->Raw() : 0;
}

class ManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* top = new ManagerObj(Top, ClassId::FeatureManager, Top, "Feature Manager");
        top->managedClass = ClassId::FeatureManager;
        // Links the test manager under the top entry, which is where the tests expect its counter
        // changes to show up as well.
        top->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{Manager});
        top->state = true;
        tree.AddEntry(top);
        auto* entry = new ManagerObj(Manager, ClassId::FeatureManager, Top, "Test Modules");
        entry->managedClass = ManagedClass();
        // Highest module number accepted: the tests create number 3 and see number 4 refused.
        entry->capacity = 3;
        entry->state = true;
        // Starts empty but not null, because tests dereference the list directly.
        entry->setups = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(entry);
        manager = &tree.AddManager(Manager);
        tree.AddManager(Top);
    }

    // The handle must belong to an existing manager entry: the cast is unchecked and a missing
    // entry is not handled.
    ManagerObj& Entry(uint32_t handle) { return *static_cast<ManagerObj*>(tree.FindEntry(handle)); }
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Unsigned(uint32_t value) { return *new (&blob) UnsignedType(value, &blob); }
    const PICType& Text(const std::string& text) { return *MakeStringValue(&blob, text.c_str()); }
    const PICType& Invoke(uint32_t handle, uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(handle, method, argument);
    }

    // Arguments are constructed in this blob with placement new. It is declared before the tree,
    // so it is destroyed after it.
    RegisteredMemoryBlob blob;
    OwnTreeFixture tree;
    TestManager* manager = nullptr;
};

TEST_F(ManagerTest, ModuleHandles)
{
    // A module handle is the manager's handle plus 0x100 times the module number: 0x200 + 3 *
    // 0x100 = 0x500.
    EXPECT_EQ(HYP_KYRManager::ModuleHandle(0x200, 3), 0x500u);
    EXPECT_EQ(HYP_KYRManager::ModuleHandle(2, 1), 0x102u);
}

TEST_F(ManagerTest, CreatedModuleStartsOffLineAndCountsOneSetupChange)
{
    // Without an argument the manager picks the number itself; the first module gets number 1,
    // hence 0x200 + 0x100 = 0x300.
    EXPECT_EQ(UnsignedOf(Invoke(Manager, 1500, Void())), 0x300u);
    auto& module = *static_cast<ModuleObj*>(tree.FindEntry(0x300));
    EXPECT_FALSE(module.state);
    EXPECT_EQ(Entry(Manager).setupCount, 1u);
    EXPECT_EQ(Entry(Manager).aggregateSetupCounter, 1u);
    EXPECT_EQ(Entry(Top).aggregateSetupCounter, 1u);
    // The manager itself is on, but its new module is off-line, which pulls the collective state
    // down to 0.
    EXPECT_EQ(Entry(Manager).collectiveState, 0);
    EXPECT_EQ(UnsignedOf(Invoke(Manager, 100, Void())), 1u);
    // A class id also leaves the number to the manager, which takes 2. A long name fixes it, here
    // 3, giving 0x500.
    EXPECT_EQ(UnsignedOf(Invoke(Manager, 1500, Unsigned(ManagedClass()))), 0x400u);
    EXPECT_EQ(UnsignedOf(Invoke(Manager, 1500, Text(LongName(ManagedClass(), 3)))), 0x500u);
    EXPECT_EQ(*Entry(Manager).setups, (std::vector<uint32_t>{0x300, 0x400, 0x500}));
    EXPECT_EQ(manager->added.back(), (std::pair<uint32_t, uint32_t>{ManagedClass(), 0x500}));
}

struct Refusal
{
    const char* name;
    int kind; // 0 class id, 1 name of another class, 2 number 0, 3 above capacity, 4 existing, 5 boolean
    const char* expecting;
};

class CreateRefusalTest : public ManagerTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(CreateRefusalTest, LeavesTheTreeUnchanged)
{
    // Occupies number 2 (handle 0x400) beforehand, so that the existing-module case has something
    // to collide with and the final list check has one known entry.
    Invoke(Manager, 1500, Text(LongName(ManagedClass(), 2)));
    const uint32_t before = Entry(Manager).aggregateSetupCounter;
    const size_t calls = manager->added.size();
    const PICType* argument = nullptr;
    switch (GetParam().kind) {
    case 0:
        argument = &Unsigned(OtherClass());
        break;
    case 1:
        argument = &Text(LongName(OtherClass(), 1));
        break;
    case 2:
        argument = &Text(FormatModuleLongNameText());
        break;
    case 3:
        argument = &Text(LongName(ManagedClass(), 4));
        break;
    case 4:
        argument = &Text(LongName(ManagedClass(), 2));
        break;
    default:
        argument = new (&blob) BooleanType(1, &blob);
        break;
    }
    const Result failure = FailureOf(Invoke(Manager, 1500, *argument));
    EXPECT_EQ(failure.code, 3u);
    // The expected type in the message follows the form of the argument: a refused class id
    // reports UnsignedType, while refused names and the boolean report Char08Array.
    EXPECT_EQ(failure.message, "Invalid argument type " + std::string(argument->TypeName().Data()) + ".  Expecting " +
                                   GetParam().expecting + ".");
    EXPECT_EQ(Entry(Manager).aggregateSetupCounter, before);
    EXPECT_EQ(manager->added.size(), calls);
    EXPECT_EQ(*Entry(Manager).setups, (std::vector<uint32_t>{0x400}));
}

// The last argument turns each case's name into the test suffix, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CreateRefusalTest,
    ::testing::Values(Refusal{"OtherClassId", 0, "UnsignedType"}, Refusal{"NameOfAnotherClass", 1, "Char08Array"},
                      Refusal{"ModuleNumberZero", 2, "Char08Array"}, Refusal{"AboveCapacity", 3, "Char08Array"},
                      Refusal{"ExistingModule", 4, "Char08Array"}, Refusal{"OtherType", 5, "Char08Array"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, HandleWithoutEntryIsRefused)
{
    // Makes the test manager hand out a handle with no tree entry behind it; the call must fail
    // with code 4 and leave the setup count at 0.
    manager->createEntries = false;
    EXPECT_EQ(FailureOf(Invoke(Manager, 1500, Void())).code, 4u);
    EXPECT_EQ(Entry(Manager).setupCount, 0u);
}

TEST_F(ManagerTest, DestroyingAddsTheModulesCounterAndOne)
{
    Invoke(Manager, 1500, Void());
    Invoke(Manager, 1500, Void());
    // A value other than 0 shows that the module's own counter is carried over on removal.
    static_cast<ModuleObj*>(tree.FindEntry(0x300))->setupCount = 7;
    static_cast<ModuleObj*>(tree.FindEntry(0x400))->state = true;
    // The states were written straight into the entries, so the collective state has to be
    // recomputed by hand. Module 0x300 is still off-line, which keeps it at 0.
    RecomputeCollectiveStates(&Entry(Manager));
    ASSERT_EQ(Entry(Manager).collectiveState, 0);
    const uint32_t before = Entry(Manager).aggregateSetupCounter;
    const uint32_t topBefore = Entry(Top).aggregateSetupCounter;
    EXPECT_EQ(FailureOf(Invoke(Manager, 1501, Unsigned(0x999))).code, 4u);
    EXPECT_EQ(Entry(Manager).aggregateSetupCounter, before);
    manager->refuseRemoval = true;
    EXPECT_EQ(FailureOf(Invoke(Manager, 1501, Unsigned(0x300))).message,
              "Caught Cannot destroy module while executing Manager_destroy_module on object 0x200");
    EXPECT_EQ(Entry(Manager).aggregateSetupCounter, before);
    manager->refuseRemoval = false;
    ASSERT_NE(dynamic_cast<const BooleanType*>(&Invoke(Manager, 1501, Unsigned(0x300))), nullptr);
    // The module's 7 setups plus 1 for the removal itself make 8, and the top entry rises by the
    // same amount.
    EXPECT_EQ(Entry(Manager).aggregateSetupCounter, before + 8);
    EXPECT_EQ(Entry(Top).aggregateSetupCounter, topBefore + 8);
    EXPECT_EQ(tree.FindEntry(0x300), nullptr);
    EXPECT_TRUE(FindHypKyrByHandle(0x300).IsNull());
    // Only 0x400 remains and it is on, so removing the off-line module lifts the collective state
    // to 1.
    EXPECT_EQ(Entry(Manager).collectiveState, 1);
    EXPECT_EQ(FailureOf(Invoke(Manager, 1501, Void())).message,
              "Invalid argument type VoidType.  Expecting UnsignedType.");
}

TEST_F(ManagerTest, ReadMethods)
{
    EXPECT_EQ(UnsignedOf(Invoke(Manager, 1502, Void())), ManagedClass());
    EXPECT_EQ(UnsignedOf(Invoke(Manager, 1506, Void())), 3u);
    EXPECT_EQ(FailureOf(Invoke(Manager, 101, Void())).code, 4u);
    RecomputeCollectiveStates(&Entry(Manager));
    // With no modules, the collective state follows the manager's own state, which SetUp made
    // true. The reference cast throws if the result is not a boolean.
    EXPECT_EQ(dynamic_cast<const BooleanType&>(Invoke(Manager, 1505, Void())).Raw(), 1u);
}

TEST_F(ManagerTest, InputHandlesAreRefused)
{
    Entry(Manager).state = false;
    Entry(Manager).inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    EXPECT_EQ(FailureOf(Invoke(Manager, 1001, *MakeUnsignedArray({1}, &blob))).message,
              "Caught Can't write input handles on a manager while executing Module_write_input_handles on object "
              "0x200");
    // The same call now fails with a different message, which shows that the off-line check comes
    // before the refusal specific to managers.
    Entry(Manager).state = true;
    EXPECT_EQ(FailureOf(Invoke(Manager, 1001, *MakeUnsignedArray({1}, &blob))).message,
              "Caught Not off-line while executing Module_write_input_handles on object 0x200");
}

} // namespace
