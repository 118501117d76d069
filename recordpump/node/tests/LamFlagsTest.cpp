// Log acquisition's switches through the "watch_stats" command of the "lam" group,
// and the time text of its lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "recordpump/node/LamFlags.h"
#include "testing/ManualClock.h"
#include "testing/ScopedEnvironment.h"

namespace
{

using LAM::Flags;

// The switches sit in one shared instance, so they are reset on both sides of each test.
class LamFlags : public ::testing::Test
{
protected:
    void SetUp() override { Flags::ResetForTesting(); }
    void TearDown() override { Flags::ResetForTesting(); }

    // One command line of the group, as the console sends it.
    std::string Command(uint32_t code, const char* argument)
    {
        DiagCommand command;
        command.code = code;
        command.optionName = "watch_stats";
        command.argument = argument;
        Flags::Instance().Execute(command);
        // The group puts the option's name before its answer.
        const std::string result = command.result.Data();
        const std::string prefix = "watch_stats: ";
        EXPECT_EQ(result.rfind(prefix, 0), 0u) << result;
        // The check above does not stop the test. Taking the smaller length keeps substr from
        // throwing when an answer is shorter than the prefix.
        return result.substr(std::min(result.size(), prefix.size()));
    }
    std::string Set(const char* argument) { return Command(DiagCommand::Set, argument); }
    std::string Get(const char* argument) { return Command(DiagCommand::Get, argument); }
};

TEST_F(LamFlags, AllLogsOnSetsTheDefault)
{
    EXPECT_EQ(Set("on"), "\nAll logs on");
    EXPECT_EQ(Flags::Find(CompleteObjectHandle(0x10, "ANY")), 1u);
    EXPECT_EQ(Get(""), "\nDefault on");
    EXPECT_EQ(Set("OFF"), "\nAll logs off");
    EXPECT_EQ(Flags::NodeFlags("ANY"), 0u);
}

// With the default off, "on N1" makes an entry. "off N1" agrees with the default again, so the
// entry goes and the listing says n/a.
TEST_F(LamFlags, ANodeEntryLastsOnlyWhileItDiffers)
{
    EXPECT_EQ(Set("on N1"), "\nAll logs on node N1 on");
    EXPECT_EQ(Flags::NodeFlags("N1"), 1u);
    EXPECT_EQ(Get("N1"), "\nN1 on");
    EXPECT_EQ(Set("off N1"), "\nAll logs on node N1 off");
    EXPECT_EQ(Get("N1"), "\nN1 n/a");
    EXPECT_EQ(Flags::NodeFlags("N1"), Flags::NodeFlags("OTHER"));
}

TEST_F(LamFlags, ALogOfANodeThatIsOnGetsNoEntry)
{
    Set("on N1");
    EXPECT_EQ(Set("on 0x20@N1"), "\nLog 0x20@N1 on");
    EXPECT_EQ(Get("0x20@N1"), "\n0x20@N1 n/a");
    EXPECT_EQ(Flags::Find(CompleteObjectHandle(0x20, "N1")), 1u);
}

// Handles are read with their C prefixes: 010 is octal and means 8, so "off 0x8@N2" changes that
// same log. Log 32 agrees with its node once N2 is on and drops out of the listing; log 8 differs
// and stays.
TEST_F(LamFlags, ANodesListingShowsItsLogsFirst)
{
    Set("on 32@N2");
    Set("on 010@N2");
    Set("on N2");
    Set("off 0x8@N2");
    EXPECT_EQ(Get("N2"), "\n0x8@N2 off\nN2 on");
    EXPECT_EQ(Get(""), "\n0x8@N2 off\nN2 on\nDefault off");
    EXPECT_EQ(Get("dump N2"), "\n0x8@N2 off\nN2 on");
}

// Log 5 was switched but log 6 is asked for. Show writes both lines all the same, and its answer
// is false because one of the two has no entry.
TEST_F(LamFlags, ACommandOfANodeAndALogIsTrueOnlyWhenBothTookEffect)
{
    std::ostringstream out;
    Flags flags;
    EXPECT_TRUE(flags.SetTargets("N1 5@N2", out, 1, true));
    EXPECT_EQ(out.str(), "\nAll logs on node N1 on\nLog 0x5@N2 on");
    std::ostringstream show;
    EXPECT_FALSE(flags.Show("N1 6@N2", show, 1));
    EXPECT_EQ(show.str(), "\nN1 on\n0x6@N2 n/a");
}

TEST_F(LamFlags, AFirstWordOtherThanOnOrOffAnswersTheUsage)
{
    EXPECT_EQ(Set("maybe N1"), "on|off [<handle@>][<node>]");
    EXPECT_EQ(Set(""), "on|off [<handle@>][<node>]");
    EXPECT_EQ(Flags::NodeFlags("N1"), 0u);
}

// The time zone is fixed because the text shows local time. The clock advances 32707 seconds,
// given in milliseconds, which makes 09:05:07. The 24 characters are the asctime text less its
// line feed.
TEST(CurrentTime, IsTheAsctimeTextWithoutItsLineBreak)
{
    testing::ScopedEnvironment zone("TZ", "UTC");
    // 2024-01-01 00:00:00 UTC, a Monday, then 9 h 5 min 7 s later.
    testing::ManualClock clock;
    clock.Advance((9 * 3600 + 5 * 60 + 7) * 1000ull);
    EXPECT_EQ(std::string(CurrentTimeText().Data()), "Mon Jan  1 09:05:07 2024");
    EXPECT_EQ(CurrentTimeText().Length(), 24u);
}

} // namespace
