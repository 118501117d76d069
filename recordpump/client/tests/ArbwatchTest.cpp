// The tree watch's name and the option that traces it.
#include <gtest/gtest.h>

#include <string>

#include "nodes/kyrpgm.h"
#include "qodl/QODiagnostic.h"
#include "recordpump/client/Arbwatch.h"
#include "recordpump/client/ClientDiagnostics.h"
#include "testing/ScopedEnvironment.h"

namespace
{

// Text that is not wholly a decimal number counts as no number, so "1x", " 1" and "0x1" leave the
// watch on, while "-1" switches it off. Off shows as an empty node name.
TEST(Arbwatch, TheVariableSwitchesTheTreeWatchOffOnlyWithANonZeroNumber)
{
    // A null value stands for a variable that is not set at all, as opposed to the set but empty
    // one.
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "ARBWATCH"}, {"0", "ARBWATCH"},   {"1", ""},          {"42", ""},         {"-1", ""},
        {"", "ARBWATCH"},      {"yes", "ARBWATCH"}, {"1x", "ARBWATCH"}, {" 1", "ARBWATCH"}, {"0x1", "ARBWATCH"},
    };
    for (const auto& [value, expected] : cases) {
        testing::ScopedEnvironment environment("QEL_NO_ARBWATCH", value);
        EXPECT_STREQ(ArbwatchNodeName().Data(), expected) << (value ? value : "(unset)");
    }
}

TEST(Arbwatch, TheOptionIsRegisteredOnceAndSetsTheProgramPriority)
{
    RegisterClientDiagnostics("");
    // The option lives as long as the process: only the program's first run makes it.
    const bool first = !ArbwatchOption();
    // Starting from 4 makes the drop to 3 by the first call visible.
    ClientProgramPriority = 4;
    EnsureArbwatchOption();
    const auto option = ArbwatchOption();
    ASSERT_TRUE(option);
    EXPECT_EQ(GetClientSubsystemDiagnostics().FindOption("watch_arbwatch"), option);
    if (first) {
        EXPECT_FALSE(option->IsOn());
        EXPECT_EQ(ClientProgramPriority, 3u);
    }
    // Back to 4, so a second call that set the priority again would show as 3.
    ClientProgramPriority = 4;
    EnsureArbwatchOption();
    EXPECT_EQ(ArbwatchOption(), option);
    EXPECT_EQ(ClientProgramPriority, 4u) << "only the first one sets it";
}

} // namespace
