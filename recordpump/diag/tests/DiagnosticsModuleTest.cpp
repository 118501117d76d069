// The diagnostics module in the own tree: made by its manager, restored from the saved
// tree, and upgraded from old trees.
#include <suite.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "FailureValues.h"
#include "VersionStub.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "network/NOM.h"
#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/diag/DiagnosticsModule.h"
#include "recordpump/diag/LogMonitor.h"
#include "recordpump/node/FeatureManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "tools/utils/TimeConversion.h"

namespace
{
namespace fs = std::filesystem;

// The manager is 0x60000 and its first module 0x60100. The outputs follow in steps of 16, so the
// three are 0x60110, 0x60120 and 0x60130.
constexpr uint32_t kManager = 393216;
constexpr uint32_t kModule = kManager + 256;

// Gives each test a tree folder, a fixed version class and freshly installed hooks, and takes them
// away afterwards. A test either starts with an empty folder and creates its module through the
// manager, or writes an old tree first and lets Start restore it.
class DiagnosticsModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() /
                 ("diagmodule-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        // The name of a parameterised test contains a slash, so the path can be two levels deep
        // and a plain create_directory would fail.
        fs::create_directories(folder);
        cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                            ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
        ResetKyrSubsystemForTesting();
        // The hooks have to be in place before Start, because the managers are made while the
        // subsystem starts.
        InstallDiagnosticsHooks();
    }
    void TearDown() override
    {
        // The subsystem goes first, while the makers and the version class it was started with are
        // still registered. Clearing them afterwards keeps this test's hooks out of the next one.
        ResetKyrSubsystemForTesting();
        RH_DiagMod::DBRegister::CloseAll();
        RH_FeatureManager::SetManagerMaker(RH_DiagnosticsModule::kClass, nullptr);
        RH_FeatureManager::SetManagerMaker(RH_DiagMod::LogMonitorModule::kClass, nullptr);
        RH_DiagMod::SetCursorMaker(nullptr);
        ComPlatform::RevokeClass(cookie);
        fs::remove_all(folder);
    }

    // The node name is also the name of the tree file in the folder, which is why the old trees
    // are saved as SERVER.NODE.
    void Start() { InitializeKyrSubsystem("SERVER.NODE", QOString(folder.c_str()), "", ""); }
    void Restart()
    {
        ResetKyrSubsystemForTesting();
        Start();
    }
    KYRObj* Entry(uint32_t handle) { return KyrSubsystemTree().Lock()->Find(handle); }
    ModuleObj& Module() { return dynamic_cast<ModuleObj&>(*Entry(kModule)); }
    std::vector<uint32_t> Outputs() { return *Module().outputs; }
    std::string Name(uint32_t handle) { return Entry(handle)->name.Data(); }
    // A tree as an older server saved it: the managers it had, and a diagnostics module
    // whose outputs and setups the test chooses.
    void SaveOld(const char* revision, const std::vector<uint32_t>& outputs, const std::vector<uint32_t>& setups)
    {
        ObjList list;
        PutOldManagers(list, revision, kManager);
        Put(list, NewManager(kManager, 2, "old diagnostics", 525, 1, {kModule}));
        // NewModule takes the setups before the outputs, the reverse of this function's own
        // parameters. Both are vectors of handles, so a swap would compile without a word.
        Put(list, NewModule(kModule, 525, kManager, setups, outputs));
        for (uint32_t handle : outputs) {
            // The first output is of class 45 and the others of class 25, the same classes that a
            // newly created module gives its outputs.
            Put(list, new RegisterObj(handle, handle == kModule + 16 ? 45 : 25, kModule, QOString("old output")));
        }
        std::ofstream out(folder / "SERVER.NODE", std::ios::binary);
        SaveObjectTree(list, out);
    }
    // Builds a manager entry as a saved tree has it. The entry itself is of class 2000 whatever it
    // manages; managedClass tells the managers apart, and the setups list holds the handles of the
    // modules below it.
    static ManagerObj* NewManager(uint32_t handle, uint32_t parent, const char* name, uint32_t managedClass,
                                  uint32_t capacity, std::vector<uint32_t> setups)
    {
        auto* entry = new ManagerObj(handle, 2000, parent, QOString(name));
        entry->state = true;
        entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        entry->outputs = std::make_unique<std::vector<uint32_t>>();
        entry->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
        entry->managedClass = managedClass;
        entry->capacity = capacity;
        entry->collectiveState = 1;
        return entry;
    }
    static ModuleObj* NewModule(uint32_t handle, uint32_t classId, uint32_t parent, std::vector<uint32_t> setups,
                                std::vector<uint32_t> outputs)
    {
        auto* entry = new ModuleObj(handle, classId, parent, QOString("old module"));
        entry->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        entry->outputs = std::make_unique<std::vector<uint32_t>>(std::move(outputs));
        entry->setups = std::make_unique<std::vector<uint32_t>>(std::move(setups));
        return entry;
    }
    // The feature manager with the managers an old tree had and one more, the one tested.
    static void PutOldManagers(ObjList& list, const char* revision, uint32_t tested)
    {
        // The revision is what the restore goes by when it decides whether to upgrade or refuse
        // the modules, so each old tree sets it.
        list.SetTreeRevision(revision);
        // The root manager has parent 0 and room for 4, which its three usual managers and the
        // tested one fill exactly.
        Put(list, NewManager(2, 0, "Feature Manager", 2000, 4, {256, 262144, 327680, tested}));
        Put(list, NewManager(256, 2, "old factory", 527, 1, {3}));
        // The 0 among the setups is a slot without a register, so the loop below makes entries for
        // 4, 5, 7 and 8 only.
        Put(list, NewModule(3, 527, 256, {4, 5, 0, 7, 8}, {0}));
        for (const uint32_t handle : {4u, 5u, 7u, 8u}) {
            Put(list, new RegisterObj(handle, 47, 3, QOString("old"), QOString("\"old value\"")));
        }
        Put(list, NewManager(262144, 2, "old log ctrl", 535, 1, {}));
        Put(list, NewManager(327680, 2, "old acquisition", 538, 255, {}));
    }
    static void Put(ObjList& list, KYRObj* entry)
    {
        // The entry needs its way back to the list as well as its place in the list under its own
        // handle.
        entry->objectList = &list;
        list.Insert(entry->handle, entry);
    }
    void CreateModule()
    {
        // Method 1500 of a manager creates a module. Argument and result live in the fixture's
        // blob, so the result can still be examined after the call.
        const PICType& created = HYP_KYR::InvokeOnObject(kManager, 1500, *new (&blob) VoidType(&blob));
        // A fatal assertion leaves only this helper, and the calling test goes on with its next
        // line.
        ASSERT_EQ(FailureCode(created), 0u) << FailureMessage(created);
    }
    // Looks at the live objects instead of the tree entries. Class 25 in the tree is shared by
    // several kinds of output, so only the casts show that the module bound its own types to the
    // handles.
    bool BoundRegisters()
    {
        return dynamic_cast<RH_DiagMod::DBRegister*>(FindHypKyrByHandle(kModule + 16).Get()) &&
               dynamic_cast<RH_DiagMod::SQLCacheEfficiency*>(FindHypKyrByHandle(kModule + 32).Get()) &&
               dynamic_cast<RH_DiagMod::SQLCacheCapacity*>(FindHypKyrByHandle(kModule + 48).Get());
    }
    uint32_t ManagerLevel(uint32_t method)
    {
        return dynamic_cast<RH_KYRManager&>(*FindHypKyrByHandle(kManager).Get()).MethodSecurityLevel(method);
    }

    fs::path folder;
    DWORD cookie = 0;
    RegisteredMemoryBlob blob;
};

TEST_F(DiagnosticsModuleTest, CreatedWithItsThreeOutputsAndRestored)
{
    Start();
    EXPECT_EQ(ManagerLevel(1500), 48u);
    CreateModule();
    // The order matters as well as the handles: the schema register comes first, then the two
    // cache outputs.
    EXPECT_EQ(Outputs(), (std::vector<uint32_t>{kModule + 16, kModule + 32, kModule + 48}));
    EXPECT_EQ(Name(kModule + 16), "DIA1 Diagnostic Schema");
    EXPECT_EQ(Name(kModule + 32), "DIA1 Insert Efficiency");
    EXPECT_EQ(Name(kModule + 48), "DIA1 Insert Cache Size");
    EXPECT_EQ(Entry(kModule + 16)->classId, 45u);
    EXPECT_EQ(Entry(kModule + 32)->classId, 25u);
    EXPECT_TRUE(BoundRegisters());
    // With a module made, a further one still needs the level of the first.
    EXPECT_EQ(ManagerLevel(1500), 48u);
    EXPECT_EQ(ManagerLevel(1001), 32u);
    EXPECT_EQ(ManagerLevel(20), 16u);
    // Remembered to show that a restore of an up-to-date module changes nothing: an upgrade would
    // raise the count, as the old trees show.
    const uint32_t setupCount = Module().setupCount;

    // Restart only resets and starts again, so the orderly stop has to come before it.
    StopKyrSubsystem();
    Restart();
    EXPECT_EQ(Outputs(), (std::vector<uint32_t>{kModule + 16, kModule + 32, kModule + 48}));
    EXPECT_EQ(Module().setupCount, setupCount);
    EXPECT_TRUE(BoundRegisters());
    // The restored query register answers.
    auto* list = new (&blob) PICTypeList(&blob);
    // The statement is the second argument of method 593; the first is passed as void.
    list->Append(new (&blob) VoidType(&blob));
    list->Append(MakeStringValue(&blob, "select * from nodeperf"));
    EXPECT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kModule + 16, 593, *list)), 0u);
}

// One saved tree and what starting from it must lead to: a module with three outputs, or a start
// that fails with a given text.
struct OldTreeCase
{
    const char* name;
    const char* revision;
    // The outputs the saved module keeps: 1 or 4.
    int outputs;
    bool setup;
    // Empty: restored, and gaining its two cache outputs when it had one.
    std::string failure;
};

// GoogleTest finds this by the argument's type and prints the case name in its messages instead of
// the bytes of the struct.
void PrintTo(const OldTreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class OldTrees : public DiagnosticsModuleTest, public ::testing::WithParamInterface<OldTreeCase>
{
};

TEST_P(OldTrees, RestoreByRevision)
{
    const OldTreeCase& c = GetParam();
    std::vector<uint32_t> outputs{kModule + 16};
    // Four outputs are one more than the module has, which makes the list too long.
    if (c.outputs != 1) {
        outputs = {kModule + 16, kModule + 32, kModule + 48, kModule + 64};
    }
    // The setup handle gets no entry of its own in the tree. Its presence in the module's list is
    // enough for the restore to refuse it.
    SaveOld(c.revision, outputs, c.setup ? std::vector<uint32_t>{kModule + 32} : std::vector<uint32_t>{});
    if (!c.failure.empty()) {
        // Caught by hand because the text has to be compared too. Only a part of it is looked for,
        // so words around it may change.
        try {
            Start();
            ADD_FAILURE() << "started";
        } catch (const QOXmsg& failure) {
            EXPECT_NE(std::string(failure.Text().Data()).find(c.failure), std::string::npos) << failure.Text().Data();
        }
        return;
    }
    // Catching the exception here puts its own text into the test output.
    try {
        Start();
    } catch (const QOXmsg& failure) {
        FAIL() << failure.Text().Data();
    }
    // An upgraded module must end with the same handles, names and bound types as one newly
    // created.
    EXPECT_EQ(Outputs(), (std::vector<uint32_t>{kModule + 16, kModule + 32, kModule + 48}));
    EXPECT_EQ(Name(kModule + 32), "DIA1 Insert Efficiency");
    EXPECT_EQ(Name(kModule + 48), "DIA1 Insert Cache Size");
    // The saved module sets no count, and a restore without changes leaves it at 0. Gaining two
    // outputs brings it to 2.
    EXPECT_EQ(Module().setupCount, 2u);
    EXPECT_TRUE(BoundRegisters());
}

// A single output is upgraded up to 1.4Beta1 and refused for 2.0Beta1; these cases do not pin down
// where between the two the limit lies. The four outputs come with the later revision, for which a
// single output is already refused.
const OldTreeCase kOldTrees[] = {
    {"OneOutputOf14Alpha4Gains", "1.4Alpha4", 1, false, ""},
    {"OneOutputOf14Beta1Gains", "1.4Beta1", 1, false, ""},
    {"OneOutputWithoutRevisionGains", "", 1, false, ""},
    {"OneOutputLaterIsMissing", "2.0Beta1", 1, false, "Diagnostic Module outputs missing"},
    {"FourOutputs", "2.0Beta1", 4, false, "Diagnostic Module has too many outputs"},
    {"ASetupRegister", "1.4Alpha4", 1, true, "Diagnostic Module should not have setup registers"},
};

// The names may hold only letters, digits and underscores and must differ from each other. They
// also become part of the folder name of the test.
INSTANTIATE_TEST_SUITE_P(DiagnosticsModule, OldTrees, ::testing::ValuesIn(kOldTrees),
                         [](const ::testing::TestParamInfo<OldTreeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DiagnosticsModuleTest, DiagModGroupHasTheWatchLoadSwitch)
{
    // No subsystem is started here: the group and its switch work without a tree, and the switch
    // is off at first.
    EXPECT_FALSE(IsWatchLoadOn());
    QODiagnosticExt& group = DiagModDiagnostics();
    // Each call must hand out the same group, otherwise the switch set through one reference would
    // not be seen through another.
    EXPECT_EQ(&group, &DiagModDiagnostics());
    DiagCommand on;
    on.code = DiagCommand::Set;
    on.optionName = "watch_load";
    on.argument = "on";
    group.Execute(on);
    EXPECT_TRUE(IsWatchLoadOn()) << on.result.Data();
    on.argument = "off";
    group.Execute(on);
    EXPECT_FALSE(IsWatchLoadOn());
}
// The monitor's handle is 458752 + 256, or 0x70100, the number that the watch_load line prints.
constexpr uint32_t kMonitorManager = 458752;
constexpr uint32_t kMonitor = kMonitorManager + 256;

// One reading given to the window and the state expected after it. The elapsed time is the
// distance from the reading before, for example 90 - 20 = 70.
struct WindowStep
{
    double now;
    double elapsed;
    uint32_t outstanding;
    // Old and recent minimum after the step, and whether they say falling behind.
    uint32_t oldMinimum;
    uint32_t recentMinimum;
    bool rising;
};

TEST(OutstandingWindow, TheWindowsTurnAsCountsRiseAndFall)
{
    RH_DiagMod::OutstandingWindow window;
    // Starting at 100 makes the first count of 90 a new low for both minima.
    window.oldMinimum = window.recentMinimum = 100;
    // The steps build on each other, so one cannot be moved or dropped alone. A turn hands the
    // recent minimum to the old one and starts the recent one at the count. At 90 this gives 90
    // and 120. The window then starts at 90, so 151 is 61 s into it and turns again: the 110 seen
    // at 100 becomes the old minimum and equals the new count, hence not rising.
    const WindowStep steps[] = {
        {10, 10, 90, 90, 90, false}, // both minima lowered, the window starts again
        {20, 10, 95, 90, 90, false}, // nothing changes
        {90, 70, 120, 90, 120, true}, // 80 s into the window: it turns
        {100, 10, 110, 90, 110, true}, // a shrinking count lowers the recent minimum
        {151, 51, 110, 110, 110, false}, // the next turn
        {212, 61, 130, 110, 130, true},
    };
    for (const WindowStep& step : steps) {
        window.Note(step.now, step.elapsed, step.outstanding);
        EXPECT_EQ(window.oldMinimum, step.oldMinimum) << step.now;
        EXPECT_EQ(window.recentMinimum, step.recentMinimum) << step.now;
        EXPECT_EQ(window.Rising(), step.rising) << step.now;
    }
}

TEST(OutstandingWindow, FirstReadsAfterConfiguring)
{
    // Both minima 0: a read more than 60 s on says falling behind while records wait.
    RH_DiagMod::OutstandingWindow fresh;
    // 100 s is past the 60 s of a window but short of an hour, so the window turns: old keeps the
    // 0, recent takes the 5, and 5 over 0 counts as rising.
    fresh.Note(100, 100, 5);
    EXPECT_EQ(fresh.oldMinimum, 0u);
    EXPECT_EQ(fresh.recentMinimum, 5u);
    EXPECT_TRUE(fresh.Rising());
    // An hour without reads starts both minima at the count.
    RH_DiagMod::OutstandingWindow stale;
    // 5000 s is more than the 3600 s of an hour. With both minima at 7 there is nothing to compare
    // yet, so the answer is no.
    stale.Note(5000, 5000, 7);
    EXPECT_EQ(stale.oldMinimum, 7u);
    EXPECT_EQ(stale.recentMinimum, 7u);
    EXPECT_FALSE(stale.Rising());
}

TEST_F(DiagnosticsModuleTest, LogMonitorCreatedConfiguredAndRead)
{
    Start();
    const PICType& created = HYP_KYR::InvokeOnObject(kMonitorManager, 1500, *new (&blob) VoidType(&blob));
    ASSERT_EQ(FailureCode(created), 0u) << FailureMessage(created);
    auto& module = dynamic_cast<ModuleObj&>(*Entry(kMonitor));
    // The three setups sit at offsets 1 to 3 and the sixteen outputs at 16 to 31.
    EXPECT_EQ(*module.setups, (std::vector<uint32_t>{kMonitor + 1, kMonitor + 2, kMonitor + 3}));
    ASSERT_EQ(module.outputs->size(), 16u);
    EXPECT_EQ(Name(kMonitor + 1), "LM1 Log Source");
    EXPECT_EQ(Name(kMonitor + 3), "LM1 Data Sources");
    EXPECT_EQ(Name(kMonitor + 16), "LM1 Caught Up");
    EXPECT_EQ(Name(kMonitor + 17), "LM1 Falling Behind");
    EXPECT_EQ(Name(kMonitor + 27), "LM1 Managed Logs");
    EXPECT_EQ(Name(kMonitor + 31), "LM1 Stat Comp Time");
    // The tree keeps the text with its quotation marks, while SetupText gives it back without
    // them. Index 0 is the register at offset 1.
    EXPECT_STREQ(dynamic_cast<RegisterObj&>(*Entry(kMonitor + 1)).valueText->Data(), "\"ALL\"");
    auto* monitor = dynamic_cast<RH_DiagMod::LogMonitorModule*>(FindHypKyrByHandle(kMonitor).Get());
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->SetupText(0).View(), "ALL");

    // Method 21 reads an output's value and method 20 its time stamp. Both must fail until the
    // monitor is configured, here with code 5.
    const PICType& early = HYP_KYR::InvokeOnObject(kMonitor + 18, 21, *new (&blob) VoidType(&blob));
    EXPECT_EQ(FailureCode(early), 5u);
    EXPECT_EQ(FailureMessage(early), "The Log Monitor Module is not configured");
    EXPECT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kMonitor + 18, 20, *new (&blob) VoidType(&blob))), 5u);

    // Takes the setups as they stand, all of them still at their defaults.
    monitor->Reconfigure();
    // The seconds clock starts at the process's first reading: the first update waits
    // for the shortest interval.
    testing::ManualClock clock;
    TickSeconds();
    TickSeconds();
    clock.Advance(3000);
    const PICType& total = HYP_KYR::InvokeOnObject(kMonitor + 18, 21, *new (&blob) VoidType(&blob));
    // A failed read returns a failure object instead of a number, so the type is checked before
    // the value is used.
    ASSERT_NE(dynamic_cast<const UnsignedType*>(&total), nullptr) << FailureMessage(total);
    EXPECT_EQ(dynamic_cast<const UnsignedType&>(total).Raw(), 0u);
    const PICType& mean = HYP_KYR::InvokeOnObject(kMonitor + 24, 21, *new (&blob) VoidType(&blob));
    EXPECT_EQ(FailureCode(mean), 5u);
    // Without logs there is nothing to average. The code is the same 5 as for an unconfigured
    // monitor, but the text is empty, so only the text tells the two apart.
    EXPECT_EQ(FailureMessage(mean), "");
    const PICType& caughtUp = HYP_KYR::InvokeOnObject(kMonitor + 16, 21, *new (&blob) VoidType(&blob));
    ASSERT_NE(dynamic_cast<const BooleanType*>(&caughtUp), nullptr) << FailureMessage(caughtUp);
    // With no logs at all the monitor counts as caught up and not as falling behind.
    EXPECT_EQ(dynamic_cast<const BooleanType&>(caughtUp).Raw(), 1u);
    const PICType& behind = HYP_KYR::InvokeOnObject(kMonitor + 17, 21, *new (&blob) VoidType(&blob));
    ASSERT_NE(dynamic_cast<const BooleanType*>(&behind), nullptr) << FailureMessage(behind);
    EXPECT_EQ(dynamic_cast<const BooleanType&>(behind).Raw(), 0u);
    const PICType& stamp = HYP_KYR::InvokeOnObject(kMonitor + 16, 20, *new (&blob) VoidType(&blob));
    ASSERT_NE(dynamic_cast<const Float64Type*>(&stamp), nullptr) << FailureCode(stamp) << " " << FailureMessage(stamp);
    // The manual clock's wall time: 2024-01-01 and three seconds.
    EXPECT_DOUBLE_EQ(dynamic_cast<const Float64Type&>(stamp).Raw(), 1704067203.0);
    // A name that is no site leaves the statistics as they were.
    EXPECT_THROW(monitor->Configure("NOT-A-SITE", "ALL", "ALL"), QOXmsg);
    // Still a good read, so the refused Configure has not left the monitor unconfigured.
    EXPECT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kMonitor + 18, 21, *new (&blob) VoidType(&blob))), 0u);
}

// A monitor made through its manager, configured, and the seconds clock moved on so
// that the first read rebuilds the statistics.
class LogMonitorTest : public DiagnosticsModuleTest
{
protected:
    void TearDown() override
    {
        // The builder is static and outlives the monitor, so a fake one left in place would reach
        // the next test.
        RH_DiagMod::LogMonitorModule::SetStatisticsBuilder(nullptr);
        DiagnosticsModuleTest::TearDown();
    }
    RH_DiagMod::LogMonitorModule* MakeMonitor()
    {
        const PICType& created = HYP_KYR::InvokeOnObject(kMonitorManager, 1500, *new (&blob) VoidType(&blob));
        // ASSERT cannot be used in a function that returns a value. The callers therefore check
        // the pointer themselves before they go on.
        EXPECT_EQ(FailureCode(created), 0u) << FailureMessage(created);
        return dynamic_cast<RH_DiagMod::LogMonitorModule*>(FindHypKyrByHandle(kMonitor).Get());
    }
    // The next output read is due.
    void NextRead()
    {
        // The tick first gives the seconds clock a reading to count from, so that the 31 s after
        // it are seen as elapsed.
        TickSeconds();
        clock.Advance(31000);
    }
    // Returns the failure code of the read and not the total, so 0 means that the read worked. Its
    // use is the side effect: a read that is due rebuilds the statistics.
    uint32_t ReadTotal()
    {
        return FailureCode(HYP_KYR::InvokeOnObject(kMonitor + 18, 21, *new (&blob) VoidType(&blob)));
    }

    testing::ManualClock clock;
};

TEST_F(LogMonitorTest, TheInputTakesTheLogInputsClassesAndName)
{
    Start();
    RH_DiagMod::LogMonitorModule* monitor = MakeMonitor();
    ASSERT_NE(monitor, nullptr);
    const auto classes = monitor->InputClasses();
    ASSERT_NE(classes, nullptr);
    // The monitor has a single input, so there is one list of classes and one name.
    ASSERT_EQ(classes->Entries(), 1u);
    EXPECT_EQ((*classes)[0], (std::vector<uint32_t>{0, 4294967295u, 2, 30}));
    const auto names = monitor->InputNames();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(*names, std::vector<QOString>{QOString("Log")});
}

TEST_F(LogMonitorTest, WatchLoadWritesOneLinePerRebuild)
{
    Start();
    RH_DiagMod::LogMonitorModule* monitor = MakeMonitor();
    ASSERT_NE(monitor, nullptr);
    std::ostringstream out;
    QODiagnosticExt& group = DiagModDiagnostics();
    group.SetLocal(&out);
    group.FindOption("watch_load")->Set("on", group);
    // A builder that adds nothing keeps all counts at 0, which makes the expected line
    // predictable.
    RH_DiagMod::LogMonitorModule::SetStatisticsBuilder([](DiagnosticStatistics::Statistics&) {});
    monitor->Reconfigure();
    NextRead();
    // Taken after the clock was moved and before the read. The clock stands still in between, so
    // the rebuild must report this same second.
    const double now = TickSeconds();
    EXPECT_EQ(ReadTotal(), 0u);
    // The clock has not moved, so this read uses the statistics at hand and must not add a second
    // line.
    EXPECT_EQ(ReadTotal(), 0u) << "not due again";
    group.FindOption("watch_load")->Set("off", group);
    // The group is shared by the whole process and the stream is local to this test, so the group
    // has to let go of it here.
    group.SetLocal(nullptr);
    std::ostringstream expected;
    expected << "0x70100@SERVER.NODE Not Falling Behind Num Outstanding: 0 Update Time: " << now
             << " Previous 'Old Min': 0 Previous 'Recent Min': 0 Previous 'Min Time': 0"
             << " Current 'Old Min': 0 Current 'Recent Min': 0 Current 'Min Time': " << now;
    EXPECT_EQ(out.str(), expected.str());
}

// One log of a node; confirmed and restored, or still unconfirmed.
void UnconfirmedLog(DiagnosticStatistics::Statistics& statistics)
{
    const CompleteObjectHandle log(0x10, "N1");
    statistics.Reset();
    // Both builders use the same log, 0x10 on N1. Only its state differs between the two rebuilds,
    // so a changed answer can come only from that.
    statistics.CountUnconfirmedLog(log);
    statistics.NoteLog(log);
}
void RestoredLog(DiagnosticStatistics::Statistics& statistics)
{
    const CompleteObjectHandle log(0x10, "N1");
    statistics.Reset();
    statistics.CountRestoredLog(log);
    statistics.NoteLog(log);
}

TEST_F(LogMonitorTest, FallingBehindNeedsEveryLogConfirmedAndRestored)
{
    Start();
    RH_DiagMod::LogMonitorModule* monitor = MakeMonitor();
    ASSERT_NE(monitor, nullptr);
    monitor->Reconfigure();
    // Swapping the static builder has no effect on a finished rebuild; it is the read made due by
    // NextRead that calls the new one.
    RH_DiagMod::LogMonitorModule::SetStatisticsBuilder(UnconfirmedLog);
    NextRead();
    const PICType& unknown = HYP_KYR::InvokeOnObject(kMonitor + 17, 21, *new (&blob) VoidType(&blob));
    // One unconfirmed log makes the answer a failure, not a no: the monitor does not claim to keep
    // up while it lacks a count.
    EXPECT_EQ(FailureCode(unknown), 5u);
    EXPECT_EQ(FailureMessage(unknown), "Insufficient information");
    RH_DiagMod::LogMonitorModule::SetStatisticsBuilder(RestoredLog);
    NextRead();
    const PICType& steady = HYP_KYR::InvokeOnObject(kMonitor + 17, 21, *new (&blob) VoidType(&blob));
    ASSERT_NE(dynamic_cast<const BooleanType*>(&steady), nullptr) << FailureMessage(steady);
    EXPECT_EQ(dynamic_cast<const BooleanType&>(steady).Raw(), 0u);
}

// The nodes that the statistics of the last rebuild accepted, of the fixture's.
std::set<std::string> g_accepted;

// Stands in for the real builder and only asks which nodes the configured source lets through. A
// node outside this fixed list cannot show up in the result, so a new fixture node has to be added
// here to be tested.
void RecordAccepted(DiagnosticStatistics::Statistics& statistics)
{
    // Emptied on each rebuild, so the set shows the latest choice and not the sum of several.
    g_accepted.clear();
    for (const char* node : {"METER-20", "METER-21", "METER-22", "NOSOURCE-23", "METER-26", "RECORDPUMP.LOCAL", "HYP.B",
                             "WATCH.B", "SERVER.NODE"}) {
        if (statistics.AcceptNode(node)) {
            g_accepted.insert(node);
        }
    }
}

class LogMonitorSites : public LogMonitorTest
{
protected:
    void SetUp() override
    {
        // The network directory first, as the server's start-up has it.
        RegisterSuiteComponents();
        // Drops a directory left from before, so that Instance reads the network of this fixture.
        NOM::ResetForTests();
        try {
            network = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES);
            NOM::Instance()->Refresh(true);
        } catch (const QOXmsg& failure) {
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs
            // without its network.
            FAIL() << failure.Text().Data();
        }
        LogMonitorTest::SetUp();
        RH_DiagMod::LogMonitorModule::SetStatisticsBuilder(RecordAccepted);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the monitor goes while the network directory it asks about sites
        // is still there.
        LogMonitorTest::TearDown();
        network.reset();
        NOM::ResetForTests();
    }
    // Configures the source, makes a read due and reads; the rebuild then fills g_accepted through
    // RecordAccepted. The set is returned as a copy because the next rebuild clears it.
    std::set<std::string> Accepted(RH_DiagMod::LogMonitorModule& monitor, const char* source)
    {
        monitor.Configure(source, "ALL", "ALL");
        NextRead();
        EXPECT_EQ(ReadTotal(), 0u) << source;
        return g_accepted;
    }
    void SetInputs(std::vector<CompleteObjectHandle> inputs)
    {
        // Replaces the inputs in the tree entry directly. The tests call Accepted afterwards,
        // which configures the monitor anew and reads it.
        dynamic_cast<ModuleObj&>(*Entry(kMonitor)).inputs = std::make_unique<std::vector<CompleteObjectHandle>>(
            std::move(inputs));
    }

    std::unique_ptr<testing::NetworkFixture> network;
};

TEST_F(LogMonitorSites, ASiteOrASoftwareNodeGroupChoosesItsNodes)
{
    Start();
    RH_DiagMod::LogMonitorModule* monitor = MakeMonitor();
    ASSERT_NE(monitor, nullptr);
    const std::set<std::string> siteA1 = Accepted(*monitor, "SITE-A1");
    EXPECT_TRUE(siteA1.count("METER-20") && !siteA1.count("METER-22") && !siteA1.count("HYP.B"))
        << testing::PrintToString(siteA1);
    // The ending of the name chooses the software nodes of the host, so HYP.B is in and the meter
    // is not.
    const std::set<std::string> hostB = Accepted(*monitor, "HOST-B (software nodes)");
    EXPECT_TRUE(hostB.count("HYP.B") && !hostB.count("METER-20")) << testing::PrintToString(hostB);

    // A single node is no site: the statistics stay those of the last group.
    try {
        monitor->Configure("METER-20", "ALL", "ALL");
        ADD_FAILURE() << "a node accepted as a site";
    } catch (const QOXmsg& failure) {
        EXPECT_STREQ(failure.Text().Data(), "METER-20 is not a site");
    }
    // A fresh rebuild is forced here. Without it g_accepted would still hold the set of HOST-B and
    // the comparison would prove nothing.
    NextRead();
    EXPECT_EQ(ReadTotal(), 0u);
    EXPECT_EQ(g_accepted, hostB);
}

TEST_F(LogMonitorSites, InputChoicesSkipInputsWithoutHandle)
{
    Start();
    RH_DiagMod::LogMonitorModule* monitor = MakeMonitor();
    ASSERT_NE(monitor, nullptr);
    SetInputs(
        {CompleteObjectHandle(0x10, "METER-20"), CompleteObjectHandle(0, "METER-22"), CompleteObjectHandle(0x11, "")});
    // METER-22 is left out although it has a node name, because its handle is 0.
    EXPECT_EQ(Accepted(*monitor, "Input Nodes"), (std::set<std::string>{"METER-20", "SERVER.NODE"}));
    SetInputs({CompleteObjectHandle(0x10, "METER-20"), CompleteObjectHandle(0, "METER-22")});
    const std::set<std::string> sites = Accepted(*monitor, "Input Sites");
    EXPECT_TRUE(sites.count("METER-20") && !sites.count("METER-22")) << testing::PrintToString(sites);
    // One input on METER-20 widens to the whole of its site, so the result must equal the choice
    // of SITE-A1 made by name.
    EXPECT_EQ(sites, Accepted(*monitor, "SITE-A1"));
}

struct MonitorTreeCase
{
    const char* name;
    const char* revision;
    // Whether the restore gives the registers their current names or leaves those of the saved
    // tree.
    bool renamed;
};

void PrintTo(const MonitorTreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MonitorTrees : public DiagnosticsModuleTest, public ::testing::WithParamInterface<MonitorTreeCase>
{
};

// Saves a complete monitor under placeholder names and starts from it. The names afterwards show
// whether the restore renamed the registers, while the outputs must be bound in either case.
TEST_P(MonitorTrees, RestoreRenamesBeforeAlpha4)
{
    ObjList list;
    PutOldManagers(list, GetParam().revision, kMonitorManager);
    Put(list, NewManager(kMonitorManager, 2, "old monitors", 560, 255, {kMonitor}));
    std::vector<uint32_t> setups{kMonitor + 1, kMonitor + 2, kMonitor + 3};
    std::vector<uint32_t> outputs;
    for (uint32_t i = 0; i < 16; ++i) {
        outputs.push_back(kMonitor + 16 + i);
    }
    Put(list, NewModule(kMonitor, 560, kMonitorManager, setups, outputs));
    for (uint32_t handle : setups) {
        Put(list, new RegisterObj(handle, 22, kMonitor, QOString("old setup"), QOString("\"ALL\"")));
    }
    for (uint32_t handle : outputs) {
        // The first two outputs, at offsets 16 and 17, are yes/no values and need a Boolean entry
        // with both of its names. The other fourteen are plain registers.
        if (handle < kMonitor + 18) {
            auto* entry = new BoolObj(handle, 21, kMonitor, QOString("old output"));
            entry->onName = std::make_unique<QOString>("Yes");
            entry->offName = std::make_unique<QOString>("No");
            Put(list, entry);
        } else {
            Put(list, new RegisterObj(handle, 25, kMonitor, QOString("old output")));
        }
    }
    {
        // The block ends the life of the stream, so the file is completely written before Start
        // reads it.
        std::ofstream out(folder / "SERVER.NODE", std::ios::binary);
        SaveObjectTree(list, out);
    }
    try {
        Start();
    } catch (const QOXmsg& failure) {
        FAIL() << failure.Text().Data();
    }
    const auto& module = dynamic_cast<ModuleObj&>(*Entry(kMonitor));
    if (GetParam().renamed) {
        EXPECT_EQ(Name(kMonitor + 1), "LM1 Log Source");
        // The renaming does not cover all registers: the second setup keeps its old name even in a
        // tree that is upgraded.
        EXPECT_EQ(Name(kMonitor + 2), "old setup");
        EXPECT_EQ(Name(kMonitor + 16), "LM1 Caught Up");
        EXPECT_EQ(Name(kMonitor + 30), "LM1 Inaccessible Logs");
        EXPECT_EQ(module.setupCount, 17u);
    } else {
        EXPECT_EQ(Name(kMonitor + 1), "old setup");
        EXPECT_EQ(Name(kMonitor + 16), "old output");
        // Nothing was changed, so the count stays at 0, against 17 after a renaming.
        EXPECT_EQ(module.setupCount, 0u);
    }
    // Checked for both kinds of tree, because binding the output to its own type must not depend
    // on the renaming.
    EXPECT_NE(dynamic_cast<RH_DiagMod::FallingBehindOutput*>(FindHypKyrByHandle(kMonitor + 17).Get()), nullptr);
}

// 1.4Alpha3 and 1.4Alpha4 lie on either side of the limit, so a limit moved by one revision makes
// a case fail.
const MonitorTreeCase kMonitorTrees[] = {
    {"Alpha3Renamed", "1.4Alpha3", true},
    {"NoRevisionRenamed", "", true},
    {"Alpha4Kept", "1.4Alpha4", false},
};

// Without this function the cases would be numbered, and a failure would not show which revision
// it belongs to.
INSTANTIATE_TEST_SUITE_P(LogMonitor, MonitorTrees, ::testing::ValuesIn(kMonitorTrees),
                         [](const ::testing::TestParamInfo<MonitorTreeCase>& info) {
                             return std::string(info.param.name);
                         });
} // namespace
