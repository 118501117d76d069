/*
 * Exercises diagnostic groups, from the answer of a single option to registration with the running
 * library. TestGroup sets up one group and passes commands through Execute, so the early tests
 * mostly compare answer text and return value; others check the output target, the key and the
 * tokens that stand for command functions. The tests after the divider start the library and ask
 * its SpyServer mailbox who is registered. Order matters there: a group registers while it is
 * constructed, so the library has to be running first.
 */
#include "qodl/QODiagnostic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "QodlTestSupport.h"
#include "messaging/Channel.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/DiagStream.h"
#include "qodl/qodl.h"

namespace
{

std::string Blanks(size_t n)
{
    return std::string(n, ' ');
}

// A group as an owner declares one: verbose switch, item count, information item.
class TestGroup
{
public:
    // The order of the AddOption calls is the order of the help lines, after the group's own ping
    // and diag.
    TestGroup() : group("grp", nullptr)
    {
        verbose = std::make_shared<BooleanDiagnosticOption>("verbose output");
        count = std::make_shared<IntegerDiagnosticOption>("item count");
        group.AddOption("verbose", verbose);
        group.AddOption("count", count);
        group.AddOption("info",
                        std::make_shared<GetInfoOption>("show info", [this](std::ostream& out, const QOString& arg) {
                            lastInfoArgument = arg;
                            out << "info[" << arg << "]";
                        }));
    }

    // Each call starts from a fresh DiagCommand, so result holds the answer to this command alone
    // and is empty when Execute writes none, as for code 9 below.
    bool Run(uint32_t code, const char* option, const char* argument, QOString& result)
    {
        DiagCommand command;
        command.code = code;
        command.optionName = option;
        command.argument = argument;
        const bool done = group.Execute(command);
        result = command.result;
        return done;
    }

    QODiagnosticExt group;
    // Shared with the group, so a test can read the value that a command left in the option.
    std::shared_ptr<BooleanDiagnosticOption> verbose;
    std::shared_ptr<IntegerDiagnosticOption> count;
    // The argument as the info option received it, after Execute has tidied its blanks.
    QOString lastInfoArgument;
};

} // namespace

// The steps share one group and run in order, since a Get shows what the Set before it left. Set
// on info is refused with the same text as an unknown option, because info can only be read.
// Option names are case-sensitive, so Diag is unknown.
TEST(QODiagnosticTest, CommandsAnswerAsTheTableSays)
{
    struct Step
    {
        uint32_t code;
        const char* option;
        const char* argument;
        const char* answer;
        bool done;
    };
    // diag compares its argument exactly, so "LOC" and "rem " both switch the output off. verbose
    // looks at the first word, ignoring case and surrounding blanks, and keeps its state unless
    // that is on or off. count reads the leading number, so "12abc" is 12 and "abc" is 0, and
    // stops at the 32-bit limits: +99999999999 becomes 2147483647. For info, each run of blanks,
    // tabs or newlines becomes one blank and a trailing run is dropped.
    const Step steps[] = {
        {DiagCommand::Ping, "", "", "ok", true},
        {DiagCommand::Get, "diag", "", "diag: off", true},
        {DiagCommand::Set, "diag", "loc", "diag: loc", true},
        {DiagCommand::Get, "diag", "", "diag: loc", true},
        {DiagCommand::Set, "diag", "LOC", "diag: off", true},
        {DiagCommand::Get, "diag", "", "diag: off", true},
        {DiagCommand::Set, "diag", "rem", "diag: rem", true},
        {DiagCommand::Get, "diag", "", "diag: rem", true},
        {DiagCommand::Set, "diag", "rem ", "diag: off", true},
        {DiagCommand::Set, "verbose", " ON x", "verbose: on", true},
        {DiagCommand::Get, "verbose", "", "verbose: on", true},
        {DiagCommand::Set, "verbose", "\toff\n", "verbose: off", true},
        {DiagCommand::Set, "verbose", "yes", "verbose: Invalid argument yes\n\tState unchanged - off", true},
        {DiagCommand::Set, "verbose", "", "verbose: Invalid argument \n\tState unchanged - off", true},
        {DiagCommand::Set, "count", "12abc", "count: 12", true},
        {DiagCommand::Get, "count", "", "count: 12", true},
        {DiagCommand::Set, "count", "abc", "count: 0", true},
        {DiagCommand::Set, "count", "  -7", "count: -7", true},
        {DiagCommand::Set, "count", "+99999999999", "count: 2147483647", true},
        {DiagCommand::Set, "count", "-99999999999", "count: -2147483648", true},
        {DiagCommand::Set, "count", "\t-7", "count: -7", true},
        {DiagCommand::Set, "info", "x", "Error: invalid option:info", false},
        {DiagCommand::Get, "info", "a  b\tc\n", "info: info[a b c]", true},
        {DiagCommand::Get, "nosuch", "", "Error: invalid option:nosuch", false},
        {DiagCommand::Set, "Diag", "loc", "Error: invalid option:Diag", false},
        {9, "diag", "loc", "", false},
    };
    TestGroup t;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.option) + " '" + step.argument + "' code " + std::to_string(step.code));
        QOString result;
        EXPECT_EQ(t.Run(step.code, step.option, step.argument, result), step.done);
        EXPECT_EQ(result, step.answer);
    }
    // State left by the last valid steps: "\t-7" for count, "off" for verbose with two refused
    // values after it, and "rem " for the output.
    EXPECT_EQ(t.count->Value(), -7);
    EXPECT_FALSE(t.verbose->IsOn());
    EXPECT_FALSE(t.group.IsEnabled());
}

// One help line: the command in 8 columns, the usage in 40, then the explanation.
std::string Row(const std::string& command, const std::string& usage, const std::string& explanation)
{
    // The blank count is unsigned, so a command longer than 8 characters would wrap the
    // subtraction. A usage of 40 or more still gets one blank; "grp diag rem|loc|off" has 20
    // characters and is followed by 20.
    return command + Blanks(8 - command.size()) + usage + Blanks(usage.size() < 40 ? 40 - usage.size() : 1) +
           explanation + "\n";
}

// Without a known option name, help lists everything and returns false. With one it returns true
// and gives the lines of that option alone.
TEST(QODiagnosticTest, HelpListsPingAndEveryOptionInTheOrderEntered)
{
    TestGroup t;
    const std::string header = "Help:\n" + Row("Command", "Usage", "Explanation");
    const std::string all = header + "ping\n" + Row("get", "grp diag", "- redirect output") +
                            Row("set", "grp diag rem|loc|off", "- redirect output") +
                            Row("get", "grp verbose", "- verbose output") +
                            Row("set", "grp verbose on|off", "- verbose output") +
                            Row("get", "grp count", "- item count") + Row("set", "grp count <int>", "- item count") +
                            Row("get", "grp info [dump]", "- show info");
    QOString result;
    EXPECT_FALSE(t.Run(DiagCommand::Help, "", "", result));
    EXPECT_EQ(std::string(result.View()), all);
    EXPECT_FALSE(t.Run(DiagCommand::Help, "nosuch", "", result));
    EXPECT_EQ(std::string(result.View()), all);

    EXPECT_TRUE(t.Run(DiagCommand::Help, "verbose", "", result));
    EXPECT_EQ(std::string(result.View()), header + Row("get", "grp verbose", "- verbose output") +
                                              Row("set", "grp verbose on|off", "- verbose output"));
    // A get-only item has no set line.
    EXPECT_TRUE(t.Run(DiagCommand::Help, "info", "", result));
    EXPECT_EQ(std::string(result.View()), header + Row("get", "grp info [dump]", "- show info"));
}

// "grp " and the 44-character name make 48, past the 40 columns, so a single blank has to separate
// usage and explanation. The lines are spelled out below, so the expected spacing does not depend
// on Row.
TEST(QODiagnosticTest, AUsageWiderThanItsColumnIsStillSetOffFromTheCommandAndTheExplanation)
{
    TestGroup t;
    const std::string name = "a_switch_whose_name_is_wider_than_the_column";
    t.group.AddOption(name.c_str(), std::make_shared<BooleanDiagnosticOption>("long one"));
    QOString result;
    EXPECT_TRUE(t.Run(DiagCommand::Help, name.c_str(), "", result));
    EXPECT_EQ(std::string(result.View()), "Help:\n" + Row("Command", "Usage", "Explanation") + "get     grp " + name +
                                              " - long one\nset     grp " + name + " on|off - long one\n");
}

// Adding an option under a name already in use swaps the object in place: the help position stays,
// while the old explanation and value are gone.
TEST(QODiagnosticTest, ReplacedOptionKeepsItsPlace)
{
    TestGroup t;
    // 3 is the starting value, read back at the end without a Set in between.
    auto replacement = std::make_shared<IntegerDiagnosticOption>("level", 3);
    t.group.AddOption("verbose", replacement);
    EXPECT_EQ(t.group.FindOption("verbose"), replacement);
    EXPECT_EQ(t.group.FindOption("absent"), nullptr);

    QOString result;
    t.Run(DiagCommand::Help, "", "", result);
    const std::string text(result.View());
    // Positions in the help text show the order: verbose must still fall between diag and count.
    const size_t diag = text.find("grp diag ");
    const size_t verbose = text.find(Row("get", "grp verbose", "- level"));
    const size_t count = text.find("grp count ");
    ASSERT_NE(verbose, std::string::npos) << text;
    EXPECT_LT(diag, verbose);
    EXPECT_LT(verbose, count);
    EXPECT_EQ(text.find("verbose output"), std::string::npos);
    EXPECT_TRUE(t.Run(DiagCommand::Get, "verbose", "", result));
    EXPECT_EQ(result, "verbose: 3");
}

// A leading word dump, in upper or lower case, is taken off before the option sees its argument,
// and the option's text then goes to the group's output as well. The output gets the bare text,
// while the answer has "info: " before it.
TEST(QODiagnosticTest, DumpAnswersAndWritesToTheGroupOutput)
{
    TestGroup t;
    std::ostringstream out;
    t.group.SetLocal(&out);
    QOString result;
    EXPECT_TRUE(t.Run(DiagCommand::Get, "info", "DUMP", result));
    EXPECT_EQ(result, "info: info[]");
    EXPECT_EQ(t.lastInfoArgument, "");
    EXPECT_EQ(out.str(), "info[]");

    EXPECT_TRUE(t.Run(DiagCommand::Get, "info", "dump a  b", result));
    // The blank after dump stays and the double blank shrinks, so "dump a  b" reaches the option
    // as " a b".
    EXPECT_EQ(result, "info: info[ a b]");
    EXPECT_EQ(t.lastInfoArgument, " a b");
    EXPECT_EQ(out.str(), "info[]info[ a b]");

    // Without dump nothing is written.
    EXPECT_TRUE(t.Run(DiagCommand::Get, "info", "a dump", result));
    // Further along, dump is ordinary argument text.
    EXPECT_EQ(result, "info: info[a dump]");
    EXPECT_EQ(out.str(), "info[]info[ a b]");
}

// Were a lock held during the option's run, the second thread would block in its own Execute on
// the same group until the first one returned. The limited wait turns that deadlock into a failed
// check: the option gives up after ten seconds and returns, the second thread can go on, and join
// still completes.
TEST(QODiagnosticTest, ExecuteHoldsNoLockWhileAnOptionRuns)
{
    QODiagnosticExt group("busy", nullptr);
    std::ostringstream out;
    group.SetLocal(&out);
    bool otherFinished = false;
    QOString otherResult;
    std::thread other;
    // Outlives the option's run, so a thread that is late still finds it.
    std::promise<void> done;
    group.AddOption("slow", std::make_shared<GetInfoOption>("slow item", [&](std::ostream& info, const QOString&) {
                        // While this option runs, another thread lists the options and writes output.
                        std::future<void> finished = done.get_future();
                        other = std::thread([&group, &otherResult, &done] {
                            DiagCommand help;
                            help.code = DiagCommand::Help;
                            group.Execute(help);
                            DiagCommand toOff;
                            toOff.code = DiagCommand::Set;
                            toOff.optionName = "diag";
                            toOff.argument = "off";
                            group.Execute(toOff);
                            otherResult = toOff.result;
                            done.set_value();
                        });
                        otherFinished = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                        info << "slow";
                    }));
    DiagCommand get;
    get.code = DiagCommand::Get;
    get.optionName = "slow";
    EXPECT_TRUE(group.Execute(get));
    // Has to come before otherResult is read, and before the locals that the thread refers to go
    // out of scope.
    other.join();
    EXPECT_TRUE(otherFinished);
    EXPECT_EQ(otherResult, "diag: off");
    EXPECT_EQ(get.result, "slow: slow");
}

// Local and remote output exclude each other: SetRemote clears the local stream, and
// SetLocal(nullptr) ends remote output too. Remote counts as enabled even when the group has no
// library to send to.
TEST(QODiagnosticTest, OutputOperationsSwitchTheTarget)
{
    QODiagnostic group("out", nullptr);
    EXPECT_FALSE(group.IsEnabled());
    EXPECT_EQ(group.Name(), "out");
    std::ostringstream out;
    group.SetLocal(&out);
    EXPECT_TRUE(group.IsEnabled());
    EXPECT_EQ(group.LocalStream(), &out);
    group.SetRemote();
    EXPECT_TRUE(group.IsRemote());
    EXPECT_EQ(group.LocalStream(), nullptr);
    EXPECT_TRUE(group.IsEnabled());
    group.SetLocal(nullptr);
    EXPECT_FALSE(group.IsRemote());
    EXPECT_FALSE(group.IsEnabled());
}

TEST(QODiagnosticTest, KeysAreCheckedAndCut)
{
    try {
        QODebug empty("", nullptr);
        // Reached only if the constructor does not throw; the catch block alone would let that
        // pass unnoticed.
        FAIL() << "an empty key was taken";
    } catch (const QODbgExc& error) {
        EXPECT_EQ(error.Text(), "LibraryKey is empty string.");
    }
    const std::string key(40, 'k');
    const QODebug cut(QOString(key.c_str()), nullptr);
    // 31 characters are what the 32-byte key field of a message holds beside its zero.
    EXPECT_EQ(std::string(cut.Key()), key.substr(0, 31));
    EXPECT_FALSE(cut.IsRegistered());
}

// A token is a 32-bit number, so it fits a message field where a 64-bit function address would
// not. The same function keeps its token, 0 stands for no function in both directions, and a
// number that was not given out turns back into null instead of a wild pointer.
TEST(QODiagnosticTest, CommandFunctionTokensStandForFunctions)
{
    // The two lambdas capture nothing, so they convert to plain function pointers. Their bodies
    // differ, which keeps a linker that merges identical functions from giving both one address.
    const DiagCommandFunction f = [](DiagCommand&) { return true; };
    const DiagCommandFunction g = [](DiagCommand&) { return false; };
    const uint32_t tf = QODL::CommandFunctionToken(f);
    const uint32_t tg = QODL::CommandFunctionToken(g);
    EXPECT_NE(tf, 0u);
    EXPECT_NE(tg, 0u);
    EXPECT_NE(tf, tg);
    EXPECT_EQ(QODL::CommandFunctionToken(f), tf);
    EXPECT_EQ(QODL::CommandFunctionFromToken(tf), f);
    EXPECT_EQ(QODL::CommandFunctionFromToken(tg), g);
    EXPECT_EQ(QODL::CommandFunctionToken(nullptr), 0u);
    EXPECT_EQ(QODL::CommandFunctionFromToken(0), nullptr);
    EXPECT_EQ(QODL::CommandFunctionFromToken(0xFFFFFFF0u), nullptr);
}

// ---- with the debug-log library running ----

namespace
{

// The fixed answer shows that a function recovered from its token is really this one.
bool AlphaCommand(DiagCommand& command)
{
    command.result = "alpha answered";
    return true;
}

// One exchange with a server mailbox of the library, as the couriers make them.
std::unique_ptr<QODL::DbgBaseMsg> AskServer(const char* task, const QODL::DbgBaseMsg& request)
{
    SharedChannel channel(SRR::LookupTask(QOString(task)));
    char* reply = nullptr;
    uint32_t length = 0;
    // Waits for the reply without limit, so the library must be running and the named server must
    // answer.
    channel.SendData(request.Bytes(), request.Length(), reply, length, SRR::Infinite);
    // The reply array is owned here and freed on return, once Parse has read it.
    std::unique_ptr<char[]> owned(reply);
    return QODL::DbgBaseMsg::Parse(owned.get(), length);
}

// The library is started and stopped around each test, so a test finds only the keys it registered
// itself, besides the library's own srr.
class QODiagnosticLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qodltest::Installation();
        qodl_init_local("qodltest", false, "", false);
    }
    void TearDown() override { qodl_shutdown(); }
};

} // namespace

TEST(QODiagnosticNoLibraryTest, RegisterNeedsTheLibrary)
{
    // A plain test, because the fixture would have started the library already.
    ASSERT_FALSE(QODL::IsRunning());
    QODebug early("early", AlphaCommand);
    EXPECT_FALSE(early.IsRegistered());
    try {
        // Constructing a group without the library is quiet and leaves it unregistered, while an
        // explicit Register reports the lack by throwing.
        early.Register();
        FAIL() << "registered without the library";
    } catch (const QODbgExc& error) {
        EXPECT_EQ(error.Text(), "QODL: library not initialized\n");
    }
}

// Looks at registration from outside as well: the server is asked for the list of keys, then for
// the command function of one key.
TEST_F(QODiagnosticLibraryTest, GroupsRegisterTheirKeyAndCommandFunction)
{
    QODiagnosticExt alpha("alpha", AlphaCommand);
    EXPECT_TRUE(alpha.IsRegistered());
    alpha.Register(); // registered already: nothing happens
    EXPECT_TRUE(alpha.IsRegistered());

    const std::string longKey(40, 'z');
    QODebug cut(QOString(longKey.c_str()), nullptr);
    EXPECT_TRUE(cut.IsRegistered());

    const auto who = AskServer("SpyServer", QODL::WhoRqstMsg());
    ASSERT_NE(who, nullptr);
    // One key per line in order of registration. srr comes first, since the library's own table is
    // there before any group, and the 40-character key appears with 31.
    EXPECT_EQ(who->Text(), QOString(("srr\nalpha\n" + longKey.substr(0, 31) + "\n").c_str()));

    const auto found = AskServer("SpyServer", QODL::CBRqstMsg("alpha"));
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->Kind(), QODL::CBResp);
    // The reply carries a token, which this same process turns back into the function pointer.
    const DiagCommandFunction function = QODL::CommandFunctionFromToken(found->CommandFunction());
    ASSERT_EQ(function, &AlphaCommand);
    DiagCommand command;
    EXPECT_TRUE(function(command));
    EXPECT_EQ(command.result, "alpha answered");
}

// The refusal comes as an exception from the second constructor, so no second object exists, and
// the first group keeps its registration.
TEST_F(QODiagnosticLibraryTest, SecondGroupOfAKeyIsRefused)
{
    QODiagnosticExt first("twice", AlphaCommand);
    try {
        QODiagnosticExt second("twice", AlphaCommand);
        FAIL() << "the key was taken twice";
    } catch (const QODbgExc& error) {
        EXPECT_EQ(error.Text(), "Library already registered");
    }
    EXPECT_TRUE(first.IsRegistered());
    // Also when the 32nd character is the only difference.
    const std::string base(31, 'q');
    QODebug a(QOString((base + "1").c_str()), nullptr);
    // Both keys are cut to the same 31 letters, so the second one counts as taken.
    EXPECT_THROW(QODebug b(QOString((base + "2").c_str()), nullptr), QODbgExc);
}

// A group tries to register while it is built, and a library started later does not catch up on
// that. The fixture cannot be used, as it would start the library before the group exists.
TEST(QODiagnosticLaterLibraryTest, GroupBuiltBeforeTheLibraryStaysUnregistered)
{
    qodltest::Installation();
    QODiagnosticExt early("before", AlphaCommand);
    qodl_init_local("qodltest", false, "", false);
    EXPECT_FALSE(early.IsRegistered());
    const auto who = AskServer("SpyServer", QODL::WhoRqstMsg());
    ASSERT_NE(who, nullptr);
    // Only the library's own table.
    EXPECT_EQ(who->Text(), "srr\n");
    // Done by hand, as there is no TearDown here; a library left running would break tests that
    // expect none.
    qodl_shutdown();
}
