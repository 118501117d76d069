// The server's own node and a node that talks to it, each in a process of its own,
// through the communications-server stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "testing/Bounds.h"
#include "testing/FreePort.h"
#include "testing/LineProcess.h"
#include "testing/NetworkFixture.h"
#include "testing/Wait.h"

extern char** environ;

namespace
{

constexpr const char* kServer = "RECORDPUMP.LOCAL";
constexpr const char* kClient = "PEER.LOCAL";
constexpr const char* kPassword = "4711";

using Process = testing::LineProcess;

// The value of the line that starts with the key and a blank; "<missing>" without one.
std::string Value(const std::vector<std::string>& lines, const std::string& key)
{
    for (const std::string& line : lines) {
        if (line.rfind(key + " ", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "<missing>";
}

TEST(OwnNodeEndToEndTest, AnotherNodeReadsWritesAndStandsThroughTheCommunicationsServer)
{
    testing::NetworkFixture fixture(testing::DatabaseBackend::SQLite, QEL_NETWORK_FIXTURES,
                                    "INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES "
                                    "(17, 'PEER.LOCAL', 1, 2);");
    Process commserver({COMMSERVER_PATH, "--port", "0"}, testing::kEndToEndBound);
    ASSERT_TRUE(commserver.Started());
    const std::optional<std::string> listening = commserver.ReadLine();
    ASSERT_TRUE(listening && listening->rfind("listening ", 0) == 0) << listening.value_or("<nothing>");
    std::string settings = "<configuration connection=\"";
    settings += testing::TestInstallation::Escape(fixture.Database().ConnectionString());
    settings += "\"" + testing::FreeDiagnosticPortBase(12);
    settings += "/><passwordKey file=\"passwordkey\"/><network commServerPort=\"";
    settings += listening->substr(10);
    settings += "\"/><ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:";
    settings += kPassword;
    settings += "}}\"/>";
    fixture.Installation().Rewrite(testing::TestInstallation::Document(fixture.WithPasswords(settings)));

    Process server({OWN_NODE_SERVER_PATH, kServer}, testing::kEndToEndBound);
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.ReadLine(), "ready");

    Process first({OWN_NODE_CLIENT_PATH, kClient, kServer, kPassword, "first"}, testing::kEndToEndBound);
    const std::vector<std::string> answers = first.Lines();
    ASSERT_TRUE(first.End());
    EXPECT_EQ(Value(answers, "name"), "Own Node");
    EXPECT_EQ(Value(answers, "setups"), " UnsignedArrayType {  256u 512u  }");
    // Writes need the installation's password; reads do not.
    EXPECT_EQ(Value(answers, "create-without-password"), "failure 11");
    EXPECT_EQ(Value(answers, "create"), "768");
    EXPECT_EQ(Value(answers, "write"), "1");
    EXPECT_EQ(Value(answers, "read"), "y");
    // Created, then run on two cycles: each reply was the client's session's.
    EXPECT_EQ(Value(answers, "standing"), "y y y");
    ASSERT_TRUE(server.WriteLine("filed"));
    EXPECT_EQ(server.ReadLine(), "filed 1");

    // A later run of the node has a new session (its start second).
    const std::string firstSession = Value(answers, "session");
    ASSERT_TRUE(testing::WaitUntil([&] { return std::to_string(std::time(nullptr)) != firstSession; }));
    Process second({OWN_NODE_CLIENT_PATH, kClient, kServer, kPassword, "second"}, testing::kEndToEndBound);
    const std::vector<std::string> later = second.Lines();
    ASSERT_TRUE(second.End());
    EXPECT_NE(Value(later, "session"), firstSession);
    EXPECT_EQ(Value(later, "name"), "Own Node");
    // The first run's standing program went with its session.
    ASSERT_TRUE(server.WriteLine("filed"));
    EXPECT_EQ(server.ReadLine(), "filed 0");
    EXPECT_TRUE(server.End());
}

} // namespace
