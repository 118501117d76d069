// The server's start-up end to end: the communications-server stand-in, a simulated
// device and the server, each in a process of its own, and a node that calls the
// server's objects; the server is started twice on one tree folder.
#include <suite.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceProcess.h"
#include "ServerInstallation.h"
#include "TreeBuilders.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "testing/Bounds.h"
#include "testing/LineProcess.h"
#include "testing/NetworkFixture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/Wait.h"

namespace
{

namespace fs = std::filesystem;

constexpr const char* kServer = "RECORDPUMP.LOCAL";
constexpr const char* kPeer = "PEER.LOCAL";
constexpr const char* kDevice = "METER-20";
constexpr const char* kPassword = "4711";
constexpr std::chrono::milliseconds kBound = testing::kEndToEndBound;

// The device's log and switch.
constexpr uint32_t kLog = 0x40;
constexpr uint32_t kSwitch = 0x50;
// The first external boolean module, its switch, and the first log acquisition module.
constexpr uint32_t kExtBoolManager = 524288;
constexpr uint32_t kExtBool = kExtBoolManager + 256;
constexpr uint32_t kExtBoolSwitch = kExtBool + 16;
constexpr uint32_t kLam = 327680 + 256;

// The bound of every wait on a program's output.
class Child : public testing::LineProcess
{
public:
    explicit Child(std::vector<std::string> arguments) : LineProcess(std::move(arguments), kBound) {}
};

// The device: the feature manager and the factory module a tree retrieval reads first,
// a recorder with a data log, and a switch that is on in a module of its own (a
// recorder's second output would be its log's status, which reads "not full").
void WriteDeviceTree(const fs::path& file)
{
    using namespace nodestest;
    ObjList tree;
    Manager(tree, 2, 0, "Feature Manager", {100}, 0);
    Module(tree, 3, 2, "Factory", {4, 5, 6, 7, 8});
    for (uint32_t handle = 4; handle <= 8; ++handle) {
        Reg(tree, handle, 3, ("Factory " + std::to_string(handle)).c_str(), "\"text\"");
    }
    Manager(tree, 100, 2, "Recorder Manager", {10, 11}, 0);
    Module(tree, 10, 100, "Recorder", {}, {kLog});
    auto* log = Add(tree, new LogRegisterObj(kLog, 30, 10, QOString("Log")));
    log->depth = 5;
    log->rollover = 1000;
    log->position = 10;
    Module(tree, 11, 100, "Switches", {}, {kSwitch});
    auto* on = Add(tree, new BoolObj(kSwitch, 21, 11, QOString("Switch")));
    on->SetValueText(new QOString("1"));
    for (RegisterObj* reg : std::initializer_list<RegisterObj*>{log, on}) {
        reg->securityLevels = std::make_unique<SecurityLevels>();
        reg->securityLevels->Set(128, 3);
    }
    std::ofstream out(file);
    SaveObjectTree(tree, out);
}

std::string Call(Child& peer, const char* access, const char* node, uint32_t handle, uint32_t method,
                 const std::string& argument)
{
    return peer.Ask(std::string(access) + " " + node + " " + std::to_string(handle) + " " + std::to_string(method) +
                    " " + argument);
}

class ServerEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        fixture = std::make_unique<testing::NetworkFixture>(
            testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
            "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES (17, 'PEER.LOCAL', 1, 2);");
        commserver = std::make_unique<Child>(std::vector<std::string>{COMMSERVER_PATH, "--port", "0"});
        ASSERT_TRUE(commserver->Started());
        const std::string listening = commserver->WaitForLine("listening ");
        ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;
        port = listening.substr(10);
        fixture->Installation().Rewrite(servertest::ServerSettings(*fixture, port, kPassword));
        folder = fs::path(fixture->Installation().Directory()) / "server";
        deviceTree = fs::path(fixture->Installation().Directory()) / "device.dat";
        WriteDeviceTree(deviceTree);
    }

    std::unique_ptr<Child> StartServer(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> arguments{OWN_SERVER_PATH, kServer, folder.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        auto server = std::make_unique<Child>(arguments);
        EXPECT_TRUE(server->Started());
        // The lines before "ready" stay to be taken: a loaded module may write its own.
        EXPECT_TRUE(testing::WaitUntil([&] { return server->Text().find("\nready\n") != std::string::npos; }, kBound))
            << server->Text();
        return server;
    }

    std::unique_ptr<testing::NetworkFixture> fixture;
    std::unique_ptr<Child> commserver;
    std::string port;
    fs::path folder;
    fs::path deviceTree;
};

TEST_F(ServerEndToEnd, AModuleMadeByAnotherNodeOutlivesARestart)
{
    // No tree watch: the server's node managers leave it out.
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    Child peer({PEER_NODE_PATH, kPeer, kPassword});
    ASSERT_EQ(peer.WaitForLine("ready"), "ready");

    std::unique_ptr<Child> server = StartServer();
    // The feature manager's six managers.
    EXPECT_EQ(Call(peer, "r", kServer, 2, 1004, "void"),
              " UnsignedArrayType {  256u 262144u 327680u 393216u 458752u 524288u  }");
    // Creating needs the installation's write password.
    EXPECT_EQ(Call(peer, "r", kServer, kExtBoolManager, 1500, "void").rfind("failure 11 ", 0), 0u);
    EXPECT_EQ(Call(peer, "w", kServer, kExtBoolManager, 1500, "void"), std::to_string(kExtBool));
    const std::string off = Call(peer, "r", kServer, kExtBoolSwitch, 21, "void");
    EXPECT_EQ(Call(peer, "w", kServer, kExtBoolSwitch, 22, "u 1"), "1");
    const std::string on = Call(peer, "r", kServer, kExtBoolSwitch, 21, "void");
    EXPECT_NE(on, off);
    ASSERT_TRUE(server->End());
    EXPECT_TRUE(fs::exists(folder / kServer));

    // The second start loads the module and its switch from the tree the first saved.
    server = StartServer();
    EXPECT_EQ(Call(peer, "r", kServer, kExtBool, 2, "void"), "Ext Bool 1");
    EXPECT_EQ(Call(peer, "r", kServer, kExtBoolSwitch, 21, "void"), on);
    EXPECT_TRUE(server->End());
    EXPECT_TRUE(peer.End());
}

TEST_F(ServerEndToEnd, AnEnableInputOnADeviceLinksWhileItsSwitchIsOnAndUnlinksWhileItIsOff)
{
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    // The device's registers stand still: only the test changes its switch.
    simnodetest::DeviceProcess device({"--tree", deviceTree.string(), "--node", kDevice, "--interval", "3600000"});
    ASSERT_TRUE(device.WaitConnected(kDevice));
    Child peer({PEER_NODE_PATH, kPeer, kPassword});
    ASSERT_EQ(peer.WaitForLine("ready"), "ready");
    std::unique_ptr<Child> server = StartServer();
    ASSERT_EQ(Call(peer, "r", kDevice, kSwitch, 21, "void"), "1");

    // A log acquisition module acquiring the device's log, enabled by the device's
    // switch; the tree's first module is on line, and its setups are written off line.
    EXPECT_EQ(Call(peer, "w", kServer, kLam, 1031, "b 0"), "1");
    EXPECT_EQ(Call(peer, "w", kServer, kLam + 1, 22, "t Data Source=db1"), "1");
    EXPECT_EQ(Call(peer, "w", kServer, kLam + 2, 22, "t Input Logs"), "1");
    const std::string log = std::to_string(kLog) + "@" + kDevice;
    const std::string enable = std::to_string(kSwitch) + "@" + kDevice;
    EXPECT_EQ(Call(peer, "w", kServer, kLam, 1001, "h " + log + " " + enable), "1");
    EXPECT_EQ(Call(peer, "w", kServer, kLam, 1031, "b 1"), "1");
    const std::string enabled = "0x50100@RECORDPUMP.LOCAL enabled by 0x50@METER-20";
    const std::string disabled = "0x50100@RECORDPUMP.LOCAL disabled by 0x50@METER-20";
    EXPECT_NE(server->WaitForLine("coordinator METER-20 made input"), "") << server->Text();
    EXPECT_NE(server->WaitForLine("coordinator METER-20 AddInput 64"), "") << server->Text();
    // The switch as the device reports it: the enable line, then the link.
    EXPECT_NE(server->WaitForLine(enabled), "") << server->Text();
    EXPECT_NE(server->WaitForLine("coordinator METER-20 Link"), "") << server->Text();
    ASSERT_TRUE(server->End());

    // Loaded on line, the module's coordinators ask for the device's tree before the
    // client's first pass, so its polls go on and follow the switch.
    server = StartServer();
    EXPECT_NE(server->WaitForLine("coordinator METER-20 AddInput 64"), "") << server->Text();
    EXPECT_NE(server->WaitForLine(enabled), "") << server->Text();
    EXPECT_NE(server->WaitForLine("coordinator METER-20 Link"), "") << server->Text();
    ASSERT_EQ(Call(peer, "w", kDevice, kSwitch, 22, "b 0"), "1");
    EXPECT_NE(server->WaitForLine(disabled), "") << server->Text();
    EXPECT_NE(server->WaitForLine("coordinator METER-20 Unlink"), "") << server->Text();
    ASSERT_EQ(Call(peer, "w", kDevice, kSwitch, 22, "b 1"), "1");
    EXPECT_NE(server->WaitForLine(enabled), "") << server->Text();
    EXPECT_NE(server->WaitForLine("coordinator METER-20 Link"), "") << server->Text();
    EXPECT_TRUE(server->End());
    EXPECT_TRUE(peer.End());
}

std::string FileText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ServerEndToEnd, NoCredentialReachesTheTreeItsBackupTheRegisterOrTheOutput)
{
    testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
    const std::vector<std::string> secrets{"SecretA1", "SecretB2", "SecretC3", "SecretD4", "SecretE5", "SecretF6"};
    fixture->Installation().Rewrite(servertest::ServerSettings(
        *fixture, port, kPassword,
        "<dataSource connection=\"Provider=SQLOLEDB; Data Source=db1; User Id=SecretA1; pwd=SecretB2\" "
        "connectTimeout=\"15\"/>"));
    Child peer({PEER_NODE_PATH, kPeer, kPassword});
    ASSERT_EQ(peer.WaitForLine("ready"), "ready");
    const std::vector<std::string> commandLine{"-s", "Data Source=db1;UID=u;Password=SecretC3", "PWD=SecretD4"};
    std::unique_ptr<Child> server = StartServer(commandLine);
    std::vector<std::string> read;
    read.push_back(Call(peer, "r", kServer, kLam + 1, 21, "void"));
    EXPECT_NE(read.back().find("Data Source=db1"), std::string::npos) << read.back();
    EXPECT_EQ(Call(peer, "w", kServer, kLam, 1031, "b 0"), "1");
    // A remote writer's credential, the last item of its text.
    EXPECT_EQ(Call(peer, "w", kServer, kLam + 1, 22, "t Data Source=db1; Uid=x; PASSWORD=SecretE5"), "1");
    read.push_back(Call(peer, "r", kServer, kLam + 1, 21, "void"));
    EXPECT_NE(read.back().find("Data Source=db1"), std::string::npos) << read.back();
    ASSERT_TRUE(server->End());
    std::string output = server->Text();

    // The second save keeps the first as the backup.
    server = StartServer(commandLine);
    EXPECT_EQ(Call(peer, "w", kServer, kLam + 1, 22, "t Data Source=db2;User=y;Pwd=SecretF6;"), "1");
    read.push_back(Call(peer, "r", kServer, kLam + 1, 21, "void"));
    EXPECT_NE(read.back().find("Data Source=db2"), std::string::npos) << read.back();
    ASSERT_TRUE(server->End());
    output += server->Text();
    EXPECT_TRUE(peer.End());

    const std::string tree = FileText(folder / kServer);
    const std::string backup = FileText(folder / (std::string(kServer) + ".backup"));
    EXPECT_NE(tree.find("generator: "), std::string::npos);
    EXPECT_NE(tree.find("Data Source=db2"), std::string::npos);
    EXPECT_NE(backup.find("Data Source=db1"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> places{
        {"tree", tree}, {"backup", backup}, {"output", output}, {"peer", peer.Text()}};
    for (const std::string& secret : secrets) {
        for (const auto& [place, text] : places) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the " << place << ":\n" << text;
        }
        for (const std::string& value : read) {
            EXPECT_EQ(value.find(secret), std::string::npos) << value;
        }
    }
}

} // namespace
