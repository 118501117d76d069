// The client's report of an exception caught where its work goes on.
#pragma once

#include <utility>

#include "tools/utils/QOXmsg.h"

// "Caught: '<text>' file <file> line <line>" at priority 255, event code 100, from the
// own node; never throws.
void ReportCaught(const char* text, const char* file, int line);

// Runs work; a QOXmsg is reported at xmsgLine, anything else as "unknown exception"
// at otherLine. True when work ended normally.
template <class Work>
bool RunReportingCaught(const char* file, int xmsgLine, int otherLine, Work&& work) noexcept
{
    try {
        std::forward<Work>(work)();
        return true;
    } catch (const QOXmsg& failure) {
        ReportCaught(failure.Text().Data(), file, xmsgLine);
    } catch (...) {
        ReportCaught("unknown exception", file, otherLine);
    }
    return false;
}
