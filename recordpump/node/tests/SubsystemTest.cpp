/*
 * Tests what the node subsystem keeps for the whole process: the installed object tree with its
 * node name, the log entries for tree changes, the diagnostics group, and the shutdown and save
 * events. The fixture installs a tree holding one module manager and one labelled object; its
 * tests then change or look up objects and compare log entries or handles. The tests without the
 * fixture work directly on process-wide state, so what they leave behind is seen by tests that run
 * later.
 */
#include <gtest/gtest.h>

#include "OwnTreeFixture.h"
#include "SystemLogCapture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/node/KyrSubsystem.h"

namespace
{

class SubsystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installation shares the list instead of copying it, so the entries added afterwards are
        // found through the installed tree as well.
        InstallKyrSubsystemTree(tree.List(), "SERVER.NODE");
        auto* manager = new ManagerObj(0x200, ClassId::FeatureManager, 2, "Test Modules");
        manager->managedClass = ModuleLongNameIndex[0].classId;
        manager->capacity = 3;
        manager->setups = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(manager);
        tree.AddManager(0x200);
        auto* labelled = new KYRObj(0x10, ClassId::Object, 2, "plain");
        // The expected texts name this object by its label "Feeder", not by its name "plain".
        labelled->SetLabel(new QOString("Feeder"));
        tree.AddEntry(labelled);
        tree.AddObject(0x10);
    }
    // Runs before the members are destroyed, so the installed handle no longer refers to the list
    // when tree goes away.
    void TearDown() override { InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), ""); }

    OwnTreeFixture tree;
    SystemLogCapture log;
};

struct ChangeCase
{
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    uint32_t first;
    const char* firstText;
    uint32_t second;
    const char* secondText;
    const char* expected;
};

class TreeChangeTest : public SubsystemTest, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(TreeChangeTest, OneEntryNamingBothObjects)
{
    const ChangeCase& c = GetParam();
    LogKyrTreeChange(CompleteObjectHandle(c.first), c.firstText, CompleteObjectHandle(c.second), c.secondText);
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, c.expected);
    EXPECT_EQ(entries[0].priority, 10);
    EXPECT_EQ(entries[0].eventCode, 100);
    EXPECT_EQ(entries[0].source, "SERVER.NODE");
    EXPECT_EQ(entries[0].computer, "RECORDPUMP");
    EXPECT_EQ(entries[0].target, "");
}

// A registered object puts its name and ": " before its text, an unregistered one gives the text
// alone, and " - " joins the two sides. With 0x10 and an empty text the second side is just
// "Feeder"; with nothing on either side the " - " is left out too, but an entry is still logged.
INSTANTIATE_TEST_SUITE_P(
    Texts, TreeChangeTest,
    ::testing::Values(ChangeCase{"BothRegistered", 0x200, "Changed Setup", 0x10, "Module Created",
                                 "Test Modules: Changed Setup - Feeder: Module Created"},
                      ChangeCase{"SecondUnregistered", 0x200, "Changed Setup", 0x999, "Module Destroyed",
                                 "Test Modules: Changed Setup - Module Destroyed"},
                      ChangeCase{"FirstUnregistered", 0x999, "Changed Setup", 0x10, "", "Changed Setup - Feeder"},
                      ChangeCase{"NeitherRegisteredNoTexts", 0x998, "", 0x999, "", ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(SubsystemTest, CreatedAndDestroyedModulesAreLogged)
{
    RegisteredMemoryBlob blob;
    HYP_KYR::InvokeOnObject(0x200, 1500, *new (&blob) VoidType(&blob));
    // 0x300 is the handle the module created above must have received. The entry for its removal
    // carries no object name, like that of an unregistered object.
    HYP_KYR::InvokeOnObject(0x200, 1501, *new (&blob) UnsignedType(0x300, &blob));
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Test Modules: Changed Setup - created: Module Created");
    EXPECT_EQ(entries[1].text, "Test Modules: Changed Setup - Module Destroyed");
}

TEST_F(SubsystemTest, DefaultListHandleSharesTheInstalledTree)
{
    const TimedKyrObjListPtrWithSave shared;
    EXPECT_EQ(shared.Get(), tree.List().Get());
    EXPECT_EQ(KyrSubsystemTree().Get(), tree.List().Get());
    EXPECT_STREQ(KyrSubsystemNodeName().Data(), "SERVER.NODE");
    // A default handle takes the installed tree when it is constructed, so one made after this is
    // null.
    InstallKyrSubsystemTree(TimedKyrObjListPtrWithSave(nullptr), "");
    EXPECT_TRUE(TimedKyrObjListPtrWithSave().IsNull());
}

TEST(KyrSubsystemDiagnosticsGroup, RaisesBeforeStartAndIsOneGroupAfter)
{
    // Holds only while nothing earlier in the process has started the group. FAIL returns from the
    // test and does not pass through the catch.
    try {
        KyrSubsystemDiagnostics();
        FAIL() << "no error before the start";
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), "RH KYR Subsystem diagnostics not initialized");
    }
    StartKyrSubsystemDiagnostics("");
    QODiagnosticExt& group = KyrSubsystemDiagnostics();
    // A second start must keep the existing object, or the reference taken above would no longer
    // be the current group.
    StartKyrSubsystemDiagnostics("1");
    EXPECT_EQ(&KyrSubsystemDiagnostics(), &group);
}

TEST(KyrSubsystemEvents, ShutdownStaysRequestedOnceSet)
{
    EXPECT_FALSE(IsShutdownRequested());
    KyrShutdownEvent().Set();
    EXPECT_TRUE(IsShutdownRequested());
    EXPECT_TRUE(IsShutdownRequested());
    // Left set, the event would show a requested shutdown to later tests in this process.
    KyrShutdownEvent().Reset();
}

TEST(KyrSubsystemEvents, SeveralSaveRequestsGiveOneSave)
{
    KyrSaveEvent().Set();
    KyrSaveEvent().Set();
    KyrSaveEvent().Set();
    // A zero timeout only polls. The first wait takes the signal and resets the event, so the
    // second one times out although Set ran three times.
    EXPECT_EQ(WaitForSingleObject(KyrSaveEvent().Handle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(KyrSaveEvent().Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
