// Node coordinators over the frame's tree coordinator: a node tree of the test's own
// making (feature manager, a logging manager, its modules and their log registers),
// tree messages posted as the tree coordinator posts them, and the progress lines.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "FrameFixture.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/coordinators/KYRTreeCoordinator.h"
#include "recordpump/coordinators/ManagerCoordinator.h"
#include "recordpump/coordinators/PollingControl.h"
#include "recordpump/coordinators/RecorderCoordinator.h"
#include "recordpump/coordinators/SuspendedCoordinatorThread.h"
#include "testing/Wait.h"

namespace nodetest
{

constexpr uint32_t kFeatures = 2;
constexpr uint32_t kManager = 0x10;
constexpr uint32_t kRecorder = 0x100;
constexpr uint32_t kLog = 0x200;
constexpr uint32_t kStatus = 0x201;
constexpr uint32_t kDepth = 0x110;
constexpr uint32_t kMode = 0x111;
constexpr uint32_t kController = 0x120;
constexpr uint32_t kEventLog = 0x220;
constexpr uint32_t kSource = 0x300;

// The progress log (standard output) while it lives, one entry per line.
class Progress
{
public:
    Progress() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~Progress() { std::cout.rdbuf(saved_); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(text_.str());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // Lines that end with the text.
    size_t Count(const std::string& ending) const
    {
        size_t n = 0;
        for (const std::string& line : Lines()) {
            n += line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
        }
        return n;
    }

private:
    std::ostringstream text_;
    std::streambuf* saved_;
};

inline std::vector<CompleteObjectHandle> Inputs(std::initializer_list<uint32_t> handles)
{
    std::vector<CompleteObjectHandle> inputs;
    for (const uint32_t handle : handles) {
        inputs.emplace_back(handle, QOString());
    }
    return inputs;
}

// The feature manager, one manager of recorders and event log controllers, and the
// modules the test adds.
struct NodeTree
{
    NodeTree() { Reset(); }

    void Reset()
    {
        objects = std::make_unique<ObjList>();
        features = frametest::AddManager(*objects, kFeatures, 0, {kManager}, 1, 500);
        manager = frametest::AddManager(*objects, kManager, kFeatures, {}, 1, 516);
    }

    // A recorder with connected source inputs (unless told otherwise), its data log and
    // its status output.
    ModuleObj* AddRecorder(uint32_t module, uint32_t log, std::vector<CompleteObjectHandle> inputs,
                           uint32_t logClass = 30)
    {
        ModuleObj* recorder = frametest::AddModule(*objects, module, kManager, {}, 1, 516);
        recorder->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(std::move(inputs));
        recorder->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{log, log + 1});
        AddLog(log, module, logClass);
        frametest::AddRegister(*objects, log + 1, module, "Status", "1");
        manager->setups->push_back(module);
        return recorder;
    }

    ModuleObj* AddController(uint32_t module, uint32_t log, uint32_t classId = 522)
    {
        ModuleObj* controller = frametest::AddModule(*objects, module, kManager, {log}, 1, classId);
        AddLog(log, module, 31);
        manager->setups->push_back(module);
        return controller;
    }

    void AddLog(uint32_t log, uint32_t module, uint32_t classId)
    {
        if (classId == 31) {
            objects->Insert(log, new EventLogRegisterObj(log, 31, module, QOString("Event Log")));
        } else {
            objects->Insert(log, new LogRegisterObj(log, classId, module, QOString("Data Log")));
        }
    }

    std::unique_ptr<ObjList> objects;
    ManagerObj* features = nullptr;
    ManagerObj* manager = nullptr;
};

class NodeTest : public frametest::FrameTest
{
protected:
    void TearDown() override
    {
        ResetPollingControlForTesting();
        EXPECT_TRUE(testing::WaitUntil([] { return !SuspendedCoordinatorThread::IsRunning(); }));
        FrameTest::TearDown();
    }

    // Every recorder and event log of the node skipped by the polling control.
    static void DisableRecorders(const char* node)
    {
        const IRefPtr<PollingControlDefinition> definition(new PollingControlDefinition());
        definition->nodePolling.Insert(node, PollingControlDefinition::Off);
        PollingControl::Compile(*definition);
        ASSERT_TRUE(PollingControl::IsRecorderPollingDisabled(node, kLog, false));
        ASSERT_TRUE(PollingControl::IsRecorderPollingDisabled(node, kEventLog, true));
    }

    // As the tree coordinator passes them on to its views.
    void Post(PTModel::Message& message) { static_cast<PTModel*>(tree_.Get())->Notify(&message); }
    void PostClean(const ObjList* objects, const RequestedObjects* requested = nullptr)
    {
        NodeManager::CleanTree message(node_.Get(), objects, requested, kNode);
        Post(message);
    }
    void PostRefresh(const char* node = kNode)
    {
        NodeManager::Refresh message(node_.Get(), node);
        Post(message);
    }
    void PostDirty()
    {
        NodeManager::DirtyTree message(node_.Get());
        Post(message);
    }
    void PostSwapout()
    {
        KYRTreeCoordinator::NodeSwapout message(tree_.Get());
        Post(message);
    }

    static RequestedObjects Requested(std::initializer_list<uint32_t> handles)
    {
        RequestedObjects requested;
        for (const uint32_t handle : handles) {
            requested.levels.emplace(handle, 1u);
        }
        return requested;
    }

    NodeTree tree;

private:
    // Keeps the progress lines out of the test output.
    Progress quiet_;
};

// A node with one manager coordinator that the log module coordinators hang below.
class ManagerTest : public NodeTest
{
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        manager_ = new ManagerCoordinator(kManager, tree_);
    }
    void TearDown() override
    {
        manager_.Reset();
        NodeTest::TearDown();
    }

    // A recorder with a depth (when depth) and a record-mode setup, one source input
    // and the re-arm input last.
    IRefPtr<RecorderCoordinator> Recorder(const char* mode = "\"circular\"", bool depth = true)
    {
        ModuleObj* module = tree.AddRecorder(kRecorder, kLog, Inputs({kSource, 0, 0, 0x401}));
        module->setups->assign({kDepth, kMode});
        if (depth) {
            frametest::AddRegister(*tree.objects, kDepth, kRecorder, "Depth", "500");
        }
        frametest::AddRegister(*tree.objects, kMode, kRecorder, "Mode", mode);
        IRefPtr<RecorderCoordinator> made(new RecorderCoordinator(kRecorder, manager_.Get(), kLog));
        manager_->AddModuleCoordinator(made);
        manager_->Restore();
        return made;
    }

    IRefPtr<ManagerCoordinator> manager_;
};

} // namespace nodetest
