/*
 * Runs a report server thread inside the test process and talks to it through SRR messages, as a
 * client would. The server answers reports, but separate file and socket worker tasks write them
 * out, so an answer does not mean that the text has arrived: tests wait until the worker is
 * REPLY_BLOCKED, send, then poll the file or a listening task. Requests for a new file or socket
 * switch these workers, and their answers carry the resulting status. The rules for allowed hosts
 * are tested by direct calls against a rewritten installation.xml.
 */
#include "qodl/ReportServer.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QodlTestSupport.h"
#include "messaging/ChannelAddress.h"
#include "messaging/IPCSRR.h"
#include "messaging/IPCServer.h"
#include "qodl/ConsolePolicy.h"
#include "qodl/DbgBaseMsg.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/Environment.h"

namespace
{

namespace fs = std::filesystem;
using qodltest::Answer;
using qodltest::Exchange;
using qodltest::ReadFile;

class ReportServerTest : public testing::Test
{
protected:
    void SetUp() override { directory_ = qodltest::DebugDirectory(); }
    void TearDown() override { StopServer(); }

    // The address is looked up once the thread has been started, and the helpers below send to it.
    // With fileGiven the file worker starts at once on debugFile; without it no output is active.
    void StartServer(const std::string& debugFile, bool fileGiven)
    {
        server_ = new QODL::ReportServerThread("app", debugFile.c_str(), fileGiven);
        server_->Start();
        address_ = SRR::LookupTask(*server_);
    }

    // May be called twice: a test that needs its own order of shutdown calls it itself, and
    // TearDown then finds the pointer null.
    void StopServer()
    {
        if (server_.IsNull()) {
            return;
        }
        server_->SignalStop();
        // Polling with a zero timeout makes a thread that won't end a failed expectation instead
        // of an endless wait.
        EXPECT_TRUE(testing::WaitUntil([&] { return server_->Wait(0); }));
        server_.Reset();
    }

    std::string Report(const char* key, const char* text)
    {
        return Answer(Exchange(address_, QODL::ReportRqstMsg(key, text)));
    }
    // Action 0 starts output, 1 stops it and 2 asks for the status. An empty name keeps the
    // current file.
    std::string NewFile(uint8_t action, const std::string& name)
    {
        return Answer(Exchange(address_, QODL::NewFileRqstMsg(action, name.c_str())));
    }
    std::string NewSocket(uint8_t action, const std::string& host, uint16_t port)
    {
        return Answer(Exchange(address_, QODL::NewSocketRqstMsg(action, host.c_str(), port)));
    }

    std::string Path(const std::string& name) const { return directory_ + "/" + name; }

    std::string directory_;
    IRefPtr<QODL::ReportServerThread> server_;
    TaskAddress address_{};
};

TEST_F(ReportServerTest, FileWorkerWaitsThenTheFirstReportReachesTheFile)
{
    testing::ManualClock clock;
    const std::string path = Path("first.log");
    qodltest::WriteFile(path, "contents of an earlier run");
    StartServer(path, true);

    ASSERT_TRUE(qodltest::WaitForTaskState("FileWorkerThread", REPLY_BLOCKED));
    EXPECT_EQ(ReadFile(path), ""); // rewritten from its start

    EXPECT_EQ(Report("key", "hello"), "NullResp");
    // The file gets the records without the buffer's closing zero, unlike the socket output, which
    // sends whole buffers.
    const std::string first = "1704067200 0 app key hello\x02";
    EXPECT_TRUE(testing::WaitUntil([&] { return ReadFile(path) == first; })) << ReadFile(path);

    // The worker must have come back for more, so the second report tests waking it again. 1500 ms
    // later the stamp reads 1704067201 500.
    ASSERT_TRUE(qodltest::WaitForTaskState("FileWorkerThread", REPLY_BLOCKED));
    clock.Advance(1500);
    EXPECT_EQ(Report("other", "again"), "NullResp");
    const std::string both = first + "1704067201 500 app other again\x02";
    EXPECT_TRUE(testing::WaitUntil([&] { return ReadFile(path) == both; })) << ReadFile(path);
}

TEST_F(ReportServerTest, NoWorkerRunningDropsTheTextButAnswers)
{
    StartServer("", false);
    EXPECT_EQ(Report("key", "nobody listens"), "NullResp");
    EXPECT_EQ(NewFile(1, ""), "CommandResp: Logging Status:Off: ");
    EXPECT_EQ(NewSocket(1, "", 0), "CommandResp: Logging Status:Off: n/a:0");
    // The dropped text must not leave a buffer behind in the table of handed out buffers.
    EXPECT_EQ(QODL::HandedOutBufferCount(), 0u);
}

TEST_F(ReportServerTest, StopAnswersOffWithTheLastNameAndAStartRestartsTheWorker)
{
    const std::string path = Path("stop.log");
    StartServer(path, true);
    EXPECT_EQ(NewFile(1, ""), "CommandResp: Logging Status:Off: " + path);
    // Checked without waiting: the worker has to be gone by the time the Off answer arrives.
    EXPECT_EQ(qodltest::TaskState("FileWorkerThread"), -1);

    // A bare name is taken in the debug directory.
    EXPECT_EQ(NewFile(0, "second.log"), "CommandResp: Logging Status:On: " + Path("second.log"));
    ASSERT_TRUE(qodltest::WaitForTaskState("FileWorkerThread", REPLY_BLOCKED));
    EXPECT_EQ(Report("key", "to the second"), "NullResp");
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return ReadFile(Path("second.log")).find(" app key to the second\x02") != std::string::npos; }));
    // A stop ignores the name sent with it; the answer shows the file that was in use.
    EXPECT_EQ(NewFile(1, "ignored.log"), "CommandResp: Logging Status:Off: " + Path("second.log"));
    // An empty name restarts on the current one.
    EXPECT_EQ(NewFile(0, ""), "CommandResp: Logging Status:On: " + Path("second.log"));
    EXPECT_EQ(NewFile(1, ""), "CommandResp: Logging Status:Off: " + Path("second.log"));
}

TEST_F(ReportServerTest, WorkerThatFailedShowsItsErrorInTheStatus)
{
    // A name the program gave itself is used as it is, here in a folder that is missing.
    const std::string path = directory_ + "/missing/x.log";
    StartServer(path, true);
    const std::string failed = "CommandResp: Logging Status:On: " + path + " ERROR State: \nNo such file or directory";
    std::string status;
    // The start itself succeeds and the worker fails on its own thread, so the error appears in
    // the status some time later. Hence the polling, with the last answer kept for the failure
    // message.
    EXPECT_TRUE(testing::WaitUntil([&] { return (status = NewFile(2, "")) == failed; })) << status;
}

TEST_F(ReportServerTest, ConsoleFileNamesOutsideTheDebugDirectoryAreRefused)
{
    const std::string kept = Path("kept.log");
    StartServer(kept, true);
    const std::string outside = qodltest::Installation().Directory() + "/outside.txt";
    qodltest::WriteFile(outside, "not yours");
    fs::remove(Path("link.log"));
    fs::create_symlink(outside, Path("link.log"));
    // The folder really exists, so "sub/x" is refused for lying below the debug directory's top
    // level and not for a missing folder.
    fs::create_directories(Path("sub"));

    // The names cover climbing out with "..", absolute paths elsewhere, subfolders, a backslash as
    // separator, a plain looking name that is a link to a file outside, wildcards, and 260
    // characters, one above the limit.
    const std::vector<std::string> refused = {
        "../x", "/etc/x", directory_ + "/../x", directory_ + "/sub/x", "sub/x", "sub", "..",
        "x/..", "..\\x",  "link.log",           Path("link.log"),      "a*b",   "a?b", std::string(260, 'n'),
    };
    for (const std::string& name : refused) {
        EXPECT_EQ(NewFile(0, name), "ErrorResp: Invalid Debug Filename: " + name) << name;
    }
    // Opening the file for output empties it, so intact contents show that the refusal came before
    // any open.
    EXPECT_EQ(ReadFile(outside), "not yours");

    // The worker stayed as it was.
    ASSERT_TRUE(qodltest::WaitForTaskState("FileWorkerThread", REPLY_BLOCKED));
    EXPECT_EQ(Report("key", "still here"), "NullResp");
    EXPECT_TRUE(
        testing::WaitUntil([&] { return ReadFile(kept).find(" app key still here\x02") != std::string::npos; }));
    EXPECT_EQ(NewFile(1, ""), "CommandResp: Logging Status:Off: " + kept);
}

TEST_F(ReportServerTest, ConsoleFileNamesInTheDebugDirectoryAreAccepted)
{
    StartServer("", false);
    const struct
    {
        std::string name;
        std::string path;
    } accepted[] = {
        {"bare.log", Path("bare.log")},
        {Path("full.log"), Path("full.log")},
        {directory_ + "/./dotted.log", Path("dotted.log")},
        {"name with blanks.log", Path("name with blanks.log")},
    };
    for (const auto& c : accepted) {
        EXPECT_EQ(NewFile(0, c.name), "CommandResp: Logging Status:On: " + c.path) << c.name;
        // The answer can come before the worker has made the file, so its existence is polled.
        EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(c.path); })) << c.name;
    }
    EXPECT_EQ(NewFile(1, ""), "CommandResp: Logging Status:Off: " + Path("name with blanks.log"));
}

TEST_F(ReportServerTest, SocketOutputToAHostNotAllowedIsRefused)
{
    StartServer("", false);
    // An address needs four numbers of at most 255, and a name has to match as a whole, so
    // starting with "localhost" is not enough.
    for (const std::string host : {"evil.example", "10.1.2.3", "127.0.0", "127.0.0.256", "localhost.evil.example"}) {
        EXPECT_EQ(NewSocket(0, host, 4000), "ErrorResp: Debug output to host not allowed: " + host) << host;
    }
    // Neither the host nor the port was taken.
    EXPECT_EQ(NewSocket(1, "", 0), "CommandResp: Logging Status:Off: n/a:0");
    EXPECT_EQ(qodltest::TaskState("SocketWorkerThread"), -1);
}

TEST(ReportServerHostTest, ThisComputerAndTheListedHostsAreAllowed)
{
    testing::TestInstallation& installation = qodltest::Installation();
    // The list uses both a comma with a blank and a semicolon to show that either separates hosts.
    installation.Rewrite(
        testing::TestInstallation::Document("<DebugLogHosts>build.example, 10.9.8.7;watch.example</DebugLogHosts>"));
    std::string own(GetComputerNameText().View());
    for (char& c : own) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const struct
    {
        std::string host;
        bool allowed;
    } cases[] = {
        {".", true},
        {"localhost", true},
        {"LocalHost", true},
        {own, true},
        {"127.0.0.1", true},
        {"127.200.3.4", true},
        {"BUILD.example", true},
        {"10.9.8.7", true},
        {"watch.example", true},
        {"", false},
        {"..", false},
        {"128.0.0.1", false},
        {"127.0.0", false},
        {"127.0.0.1.5", false},
        {"10.9.8.70", false},
        {"example", false},
        {"build.example.evil", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QODL::IsAllowedDebugHost(c.host.c_str()), c.allowed) << c.host;
    }
    // The new settings must count at once, so a host allowed a moment ago is refused.
    installation.Rewrite(testing::TestInstallation::Document(""));
    EXPECT_FALSE(QODL::IsAllowedDebugHost("build.example"));
    EXPECT_TRUE(QODL::IsAllowedDebugHost("localhost"));
    // Without the settings component only this computer is allowed.
    installation.Rewrite(testing::TestInstallation::Document("<DebugLogHosts>build.example</DebugLogHosts>"));
    EXPECT_TRUE(QODL::IsAllowedDebugHost("build.example"));
    RevokeSuiteComponents();
    EXPECT_FALSE(QODL::IsAllowedDebugHost("build.example"));
    EXPECT_TRUE(QODL::IsAllowedDebugHost("localhost"));
    // Installation() registers the components on its first use and not again, so later tests would
    // run without them if this were left out.
    RegisterSuiteComponents();
}

// A task that takes every message, keeps it and answers with a NullResp.
class Listener : public SRRThread
{
public:
    Listener() : SRRThread("TestDebugListener") {}

    bool WaitForCount(size_t count)
    {
        return testing::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(lock_);
            return received_.size() >= count;
        });
    }
    std::string Received(size_t index)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return received_.at(index);
    }

protected:
    // The endless loop is left through QOShutdown, thrown when the task is asked to stop. A
    // receive that ends in another state than Done is simply tried again.
    DWORD Body() override
    {
        const TaskAddress me = SRR::MyAddress();
        std::vector<char> buffer(65536);
        const QODL::NullRespMsg answer;
        try {
            for (;;) {
                TaskAddress sender{};
                SRRMessage message;
                message.capacity = static_cast<uint32_t>(buffer.size());
                message.data = buffer.data();
                if (SRR::LocalReceive(me, sender, message, SRR::Infinite) != SRR::Done) {
                    continue;
                }
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    // Stored before the reply goes out, so the message is already counted when the
                    // sender is released.
                    received_.emplace_back(buffer.data(), message.length);
                }
                SRRMessage reply;
                reply.data = const_cast<uint8_t*>(answer.Bytes());
                reply.length = reply.capacity = answer.Length();
                SRR::LocalReply(me, sender, reply);
            }
        } catch (const QOShutdown&) {
        }
        return 0;
    }

private:
    std::mutex lock_;
    std::vector<std::string> received_;
};

TEST_F(ReportServerTest, SocketOutputToLocalhostSendsWholeBuffers)
{
    IRefPtr<IPCSRR> service = IPCSRR::GetInstance();
    IRefPtr<Listener> listener = new Listener();
    listener->Start();
    // Port 0 lets the system pick a free one, which is why the port is read after Start. Messages
    // that arrive at the socket are passed on to the listener task.
    auto socketServer = std::make_unique<SocketServer>(SRR::LookupTask(*listener), 0x7F000001u, 0, "TestCourier");
    socketServer->Start();
    const uint16_t port = socketServer->Port();

    StartServer("", false);
    EXPECT_EQ(NewSocket(0, "localhost", port), "CommandResp: Logging Status:On: localhost:" + std::to_string(port));
    ASSERT_TRUE(qodltest::WaitForTaskState("SocketWorkerThread", REPLY_BLOCKED));
    EXPECT_EQ(Report("key", "over the wire"), "NullResp");
    ASSERT_TRUE(listener->WaitForCount(1));
    const std::string buffer = listener->Received(0);
    ASSERT_EQ(buffer.size(), QODL::kReportBufferSize);
    const std::string records(buffer.c_str());
    // This test runs on the real clock, so the stamp is matched by pattern.
    EXPECT_TRUE(std::regex_match(records, std::regex("[0-9]+ [0-9]{1,3} app key over the wire\x02"))) << records;
    EXPECT_EQ(buffer.find_first_not_of('\0', records.size()), std::string::npos);

    // A refused request leaves the running worker as it was.
    EXPECT_EQ(NewSocket(0, "evil.example", 9), "ErrorResp: Debug output to host not allowed: evil.example");
    ASSERT_TRUE(qodltest::WaitForTaskState("SocketWorkerThread", REPLY_BLOCKED));
    EXPECT_EQ(Report("key", "second"), "NullResp");
    ASSERT_TRUE(listener->WaitForCount(2));
    EXPECT_EQ(listener->Received(1).size(), QODL::kReportBufferSize);

    EXPECT_EQ(NewSocket(1, "", 0), "CommandResp: Logging Status:Off: localhost:" + std::to_string(port));
    // Taken down from the sender to the receiver: report server, socket server, listener task, and
    // last the IPC service they use.
    StopServer();
    socketServer->Stop();
    socketServer.reset();
    listener->SignalStop();
    EXPECT_TRUE(testing::WaitUntil([&] { return listener->Wait(0); }));
    listener.Reset();
    service.Reset();
}

} // namespace
