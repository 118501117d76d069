/*
 * Checks how the server's command line is read and what its two usage texts say. A table row is
 * split into words, passed through CommandLine and ReadServerOptions as main's arguments would be,
 * and the result is flattened by Describe into one string. Comparing that string checks the
 * options that were set and also that the others Describe prints stayed unset.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recordpump/dcom/ServerOptions.h"

namespace
{

// Puts the program name first, as in argv, then cuts at white space without any quoting, so a row
// cannot hold a word with a blank in it. "-N site1" gives recordpump, -N, site1; an empty line
// gives the program name alone.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> words{"recordpump"};
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// What the options hold, in one line.
std::string Describe(const ServerOptions& options)
{
    std::ostringstream out;
    static const char* const kOutcomes[] = {"run", "short usage", "extended usage"};
    // The outcome's numeric value is the index, so the texts must stand in the order of the
    // enumerators, and a new enumerator needs an entry here.
    out << kOutcomes[static_cast<int>(options.outcome)];
    if (options.nodeName) {
        out << " node=" << *options.nodeName;
    }
    // Given but empty differs from not given: "-s -" prints dsn='' while a line without -s prints
    // nothing.
    if (options.defaultDataSource) {
        out << " dsn='" << *options.defaultDataSource << "'";
    }
    if (options.treeRequestLimit) {
        out << " T=" << *options.treeRequestLimit;
    }
    // For these plain strings empty means not given, so there is no quoted empty form as for the
    // data source.
    if (!options.treeFile.empty()) {
        out << " f=" << options.treeFile;
    }
    if (!options.treeFolder.empty()) {
        out << " p=" << options.treeFolder;
    }
    if (!options.diagnosticsMode.empty()) {
        out << " diag=" << options.diagnosticsMode;
    }
    // The order is fixed here and does not follow the line: "+console +cin" prints " cin console".
    out << (options.quickStart ? " q" : "") << (options.forceDefaultDataSource ? " S" : "")
        << (options.diagnosticConsole ? " cin" : "") << (options.console ? " console" : "");
    // Redirections keep the order in which the options hold them. A plus marks appending, and an
    // empty file name, printed as '', stands for the terminal.
    for (const auto& r : options.redirections) {
        out << (r.standardError ? " cerr" : " cout") << (r.append ? "+" : "") << "='" << r.file << "'";
    }
    return out.str();
}

struct OptionCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold no blanks or
    // punctuation.
    const char* name;
    const char* line;
    const char* expected;
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.line;
}

class ServerOptionTable : public ::testing::TestWithParam<OptionCase>
{
};

TEST_P(ServerOptionTable, ReadsTheLine)
{
    // pointers refers into these strings, so words has to outlive the CommandLine and must not
    // change after the loop.
    const std::vector<std::string> words = Split(GetParam().line);
    std::vector<const char*> pointers;
    for (const auto& word : words) {
        pointers.push_back(word.c_str());
    }
    // A closing null as in argv, not counted in the size: "-q" gives a count of 2 and three
    // pointers.
    pointers.push_back(nullptr);
    const CommandLine line(static_cast<int>(words.size()), pointers.data());
    EXPECT_EQ(Describe(ReadServerOptions(line)), GetParam().expected);
}

// Repeated -N keeps the last node, repeated -s the first source. A bad word stops the reading:
// after "-T ten" the node is not taken, while options read before the stop stay, as in "-q -T".
// +cerr takes a file only with "=", so in "+cerr err.txt -N x" the loose word ends the options and
// -N is not read; +cout+ does take the next word.
INSTANTIATE_TEST_SUITE_P(
    Lines, ServerOptionTable,
    ::testing::Values(
        OptionCase{"Nothing", "", "run"}, OptionCase{"LettersCombined", "-qS", "run q S"},
        OptionCase{"NodeWithBlank", "-N site1", "run node=site1"},
        OptionCase{"NodeAttached", "-Nsite1", "run node=site1"}, OptionCase{"LastNodeWins", "-N a -Nb", "run node=b"},
        OptionCase{"FirstDataSourceWins", "-s plant -s other", "run dsn='plant'"},
        OptionCase{"DashDataSourceIsEmpty", "-s -", "run dsn=''"},
        OptionCase{"DashAttachedDataSourceIsEmpty", "-s-", "run dsn=''"},
        OptionCase{"TreeRequestsHex", "-T 0x10", "run T=16"}, OptionCase{"TreeRequestsOctal", "-T 010", "run T=8"},
        OptionCase{"TreeRequestsNotANumber", "-T ten -N x", "extended usage"},
        OptionCase{"ArgumentMissingAtTheEnd", "-q -T", "short usage q"},
        OptionCase{"Files", "-f tree.dat -p /srv/trees +diag rem", "run f=tree.dat p=/srv/trees diag=rem"},
        OptionCase{"ErrorToAFile", "+cerr=err.txt", "run cerr='err.txt'"},
        OptionCase{"ErrorToTheTerminal", "+cerr", "run cerr=''"},
        OptionCase{"ErrorFileAfterABlankEndsTheOptions", "+cerr err.txt -N x", "run cerr=''"},
        OptionCase{"OutputAppended", "+cout+ out.txt +cerr+=err.txt", "run cout+='out.txt' cerr+='err.txt'"},
        OptionCase{"OutputNamesKeepTheirCase", "+cout=Out.TXT", "run cout='Out.TXT'"},
        OptionCase{"ConsoleAndDiagnosticConsole", "+console +cin -a -W", "run cin console"},
        OptionCase{"DoubleDashEndsTheOptions", "-q -- -N x", "run q"}, OptionCase{"UnknownLetter", "-x", "short usage"},
        OptionCase{"ListedButUnknownC", "-C 5", "short usage"}, OptionCase{"Help", "-h -N x", "short usage"},
        OptionCase{"QuestionMark", "-?", "short usage"}, OptionCase{"ExtendedHelp", "-H", "extended usage"},
        OptionCase{"EqualsOnAWordWithoutArgument", "+cin=x", "short usage"},
        OptionCase{"WordsCompareInFullAndCase", "+Console", "short usage"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(UsageText, ShortAndExtended)
{
    // The lines both forms share. The texts are compared in full, so a changed tab or blank fails
    // the test.
    const std::string common = "\n\t\t recordpump -Service ... \n\t\t recordpump -UnregServer  ... \n\t\t recordpump "
                               "-RegServer ...\n\n"
                               "-h\t\t print help and exit\n"
                               "-q\t\t quick start\n"
                               "-s\t\t set default data source name to <DSN>\n"
                               "-s-\t\t set default data source name to NULL\n"
                               "-S\t\t force all data sources to default DSN\n"
                               "-N\t\t use node <node>\n"
                               "-Service\t\t register as an NT service.  Create a service for a specific node if a "
                               "node is specified with -N\n"
                               "-UnregServer\t unregister as a NT service/server.  Deletes a service for a specific "
                               "node if a node is specified with -N\n";
    EXPECT_EQ(UsageText(false), "Usage: recordpump [-h] [-q] [-S] [-s -|<DSN>] -N <node>\n" + common);
    // The extended form puts the further options between the first line and the common part, and
    // their explanations after it.
    EXPECT_EQ(UsageText(true), "Usage: recordpump [-h] [-q] [-S] [-s -|<DSN>] -N <node>\n"
                               "[-H] [-f <file>] [-p <path>] [-T <num>] [-C <num>] [+cin] [+cerr [<file>]] [+cerr+ "
                               "<file>] [+cout [<file>]] [+cout+ <file>] [+diag rem|loc] [+console]" +
                                   common +
                                   "-H\t\t print extended help and exit\n"
                                   "-f\t\t use config file <file>\n"
                                   "-p\t\t use config path <path>\n"
                                   "-T\t\t limit concurrent tree requests to <num>\n"
                                   "+cin\t\t create local diagnostic console\n"
                                   "+cerr\t\t creates console for cerr or redirects cerr to <file>\n"
                                   "+cerr+\t\t appends cerr to <file>\n"
                                   "+cout\t\t creates console cout or redirects cout to <file>\n"
                                   "+cout+\t\t appends cout to <file>\n"
                                   "+console\t\t uses a console for progress log\n"
                                   "+diag\t\t turns diagnostics on by default\n");
}

} // namespace
