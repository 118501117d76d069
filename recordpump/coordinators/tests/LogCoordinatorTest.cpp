// The log and event coordinators on the coordinator frame: the streams they make, the
// recorder and controller settings those read, counting along the chain, the event log
// register and missing objects asked of the controller.
#include <gtest/gtest.h>

#include "NodeFixture.h"
#include "recordpump/coordinators/EventCoordinator.h"
#include "recordpump/coordinators/EventLogControllerCoordinator.h"
#include "recordpump/coordinators/LogCoordinator.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/coordinators/RecorderCoordinator.h"

namespace nodetest
{
namespace
{

// Checks what a log coordinator takes from the module above it and what its streams count on. The
// tests build a recorder or an event log controller under the fixture's manager, feed it the
// fixture's object tree through Update where settings matter, and then read the result from the
// log coordinator that the module owns. Before that update the depth reads 0xFFFFFFFF. Reference
// counts are compared with values taken before a stream exists, because a reference on a stream is
// passed up to the log and the manager.
class LogCoordinatorTest : public ManagerTest
{
protected:
    // Puts the controller into the tree before making its coordinator, and hands that to the
    // manager before Restore, so the restore finds it among the modules. The manager keeps its own
    // reference beside the returned one.
    IRefPtr<EventLogControllerCoordinator> Controller()
    {
        tree.AddController(kController, kEventLog);
        IRefPtr<EventLogControllerCoordinator> made(
            new EventLogControllerCoordinator(kController, manager_.Get(), kEventLog));
        manager_->AddModuleCoordinator(made);
        manager_->Restore();
        return made;
    }
};

TEST_F(LogCoordinatorTest, ADataRecordersStreamsReadTheRecordersSettings)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder("\"stop-when-full\"", true);
    LogCoordinator* log = recorder->GetRecorderLog();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->GetDepth(), 0xFFFFFFFFu) << "not read yet";
    EXPECT_FALSE(log->IsStopWhenFull());
    // One update with the full tree is enough: the log shows the recorder's settings afterwards
    // without being updated itself.
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_EQ(log->GetDepth(), 500u);
    EXPECT_TRUE(log->IsStopWhenFull());
    EXPECT_EQ(log->GetStatusOutputHandle(), kStatus);
    EXPECT_EQ(log->GetReArmInput(), CompleteObjectHandle(0x401, kNode));
    // The status output is the second handle of the list. This list ends after the log, so the
    // handle read from the tree before is replaced by 0.
    const std::vector<uint32_t> one = {kLog};
    recorder->SetOutputHandles(&one);
    EXPECT_EQ(log->GetStatusOutputHandle(), 0u) << "a recorder with one output";

    // Both counts are taken before the first stream is made, so the differences below come from
    // the stream reference alone. The cast picks the KYRCoordinator base whose count is meant.
    const uint32_t before = static_cast<KYRCoordinator*>(log)->RefCount();
    const uint32_t managerBefore = manager_->RefCount();
    {
        const IRefPtr<DataCoordinator> stream = log->GetDataCoordinator("G1");
        ASSERT_NE(dynamic_cast<LogDataCoordinator*>(stream.Get()), nullptr);
        EXPECT_EQ(stream->GetLabel(), "0x200(G1)@METER-7");
        EXPECT_EQ(stream->GetName(), "G1");
        EXPECT_EQ(log->GetDataCoordinator("G1"), stream) << "one per stream name";
        EXPECT_EQ(static_cast<KYRCoordinator*>(log)->RefCount(), before + 1)
            << "a reference on the stream counts on its log";
        EXPECT_EQ(manager_->RefCount(), managerBefore + 1) << "and on the chain above";
        EXPECT_EQ(log->GetOwnerDepth(), 500u);
        EXPECT_EQ(log->GetOwnerNodeName(), kNode);
        EXPECT_TRUE(log->IsOwnerActive());
    }
    // The block has released its reference, yet the log still keeps the stream. If that hold
    // counted on the log, the two would keep each other alive and neither would be destroyed.
    EXPECT_EQ(static_cast<KYRCoordinator*>(log)->RefCount(), before)
        << "the log's own hold on its stream does not count on it";
}

TEST_F(LogCoordinatorTest, ACircularRecorderIsNotStopWhenFull)
{
    const IRefPtr<RecorderCoordinator> recorder = Recorder("\"circular\"", false);
    recorder->Update(tree.objects.get(), nullptr, nullptr);
    EXPECT_FALSE(recorder->GetRecorderLog()->IsStopWhenFull());
}

TEST_F(LogCoordinatorTest, AnEventLogControllersOneStreamIsAnEventStream)
{
    const IRefPtr<EventLogControllerCoordinator> controller = Controller();
    EventCoordinator* log = controller->GetEventLog();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->GetDepth(), 0xFFFFFFFFu);
    // The empty name is a valid stream name; the label then leaves out the parentheses, as in
    // 0x220@METER-7 beside 0x200(G1)@METER-7.
    const IRefPtr<DataCoordinator> stream = log->GetDataCoordinator("");
    ASSERT_NE(dynamic_cast<EventLogDataCoordinator*>(stream.Get()), nullptr);
    EXPECT_EQ(stream->GetLabel(), "0x220@METER-7");

    EXPECT_NE(log->FindEventLogRegister(tree.objects.get()), nullptr);
    EXPECT_EQ(log->FindLogRegister(tree.objects.get()), log->FindEventLogRegister(tree.objects.get()));
    // Puts a data log register under the handle the event log had, so the lookup succeeds by
    // handle and fails on the type.
    tree.objects->Insert(kEventLog, new LogRegisterObj(kEventLog, 30, kController, QOString("Data Log")));
    try {
        log->FindEventLogRegister(tree.objects.get());
        FAIL() << "a data log register";
    } catch (const QOXmsg& e) {
        EXPECT_EQ(e.Text(), "Not an Event Log Register");
    }
}

TEST_F(LogCoordinatorTest, MissingObjectsOfEventsAreAskedOfTheirNodes)
{
    const IRefPtr<EventLogControllerCoordinator> controller = Controller();
    // Drops whatever setting up the controller asked for, so the handles read below come from
    // RequestMissing alone.
    Node().ClearRequested();
    CompleteHandleDictionary missing;
    missing.RecordHandle(0x51, kNode, 1);
    missing.RecordHandle(0x52, kNode, 1);
    controller->GetEventLog()->RequestMissing(missing);
    EXPECT_EQ(Node().RequestedHandles(), (std::vector<uint32_t>{0x51, 0x52}));
}

} // namespace
} // namespace nodetest
