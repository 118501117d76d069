// Where reported events go instead of syslog: tests capture them here. Apart from
// eventlog.h so that windows.h does not bring <functional> to every file.
#pragma once

#include <functional>
#include <string>

#include "win32/types.h"

namespace Win32Platform
{

// One reported event, as it goes to syslog.
struct EventLogEvent
{
    std::string source; // the ident
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    int level = 0; // the syslog level of the type
    std::string text; // the message
};

using EventLogSink = std::function<void(const EventLogEvent&)>;

// Replaces syslog as the destination of events (an empty sink: syslog again) and
// returns the sink it replaces. Tests capture events through it.
EventLogSink SetEventLogSink(EventLogSink sink);

} // namespace Win32Platform
