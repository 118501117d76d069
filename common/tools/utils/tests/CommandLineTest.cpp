/*
 * Tests how a command line is split into words and read as options against a table. Parse puts a
 * program name before the given words, calls Next while it returns 1 and collects each code and
 * argument; the cases compare that list and the index of the first word left over. Code 0 marks an
 * option the table does not have, and -1 one whose argument is missing or not allowed. Further
 * tests cover the end of the options, null input and the command line of the process itself.
 */
#include "tools/utils/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "tools/utils/Environment.h"

namespace
{

// The rows cover letters and words with no, an optional and a required argument. The last column
// makes a row ignore case: "+LOG" finds "Log" and "-V" finds "v", while "-A" does not find "a".
// The row with a null name ends the table.
const CommandLineOption kTable[] = {
    {1, CommandLineOption::Letter, CommandLineOption::None, "a", false},
    {2, CommandLineOption::Letter, CommandLineOption::Required, "f", false},
    {3, CommandLineOption::Letter, CommandLineOption::None, "q", false},
    {4, CommandLineOption::Word, CommandLineOption::Optional, "cerr", false},
    {5, CommandLineOption::Word, CommandLineOption::None, "console", false},
    {6, CommandLineOption::Letter, CommandLineOption::Optional, "o", false},
    {7, CommandLineOption::Letter, CommandLineOption::None, "v", true},
    {8, CommandLineOption::Word, CommandLineOption::Required, "Log", true},
    {0, 0, 0, nullptr, false},
};

// Equality and the output operator below let EXPECT_EQ compare whole vectors and print them
// readably on a mismatch.
struct Found
{
    int32_t code;
    std::string argument;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f)
{
    return os << "(" << f.code << ", \"" << f.argument << "\")";
}

// Every option Next reports, and the index of the first word it leaves.
std::vector<Found> Parse(const std::vector<const char*>& words, int* next = nullptr)
{
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), words.begin(), words.end());
    const CommandLine line(static_cast<int>(argv.size()), argv.data());
    CommandLineOptions options(line, kTable);
    std::vector<Found> found;
    // The limit of 20 turns a Next that never reports the end into a failed comparison instead of
    // an endless loop.
    while (options.Next() == 1 && found.size() < 20) {
        found.push_back({options.Code(), options.Argument().Data()});
    }
    if (next != nullptr) {
        *next = options.WordIndex();
    }
    return found;
}

TEST(CommandLineOptions, TheOptionTable)
{
    // next counts from the word after the program name. In "-af name" the letter f has nothing
    // left in its own word, so it takes the following one and next is 2. An optional argument has
    // to sit in the same word: "+cerr next" gives an empty argument and stays at 1. A lone "-" or
    // "+" is consumed and ends the options, whereas "file" ends them unconsumed at 0.
    const struct
    {
        std::vector<const char*> words;
        std::vector<Found> found;
        int next;
    } cases[] = {
        {{"-aq"}, {{1, ""}, {3, ""}}, 1},
        {{"-ffile"}, {{2, "file"}}, 1},
        {{"-f", "file"}, {{2, "file"}}, 2},
        {{"-f"}, {{-1, "f"}}, 1},
        {{"-af", "name"}, {{1, ""}, {2, "name"}}, 2},
        {{"-aq", "-f", "x", "operand"}, {{1, ""}, {3, ""}, {2, "x"}}, 3},
        {{"+cerr=log.txt"}, {{4, "log.txt"}}, 1},
        {{"+cerr"}, {{4, ""}}, 1},
        {{"+cerr", "next"}, {{4, ""}}, 1},
        {{"+cerr="}, {{4, ""}}, 1},
        {{"+console=1"}, {{-1, "console=1"}}, 1},
        {{"+console"}, {{5, ""}}, 1},
        {{"+consoles"}, {{0, "consoles"}}, 1},
        {{"-x"}, {{0, "x"}}, 1},
        {{"-ax"}, {{1, ""}, {0, "x"}}, 1},
        {{"--", "-a"}, {}, 1},
        {{"-+a"}, {}, 1},
        {{"+-a", "-a"}, {}, 1},
        {{"-", "-a"}, {}, 1},
        {{"+"}, {}, 1},
        {{"file", "-a"}, {}, 0},
        {{}, {}, 0},
        {{"-o"}, {{6, ""}}, 1},
        {{"-o", "next"}, {{6, ""}}, 1},
        {{"-ovalue"}, {{6, "value"}}, 1},
        // Letters compare exactly unless the row ignores case.
        {{"-A"}, {{0, "A"}}, 1},
        {{"-V", "-v"}, {{7, ""}, {7, ""}}, 2},
        {{"+LOG", "x"}, {{8, "x"}}, 2},
        {{"+log=y"}, {{8, "y"}}, 1},
        {{"+log"}, {{-1, "log"}}, 1},
        {{"+CERR"}, {{0, "CERR"}}, 1},
        // "=" ends the name, not the word.
        {{"+cerr=a=b"}, {{4, "a=b"}}, 1},
        {{"+=x"}, {{0, "=x"}}, 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* w : c.words) {
            shown += std::string(w) + " ";
        }
        int next = -1;
        EXPECT_EQ(Parse(c.words, &next), c.found) << shown;
        EXPECT_EQ(next, c.next) << shown;
    }
}

// Repeated calls after the end must not step over "operand", which stays at index 1.
TEST(CommandLineOptions, EndStaysTheEnd)
{
    std::vector<const char*> argv = {"prog", "-a", "operand"};
    const CommandLine line(3, argv.data());
    CommandLineOptions options(line, kTable);
    EXPECT_EQ(options.Next(), 1);
    EXPECT_EQ(options.Next(), 0);
    EXPECT_EQ(options.Next(), 0);
    EXPECT_EQ(options.WordIndex(), 1);
}

TEST(CommandLineOptions, NullWordsAndEmptyTables)
{
    std::vector<const char*> argv = {"prog", "-a", nullptr};
    const CommandLine line(3, argv.data());
    // A table holding only its end row: "-a" is still reported, as unknown.
    const CommandLineOption empty[] = {{0, 0, 0, nullptr, false}};
    CommandLineOptions options(line, empty);
    ASSERT_EQ(options.Next(), 1);
    EXPECT_EQ(options.Code(), 0);
    EXPECT_EQ(options.Argument(), "a");
    EXPECT_EQ(options.Next(), 0); // a null word is an empty operand

    // A null table acts like an empty one, and a second reader over the same line starts again at
    // the first word.
    CommandLineOptions none(line, nullptr);
    ASSERT_EQ(none.Next(), 1);
    EXPECT_EQ(none.Code(), 0);
}

TEST(CommandLine, WordsAfterTheProgramName)
{
    const char* argv[] = {"/usr/bin/prog", "-a", "x"};
    const CommandLine line(3, argv);
    EXPECT_EQ(line.Count(), 2);
    EXPECT_STREQ(line.Words()[0], "-a");
    EXPECT_EQ(line.ProgramName(), "/usr/bin/prog");
    EXPECT_EQ(line.CurrentDirectory(), CurrentDirectoryText());

    // No words at all, not even a program name: the count must be 0 and not -1.
    const CommandLine bare(0, nullptr);
    EXPECT_EQ(bare.Count(), 0);
    EXPECT_TRUE(bare.ProgramName().IsEmpty());
    CommandLineOptions options(bare, kTable);
    EXPECT_EQ(options.Next(), 0);

    // Without arguments the object takes the command line of the running process; its count leaves
    // out the program name.
    const CommandLine own;
    EXPECT_EQ(own.Count(), Win32Platform::ArgumentCount() - 1);
    EXPECT_EQ(own.ProgramName(), Win32Platform::ArgumentVector()[0]);
    // Split back from the command line, every word is the one the process was given.
    for (int i = 0; i < own.Count(); ++i) {
        EXPECT_STREQ(own.Words()[i], Win32Platform::ArgumentVector()[i + 1]) << i;
    }
    // The process words end with a null pointer, as argv does in C.
    EXPECT_EQ(ProcessWords().back(), nullptr);
}

} // namespace
