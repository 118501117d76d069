/*
 * Formats a caught exception's text, file and line into one system log message sent under the
 * client's node name.
 */
#include "ClientLog.h"

#include "ClientSettings.h"
#include "tools/utils/SystemLog.h"

void ReportCaught(const char* text, const char* file, int line)
{
    try {
        WriteSystemLog(255, ClientNodeName(), 100, SLMessage("Caught: '%s' file %s line %i", text, file, line),
                       QOString("Unknown"), QOString());
    } catch (...) {
        // Reporting must not end the caller's loop.
    }
}
