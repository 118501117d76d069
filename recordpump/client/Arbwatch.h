// The tree watch as the remote node managers see it: its node name and the
// diagnostic option that traces their dealings with it.
#pragma once

#include <memory>

#include "tools/utils/QOString.h"

class BooleanDiagnosticOption;

// "ARBWATCH", or empty when QEL_NO_ARBWATCH holds a non-zero decimal number (any
// other text counts as 0).
QOString ArbwatchNodeName();

// Made once, switched off, as "watch_arbwatch" of the client diagnostics (on when they
// are active); the first call also sets the communicator programs' priority from 4
// to 3. Later calls change nothing.
void EnsureArbwatchOption();
// Null before EnsureArbwatchOption.
std::shared_ptr<BooleanDiagnosticOption> ArbwatchOption();
