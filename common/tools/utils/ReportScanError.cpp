/*
 * Formats a scanner message into one string and writes it to standard error, flushing at once. The
 * variadic form only wraps its arguments for the va_list form.
 */
#include "tools/utils/ReportScanError.h"

#include <cstdio>
#include <string>

void ReportScanErrorV(uint32_t lineNumber, const char* format, std::va_list args)
{
    // The line is built whole and written at once, so concurrent reports do not interleave.
    std::string line;
    if (lineNumber != 0) {
        line = std::to_string(lineNumber);
        line += ": ";
    }
    // Measuring consumes a va_list, so it runs on a copy and args stays fresh for the real
    // formatting.
    std::va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty message or a formatting error adds nothing; the newline is still written.
    if (length > 0) {
        const size_t start = line.size();
        // The extra character is room for vsnprintf's terminator, cut off again below.
        line.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, args);
        line.resize(start + static_cast<size_t>(length));
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ReportScanError(uint32_t lineNumber, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    ReportScanErrorV(lineNumber, format, args);
    va_end(args);
}
