// The client's diagnostics group, its time-stamped stream and the watch lines.
#include <suite.h>

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "qodl/QODiagnostic.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "recordpump/client/LocalKYRRequest.h"
#include "recordpump/client/NodeManager.h"
#include "recordpump/client/RegisterInput.h"
#include "testing/ManualClock.h"
#include "tools/utils/MSecTime.h"

namespace
{

int g_hookCalls = 0;
QODiagnosticExt* g_hookGroup = nullptr;

TEST(ClientDiagnostics, TheGroupExistsOnlyAfterRegistrationAndTheHookRunsEachTime)
{
    SetClientDiagnosticOptionsHook([](QODiagnosticExt& group) {
        ++g_hookCalls;
        g_hookGroup = &group;
    });
    // Only the first test of the program to touch the group sees it missing.
    if (g_hookCalls == 0) {
        try {
            GetClientSubsystemDiagnostics();
        } catch (const QOXmsg& failure) {
            EXPECT_STREQ(failure.Text().Data(), "Client Subsystem diagnostics not initialized");
        }
    }
    // Compared relative to the count so far, so the check also holds when the test is repeated in
    // one process.
    const int before = g_hookCalls;
    RegisterClientDiagnostics("");
    EXPECT_EQ(g_hookCalls, before + 1);
    EXPECT_EQ(g_hookGroup, &GetClientSubsystemDiagnostics());
    EXPECT_STREQ(GetClientSubsystemDiagnostics().Name().Data(), "client");
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 0u) << "no mode: the watch bits stay";
    RegisterClientDiagnostics("local");
    // The mode "local" turns on all three watch bits of a node, 1 + 2 + 4 = 7. Register inputs get
    // 1 + 2 = 3, without bit 4.
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 7u);
    EXPECT_EQ(RegisterInput::DefaultWatchFlags(), 3u) << "request and record watching, not the rate";
    // The flags belong to the process and not to this test; left on, they would add lines to the
    // output that later tests compare.
    NodeManager::SetWatchFlagsForAll(7, false);
    RegisterInput::SetAllWatchFlags(7, false);
    SetClientDiagnosticOptionsHook(nullptr);
}

// Sends the group's output into a string for the length of one test. The tests compare whole
// texts, so each must start without watch bits set by another.
class WatchLines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        RegisterClientDiagnostics("");
        GetClientSubsystemDiagnostics().SetLocal(&out_);
    }
    void TearDown() override
    {
        // The group outlives the fixture, so it must let go of out_ before out_ is destroyed.
        GetClientSubsystemDiagnostics().SetLocal(nullptr);
        NodeManager::SetWatchFlagsForAll(7, false);
    }
    // Called after the line under test was written, so the texts agree only while the time has not
    // moved between the two; clock_ is there for that.
    std::string Stamp() { return "\n" + std::string(MSecTime().Format(3).Data()) + " "; }

    testing::ManualClock clock_;
    std::ostringstream out_;
};

TEST_F(WatchLines, TheStreamStartsWithALineEndAndTheTime)
{
    {
        // The inner block ends the stream's life before the check, so anything it writes on
        // destruction is already in out_.
        RHCSTimeStampedDiagStream stream;
        stream << "N1: text";
    }
    EXPECT_EQ(out_.str(), Stamp() + "N1: text");
}

// The smallest manager that can be created: starting and dirty notices do nothing, and no tree
// retrieval is offered. Its one request, poll_, lives as long as the manager and serves as the
// lock owner.
class Plain : public NodeManager
{
public:
    explicit Plain(const QOString& node) : NodeManager(node), poll_(new LocalKYRRequest(node)) {}
    void Start() override {}
    void NotifyTreeDirty() override {}
    KYRRequest* GetLockOwner() override { return poll_.Get(); }
    KYRRequest* NewRequest() override { return new LocalKYRRequest(nodeName_); }
    TreeRetrievalThread* NewTreeRetrieval() override { return nullptr; }

private:
    IRefPtr<KYRRequest> poll_;
};

TEST_F(WatchLines, RequestedObjectsAreListedWithWatchBit2)
{
    NodeManager::Reference manager = NodeManager::Lookup(
        "N1", [](const QOString& n) -> NodeManager* { return new Plain(n); });
    Uint32Set handles;
    // Inserted as 2a, then 10; the line lists them in ascending order and in hexadecimal without a
    // prefix.
    handles.Insert(0x2a);
    handles.Insert(0x10);
    manager->RequestObjects(&handles);
    // With the bit off the request is made but nothing is written, so the later text comes from
    // the second call alone.
    EXPECT_EQ(out_.str(), "");
    NodeManager::SetWatchFlags("N1", 2, true);
    manager->RequestObjects(&handles);
    EXPECT_EQ(out_.str(), Stamp() + "N1: requesting kyrs: 10 2a");
    NodeManager::SetWatchFlags("N1", 2, false);
}

// Takes what each write hands it under a lock and lets other threads run between
// writes, as a loaded machine may.
class YieldingBuffer : public std::streambuf
{
public:
    std::string Text()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }

protected:
    // The buffer sets up no put area, so single characters arrive here and are passed on as a
    // write of length one. An end-of-file argument writes nothing, and not_eof turns it into a
    // value that means success.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char one = traits_type::to_char_type(c);
            xsputn(&one, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        {
            // The lock covers only the append and is released before the yield. Otherwise the
            // other thread could not get its text in between two writes, which is the case this
            // test provokes.
            const std::lock_guard<std::mutex> guard(lock_);
            text_.append(text, size_t(count));
        }
        std::this_thread::yield();
        return count;
    }

private:
    std::mutex lock_;
    std::string text_;
};

// Each progress line begins with its line end: written in pieces, another thread's
// line could land between the line end and the rest, and two lines would run into one.
TEST(ClientOutputLines, LinesWrittenFromTwoThreadsAtOnceStayWhole)
{
    constexpr int kLines = 300;
    YieldingBuffer buffer;
    // Both threads write through std::cout, so swapping its buffer catches them both.
    std::streambuf* const saved = std::cout.rdbuf(&buffer);
    std::thread other([] {
        for (int i = 0; i < kLines; ++i) {
            WriteOutput("\nSun Dec 20 10:00:00 2026 0x50100@N2 enabled by default");
        }
    });
    for (int i = 0; i < kLines; ++i) {
        WriteClientOutputLine("\tSENDING OVERDUE POLLING REQUEST ", "N1");
    }
    // The join comes before the old buffer is put back, so the other thread cannot write to the
    // real output or to a buffer that is gone.
    other.join();
    std::cout.rdbuf(saved);

    std::istringstream lines(buffer.Text());
    std::string line;
    // The text begins with a line end, so the first line read is empty; it is taken off here and
    // any later empty line counts as a failure.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "") << "every line begins with its line end";
    int overdue = 0;
    int enabled = 0;
    while (std::getline(lines, line)) {
        const std::string tail = " \tSENDING OVERDUE POLLING REQUEST N1";
        if (line == "Sun Dec 20 10:00:00 2026 0x50100@N2 enabled by default") {
            // This text carries its own fixed time, so the whole line can be compared. The overdue
            // line gets the current time in front, so only its end is fixed.
            ++enabled;
        } else if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                   line.find("enabled") == std::string::npos) {
            // The line must be longer than the tail, so something stands before it, and must not
            // contain "enabled", which would mean that the other thread's text ran into it.
            ++overdue;
        } else {
            ADD_FAILURE() << "a line that is neither: \"" << line << "\"";
        }
    }
    // The exact counts also catch lines that were lost, which the check of each single line cannot
    // see.
    EXPECT_EQ(overdue, kLines);
    EXPECT_EQ(enabled, kLines);
}

} // namespace
