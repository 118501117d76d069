// The client's diagnostics group "client" and its time-stamped text stream, with the
// hook through which the diagnostics register their options.
#pragma once

#include <string_view>

#include "qodl/DiagStream.h"
#include "tools/utils/QOString.h"

class QODiagnosticExt;

// Creates the group once. A non-empty mode sets its "diag" option and switches the
// default watch bits on; then the options hook runs.
void RegisterClientDiagnostics(const QOString& mode);
// Raises "Client Subsystem diagnostics not initialized" before the group exists.
QODiagnosticExt& GetClientSubsystemDiagnostics();
void SetClientDiagnosticOptionsHook(void (*hook)(QODiagnosticExt& group));

// A text for the client's group, sent when the stream goes: a line end, the time
// and a blank come first. Dropped while the group does not exist.
class RHCSTimeStampedDiagStream : public DiagStream
{
public:
    RHCSTimeStampedDiagStream();
};

// A line on standard output: a line end, the date and time, a blank, the text and
// the node name.
void WriteClientOutputLine(const char* text, const QOString& node);

// Standard output's lines begin with their line end, so one written in pieces can take
// another thread's line into its middle: written here in one piece, then flushed.
void WriteOutput(std::string_view text);
