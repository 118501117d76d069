// The worker's reading of tasks: the option and token words, and the task forms with
// the validation replaced.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/ScopedEnvironment.h"
#include "validate/Validator.h"
#include "validate/validate.h"

namespace
{

// Checks how a worker's words and tasks are read, with no device or server involved. Worker counts
// and single tokens are parsed straight from table rows. Whole tasks go through ParseTask with a
// recording function in place of the validation, so a test sees which node was named and what text
// was left unread. The replacement and the wait time belong to Validator as a class and the
// records are globals, so the task tests clear the records and install the function before
// parsing, and remove it afterwards.
struct CountCase
{
    const char* name;
    const char* text;
    bool accepted;
    int32_t count;
};

class WorkerCount : public ::testing::TestWithParam<CountCase>
{
};

TEST_P(WorkerCount, TakesWholeNumberWordsReadWithBaseDetection)
{
    // Starts at -1, which no row expects, so a parse that accepts a word without writing the count
    // fails the comparison.
    int32_t count = -1;
    EXPECT_EQ(ParseWorkerCount(GetParam().text, count), GetParam().accepted);
    // A refused word's count is not compared, so the 0 in those rows expects nothing.
    if (GetParam().accepted) {
        EXPECT_EQ(count, GetParam().count);
    }
}

// The prefix picks the base: 0x10 is 16, 010 is 8, 16 is decimal. 2147483647 is the largest
// int32_t, and one more is refused in both decimal and hex instead of wrapping to a negative
// count.
INSTANTIATE_TEST_SUITE_P(Words, WorkerCount,
                         ::testing::Values(CountCase{"Hex", "0x10", true, 16}, CountCase{"Decimal", "16", true, 16},
                                           CountCase{"Octal", "010", true, 8}, CountCase{"Zero", "0", true, 0},
                                           CountCase{"Largest", "2147483647", true, 2147483647},
                                           CountCase{"LargestHex", "0x7fffffff", true, 2147483647},
                                           CountCase{"UpperCaseX", "0X10", false, 0},
                                           CountCase{"Letters", "1a", false, 0}, CountCase{"OctalNine", "09", false, 0},
                                           CountCase{"TooLarge", "2147483648", false, 0},
                                           CountCase{"TooLargeHex", "0x80000000", false, 0},
                                           CountCase{"Huge", "99999999999999999999999", false, 0},
                                           CountCase{"Empty", "", false, 0}, CountCase{"Signed", "-1", false, 0},
                                           CountCase{"BareHexPrefix", "0x", false, 0}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

struct TokenCase
{
    const char* name;
    std::string text;
    std::vector<std::pair<int, std::string>> tokens;
};

class Tokens : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(Tokens, ReadsTypesAndTexts)
{
    std::istringstream in(GetParam().text);
    // One stream serves all reads of a row, so each pair also checks where the read before it
    // stopped. Text after the last listed token is not looked at.
    for (const auto& [type, text] : GetParam().tokens) {
        QOString token;
        EXPECT_EQ(Validator::ReadToken(in, token), type) << text;
        EXPECT_EQ(std::string(token.View()), text);
    }
}

// The longest word that still reads as a word; with one more character, 576, the read answers type
// 0 and "EOF".
const std::string k575(575, 'n');

// The rows pin the type numbers: 1, 2 and 5 for the three keywords, 3 for a number, 4 for another
// word, 0 for the end. A separator at the end of the text yields an empty word before the end, so
// "Update_tree " gives three tokens, while "dirty" as the last word is followed by the end at
// once.
INSTANTIATE_TEST_SUITE_P(
    Words, Tokens,
    ::testing::Values(
        TokenCase{"Keywords", "update_tree check dirty", {{1, "update_tree"}, {2, "check"}, {5, "dirty"}, {0, "EOF"}}},
        TokenCase{"KeywordsAreCaseSensitive", "Update_tree ", {{4, "Update_tree"}, {4, ""}, {0, "EOF"}}},
        TokenCase{"Numbers", "0x1F\t010\n7 ", {{3, "0x1F"}, {3, "010"}, {3, "7"}, {4, ""}, {0, "EOF"}}},
        TokenCase{"WordsThatLookNumeric", "1a 0X10 00x1", {{4, "1a"}, {4, "0X10"}, {4, "00x1"}, {0, "EOF"}}},
        TokenCase{"EmptyStream", "", {{4, ""}, {0, "EOF"}, {0, "EOF"}}},
        TokenCase{"LongestWord", k575 + " x", {{4, k575}, {4, "x"}}},
        TokenCase{"WordTooLong", k575 + "n x", {{0, "EOF"}}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// What the replaced validation saw.
std::vector<std::string> g_validated;
std::string g_rest;

void RecordValidation(Validator&, const QOString& node, std::istream& stream)
{
    g_validated.push_back(std::string(node.View()));
    std::ostringstream rest;
    // Takes what ParseTask left in the stream, from its current position to the end.
    rest << stream.rdbuf();
    g_rest = rest.str();
}

struct TaskCase
{
    const char* name;
    std::string task;
    std::string validated; // empty: a parse error
    std::string consumed; // the parse error's bytes
};

class Tasks : public ::testing::TestWithParam<TaskCase>
{
protected:
    void SetUp() override
    {
        // The records are globals that outlive a test, so a row expecting no validation would
        // otherwise see the node of an earlier one.
        g_validated.clear();
        g_rest.clear();
        Validator::SetValidateSeam(&RecordValidation);
    }
    void TearDown() override { Validator::SetValidateSeam(nullptr); }
};

TEST_P(Tasks, ValidateTheNamedNodeOrAnswerTheParseError)
{
    // The test calls ParseTask on its own thread, so the records need no lock.
    Validator worker("VALIDATE1", Validator::Start::Never);
    std::istringstream in(GetParam().task);
    worker.ParseTask(in);
    const std::string answer(worker.TakeAnswer().View());
    if (!GetParam().validated.empty()) {
        EXPECT_EQ(g_validated, std::vector<std::string>{GetParam().validated});
        // The replacement writes no answer, so anything found here would come from the parsing
        // itself.
        EXPECT_EQ(answer, "");
    } else {
        EXPECT_TRUE(g_validated.empty());
        // A parse error quotes the text consumed up to the token that did not fit, between angle
        // brackets; what follows that token is not quoted.
        EXPECT_EQ(answer, "validate_failed\n" + std::to_string(worker.WorkerNumber()) +
                              "\nparse_error, stream was \n<" + GetParam().consumed + ">");
    }
    EXPECT_EQ(worker.TakeAnswer(), QOString()) << "the answer stream is gone once taken";
}

// update_tree takes a word and then a number, dirty takes two words, and check is refused at its
// first token. So "dirty METER1 5 tree" fails at the 5 and quotes "dirty METER1 5". Of the
// 600-character node name only the first 575 characters are quoted.
INSTANTIATE_TEST_SUITE_P(Forms, Tasks,
                         ::testing::Values(TaskCase{"UpdateHex", "update_tree METER1 0x1F\nTREE", "METER1", ""},
                                           TaskCase{"UpdateDecimal", "update_tree METER1 1 ", "METER1", ""},
                                           TaskCase{"UpdateWordThird", "update_tree METER1 abc tree", "",
                                                    "update_tree METER1 abc"},
                                           TaskCase{"UpdateNumberNode", "update_tree 12 7 tree", "", "update_tree 12"},
                                           TaskCase{"UpdateCut", "update_tree METER1", "", "update_tree METER1"},
                                           TaskCase{"DirtyWord", "dirty METER1 clean tree", "METER1", ""},
                                           TaskCase{"DirtyNumber", "dirty METER1 5 tree", "", "dirty METER1 5"},
                                           TaskCase{"Check", "check METER1 1", "", "check"},
                                           TaskCase{"CaseSensitive", "Update_tree METER1 1", "", "Update_tree"},
                                           TaskCase{"Empty", "", "", ""},
                                           TaskCase{"NodeTooLong", "dirty " + std::string(600, 'n') + " clean", "",
                                                    "dirty " + std::string(575, 'n')}),
                         [](const ::testing::TestParamInfo<TaskCase>& info) { return std::string(info.param.name); });

TEST(TasksRest, TheValidationReadsTheTreeTextAfterTheThirdToken)
{
    g_validated.clear();
    Validator::SetValidateSeam(&RecordValidation);
    Validator worker("VALIDATE1", Validator::Start::Never);
    std::istringstream in("update_tree METER1 1 line one\nline two\n");
    worker.ParseTask(in);
    // Removed before the check, as this test has no fixture to do it.
    Validator::SetValidateSeam(nullptr);
    // The space before "line" is still there: reading the number 1 stops ahead of its separator,
    // which the validation therefore gets as its first character.
    EXPECT_EQ(g_rest, " line one\nline two\n");
}

struct WaitCase
{
    const char* name;
    const char* value; // null: absent
    DWORD wait;
};

class WaitTime : public ::testing::TestWithParam<WaitCase>
{
};

TEST_P(WaitTime, ComesFromTheEnvironmentInSeconds)
{
    testing::ScopedEnvironment variable("QEL_ARBWATCH_WAIT_TIME", GetParam().value);
    // Has to follow the change of the variable, because WaitTime gives what this call last read.
    Validator::ReadWaitTime();
    EXPECT_EQ(Validator::WaitTime(), GetParam().wait);
}

// Seconds become milliseconds, so "30" gives 30000. An absent, zero or negative value gives the
// default of 240000, four minutes.
INSTANTIATE_TEST_SUITE_P(Values, WaitTime,
                         ::testing::Values(WaitCase{"Absent", nullptr, 240000}, WaitCase{"Zero", "0", 240000},
                                           WaitCase{"Thirty", "30", 30000}, WaitCase{"Negative", "-5", 240000}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

} // namespace
