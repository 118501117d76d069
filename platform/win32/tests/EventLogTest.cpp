/*
 * Sends reports through ReportEventA and reads them back from an EventLogCapture, which hands out
 * each record's source, type, category, event ID, level and text. A capture must exist before the
 * reports it is meant to see, and when captures nest the inner one takes the records until it is
 * destroyed. Refused calls are checked by their return value and GetLastError, and by a capture
 * that stays empty.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "testing/EventLogCapture.h"

namespace
{

TEST(EventLog, OnlyTheLocalMachineHasAnEventLog)
{
    // Cleared first, so that an error left by an earlier call cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(RegisterEventSourceA("\\\\server", "src"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // The cast gives both list entries one type, without which the loop's list could not be
    // deduced.
    for (const char* server : {static_cast<const char*>(nullptr), ""}) {
        HANDLE h = RegisterEventSourceA(server, "src");
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(DeregisterEventSource(h));
    }
}

TEST(EventLog, StringsAreJoinedByBlanksAndTheTypeGivesTheLevel)
{
    testing::EventLogCapture capture;
    HANDLE h = RegisterEventSourceA(nullptr, "QEL Source");
    ASSERT_NE(h, nullptr);
    // An empty string still gets its separator: "a b", "" and "c" give "a b  c" with two blanks.
    const struct
    {
        WORD type;
        int level;
        std::vector<const char*> strings;
        const char* text;
    } cases[] = {
        {EVENTLOG_ERROR_TYPE, LOG_ERR, {"a b", "", "c"}, "a b  c"},
        {EVENTLOG_WARNING_TYPE, LOG_WARNING, {"only"}, "only"},
        {EVENTLOG_INFORMATION_TYPE, LOG_INFO, {}, ""},
        // Never a format: the text goes out as it is.
        {EVENTLOG_ERROR_TYPE, LOG_ERR, {"100%s %n", "%d"}, "100%s %n %d"},
        {EVENTLOG_SUCCESS, LOG_INFO, {"x"}, "x"},
    };
    for (const auto& c : cases) {
        // The row is const, so data() on its own vector would point to const elements; the copy
        // yields the pointer type the call takes.
        std::vector<const char*> strings = c.strings;
        ASSERT_TRUE(ReportEventA(h, c.type, 3, 1000, nullptr, static_cast<WORD>(strings.size()), 0,
                                 strings.empty() ? nullptr : strings.data(), nullptr));
    }
    const auto events = capture.Events();
    // Must hold before the loop, which uses one index for both events and cases.
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].source, "QEL Source");
        EXPECT_EQ(events[i].type, cases[i].type);
        EXPECT_EQ(events[i].category, 3);
        EXPECT_EQ(events[i].eventId, 1000u);
        EXPECT_EQ(events[i].level, cases[i].level);
        EXPECT_EQ(events[i].text, cases[i].text);
    }
    EXPECT_TRUE(DeregisterEventSource(h));
}

TEST(EventLog, BadHandlesAndStringsAreRefused)
{
    testing::EventLogCapture capture;
    HANDLE h = RegisterEventSourceA(nullptr, "src");
    ASSERT_NE(h, nullptr);
    const char* withNull[] = {"a", nullptr};
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 2, 0, withNull, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null array is refused only because the count is 1; with a count of 0 the test above passes
    // null and succeeds.
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const char* one[] = {"a"};
    EXPECT_FALSE(ReportEventA(event, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, one, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);

    EXPECT_TRUE(DeregisterEventSource(h));
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The string array is valid here, so only the closed handle can cause the refusal.
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1000, nullptr, 1, 0, one, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(capture.Events().empty());
}

TEST(EventLog, CapturesNestAndEndWithTheirObject)
{
    HANDLE h = RegisterEventSourceA(nullptr, "src");
    const char* one[] = {"first"};
    const char* two[] = {"second"};
    testing::EventLogCapture outer;
    {
        testing::EventLogCapture inner;
        ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
        ASSERT_TRUE(inner.WaitForEvents(1));
        EXPECT_EQ(inner.Events()[0].text, "first");
    }
    ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, two, nullptr));
    // Exactly one event shows that "first", reported while the inner capture lived, never reached
    // the outer one.
    ASSERT_EQ(outer.Events().size(), 1u);
    EXPECT_EQ(outer.Events()[0].text, "second");
    DeregisterEventSource(h);
}

} // namespace
