// The checks of saved system-log controller and external boolean modules, run on
// their own over hand-made entries of a given revision.
#include <gtest/gtest.h>

#include <string>

#include "OwnTreeFixture.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "recordpump/node/ExternalBoolean.h"
#include "recordpump/node/FactoryModule.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/PollPositionThread.h"
#include "recordpump/node/SystemLogController.h"

namespace
{

// Register handles in these tests are this value plus an offset: setup registers take +1 to +4 by
// position, and the first output sits at +16.
constexpr uint32_t kModule = 0x40100;

class ModuleChecks : public ::testing::Test
{
protected:
    void SetUp() override { InstallKyrSubsystemTree(tree.List(), "SERVER.NODE"); }
    void TearDown() override
    {
        // Live objects go first, while the tree is still installed. Then the subsystem lets go of
        // the tree and the poll thread is stopped, so neither carries over into the next test.
        tree.UnregisterAll();
        InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), "");
        StopPollPositionThread();
    }

    ModuleObj& Module(uint32_t classId, std::vector<uint32_t> setups, std::vector<uint32_t> outputs)
    {
        // The parent 0x40000 gets no entry in the tree, so the checks run without a manager above
        // the module. A 0 among the setups or outputs is a slot without a register.
        auto* entry = new ModuleObj(kModule, classId, 0x40000, QOString("old"));
        entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        entry->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
        entry->outputs = std::make_unique<std::vector<uint32_t>>(std::move(outputs));
        tree.AddEntry(entry);
        return *entry;
    }
    void Register(KYRObj* entry) { tree.AddEntry(entry); }
    void Bounded(uint32_t handle, const char* value)
    {
        Register(new BoundedObj(handle, 24, kModule, QOString("b")));
        static_cast<RegisterObj*>(tree.FindEntry(handle))->valueText = std::make_unique<QOString>(value);
    }
    // The check's failure text, or "" when it passes.
    template <class M>
    std::string Check(const char* revision)
    {
        // The revision decides which layout the check accepts or upgrades, so it is set before the
        // module runs. Adopting the module before the check leaves it with the fixture even when
        // the check throws. Exceptions other than QOXmsg pass through and fail the test.
        tree.List().Lock()->SetTreeRevision(revision);
        auto* module = new M(KYRPtr<ModuleObj*>(kModule, tree.List()));
        tree.Adopt(module);
        try {
            module->CheckConfiguration();
            return "";
        } catch (const QOXmsg& error) {
            return error.Text().Data();
        }
    }
    ModuleObj& Entry() { return *static_cast<ModuleObj*>(tree.FindEntry(kModule)); }

    OwnTreeFixture tree;
};

TEST_F(ModuleChecks, AControllerOfRevision20WithThreeSetupsFails)
{
    // Three setup positions are too few at revision 2.0. The next test uses the same entries at
    // 2.0Beta1, where a fourth is added instead.
    Module(535, {kModule + 1, 0, kModule + 3}, {kModule + 16});
    Bounded(kModule + 1, "100");
    Register(new RegisterObj(kModule + 3, 22, kModule, QOString("s"), QOString("\"<system>\"")));
    Register(new EventLogRegisterObj(kModule + 16, 31, kModule, QOString("e")));
    EXPECT_EQ(Check<RH_SystemLogControllerModule>("2.0"), "Invalid Configuration");
}

TEST_F(ModuleChecks, AControllerOfRevision20Beta1GetsACutoffOfZero)
{
    Module(535, {kModule + 1, 0, kModule + 3}, {kModule + 16});
    Bounded(kModule + 1, "100");
    Register(new RegisterObj(kModule + 3, 22, kModule, QOString("s"), QOString("\"<system>\"")));
    Register(new EventLogRegisterObj(kModule + 16, 31, kModule, QOString("e")));
    ASSERT_EQ(Check<RH_SystemLogControllerModule>("2.0Beta1"), "");
    // The fourth position is filled with a new register at kModule + 4 that holds "0", while the 0
    // in second place stays an empty slot. The new register also has to be live after the check,
    // not just present in the tree.
    EXPECT_EQ(*Entry().setups, (std::vector<uint32_t>{kModule + 1, 0, kModule + 3, kModule + 4}));
    EXPECT_STREQ(static_cast<RegisterObj*>(tree.FindEntry(kModule + 4))->valueText->Data(), "0");
    EXPECT_TRUE(FindHypKyrByHandle(kModule + 4));
    EXPECT_TRUE(FindHypKyrByHandle(kModule + 16));
}

TEST_F(ModuleChecks, AControllerOfRevision14Alpha1KeepsItsProtectionRegister)
{
    Module(535, {kModule + 1, kModule + 2, kModule + 3}, {kModule + 16});
    Bounded(kModule + 1, "100");
    Bounded(kModule + 2, "1");
    Register(new RegisterObj(kModule + 3, 22, kModule, QOString("s"), QOString("\"<system>\"")));
    Register(new EventLogRegisterObj(kModule + 16, 31, kModule, QOString("e")));
    ASSERT_EQ(Check<RH_SystemLogControllerModule>("1.4Alpha1"), "");
    // Here the second position holds a real register, which must come through the check with its
    // handle. The depth register was made with the name "b" and gets a standard one.
    EXPECT_EQ((*Entry().setups)[1], kModule + 2);
    EXPECT_TRUE(FindHypKyrByHandle(kModule + 2));
    EXPECT_STREQ(tree.FindEntry(kModule + 1)->name.Data(), "SLC1 Depth");
}

TEST_F(ModuleChecks, AControllerTakesNoInputs)
{
    Module(535, {}, {});
    auto* module = new RH_SystemLogControllerModule(KYRPtr<ModuleObj*>(kModule, tree.List()));
    tree.Adopt(module);
    EXPECT_THROW(module->InputAdded(CompleteObjectHandle(1, "N")), QOXmsg);
}

struct BooleanCase
{
    const char* name;
    const char* revision;
    std::vector<uint32_t> setups;
    std::vector<uint32_t> outputs;
    bool offName;
    const char* failure;
};

// GoogleTest finds this overload by argument type and prints the case's name in messages instead
// of its raw bytes.
void PrintTo(const BooleanCase& c, std::ostream* os)
{
    *os << c.name;
}

// The first four rows differ from the last, passing one in a single point. In NoSwitchEntry the
// output handle is kModule + 17 while the test adds its entry at kModule + 16, so the register is
// not found. TwoSetups fails on the count alone, as both its slots are empty.
const BooleanCase kBooleans[] = {
    {"TwoSetups", "5.0", {0, 0}, {kModule + 16, 0}, true, "ExternalBoolean must have one setup register"},
    {"OneOutput", "5.0", {0}, {kModule + 16}, true, "ExternalBoolean must have two output registers"},
    {"NoSwitchEntry", "5.0", {0}, {kModule + 17, 0}, true, "ExternalBoolean missing output register"},
    {"NoOffName", "5.0", {0}, {kModule + 16, 0}, false, "ExternalBoolean must have both an on name and off name"},
    {"Current", "5.0", {0}, {kModule + 16, 0}, true, ""},
};

class ModuleChecksBoolean : public ModuleChecks, public ::testing::WithParamInterface<BooleanCase>
{
};

TEST_P(ModuleChecksBoolean, RefusesWhatIsNotTheLayout)
{
    const BooleanCase& c = GetParam();
    Module(545, c.setups, c.outputs);
    auto* entry = new BoolObj(kModule + 16, 21, kModule, QOString("switch"));
    entry->valueText = std::make_unique<QOString>("false");
    entry->onName = std::make_unique<QOString>("On");
    if (c.offName) {
        entry->offName = std::make_unique<QOString>("Off");
    }
    Register(entry);
    EXPECT_EQ(Check<RH_ExternalBooleanModule>(c.revision), c.failure);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleChecksBoolean, ::testing::ValuesIn(kBooleans),
                         [](const ::testing::TestParamInfo<BooleanCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ModuleChecks, ABooleanOfRevision14Alpha1GetsItsSlotsAndName)
{
    Module(545, {}, {kModule + 16});
    auto* entry = new BoolObj(kModule + 16, 21, kModule, QOString("old switch"));
    entry->onName = std::make_unique<QOString>("On");
    entry->offName = std::make_unique<QOString>("Off");
    Register(entry);
    ASSERT_EQ(Check<RH_ExternalBooleanModule>("1.4Alpha1"), "");
    EXPECT_EQ(*Entry().setups, std::vector<uint32_t>{0});
    // Both lists are padded with an empty slot, which gives the one setup and two outputs that
    // revision 5.0 demands. The switch register is renamed, and the module ends with three setup
    // changes counted.
    EXPECT_EQ(*Entry().outputs, (std::vector<uint32_t>{kModule + 16, 0}));
    EXPECT_STREQ(tree.FindEntry(kModule + 16)->name.Data(), "EB1 Switch");
    EXPECT_EQ(Entry().setupCount, 3u);
}

} // namespace

namespace
{

class ModuleChecksFactory : public ModuleChecks, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(ModuleChecksFactory, OnlyFivePositionsAreAFactoryModule)
{
    // Round brackets make GetParam() zeros. The number of positions is what matters here: five
    // empty ones pass, four or six do not.
    std::vector<uint32_t> setups(GetParam(), 0);
    Module(527, setups, {0});
    EXPECT_EQ(Check<RH_FactoryModule>("5.0"), GetParam() == 5 ? "" : "Invalid Configuration");
}

INSTANTIATE_TEST_SUITE_P(Positions, ModuleChecksFactory, ::testing::Values(4u, 5u, 6u));

} // namespace
