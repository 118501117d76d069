// What a debug console may steer: the hosts it may send debug output to and the debug
// files it may name.
#pragma once

#include "tools/utils/QOString.h"

namespace QODL
{

// Hosts a console may send debug output to: this computer (".", "localhost", its own
// name in any case, 127.x.x.x) and those of the installation setting DebugLogHosts.
bool IsAllowedDebugHost(const QOString& host);
// A console's debug file name: a valid name with no ".." component naming a file
// directly in the debug directory (a bare name is taken there); an existing entry
// must be a plain file, not a symlink. The full path, or empty when refused.
QOString ConsoleDebugFilePath(const QOString& name, const QOString& debugDirectory);

} // namespace QODL
