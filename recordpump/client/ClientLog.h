// The client's report of an exception caught where its work goes on: the foundation's
// report from the own node, telling a QOXmsg from any other exception.
#pragma once

#include <utility>

#include "ClientSettings.h"
#include "tools/utils/ReportCaught.h"

// A QOXmsg gives its text; anything else, a COM error included, "unknown exception".
inline constexpr CaughtStyle kClientCaught{.kinds = CaughtKinds::XmsgOnly};

// Runs work; a QOXmsg is reported at xmsgLine, anything else at otherLine. True when
// work ended normally.
template <class Work>
bool RunReportingCaught(const char* file, int xmsgLine, int otherLine, Work&& work) noexcept
{
    return RunReportingCaught(ClientNodeName, file, CaughtLines(otherLine, xmsgLine, otherLine, otherLine),
                              kClientCaught, std::forward<Work>(work));
}
