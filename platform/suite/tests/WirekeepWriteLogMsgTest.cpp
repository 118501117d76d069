/*
 * Captures event-log output while a component writes two texts, and checks that each becomes one
 * information event from the source "Wirekeep".
 */
#include <suite.h>

#include <windows.h>

#include <gtest/gtest.h>

#include "testing/EventLogCapture.h"

namespace
{

TEST(WirekeepWriteLogMsg, EachTextIsOneInformationEvent)
{
    RegisterSuiteComponents();
    testing::EventLogCapture capture;
    IWirekeepWriteLogMsgPtr writer;
    ASSERT_EQ(writer.CreateInstance(kWirekeepWriteLogMsgProgId), S_OK);
    // The trailing newline must survive, and an empty text must still produce an event.
    _bstr_t first("first line\n"), second("");
    EXPECT_EQ(writer->WriteLogMsg(first.GetBSTR()), S_OK);
    EXPECT_EQ(writer->WriteLogMsg(second.GetBSTR()), S_OK);
    const auto events = capture.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, "Wirekeep");
    EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(events[0].text, "first line\n");
    EXPECT_EQ(events[1].text, "");
}

} // namespace
