// Arbitrary bytes as the program's command line: the registration-switch search, and
// the server body's options over the line split into words as the C runtime splits
// it. Nothing is started; what comes out is a switch with its node and parameters
// taken from the line, and a run or a usage outcome.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "recordpump/dcom/ServerOptions.h"
#include "recordpump/dcom/ServiceSwitches.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_command_line: %s\n", what);
        std::abort();
    }
}

bool HasBlank(const std::string& text)
{
    return text.find_first_of(" \t") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A C string: the command line ends at its first NUL.
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::string text = line.c_str();

    const SwitchSearch found = FindServiceSwitch(text);
    Check(!HasBlank(found.node), "a node with a blank in it");
    Check(found.node.empty() || text.find(found.node) != std::string::npos, "a node that is not in the line");
    Check(text.find(found.parameters) != std::string::npos, "parameters that are not in the line");
    if (found.which == ServiceSwitch::None) {
        Check(found.parameters.empty(), "parameters without a switch");
    }

    std::vector<std::string> words = Win32Platform::SplitCommandLine(("recordpump " + text).c_str());
    std::vector<const char*> pointers;
    for (const auto& word : words) {
        pointers.push_back(word.c_str());
    }
    pointers.push_back(nullptr);
    const CommandLine commandLine(static_cast<int>(words.size()), pointers.data());
    const ServerOptions options = ReadServerOptions(commandLine);
    if (options.outcome == ServerOptions::Outcome::Run) {
        for (const auto& redirection : options.redirections) {
            Check(redirection.file.find('\0') == std::string::npos, "a file name with a NUL");
        }
    }
    (void)UsageText(options.outcome == ServerOptions::Outcome::ExtendedUsage);
    return 0;
}
