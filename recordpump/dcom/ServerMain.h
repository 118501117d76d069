// The server body: options, node name, where the progress log goes, the start-up
// sequence, the worker threads and the message loop.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ServerOptions.h"
#include "ServiceModule.h"

// The exit code: 0 after an orderly stop, non-zero when the usage was shown, the
// start-up failed or a failure reached the body.
int ServerMain(bool serviceMode, StartedCallback started);

// Shows the usage text through the process's message box.
void PrintUsage(bool extended);
// Installed as the terminate handler: says so, asks the frame to close, waits for the
// close and aborts.
[[noreturn]] void TerminateHandler();
// The handler's steps up to the abort; the waits are its own (30000 ms for the close,
// 60000 ms more when it came).
void TerminateSteps(const char* text);

// A console's diagnostics mode: -D's, else "loc" when PUMPHOST_LOCAL_DIAGS holds a
// number that is not 0.
std::string ChooseDiagnosticsMode(const std::string& given);
// -N, else QEL_PUMP_HOST_NODE, else "RECORDPUMP." and the product's default node.
std::string ChooseNodeName(const ServerOptions& options);
// "" for a node name the server can run under; else "Invalid node name", the name (its
// start when long) and the rule it breaks: it names the tree file and its folder, and
// the communications server takes at most 63 characters of it.
std::string NodeNameProblem(const std::string& name);
// Sets what the lower layers read: quick start, the default data source and its
// forcing, the tree-request limit.
void ApplyServerOptions(const ServerOptions& options);

// The streams the redirections opened, kept for the process's life; the last one
// for each stream counts. A file that does not open leaves the stream without output.
struct Redirected
{
    std::unique_ptr<std::ostream> output;
    std::unique_ptr<std::ostream> error;
    bool any = false;
};
Redirected OpenRedirections(const std::vector<ServerOptions::Redirection>& redirections);
