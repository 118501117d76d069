/*
 * Holds the out-of-line virtual destructors of the statistics visitor classes.
 */
#include "DiagnosticStatistics.h"

namespace DiagnosticStatistics
{

Visitor::~Visitor() = default;
LogPerformance::~LogPerformance() = default;

} // namespace DiagnosticStatistics
