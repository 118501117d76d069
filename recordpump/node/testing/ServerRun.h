// The server's start-up and stop as the test server programs run them: the directory,
// the client, the program manager and the object subsystem with its tree in a folder,
// then the object-subsystem, client and server threads; the stop in the window's order.
#pragma once

#include <string>

#include "recordpump/client/NodeManager.h"
#include "tools/utils/QOString.h"

namespace servertest
{

// The own node's manager once everything runs; on a failure the reason goes to the
// standard error after program's name and the process ends with code 1.
NodeManager::Reference StartServer(const char* program, const QOString& node, const char* treeFolder);

// Stops what StartServer started (saving a changed tree), prints "stopped" and ends
// the process with code 0: the router's threads run until the process ends.
[[noreturn]] void StopServer(NodeManager::Reference& own);

// The line on a line of its own: the modules' lines end without a line break.
void Print(const std::string& line);

} // namespace servertest
