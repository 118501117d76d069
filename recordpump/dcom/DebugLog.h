// The server's debug file and its own diagnostics group "recordpump".
#pragma once

#include <ostream>

#include "tools/utils/QOString.h"

class QODiagnosticExt;

// <debug dir>/recordpump.<node>.dbg; starts the debug-log library on it and stops the
// library at process exit. Raises QOXmsg for a node that is not a software node.
void OpenDebugLog(const QOString& node, const QOString& diagnosticsMode);
// The debug node's diagnostic port as decimal text; raises QOXmsg "Node <node> is not a
// SoftwareNode".
QOString CheckSoftwareNode();
QOString DebugNodeName();
void SetDebugNodeName(const QOString& node);
QOString DebugFileName(const QOString& node);

// The group with its information options memory, node, processID and version; made
// once per process.
QODiagnosticExt& CreateServerDiagnostics(const QOString& diagnosticsMode);
// None before CreateServerDiagnostics.
QODiagnosticExt* ServerDiagnostics();

// The information options' texts.
void WriteNodeInformation(std::ostream& out);
void WriteProcessInformation(std::ostream& out, unsigned long processId);
// The product's banner, "" when the product information cannot be had.
std::string BannerText();
