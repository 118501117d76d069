// Programs between two software nodes through the stand-in, one process each: this
// one runs the program layer, the other answers programs as the server's own node
// does (program_node).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommServer.h"
#include "CommServerTestSupport.h"
#include "NodesTestSupport.h"
#include "network/NetMessage.h"
#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/ScopedEnvironment.h"

extern char** environ;

namespace
{

using namespace nodestest;
using commserver::CommServer;
using commserver::FrameRecord;

constexpr const char* kServing = "PEER.LOCAL";
constexpr const char* kAbsent = "THIRD.LOCAL";

// The node that answers programs, in a process of its own; it ends when its input does.
class ServingNode
{
public:
    explicit ServingNode(const char* name)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        char program[] = PROGRAM_NODE_PATH;
        std::string node = name;
        char cycle[] = "50";
        char* argv[] = {program, node.data(), cycle, nullptr};
        started_ = posix_spawn(&pid_, program, &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        input_ = in[1];
    }
    ~ServingNode()
    {
        if (!End()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ServingNode(const ServingNode&) = delete;
    ServingNode& operator=(const ServingNode&) = delete;

    bool Started() const { return started_; }

    // True when the node ended by itself, with code 0, once its input was closed.
    bool End()
    {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
        if (!started_ || ended_) {
            return exitedWell_;
        }
        int status = 0;
        ended_ = testing::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, testing::kEndToEndBound);
        exitedWell_ = ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return exitedWell_;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    bool started_ = false;
    bool ended_ = false;
    bool exitedWell_ = false;
};

ProgramAttributes OneShot()
{
    ProgramAttributes a;
    a.ProgramFrequency = 1;
    return a;
}

ProgramAttributes Standing()
{
    ProgramAttributes a;
    a.ProgramFrequency = 5;
    return a;
}

// A registered one-shot program of one statement, sent at once.
struct OneShotProgram
{
    OneShotProgram(const char* node, uint32_t handle, uint32_t method)
        : program(node), statement(program, handle, method)
    {
        program.Register();
        program.AddStatement(&statement);
        program.Send(OneShot());
    }
    RecordingProgram program;
    RecordingStatement statement;
};

VSIN_Message FromFrame(const std::string& frame)
{
    std::istringstream in(frame.substr(NetMessage::kHeaderLength));
    VSIN_Message message;
    message.Read(in);
    return message;
}

// The messages the stand-in wrote to the node.
std::vector<VSIN_Message> WrittenTo(const CommServer& server, const std::string& node)
{
    std::vector<VSIN_Message> messages;
    for (const FrameRecord& frame : server.Frames(FrameRecord::Written)) {
        if (frame.node == node) {
            messages.push_back(FromFrame(frame.bytes));
        }
    }
    return messages;
}

bool HasEvent(const RecordingProgram& program, const std::function<bool(const std::string&)>& match)
{
    for (const std::string& event : program.Events()) {
        if (match(event)) {
            return true;
        }
    }
    return false;
}

TEST(ProgramsEndToEndTest, ProgramsReachTheOtherNodeAndTheirResultsComeBack)
{
    InChild([] {
        // Small enough that the pool runs dry and hands back what was freed.
        testing::ScopedEnvironment limit("QEL_APPPIC_PID_LIMIT", "4");
        Scenario s(commservertest::kExtraNodes);
        NodeMessenger::SetConnectionFactory(nullptr);
        CommServer server;
        const uint16_t port = server.Start(0);
        s.Fixture().Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(s.Fixture().Database().ConnectionString()) + "\"" +
            testing::FreeDiagnosticPortBase(12) + "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"" +
            std::to_string(port) + "\"/>"));

        ServingNode serving(kServing);
        ASSERT_TRUE(serving.Started());
        ASSERT_TRUE(server.WaitConnected(kServing, true, testing::kEndToEndBound));
        s.Start(kLocalNode);
        ASSERT_TRUE(server.WaitConnected(kLocalNode, true, testing::kEndToEndBound));
        const uint32_t own = NodeMessenger::AddressOfNode(kLocalNode);
        const uint32_t peer = NodeMessenger::AddressOfNode(kServing);

        // A one-shot program: answered once, and its pid freed.
        OneShotProgram first(kServing, 5, 1);
        RecordingProgram& once = first.program;
        ASSERT_TRUE(once.WaitForEvents(3));
        EXPECT_EQ(once.Events(), (std::vector<std::string>{"started", "deliver 5=501", "finished"}));
        EXPECT_EQ(once.CurrentPid(), 0);
        // The reply as the serving node posts it.
        const std::vector<VSIN_Message> replies = WrittenTo(server, kLocalNode);
        ASSERT_EQ(replies.size(), 1u);
        const VSIN_Header& header = *replies[0].Header();
        EXPECT_EQ(header.messageId, 0);
        EXPECT_EQ(header.flags, 0);
        EXPECT_EQ(header.source.GetValue(), peer);
        EXPECT_EQ(header.destination.GetValue(), own);
        EXPECT_EQ(header.sessionId, SessionId);
        ASSERT_NE(replies[0].GetPIC_Message(), nullptr);
        EXPECT_EQ(replies[0].GetPIC_Message()->GetActions(), PIC_MessageImpl::Execute | PIC_MessageImpl::Destroy);
        EXPECT_EQ(replies[0].GetPIC_Message()->GetPID(), 1);

        // A standing program: answered at its creation, then on the node's cycles.
        RecordingProgram standing(kServing);
        standing.Register();
        RecordingStatement fixed(standing, 5, 2);
        RecordingStatement counted(standing, 7, 1);
        standing.AddStatement(&fixed);
        standing.AddStatement(&counted);
        standing.Send(Standing());
        EXPECT_EQ(standing.CurrentPid(), 2);
        ASSERT_TRUE(standing.WaitForEvents(4));
        const std::vector<std::string> created = standing.Events();
        EXPECT_EQ(std::vector<std::string>(created.begin(), created.begin() + 4),
                  (std::vector<std::string>{"started", "deliver 5=502", "deliver 7=1", "finished"}));
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
                return HasEvent(
                    standing, [](const std::string& e) { return e.rfind("deliver 7=", 0) == 0 && e != "deliver 7=1"; });
            },
            testing::kEndToEndBound))
            << testing::PrintToString(standing.Events());

        // A program for a node that is not connected comes back Nak'd.
        OneShotProgram lost(kAbsent, 5, 1);
        RecordingProgram& nowhere = lost.program;
        ASSERT_TRUE(nowhere.WaitForEvents(1));
        EXPECT_EQ(nowhere.Events(), (std::vector<std::string>{"error 7 15"}));
        EXPECT_EQ(nowhere.CurrentPid(), 0);

        // Cancelling the standing program: the node's destroy reply frees its pid.
        standing.Deactivate();
        ASSERT_TRUE(testing::WaitUntil(
            [&] {
                for (const VSIN_Message& message : WrittenTo(server, kLocalNode)) {
                    const PIC_Message* pic = message.GetPIC_Message();
                    if (pic != nullptr && pic->GetPID() == 2 && pic->GetActions() == PIC_MessageImpl::Destroy) {
                        return true;
                    }
                }
                return false;
            },
            testing::kEndToEndBound));
        // Replies are handled in their order: once a later one is in, so is the destroy.
        OneShotProgram later(kServing, 5, 3);
        RecordingProgram& probe = later.program;
        ASSERT_TRUE(probe.WaitForEvents(3));
        EXPECT_EQ(probe.Events(), (std::vector<std::string>{"started", "deliver 5=503", "finished"}));

        // Every pid was freed: the dry pool takes all four back.
        std::set<uint16_t> pids;
        for (int i = 0; i < 4; ++i) {
            pids.insert(KYRProgram::AllocatePid());
        }
        EXPECT_EQ(pids, (std::set<uint16_t>{1, 2, 3, 4}));
        EXPECT_EQ(s.Log().Matching("Reclaimed '4' unused program ids for re-use").size(), 1u);

        KYRProgram::Terminate();
        EXPECT_TRUE(serving.End());
    });
}

} // namespace
