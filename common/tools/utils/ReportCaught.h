// The one report of an exception caught where work goes on: the system-log entry
// "Caught: '<text>' file <file> line <line>", the text each kind of exception gives
// it, and a run of work that reports what the work throws. The file is the short
// label a place's entries have always shown ("subsys", "DataCoordinator"), or
// __FILE__; the line is __LINE__, or a named number where the log has always shown
// that number.
#pragma once

#include <cstdint>
#include <utility>

#include "tools/utils/QOString.h"
#include "tools/utils/SystemLogNumbers.h"

// The kinds of exception a place tells apart by their text; any other exception is of
// no known kind.
enum class CaughtKinds
{
    // A _com_error (its ComErrorText), a QOXmsg and its subclasses (its Text) and a
    // se_error (its Description, empty without one).
    All,
    // A _com_error and a QOXmsg; a se_error is of no known kind.
    NotStructured,
    // A QOXmsg alone.
    XmsgOnly
};

// The line an entry names for each kind of exception; a kind the place does not tell
// apart takes the other line.
struct CaughtLines
{
    // Every kind at one line.
    constexpr CaughtLines(int line) noexcept : CaughtLines(line, line, line, line) {}
    constexpr CaughtLines(int comError, int xmsg, int structured, int other) noexcept
        : comError(comError), xmsg(xmsg), structured(structured), other(other)
    {
    }

    int comError;
    int xmsg;
    int structured;
    int other;
};

// What a place's entries hold besides the text, file and line: the kinds it tells
// apart, the text of an exception of no known kind, the priority and the computer
// field (empty: the default computer name). The event code is LogEventCode::Common,
// the target empty.
struct CaughtStyle
{
    CaughtKinds kinds = CaughtKinds::All;
    const char* unknownText = "unknown exception";
    int priority = LogPriority::Critical;
    const char* computer = "Unknown";
};

// An exception being handled as an entry tells it.
struct CaughtException
{
    QOString text;
    int line;
};

// Only inside a catch block: the exception being handled, with the text and the line
// of its kind.
CaughtException CurrentCaught(const CaughtLines& lines, const CaughtStyle& style = {});
// Only inside a catch block: the text alone.
QOString CaughtText(const CaughtStyle& style = {});

// Writes "Caught: '<text>' file <file> line <line>" from source. Never throws: there
// is nothing left to report a failed report to.
void ReportCaught(const QOString& source, const char* text, const char* file, int line,
                  const CaughtStyle& style = {}) noexcept;

// Only inside a catch block: ReportCaught of the exception being handled.
void ReportCurrentCaught(const QOString& source, const char* file, const CaughtLines& lines,
                         const CaughtStyle& style = {}) noexcept;

// Runs work; whatever it throws is reported by ReportCurrentCaught from source(),
// which is asked only then. True when work ended normally.
template <class Work>
bool RunReportingCaught(QOString (*source)(), const char* file, const CaughtLines& lines, const CaughtStyle& style,
                        Work&& work) noexcept
{
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        QOString from;
        try {
            from = source();
        } catch (...) {
            // Only memory can fail here, and the entry would fail with it.
            return false;
        }
        ReportCurrentCaught(from, file, lines, style);
    }
    return false;
}

template <class Work>
bool RunReportingCaught(QOString (*source)(), const char* file, const CaughtLines& lines, Work&& work) noexcept
{
    return RunReportingCaught(source, file, lines, CaughtStyle{}, std::forward<Work>(work));
}
