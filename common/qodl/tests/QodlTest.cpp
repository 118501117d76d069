/*
 * Checks how an endpoint string becomes a channel address, which debug file names are accepted,
 * and how the library starts and stops. The first two groups call the functions directly; the
 * fixture tests start the library inside the test process and watch it through SRR task names,
 * task states, the log file and message exchanges. Starts are counted for the whole process, so a
 * fixture test has to begin with the library stopped and must leave it stopped.
 */
#include "qodl/qodl.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "QodlTestSupport.h"
#include "messaging/ChannelAddress.h"
#include "messaging/IPCSRR.h"
#include "messaging/IPCServer.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/QODebug.h"
#include "qodl/SpyServer.h"
#include "testing/FreePort.h"
#include "testing/StderrCapture.h"
#include "testing/Wait.h"

namespace
{

using qodltest::Answer;
using qodltest::Exchange;
using qodltest::ReadFile;

bool TaskExists(const char* name)
{
    try {
        SRR::LookupTask(QOString(name));
        return true;
    } catch (const SRRExc&) {
        return false;
    }
}

// The process id keeps test programs running side by side off the same pipe name. The leading
// letter matters too: it makes the endpoint read as number 0, like "abc" below, which selects the
// pipe form.
std::string UniqueEndpoint(const char* what)
{
    return std::string("h29-") + what + "-" + std::to_string(::getpid());
}

TEST(QodlEndpointTest, LowSixteenBitsChooseBetweenPortAndPipe)
{
    // The number at the start of the text is cut to 16 bits: 70536 - 65536 leaves port 5000, while
    // 65536 and 131072 leave 0 and so fall to the pipe form. Text after the digits does not
    // matter, so "12abc" is port 12.
    const struct
    {
        const char* endpoint;
        uint16_t port; // 0: the pipe form
    } cases[] = {
        {"5000", 5000}, {"70536", 5000}, {" 42", 42}, {"+7", 7}, {"12abc", 12},
        {"65536", 0},   {"0", 0},        {"abc", 0},  {"", 0},   {"131072", 0},
    };
    for (const auto& c : cases) {
        const ChannelAddress address = QODL::ConsoleChannelAddress(c.endpoint);
        if (c.port != 0) {
            EXPECT_EQ(address.kind, ChannelAddress::Socket) << c.endpoint;
            EXPECT_EQ(address.socket.ipv4, 0x7F000001u) << c.endpoint;
            EXPECT_EQ(address.socket.port, c.port) << c.endpoint;
        } else {
            EXPECT_EQ(address.kind, ChannelAddress::Pipe) << c.endpoint;
            EXPECT_STREQ(address.pipe.machine, ".") << c.endpoint;
            EXPECT_EQ(std::string(address.pipe.pipe), std::string("qodebug\\") + c.endpoint);
        }
    }
}

TEST(QodlEndpointTest, OverlongPipeNameIsRefusedByTheIPCLayer)
{
    // "qodebug\" and 228 characters make 236; one more is too long.
    EXPECT_NO_THROW(QODL::ConsoleChannelAddress(std::string(228, 'e').c_str()));
    try {
        QODL::ConsoleChannelAddress(std::string(229, 'e').c_str());
        FAIL() << "no exception";
    } catch (const SRRExc& e) {
        EXPECT_EQ(e.Code(), -13);
        EXPECT_EQ(e.Text(), "Invalid pipe name length");
    }
}

TEST(QodlDebugFileNameTest, ValidNamesAreShortAndFreeOfWildcards)
{
    // The limit lies between 259 and 260 characters. A full path passes here, whereas the report
    // server puts further limits on names that arrive in a message.
    const struct
    {
        std::string name;
        bool valid;
    } cases[] = {
        {"debug.log", true}, {std::string(259, 'n'), true}, {std::string(260, 'n'), false}, {"", false}, {"a*b", false},
        {"?", false},        {"/abs/path.log", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidDebugFileName(c.name.c_str()), c.valid) << c.name;
    }
}

TEST(QodlDebugFileNameTest, CheckMakesTheFileWithoutTruncatingIt)
{
    const std::string directory = qodltest::DebugDirectory();
    const std::string kept = directory + "/check-kept.log";
    qodltest::WriteFile(kept, "earlier");
    const std::string made = directory + "/check-made.log";
    std::filesystem::remove(made);

    testing::StderrCapture capture;
    CheckDebugFileName(kept.c_str());
    CheckDebugFileName(made.c_str());
    EXPECT_EQ(ReadFile(kept), "earlier");
    EXPECT_TRUE(std::filesystem::exists(made));
    EXPECT_EQ(capture.Text(), "");
}

TEST(QodlDebugFileNameTest, InvalidNameThrowsAndAnUncreatableFileOnlyWarns)
{
    try {
        CheckDebugFileName("bad*name");
        FAIL() << "no exception";
    } catch (const QODbgExc& e) {
        EXPECT_EQ(e.Text(), "Invalid Debug Filename: bad*name");
    }
    // The parent folders do not exist, so creating the file fails although the name itself is
    // valid. That ends in a warning on stderr rather than an exception.
    const std::string missing = qodltest::DebugDirectory() + "/no/such/folder.log";
    testing::StderrCapture capture;
    EXPECT_NO_THROW(CheckDebugFileName(missing.c_str()));
    EXPECT_EQ(capture.Text(), "WARNING: can't create file: '" + missing + "'. Reason: 'No such file or directory'\n");
}

class QodlLibraryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        directory_ = qodltest::DebugDirectory();
        ASSERT_FALSE(QODL::IsRunning()) << "the library outlived another test";
    }
    void TearDown() override
    {
        // One stop undoes one start, so a test that broke off after several starts needs as many
        // stops.
        while (QODL::IsRunning()) {
            qodl_shutdown();
        }
    }

    std::string directory_;
};

TEST_F(QodlLibraryTest, SecondStartOnlyCountsAndTheLastStopEndsTheServers)
{
    EXPECT_THROW(RequireDebugLibrary(), QODbgExc);
    qodl_init_local("app", false, "", false);
    qodl_init_local("other", false, "", false);
    EXPECT_TRUE(QODL::IsRunning());
    EXPECT_NO_THROW(RequireDebugLibrary());
    EXPECT_TRUE(TaskExists("ReportServer"));
    EXPECT_TRUE(TaskExists("SpyServer"));

    qodl_shutdown();
    EXPECT_TRUE(QODL::IsRunning());
    EXPECT_TRUE(TaskExists("ReportServer"));

    qodl_shutdown();
    EXPECT_FALSE(QODL::IsRunning());
    EXPECT_FALSE(TaskExists("ReportServer"));
    EXPECT_FALSE(TaskExists("SpyServer"));
    EXPECT_EQ(QODL::RunningServerPair(), nullptr);
    try {
        RequireDebugLibrary();
        FAIL() << "no exception";
    } catch (const QODbgExc& e) {
        EXPECT_EQ(e.Text(), "QODL: library not initialized\n");
    }
    // A stop too many changes nothing; a start after the last stop starts again.
    qodl_shutdown();
    // If the surplus stop had taken the count to -1, this start would just reach 0; the task
    // lookup and the single stop below show that it counts from 0 again.
    qodl_init_local("app", false, "", false);
    EXPECT_TRUE(TaskExists("ReportServer"));
    qodl_shutdown();
    EXPECT_FALSE(QODL::IsRunning());
}

TEST_F(QodlLibraryTest, CheckedStartWithAWildcardInTheFileNameFails)
{
    try {
        qodl_init_local("app", true, "debug*.log", true);
        FAIL() << "no exception";
    } catch (const QODbgExc& e) {
        EXPECT_EQ(e.Text(), "Invalid Debug Filename: debug*.log");
    }
    EXPECT_FALSE(QODL::IsRunning());
    EXPECT_FALSE(TaskExists("ReportServer"));
    // The failed start was not counted.
    qodl_init_local("app", false, "", false);
    qodl_shutdown();
    EXPECT_FALSE(QODL::IsRunning());
}

TEST_F(QodlLibraryTest, StartWithAFileLogsTheFirstReportAndRegistersTheSrrTable)
{
    const std::string path = directory_ + "/library.log";
    qodltest::WriteFile(path, "earlier run");
    qodl_init_local("libapp", true, path.c_str(), true);
    // Once the worker is blocked waiting for a reply it has opened the file, so the earlier
    // contents must be gone by the next line.
    ASSERT_TRUE(qodltest::WaitForTaskState("FileWorkerThread", REPLY_BLOCKED));
    EXPECT_EQ(ReadFile(path), "");

    EXPECT_EQ(Answer(Exchange(SRR::LookupTask(QOString("ReportServer")), QODL::ReportRqstMsg("key", "first"))),
              "NullResp");
    EXPECT_TRUE(testing::WaitUntil([&] {
        const std::string text = ReadFile(path);
        // The stamp comes from the real clock, so just the 18 characters at the end are compared.
        // The size test has to come first: for a 17 character text without a match, size() - 18
        // wraps round to npos and would equal the result of find.
        return text.size() > 20 && text.find(" libapp key first\x02") == text.size() - 18;
    })) << ReadFile(path);

    EXPECT_EQ(Answer(Exchange(SRR::LookupTask(QOString("SpyServer")), QODL::WhoRqstMsg())), "CommandResp: srr\n");
    qodl_shutdown();
    EXPECT_EQ(qodltest::TaskState("FileWorkerThread"), -1);
}

TEST_F(QodlLibraryTest, ShutdownReturnsWhileTheServersWaitInTheirReceives)
{
    const bool serviceBefore = !IPCSRR::Existing().IsNull();
    qodl_init("app", UniqueEndpoint("stop").c_str(), "", false, false);
    EXPECT_TRUE(IPCSRR::Existing());
    // Both servers must already be sitting in their receives, otherwise the stop could reach them
    // earlier and the case under test would not occur.
    ASSERT_TRUE(qodltest::WaitForTaskState("ReportServer", RECV_BLOCKED));
    ASSERT_TRUE(qodltest::WaitForTaskState("SpyServer", RECV_BLOCKED));

    std::atomic<bool> done{false};
    // The stop runs on its own thread so that a hang turns into a failed expectation here instead
    // of blocking the test program.
    std::thread stopper([&] {
        qodl_shutdown();
        done.store(true);
    });
    const bool returned = testing::WaitUntil([&] { return done.load(); });
    EXPECT_TRUE(returned) << "qodl_shutdown hangs";
    if (returned) {
        stopper.join();
    } else {
        stopper.detach();
        return;
    }
    EXPECT_FALSE(QODL::IsRunning());
    EXPECT_FALSE(TaskExists("ReportServer"));
    EXPECT_FALSE(TaskExists("SpyServer"));
    // If the service existed before the start, someone else holds it, and its survival says
    // nothing about the library.
    if (!serviceBefore) {
        EXPECT_FALSE(IPCSRR::Existing()) << "the library kept the IPC service";
    }
}

TEST_F(QodlLibraryTest, PortFormListensOnLoopbackOnly)
{
    const uint16_t port = testing::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    qodl_init("app", std::to_string(port).c_str(), "", false, false);
    QODL::ServerPair* pair = QODL::RunningServerPair();
    ASSERT_NE(pair, nullptr);
    // The cast gives null for a listener that is not a socket server, so it also proves that the
    // number chose the port form.
    auto* listener = dynamic_cast<SocketServer*>(pair->SpyServer().Listener());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->LocalAddress().HostAddress(), 0x7F000001u);
    EXPECT_EQ(listener->Port(), port);
    qodl_shutdown();
    EXPECT_FALSE(QODL::IsRunning());
}

} // namespace
