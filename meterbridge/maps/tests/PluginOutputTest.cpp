/*
 * Checks the text that leaves through a COM console stream, through debug traces and through the
 * failure path of the system log. For the stream, a fake console registered as a COM class appends
 * each message it gets to a list behind a mutex, and the tests compare copies of that list. The
 * traces are read back from captured debug output. The log test swaps the global echo stream and
 * failure hook for its own and puts them back before it checks anything.
 */
#include "meterbridge/maps/PluginOutput.h"

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <suite.h>

#include "testing/DebugOutputCapture.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace
{

constexpr CLSID kFakeConsoleClsid = {0x7A11C0DE, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x16}};
constexpr const char* kFakeConsoleProgId = "MeterbridgeTest.Console";

std::mutex sentLock;
std::vector<std::string> sent;

// Returns a copy made under the lock, so a check works on a snapshot and not on the live list.
std::vector<std::string> Sent()
{
    std::lock_guard<std::mutex> held(sentLock);
    return sent;
}

class FakeConsole : public ComPlatform::Object<IWirekeepWriteLogMsg>
{
public:
    HRESULT WriteLogMsg(BSTR text) override
    {
        std::lock_guard<std::mutex> held(sentLock);
        // The length comes from the BSTR itself, so a null character inside the text would not cut
        // it short.
        sent.emplace_back(text, SysStringLen(text));
        return S_OK;
    }
};

class ComStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is global and keeps what an earlier test sent, so it is emptied before the
        // console can be created again.
        sent.clear();
        cookie_ = ComPlatform::RegisterClass(kFakeConsoleClsid, kFakeConsoleProgId,
                                             ComPlatform::FactoryOf<FakeConsole>());
    }
    void TearDown() override { ComPlatform::RevokeClass(cookie_); }

    DWORD cookie_ = 0;
};

TEST_F(ComStreamTest, TextGoesOutPer1024CharactersAndPerFlush)
{
    COMStream stream(kFakeConsoleProgId);
    const std::string first(1024, 'a');
    stream << first;
    EXPECT_TRUE(Sent().empty());
    // The first 1024 characters only fill the buffer; it is character 1025 that pushes them out as
    // one message, and 'b' stays behind until the flush.
    stream << 'b';
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], first);
    stream.flush();
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Sent()[1], "b");
    // Nothing is buffered now, so this flush must not send an empty message.
    stream.flush();
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_TRUE(stream.good());
}

// Destroying the stream does not flush it: text below the 1024 limit needs an explicit flush to
// arrive.
TEST_F(ComStreamTest, UnflushedTextIsDropped)
{
    {
        COMStream stream(kFakeConsoleProgId);
        stream << "left over";
    }
    EXPECT_TRUE(Sent().empty());
}

TEST_F(ComStreamTest, TheSuiteWriterIsAConsole)
{
    RegisterSuiteComponents();
    EXPECT_NO_THROW(COMStream stream(kWirekeepWriteLogMsgProgId));
}

TEST_F(ComStreamTest, AnUnknownProgIdFails)
{
    try {
        COMStream stream("No.Such.Console");
        FAIL();
    } catch (const QOXmsg& e) {
        EXPECT_STREQ(e.Text().Data(), "Could not find display console CLSID");
    }
}

struct TraceCase
{
    const char* name;
    const char* separator;
    bool enabled;
    std::vector<std::string> lines;
};

TEST(TraceTest, LineForms)
{
    // An empty name drops the separator too: "" with ": " prints just the text, while "Alder"
    // prints "Alder: " before it.
    const TraceCase cases[] = {
        {"TXMOD", ":", true, {"TXMOD:sent 01 03\n"}},
        {"", ": ", true, {"sent 01 03\n"}},
        {"Alder", ": ", true, {"Alder: sent 01 03\n"}},
        {"TXMOD", ":", false, {}},
    };
    for (const TraceCase& c : cases) {
        testing::DebugOutputCapture capture;
        Diagnostic::Trace trace(c.name, c.separator);
        trace.enabled = c.enabled;
        trace.Print(trace.name, "sent 01 03");
        EXPECT_EQ(capture.Lines(), c.lines) << c.name << " " << c.enabled;
    }
    EXPECT_STREQ(Diagnostic::TXMOD().separator.Data(), ":");
    EXPECT_STREQ(Diagnostic::Birch().separator.Data(), ": ");
    EXPECT_FALSE(Diagnostic::DefaultTrace().enabled);
}

TEST(SystemLogWriteFailedTest, OneLocalLineAndNoSecondAttempt)
{
    RevokeSuiteComponents();
    std::ostringstream echo;
    std::ostream* previousEcho = SystemLogEchoStream;
    SystemLogFailureHandler previousHook = SystemLogFailureHook;
    SystemLogEchoStream = &echo;
    SystemLogFailureHook = &SystemLogWriteFailed;
    const HRESULT hr = WriteSystemLog(100, "METERBRIDGE.SO", 5, SLMessage(SLMessage::SystemLogOnly, "lost"), "Unknown",
                                      QOString());
    // The globals go back before the first ASSERT, which leaves the test at once when it fails and
    // would otherwise leave a dangling echo pointer behind.
    SystemLogFailureHook = previousHook;
    SystemLogEchoStream = previousEcho;
    RegisterSuiteComponents();
    EXPECT_TRUE(FAILED(hr));
    const std::string text = echo.str();
    const std::string marker = "Unable to write to the System Log. Reason: ";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    // A second marker would mean that reporting the failure had itself tried the log and failed
    // again.
    EXPECT_EQ(text.find(marker, at + 1), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("METERBRIDGE.SO"), std::string::npos) << text;
}

} // namespace
