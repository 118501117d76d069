// The client end to end: the communications-server and tree-watch stand-ins in this
// process, two simulated devices of one site as processes of their own, and the own
// node answered from its own tree; register inputs read a device through the polls.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "CommServer.h"
#include "DeviceProcess.h"
#include "TreeWatchPeer.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "nodes/mssngr.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/Arbwatch.h"
#include "recordpump/client/BooleanRegisterInput.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/KYRRequestManager.h"
#include "recordpump/client/LogRegisterInput.h"
#include "recordpump/client/NodeManagers.h"
#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/TimeConversion.h"

namespace
{

using namespace clienttest;

// A second device on METER-20's site.
constexpr const char* kNeighbour = "METER-27";
const char* const kNeighbourSql =
    "INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, "
    "OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, "
    "OfflineTimeoutPeriod, OfflineDeviceDriverEnabled) VALUES "
    "(27, 'METER-27', 1, 2, 1, '14', TRUE, 10, 200, 2500, 4, 5, 2, 40000, TRUE);"
    "INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (111, 1, 'METER-27', 'Meter 27');";

// A simulated device; it ends with its input.
class Device : public simnodetest::DeviceProcess
{
public:
    Device(const std::string& treeFile, const char* name)
        : DeviceProcess({"--tree", treeFile, "--node", name, "--interval", "1000"})
    {
    }
};

// The trees a manager posted, and whether each held the handle asked for.
class TreeRecord : public PTView
{
public:
    explicit TreeRecord(uint32_t handle) : handle_(handle) {}
    void Update(PTModel*, PTModel::Message* message) override
    {
        auto* clean = dynamic_cast<NodeManager::CleanTree*>(message);
        if (clean == nullptr) {
            return;
        }
        const bool asked = clean->Requested() != nullptr && clean->Requested()->levels.count(handle_) == 1;
        const bool held = clean->Objects() != nullptr && clean->Objects()->Find(handle_) != nullptr;
        trees += 1;
        complete += asked && held ? 1 : 0;
    }
    std::atomic<int> trees{0};
    std::atomic<int> complete{0};

private:
    uint32_t handle_;
};

size_t Containing(const treewatch::TreeWatchPeer& peer, const std::string& text)
{
    size_t n = 0;
    for (const std::string& request : peer.Requests()) {
        n += request.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

void Ask(NodeManager& manager, uint32_t handle)
{
    Uint32Set handles;
    handles.Insert(handle);
    manager.RequestObjects(&handles);
}

// Module 10's outputs gain a data log and a boolean register.
constexpr uint32_t kDataLog = 42;
constexpr uint32_t kSwitch = 43;

std::unique_ptr<ObjList> DeviceWithLog()
{
    std::unique_ptr<ObjList> tree = DeviceTree();
    auto* module = dynamic_cast<ModuleObj*>(tree->Find(kMeterModule));
    auto* log = new LogRegisterObj(kDataLog, 30, kMeterModule, QOString("Data Log"));
    log->depth = 1;
    log->rollover = 1000;
    log->position = 10;
    auto* on = new BoolObj(kSwitch, 21, kMeterModule, QOString("Switch"));
    on->onName = std::make_unique<QOString>("Closed");
    on->offName = std::make_unique<QOString>("Open");
    on->SetValueText(new QOString("1"));
    for (RegisterObj* object : std::initializer_list<RegisterObj*>{log, on}) {
        object->securityLevels = std::make_unique<SecurityLevels>();
        object->securityLevels->Set(128, 3);
        object->objectList = tree.get();
        tree->Insert(object->handle, object);
        module->outputs->push_back(object->handle);
    }
    return tree;
}

TimedKyrObjListPtrWithSave g_ownTree(nullptr);

TEST(ClientEndToEnd, TreesPollsInputsAndDirtySetupsOverTheNetwork)
{
    InChild([] {
        ClientScenario scenario(kNeighbourSql);
        NodeMessenger::SetConnectionFactory(nullptr);
        commserver::CommServer server;
        treewatch::TreeWatchPeer watch;
        const uint16_t serverPort = server.Start(0);
        const uint16_t watchPort = watch.Start(0);
        scenario.Fixture().Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(scenario.Fixture().Database().ConnectionString()) + "\"" +
            testing::FreeDiagnosticPortBase(12) + "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
            std::to_string(serverPort) + "\" treeWatchPort=\"" + std::to_string(watchPort) + "\"/>"));
        const std::string treeFile = scenario.Fixture().Installation().Directory() + "/device.dat";
        {
            std::ofstream out(treeFile);
            SaveObjectTree(*DeviceWithLog(), out);
        }
        Device first(treeFile, kDevice);
        Device second(treeFile, kNeighbour);
        ASSERT_TRUE(first.Started() && second.Started());
        ASSERT_TRUE(server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        ASSERT_TRUE(server.WaitConnected(kNeighbour, true, testing::kEndToEndBound));
        scenario.Start(kOwnNode);
        ASSERT_TRUE(server.WaitConnected(kOwnNode, true, testing::kEndToEndBound));

        // The own node, answered from its own tree without the network.
        std::unique_ptr<ObjList> own = DeviceTree(11);
        TreeAnswers ownAnswers(own.get());
        TreeAnswers::Install(&ownAnswers);
        g_ownTree = TimedKyrObjListPtrWithSave(30, own.release());
        SetOwnTreeSource([] { return g_ownTree; });

        NodeManager::Reference local = NodeManager::FindLocal(kOwnNode);
        NodeManager::Reference meter = NodeManager::FindRemote(kDevice);
        NodeManager::Reference neighbour = NodeManager::FindRemote(kNeighbour);
        EXPECT_EQ(Containing(watch, "dirty\nMETER-20\n."), 1u);
        EXPECT_EQ(Containing(watch, "dirty\nMETER-27\n."), 1u);
        TreeRecord localTrees(kMeterOutput);
        TreeRecord meterTrees(kMeterOutput);
        TreeRecord neighbourTrees(kMeterOutput);
        local->AddView(&localTrees);
        meter->AddView(&meterTrees);
        neighbour->AddView(&neighbourTrees);
        std::ostringstream trace;
        GetClientSubsystemDiagnostics().SetLocal(&trace);
        ArbwatchOption()->SetValue(1);
        NodeManager::SetWatchFlagsForAll(1, true);
        // Updates of the managers as the client thread's passes make them, until the
        // condition holds. A manager is first updated once something has been asked of it:
        // an empty poll has no answer anyone hears, and would hold the node back.
        std::vector<NodeManager*> updated{local.Get(), meter.Get()};
        const auto updateUntil = [&](const std::function<bool()>& condition) {
            return testing::WaitUntil(
                [&] {
                    for (NodeManager* manager : updated) {
                        manager->Update(false);
                    }
                    return condition();
                },
                testing::kEndToEndBound);
        };

        // Through the tree watch, once its workers have made the tree clean; it holds no
        // tree yet, so the device fills it in.
        watch.SetNode(kDevice, treewatch::NodeRecord{"clean", "", 8, ""});
        Ask(*local.Get(), kMeterOutput);
        Ask(*meter.Get(), kMeterOutput);
        ASSERT_TRUE(updateUntil([&] { return meterTrees.trees == 1 && localTrees.trees == 1; }));
        EXPECT_EQ(meterTrees.complete.load(), 1);
        EXPECT_EQ(localTrees.complete.load(), 1);
        EXPECT_EQ(local->GetAggregateSetupCount(), 11);
        EXPECT_EQ(Containing(watch, "offline\nRECORDPUMP.LOCAL\nMETER-20\n86400\nretrieve"), 1u);
        ASSERT_TRUE(testing::WaitUntil([&] { return watch.Node(kDevice).state == "clean"; }, testing::kEndToEndBound))
            << "put back on line";
        EXPECT_NE(watch.Node(kDevice).tree.find("Power Meter"), std::string::npos) << "written back";

        {
            // From the device alone.
            testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
            ASSERT_TRUE(testing::WaitUntil([] { return LiveRetrievals() == 0; }, testing::kEndToEndBound));
            Ask(*neighbour.Get(), kMeterOutput);
            updated.push_back(neighbour.Get());
            ASSERT_TRUE(updateUntil([&] { return neighbourTrees.trees == 1; }));
            EXPECT_EQ(neighbourTrees.complete.load(), 1);
            EXPECT_EQ(Containing(watch, "METER-27\n86400"), 0u) << "never taken off line";

            // The polls carry the setup reads; the devices answer them.
            ASSERT_TRUE(updateUntil([&] {
                return meter->GetTreeState() == 3 && neighbour->GetTreeState() == 3 && local->GetTreeState() == 3;
            }));
            EXPECT_EQ(neighbour->GetCommStatus(), 4);
            EXPECT_EQ(meter->GetCommStatus(), 4);

            // A log input follows the data log's position and gets the records of a range;
            // a boolean input follows the switch. Their reads ride on the polls.
            LogRegisterInput::Reference log = LogRegisterInput::Find(CompleteObjectHandle(kDataLog, kNeighbour));
            BooleanRegisterInput::Reference on = BooleanRegisterInput::Lookup(
                CompleteObjectHandle(kSwitch, kNeighbour));
            ASSERT_TRUE(log && on);
            NotificationJournal inputs;
            log->AddView(&inputs);
            ASSERT_TRUE(updateUntil([&] { return inputs.Count("RegisterInput::ValueChanged") > 0; }));
            const uint32_t first = log->GetCurrentPosition();
            EXPECT_GE(first, 10u);
            ASSERT_TRUE(updateUntil([&] { return log->GetCurrentPosition() > first; })) << "the device moves on";
            ASSERT_TRUE(testing::WaitUntil([&] { return on->GetValueState() == 1; }, testing::kEndToEndBound));
            EXPECT_NO_THROW(on->GetState());
            const uint32_t last = log->GetCurrentPosition();
            ASSERT_NE(log->QueueRecordRequest(last - 1, last, nullptr), nullptr);
            ASSERT_TRUE(inputs.WaitFor("LogRegisterInput::NewRecords"));
            log->RemoveView(&inputs);
            log.Reset();
            on.Reset();

            // A changed setup count makes the tree dirty and fetched again.
            ASSERT_EQ(second.Command("counter 2 9"), "applied");
            neighbour->GetLockOwner()->SetTime(TickSeconds() - 301.0);
            ASSERT_TRUE(updateUntil([&] { return neighbour->GetTreeState() == 2; }));
            neighbour->SetTreeRetryTime(0);
            ASSERT_TRUE(updateUntil([&] { return neighbourTrees.trees == 2; }));
            EXPECT_EQ(neighbour->GetAggregateSetupCount(), 9);
            EXPECT_EQ(neighbourTrees.complete.load(), 1) << "the fetch of a dirty tree asks for no object";
        }

        // The client's thread runs its passes until the stop, which ends every thread.
        StartClientSubsystem();
        local->RemoveView(&localTrees);
        meter->RemoveView(&meterTrees);
        neighbour->RemoveView(&neighbourTrees);
        local.Reset();
        meter.Reset();
        neighbour.Reset();
        StopClientSubsystem();
        EXPECT_EQ(LiveRetrievals(), 0u);
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
        SetOwnTreeSource(nullptr);
        TreeAnswers::Install(nullptr);
    });
}

} // namespace
