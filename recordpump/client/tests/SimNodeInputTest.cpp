// Register inputs against a simulated device in a process of its own, through the
// communications-server stand-in in this process and the program layer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "CommServer.h"
#include "DeviceProcess.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "nodes/mssngr.h"
#include "recordpump/client/BooleanRegisterInput.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/KYRRequestManager.h"
#include "recordpump/client/LogRegisterInput.h"
#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace
{

using namespace clienttest;
using simnodetest::DeviceProcess;

// WriteTree inserts these into the tree that DeviceTree() returns, so they must not collide with
// handles used there.
constexpr uint32_t kRecorder = 40;
constexpr uint32_t kLog = 41;
constexpr uint32_t kStatus = 42;
constexpr uint32_t kSwitch = 43;

// The fixture's device tree with a recorder whose data log holds records 5..9 of a
// rollover of 1000, and a switch register that is on.
void WriteTree(const std::string& file)
{
    std::unique_ptr<ObjList> tree = DeviceTree();
    auto* recorder = new ModuleObj(kRecorder, 500, kMeterManager, QOString("Recorder"));
    // The recorder lists the log and its status as outputs. The switch has the recorder as its
    // parent but is not listed, as it is read through its own input.
    recorder->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{kLog, kStatus});
    tree->Insert(kRecorder, recorder);
    auto* log = new LogRegisterObj(kLog, 30, kRecorder, QOString("Log"));
    log->depth = 5;
    log->rollover = 1000;
    // The position is the number of the next record. With a depth of 5 the log holds 10 - 5 = 5 up
    // to 9, and the requests in the test are chosen around that range.
    log->position = 10;
    tree->Insert(kLog, log);
    tree->Insert(kStatus, new BoolObj(kStatus, 21, kRecorder, QOString("Full")));
    auto* on = new BoolObj(kSwitch, 21, kRecorder, QOString("Switch"));
    on->SetValueText(new QOString("1"));
    tree->Insert(kSwitch, on);
    // The stream is closed when the function returns, so the file is complete before the device
    // process opens it.
    std::ofstream out(file);
    SaveObjectTree(*tree, out);
}

std::vector<uint32_t> Numbers(LogRegisterInput::NewRecords* message)
{
    std::vector<uint32_t> numbers;
    // A message may carry no record list; it then gives an empty vector, the same as an empty
    // list.
    if (message->Records() != nullptr) {
        for (uint32_t i = 0; i < message->Records()->Count(); ++i) {
            numbers.push_back(message->Records()->At(int32_t(i))->RecordNumber());
        }
    }
    return numbers;
}

// Keeps the record numbers of each NewRecords.
class Records : public NotificationJournal
{
public:
    void Update(PTModel* model, PTModel::Message* message) override
    {
        // Turns the message into one line, such as "records 7 8 9", or just "records" when it
        // holds none. It returns before the base class journals it; other messages go there and
        // are kept by name, which is what WaitFor looks for.
        if (auto* records = dynamic_cast<LogRegisterInput::NewRecords*>(message)) {
            std::string line = "records";
            for (uint32_t number : Numbers(records)) {
                line += " " + std::to_string(number);
            }
            Add(line);
            return;
        }
        NotificationJournal::Update(model, message);
    }
};

TEST(SimNodeInputs, ALogInputAndABooleanInputFollowTheDevice)
{
    InChild([] {
        // Declared first so that it is in force before the scenario is built and until after it is
        // gone.
        testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
        ClientScenario scenario;
        NodeMessenger::SetConnectionFactory(nullptr); // the real connection, not the scenario's fake
        commserver::CommServer server;
        // Port 0 lets the server choose, and the number it returns goes into the configuration
        // below. The server must therefore start before the rewrite, and the rewrite must come
        // before scenario.Start().
        const uint16_t port = server.Start(0);
        scenario.Fixture().Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(scenario.Fixture().Database().ConnectionString()) + "\"" +
            testing::FreeDiagnosticPortBase(12) + "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
            std::to_string(port) + "\"/>"));
        const std::string file = scenario.Fixture().Installation().Directory() + "/device.dat";
        WriteTree(file);
        // The log stands at its position: a record a second would move it before a
        // loaded machine's first poll.
        DeviceProcess device({"--tree", file, "--node", kDevice, "--interval", "3600000"});
        ASSERT_TRUE(device.Started());
        // The device must be known to the server before the client starts, and the client's own
        // node before the poll goes out; otherwise the poll could find no one to answer.
        ASSERT_TRUE(server.WaitConnected(kDevice, true, testing::kEndToEndBound));
        scenario.Start();
        ASSERT_TRUE(server.WaitConnected(kOwnNode, true, testing::kEndToEndBound));

        LogRegisterInput::Reference log = LogRegisterInput::Find(CompleteObjectHandle(kLog, kDevice));
        BooleanRegisterInput::Reference on = BooleanRegisterInput::Lookup(CompleteObjectHandle(kSwitch, kDevice));
        ASSERT_TRUE(log);
        ASSERT_TRUE(on);
        // The same 1000 as the rollover written into the device's log.
        log->SetRecordModulus(1000);
        Records journal;
        // Added before the poll is sent, so the first ValueChanged cannot be missed.
        log->AddView(&journal);

        KYRRequest* poll = log->GetNodeManager()->GetLockOwner();
        poll->SetAttributes(NodeManager::PollAttributes(false));
        poll->Send(); // as the request manager's thread sends it
        ASSERT_TRUE(journal.WaitFor("RegisterInput::ValueChanged"));
        EXPECT_EQ(log->GetCurrentPosition(), 10u);
        // The journal watches the log input only, so the switch has to be awaited by its own
        // state.
        ASSERT_TRUE(testing::WaitUntil([&] { return on->GetValueState() == 1; }, testing::kEndToEndBound));
        EXPECT_TRUE(on->GetState());

        // The range 7 to 12 reaches past the last record held, 9, so the answer is 7, 8 and 9 and
        // not an error.
        log->QueueRecordRequest(7, 12, nullptr);
        ASSERT_TRUE(journal.WaitFor("RegisterInput::ResponseComplete"));
        log->QueueRecordRequest(100, 200, nullptr);
        // The journal counts from the start, so each wait asks for one more completion than the
        // last. Waiting between requests keeps their answers in order.
        ASSERT_TRUE(journal.WaitFor("RegisterInput::ResponseComplete", 2));
        log->RequestLogStatus(kStatus, nullptr);
        ASSERT_TRUE(journal.WaitFor("RegisterInput::ResponseComplete", 3));
        EXPECT_EQ(log->IsLogFull(), 0u);
        EXPECT_EQ(journal.Count("records 7 8 9"), 1u) << "the records held in the range";
        EXPECT_EQ(journal.Count("records"), 2u) << "none in the range: no records";
        EXPECT_TRUE(scenario.Log().Matching("Requested records").empty());
        // The journal is declared after the input's reference and is destroyed first, so it must
        // be detached while both still exist.
        log->RemoveView(&journal);
        // The event is set before Shutdown is called, so code that checks it already sees the
        // shutdown by then.
        ClientShutdownEvent().Set();
        KYRRequestManager::Shutdown();
    });
}

} // namespace
