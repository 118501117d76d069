// The own tree: start-up from no file, from saved trees of older revisions and from
// bad files; saves; the node's managers and the factory, system-log controller and
// external boolean modules.
#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "CoordinatorFakes.h"
#include "FailureValues.h"
#include "SystemLogCapture.h"
#include "VersionStub.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"
#include "network/NOM.h"
#include "recordpump/node/DataSource.h"
#include "recordpump/node/EventLogRegister.h"
#include "recordpump/node/FeatureManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/SystemLogController.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;

// The root's managers in the order of its setup list. Position i here belongs to position i of the
// class and capacity tables in the first test, so the three must be changed together.
constexpr uint32_t kManagers[] = {256, 262144, 327680, 393216, 458752, 524288};
// A manager's first module sits 256 above the manager, here 0x40000 + 0x100 = 0x40100. Its setup
// registers follow from + 1 and its outputs from + 16. The factory module, with handle 3, does not
// follow this.
constexpr uint32_t kSlcModule = 262144 + 256;
constexpr uint32_t kExtBoolManager = 524288;
constexpr uint32_t kLamModule = 327680 + 256;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadText(const fs::path& path)
{
    std::ifstream input(path, std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

// A saved tree of an older revision (below).
void OldTree(ObjList& list, const char* revision, uint32_t logCapacity);

// Gives each test a folder of its own and a subsystem without a tree. The tree, the hooks and the
// registered classes are shared by the whole process, so what SetUp() puts in place TearDown() has
// to take back.
class OwnTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test's name keeps the folders of different tests apart. For a parameterised test it
        // contains a slash, as in "FailsTheStartAndLeavesTheFile/SyntaxError", so the path gains a
        // level and create_directories() is needed.
        folder = fs::temp_directory_path() /
                 ("owntree-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The seed can be the same in two runs, so files from an earlier run may still be here. A
        // left-over tree file would turn a fresh start into a load.
        fs::remove_all(folder);
        fs::create_directories(folder);
        RegisterSuiteComponents();
        // The stub fixes the version and build, which end up in the tree as "V:B" and in the
        // file's header. Without it the expected texts would change with the build.
        cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                            ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
        ResetKyrSubsystemForTesting();
        // Every data source opens.
        LAM::CoordinatorHooks hooks;
        hooks.lookupLogSchema = [](const QOString& text) {
            return IRefPtr<LAM::ILogSchema>(new testing::RecordingLogSchema(text, true));
        };
        LAM::SetCoordinatorHooks(hooks);
    }
    void TearDown() override
    {
        // The subsystem goes first, while the hooks and the version class it works with are still
        // in place.
        ResetKyrSubsystemForTesting();
        LAM::SetCoordinatorHooks({});
        // The cookie is 0 when the test has revoked the class itself, as the map test at the end
        // does.
        ComPlatform::RevokeClass(cookie);
        fs::remove_all(folder);
    }

    // The file is named after the node. A save also uses the same name with ".temp" and ".backup",
    // which tests look for beside it.
    fs::path TreeFile() const { return folder / "SERVER.NODE"; }
    // Loads TreeFile() when there is one, upgrading it if its revision is older, and otherwise
    // builds a fresh tree and saves it. A file that cannot be used makes it throw, and no tree
    // file is then replaced.
    void Start() { InitializeKyrSubsystem("SERVER.NODE", QOString(folder.c_str()), "", ""); }
    // Starts again from the file. Tests that want a change made in memory to survive put it in the
    // file first, with StopKyrSubsystem() or WriteTree(), and look their entries up anew
    // afterwards.
    void Restart()
    {
        ResetKyrSubsystemForTesting();
        Start();
    }
    // A tree written the way a saved one is read back.
    void WriteTree(ObjList& list)
    {
        // Replaces what the file held. The stream closes when the function returns, so the text is
        // complete for the next ReadText() or Start().
        std::ofstream out(TreeFile(), std::ios::binary);
        SaveObjectTree(list, out);
    }
    // Writes the old tree as the tree file; its text.
    std::string WriteOldTree(const char* revision)
    {
        ObjList list;
        // The largest uint32_t as capacity shows whether a start caps it at 255 or leaves it
        // alone.
        OldTree(list, revision, 4294967295u);
        WriteTree(list);
        return ReadText(TreeFile());
    }
    // What was saved is what is held.
    void ExpectSavedAsHeld()
    {
        std::ostringstream memory;
        // The temporary returned by Lock() lives to the end of the statement, so the tree stays
        // locked while it is written out. The generator line does not disturb the comparison,
        // because the same program writes both texts.
        SaveObjectTree(*KyrSubsystemTree().Lock().Get(), memory);
        EXPECT_EQ(ReadText(TreeFile()), memory.str());
    }
    // Gives null for a handle the tree does not hold, which tests use to show that an entry is
    // gone. The lock ends with the call, so the pointer is good only as long as nobody removes the
    // entry or resets the subsystem.
    KYRObj* Entry(uint32_t handle)
    {
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        return list->Find(handle);
    }
    // For tests that need the entry to exist with the given type. It throws instead of using an
    // assertion, since gtest's fatal assertions only work in functions returning void.
    template <class T>
    T& EntryAs(uint32_t handle)
    {
        // The cast gives null both for a missing entry and for one of another type, so one check
        // covers both.
        T* entry = dynamic_cast<T*>(Entry(handle));
        if (entry == nullptr) {
            throw std::runtime_error("no entry " + std::to_string(handle));
        }
        return *entry;
    }
    // Returns a copy, so the result does not follow later changes. A 0 in it is an empty slot that
    // keeps the following positions in place.
    std::vector<uint32_t> Setups(uint32_t handle) { return *EntryAs<ModuleObj>(handle).setups; }
    std::vector<uint32_t> Outputs(uint32_t handle) { return *EntryAs<ModuleObj>(handle).outputs; }
    std::string ValueText(uint32_t handle)
    {
        const auto& entry = EntryAs<RegisterObj>(handle);
        return entry.valueText ? entry.valueText->Data() : "<none>";
    }
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Unsigned(uint32_t value) { return *new (&blob) UnsignedType(value, &blob); }
    const PICType& Boolean(bool value) { return *new (&blob) BooleanType(value ? 1 : 0, &blob); }
    const PICType& Text(const char* text) { return *MakeStringValue(&blob, QOString(text)); }
    // A refused call comes back as a failure value and not as an exception. Tests therefore look
    // at FailureCode(), where 0 means success, before they rely on the effect.
    const PICType& Invoke(uint32_t handle, uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(handle, method, argument);
    }
    std::string TextOf(const PICType& value)
    {
        QOString text;
        value.ToString(text, PIC_FIXED, 3, false);
        return text.Data();
    }

    fs::path folder;
    DWORD cookie = 0;
    // Storage for the arguments that Void(), Unsigned(), Boolean() and Text() build. Tests do not
    // delete those values, so the blob belongs to the fixture and outlives every call in a test.
    RegisteredMemoryBlob blob;
};

// Checks a fresh tree entry by entry, so that a failure names the part that differs; a later test
// compares the whole file at once.
TEST_F(OwnTree, AFreshStartBuildsTheNodeAndSavesItOnce)
{
    Start();
    ASSERT_TRUE(fs::exists(TreeFile()));
    // A save over an existing file leaves the former one as the backup. No backup therefore means
    // that the start wrote the file just once.
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.backup"));
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.temp"));
    auto& root = EntryAs<ManagerObj>(2);
    EXPECT_EQ(*root.setups, std::vector<uint32_t>(std::begin(kManagers), std::end(kManagers)));
    EXPECT_EQ(root.capacity, 6u);
    EXPECT_STREQ(root.name.Data(), "Feature Manager");
    // Both tables run parallel to kManagers: the second entries say that manager 262144 manages
    // class 535 and holds at most 1 module.
    const uint32_t classes[] = {527, 535, 538, 525, 560, 545};
    const uint32_t capacities[] = {1, 1, 255, 1, 255, 255};
    for (size_t i = 0; i < 6; ++i) {
        const auto& manager = EntryAs<ManagerObj>(kManagers[i]);
        EXPECT_EQ(manager.managedClass, classes[i]);
        EXPECT_EQ(manager.capacity, capacities[i]);
        // An entry in the tree is only the stored half. The manager also needs a live object that
        // answers calls under the same handle.
        EXPECT_TRUE(FindHypKyrByHandle(kManagers[i])) << kManagers[i];
    }
    EXPECT_STREQ(EntryAs<ManagerObj>(256).name.Data(), "Factory Modules");
    // The factory module, as device readers expect it.
    EXPECT_STREQ(EntryAs<ModuleObj>(3).name.Data(), "Factory 1");
    // The third slot is empty and handle 6 stays unused, so a register's handle still follows from
    // its position: slot 3, counted from 0, holds 3 + 1 + 3 = 7.
    EXPECT_EQ(Setups(3), (std::vector<uint32_t>{4, 5, 0, 7, 8}));
    EXPECT_EQ(Outputs(3), std::vector<uint32_t>{0});
    EXPECT_EQ(ValueText(4), "\"Record Pump\"");
    EXPECT_EQ(ValueText(5), "\"KYR_COMPLIANT\"");
    EXPECT_EQ(ValueText(7), "\"V:B\"");
    EXPECT_EQ(ValueText(8), "\"n/a\"");
    EXPECT_STREQ(EntryAs<RegisterObj>(4).name.Data(), "FAC1 DeviceType");
    // The system-log controller with its registers.
    EXPECT_EQ(Setups(kSlcModule), (std::vector<uint32_t>{kSlcModule + 1, 0, kSlcModule + 3, kSlcModule + 4}));
    // Same rule as in the factory module: slot 1 is empty, so + 2 is missing and the later
    // registers keep + 3 and + 4.
    EXPECT_EQ(Outputs(kSlcModule), std::vector<uint32_t>{kSlcModule + 16});
    EXPECT_STREQ(EntryAs<RegisterObj>(kSlcModule + 1).name.Data(), "SLC1 Depth");
    EXPECT_EQ(ValueText(kSlcModule + 1), "100");
    EXPECT_EQ(ValueText(kSlcModule + 3), "\"<system>\"");
    EXPECT_EQ(ValueText(kSlcModule + 4), "192");
    EXPECT_EQ(TextOf(Invoke(kSlcModule, 1005, Void())), "event driven");
    // The first acquisition module; without <dataSource> its text is empty.
    EXPECT_EQ(Setups(kLamModule), (std::vector<uint32_t>{kLamModule + 1, kLamModule + 2}));
    EXPECT_STREQ(EntryAs<RegisterObj>(kLamModule + 1).name.Data(), "LAM1 Data Source");
    EXPECT_EQ(ValueText(kLamModule + 1), "\"\"");
    EXPECT_EQ(ValueText(kLamModule + 2), "\"ALL\"");
    // One input slot exists although nothing is connected; the saved file shows it as a 0 in the
    // list. The start-up check of this module asks for that slot.
    EXPECT_EQ(EntryAs<ModuleObj>(kLamModule).inputs->size(), 1u);
    EXPECT_EQ(TextOf(Invoke(kLamModule, 1005, Void())), "not active");
    {
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        EXPECT_STREQ(list->TreeRevision().Data(), "5.0");
    }
    // The saved file reads back as the tree in memory.
    std::ostringstream memory;
    {
        // The braces give the lock back before the file is read.
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        SaveObjectTree(*list.Get(), memory);
    }
    EXPECT_EQ(ReadText(TreeFile()), memory.str());
}

// A fresh start's tree file, with the version and build stubbed, no <dataSource> and
// the generator line (the program's command line) blanked out.
const char* const kFreshTree = R"golden(#
#	generator: -
#	version: V
#	build: B
#
tree_revision = <3>5.0
REVISION = 1005
saved_as_Manager
0x2
classid = Manager_Module
parent = 0
name = <15>Feature Manager
inputs = 
{
}
outputs = 
{
}
setups = 
{
saved_as_Manager
0x100
classid = Manager_Module
parent = 0x2
name = <15>Factory Modules
inputs = 
{
}
outputs = 
{
}
setups = 
{
saved_as_Module
0x3
classid = Factory_Module
parent = 0x100
name = <9>Factory 1
inputs = 
{
}
outputs = 
{
0
}
setups = 
{
saved_as_Register
0x4
classid = String_Register
parent = 0x3
name = <15>FAC1 DeviceType
value = "\"Record Pump\""
saved_as_Register
0x5
classid = String_Register
parent = 0x3
name = <15>FAC1 Compliance
value = "\"KYR_COMPLIANT\""
0
saved_as_Register
0x7
classid = String_Register
parent = 0x3
name = <13>FAC1 Revision
value = "\"V:B\""
saved_as_Register
0x8
classid = String_Register
parent = 0x3
name = <14>FAC1 SerialNum
value = "\"n/a\""
}
setupcount = 0
state = 1
}
setupcount = 0
state = 1
managedclass = Factory_Module
collective_state = 1
capacity = 1
saved_as_Manager
0x40000
classid = Manager_Module
parent = 0x2
name = <23>System Log Ctrl Modules
inputs = 
{
}
outputs = 
{
}
setups = 
{
saved_as_Module
0x40100
classid = SystemLogController_Module
parent = 0x40000
name = <17>System Log Ctrl 1
inputs = 
{
}
outputs = 
{
saved_as_EventLogRegister
0x40110
classid = EventLog_Register
parent = 0x40100
name = <14>SLC1 Event Log
depth = 0
rollover = 0
position = 0
alarm_rollover = 0
}
setups = 
{
saved_as_NumericBoundedRegister
0x40101
classid = NumericBounded_Register
parent = 0x40100
name = <10>SLC1 Depth
value = "100"
boundsoptions = { 0.0000000000000000e+00 4.2949672950000000e+09 }
0
saved_as_Register
0x40103
classid = Enumerated_Register
parent = 0x40100
name = <15>SLC1 Log Source
value = "\"<system>\""
saved_as_NumericBoundedRegister
0x40104
classid = NumericBounded_Register
parent = 0x40100
name = <11>SLC1 Cutoff
value = "192"
boundsoptions = { 0.0000000000000000e+00 2.5600000000000000e+02 }
}
setupcount = 0
state = 1
}
setupcount = 1
state = 1
managedclass = SystemLogController_Module
aggregate_setup_counter = 1
collective_state = 1
capacity = 1
saved_as_Manager
0x50000
classid = Manager_Module
parent = 0x2
name = <23>Log Acquisition Modules
inputs = 
{
}
outputs = 
{
}
setups = 
{
saved_as_Module
0x50100
classid = LogAcquisition_Module
parent = 0x50000
name = <17>Log Acquisition 1
inputs = 
{
0
}
outputs = 
{
}
setups = 
{
saved_as_Register
0x50101
classid = String_Register
parent = 0x50100
name = <16>LAM1 Data Source
value = "\"\""
saved_as_Register
0x50102
classid = Enumerated_Register
parent = 0x50100
name = <15>LAM1 Log Source
value = "\"ALL\""
}
setupcount = 0
state = 1
}
setupcount = 0
state = 1
managedclass = LogAcquisition_Module
collective_state = 1
capacity = 255
saved_as_Manager
0x60000
classid = Manager_Module
parent = 0x2
name = <19>Diagnostics Modules
inputs = 
{
}
outputs = 
{
}
setups = 
{
}
setupcount = 0
state = 1
managedclass = Diagnostics_Module
collective_state = 1
capacity = 1
saved_as_Manager
0x70000
classid = Manager_Module
parent = 0x2
name = <19>Log Monitor Modules
inputs = 
{
}
outputs = 
{
}
setups = 
{
}
setupcount = 0
state = 1
managedclass = LogMonitor_Module
collective_state = 1
capacity = 255
saved_as_Manager
0x80000
classid = Manager_Module
parent = 0x2
name = <16>Ext Bool Modules
inputs = 
{
}
outputs = 
{
}
setups = 
{
}
setupcount = 0
state = 1
managedclass = ExternalBoolean_Module
collective_state = 1
capacity = 255
}
setupcount = 6
state = 1
managedclass = Manager_Module
aggregate_setup_counter = 7
collective_state = 1
capacity = 6
$
)golden";

// Makes a saved file independent of how the test program was called. Only the text after the key
// changes; a text without the key is returned as it is.
std::string WithoutGenerator(std::string text)
{
    const std::string key = "#\tgenerator: ";
    const size_t start = text.find(key);
    if (start != std::string::npos) {
        const size_t end = text.find('\n', start);
        // The key has 13 characters. With the key at position 2 and a command line of 5
        // characters, the line ends at 20 and 20 - 2 - 13 = 5 characters are replaced by the dash.
        text.replace(start + key.size(), end - start - key.size(), "-");
    }
    return text;
}

TEST_F(OwnTree, AFreshStartWritesTheTreeOfTheNodesManagersAndModules)
{
    Start();
    // Compares all bytes, so a change of order, name, counter or number format in the saved tree
    // shows up here. Readers of older files depend on these details, so such a change usually also
    // needs an upgrade path.
    EXPECT_EQ(WithoutGenerator(ReadText(TreeFile())), kFreshTree);
}

TEST_F(OwnTree, ASecondStartWithoutChangeSavesNothing)
{
    Start();
    const std::string first = ReadText(TreeFile());
    Restart();
    // The missing backup is the real evidence that nothing was saved: a second save of an
    // unchanged tree would leave equal text in the tree file.
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.backup"));
    EXPECT_EQ(ReadText(TreeFile()), first);
    EXPECT_EQ(Setups(3), (std::vector<uint32_t>{4, 5, 0, 7, 8}));
}

TEST_F(OwnTree, TheFeatureManagerMakesNoModules)
{
    Start();
    // Taken before the call so that the count below shows a half-made module even if its handle is
    // unknown.
    const size_t before = KyrSubsystemTree().Lock()->Entries();
    const PICType& result = Invoke(2, 1500, Void());
    EXPECT_EQ(FailureCode(result), 3u);
    EXPECT_NE(FailureMessage(result).find("Cannot create module"), std::string::npos) << FailureMessage(result);
    EXPECT_EQ(KyrSubsystemTree().Lock()->Entries(), before);
}

// Follows a write through two separate refusals. Code 4 comes without a text from the security
// levels, before the module is asked; code 3 comes from the module with a message.
TEST_F(OwnTree, FactoryRegistersAreConstant)
{
    Start();
    const PICType& refused = Invoke(4, 22, Text("Other"));
    EXPECT_EQ(FailureCode(refused), 4u);
    EXPECT_EQ(FailureMessage(refused), "");
    // With the level the tree grants, the module itself refuses.
    EntryAs<RegisterObj>(4).securityLevels = std::make_unique<SecurityLevels>();
    // Raises the level for method 22, the write tried above. Without this the second call would
    // stop at code 4 again and the module's own rule would go untested.
    EntryAs<RegisterObj>(4).securityLevels->Set(22, 48);
    const PICType& constant = Invoke(4, 22, Text("Other"));
    EXPECT_EQ(FailureCode(constant), 3u);
    EXPECT_NE(FailureMessage(constant).find("Cannot change constant"), std::string::npos) << FailureMessage(constant);
    EXPECT_EQ(ValueText(4), "\"Record Pump\"");
    // Module creation on the factory manager is closed by default.
    EXPECT_EQ(FailureCode(Invoke(256, 1500, Void())), 4u);
}

TEST_F(OwnTree, AnExternalBooleanIsASwitchKeptInTheTree)
{
    Start();
    const PICType& created = Invoke(kExtBoolManager, 1500, Void());
    ASSERT_EQ(FailureCode(created), 0u) << FailureMessage(created);
    // The first module of this manager is 0x80000 + 0x100 = 0x80100, and its switch, the first
    // output, is 0x80110.
    const uint32_t module = kExtBoolManager + 256;
    EXPECT_EQ(Setups(module), std::vector<uint32_t>{0});
    EXPECT_EQ(Outputs(module), (std::vector<uint32_t>{module + 16, 0}));
    EXPECT_STREQ(EntryAs<BoolObj>(module + 16).name.Data(), "EB1 Switch");
    // A new switch holds "false". After the write below the stored text takes the form of the
    // unsigned value instead, which is why the restart looks for "1u".
    EXPECT_EQ(ValueText(module + 16), "false");
    EXPECT_EQ(TextOf(Invoke(module + 16, 28, Void())), "On");
    // On line the switch still takes a write, and counts no setup change.
    ASSERT_EQ(FailureCode(Invoke(module, 1031, Boolean(true))), 0u);
    // Read after the module went on line, so that a change counted by that step cannot be taken
    // for one counted by the write.
    const uint32_t setupCount = EntryAs<ModuleObj>(module).setupCount;
    // Creating the module and going on line may already have asked for a save. The reset makes
    // sure the signal seen below comes from the switch.
    KyrSaveEvent().Reset();
    ASSERT_EQ(FailureCode(Invoke(module + 16, 22, Unsigned(1))), 0u);
    EXPECT_EQ(EntryAs<ModuleObj>(module).setupCount, setupCount);
    // A timeout of 0 only looks at the event, so the write must have asked for the save by the
    // time it returns.
    EXPECT_EQ(WaitForSingleObject(KyrSaveEvent().Handle(), 0), WAIT_OBJECT_0);
    // Inputs are refused and leave the module as it was.
    ASSERT_EQ(FailureCode(Invoke(module, 1031, Boolean(false))), 0u);
    // The list and its one element share a blob of their own, which has to live until the call has
    // returned.
    RegisteredMemoryBlob inputs;
    auto* list = new (&inputs) PICStrucArray<ExtendedHandleType>(&inputs);
    list->Append(new (&inputs) ExtendedHandleType(0x100, "OTHER", &inputs));
    const PICType& refused = Invoke(module, 1001, *list);
    EXPECT_NE(FailureMessage(refused).find("ExternalBoolean cannot have inputs"), std::string::npos);
    EXPECT_TRUE(EntryAs<ModuleObj>(module).inputs->empty());
    // A restart finds the module and its value.
    StopKyrSubsystem();
    Restart();
    EXPECT_NE(ValueText(module + 16).find("1u"), std::string::npos) << ValueText(module + 16);
    EXPECT_TRUE(FindHypKyrByHandle(module + 16));
}

// The register texts are changed directly in their entries and not by a write call. The event log
// can then learn of them only when the module goes on line.
TEST_F(OwnTree, GoingOnLineHandsTheSetupsToTheEventLog)
{
    Start();
    auto& depth = EntryAs<RegisterObj>(kSlcModule + 1);
    depth.valueText = std::make_unique<QOString>("7");
    EntryAs<RegisterObj>(kSlcModule + 4).valueText = std::make_unique<QOString>("9");
    // A fresh start leaves the module on line. It has to go off line first, or the next call would
    // be no change of state and would prove nothing.
    ASSERT_EQ(FailureCode(Invoke(kSlcModule, 1031, Boolean(false))), 0u);
    ASSERT_EQ(FailureCode(Invoke(kSlcModule, 1031, Boolean(true))), 0u);
    auto* log = dynamic_cast<RH_EventLogRegister*>(FindHypKyrByHandle(kSlcModule + 16).Get());
    ASSERT_NE(log, nullptr);
    // The log holds converted values: the text "7" has become the number 7, and the source has
    // lost the quotes it is stored with.
    EXPECT_EQ(log->Depth(), 7u);
    EXPECT_EQ(log->Cutoff(), 9u);
    EXPECT_STREQ(log->GetSource().Data(), "<system>");
}

// Saved trees of older revisions, as the server of that revision left them.
ManagerObj* NewManager(uint32_t handle, uint32_t parent, const char* name, uint32_t managedClass, uint32_t capacity,
                       std::vector<uint32_t> setups)
{
    // The entry is returned as a plain pointer for Put(), which passes it to the list. Callers do
    // not delete it.
    auto* entry = new ManagerObj(handle, 2000, parent, QOString(name));
    entry->state = true;
    // The lists are made even when empty. An absent list is something else than an empty one, as
    // the "NoInputList" and "NoInputs" cases further down show.
    entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    entry->outputs = std::make_unique<std::vector<uint32_t>>();
    entry->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
    entry->managedClass = managedClass;
    entry->capacity = capacity;
    entry->collectiveState = 1;
    return entry;
}

// The handles in setups and outputs are only numbers here. Each one that is not 0 needs an entry
// of its own, added with Put() and naming this module as its parent.
ModuleObj* NewModule(uint32_t handle, uint32_t classId, uint32_t parent, std::vector<uint32_t> setups,
                     std::vector<uint32_t> outputs)
{
    auto* entry = new ModuleObj(handle, classId, parent, QOString("old module"));
    entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    entry->outputs = std::make_unique<std::vector<uint32_t>>(std::move(outputs));
    entry->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
    return entry;
}

// Sets the entry's way back to its list and files it under its own handle. The parent's setup list
// is not touched, so the caller has to name the handle there as well.
void Put(ObjList& list, KYRObj* entry)
{
    entry->objectList = &list;
    list.Insert(entry->handle, entry);
}

// The feature manager with the factory, system-log controller and log acquisition
// managers, each as old trees hold them.
void OldTree(ObjList& list, const char* revision, uint32_t logCapacity)
{
    // The revision decides which upgrade steps a start takes. The rest of the tree is the same for
    // each revision apart from logCapacity, so differences between the tests come from the
    // revision.
    list.SetTreeRevision(revision);
    // Holds three managers with a capacity of three, so an upgrade to the present six has to raise
    // the capacity as well as add managers.
    Put(list, NewManager(2, 0, "Feature Manager", 2000, 3, {256, 262144, 327680}));
    Put(list, NewManager(256, 2, "old factory", 527, 1, {3}));
    // The same slots as in a fresh tree, with the empty third one. Only the names and values of
    // the registers are old.
    Put(list, NewModule(3, 527, 256, {4, 5, 0, 7, 8}, {0}));
    for (const uint32_t handle : {4u, 5u, 7u, 8u}) {
        Put(list, new RegisterObj(handle, 47, 3, QOString("old"), QOString("\"old value\"")));
    }
    // Two controllers where one is allowed today. The first has the handle a new controller gets,
    // 0x40100, so it must be replaced and not merely kept; the second, 0x40200, has to disappear.
    Put(list, NewManager(262144, 2, "old log ctrl", 535, 4, {262400, 262656}));
    Put(list, NewModule(262400, 535, 262144, {262401}, {}));
    Put(list, new RegisterObj(262401, 24, 262400, QOString("x"), QOString("5")));
    Put(list, NewModule(262656, 535, 262144, {}, {}));
    Put(list, NewManager(327680, 2, "old acquisition", 538, logCapacity, {}));
}

TEST_F(OwnTree, ATreeOfRevision14Alpha1IsUpgradedAndSavedOnce)
{
    const std::string old = WriteOldTree("1.4Alpha1");
    Start();
    // The backup is the file as it was before the start. A second save during the start would have
    // put the first upgraded text in its place, so this also shows that there was only one.
    EXPECT_EQ(ReadText(folder / "SERVER.NODE.backup"), old);
    auto& root = EntryAs<ManagerObj>(2);
    // The three managers missing from the old tree were added in the order of a fresh one.
    EXPECT_EQ(*root.setups, std::vector<uint32_t>(std::begin(kManagers), std::end(kManagers)));
    EXPECT_EQ(root.capacity, 6u);
    EXPECT_STREQ(EntryAs<ManagerObj>(256).name.Data(), "Factory Modules");
    EXPECT_STREQ(EntryAs<ManagerObj>(262144).name.Data(), "System Log Ctrl Modules");
    EXPECT_EQ(EntryAs<ManagerObj>(262144).capacity, 1u);
    // Capped from 4294967295, while the controller manager above went from 4 to 1.
    EXPECT_EQ(EntryAs<ManagerObj>(327680).capacity, 255u);
    // The old controllers made way for one new one.
    EXPECT_EQ(*EntryAs<ManagerObj>(262144).setups, std::vector<uint32_t>{kSlcModule});
    EXPECT_EQ(Setups(kSlcModule), (std::vector<uint32_t>{kSlcModule + 1, 0, kSlcModule + 3, kSlcModule + 4}));
    EXPECT_EQ(Entry(262656), nullptr);
    // The factory registers: current names, device type and version.
    EXPECT_STREQ(EntryAs<RegisterObj>(4).name.Data(), "FAC1 DeviceType");
    EXPECT_STREQ(EntryAs<RegisterObj>(8).name.Data(), "FAC1 SerialNum");
    EXPECT_EQ(ValueText(4), "\"Record Pump\"");
    // Only the device type and the revision are rewritten. The other two registers get new names
    // but keep their values, as this one shows.
    EXPECT_EQ(ValueText(5), "\"old value\"");
    EXPECT_EQ(ValueText(7), "\"V:B\"");
    EXPECT_EQ(EntryAs<ModuleObj>(3).setupCount, 5u);
    EXPECT_STREQ(KyrSubsystemTree().Lock()->TreeRevision().Data(), "5.0");
    ExpectSavedAsHeld();
}

// Lies between the two neighbouring tests: capacities are still corrected, but names stay and no
// managers are added.
TEST_F(OwnTree, ATreeOfRevision20Beta2KeepsItsNamesAndCapsItsCapacities)
{
    WriteOldTree("2.0Beta2");
    Start();
    EXPECT_STREQ(EntryAs<ManagerObj>(256).name.Data(), "old factory");
    EXPECT_EQ(EntryAs<ManagerObj>(327680).capacity, 255u);
    EXPECT_EQ(EntryAs<ManagerObj>(262144).capacity, 1u);
    // Three managers were saved and none is added, so the root keeps its capacity of 3.
    EXPECT_EQ(EntryAs<ManagerObj>(2).capacity, 3u);
    EXPECT_EQ(EntryAs<ManagerObj>(2).setups->size(), 3u);
    EXPECT_STREQ(EntryAs<RegisterObj>(4).name.Data(), "old");
}

// From "2.0" on capacities stand as saved; the controller manager still gets its one
// module, which trees before "3.0" lack.
TEST_F(OwnTree, ATreeOfRevision20KeepsItsCapacitiesAndGetsOneController)
{
    const std::string old = WriteOldTree("2.0");
    Start();
    EXPECT_EQ(ReadText(folder / "SERVER.NODE.backup"), old);
    auto& root = EntryAs<ManagerObj>(2);
    EXPECT_EQ(*root.setups, (std::vector<uint32_t>{256, 262144, 327680}));
    EXPECT_EQ(root.capacity, 3u);
    // The same number that 2.0Beta2 has cut to 255 stays here, which marks the revision at which
    // the capping ends.
    EXPECT_EQ(EntryAs<ManagerObj>(327680).capacity, 4294967295u);
    EXPECT_STREQ(EntryAs<ManagerObj>(256).name.Data(), "old factory");
    EXPECT_STREQ(EntryAs<RegisterObj>(4).name.Data(), "old");
    // The value is brought up to date although the name above stays "old": the two follow
    // different rules.
    EXPECT_EQ(ValueText(4), "\"Record Pump\"");
    EXPECT_EQ(EntryAs<ManagerObj>(262144).capacity, 1u);
    EXPECT_EQ(*EntryAs<ManagerObj>(262144).setups, std::vector<uint32_t>{kSlcModule});
    EXPECT_EQ(Setups(kSlcModule), (std::vector<uint32_t>{kSlcModule + 1, 0, kSlcModule + 3, kSlcModule + 4}));
    EXPECT_EQ(Entry(262656), nullptr);
    EXPECT_STREQ(KyrSubsystemTree().Lock()->TreeRevision().Data(), "5.0");
    ExpectSavedAsHeld();
}

// Makes its old tree from a fresh one by putting back what differed at "3.0". Whatever else
// changes at the restart would therefore be a fault of the upgrade.
TEST_F(OwnTree, ATreeOfRevision30ChangesOnlyWhatFiveZeroNeeds)
{
    Start();
    EntryAs<RegisterObj>(4).valueText = std::make_unique<QOString>("\"Elsewhere\"");
    // Acquisition modules before "5.0" had an output.
    {
        // The braces give the list back before EntryAs() below locks the tree itself.
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        auto* output = new RegisterObj(kLamModule + 16, 47, kLamModule, QOString("out"), QOString("\"x\""));
        output->objectList = list.Get();
        list->Insert(output->handle, output);
    }
    // The output has to be known twice, as an entry of the tree and as a handle in the module's
    // list. The upgrade must remove both, which the last two checks look at.
    EntryAs<ModuleObj>(kLamModule).outputs->push_back(kLamModule + 16);
    KyrSubsystemTree().Lock()->SetTreeRevision("3.0");
    WriteTree(*KyrSubsystemTree().Lock().Get());
    const std::string old = ReadText(TreeFile());
    // The restart corrects the device type without counting it as a setup change, so this number
    // has to stay the same.
    const uint32_t factoryChanges = EntryAs<ModuleObj>(3).setupCount;
    Restart();
    EXPECT_EQ(ReadText(folder / "SERVER.NODE.backup"), old);
    EXPECT_EQ(ValueText(4), "\"Record Pump\"");
    EXPECT_EQ(EntryAs<ModuleObj>(3).setupCount, factoryChanges);
    EXPECT_EQ(EntryAs<ManagerObj>(2).capacity, 6u);
    // At this revision the controller already has its present shape and is kept.
    EXPECT_EQ(*EntryAs<ManagerObj>(262144).setups, std::vector<uint32_t>{kSlcModule});
    EXPECT_TRUE(Outputs(kLamModule).empty());
    EXPECT_EQ(Entry(kLamModule + 16), nullptr);
}

// A tree file that must stop the start-up, given either as a function that builds it or as raw
// text for what SaveObjectTree() could not write.
struct BadTreeCase
{
    const char* name;
    std::function<void(ObjList&)> make; // null: the text below is the file
    const char* text;
    const char* failure; // the start-up's text begins with it
};

// gtest finds this through the type's namespace and prints the name instead of the bytes of the
// struct, so it has to stay beside the type.
void PrintTo(const BadTreeCase& c, std::ostream* os)
{
    *os << c.name;
}

const BadTreeCase kBadTrees[] = {
    {"UnknownRevision", [](ObjList& list) { OldTree(list, "9.9", 255); }, nullptr, "Unknown config file revision: 9.9"},
    {"NoHandleTwo",
     [](ObjList& list) {
         // The present revision passes the revision check, so what fails is the shape of the tree.
         list.SetTreeRevision("5.0");
         Put(list, NewManager(256, 2, "m", 527, 1, {}));
     },
     nullptr, "Invalid tree"},
    {"HandleTwoNoManager",
     [](ObjList& list) {
         list.SetTreeRevision("5.0");
         // Handle 2 exists here, but as a module. The root must be there and also be a manager.
         Put(list, NewModule(2, 545, 0, {}, {}));
     },
     nullptr, "Invalid tree"},
    {"ManagedClass501",
     [](ObjList& list) {
         list.SetTreeRevision("5.0");
         Put(list, NewManager(2, 0, "Feature Manager", 2000, 1, {256}));
         // The root is in order, and 501 is none of the classes that the node's managers manage.
         // The start gets as far as making the manager.
         Put(list, NewManager(256, 2, "m", 501, 1, {}));
     },
     nullptr, "Cannot create manager"},
    {"SyntaxError", nullptr, "this is no tree\n", "\nVOZUZUV LEVEL 1 EXCEPTION"},
};

class OwnTreeBadFile : public OwnTree, public ::testing::WithParamInterface<BadTreeCase>
{
};

TEST_P(OwnTreeBadFile, FailsTheStartAndLeavesTheFile)
{
    const BadTreeCase& c = GetParam();
    // An empty std::function is false, so a case with raw text takes the other branch.
    if (c.make) {
        ObjList list;
        c.make(list);
        WriteTree(list);
    } else {
        // The unnamed stream closes at the end of the statement, so the file is complete when it
        // is read below.
        std::ofstream(TreeFile(), std::ios::binary) << c.text;
    }
    const std::string old = ReadText(TreeFile());
    try {
        Start();
        // Returns from the test and throws no QOXmsg, so the handler below cannot take it for the
        // expected failure.
        FAIL() << "started";
    } catch (const QOXmsg& error) {
        // Searching backwards from position 0 can only match at the start, so this asks whether
        // the text begins with c.failure. What follows may vary.
        EXPECT_EQ(std::string(error.Text().Data()).rfind(c.failure, 0), 0u) << error.Text().Data();
    }
    EXPECT_EQ(ReadText(TreeFile()), old);
    // A start that fails must not have begun a save, because that would replace the only copy of
    // the file.
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.backup"));
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.temp"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnTreeBadFile, ::testing::ValuesIn(kBadTrees),
                         [](const ::testing::TestParamInfo<BadTreeCase>& info) {
                             // The name becomes part of the test's name, so it may contain only
                             // letters and digits and must differ from the others in the table.
                             return std::string(info.param.name);
                         });

// What the start-up says of a damaged tree: the file, the reader's line and the backup.
TEST_F(OwnTree, ADamagedTreeIsNamedWithTheReadersLineAndWhereItsBackupIs)
{
    const std::string path = TreeFile().string();
    const struct
    {
        const char* text;
        const char* report;
    } cases[] = {
        {"REVISION = 1005\nsaved_as_KYR\n0x2\nclassid = KYR\n\nname = <1>a\n$\n", "Syntax error on line 6"},
        {"REVISION = 1005\nsaved_as_Register\n0x9\nclassid = Numeric_Register\nparent = 0\nname = <1>R\n"
         "value = \"a\\q\"\n$\n",
         "Value text not quotable"},
    };
    for (const auto& c : cases) {
        // Each round replaces the file, so after the loop it holds the second text. The check at
        // the end relies on that.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        try {
            LoadKyrTreeFile(QOString(path.c_str()));
            // Unlike FAIL(), this lets the loop go on to the next case.
            ADD_FAILURE() << "loaded " << c.text;
        } catch (const BadDataFile& failure) {
            EXPECT_EQ(std::string(failure.Report().View()), c.report);
        }
    }
    // The path and the report are the same in both calls. Only the presence of the backup file on
    // disk changes the text.
    EXPECT_EQ(std::string(CorruptTreeFileText(QOString(path.c_str()), "Syntax error on line 6").View()),
              "Corrupt config file " + path + ": Syntax error on line 6. There is no backup (" + path +
                  ".backup) to start from.");
    // From here on a backup exists. The start below still fails, because a backup is mentioned but
    // not loaded.
    std::ofstream(path + ".backup") << "REVISION = 1005\n$\n";
    EXPECT_EQ(std::string(CorruptTreeFileText(QOString(path.c_str()), "Syntax error on line 6").View()),
              "Corrupt config file " + path + ": Syntax error on line 6. The save before it is in " + path +
                  ".backup, which is not loaded in its place: to start from it, copy it over the tree file while "
                  "the server is stopped.");
    // The start-up leaves both as they were.
    EXPECT_THROW(Start(), BadDataFile);
    EXPECT_EQ(ReadText(TreeFile()), cases[1].text);
    EXPECT_EQ(ReadText(path + ".backup"), "REVISION = 1005\n$\n");
}

TEST_F(OwnTree, ATreeFileThatCannotBeReadFailsTheStart)
{
    // A folder under the tree file's name exists but cannot be read as a file. It must not pass
    // for a missing file, which would lead to a fresh tree.
    fs::create_directories(TreeFile());
    try {
        Start();
        FAIL() << "started";
    } catch (const QOXmsg& error) {
        const std::string text = error.Text().Data();
        // The system's own reason follows the colon and differs between platforms, so only the
        // part before it is compared.
        EXPECT_EQ(text.rfind("Unable to read \"" + TreeFile().string() + "\": ", 0), 0u) << text;
    }
    EXPECT_TRUE(fs::is_directory(TreeFile()));
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.backup"));
}

TEST_F(OwnTree, AFailingSaveIsTriedTenTimesHoldingNothingBetween)
{
    Start();
    // A folder where the temporary file goes cannot be opened as a file.
    fs::create_directories(folder / "SERVER.NODE.temp");
    // Stands in for real time, so nine pauses of 30 seconds each take no time. It has to exist
    // before the thread starts to sleep.
    testing::ManualClock clock;
    // Written by the saving thread and read only after join(), so it needs no lock.
    std::string failure;
    std::thread saver([&] {
        try {
            SaveKyrTree(10);
        } catch (const QOXmsg& error) {
            failure = error.Text().Data();
        }
    });
    // Ten tries have nine pauses between them, and none follows the last.
    for (int pause = 0; pause < 9; ++pause) {
        ASSERT_TRUE(testing::WaitUntilSleeping());
        // Neither the subsystem's lock nor the tree is held during the pause.
        {
            // If the saver kept the lock or the tree while it slept, this would block, for the
            // clock is moved only afterwards.
            const CriticalSectionDR::Acquire hold(KyrSubsystemLock());
            KyrSubsystemTree().Lock()->SetTreeRevision("5.0");
        }
        // Together with the 1 below this pins the pause at 30000 ms: after 29999 the saver must
        // still be asleep.
        clock.Advance(29999);
        ASSERT_TRUE(testing::WaitUntilSleeping());
        clock.Advance(1);
    }
    saver.join();
    // The message names the temporary file, which shows that a save writes there first and leaves
    // the tree file alone until that has worked.
    EXPECT_EQ(failure.rfind("Unable to write \"" + (folder / "SERVER.NODE.temp").string() + "\": ", 0), 0u) << failure;
}

// Counted on the subsystem's thread and read by the test's, hence atomic. It outlives a single
// test, so each user sets it to 0 first.
std::atomic<int> g_refreshes{0};

// Stands in for the diagnostics manager and counts the refreshes that reach it.
class CountingManager : public RH_KYRManager
{
public:
    using RH_KYRManager::RH_KYRManager;
    // The trees used here hold no diagnostics module, so a call would be a mistake and shows as an
    // exception.
    RH_KYRModule* CreateModuleObject(const KYRPtr<ModuleObj*>&) override { throw QOXmsg("none"); }
    void CreateRegisters() override {}
    void Refresh() override { ++g_refreshes; }
};

TEST_F(OwnTree, TheThreadRefreshesFirstThenOnAChangeAndGoesOnAfterAFailure)
{
    RegisterSuiteComponents();
    NOM::ResetForTests();
    testing::NetworkFixture fixture(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES);
    g_refreshes = 0;
    // Class 525 belongs to the fourth manager, 393216. The replacement must be in place before
    // Start(), which makes the managers.
    RH_FeatureManager::SetManagerMaker(
        525, [](const KYRPtr<ManagerObj*>& entry) -> RH_KYRManager* { return new CountingManager(entry); });
    std::atomic<int> updates{0};
    std::atomic<bool> pollingChanged{false};
    LAM::CoordinatorHooks hooks;
    hooks.updatePolling = [&](bool, bool, const RefPtr<NOMDeviceMap>&) {
        // The number of the cycle decides what happens: the first passes, the second throws, and
        // later ones return the flag. True asks for a refresh of the managers.
        if (++updates == 2) {
            throw QOXmsg("polling broke");
        }
        return pollingChanged.load();
    };
    LAM::SetCoordinatorHooks(hooks);
    SystemLogCapture log;
    Start();
    testing::ManualClock clock;
    StartKyrSubsystemThread();
    // The first refresh comes without any movement of the clock.
    ASSERT_TRUE(testing::WaitUntil([&] { return g_refreshes == 1; }));
    // The clock may move only once the thread is waiting. Moved earlier, the 5000 ms would be over
    // before the wait began, and the thread would then wait for time that never comes.
    ASSERT_TRUE(testing::WaitUntilBlocked(KyrShutdownEvent().Handle()));
    clock.Advance(5000);
    // The failing cycle is reported and the next one still runs.
    ASSERT_TRUE(testing::WaitUntil([&] { return updates == 2; }));
    ASSERT_TRUE(testing::WaitUntilBlocked(KyrShutdownEvent().Handle()));
    // Set while the thread waits, so the next cycle is sure to see it.
    pollingChanged = true;
    clock.Advance(5000);
    ASSERT_TRUE(testing::WaitUntil([&] { return g_refreshes == 2; }));
    // Three cycles but two refreshes: the cycle that failed caused none.
    EXPECT_EQ(updates, 3);
    bool reported = false;
    for (const SystemLogEntry& entry : log.Entries()) {
        // Compares only the beginning, because the line number that follows changes with the
        // source.
        if (entry.text.rfind("Caught: 'polling broke' file subsys line ", 0) == 0) {
            reported = entry.priority == 255 && entry.eventCode == 100 && entry.computer == "Unknown";
        }
    }
    EXPECT_TRUE(reported);
    // A save request is carried out by the thread.
    ASSERT_TRUE(testing::WaitUntilBlocked(KyrShutdownEvent().Handle()));
    // Once the file is gone, only a new save can bring it back.
    fs::remove(TreeFile());
    // The clock is not moved after this, so the event itself has to wake the thread; the save does
    // not wait for the next cycle.
    KyrSaveEvent().Set();
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(TreeFile()); }));
    // The hook refers to local variables of this test, so the thread has to end before the hooks
    // are withdrawn and those variables go.
    StopKyrSubsystem();
    LAM::SetCoordinatorHooks({});
    // Without this, later tests would get the counting manager for class 525.
    RH_FeatureManager::SetManagerMaker(525, nullptr);
    NOM::ResetForTests();
}

// The subsystem's thread is not started here, so it is the stop itself that carries out the save.
TEST_F(OwnTree, ASaveRequestedAtTheStopIsCarriedOut)
{
    Start();
    fs::remove(TreeFile());
    KyrSaveEvent().Set();
    StopKyrSubsystem();
    EXPECT_TRUE(fs::exists(TreeFile()));
}

// One shape of a saved log acquisition module and what the start makes of it. Both source texts
// are given without quotes, which the test adds; finalDataSource has them, as it is compared with
// the stored text.
struct LamCheckCase
{
    const char* name;
    const char* revision;
    int setups; // 0 to 3
    int inputs; // -1: no input list
    int outputs; // 0 or 1
    const char* dataSource;
    const char* logSource;
    const char* failure; // null: the check passes
    const char* finalDataSource; // the stored text after the check
    const char* logEntry; // the system-log entry written, or null
};

void PrintTo(const LamCheckCase& c, std::ostream* os)
{
    *os << c.name;
}

// Of this string only the data source is expected in the tree, joined with the timeout that the
// installation gives separately: "Data Source=db1; Connect Timeout=15".
const char* const kInstallationString = "Provider=SQLOLEDB; Data Source=db1; User Id=sa; Password=pw";

// Several rows come in pairs around a revision at which a rule changes. A missing log source is
// added before "1.4Beta1" and refused from then on; an output is required before "5.0" and refused
// at "5.0". Two rows with a name that is not the default get it marked with "-- " and reported in
// the system log.
const LamCheckCase kLamChecks[] = {
    {"NoSetups", "5.0", 0, 1, 0, "", "ALL", "LogAcquisitionModule setup register missing", nullptr, nullptr},
    {"ThreeSetups", "5.0", 3, 1, 0, "", "ALL", "LogAcquisitionModule has too many setup registers", nullptr, nullptr},
    {"OneSetupBeforeBeta1", "1.4Alpha4", 1, 1, 1, "Archive", "ALL", nullptr, "\"-- Archive\"",
     "Cannot insert new data into archive Archive"},
    {"OneSetupAtBeta1", "1.4Beta1", 1, 1, 1, "", "ALL", "LogAcquistionModule log source register missing", nullptr,
     nullptr},
    {"NoInputList", "5.0", 2, -1, 0, "", "ALL", "LogAcquisitionModule definition is invalid", nullptr, nullptr},
    {"NoInputs", "1.4Alpha1", 2, 0, 1, "", "ALL", "LogAcquisitionModule enable input missing", nullptr, nullptr},
    {"NoInputsNoRevision", "", 2, 0, 1, "", "ALL", nullptr, "\"\"", nullptr},
    {"DefaultName", "3.0", 2, 1, 1, "ARCHIVE_DEFAULT", "ALL", nullptr, "\"Data Source=db1; Connect Timeout=15\"",
     nullptr},
    {"InputLogsOnly", "3.0", 2, 1, 1, "Archive", "Input Logs", nullptr, "\"-- Archive\"",
     "Cannot automatically update data source Archive"},
    {"EmptyText", "3.0", 2, 1, 1, "", "ALL", nullptr, "\"\"", nullptr},
    {"OutputAtFiveZero", "5.0", 2, 1, 1, "", "ALL", "Invalid Configuration", nullptr, nullptr},
    {"NoOutputBeforeFiveZero", "3.0", 2, 1, 0, "", "ALL", "Invalid Configuration", nullptr, nullptr},
};

class OwnTreeLamCheck : public OwnTree, public ::testing::WithParamInterface<LamCheckCase>
{
};

TEST_P(OwnTreeLamCheck, ChecksAndUpgradesTheModule)
{
    const LamCheckCase& c = GetParam();
    // Has to exist before the start, which takes the installation's data source from it.
    testing::TestInstallation installation(testing::TestInstallation::Document(
        std::string("<dataSource connection=\"") + kInstallationString + "\" connectTimeout=\"15\"/>"));
    ResetDataSourceNamesForTesting();
    // The name that the "DefaultName" row stores. It is replaced by the installation's string,
    // whereas "Archive" is only marked.
    SetDefaultDataSourceName("ARCHIVE_DEFAULT");
    // Builds a sound module with two setups, one input and no output. The steps below take away or
    // add what the row asks for.
    Start();
    {
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        auto* module = dynamic_cast<ModuleObj*>(list->Find(kLamModule));
        module->state = false;
        // Both texts are set while both registers are still there. The rows with fewer setups
        // remove them only afterwards.
        dynamic_cast<RegisterObj*>(list->Find(kLamModule + 1))->valueText = std::make_unique<QOString>(
            ("\"" + std::string(c.dataSource) + "\"").c_str());
        dynamic_cast<RegisterObj*>(list->Find(kLamModule + 2))->valueText = std::make_unique<QOString>(
            ("\"" + std::string(c.logSource) + "\"").c_str());
        if (c.setups < 2) {
            list->Remove(kLamModule + 2);
        }
        if (c.setups < 1) {
            list->Remove(kLamModule + 1);
        }
        // Keeps the handle list in step with the registers removed above. Only two handles exist,
        // so the third setup is added below as an empty slot, which is enough to count as one too
        // many.
        module->setups->resize(std::min(c.setups, 2));
        if (c.setups == 3) {
            module->setups->push_back(0);
        }
        // Minus one takes the list itself away, while 0 leaves an empty one; the start reports the
        // two differently.
        if (c.inputs < 0) {
            module->inputs.reset();
        } else {
            module->inputs->resize(size_t(c.inputs));
        }
        if (c.outputs == 1) {
            auto* output = new RegisterObj(kLamModule + 16, 47, kLamModule, QOString("out"), QOString("\"x\""));
            output->objectList = list.Get();
            list->Insert(output->handle, output);
            module->outputs->push_back(kLamModule + 16);
        }
        list->SetTreeRevision(c.revision);
        // The list is still locked here, which works because WriteTree() uses the list it is given
        // and takes no lock.
        WriteTree(*list.Get());
    }
    // Begins after the first start, so that it holds only what the second one reports.
    SystemLogCapture log;
    ResetKyrSubsystemForTesting();
    try {
        Start();
        EXPECT_EQ(c.failure, nullptr) << "started";
    } catch (const QOXmsg& error) {
        ASSERT_NE(c.failure, nullptr) << error.Text().Data();
        EXPECT_STREQ(error.Text().Data(), c.failure);
        // A row that fails has no final texts to compare.
        return;
    }
    EXPECT_EQ(ValueText(kLamModule + 1), c.finalDataSource);
    // Whatever the row lacked, a module that passes ends in the present shape: two setups, at
    // least one input and no output.
    EXPECT_EQ(Setups(kLamModule).size(), 2u);
    EXPECT_FALSE(EntryAs<ModuleObj>(kLamModule).inputs->empty());
    EXPECT_TRUE(Outputs(kLamModule).empty());
    std::string written;
    for (const SystemLogEntry& entry : log.Entries()) {
        if (entry.eventCode == 500) {
            EXPECT_EQ(entry.priority, 63);
            written = entry.text;
        }
    }
    // A row without a log entry expects that nothing was written under event code 500.
    EXPECT_EQ(written, c.logEntry != nullptr ? c.logEntry : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnTreeLamCheck, ::testing::ValuesIn(kLamChecks),
                         [](const ::testing::TestParamInfo<LamCheckCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(OwnTree, TheForceSwitchGivesEveryModuleTheInstallationsString)
{
    testing::TestInstallation installation(testing::TestInstallation::Document(
        std::string("<dataSource connection=\"") + kInstallationString + "\" connectTimeout=\"15\"/>"));
    Start();
    EntryAs<ModuleObj>(kLamModule).state = false;
    // A text that differs from the installation's and would otherwise be kept, so the change below
    // can come only from the switch.
    EntryAs<RegisterObj>(kLamModule + 1).valueText = std::make_unique<QOString>("\"Data Source=other\"");
    WriteTree(*KyrSubsystemTree().Lock().Get());
    const uint32_t before = EntryAs<ModuleObj>(kLamModule).setupCount;
    ResetKyrSubsystemForTesting();
    // The switch applies to the whole process, so it is on just for this start and off again
    // before the checks.
    SetForceDefaultDataSource(true);
    Start();
    SetForceDefaultDataSource(false);
    EXPECT_EQ(ValueText(kLamModule + 1), "\"Data Source=db1; Connect Timeout=15\"");
    // Unlike the corrected device type of the factory module, this replacement counts as a setup
    // change.
    EXPECT_EQ(EntryAs<ModuleObj>(kLamModule).setupCount, before + 1);
}

TEST_F(OwnTree, AnInstallationStringTheTreeCannotHoldMakesNoModule)
{
    testing::TestInstallation installation(testing::TestInstallation::Document(""));
    // The start itself makes the first acquisition module, so the unusable string is put in place
    // only afterwards. The failure then belongs to the call below.
    Start();
    // Once the XML is read, the string holds a single quote character that is never closed.
    installation.Rewrite(testing::TestInstallation::Document(
        "<dataSource connection=\"Data Source=&quot;db1\" connectTimeout=\"15\"/>"));
    const size_t entries = KyrSubsystemTree().Lock()->Entries();
    const PICType& result = Invoke(327680, 1500, Void());
    EXPECT_EQ(FailureCode(result), 3u);
    EXPECT_NE(FailureMessage(result).find("Data-source text cannot be stored in the tree"), std::string::npos)
        << FailureMessage(result);
    // A module given up half-way could remain in three places: the tree, its manager's setup list
    // and the live objects. The second module would have been 0x50200.
    EXPECT_EQ(KyrSubsystemTree().Lock()->Entries(), entries);
    EXPECT_EQ(*EntryAs<ManagerObj>(327680).setups, std::vector<uint32_t>{kLamModule});
    EXPECT_FALSE(FindHypKyrByHandle(kLamModule + 256));
}

struct NodeNameCase
{
    const char* name;
    const char* node;
};

void PrintTo(const NodeNameCase& c, std::ostream* os)
{
    *os << c.name;
}

// The node's name becomes the name of the tree file. These would leave the folder, name the folder
// itself or put a control character into the file name.
const NodeNameCase kBadNames[] = {
    {"Empty", ""},         {"Dot", "."},         {"DotDot", ".."}, {"Slash", "a/b"},
    {"Backslash", "a\\b"}, {"LineFeed", "a\nb"}, {"Tab", "a\tb"},
};

class OwnTreeNodeName : public OwnTree, public ::testing::WithParamInterface<NodeNameCase>
{
};

TEST_P(OwnTreeNodeName, FailsBeforeAnyPathIsMade)
{
    try {
        InitializeKyrSubsystem(QOString(GetParam().node), QOString(folder.c_str()), QOString("tree"), "");
        FAIL() << "started";
    } catch (const QOXmsg& error) {
        EXPECT_STREQ(error.Text().Data(), "Invalid node name for the object tree file");
    }
    // SetUp() made the folder empty, so this shows that the name is checked before any file or
    // folder is created.
    EXPECT_TRUE(fs::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnTreeNodeName, ::testing::ValuesIn(kBadNames),
                         [](const ::testing::TestParamInfo<NodeNameCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace
{

// A change of the directory's tables, and which of the maps the thread compares the
// directory then replaces.
struct MapCase
{
    const char* name;
    const char* sql; // empty: no change
    // True means that the directory hands out another map object after its refresh than before;
    // equal pointers mean no change.
    bool sites;
    bool devices;
    bool softwareNodes;
};

// One row for each kind of map, and one without a change to show that a cycle by itself refreshes
// nothing.
const MapCase kMapCases[] = {
    {"Nothing", "", false, false, false},
    {"Device", "UPDATE Device SET Address = '4' WHERE ID = 20;", false, true, false},
    // The directory reloads the devices of a changed site with it.
    {"Site", "UPDATE Port SET Baudrate = '4800' WHERE ID = 1;", true, true, false},
    {"SoftwareNode", "UPDATE SoftwareNode SET Name = 'HYP.B2' WHERE ID = 13;", false, false, true},
};

void PrintTo(const MapCase& c, std::ostream* os)
{
    *os << c.name;
}

class OwnTreeMaps : public OwnTree, public ::testing::WithParamInterface<MapCase>
{
};

TEST_P(OwnTreeMaps, AReplacedMapRefreshesTheManagersOnTheNextCycle)
{
    const MapCase& c = GetParam();
    RegisterSuiteComponents();
    NOM::ResetForTests();
    testing::NetworkFixture fixture(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES);
    g_refreshes = 0;
    RH_FeatureManager::SetManagerMaker(
        525, [](const KYRPtr<ManagerObj*>& entry) -> RH_KYRManager* { return new CountingManager(entry); });
    std::atomic<int> updates{0};
    std::atomic<bool> deviceChanged{false};
    LAM::CoordinatorHooks hooks;
    hooks.updatePolling = [&](bool devices, bool, const RefPtr<NOMDeviceMap>&) {
        // Stored before the counter goes up, so a test that has seen updates reach 2 reads the
        // flag of that cycle and not of the one before.
        deviceChanged = devices;
        ++updates;
        // Polling does not ask for a refresh in this test, so a second one can only come from a
        // replaced map.
        return false;
    };
    LAM::SetCoordinatorHooks(hooks);
    Start();
    // The directory reads its database through the installation's own component.
    ComPlatform::RevokeClass(cookie);
    // Keeps TearDown() from revoking the same registration a second time.
    cookie = 0;
    testing::ManualClock clock;
    StartKyrSubsystemThread();
    ASSERT_TRUE(testing::WaitUntil([&] { return g_refreshes == 1 && updates == 1; }));
    ASSERT_TRUE(testing::WaitUntilBlocked(KyrShutdownEvent().Handle()));
    NOM* nom = NOM::Instance();
    // Holding the old maps keeps them alive. A new map can then not get the address of an old one,
    // and comparing pointers is enough to see a replacement.
    const RefPtr<NOMSiteMap> sites = nom->GetSiteMap();
    const RefPtr<NOMDeviceMap> devices = nom->GetDeviceMap();
    const RefPtr<NOMSoftwareNodeMap> softwareNodes = nom->GetSoftwareNodeMap();
    if (*c.sql != '\0') {
        fixture.Execute(c.sql);
    }
    // Done while the thread waits, so the thread meets the new maps only in its next cycle.
    ASSERT_EQ(nom->Refresh(true), 0);
    // The case changes the maps it says, and only those.
    ASSERT_EQ(nom->GetSiteMap().Get() != sites.Get(), c.sites);
    ASSERT_EQ(nom->GetDeviceMap().Get() != devices.Get(), c.devices);
    ASSERT_EQ(nom->GetSoftwareNodeMap().Get() != softwareNodes.Get(), c.softwareNodes);
    clock.Advance(5000);
    ASSERT_TRUE(testing::WaitUntil([&] { return updates == 2; }));
    // The counter goes up in the middle of a cycle, and a refresh may still follow. Only when the
    // thread waits again is the number of refreshes final.
    ASSERT_TRUE(testing::WaitUntilBlocked(KyrShutdownEvent().Handle()));
    // The first cycle gives 1 and any change adds one. The "Site" row replaces two maps and still
    // gives 2, not 3.
    EXPECT_EQ(g_refreshes, c.sites || c.devices || c.softwareNodes ? 2 : 1);
    EXPECT_EQ(deviceChanged.load(), c.devices);
    // Has to come before the hooks are withdrawn, since the thread calls one that refers to local
    // variables of this test.
    StopKyrSubsystem();
    LAM::SetCoordinatorHooks({});
    RH_FeatureManager::SetManagerMaker(525, nullptr);
    NOM::ResetForTests();
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnTreeMaps, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

} // namespace
