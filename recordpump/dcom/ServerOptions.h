// The server body's options, read without acting on them: what the line asks for and
// whether the server runs or shows its usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/utils/CommandLine.h"

// The option table, in the order the parser searches it.
extern const CommandLineOption kServerOptionTable[];

struct ServerOptions
{
    enum class Outcome
    {
        Run,
        ShortUsage,
        ExtendedUsage
    };

    // Where +cerr, +cerr+, +cout and +cout+ send a stream: the file as given ("" is
    // the terminal), appended to for the "+" forms.
    struct Redirection
    {
        bool standardError;
        std::string file;
        bool append;

        friend bool operator==(const Redirection&, const Redirection&) = default;
    };

    Outcome outcome = Outcome::Run;
    std::string treeFile;
    std::string treeFolder;
    std::string diagnosticsMode;
    std::optional<std::string> nodeName; // the last -N
    std::optional<std::string> defaultDataSource; // the first -s; "-" is ""
    std::optional<int32_t> treeRequestLimit;
    bool quickStart = false;
    bool forceDefaultDataSource = false;
    bool diagnosticConsole = false; // +cin
    bool console = false;
    std::vector<Redirection> redirections;
};

// The words after the program name, read up to the end of the options: a usage
// outcome stops the reading there.
ServerOptions ReadServerOptions(const CommandLine& commandLine);

// The usage text, short or extended, as the message box shows it.
std::string UsageText(bool extended);
