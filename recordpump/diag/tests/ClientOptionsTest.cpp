// The client group's options: usage texts, the watch reports and listings, the
// information printers and the targets they reach.
#include "recordpump/diag/ClientOptions.h"

#include "recordpump/client/BooleanRegisterInput.h"
#include "recordpump/client/LogRegisterInput.h"
#include <set>

#include "InputFixture.h"

namespace inputs
{
namespace
{

// Two node managers are present in each test: N1, which the base fixture supplies, and N2, which
// this one holds. Get and Set drive an option through the diagnostics group, as a caller of the
// group would.
class ClientOptionsTest : public InputTest
{
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        // Must come before the first Get or Set, because both use the result of FindOption without
        // a null check.
        AddClientDiagnosticOptions(GetClientSubsystemDiagnostics());
        // The reference is kept for the length of the test, so listings without targets can count
        // on N2 beside N1.
        second_ = NodeManager::Lookup("N2", &MakeHeldManager);
    }
    void TearDown() override
    {
        // The flags are reached through static functions, not through the fixture, so a setting
        // left on could carry over into the next test. The mask 7 includes the bits 1 and 2 that
        // the tests read back.
        NodeManager::SetWatchFlagsForAll(7, false);
        second_.Reset();
        InputTest::TearDown();
    }
    static std::string Get(const char* option, const char* argument)
    {
        QODiagnosticExt& group = GetClientSubsystemDiagnostics();
        // The text is copied into a string within the same expression, so nothing refers to the
        // option's temporary result afterwards.
        return std::string(group.FindOption(option)->Get(argument, group).View());
    }
    // The argument holds the on or off word and the targets in one string, such as "on N1 N2".
    static std::string Set(const char* option, const char* argument)
    {
        QODiagnosticExt& group = GetClientSubsystemDiagnostics();
        return std::string(group.FindOption(option)->Set(argument, group).View());
    }

    NodeManager::Reference second_;
};

// The lines of a listing without targets, whose order the registry does not fix.
std::multiset<std::string> Lines(const std::string& text)
{
    std::multiset<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // Each piece keeps its leading newline, so the search starts one character later. "\nN1
        // on\nN2 on" gives "\nN1 on" (0 to 5) and then, from 6, "\nN2 on". Empty text gives an
        // empty set, and the multiset keeps a line that was listed twice.
        const size_t end = text.find('\n', start + 1);
        lines.insert(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end;
    }
    return lines;
}

using LineSet = std::multiset<std::string>;

struct UsageCase
{
    const char* option;
    const char* description;
    const char* getUsage;
    const char* setUsage; // empty: no set form
};

// Googletest finds this by its name and argument types and prints the option instead of the
// struct's bytes.
void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.option;
}

class ClientOptionUsage : public ClientOptionsTest, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(ClientOptionUsage, DescriptionAndUsageOfEachForm)
{
    const UsageCase& c = GetParam();
    const auto option = GetClientSubsystemDiagnostics().FindOption(c.option);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(std::string(option->Name(DiagnosticOption::GetMode).View()), c.description);
    EXPECT_EQ(std::string(option->Usage(DiagnosticOption::GetMode).View()), c.getUsage);
    if (*c.setUsage == '\0') {
        EXPECT_FALSE(option->IsEnabled(DiagnosticOption::SetMode));
        // "on" is a well-formed argument, so the refusal comes from the absent set form and not
        // from the word.
        EXPECT_EQ(Set(c.option, "on"), "Not supported");
    } else {
        EXPECT_TRUE(option->IsEnabled(DiagnosticOption::SetMode));
        EXPECT_EQ(std::string(option->Usage(DiagnosticOption::SetMode).View()), c.setUsage);
        EXPECT_EQ(Set(c.option, "maybe N1"), c.setUsage) << "a first word not on or off";
    }
}

// Options that take logs show <handle@> in their usage, the others take nodes alone. The watch
// options are the ones with a set form.
const UsageCase kUsages[] = {
    {"pending_tree", "pending tree requests", "[dump][<node>]", ""},
    {"requested_kyrs", "requested kyrs", "[dump][<node>]", ""},
    {"node_info", "aggregate count, etc.", "[dump][<node>]", ""},
    {"watch_tree", "requested trees", "[<node>]", "on|off [<node>]"},
    {"watch_kyrs", "requested kyrs", "[<node>]", "on|off [<node>]"},
    {"watch_setup", "node setup changes", "[<node>]", "on|off [<node>]"},
    {"position", "current position", "[dump][<handle@>][<node>]", ""},
    {"requests", "pending log requests", "[dump][<handle@>][<node>]", ""},
    {"watch_requests", "position counter updates", "[<handle@>][<node>]", "on|off [<handle@>][<node>]"},
    {"watch_records", "record requests", "[<handle@>][<node>]", "on|off [<handle@>][<node>]"},
    {"watch_stats", "generation rate calc", "[<handle@>][<node>]", "on|off [<handle@>][<node>]"},
};

INSTANTIATE_TEST_SUITE_P(Options, ClientOptionUsage, ::testing::ValuesIn(kUsages),
                         [](const ::testing::TestParamInfo<UsageCase>& info) {
                             // Becomes part of the test's name, so an option listed twice would
                             // clash.
                             return std::string(info.param.option);
                         });

TEST_F(ClientOptionsTest, NodeWatchForAllReachesNodesWithTheirOwnSetting)
{
    EXPECT_EQ(Set("watch_tree", "on N2"), "\nNode N2 on");
    // The switch word is read without regard to case.
    EXPECT_EQ(Set("watch_tree", "OFF N1"), "\nNode N1 off");
    EXPECT_EQ(Set("watch_kyrs", "on N1"), "\nNode N1 on");
    EXPECT_EQ(Set("watch_tree", "on"), "\nAll nodes on");
    // watch_tree contributes 1 and watch_kyrs 2, so N1 has 3. N2 had no watch_kyrs setting and
    // stays at 1, which also shows that switching one option leaves the other's bit alone.
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N1"), 3u);
    EXPECT_EQ(NodeManager::WatchFlagsOfNode("N2"), 1u);
    EXPECT_EQ(Lines(Get("watch_tree", "")), (LineSet{"\nN1 on", "\nN2 on"}));
    // Named targets are listed in the order given, so the text can be compared as it stands.
    EXPECT_EQ(Get("watch_kyrs", "N2 N1"), "\nN2 off\nN1 on");
    EXPECT_EQ(Set("watch_tree", "off N1 N2"), "\nNode N1 off\nNode N2 off");
}

TEST_F(ClientOptionsTest, ANodeWithoutManagerIsReportedFailedAndListsNothing)
{
    // After a failure the report shows the state that remains, not the one asked for: "on" fails
    // with "off". Once all nodes are on, a failed "off" reports "on".
    EXPECT_EQ(Set("watch_setup", "on NO-SUCH-NODE"), "\nNode NO-SUCH-NODE off (failed)");
    EXPECT_EQ(Set("watch_setup", "on"), "\nAll nodes on");
    EXPECT_EQ(Set("watch_setup", "off NO-SUCH-NODE"), "\nNode NO-SUCH-NODE on (failed)");
    EXPECT_EQ(Get("watch_setup", "NO-SUCH-NODE"), "");
    EXPECT_EQ(Get("node_info", "NO-SUCH-NODE"), "");
    // The two are N1 and N2. Neither setting nor listing an unknown node may create a manager for
    // it.
    EXPECT_EQ(NodeManager::ListNodeNames().Entries(), 2u) << "no manager was made";
}

TEST_F(ClientOptionsTest, DumpAlsoWritesTheListingToTheGroup)
{
    const std::string listing = Get("watch_tree", "dump");
    EXPECT_EQ(Lines(listing), (LineSet{"\nN1 off", "\nN2 off"}));
    EXPECT_EQ(diag_.str(), listing);
    // Empties the capture, so the next comparison sees the output of the next call alone.
    diag_.str("");
    EXPECT_EQ(Get("node_info", "DUMP N2"),
              "\nN2: setup parameters\n device type - \n serial number - \n aggregate count - 0");
    EXPECT_EQ(diag_.str(), "\nN2: setup parameters\n device type - \n serial number - \n aggregate count - 0");
    diag_.str("");
    EXPECT_EQ(Get("pending_tree", "N1"), "\nN1: no tree requests pending");
    EXPECT_EQ(diag_.str(), "");
}

TEST_F(ClientOptionsTest, OneLogKeepsItsOwnEntryWhenAllLogsAreSwitched)
{
    // The references keep both inputs held while the listings below look for them.
    const LogRegisterInput::Reference log = LogRegisterInput::Find(CompleteObjectHandle(0x20, "N1"));
    const LogRegisterInput::Reference other = LogRegisterInput::Find(CompleteObjectHandle(0x21, "N1"));
    ASSERT_TRUE(log && other);
    EXPECT_EQ(Set("watch_records", "on"), "\nAll logs on");
    EXPECT_EQ(Set("watch_records", "off 0x20@N1"), "\nLog 0x20@N1 off");
    // Unlike the node watches, switching all logs leaves a log's own entry in place: 0x20 stays
    // off through off and on, while 0x21 follows the general setting.
    EXPECT_EQ(Set("watch_records", "off"), "\nAll logs off");
    EXPECT_EQ(Set("watch_records", "on"), "\nAll logs on");
    EXPECT_EQ(Lines(Get("watch_records", "")), (LineSet{"\n0x20@N1 off", "\n0x21@N1 on"}));
    EXPECT_EQ(Get("watch_records", "0x21@N1"), "\n0x21@N1 on");
    EXPECT_EQ(Get("watch_records", "0x22@N1"), "") << "not a registered input";
    // A log can be switched without a registered input, although listing such a log gives nothing.
    EXPECT_EQ(Set("watch_records", "off 0x1a2b@N1"), "\nLog 0x1a2b@N1 off");
    // Handles may be decimal, octal or hexadecimal and are reported in hexadecimal: 6699 is
    // 0x1a2b, and 016 is 14, or 0xe.
    EXPECT_EQ(Set("watch_records", "on 6699@N1 016@N1"), "\nLog 0x1a2b@N1 on\nLog 0xe@N1 on");
    EXPECT_EQ(Set("watch_records", "off"), "\nAll logs off");
}

TEST_F(ClientOptionsTest, LogTargetsByNodeAndUnreadableHandles)
{
    const LogRegisterInput::Reference log = LogRegisterInput::Find(CompleteObjectHandle(0x20, "N1"));
    const BooleanRegisterInput::Reference boolean = BooleanRegisterInput::Lookup(CompleteObjectHandle(0x30, "N2"));
    ASSERT_TRUE(log && boolean);
    EXPECT_EQ(Set("watch_requests", "on N2"), "\nAll logs on node N2 on");
    EXPECT_EQ(Get("watch_requests", "N1 N2"), "\n0x20@N1 off\n0x30@N2 on");
    // "zz" is no number and "0x20@" lacks a node. Each is echoed as written, and the first failure
    // does not stop the second target from being handled.
    EXPECT_EQ(Set("watch_requests", "on zz@N1 0x20@"), "\nLog zz@N1 off (failed)\nLog 0x20@ off (failed)");
    EXPECT_EQ(Set("watch_requests", "off N2"), "\nAll logs on node N2 off");
    // Switching a node's logs off removes the node's entry instead of storing an "off" there.
    EXPECT_FALSE(RegisterInput::HasNodeWatchEntry("N2"));
}

TEST_F(ClientOptionsTest, PositionIsPrintedForLogInputsOnly)
{
    const LogRegisterInput::Reference log = LogRegisterInput::Find(CompleteObjectHandle(0x20, "N1"));
    const BooleanRegisterInput::Reference boolean = BooleanRegisterInput::Lookup(CompleteObjectHandle(0x30, "N1"));
    ASSERT_TRUE(log && boolean);
    EXPECT_EQ(Get("position", ""), "\n0x20@N1: current position unavailable");
    EXPECT_EQ(Get("position", "0x30@N1"), "");
    EXPECT_EQ(Get("requests", "N1"), "") << "nothing pending";
    // Reading the value leaves a request pending. Unlike "position", "requests" covers boolean
    // inputs too.
    KYRRequest* own = boolean->ReadValue(nullptr);
    ASSERT_NE(own, nullptr);
    const std::string pending = Get("requests", "0x30@N1");
    // Compares the beginning only; what follows the prefix is shown on failure but not fixed by
    // the test.
    EXPECT_EQ(pending.rfind("\n0x30@N1: pending requests ", 0), 0u) << pending;
}

} // namespace
} // namespace inputs
