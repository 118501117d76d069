/*
 * Drives a module manager through numbered methods and direct calls, and checks how modules are
 * created, removed, renamed, switched on and refreshed. Requests go by handle to the manager or to
 * a module it made, and results are read back from the object tree, the live objects and the call
 * list that RecordingModule keeps. That list and the table of planned refresh failures outlive a
 * test, so the fixture clears both before it installs the tree and builds the manager over its
 * entry.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "FailureValues.h"
#include "OwnTreeFixture.h"
#include "RecordingModule.h"
#include "SystemLogCapture.h"
#include "VersionStub.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "recordpump/node/KyrSubsystem.h"

namespace
{

constexpr uint32_t Manager = 0x200;

uint32_t ModuleClass()
{
    return ModuleLongNameIndex[0].classId;
}

class ModuleBaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RecordingModule::Calls().clear();
        RecordingModule::RefreshFailures().clear();
        InstallKyrSubsystemTree(tree.List(), "SERVER.NODE");
        auto* entry = new ManagerObj(Manager, ClassId::FeatureManager, 2, "Test Modules");
        entry->managedClass = ModuleClass();
        entry->capacity = 3;
        entry->state = true;
        entry->setups = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(entry);
        manager = new RecordingManager(KYRPtr<ManagerObj*>(Manager, tree.List()));
        tree.Adopt(manager);
    }
    void TearDown() override
    {
        // Registers go while the fixture's tree is still installed. The null tree then replaces
        // it, so the subsystem keeps no hold on a list that ends with the test.
        manager->DestroyRegisters();
        InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), "");
    }

    ManagerObj& Entry() { return *static_cast<ManagerObj*>(tree.FindEntry(Manager)); }
    ModuleObj* Module(uint32_t handle) { return dynamic_cast<ModuleObj*>(tree.FindEntry(handle)); }
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Unsigned(uint32_t value) { return *new (&blob) UnsignedType(value, &blob); }
    const PICType& Invoke(uint32_t handle, uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(handle, method, argument);
    }
    uint32_t Create()
    {
        // A failure comes back as a value of another type, so the cast yields null: the test is
        // marked failed and 0 is returned in place of a handle.
        const auto* handle = dynamic_cast<const UnsignedType*>(&Invoke(Manager, 1500, Void()));
        EXPECT_NE(handle, nullptr);
        return handle ? handle->Raw() : 0;
    }

    RegisteredMemoryBlob blob;
    OwnTreeFixture tree;
    RecordingManager* manager = nullptr;
};

TEST_F(ModuleBaseTest, ModuleHandlesStepBy256AndAreReused)
{
    EXPECT_EQ(Create(), 0x300u);
    EXPECT_EQ(Create(), 0x400u);
    ASSERT_NE(Module(0x300), nullptr);
    EXPECT_STREQ(Module(0x300)->name.Data(), ModuleClassLongName(ModuleClass(), 3).Data());
    EXPECT_NE(tree.FindEntry(0x301), nullptr);
    EXPECT_NE(tree.FindEntry(0x302), nullptr);
    EXPECT_EQ(RecordingModule::Calls()[0], "create setups 768");
    EXPECT_EQ(RecordingModule::Calls()[1], "create outputs 768");
    // Removing 0x300 has to take its registers 0x301 and 0x302 along. The freed handle is then
    // used again by the next Create, and it stands before 0x400 in the manager's list although it
    // was added later.
    EXPECT_NE(dynamic_cast<const BooleanType*>(&Invoke(Manager, 1501, Unsigned(0x300))), nullptr);
    EXPECT_EQ(Module(0x300), nullptr);
    EXPECT_EQ(tree.FindEntry(0x301), nullptr);
    EXPECT_EQ(tree.FindEntry(0x302), nullptr);
    EXPECT_TRUE(FindHypKyrByHandle(0x301).IsNull());
    EXPECT_EQ(Create(), 0x300u);
    EXPECT_EQ(*Entry().setups, (std::vector<uint32_t>{0x300, 0x400}));
}

TEST_F(ModuleBaseTest, RemovedModuleIsAbsentFromTheSavedTree)
{
    Create();
    Create();
    Invoke(Manager, 1501, Unsigned(0x300));
    const DWORD cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                                    ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
    std::ostringstream saved;
    {
        const GuardedKYRObjListPtr list = tree.List().Lock();
        SaveObjectTree(*list.Get(), saved);
    }
    ComPlatform::RevokeClass(cookie);
    const std::string text = saved.str();
    // Name number 4 belongs to 0x400 (0x400 / 256 = 4) and 3 to the removed 0x300. Finding the
    // first shows that modules were saved at all, which gives the absence of the second its
    // meaning.
    EXPECT_NE(text.find(ModuleClassLongName(ModuleClass(), 4).Data()), std::string::npos) << text;
    EXPECT_EQ(text.find(ModuleClassLongName(ModuleClass(), 3).Data()), std::string::npos) << text;
}

TEST_F(ModuleBaseTest, ExplicitHandleInUseIsRefused)
{
    Create();
    try {
        // A nonzero handle asks for exactly that one, while 0, as in the refresh test, leaves the
        // choice to the manager. The refusal must leave the setups list as it was.
        manager->AddModule(ModuleClass(), 0x300);
        FAIL();
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), "Handle already exists");
    }
    EXPECT_EQ(*Entry().setups, (std::vector<uint32_t>{0x300}));
    EXPECT_THROW(manager->RemoveModule(0x999), QOXmsg);
}

TEST_F(ModuleBaseTest, SetupRegistersAreWritableOnlyOffLine)
{
    const uint32_t module = Create();
    const uint32_t setup = module + RecordingModule::SetupOffset;
    EXPECT_NE(dynamic_cast<const BooleanType*>(&Invoke(setup, 22, *MakeStringValue(&blob, "y"))), nullptr);
    EXPECT_EQ(Module(module)->setupCount, 1u);
    Invoke(module, 1031, *new (&blob) BooleanType(1, &blob));
    EXPECT_EQ(RecordingModule::Calls().back(), "on 768");
    // Taken after the switch to on-line, because writing the state can itself count as a setup
    // change. The refused write must then add nothing.
    const uint32_t before = Module(module)->setupCount;
    EXPECT_EQ(FailureMessage(Invoke(setup, 22, *MakeStringValue(&blob, "z"))),
              "Caught Not off-line while executing Register_write_value on object 0x301");
    EXPECT_EQ(Module(module)->setupCount, before);
    EXPECT_STREQ(RegisterValueText(dynamic_cast<RH_KYRRegister&>(*FindHypKyrByHandle(setup))).Data(), "y");
}

TEST_F(ModuleBaseTest, RemovedInputsAreToldBeforeAddedOnes)
{
    const uint32_t module = Create();
    Invoke(module, 1001, *MakeUnsignedArray({5, 6}, &blob));
    RecordingModule::Calls().clear();
    // The new list is compared with the old one: 5 is gone, 7 is new, and 6 is in both and so
    // causes no call.
    Invoke(module, 1001, *MakeUnsignedArray({6, 7}, &blob));
    EXPECT_EQ(RecordingModule::Calls(), (std::vector<std::string>{"removed 5 768", "added 7 768"}));
}

TEST_F(ModuleBaseTest, EachRefreshFailureIsLoggedWithItsLineAndTheOthersGoOn)
{
    for (int i = 0; i < 5; ++i) {
        // Handles run from 0x300 to 0x700 here. Four of the modules fail in different ways and
        // 0x700 does not, yet five refresh calls are expected, since one failure must not end the
        // loop.
        manager->AddModule(ModuleClass(), 0);
    }
    RecordingModule::RefreshFailures() = {{0x300, "com"}, {0x400, "qoxmsg"}, {0x500, "se"}, {0x600, "other"}};
    SystemLogCapture log;
    RecordingModule::Calls().clear();
    manager->Refresh();
    EXPECT_EQ(RecordingModule::Calls().size(), 5u);
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 4u);
    const char* lines[] = {"line 182", "line 186", "line 190", "line 194"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(entries[i].text.find(lines[i]), std::string::npos) << entries[i].text;
        EXPECT_EQ(entries[i].priority, 255);
        EXPECT_EQ(entries[i].eventCode, 100);
        EXPECT_EQ(entries[i].computer, "Unknown");
        EXPECT_EQ(entries[i].source, "SERVER.NODE");
    }
    EXPECT_EQ(entries[1].text, "Caught: 'refresh failure' file manager line 186");
    EXPECT_EQ(entries[3].text, "Caught: 'unknown exception' file manager line 194");
}

TEST_F(ModuleBaseTest, ShutdownStopsTheRefreshLoop)
{
    Create();
    RecordingModule::Calls().clear();
    KyrShutdownEvent().Set();
    manager->Refresh();
    // The event is shared, so leaving it set would stop the refresh loop in later tests too.
    KyrShutdownEvent().Reset();
    EXPECT_TRUE(RecordingModule::Calls().empty());
}

class RevisionTest : public ModuleBaseTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(RevisionTest, OldTreesGetStandardModuleNames)
{
    for (const uint32_t handle : {0x300u, 0x400u}) {
        auto* module = new ModuleObj(handle, ModuleClass(), Manager, "old name");
        module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{handle + 1});
        module->outputs = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(module);
        tree.AddEntry(new RegisterObj(handle + 1, 20, handle, "setup", QOString("\"x\"")));
        Entry().setups->push_back(handle);
    }
    tree.List().Lock()->SetTreeRevision(GetParam());
    manager->CheckConfiguration();
    // Of the three revisions just 1.4Alpha1 brings new names, and the two renamed modules show as
    // two setup changes on the manager. The live registers and the setups check are expected for
    // all three.
    const bool renamed = std::string(GetParam()) == "1.4Alpha1";
    EXPECT_EQ(std::string(Module(0x400)->name.Data()),
              renamed ? std::string(ModuleClassLongName(ModuleClass(), 4).Data()) : "old name");
    EXPECT_EQ(Entry().setupCount, renamed ? 2u : 0u);
    EXPECT_FALSE(FindHypKyrByHandle(0x401).IsNull());
    EXPECT_EQ(RecordingModule::Calls(), (std::vector<std::string>{"check setups 768", "check setups 1024"}));
}

INSTANTIATE_TEST_SUITE_P(Revisions, RevisionTest, ::testing::Values("1.4Alpha1", "1.4Alpha2", "5.0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest does not accept dots in test names, so the index stands
                             // in for revisions such as 5.0.
                             return std::string("Revision") + std::to_string(info.index);
                         });

} // namespace
