// The one writer of the suite's central system log: every deliverable reports its
// notable events through WriteSystemLog. The text is cleaned, optionally echoed to
// a local stream, and sent to the system-log server; when that fails the Windows
// event log gets a copy. Critical events may also start the operator's
// notification program (QEL_SYSLOG_NOTIFY).
#pragma once

#include <com.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <vector>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SystemLogNumbers.h"

class MSecTime;

// printf-style formatting bounded at 1998 characters (longer output is cut). Outside
// text belongs in a "%s" argument, never in the format.
QOString FormatText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// One message for the system log.
class SLMessage
{
public:
    enum Routing : uint16_t
    {
        LocalEchoOnly = 0,
        EchoAndSystemLog = 1,
        SystemLogOnly = 2
    };

    // Routing: echo and system log.
    explicit SLMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    SLMessage(uint16_t routing, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual ~SLMessage();

    const QOString& Text() const { return m_text; }
    uint16_t Routing() const { return m_routing; }

private:
    QOString m_text;
    uint16_t m_routing;
};

// Writes one event; 0 on success, the COM error's code when the system-log server
// failed, E_FAIL on any other failure. Never throws. An empty computer sends
// DefaultComputerName.
HRESULT WriteSystemLog(int priority, const QOString& source, int32_t eventCode, const SLMessage& message,
                       const QOString& computer, const QOString& target);

// A handler of failed writes: (source, error text). It runs inside SystemLogLock
// and may write again; a write that fails inside the handler does not call it again.
using SystemLogFailureHandler = void (*)(const QOString& source, const QOString& errorText);

// Held for the whole of each write after the text is cleaned; re-entrant.
extern CriticalSectionDR SystemLogLock;
// The computer text of writes that give none, and the Windows event source; filled
// by the first write (InitDefaultComputerName). Read it through
// CurrentDefaultComputerName: a first write may be filling it.
extern QOString DefaultComputerName;
// Set once at start-up, before any write; null: none.
extern std::ostream* SystemLogEchoStream;
extern SystemLogFailureHandler SystemLogFailureHook;
// Set after the first successful call of the server, never cleared.
extern std::atomic<bool> SystemLogReached;
// True only during the process's first write.
extern std::atomic<bool> FirstSystemLogWrite;
// Set at start-up by a program whose operator watches its standard error (a server's
// console or journal): a failing server call is said there once, and once the first
// call after it that works. Off: a program's standard error stays its own.
extern std::atomic<bool> SystemLogFailuresToStandardError;

// The label of the priority's band (LogPriorityBand), always 10 characters.
const char* PriorityLabel(int priority);

// The echo line "[label source target date time text]" to SystemLogEchoStream, when set.
void WriteLocalLogLine(int priority, const QOString& source, const QOString& target, const MSecTime& time,
                       const QOString& text);

// DefaultComputerName from the product text, its first "." removed (when it has
// one and is longer than one character); "Unknown" when the component fails.
void InitDefaultComputerName();
QOString CurrentDefaultComputerName();

// Starts the notification program without waiting for it; a failure goes to the
// Windows event log.
void SpawnNotifyCommand(const QOString& commandLine);

// "CRITICAL ERROR: " (the critical band) + source + ": " + error text, to the
// Windows event log.
void ReportCriticalEvent(WORD eventType, int priority, const QOString& source, const QOString& errorText);
// One event with the text as its only string; false when it could not be written.
bool WriteEventLogMessage(WORD eventType, const QOString& text);

// A Windows event source, registered under DefaultComputerName for the object's life.
class QOEventLogWriter
{
public:
    // An empty server: this computer. Failure throws W32Xmsg.
    explicit QOEventLogWriter(const QOString& server);
    virtual ~QOEventLogWriter();
    QOEventLogWriter(const QOEventLogWriter&) = delete;
    QOEventLogWriter& operator=(const QOEventLogWriter&) = delete;

    // Failure throws W32Xmsg.
    void Report(WORD eventType, const std::vector<QOString>& strings);

private:
    HANDLE m_handle;
};
