// The numbers of the system log, each named where it is defined: the priorities
// callers write with, the bands that name a priority in the echo's label, and the
// event codes. One row gives both the constant (LogPriority::Warning,
// LogPriorityBand::Error, LogEventCode::Common) and, for a band, the label it
// prints ("ERROR:    "), so the two cannot differ. Constants only.
#pragma once

#include <cstdint>

// BAND(lowest, name, label): the priorities from lowest up to the next band's lowest;
// below the first band's lowest is still that band, above the last is the last.
// Labels are always 10 characters.
// clang-format off
#define QEL_LOG_PRIORITY_BANDS(BAND) \
    BAND(0, Diag, "DIAG:     ") \
    BAND(6, Info, "INFO:     ") \
    BAND(26, Warning, "WARNING:  ") \
    BAND(128, Error, "ERROR:    ") \
    BAND(255, Critical, "CRITICAL: ")
// clang-format on

// PRIORITY(number, name, band): a priority in use, and the band it falls in.
// clang-format off
#define QEL_LOG_PRIORITY_ROWS(PRIORITY) \
    PRIORITY(5, Diagnostic, Diag) \
    PRIORITY(10, Information, Info) \
    PRIORITY(20, Notice, Info) \
    PRIORITY(63, Warning, Warning) \
    PRIORITY(64, SlowWork, Warning) \
    PRIORITY(127, RecordsMissed, Warning) \
    PRIORITY(191, Error, Error) \
    PRIORITY(255, Critical, Critical)
// clang-format on

// EVENT(code, name): an event code in use; Common is the code of anything without
// one of its own.
// clang-format off
#define QEL_LOG_EVENT_ROWS(EVENT) \
    EVENT(100, Common) \
    EVENT(101, Configuration) \
    EVENT(102, Timing) \
    EVENT(300, Device) \
    EVENT(301, ObjectTree) \
    EVENT(305, Security) \
    EVENT(500, Storage)
// clang-format on

namespace LogPriorityBand
{
#define QEL_LOG_BAND_CONSTANT(lowest, name, label) constexpr int name = lowest;
QEL_LOG_PRIORITY_BANDS(QEL_LOG_BAND_CONSTANT)
#undef QEL_LOG_BAND_CONSTANT

// The band a priority falls in, as the band's lowest priority.
constexpr int Of(int priority)
{
#define QEL_LOG_BAND_LOWEST(lowest, name, label) lowest,
    constexpr int lowests[] = {QEL_LOG_PRIORITY_BANDS(QEL_LOG_BAND_LOWEST)};
#undef QEL_LOG_BAND_LOWEST
    int band = lowests[0];
    for (const int lowest : lowests) {
        if (priority >= lowest) {
            band = lowest;
        }
    }
    return band;
}
} // namespace LogPriorityBand

namespace LogPriority
{
#define QEL_LOG_PRIORITY_CONSTANT(number, name, band) constexpr int name = number;
QEL_LOG_PRIORITY_ROWS(QEL_LOG_PRIORITY_CONSTANT)
#undef QEL_LOG_PRIORITY_CONSTANT
} // namespace LogPriority

namespace LogEventCode
{
#define QEL_LOG_EVENT_CONSTANT(code, name) constexpr int32_t name = code;
QEL_LOG_EVENT_ROWS(QEL_LOG_EVENT_CONSTANT)
#undef QEL_LOG_EVENT_CONSTANT
} // namespace LogEventCode

// Each priority's row names its band; the numbers must agree.
#define QEL_LOG_PRIORITY_IN_BAND(number, name, band)                                                                   \
    static_assert(LogPriorityBand::Of(number) == LogPriorityBand::band, "priority " #name " lies outside its band");
QEL_LOG_PRIORITY_ROWS(QEL_LOG_PRIORITY_IN_BAND)
#undef QEL_LOG_PRIORITY_IN_BAND

#define QEL_LOG_BAND_WIDTH(lowest, name, label)                                                                        \
    static_assert(sizeof(label) == 11, "the label of band " #name " is not 10 characters");
QEL_LOG_PRIORITY_BANDS(QEL_LOG_BAND_WIDTH)
#undef QEL_LOG_BAND_WIDTH
