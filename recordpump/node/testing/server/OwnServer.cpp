// own_server <node name> <tree folder> [<ignored>...]: the server's start-up in a process of its own,
// for the end-to-end tests: the directory, the client, the program manager and the
// object subsystem with its tree in the folder, then the object-subsystem, client and
// server threads. The log coordinators are stand-ins that print each call as
// "coordinator <node> <call>" and ask the node managers for objects as the real ones
// do. It prints "ready" once it serves, and stops (saving a changed tree) when its
// standard input ends.
#include <com.h>
#include <suite.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "CoordinatorFakes.h"
#include "ServerRun.h"
#include "network/NOM.h"
#include "recordpump/client/ClientSettings.h"
#include "recordpump/client/ClientSubsystem.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/node/KyrSubsystem.h"
#include "recordpump/node/LamHooks.h"
#include "recordpump/node/ObjectSubsystem.h"
#include "recordpump/node/ServerSubsystem.h"
#include "recordpump/node/progman.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using servertest::Print;

class PrintingNodeCoordinator : public LAM::INodeCoordinator
{
public:
    PrintingNodeCoordinator(const std::string& node, bool automatic, const IRefPtr<LAM::ITreeCoordinator>& tree)
        : node_(node), automatic_(automatic), tree_(tree)
    {
        Say(automatic ? "made auto" : "made input");
    }

    void Update(PTModel*, PTModel::Message*) override {}
    bool IsAuto() override { return automatic_; }
    void AddInput(uint32_t log) override
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            logs_.insert(log);
        }
        Say("AddInput " + std::to_string(log));
    }
    void RemoveInput(uint32_t log) override
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            logs_.erase(log);
        }
        Say("RemoveInput " + std::to_string(log));
    }
    uint32_t GetLogCount() override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return uint32_t(logs_.size());
    }
    void AdoptPendingInputs() override { Say("Adopt"); }
    // As a linked input coordinator, asks for its inputs' objects.
    void Link() override
    {
        Say("Link");
        Uint32Set handles;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (uint32_t log : logs_) {
                handles.Insert(log);
            }
        }
        const NodeManager::Reference manager = tree_ ? tree_->GetNodeManager() : NodeManager::Reference();
        if (manager && handles.Entries() > 0) {
            manager->RequestObjects(&handles);
        }
    }
    void Unlink() override { Say("Unlink"); }
    void CollectRequestHandles(std::set<uint32_t>& handles) override
    {
        const std::lock_guard<std::mutex> hold(lock_);
        handles.insert(logs_.begin(), logs_.end());
    }
    IRefPtr<LAM::ILogCoordinator> FindLogCoordinator(uint32_t) override { return nullptr; }
    int32_t GetNodeManagerState() override { return 1; }
    IRefPtr<LAM::ITreeCoordinator> TreeCoordinator() override { return tree_; }

private:
    void Say(const std::string& call) { Print("coordinator " + node_ + " " + call); }

    std::string node_;
    bool automatic_;
    IRefPtr<LAM::ITreeCoordinator> tree_;
    std::mutex lock_;
    std::set<uint32_t> logs_;
};

void InstallCoordinatorStandIns()
{
    LAM::CoordinatorHooks hooks;
    hooks.lookupLogSchema = [](const QOString& text) {
        return IRefPtr<LAM::ILogSchema>(new testing::RecordingLogSchema(text, true));
    };
    // As a tree coordinator when it is made, asks for the node's tree: without a tree
    // the node manager is no view of its polling request, which then goes out once and
    // is never retired.
    hooks.lookupTreeCoordinator = [](const IRefPtr<LAM::ILogSchema>&, const NodeManager::Reference& manager) {
        if (manager) {
            manager->RequestObjects(nullptr);
        }
        return IRefPtr<LAM::ITreeCoordinator>(new testing::RecordingTreeCoordinator(manager));
    };
    const auto make = [](bool automatic) {
        return [automatic](uint32_t, const IRefPtr<LAM::ITreeCoordinator>& tree) {
            const NodeManager::Reference manager = tree ? tree->GetNodeManager() : NodeManager::Reference();
            const std::string node = manager ? manager->GetNodeName().Data() : "<none>";
            return IRefPtr<LAM::INodeCoordinator>(new PrintingNodeCoordinator(node, automatic, tree));
        };
    };
    hooks.makeAutoNodeCoordinator = make(true);
    hooks.makeInputNodeCoordinator = make(false);
    LAM::SetCoordinatorHooks(hooks);
}

} // namespace

int main(int argc, char** argv)
{
    // Further arguments are left alone: they stand for a command line's other switches.
    if (argc < 3) {
        std::fputs("usage: own_server <node name> <tree folder> [<ignored>...]\n", stderr);
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    InstallCoordinatorStandIns();
    NodeManager::Reference own = servertest::StartServer("own_server", QOString(argv[1]), argv[2]);
    Print("ready");
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    servertest::StopServer(own);
}
