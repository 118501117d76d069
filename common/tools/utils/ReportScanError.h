// The one error routine of the system's text scanners: a line on standard error with
// the scanner's line number, the printf-formatted message and a newline.
#pragma once

#include <cstdarg>
#include <cstdint>

// Writes "<line>: " (only when lineNumber is not 0), the message formatted with the
// further arguments, and a newline. The format must be a constant: outside text goes
// in as a "%s" argument.
void ReportScanError(uint32_t lineNumber, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportScanErrorV(uint32_t lineNumber, const char* format, std::va_list args) __attribute__((format(printf, 2, 0)));
