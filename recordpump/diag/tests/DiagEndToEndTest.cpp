// The query register end to end: the communications-server stand-in and the server's
// own node with its diagnostics and log acquisition modules in this process (log
// coordinators stood in for), a simulated device whose manager the client keeps, and
// another node that queries the tables through the communications server; the debug
// console reads the same tables.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "CommServer.h"
#include "CoordinatorFakes.h"
#include "DeviceProcess.h"
#include "FailureValues.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"
#include "network/NOM.h"
#include "nodes/mssngr.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/diag/DiagTables.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"
#include "recordpump/node/LogAcquisition.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "testing/LineProcess.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/qodl/qodl.h"

namespace
{

using namespace clienttest;

constexpr const char* kPeer = "PEER.LOCAL";
constexpr const char* kPeerSql =
    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2);";
// The diagnostics manager of the own tree, its first module and that module's query
// register.
constexpr uint32_t kDiagnosticsManager = 393216;
constexpr const char* kQueryRegister = "393488";
// The log acquisition manager of the own tree and the module made below it (the tree
// makes the first), and the device's log it downloads.
constexpr uint32_t kAcquisitionManager = 327680;
constexpr uint32_t kAcquisition = kAcquisitionManager + 512;
constexpr uint32_t kLog = 0x10;

// The log coordinators are not part of this test: stand-ins report one log of each
// node with fixed counts.
void InstallCoordinatorStandIns(testing::CallLog& calls)
{
    LAM::CoordinatorHooks hooks;
    hooks.lookupLogSchema = [](const QOString& text) {
        return IRefPtr<LAM::ILogSchema>(new testing::RecordingLogSchema(text, true));
    };
    hooks.lookupTreeCoordinator = [](const IRefPtr<LAM::ILogSchema>&, const NodeManager::Reference& manager) {
        return IRefPtr<LAM::ITreeCoordinator>(new testing::RecordingTreeCoordinator(manager));
    };
    hooks.makeInputNodeCoordinator = [&calls](uint32_t, const IRefPtr<LAM::ITreeCoordinator>& tree) {
        const NodeManager::Reference manager = tree ? tree->GetNodeManager() : NodeManager::Reference();
        auto* node = new testing::RecordingNodeCoordinator(calls, manager ? manager->GetNodeName().Data() : "", false);
        node->tree = tree;
        auto* data = new testing::ScriptedDataCoordinator;
        data->outstanding = 4;
        auto* log = new testing::ScriptedLogCoordinator;
        log->data.push_back(IRefPtr<LAM::IDataCoordinator>(data));
        node->logCoordinators[kLog] = IRefPtr<LAM::ILogCoordinator>(log);
        return IRefPtr<LAM::INodeCoordinator>(node);
    };
    LAM::SetCoordinatorHooks(hooks);
}

// Runs the program with the input to its end; its standard output, or what came
// within the bound.
std::string Output(std::vector<std::string> arguments, const std::string& input = {})
{
    testing::LineProcess program(std::move(arguments), std::chrono::milliseconds(60000));
    if (!program.Started()) {
        return {};
    }
    if (!input.empty() && !program.Write(input)) {
        return "<input not written>";
    }
    program.CloseInput();
    program.WaitForOutputEnd();
    return program.Text();
}

std::string Query(const char* query)
{
    return Output({QUERY_PEER_PATH, kPeer, kOwnNode, kQueryRegister, query});
}

class Device : public simnodetest::DeviceProcess
{
public:
    Device(const std::string& treeFile, const char* name)
        : DeviceProcess({"--tree", treeFile, "--node", name, "--interval", "1000"})
    {
    }
};

TEST(DiagnosticsEndToEnd, AnotherNodeQueriesTheTablesThroughTheCommunicationsServer)
{
    InChild([] {
        ClientScenario scenario(kPeerSql);
        NodeMessenger::SetConnectionFactory(nullptr);
        commserver::CommServer server;
        const uint16_t port = server.Start(0);
        testing::TestInstallation& installation = scenario.Fixture().Installation();
        installation.Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(scenario.Fixture().Database().ConnectionString()) +
            "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" + std::to_string(port) + "\"/>"));
        const std::string treeFile = installation.Directory() + "/device.dat";
        {
            std::ofstream out(treeFile);
            SaveObjectTree(*DeviceTree(7, "ION7650", "SN-4711"), out);
        }
        Device device(treeFile, kDevice);
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(server.WaitConnected(kDevice, true));
        // Trees come from the devices themselves.
        testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");

        // The server's start-up, with the debug log and the diagnostics' makers first.
        const std::string console = "diage2e" + std::to_string(getpid());
        qodl_init("recordpump", console.c_str(), "", false, false);
        RH_DiagMod::CreateDiagTables();
        InstallDiagnosticsHooks();
        testing::CallLog calls;
        InstallCoordinatorStandIns(calls);
        const std::string folder = installation.Directory() + "/tree";
        std::filesystem::create_directories(folder);
        NOM::Instance()->Refresh(true);
        InitClientSubsystem(kOwnNode, 5000, "");
        HYP_ProgramManager::Start(kOwnNode, 5000);
        HYP_ProgramManager::CreateInstance(kOwnNode);
        InitializeKyrSubsystem(kOwnNode, folder.c_str(), "", "");
        NodeManager::Reference own = NodeManager::FindLocal(kOwnNode);
        RH_ServerSubsystemThread::Start();
        ASSERT_TRUE(server.WaitConnected(kOwnNode, true));
        RegisteredMemoryBlob blob;
        const PICType& created = HYP_KYR::InvokeOnObject(kDiagnosticsManager, 1500, *new (&blob) VoidType(&blob));
        ASSERT_NE(dynamic_cast<const UnsignedType*>(&created), nullptr);

        // The client fetches the device's tree and reads its setup.
        NodeManager::Reference meter = NodeManager::FindRemote(kDevice);
        ASSERT_TRUE(meter);
        Uint32Set asked;
        asked.Insert(kMeterOutput);
        meter->RequestObjects(&asked);
        ASSERT_TRUE(testing::WaitUntil([&] {
            meter->Update(false);
            return meter->GetTreeState() == 3 && meter->GetAggregateSetupCount() == 7;
        }));

        const std::string info = Query(
            "SELECT Node, DeviceType, SerialNumber FROM nodeinfo WHERE Node IN ('METER-20')");
        EXPECT_EQ(info.rfind("open ", 0), 0u) << info;
        EXPECT_NE(info.find("\nrow|METER-20|ION7650|SN-4711|"), std::string::npos) << info;
        EXPECT_NE(info.find("|7|"), std::string::npos) << "the aggregate setup count: " << info;
        EXPECT_NE(info.find("\nrows 1\nclose "), std::string::npos) << info;

        // No log acquisition module downloads anything yet: the node table is empty.
        const std::string none = Query("SELECT Node FROM nodeperf");
        EXPECT_EQ(none.rfind("open ", 0), 0u) << none;
        EXPECT_NE(none.find("\nrows 0\n"), std::string::npos) << none;

        // A log acquisition module downloads the device's log.
        const PICType& acquisition = HYP_KYR::InvokeOnObject(kAcquisitionManager, 1500, *new (&blob) VoidType(&blob));
        ASSERT_NE(dynamic_cast<const UnsignedType*>(&acquisition), nullptr);
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kAcquisition + 1, 22,
                                                      *MakeStringValue(&blob, "Data Source=db1; Initial Catalog=a"))),
                  0u);
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kAcquisition + 2, 22, *MakeStringValue(&blob, "Input Logs"))),
                  0u);
        auto* inputs = new (&blob) PICStrucArray<ExtendedHandleType>(&blob);
        inputs->Append(new (&blob) ExtendedHandleType(kLog, kDevice, &blob));
        // The enable input, not wired.
        inputs->Append(new (&blob) ExtendedHandleType(0, QOString(), &blob));
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kAcquisition, 1001, *inputs)), 0u);
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kAcquisition, 1031, *new (&blob) BooleanType(1, &blob))), 0u);
        ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Link"); }));
        // The device's row with the counts its log reports: rates per minute, mean times
        // per record.
        const std::string performance = Query("SELECT Node FROM nodeperf");
        EXPECT_NE(performance.find("\nrow|METER-20|Yes|No|1|4|4|11|120|60|0.136|0.227|1|1|1|1|0|"), std::string::npos)
            << performance;
        EXPECT_NE(performance.find("\nrows 1\n"), std::string::npos) << performance;
        const std::string logs = Query("SELECT Node FROM logperf WHERE Node IN ('METER-20')");
        EXPECT_NE(logs.find("\nrow|METER-20|0x10|Yes|No|4|4|11|120|60|0.136|0.227|Yes|Yes|Yes|Yes|No|"),
                  std::string::npos)
            << logs;
        EXPECT_NE(Query("SELECT Node FROM logperf WHERE Node IN ('METER-22')").find("\nrows 0\n"), std::string::npos);

        const std::string refused = Query("SELECT Node FROM nosuch");
        EXPECT_EQ(refused, "failure 3 No such table 'nosuch'\n");

        // The same table as text on the debug console, and the client's commands there.
        const std::string text = Output({PROBEVIEW_PATH, console}, "get nodeinfo update METER-20\n"
                                                                   "get nodeperf update\n"
                                                                   "set client watch_tree on METER-20\n"
                                                                   "get client node_info METER-20\nquit\n");
        EXPECT_NE(text.find("METER-20"), std::string::npos) << text;
        EXPECT_NE(text.find("ION7650"), std::string::npos) << text;
        EXPECT_NE(text.find("\t7\t"), std::string::npos) << "the aggregate setup count: " << text;
        // Rates as measured in the text form.
        EXPECT_NE(text.find("\nMETER-20\tYes\tNo\t1\t4\t4\t11\t2\t1\t0.136364\t0.227273\t1\t1\t1\t1\t0\t\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("watch_tree: \nNode METER-20 on\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nMETER-20: setup parameters\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n aggregate count - 7"), std::string::npos) << text;
        EXPECT_EQ(NodeManager::WatchFlagsOfNode(kDevice), 1u);

        StartClientSubsystem();
        ServerShutdownEvent().Set();
        ClientShutdownEvent().Set();
        KyrShutdownEvent().Set();
        StopServerSubsystem();
        StopKyrSubsystem();
        own.Reset();
        meter.Reset();
        StopClientSubsystem();
        LAM::SetCoordinatorHooks({});
        qodl_shutdown();
    });
}

} // namespace
