// The own tree: start-up from no file, from saved trees of older revisions and from
// bad files; saves; the node's managers and the factory, system-log controller and
// external boolean modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FailureValues.h"
#include "SystemLogCapture.h"
#include "VersionStub.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"
#include "recordpump/node/EventLogRegister.h"
#include "recordpump/node/FeatureManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/SystemLogController.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;

constexpr uint32_t kManagers[] = {256, 262144, 327680, 393216, 458752, 524288};
constexpr uint32_t kSlcModule = 262144 + 256;
constexpr uint32_t kExtBoolManager = 524288;

std::string ReadText(const fs::path& path)
{
    std::ifstream input(path, std::ios::binary);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

class OwnTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() /
                 ("owntree-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                            ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
        ResetKyrSubsystemForTesting();
    }
    void TearDown() override
    {
        ResetKyrSubsystemForTesting();
        ComPlatform::RevokeClass(cookie);
        fs::remove_all(folder);
    }

    fs::path TreeFile() const { return folder / "SERVER.NODE"; }
    void Start() { InitializeKyrSubsystem("SERVER.NODE", QOString(folder.c_str()), "", ""); }
    void Restart()
    {
        ResetKyrSubsystemForTesting();
        Start();
    }
    // A tree written the way a saved one is read back.
    void WriteTree(ObjList& list)
    {
        std::ofstream out(TreeFile(), std::ios::binary);
        SaveObjectTree(list, out);
    }
    KYRObj* Entry(uint32_t handle)
    {
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        return list->Find(handle);
    }
    template <class T>
    T& EntryAs(uint32_t handle)
    {
        T* entry = dynamic_cast<T*>(Entry(handle));
        if (entry == nullptr) {
            throw std::runtime_error("no entry " + std::to_string(handle));
        }
        return *entry;
    }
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
    RegisteredMemoryBlob blob;
};

TEST_F(OwnTree, AFreshStartBuildsTheNodeAndSavesItOnce)
{
    Start();
    ASSERT_TRUE(fs::exists(TreeFile()));
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.backup"));
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.temp"));
    auto& root = EntryAs<ManagerObj>(2);
    EXPECT_EQ(*root.setups, std::vector<uint32_t>(std::begin(kManagers), std::end(kManagers)));
    EXPECT_EQ(root.capacity, 6u);
    EXPECT_STREQ(root.name.Data(), "Feature Manager");
    const uint32_t classes[] = {527, 535, 538, 525, 560, 545};
    const uint32_t capacities[] = {1, 1, 255, 1, 255, 255};
    for (size_t i = 0; i < 6; ++i) {
        const auto& manager = EntryAs<ManagerObj>(kManagers[i]);
        EXPECT_EQ(manager.managedClass, classes[i]);
        EXPECT_EQ(manager.capacity, capacities[i]);
        EXPECT_TRUE(FindHypKyrByHandle(kManagers[i])) << kManagers[i];
    }
    EXPECT_STREQ(EntryAs<ManagerObj>(256).name.Data(), "Factory Modules");
    // The factory module, as device readers expect it.
    EXPECT_STREQ(EntryAs<ModuleObj>(3).name.Data(), "Factory 1");
    EXPECT_EQ(Setups(3), (std::vector<uint32_t>{4, 5, 0, 7, 8}));
    EXPECT_EQ(Outputs(3), std::vector<uint32_t>{0});
    EXPECT_EQ(ValueText(4), "\"Record Pump\"");
    EXPECT_EQ(ValueText(5), "\"KYR_COMPLIANT\"");
    EXPECT_EQ(ValueText(7), "\"V:B\"");
    EXPECT_EQ(ValueText(8), "\"n/a\"");
    EXPECT_STREQ(EntryAs<RegisterObj>(4).name.Data(), "FAC1 DeviceType");
    // The system-log controller with its registers.
    EXPECT_EQ(Setups(kSlcModule), (std::vector<uint32_t>{kSlcModule + 1, 0, kSlcModule + 3, kSlcModule + 4}));
    EXPECT_EQ(Outputs(kSlcModule), std::vector<uint32_t>{kSlcModule + 16});
    EXPECT_STREQ(EntryAs<RegisterObj>(kSlcModule + 1).name.Data(), "SLC1 Depth");
    EXPECT_EQ(ValueText(kSlcModule + 1), "100");
    EXPECT_EQ(ValueText(kSlcModule + 3), "\"<system>\"");
    EXPECT_EQ(ValueText(kSlcModule + 4), "192");
    EXPECT_EQ(TextOf(Invoke(kSlcModule, 1005, Void())), "event driven");
    {
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        EXPECT_STREQ(list->TreeRevision().Data(), "5.0");
    }
    // The saved file reads back as the tree in memory.
    std::ostringstream memory;
    {
        const GuardedKYRObjListPtr list = KyrSubsystemTree().Lock();
        SaveObjectTree(*list.Get(), memory);
    }
    EXPECT_EQ(ReadText(TreeFile()), memory.str());
}

TEST_F(OwnTree, ASecondStartWithoutChangeSavesNothing)
{
    Start();
    const std::string first = ReadText(TreeFile());
    Restart();
    EXPECT_FALSE(fs::exists(folder / "SERVER.NODE.backup"));
    EXPECT_EQ(ReadText(TreeFile()), first);
    EXPECT_EQ(Setups(3), (std::vector<uint32_t>{4, 5, 0, 7, 8}));
}

TEST_F(OwnTree, TheFeatureManagerMakesNoModules)
{
    Start();
    const size_t before = KyrSubsystemTree().Lock()->Entries();
    const PICType& result = Invoke(2, 1500, Void());
    EXPECT_EQ(FailureCode(result), 3u);
    EXPECT_NE(FailureMessage(result).find("Cannot create module"), std::string::npos) << FailureMessage(result);
    EXPECT_EQ(KyrSubsystemTree().Lock()->Entries(), before);
}

TEST_F(OwnTree, FactoryRegistersAreConstant)
{
    Start();
    const PICType& refused = Invoke(4, 22, Text("Other"));
    EXPECT_EQ(FailureCode(refused), 4u);
    EXPECT_EQ(FailureMessage(refused), "");
    // With the level the tree grants, the module itself refuses.
    EntryAs<RegisterObj>(4).securityLevels = std::make_unique<SecurityLevels>();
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
    const uint32_t module = kExtBoolManager + 256;
    EXPECT_EQ(Setups(module), std::vector<uint32_t>{0});
    EXPECT_EQ(Outputs(module), (std::vector<uint32_t>{module + 16, 0}));
    EXPECT_STREQ(EntryAs<BoolObj>(module + 16).name.Data(), "EB1 Switch");
    EXPECT_EQ(ValueText(module + 16), "false");
    EXPECT_EQ(TextOf(Invoke(module + 16, 28, Void())), "On");
    // On line the switch still takes a write, and counts no setup change.
    ASSERT_EQ(FailureCode(Invoke(module, 1031, Boolean(true))), 0u);
    const uint32_t setupCount = EntryAs<ModuleObj>(module).setupCount;
    KyrSaveEvent().Reset();
    ASSERT_EQ(FailureCode(Invoke(module + 16, 22, Unsigned(1))), 0u);
    EXPECT_EQ(EntryAs<ModuleObj>(module).setupCount, setupCount);
    EXPECT_EQ(WaitForSingleObject(KyrSaveEvent().Handle(), 0), WAIT_OBJECT_0);
    // Inputs are refused and leave the module as it was.
    ASSERT_EQ(FailureCode(Invoke(module, 1031, Boolean(false))), 0u);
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

TEST_F(OwnTree, GoingOnLineHandsTheSetupsToTheEventLog)
{
    Start();
    auto& depth = EntryAs<RegisterObj>(kSlcModule + 1);
    depth.valueText = std::make_unique<QOString>("7");
    EntryAs<RegisterObj>(kSlcModule + 4).valueText = std::make_unique<QOString>("9");
    ASSERT_EQ(FailureCode(Invoke(kSlcModule, 1031, Boolean(false))), 0u);
    ASSERT_EQ(FailureCode(Invoke(kSlcModule, 1031, Boolean(true))), 0u);
    auto* log = dynamic_cast<RH_EventLogRegister*>(FindHypKyrByHandle(kSlcModule + 16).Get());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->Depth(), 7u);
    EXPECT_EQ(log->Cutoff(), 9u);
    EXPECT_STREQ(log->GetSource().Data(), "<system>");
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
    EXPECT_TRUE(fs::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnTreeNodeName, ::testing::ValuesIn(kBadNames),
                         [](const ::testing::TestParamInfo<NodeNameCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
