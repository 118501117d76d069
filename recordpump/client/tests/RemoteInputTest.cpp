// Register inputs of a network node through the remote managers, the program layer
// and the scripted node; each scenario in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ClientTesting.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "recordpump/client/BooleanRegisterInput.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/KYRRequestManager.h"
#include "recordpump/client/LogRegisterInput.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/SynchronizationMessagesDC.h"

namespace
{

using namespace clienttest;

// A device tree, a fake connection and a scripted node stand in for the network, so one child
// process can drive a log register and a switch register of the same device. Both registers share
// one manager, whose poll request reads them together in a single program. A record request made
// through the log then goes out as a program of its own. Values set on the scripted node come back
// through the program layer into the registers, and the log reports them to the journal.
constexpr uint32_t kSwitch = 21;

// The log's position on method 40; its records first..last on method 21.
ValueMaker LogAnswers(std::atomic<uint32_t>& position)
{
    // The position is loaded on each call through the captured reference, so an answer shows its
    // value at the moment of the read.
    return [&position](RegisteredMemoryBlob* a, uint32_t method) -> PICType* {
        if (method == 40) {
            return new (a) UnsignedType(position.load(), a);
        }
        // A method other than 40 gets both records, whatever range was asked for.
        auto* records = new (a) PICStrucArray<LogRecordType>(a);
        for (uint32_t number : {998u, 999u}) {
            records->Append(new (a) LogRecordType(new (a) UnsignedType(number, a), new (a) UnsignedType(number, a),
                                                  new (a) PICTypeContainer(a), a));
        }
        return records;
    };
}

TEST(RemoteInputs, TheStandingReadsRideOnThePollAndOwnRequestsGetTheirRecords)
{
    InChild([] {
        testing::ScopedEnvironment noWatch("QEL_NO_ARBWATCH", "1");
        ClientScenario scenario;
        scenario.Start();
        const std::unique_ptr<ObjList> tree = DeviceTree();
        ScriptedClientNode node(scenario.Fake(), tree.get());
        std::atomic<uint32_t> position{1000};
        node.SetValue(kMeterOutput, LogAnswers(position));
        node.SetValue(kSwitch, BooleanValue(true));

        LogRegisterInput::Reference log = LogRegisterInput::Find(CompleteObjectHandle(kMeterOutput, kDevice));
        BooleanRegisterInput::Reference on = BooleanRegisterInput::Lookup(CompleteObjectHandle(kSwitch, kDevice));
        ASSERT_TRUE(log);
        ASSERT_TRUE(on);
        EXPECT_EQ(log->GetNodeManager().Get(), on->GetNodeManager().Get()) << "one manager per node";
        NotificationJournal journal;
        log->AddView(&journal);

        // The test sends the manager's poll itself, so it need not wait for a polling interval.
        KYRRequest* poll = log->GetNodeManager()->GetLockOwner();
        poll->SetAttributes(NodeManager::PollAttributes(false));
        poll->Send(); // as the request manager's thread sends it
        ASSERT_TRUE(journal.WaitFor("RegisterInput::ValueChanged"));
        EXPECT_EQ(log->GetCurrentPosition(), 1000u);
        // The journal listens to the log alone, so the switch's value has to be waited for
        // separately.
        ASSERT_TRUE(testing::WaitUntil([&] { return on->GetValueState() == 1; }));
        EXPECT_TRUE(on->GetState());
        ASSERT_FALSE(node.Programs().empty());
        const std::vector<uint32_t> polled = node.Programs().back();
        EXPECT_NE(std::find(polled.begin(), polled.end(), kMeterOutput), polled.end());
        EXPECT_NE(std::find(polled.begin(), polled.end(), kSwitch), polled.end());

        KYRRequest* own = log->QueueRecordRequest(998, 999, nullptr);
        ASSERT_NE(own, nullptr);
        ASSERT_TRUE(journal.WaitFor("RegisterInput::ResponseComplete"));
        EXPECT_EQ(journal.Count("LogRegisterInput::NewRecords"), 1u);
        // The own request names just the meter output; had it been merged into the poll, the
        // switch's handle would be here too.
        EXPECT_EQ(node.Programs().back(), std::vector<uint32_t>{kMeterOutput});
        EXPECT_EQ(log->PendingRequestCount(), 0u);
        log->RemoveView(&journal);
        ClientShutdownEvent().Set();
        KYRRequestManager::Shutdown();
    });
}

} // namespace
