/*
 * Checks the replies and diagnostic commands of LinkPilot while no VantoroNetwork exists. A bad
 * node name is refused before the network is looked for, so a well-formed name gets one step
 * further and ends at the missing-network reply. The first case calls the reply function directly.
 * The second reaches the same two replies through LinkPilotCommand, in a child process because the
 * option group it changes is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "NodesTestSupport.h"
#include "nodes/linkpilot.h"
#include "qodl/QODiagnostic.h"

namespace
{

TEST(LinkPilotTest, NodeReplies)
{
    EXPECT_STREQ(LinkPilotNodeReply(QOString("")).Data(), "Bad node name.\n");
    // Path separators, a parent step and control characters are refused wherever they stand in the
    // name, just as the empty name is.
    for (const char* bad : {"../etc", "a/b", "a\\b", "..", "a\nb", "a\x7f"}) {
        EXPECT_STREQ(LinkPilotNodeReply(QOString(bad)).Data(), "Bad node name.\n") << bad;
    }
    EXPECT_STREQ(LinkPilotNodeReply(QOString("HYP.B")).Data(), "VantoroNetwork not created, cannot get node cache.\n");
}

TEST(LinkPilotTest, GroupSwitchesAndCommands)
{
    nodestest::InChild([] {
        QODiagnosticExt* group = LinkPilotDiagnostics();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group, LinkPilotDiagnostics());
        EXPECT_EQ(group->Name(), QOString("linkpilot"));
        std::ostringstream out;
        group->SetLocal(&out);
        for (const char* key : {"debug_models", "debug_requests", "debug_cache_changes"}) {
            ASSERT_NE(group->FindOption(key), nullptr) << key;
            EXPECT_FALSE(LinkPilotSwitchOn(key)) << key;
        }
        EXPECT_EQ(group->FindOption("debug_cache_changes")->Name(DiagnosticOption::GetMode),
                  QOString("debug cache changes"));
        EXPECT_FALSE(LinkPilotSwitchOn("cache"));

        DiagCommand cache;
        cache.code = DiagCommand::Get;
        cache.optionName = "cache";
        cache.argument = "HYP.B";
        EXPECT_TRUE(LinkPilotCommand(cache));
        DiagCommand groups;
        groups.code = DiagCommand::Get;
        groups.optionName = "program_groups";
        groups.argument = "../x";
        EXPECT_TRUE(LinkPilotCommand(groups));
        // A reply may arrive on the group's local stream or in the command's result, so both are
        // joined and the checks hold for either route.
        const std::string written = out.str() + cache.result.Data() + groups.result.Data();
        EXPECT_NE(written.find("VantoroNetwork not created, cannot get node cache.\n"), std::string::npos) << written;
        EXPECT_NE(written.find("Bad node name.\n"), std::string::npos) << written;

        DiagCommand other;
        other.code = DiagCommand::Get;
        other.optionName = "no_such_command";
        // The old text shows that an unknown command is still accepted and clears the result
        // instead of leaving it.
        other.result = "stale";
        EXPECT_TRUE(LinkPilotCommand(other));
        EXPECT_STREQ(other.result.Data(), "");
    });
}

} // namespace
