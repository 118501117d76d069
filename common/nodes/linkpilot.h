// The "linkpilot" diagnostic group of the node proxies: its switches and the commands
// that write one node's cache or program groups.
#pragma once

#include "tools/utils/QOString.h"

class QODiagnosticExt;
struct DiagCommand;

// Made with its entries on the first call; kept for the process's life.
QODiagnosticExt* LinkPilotDiagnostics();
// Off while the group has no such switch.
bool LinkPilotSwitchOn(const char* key);
// The group's command hook: lines the group does not handle get an empty answer.
bool LinkPilotCommand(DiagCommand& command);
// The answer of the cache and program_groups commands for a node name.
QOString LinkPilotNodeReply(const QOString& nodeName);
