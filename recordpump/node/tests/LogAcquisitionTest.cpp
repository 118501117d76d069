// Log acquisition modules at run time over recording coordinators: data sources,
// coordinators per log source, the enable and off-line lines, linkage requests.
#include <suite.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CoordinatorFakes.h"
#include "FailureValues.h"
#include "SystemLogCapture.h"
#include "VersionStub.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"
#include "network/NOM.h"
#include "network/NodeGroups.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/PollingControl.h"
#include "recordpump/node/DataSource.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"
#include "recordpump/node/LogAcquisition.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "testing/NetworkFixture.h"
#include "testing/StdoutCapture.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;
using testing::CallLog;
using testing::RecordingNodeCoordinator;

// In hexadecimal the manager is 0x50000 and the second module 0x50200, the form in which the
// module names itself in its printed lines.
constexpr uint32_t kManager = 327680;
constexpr uint32_t kModule = kManager + 512; // the second module; the tree makes the first

// Builds a whole subsystem over a test database and replaces the coordinators with recording ones.
// The module's two registers follow its own handle: kModule + 1 holds the data source and kModule
// + 2 the log source.
class LogAcquisition : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        // The client's start-up step, which comes before the object subsystem's.
        RegisterClientDiagnostics("");
        // The directory is one shared instance. It is emptied, the test database is put under it,
        // and the refresh then reads the nodes from there.
        NOM::ResetForTests();
        fixture = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
                                                            extraSql);
        NOM::Instance()->Refresh(true);
        // Every node's manager exists, quiet, before a module asks for it.
        for (const char* node : {"RECORDPUMP.LOCAL", "METER-20", "METER-22"}) {
            // The references are kept in the fixture, so that the quiet managers stay alive until
            // TearDown.
            managers.push_back(testing::QuietNodeManager::For(node));
        }
        // One receiver type serves for two steps: first the names of all groups are collected,
        // then the members of each group.
        struct Collect : NodeNameReceiver
        {
            void Report(const QOString& name) override { names.push_back(name); }
            std::vector<QOString> names;
        } groups, nodes;
        EnumerateNodeGroups(groups);
        for (const QOString& group : groups.names) {
            EnumerateGroupMembers(group, nodes);
        }
        for (const QOString& node : nodes.names) {
            managers.push_back(testing::QuietNodeManager::For(node));
        }
        // A folder of this process alone: another run of the suite may be at this test.
        std::string made = (fs::temp_directory_path() / "lamtree.XXXXXX").string();
        // mkdtemp writes the name it has chosen into the buffer it is given, over the X
        // characters. The string must therefore be writable, and it holds the real path only after
        // this call.
        ASSERT_NE(mkdtemp(made.data()), nullptr);
        folder = made;
        // The cookie is what TearDown needs to withdraw the class again.
        cookie = ComPlatform::RegisterClass(CLSID_SystemInformation, "",
                                            ComPlatform::FactoryOf<treetest::FixedVersionInformation>());
        // The order matters: old state is dropped, the hooks are installed, and only then is the
        // subsystem initialised, so that its modules find the recording coordinators.
        ResetKyrSubsystemForTesting();
        LAM::CoordinatorHooks hooks;
        // The text of each lookup is recorded. The flag opens is read at the time of the lookup,
        // so a test can still change it after SetUp.
        hooks.lookupLogSchema = [this](const QOString& text) -> IRefPtr<LAM::ILogSchema> {
            calls.Add("schema " + std::string(text.Data()));
            return IRefPtr<LAM::ILogSchema>(new testing::RecordingLogSchema(text, opens));
        };
        hooks.lookupTreeCoordinator = [this](const IRefPtr<LAM::ILogSchema>&,
                                             const NodeManager::Reference& manager) -> IRefPtr<LAM::ITreeCoordinator> {
            const std::string node = manager ? manager->GetNodeName().Data() : "<none>";
            // A reference into the map: the assignment below stores the new coordinator for the
            // next lookup.
            auto& tree = trees[node];
            if (!tree) {
                tree = IRefPtr<LAM::ITreeCoordinator>(new testing::RecordingTreeCoordinator(manager));
            }
            return tree;
        };
        // Makes both factories from one body. They differ in the flag handed to the coordinator
        // and in the recorded word, for example "auto METER-20" against "input METER-20".
        const auto make = [this](bool automatic) {
            return [this, automatic](uint32_t, const IRefPtr<LAM::ITreeCoordinator>& tree) {
                std::string node = "<none>";
                if (tree && tree->GetNodeManager()) {
                    node = tree->GetNodeManager()->GetNodeName().Data();
                }
                calls.Add(std::string(automatic ? "auto " : "input ") + node);
                return IRefPtr<LAM::INodeCoordinator>(new RecordingNodeCoordinator(calls, node, automatic));
            };
        };
        hooks.makeAutoNodeCoordinator = make(true);
        hooks.makeInputNodeCoordinator = make(false);
        LAM::SetCoordinatorHooks(hooks);
        InitializeKyrSubsystem("RECORDPUMP.LOCAL", QOString(folder.c_str()), "", "");
        // Asks the manager for one more module. The tree has made the first, so the new one gets
        // the handle kModule, which the next line looks up.
        ASSERT_EQ(FailureCode(Invoke(kManager, 1500, Void())), 0u);
        module = dynamic_cast<RH_LogAcquisitionModule*>(FindHypKyrByHandle(kModule).Get());
        ASSERT_NE(module, nullptr);
    }
    // The subsystem goes first, as its modules hold coordinators made here. The hooks capture this
    // fixture and are cleared before it ends, and the directory is reset before the database under
    // it is released.
    void TearDown() override
    {
        ResetKyrSubsystemForTesting();
        trees.clear();
        LAM::SetCoordinatorHooks({});
        ComPlatform::RevokeClass(cookie);
        fs::remove_all(folder);
        managers.clear();
        NOM::ResetForTests();
        fixture.reset();
    }

    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Boolean(bool value) { return *new (&blob) BooleanType(value ? 1 : 0, &blob); }
    const PICType& Text(const char* text) { return *MakeStringValue(&blob, QOString(text)); }
    // The last element of the list is the enable input and the ones before it are logs. A closing
    // {0, ""} leaves the enable input unwired.
    const PICType& Inputs(const std::vector<CompleteObjectHandle>& inputs)
    {
        auto* list = new (&blob) PICStrucArray<ExtendedHandleType>(&blob);
        for (const CompleteObjectHandle& input : inputs) {
            list->Append(new (&blob) ExtendedHandleType(input.handle, input.node, &blob));
        }
        return *list;
    }
    const PICType& Invoke(uint32_t handle, uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(handle, method, argument);
    }
    // Names each coordinator by node and kind, such as "METER-20 input". The set makes comparisons
    // independent of the order in the module.
    std::set<std::string> Nodes()
    {
        std::set<std::string> nodes;
        for (const auto& [node, coordinator] : module->NodeCoordinators()) {
            nodes.insert(std::string(node.Data()) + (coordinator->IsAuto() ? " auto" : " input"));
        }
        return nodes;
    }
    // Off line, a data source, "Input Logs" and three logs on two nodes.
    void Configure()
    {
        // These are setup writes, so the module must still be off line. The final {0, ""} leaves
        // the enable input unwired, and the module then counts as enabled by default as soon as it
        // goes on line.
        ASSERT_EQ(FailureCode(Invoke(kModule + 1, 22, Text("Data Source=db1; Initial Catalog=a"))), 0u);
        const PICType& source = Invoke(kModule + 2, 22, Text("Input Logs"));
        ASSERT_EQ(FailureCode(source), 0u) << FailureMessage(source);
        ASSERT_EQ(FailureCode(Invoke(kModule, 1001,
                                     Inputs({{0x10, "METER-20"}, {0x11, "METER-20"}, {0x20, "METER-22"}, {0, ""}}))),
                  0u);
    }

    // Read by SetUp when the database is made; a derived fixture has to fill it in its
    // constructor.
    std::string extraSql;
    std::unique_ptr<testing::NetworkFixture> fixture;
    std::vector<NodeManager::Reference> managers;
    fs::path folder;
    DWORD cookie = 0;
    RegisteredMemoryBlob blob;
    CallLog calls;
    // Whether newly looked-up schemas open. Set to false, it makes the next connection fail.
    bool opens = true;
    std::map<std::string, IRefPtr<LAM::ITreeCoordinator>> trees;
    // Borrowed from the subsystem; not to be used after it has been reset.
    RH_LogAcquisitionModule* module = nullptr;
};

TEST_F(LogAcquisition, InputLogsGiveOneInputCoordinatorPerNodeAndALink)
{
    Configure();
    // Started before the switch, because the enable line is printed while the module goes on line.
    testing::StdoutCapture out;
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    EXPECT_NE(module->ConnectedHandle(), 0u);
    EXPECT_EQ(Nodes(), (std::set<std::string>{"METER-20 input", "METER-22 input"}));
    // The recorded handles are decimal: 16 and 17 are the logs 0x10 and 0x11, and 32 is 0x20.
    EXPECT_TRUE(calls.Contains("METER-20.AddInput 16"));
    EXPECT_TRUE(calls.Contains("METER-20.AddInput 17"));
    EXPECT_TRUE(calls.Contains("METER-22.AddInput 32"));
    // Linking is done by the linkage thread, so the call is waited for. The inputs above are there
    // as soon as the invocation returns.
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-22.Link"); }));
    EXPECT_NE(out.Text().find(" enabled by default"), std::string::npos) << out.Text();
    // Off line: the off-line line and an unlink; the coordinators stay.
    ASSERT_EQ(FailureCode(Invoke(kModule, 1031, Boolean(false))), 0u);
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-22.Unlink"); }));
    EXPECT_NE(out.Text().find(" disabled because off-line"), std::string::npos) << out.Text();
    EXPECT_EQ(Nodes().size(), 2u);
    // The only input of a node goes, and with it the node's coordinator.
    ASSERT_EQ(FailureCode(Invoke(kModule, 1001, Inputs({{0x10, "METER-20"}, {0x11, "METER-20"}, {0, ""}}))), 0u);
    EXPECT_TRUE(calls.Contains("METER-22.RemoveInput 32"));
    // METER-20 still has two inputs and keeps its coordinator. The list was changed off line, so
    // the module need not be on line for this.
    EXPECT_EQ(Nodes(), std::set<std::string>{"METER-20 input"});
}

// While the module is on line, a new data source is refused with "Not off-line". Off line the same
// write succeeds, and the connection, the coordinators and the local tree go with the old source.
TEST_F(LogAcquisition, ASetupWriteIsRefusedOnLineAndDropsEverythingOffLine)
{
    Configure();
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    const PICType& refused = Invoke(kModule + 1, 22, Text("Data Source=db2"));
    EXPECT_NE(FailureMessage(refused).find("Not off-line"), std::string::npos) << FailureMessage(refused);
    ASSERT_EQ(FailureCode(Invoke(kModule, 1031, Boolean(false))), 0u);
    ASSERT_EQ(FailureCode(Invoke(kModule + 1, 22, Text("Data Source=db2"))), 0u);
    EXPECT_EQ(module->ConnectedHandle(), 0u);
    EXPECT_TRUE(module->NodeCoordinators().empty());
    EXPECT_FALSE(module->LocalTree());
    // Cleared so that the lookups recorded from here on belong to the new data source alone.
    calls.Clear();
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    // Going on line again builds everything anew: the new source is looked up and both nodes get
    // their coordinators, although the inputs were not written a second time.
    EXPECT_TRUE(calls.Contains("schema Data Source=db2"));
    EXPECT_EQ(Nodes().size(), 2u);
}

// Of the four parts written, the user name and the password are removed and the other two stay in
// their order. Both places are checked, since the register answers with the bare text while the
// tree's entry keeps it in quotes.
TEST_F(LogAcquisition, AWrittenDataSourceKeepsNoCredentialInTheRegisterOrTheTree)
{
    const PICType& written = Invoke(kModule + 1, 22, Text("Data Source=db1; UID=u; Initial Catalog=a; Password=pw9"));
    ASSERT_EQ(FailureCode(written), 0u) << FailureMessage(written);
    QOString read;
    Invoke(kModule + 1, 21, Void()).ToString(read, PIC_FIXED, 3, false);
    EXPECT_STREQ(read.Data(), "Data Source=db1; Initial Catalog=a");
    const auto entry = KYRPtr<RegisterObj*>(kModule + 1, module->ObjectPointer().List()).Guard();
    ASSERT_TRUE(entry->valueText);
    EXPECT_STREQ(entry->valueText->Data(), "\"Data Source=db1; Initial Catalog=a\"");
}

TEST_F(LogAcquisition, ADataSourceWithCharactersPastAZeroIsRefusedWhole)
{
    ASSERT_EQ(FailureCode(Invoke(kModule + 1, 22, Text("Data Source=db1"))), 0u);
    // What the checks read ends at the zero; the rest holds a credential and a quote.
    const char bytes[] = "Data Source=d\0b\"; UID=u; Password=p";
    // The length is given explicitly: sizeof less one counts the inner zero and what follows it,
    // but not the closing one.
    const PICType& written = Invoke(kModule + 1, 22, *MakeStringValue(&blob, QOString(bytes, sizeof bytes - 1)));
    EXPECT_NE(FailureCode(written), 0u);
    QOString read;
    Invoke(kModule + 1, 21, Void()).ToString(read, PIC_FIXED, 3, false);
    // The refused write leaves the earlier value in place; the part before the zero is not taken
    // over either.
    EXPECT_STREQ(read.Data(), "Data Source=db1");
    {
        // The block ends the entry's guard before the register is written again below.
        const auto entry = KYRPtr<RegisterObj*>(kModule + 1, module->ObjectPointer().List()).Guard();
        ASSERT_TRUE(entry->valueText);
        EXPECT_EQ(std::string(entry->valueText->View()).find("UID"), std::string::npos) << entry->valueText->Data();
    }
    // A text that ends in zeros is its text.
    const char padded[] = "Data Source=db2\0\0";
    ASSERT_EQ(FailureCode(Invoke(kModule + 1, 22, *MakeStringValue(&blob, QOString(padded, sizeof padded - 1)))), 0u);
    Invoke(kModule + 1, 21, Void()).ToString(read, PIC_FIXED, 3, false);
    EXPECT_STREQ(read.Data(), "Data Source=db2");
}

TEST_F(LogAcquisition, ASiteNameGivesAutoCoordinatorsForItsDevices)
{
    Configure();
    ASSERT_EQ(FailureCode(Invoke(kModule + 2, 22, Text("ALL"))), 0u);
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    for (const std::string& node : Nodes()) {
        // Names end in " auto" or " input", so there are at least five characters to cut off.
        EXPECT_EQ(node.substr(node.size() - 5), " auto") << node;
    }
    // Needed because the loop above checks nothing when there are no coordinators.
    EXPECT_FALSE(Nodes().empty());
}

TEST_F(LogAcquisition, AFailingConnectionLeavesTheModuleOffLine)
{
    Configure();
    // Set after Configure and still in time, because the schema is looked up when the module goes
    // on line.
    opens = false;
    const PICType& result = Invoke(kModule, 1031, Boolean(true));
    EXPECT_EQ(FailureCode(result), 3u);
    EXPECT_NE(FailureMessage(result).find("Unable to connect to data source \"Data Source=db1; Initial Catalog=a\""),
              std::string::npos)
        << FailureMessage(result);
    // The failure must not leave the module half switched: it is neither on line nor connected, so
    // a later attempt starts from the same state.
    EXPECT_FALSE(module->IsOnLine());
    EXPECT_EQ(module->ConnectedHandle(), 0u);
}

TEST_F(LogAcquisition, AnEmptyInputListIsRefused)
{
    const PICType& result = Invoke(kModule, 1001, Inputs({}));
    EXPECT_EQ(FailureCode(result), 3u);
    EXPECT_NE(FailureMessage(result).find("LAM enable input is missing"), std::string::npos);
    // Read from the tree's entry and not from the module. The single input is the one a new module
    // starts with, so the refused list has changed nothing.
    EXPECT_EQ(dynamic_cast<ModuleObj*>(KyrSubsystemTree().Lock()->Find(kModule))->inputs->size(), 1u);
}

TEST_F(LogAcquisition, InputClassesAndNamesHaveTheirDefaults)
{
    // The names are printed as one text, so each is searched for in it and their order is not
    // checked.
    const PICType& names = Invoke(kModule, 1007, Void());
    QOString text;
    names.ToString(text, PIC_FIXED, 3, false);
    EXPECT_NE(std::string(text.Data()).find("Log"), std::string::npos) << text.Data();
    EXPECT_NE(std::string(text.Data()).find("Enable"), std::string::npos) << text.Data();
    auto classes = module->InputClasses();
    ASSERT_EQ(classes->Entries(), 2u);
    EXPECT_EQ((*classes)[0], (std::vector<uint32_t>{0, 4294967295u, 2, 30}));
    EXPECT_EQ((*classes)[1], (std::vector<uint32_t>{1, 1, 2, 21}));
}

} // namespace

namespace
{

using testing::RecordingVisitor;
using testing::ScriptedDataCoordinator;
using testing::ScriptedLogCoordinator;

// The module is new and has never been on line, so there is nothing to gather and not even a total
// is reported.
TEST_F(LogAcquisition, AModuleNotConnectedReportsNothing)
{
    RecordingVisitor visitor;
    module->AcceptStatisticsVisitor(visitor);
    EXPECT_TRUE(visitor.lines.empty());
}

// Calls GatherNodeStatistics directly, so the module need not be connected. The node lists a log
// for which it has no log coordinator, and its manager's state is 0. The log is then reported as
// not responding and still counted by its closing "Log" line.
TEST_F(LogAcquisition, ALogWithoutCoordinatorOfANodeThatDoesNotAnswer)
{
    IRefPtr<RecordingNodeCoordinator> node(new RecordingNodeCoordinator(calls, "N"));
    node->logs = {0x10};
    node->nodeManagerState = 0;
    RecordingVisitor visitor;
    module->GatherNodeStatistics("N", node, visitor);
    EXPECT_EQ(visitor.lines, (std::vector<std::string>{"NotResponding 0x10@N", "Log 0x10@N"}));
}

// The block from "Restored" to "Outstanding" comes once per data coordinator, while "CaughtUp",
// "GenerationRate" and "Log" come once for the whole log.
TEST_F(LogAcquisition, ALogWithTwoDataCoordinatorsCountsTwiceButOnceInTheTotal)
{
    IRefPtr<RecordingNodeCoordinator> node(new RecordingNodeCoordinator(calls, "N"));
    node->logs = {0x10};
    IRefPtr<ScriptedLogCoordinator> log(new ScriptedLogCoordinator);
    IRefPtr<ScriptedDataCoordinator> first(new ScriptedDataCoordinator);
    IRefPtr<ScriptedDataCoordinator> second(new ScriptedDataCoordinator);
    // Without input and statistics this one reports zeros and an upper bound of -1. The first one
    // supplies the real figures, such as 1.5 and 2.5 for the two times.
    second->hasInput = false;
    second->hasStatistics = false;
    log->data = {first, second};
    node->logCoordinators[0x10] = log;
    RecordingVisitor visitor;
    module->GatherNodeStatistics("N", node, visitor);
    std::vector<std::string> expected;
    // From the last data coordinator to the first: no input and no statistics first.
    for (const char* line : {"Restored 0x10@N",
                             "Managed 0x10@N",
                             "RetrievalRate 0x10@N 1",
                             "Configured 0x10@N",
                             "RetrievalTime 0x10@N 0",
                             "ProcessingTime 0x10@N 0",
                             "Processed 0x10@N 0",
                             "Lower 0x10@N 0",
                             "Pending 0x10@N 0",
                             "Upper 0x10@N -1",
                             "Outstanding 0x10@N 0",
                             "Restored 0x10@N",
                             "Managed 0x10@N",
                             "RetrievalRate 0x10@N 1",
                             "Configured 0x10@N",
                             "RetrievalTime 0x10@N 1.5",
                             "ProcessingTime 0x10@N 2.5",
                             "Processed 0x10@N 11",
                             "Lower 0x10@N 3",
                             "Pending 0x10@N 4",
                             "Upper 0x10@N 7.5",
                             "Outstanding 0x10@N 0",
                             "CaughtUp 0x10@N",
                             "GenerationRate 0x10@N 4",
                             "Log 0x10@N"}) {
        expected.emplace_back(line);
    }
    EXPECT_EQ(visitor.lines, expected);
    // One outstanding record anywhere and the log is not caught up.
    first->outstanding = 1;
    // A fresh visitor, because the first one still holds its "CaughtUp" line.
    RecordingVisitor again;
    module->GatherNodeStatistics("N", node, again);
    EXPECT_EQ(std::count(again.lines.begin(), again.lines.end(), "CaughtUp 0x10@N"), 0);
}

// A node that does not answer is not responding once per log: with two data sources
// and with none (every insert failing has taken them away).
TEST_F(LogAcquisition, ALogOfANodeThatDoesNotAnswerIsNotRespondingOnceWhateverItsDataSources)
{
    // Zero data sources is the special case: a report made inside the loop over them would never
    // come, and with two it would come twice.
    for (size_t sources : {0u, 1u, 2u}) {
        SCOPED_TRACE(sources);
        IRefPtr<RecordingNodeCoordinator> node(new RecordingNodeCoordinator(calls, "N"));
        node->logs = {0x10};
        IRefPtr<ScriptedLogCoordinator> log(new ScriptedLogCoordinator);
        // Here it is the log's coordinator that says the node is silent, whereas the earlier test
        // has no log coordinator and sets the state of the node's manager.
        log->alive = false;
        for (size_t i = 0; i < sources; ++i) {
            log->data.push_back(IRefPtr<LAM::IDataCoordinator>(new ScriptedDataCoordinator));
        }
        node->logCoordinators[0x10] = log;
        RecordingVisitor visitor;
        module->GatherNodeStatistics("N", node, visitor);
        EXPECT_EQ(std::count(visitor.lines.begin(), visitor.lines.end(), "NotResponding 0x10@N"), 1);
        EXPECT_EQ(std::count(visitor.lines.begin(), visitor.lines.end(), "Log 0x10@N"), 1);
    }
}

TEST_F(LogAcquisition, ANodeWhoseTreeIsRequestedReportsItselfUnconfirmed)
{
    NodeManager::Reference manager = testing::QuietNodeManager::For("METER-20");
    Uint32Set handles;
    handles.Insert(0x2a);
    // Leaves an object request open on the manager. The assertion after it guards the
    // precondition, because without an open request the test would show nothing.
    manager->RequestObjects(&handles);
    ASSERT_NE(manager->GetRequestedObjectCount(), 0);
    IRefPtr<RecordingNodeCoordinator> node(new RecordingNodeCoordinator(calls, "METER-20"));
    node->tree = IRefPtr<LAM::ITreeCoordinator>(new testing::RecordingTreeCoordinator(manager));
    RecordingVisitor visitor;
    module->GatherNodeStatistics("METER-20", node, visitor);
    // The node lists no logs, so the lines carry handle 0 and stand for the node itself.
    EXPECT_EQ(visitor.lines, (std::vector<std::string>{"Unconfirmed 0@METER-20", "Log 0@METER-20"}));
}

TEST_F(LogAcquisition, TheLogSourceChoicesAreAllTheGroupsSortedAndInputLogs)
{
    auto* source = dynamic_cast<LAM::LogSourceRegister*>(FindHypKyrByHandle(kModule + 2).Get());
    ASSERT_NE(source, nullptr);
    const std::vector<QOString> choices = source->Enumerations();
    // At least three entries make the shortened range below valid and leave one group between
    // "ALL" and "Input Logs".
    ASSERT_GE(choices.size(), 3u);
    EXPECT_STREQ(choices.front().Data(), "ALL");
    EXPECT_STREQ(choices.back().Data(), "Input Logs");
    // The first and the last entry have fixed places and are left out of the sorted range.
    EXPECT_TRUE(std::is_sorted(choices.begin() + 1, choices.end() - 1));
}

// Two nodes of type "NodeType_LOG" in the directory.
class LogAcquisitionTwoLogServers : public LogAcquisition
{
protected:
    // Done in the constructor because SetUp uses the text when it makes the database. The
    // statement has no condition, so it changes the type of every device type.
    LogAcquisitionTwoLogServers() { extraSql = "UPDATE DeviceType SET Type = 'NodeType_LOG';"; }
};

TEST_F(LogAcquisitionTwoLogServers, TwoLogServersHideAll)
{
    // The choices are read again through the register, because the list depends on the directory
    // and is not fixed.
    auto* source = dynamic_cast<LAM::LogSourceRegister*>(FindHypKyrByHandle(kModule + 2).Get());
    ASSERT_NE(source, nullptr);
    const std::vector<QOString> choices = source->Enumerations();
    ASSERT_FALSE(choices.empty());
    EXPECT_STRNE(choices.front().Data(), "ALL");
    EXPECT_STREQ(choices.back().Data(), "Input Logs");
    // A register still holding "ALL" keeps it, but cannot be given it again.
    ASSERT_EQ(FailureCode(Invoke(kModule + 2, 22, Text("ALL"))), 3u);
}

} // namespace

namespace
{

TEST_F(LogAcquisition, AWiredEnableInputLinksWhenTrueAndUnlinksWhenFalse)
{
    Configure();
    // Stands last in the input list below, which makes it the module's enable input.
    const CompleteObjectHandle enable(0x50, "METER-20");
    ASSERT_EQ(FailureCode(Invoke(kModule, 1001, Inputs({{0x10, "METER-20"}, enable}))), 0u);
    testing::StdoutCapture out;
    ASSERT_EQ(FailureCode(Invoke(kModule, 1031, Boolean(true))), 0u);
    BooleanRegisterInput::Reference input = module->EnableInput();
    ASSERT_TRUE(input);
    // No value yet: no line and no request.
    EXPECT_EQ(out.Text().find("enabled"), std::string::npos) << out.Text();
    // Going on line alone must not start anything: until the switch has answered, the module
    // neither links nor unlinks.
    EXPECT_TRUE(LAM::LAMLinkageThread::QueuedRequests().empty());
    EXPECT_FALSE(calls.Contains("METER-20.Adopt"));
    RegisteredMemoryBlob answer;
    // Plays the answer of a poll to the switch: the handle asked, method 21, which reads a
    // register, and the value. The value 1 leads to a link and the 0 below to an unlink.
    input->ReceiveStateResponse(0x50, 21, nullptr, new (&answer) BooleanType(1, &answer));
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Link"); }));
    EXPECT_NE(out.Text().find(" enabled by 0x50@METER-20"), std::string::npos) << out.Text();
    input->ReceiveStateResponse(0x50, 21, nullptr, new (&answer) BooleanType(0, &answer));
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Unlink"); }));
    EXPECT_NE(out.Text().find(" disabled by 0x50@METER-20"), std::string::npos) << out.Text();
    // While the module is disabled, its logs count as caught up.
    IRefPtr<RecordingNodeCoordinator> node(new RecordingNodeCoordinator(calls, "N"));
    node->logs = {0x10};
    testing::RecordingVisitor visitor;
    module->GatherNodeStatistics("N", node, visitor);
    EXPECT_EQ(visitor.lines, (std::vector<std::string>{"CaughtUp 0x10@N", "Log 0x10@N"}));
    // Given up while the answers' blob still exists: the blob is declared later than the input and
    // would otherwise be destroyed before it.
    input.Reset();
}

} // namespace

namespace
{

// Devices whose polling the polling control has switched off.
std::mutex g_offLock;
// Read and written only while g_offLock is held.
std::set<std::string> g_pollingOff;

// Builds its answer under the lock and returns it by value, so that the caller keeps no hold on
// the shared set.
class PollingOff : public IPollingControl
{
public:
    int32_t GetPollingInterval(const QOString&) override { return 0; }
    QOStringSet PollingDisabledNodes() override
    {
        const std::lock_guard<std::mutex> hold(g_offLock);
        QOStringSet nodes;
        for (const std::string& node : g_pollingOff) {
            nodes.Insert(QOString(node.c_str()));
        }
        return nodes;
    }
};

// Makes a new object for each call. That is enough, because the state lies in the shared set and
// every instance gives the same answer.
IRefPtr<IPollingControl> PollingOffSource()
{
    return IRefPtr<IPollingControl>(new PollingOff);
}

// Replaces the whole set: an empty one switches polling on again for every device.
void SwitchPollingOff(std::set<std::string> nodes)
{
    const std::lock_guard<std::mutex> hold(g_offLock);
    g_pollingOff = std::move(nodes);
}

// Appends " auto" to each member's name, so that the result can be compared directly with Nodes().
std::set<std::string> AutoMembers(const char* group)
{
    struct Collect : NodeNameReceiver
    {
        void Report(const QOString& name) override { names.insert(std::string(name.Data()) + " auto"); }
        std::set<std::string> names;
    } members;
    EnumerateGroupMembers(group, members);
    return members.names;
}

TEST_F(LogAcquisition, AllLeavesOutTheDevicesWhosePollingIsOffAndFollowsTheirSwitch)
{
    Configure();
    ASSERT_EQ(FailureCode(Invoke(kModule + 2, 22, Text("ALL"))), 0u);
    SwitchPollingOff({"METER-20"});
    // Installed before the module goes on line, because the first choice of devices is made there.
    // It applies beyond this fixture and is taken out again at the end.
    SetPollingControlSource(&PollingOffSource);
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    const std::set<std::string> without = Nodes();
    EXPECT_FALSE(without.empty());
    EXPECT_EQ(without.count("METER-20 auto"), 0u);
    // Stronger than the check on the result: no coordinator was made for the device at all, not
    // even one dropped afterwards.
    EXPECT_FALSE(calls.Contains("auto METER-20"));
    // Polling on again: the next refresh gives the device its coordinator and links it.
    SwitchPollingOff({});
    module->Refresh();
    // The expectation is what was there before and the one device more, so that a refresh which
    // lost or added others would be noticed.
    std::set<std::string> with = without;
    with.insert("METER-20 auto");
    EXPECT_EQ(Nodes(), with);
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Link"); }));
    // And off again: it loses it; the others keep theirs.
    SwitchPollingOff({"METER-20"});
    module->Refresh();
    EXPECT_EQ(Nodes(), without);
    SetPollingControlSource(nullptr);
}

// The logs from Configure stay wired throughout. After the change to a site name they must no
// longer produce coordinators of the "input" kind.
TEST_F(LogAcquisition, InputLogsSwitchedToASiteNameGiveAutoCoordinatorsOnly)
{
    Configure();
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    ASSERT_EQ(Nodes(), (std::set<std::string>{"METER-20 input", "METER-22 input"}));
    ASSERT_EQ(FailureCode(Invoke(kModule, 1031, Boolean(false))), 0u);
    const PICType& written = Invoke(kModule + 2, 22, Text("SITE-A1"));
    ASSERT_EQ(FailureCode(written), 0u) << FailureMessage(written);
    // The write drops everything the module had built.
    EXPECT_TRUE(module->NodeCoordinators().empty());
    EXPECT_FALSE(module->LocalTree());
    calls.Clear();
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    const std::set<std::string> expected = AutoMembers("SITE-A1");
    // Makes sure the site really contains this device, since the wait at the end depends on its
    // link.
    ASSERT_EQ(expected.count("METER-20 auto"), 1u);
    EXPECT_EQ(Nodes(), expected);
    ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Link"); }));
}

} // namespace

namespace
{

// The four states of the enable input: not wired at all, wired but not yet answered, and answered
// with one of the two values.
enum class Enable
{
    Unwired,
    NoValueYet,
    True,
    False,
};

// The name is put together at run time and owned by the case; the source points to a string
// literal.
struct RunTimeCase
{
    std::string name;
    const char* source;
    bool staysOnLine; // otherwise switched on, then off again
    Enable enable;
};

// GoogleTest finds this by argument lookup and prints a failing case by its name instead of by its
// bytes.
void PrintTo(const RunTimeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every coordinator the log source gives, as Nodes() names them.
std::set<std::string> CoordinatorsOf(const std::string& source)
{
    if (source == "Input Logs") {
        // Matches the nodes wired in the test: two logs on METER-20 and one on METER-22.
        return {"METER-20 input", "METER-22 input"};
    }
    if (source != "ALL") {
        return AutoMembers(source.c_str());
    }
    struct Collect : NodeNameReceiver
    {
        void Report(const QOString& name) override { names.push_back(name.Data()); }
        std::vector<std::string> names;
    } groups;
    EnumerateNodeGroups(groups);
    // "ALL" is the union over all groups. A device that belongs to several of them appears once,
    // because a set collects the names.
    std::set<std::string> all;
    for (const std::string& group : groups.names) {
        const std::set<std::string> members = AutoMembers(group.c_str());
        all.insert(members.begin(), members.end());
    }
    return all;
}

class LogAcquisitionRunTime : public LogAcquisition, public ::testing::WithParamInterface<RunTimeCase>
{
};

// Runs each combination of log source, enable input and final state through the same steps. The
// switch's value arrives before the module goes on line, so the line printed and the request made
// must follow from a value already there.
TEST_P(LogAcquisitionRunTime, CoordinatorsRequestsAndLines)
{
    const RunTimeCase& c = GetParam();
    Configure();
    // Overrides the "Input Logs" that Configure has written. The inputs are then written once
    // more, this time with the enable input of the case.
    ASSERT_EQ(FailureCode(Invoke(kModule + 2, 22, Text(c.source))), 0u);
    const CompleteObjectHandle enable = c.enable == Enable::Unwired ? CompleteObjectHandle(0, "")
                                                                    : CompleteObjectHandle(0x50, "METER-20");
    ASSERT_EQ(FailureCode(
                  Invoke(kModule, 1001, Inputs({{0x10, "METER-20"}, {0x11, "METER-20"}, {0x20, "METER-22"}, enable}))),
              0u);
    BooleanRegisterInput::Reference input = module->EnableInput();
    // Checks the wiring before anything else uses it: the reference is empty exactly when the case
    // has no switch.
    ASSERT_EQ(bool(input), c.enable != Enable::Unwired);
    // The switch's value as its node's poll would bring it, before the module goes on line.
    RegisteredMemoryBlob answer;
    if (c.enable == Enable::True || c.enable == Enable::False) {
        input->ReceiveStateResponse(0x50, 21, nullptr, new (&answer) BooleanType(c.enable == Enable::True, &answer));
    }
    testing::StdoutCapture out;
    {
        const PICType& on = Invoke(kModule, 1031, Boolean(true));
        ASSERT_EQ(FailureCode(on), 0u) << FailureMessage(on);
    }
    const std::set<std::string> coordinators = CoordinatorsOf(c.source);
    // Every source has to include METER-20, as the waits below look for its calls. The source is
    // turned into a string so that the text is compared and not the pointer.
    ASSERT_EQ(coordinators.count(std::string("METER-20 ") + (c.source == std::string("Input Logs") ? "input" : "auto")),
              1u);
    EXPECT_EQ(Nodes(), coordinators);
    // The module's handle, 327680 + 512, in hexadecimal and with the local node's name.
    const std::string self = "0x50200@RECORDPUMP.LOCAL";
    switch (c.enable) {
    case Enable::Unwired:
        EXPECT_NE(out.Text().find(self + " enabled by default"), std::string::npos) << out.Text();
        break;
    case Enable::NoValueYet:
        EXPECT_EQ(out.Text().find(" enabled by "), std::string::npos) << out.Text();
        EXPECT_EQ(out.Text().find(" disabled by "), std::string::npos) << out.Text();
        // Without a value there is no default to fall back on: no line, no queued request and no
        // link, although the coordinators already exist.
        EXPECT_TRUE(LAM::LAMLinkageThread::QueuedRequests().empty());
        EXPECT_FALSE(calls.Contains("METER-20.Link"));
        break;
    case Enable::True:
        EXPECT_NE(out.Text().find(self + " enabled by 0x50@METER-20"), std::string::npos) << out.Text();
        break;
    case Enable::False:
        EXPECT_NE(out.Text().find(self + " disabled by 0x50@METER-20"), std::string::npos) << out.Text();
        break;
    }
    if (c.staysOnLine) {
        if (c.enable == Enable::Unwired || c.enable == Enable::True) {
            EXPECT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Link"); }));
        } else if (c.enable == Enable::False) {
            // A switch that is false leads to an unlink even though the module stays on line, and
            // the line about being off line must not appear.
            EXPECT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Unlink"); }));
        }
        EXPECT_EQ(out.Text().find(" disabled because off-line"), std::string::npos) << out.Text();
    } else {
        // Off line: the off-line line and an unlink, whatever the switch; the coordinators stay.
        ASSERT_EQ(FailureCode(Invoke(kModule, 1031, Boolean(false))), 0u);
        EXPECT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Unlink"); }));
        EXPECT_NE(out.Text().find(self + " disabled because off-line"), std::string::npos) << out.Text();
        EXPECT_EQ(Nodes(), coordinators);
    }
    // Dropped before the blob with its answers, which is declared later and so destroyed earlier.
    input.Reset();
}

// Three sources, two final states and four switch states make 24 cases. The names are joined from
// the parts, for example "SiteOffLineTrue".
std::vector<RunTimeCase> RunTimeCases()
{
    std::vector<RunTimeCase> cases;
    // The first text goes into the test's name, where GoogleTest permits no spaces; the second is
    // the value written to the register.
    static const std::pair<const char*, const char*> sources[] = {
        {"InputLogs", "Input Logs"}, {"Site", "SITE-A1"}, {"All", "ALL"}};
    static const std::pair<const char*, Enable> enables[] = {{"Unwired", Enable::Unwired},
                                                             {"NoValueYet", Enable::NoValueYet},
                                                             {"True", Enable::True},
                                                             {"False", Enable::False}};
    for (const auto& [sourceName, source] : sources) {
        for (const bool on : {true, false}) {
            for (const auto& [enableName, enable] : enables) {
                cases.push_back(RunTimeCase{std::string(sourceName) + (on ? "OnLine" : "OffLine") + enableName, source,
                                            on, enable});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogAcquisitionRunTime, ::testing::ValuesIn(RunTimeCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
