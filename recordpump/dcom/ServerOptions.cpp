/*
 * Turns the words of a command line into a ServerOptions value and holds the usage text that
 * describes them. A table pairs the spelling of an option with a numeric code; the reader steps a
 * parser over the words with that table and switches on the code to store the result. Nothing is
 * carried out here: a usage request or an unreadable number ends the reading early and shows in
 * the outcome field, so a caller has to look at that field before it uses the others. Nothing ties
 * the usage text to the table, so a changed option means an edit in both.
 */
#include "ServerOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace
{

// These codes join the rows of the table to the cases in ReadServerOptions. They start above 0
// because the closing row of the table carries 0.
enum Code : int32_t
{
    kTreeFile = 1,
    kTreeFolder = 2,
    kNode = 3,
    kShortUsage = 5,
    kExtendedUsage = 6,
    kQuickStart = 7,
    kAppendError = 8,
    kError = 9,
    kAppendOutput = 10,
    kOutput = 11,
    kDiagnostics = 12,
    kConsoleProgram = 13,
    kTreeRequests = 14,
    kAccepted = 15,
    kConsole = 16,
    kDataSource = 17,
    kForceDataSource = 18,
    kAcceptedToo = 19
};

using Option = CommandLineOption;

// A number with the base of its prefix (0x hexadecimal, 0 octal), the whole text.
std::optional<int32_t> Number(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    // strtol reports a value beyond the range of long through errno and does not clear it on
    // success, so an older error would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10. For
    // "8x" end stops at the x, and for text without digits it stays at the start, so the test for
    // the closing null turns both away. The range test matters where long has 64 bits: 3000000000
    // fits there but not in an int32_t.
    const long value = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

} // namespace

// Letter case counts: s and S, like h and H, are different options. Rows may share a code, as h
// and ? do. The row with the null name marks the end, because the header declares the table
// without a length.
const CommandLineOption kServerOptionTable[] = {
    {kAcceptedToo, Option::Letter, Option::None, "a", false},
    {kTreeFile, Option::Letter, Option::Required, "f", false},
    {kTreeFolder, Option::Letter, Option::Required, "p", false},
    {kTreeRequests, Option::Letter, Option::Required, "T", false},
    {kShortUsage, Option::Letter, Option::None, "h", false},
    {kExtendedUsage, Option::Letter, Option::None, "H", false},
    {kAccepted, Option::Letter, Option::None, "W", false},
    {kShortUsage, Option::Letter, Option::None, "?", false},
    {kQuickStart, Option::Letter, Option::None, "q", false},
    {kNode, Option::Letter, Option::Required, "N", false},
    {kDataSource, Option::Letter, Option::Required, "s", false},
    {kForceDataSource, Option::Letter, Option::None, "S", false},
    {kConsoleProgram, Option::Word, Option::None, "cin", false},
    {kError, Option::Word, Option::Optional, "cerr", false},
    {kAppendError, Option::Word, Option::Required, "cerr+", false},
    {kOutput, Option::Word, Option::Optional, "cout", false},
    {kAppendOutput, Option::Word, Option::Required, "cout+", false},
    {kDiagnostics, Option::Word, Option::Required, "diag", false},
    {kConsole, Option::Word, Option::None, "console", false},
    {0, 0, 0, nullptr, false},
};

ServerOptions ReadServerOptions(const CommandLine& commandLine)
{
    ServerOptions options;
    CommandLineOptions parser(commandLine, kServerOptionTable);
    while (parser.Next() != 0) {
        const std::string argument(parser.Argument().View());
        switch (parser.Code()) {
        case kTreeFile:
            options.treeFile = argument;
            break;
        case kTreeFolder:
            options.treeFolder = argument;
            break;
        case kDiagnostics:
            options.diagnosticsMode = argument;
            break;
        case kNode:
            options.nodeName = argument;
            break;
        case kTreeRequests:
            // A later -T replaces an earlier one, but a number that cannot be read ends the
            // reading at once with the extended usage, the text that describes -T.
            options.treeRequestLimit = Number(argument);
            if (!options.treeRequestLimit) {
                options.outcome = ServerOptions::Outcome::ExtendedUsage;
                return options;
            }
            break;
        case kQuickStart:
            options.quickStart = true;
            break;
        case kForceDataSource:
            options.forceDefaultDataSource = true;
            break;
        case kConsoleProgram:
            options.diagnosticConsole = true;
            break;
        case kConsole:
            options.console = true;
            break;
        case kDataSource:
            // Unlike the other single-valued options, the first -s wins. "-" is stored as an empty
            // string, which still counts as given: a following "-s X" changes nothing, and an
            // absent -s stays distinguishable as an empty optional.
            if (!options.defaultDataSource) {
                options.defaultDataSource = argument == "-" ? std::string() : argument;
            }
            break;
        case kError:
        case kOutput:
        case kAppendError:
        case kAppendOutput:
            // The code is split into two flags: +cerr+ gives standardError true and append true,
            // +cout gives false for both. Entries keep the order of the line, which decides when a
            // stream is named twice.
            options.redirections.push_back(
                ServerOptions::Redirection{parser.Code() == kError || parser.Code() == kAppendError, argument,
                                           parser.Code() == kAppendError || parser.Code() == kAppendOutput});
            break;
        case kAccepted:
        case kAcceptedToo:
            break;
        case kExtendedUsage:
            options.outcome = ServerOptions::Outcome::ExtendedUsage;
            return options;
        default:
            // -h, -?, an option not in the table, a missing argument.
            options.outcome = ServerOptions::Outcome::ShortUsage;
            return options;
        }
    }
    return options;
}

// The extended form adds to the short one in two places, the bracketed synopsis and the
// descriptions at the end, so a new extended option needs both.
std::string UsageText(bool extended)
{
    std::string text = "Usage: recordpump [-h] [-q] [-S] [-s -|<DSN>] -N <node>\n";
    if (extended) {
        text += "[-H] [-f <file>] [-p <path>] [-T <num>] [-C <num>]";
        text += " [+cin] [+cerr [<file>]] [+cerr+ <file>] [+cout [<file>]]";
        text += " [+cout+ <file>] [+diag rem|loc] [+console]";
    }
    text += "\n\t\t recordpump -Service ... \n\t\t recordpump -UnregServer  ... \n\t\t recordpump -RegServer ...\n";
    text += "\n";
    for (const char* line :
         {"-h\t\t print help and exit", "-q\t\t quick start", "-s\t\t set default data source name to <DSN>",
          "-s-\t\t set default data source name to NULL", "-S\t\t force all data sources to default DSN",
          "-N\t\t use node <node>"}) {
        text += line;
        text += "\n";
    }
    text += "-Service\t\t register as an NT service.  Create a service for a specific node if a node is specified "
            "with -N\n-UnregServer\t unregister as a NT service/server.  Deletes a service for a specific node if a "
            "node is specified with -N\n";
    if (extended) {
        for (const char* line :
             {"-H\t\t print extended help and exit", "-f\t\t use config file <file>", "-p\t\t use config path <path>",
              "-T\t\t limit concurrent tree requests to <num>", "+cin\t\t create local diagnostic console",
              "+cerr\t\t creates console for cerr or redirects cerr to <file>", "+cerr+\t\t appends cerr to <file>",
              "+cout\t\t creates console cout or redirects cout to <file>", "+cout+\t\t appends cout to <file>",
              "+console\t\t uses a console for progress log", "+diag\t\t turns diagnostics on by default"}) {
            text += line;
            text += "\n";
        }
    }
    return text;
}
