/*
 * Defines the shared diagnostic port base and formats integers as text.
 */
#include "network/NOMRecords.h"

#include <sstream>

std::atomic<int32_t> DiagnosticPortBase{6000};

QOString NumberText(int32_t value)
{
    std::ostringstream stream;
    stream << value;
    return StreamToString(stream);
}
