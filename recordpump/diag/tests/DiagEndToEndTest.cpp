// The query register end to end: the communications-server stand-in and the server's
// own node with its diagnostics and log acquisition modules in this process, a
// simulated device whose manager the client keeps, and another node that queries the
// tables through the communications server; the debug console reads the same tables.
// The log coordinators are stood in for (exact counts), then the real ones download
// the device's logs into a data source.
#include <ado.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "CommServer.h"
#include "CoordinatorFakes.h"
#include "DeviceProcess.h"
#include "FailureValues.h"
#include "RecordingDevice.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"
#include "network/NOM.h"
#include "nodes/mssngr.h"
#include "qodl/qodl.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/coordinators/CoordinatorHooks.h"
#include "recordpump/diag/DiagTables.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/node/HypKyr.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"
#include "recordpump/node/LogAcquisition.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "testing/Bounds.h"
#include "testing/FixtureDatabase.h"
#include "testing/FreePort.h"
#include "testing/LineProcess.h"
#include "testing/ScopedEnvironment.h"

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
    testing::LineProcess program(std::move(arguments), testing::kEndToEndBound);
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

// The server's start-up in this process over the tree folder, with the debug log on
// the console and the diagnostics' makers first (the coordinators' hooks are the
// caller's); a running server has its object-subsystem and client threads too.
class OwnServer
{
public:
    OwnServer(const std::string& console, const std::string& folder, bool running)
    {
        qodl_init("recordpump", console.c_str(), "", false, false);
        RH_DiagMod::CreateDiagTables();
        InstallDiagnosticsHooks();
        std::filesystem::create_directories(folder);
        NOM::Instance()->Refresh(true);
        InitClientSubsystem(kOwnNode, 5000, "");
        HYP_ProgramManager::Start(kOwnNode, 5000);
        HYP_ProgramManager::CreateInstance(kOwnNode);
        InitializeKyrSubsystem(kOwnNode, folder.c_str(), "", "");
        own_ = NodeManager::FindLocal(kOwnNode);
        if (running) {
            StartKyrSubsystemThread();
            StartClientSubsystem();
        }
        RH_ServerSubsystemThread::Start();
    }

    void Stop()
    {
        ServerShutdownEvent().Set();
        ClientShutdownEvent().Set();
        KyrShutdownEvent().Set();
        StopServerSubsystem();
        StopKyrSubsystem();
        own_.Reset();
        StopClientSubsystem();
        LAM::SetCoordinatorHooks({});
        qodl_shutdown();
    }

private:
    NodeManager::Reference own_;
};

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
            testing::TestInstallation::Escape(scenario.Fixture().Database().ConnectionString()) + "\"" +
            testing::FreeDiagnosticPortBase(12) + "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
            std::to_string(port) + "\"/>"));
        const std::string treeFile = installation.Directory() + "/device.dat";
        {
            std::ofstream out(treeFile);
            SaveObjectTree(*DeviceTree(7, "ION7650", "SN-4711"), out);
        }
        Device device(treeFile, kDevice);
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        // Trees come from the devices themselves.
        testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");

        // The server's start-up, with the log coordinators stood in for.
        const std::string console = "diage2e" + std::to_string(getpid());
        testing::CallLog calls;
        InstallCoordinatorStandIns(calls);
        OwnServer own(console, installation.Directory() + "/tree", false);
        ASSERT_TRUE(server.WaitConnected(kOwnNode, true, testing::kEndToEndBound));
        RegisteredMemoryBlob blob;
        const PICType& created = HYP_KYR::InvokeOnObject(kDiagnosticsManager, 1500, *new (&blob) VoidType(&blob));
        ASSERT_NE(dynamic_cast<const UnsignedType*>(&created), nullptr);

        // The client fetches the device's tree and reads its setup.
        NodeManager::Reference meter = NodeManager::FindRemote(kDevice);
        ASSERT_TRUE(meter);
        Uint32Set asked;
        asked.Insert(kMeterOutput);
        meter->RequestObjects(&asked);
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
                meter->Update(false);
                return meter->GetTreeState() == 3 && meter->GetAggregateSetupCount() == 7;
            },
            testing::kEndToEndBound));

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
        ASSERT_TRUE(testing::WaitUntil([&] { return calls.Contains("METER-20.Link"); }, testing::kEndToEndBound));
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
        meter.Reset();
        own.Stop();
    });
}

// The device of the real downloads.
using namespace recordingdevice;
// The first log acquisition module of the own tree.
constexpr uint32_t kFirstAcquisition = kAcquisitionManager + 256;

// The cells of the answer's first line that begins with the prefix, or none.
std::vector<std::string> Cells(const std::string& answer, const std::string& prefix, char separator)
{
    size_t at = answer.rfind(prefix, 0) == 0 ? 0 : answer.find("\n" + prefix);
    if (at == std::string::npos) {
        return {};
    }
    at += answer[at] == '\n' ? 1 : 0;
    std::istringstream line(answer.substr(at, answer.find('\n', at) - at));
    std::vector<std::string> cells;
    for (std::string cell; std::getline(line, cell, separator);) {
        cells.push_back(cell);
    }
    return cells;
}

long long Number(const std::vector<std::string>& cells, size_t column)
{
    return column < cells.size() ? std::atoll(cells[column].c_str()) : -1;
}

// The rows the downloads stored for the device.
long long StoredRows(const std::string& dataSource)
{
    _ConnectionPtr connection(new Connection());
    connection->Open(dataSource.c_str(), "", "", adConnectUnspecified);
    const _RecordsetPtr rs = connection->Execute(
        "SELECT (SELECT COUNT(*) FROM LAM_Record WHERE NodeName = 'METER-20') + "
        "(SELECT COUNT(*) FROM LAM_Event WHERE NodeName = 'METER-20')");
    return static_cast<long long>(rs->GetFields()->GetItem(0L)->GetValue());
}

TEST(DiagnosticsEndToEnd, TheTablesCountWhatTheLogCoordinatorsDownload)
{
    InChild([] {
        // The site's other device out of the way: the module downloads METER-20 only.
        ClientScenario scenario(std::string(kPeerSql) + "UPDATE Device SET Enabled = FALSE WHERE ID = 25;");
        NodeMessenger::SetConnectionFactory(nullptr);
        testing::FixtureDatabase dataSource(testing::DatabaseBackend::SQLite, {"datasource"});
        commserver::CommServer server;
        const uint16_t port = server.Start(0);
        testing::NetworkFixture& fixture = scenario.Fixture();
        const std::string settings = "<configuration connection=\"" +
                                     testing::TestInstallation::Escape(fixture.Database().ConnectionString()) + "\"" +
                                     testing::FreeDiagnosticPortBase(12) +
                                     "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
                                     std::to_string(port) +
                                     "\"/><ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:4711}}\"/>"
                                     "<settings RP_PollingPeriod_s=\"1\"/>";
        fixture.Installation().Rewrite(testing::TestInstallation::Document(fixture.WithPasswords(settings)));
        const std::string installation = fixture.Installation().Directory();
        std::filesystem::create_directories(installation + "/data");
        std::filesystem::copy_file(dataSource.Name(), installation + "/data/lam.db");
        const std::string dataSourceText = "Provider=SQLite;Data Source=" + installation + "/data/lam.db";
        const std::string treeFile = installation + "/device.dat";
        WriteTree(treeFile);
        testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
        // A record and an event every 200 ms.
        simnodetest::DeviceProcess device({"--tree", treeFile, "--node", kDevice, "--interval", "200"});
        ASSERT_TRUE(device.Started());
        ASSERT_TRUE(server.WaitConnected(kDevice, true, testing::kEndToEndBound));

        const std::string console = "diagdl" + std::to_string(getpid());
        InstallCoordinatorHooks();
        OwnServer own(console, installation + "/tree", true);
        ASSERT_TRUE(server.WaitConnected(kOwnNode, true, testing::kEndToEndBound));
        RegisteredMemoryBlob blob;
        const PICType& created = HYP_KYR::InvokeOnObject(kDiagnosticsManager, 1500, *new (&blob) VoidType(&blob));
        ASSERT_NE(dynamic_cast<const UnsignedType*>(&created), nullptr);

        // The module, off line, takes the data source and the device's site, then goes on line.
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kFirstAcquisition, 1031, *new (&blob) BooleanType(0, &blob))),
                  0u);
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kFirstAcquisition + 1, 22,
                                                      *MakeStringValue(&blob, "Data Source=data/lam.db"))),
                  0u);
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kFirstAcquisition + 2, 22, *MakeStringValue(&blob, "SITE-A1"))),
                  0u);
        ASSERT_EQ(FailureCode(HYP_KYR::InvokeOnObject(kFirstAcquisition, 1031, *new (&blob) BooleanType(1, &blob))),
                  0u);

        // Both logs' rows once records of each were processed; the processed counts
        // never run ahead of what the data source holds.
        std::string logs;
        std::vector<std::string> data;
        std::vector<std::string> events;
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
                logs = Query("SELECT Node FROM logperf WHERE Node IN ('METER-20')");
                data = Cells(logs, "row|METER-20|0x200|", '|');
                events = Cells(logs, "row|METER-20|0x220|", '|');
                return Number(data, 7) > 0 && Number(events, 7) > 0;
            },
            testing::kEndToEndBound))
            << logs;
        const long long processed = Number(data, 7) + Number(events, 7);
        EXPECT_LE(processed, StoredRows(dataSourceText)) << logs;
        for (const std::vector<std::string>* log : {&data, &events}) {
            EXPECT_EQ((*log)[3], "Yes") << "responding: " << logs;
            EXPECT_EQ((*log)[4], "No") << "polling disabled: " << logs;
            EXPECT_EQ((*log)[12], "Yes") << "restored: " << logs;
            EXPECT_EQ((*log)[13], "Yes") << "managed: " << logs;
            EXPECT_EQ((*log)[14], "Yes") << "configured: " << logs;
        }
        EXPECT_NE(logs.find("\nrows 2\n"), std::string::npos) << logs;

        // The node's row sums its two logs, counted on since.
        const std::string performance = Query("SELECT Node FROM nodeperf");
        const std::vector<std::string> row = Cells(performance, "row|METER-20|", '|');
        ASSERT_GE(row.size(), 17u) << performance;
        EXPECT_EQ(row[2], "Yes") << performance;
        EXPECT_EQ(row[3], "No") << performance;
        EXPECT_EQ(Number(row, 4), 2) << "total logs: " << performance;
        EXPECT_GE(Number(row, 7), processed) << performance;
        EXPECT_LE(Number(row, 7), StoredRows(dataSourceText)) << performance;
        EXPECT_EQ(Number(row, 12), 2) << "restored logs: " << performance;
        EXPECT_EQ(Number(row, 13), 2) << "managed logs: " << performance;
        EXPECT_EQ(Number(row, 14), 2) << "configured logs: " << performance;
        EXPECT_NE(performance.find("\nrows 1\n"), std::string::npos) << performance;

        // The same table as text on the debug console.
        const std::string text = Output({PROBEVIEW_PATH, console}, "get nodeperf update\nquit\n");
        const std::vector<std::string> line = Cells(text, "METER-20\t", '\t');
        ASSERT_GE(line.size(), 16u) << text;
        EXPECT_EQ(line[1], "Yes") << text;
        EXPECT_EQ(line[2], "No") << text;
        EXPECT_EQ(Number(line, 3), 2) << text;
        EXPECT_GE(Number(line, 6), Number(row, 7)) << text;
        EXPECT_LE(Number(line, 6), StoredRows(dataSourceText)) << text;
        EXPECT_EQ(Number(line, 13), 2) << "configured logs: " << text;

        own.Stop();
    });
}

} // namespace
