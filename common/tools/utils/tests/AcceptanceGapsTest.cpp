// Behaviours of the system-log writer that its own suite leaves out: an echo
// stream that fails while a write is under way.
#include "tools/utils/SystemLog.h"

#include <suite.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ios>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "testing/EventLogCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TestInstallation.h"

namespace
{

using testing::EventLogCapture;
using testing::ScopedEnvironment;
using testing::TestInstallation;

constexpr CLSID kCountingJournalClsid = {0x7A000024, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x77}};

int g_serverCalls = 0;

class CountingJournal : public ComPlatform::Object<IJournal2>
{
public:
    void Write(LONG, const _bstr_t&, LONG, const _bstr_t&, const _bstr_t&, const _bstr_t&) override
    {
        ++g_serverCalls;
    }
};

// Refuses every byte, as a full disk or a closed pipe would.
class RefusingBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

class SystemLogEchoFailureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        cookie_ = ComPlatform::RegisterClass(kCountingJournalClsid, kJournal2ProgId,
                                             ComPlatform::FactoryOf<CountingJournal>());
        ResetWriter();
    }
    void TearDown() override
    {
        ComPlatform::RevokeClass(cookie_);
        ResetWriter();
        RegisterSuiteComponents();
    }

    static void ResetWriter()
    {
        DefaultComputerName = QOString();
        SystemLogEchoStream = nullptr;
        SystemLogFailureHook = nullptr;
        SystemLogReached = false;
        FirstSystemLogWrite = true;
        g_serverCalls = 0;
    }

    DWORD cookie_ = 0;
    TestInstallation installation_ {TestInstallation::Document("<product>A.B.C</product>")};
    ScopedEnvironment tz_ {"TZ", "UTC0"};
    ScopedEnvironment notify_ {"QEL_SYSLOG_NOTIFY", nullptr};
};

TEST_F(SystemLogEchoFailureTest, AFailingEchoIsAnEFailWriteThatSkipsTheServerAndFreesTheLock)
{
    struct Case
    {
        uint16_t routing;
        HRESULT result;
        int serverCalls;
        size_t events;
    };
    // The echo comes first under the same guard as the server call, so its failure
    // ends the write there; routing 2 writes no echo and so never meets the stream.
    const Case cases[] = {
        {0, E_FAIL, 0, 1},
        {1, E_FAIL, 0, 1},
        {2, S_OK, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routing);
        ResetWriter();
        RefusingBuffer refusing;
        std::ostream echo(&refusing);
        echo.exceptions(std::ios::badbit);
        SystemLogEchoStream = &echo;
        EventLogCapture events;
        EXPECT_EQ(WriteSystemLog(20, "src", 100, SLMessage(c.routing, "%s", "text"), "C", ""), c.result);
        EXPECT_EQ(g_serverCalls, c.serverCalls);
        const auto captured = events.Events();
        ASSERT_EQ(captured.size(), c.events);
        if (c.events == 1) {
            EXPECT_EQ(captured[0].type, EVENTLOG_WARNING_TYPE);
            EXPECT_EQ(captured[0].text, "src: Failed to write to the system log");
        }
        EXPECT_FALSE(FirstSystemLogWrite.load());

        // Another thread still gets the lock and writes through a working echo.
        std::ostringstream good;
        SystemLogEchoStream = &good;
        auto other = std::async(std::launch::async,
                                [] { return WriteSystemLog(20, "src", 100, SLMessage(0, "%s", "later"), "C", ""); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(other.get(), S_OK);
        EXPECT_NE(good.str().find(" later]\n"), std::string::npos) << good.str();
        SystemLogEchoStream = nullptr;
    }
}

} // namespace
