/*
 * Takes a formatted message through cleaning, local copies and a COM call to the log server, and
 * reports failure as a return code. The computer name is filled in before the write lock is taken;
 * under the lock the error copy comes first, then the echo, then the server. A failure may lead to
 * a Windows event and the failure hook, and a critical priority can start the notification command
 * whatever the result. The stream and hook pointers are plain globals, so they must be set before
 * threads write.
 */
#include "tools/utils/SystemLog.h"
#include "tools/utils/SystemLogErrorStream.h"

#include <suite.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "tools/utils/Environment.h"
#include "tools/utils/MSecTime.h"
#include "tools/utils/QOStringRegex.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/VersionInfo.h"

CriticalSectionDR SystemLogLock;
QOString DefaultComputerName;
std::ostream* SystemLogEchoStream = nullptr;
std::ostream* SystemLogErrorStream = nullptr;
SystemLogFailureHandler SystemLogFailureHook = nullptr;
std::atomic<bool> SystemLogReached{false};
std::atomic<bool> FirstSystemLogWrite{true};
std::atomic<bool> SystemLogFailuresToStandardError{false};

namespace
{

constexpr size_t kFormatLimit = 1998;
constexpr WORD kErrorEvent = 1;
constexpr WORD kWarningEvent = 2;

// DefaultComputerName is filled outside SystemLogLock, possibly by two first
// writers at once; this lock keeps the text itself whole.
CriticalSectionDR& ComputerNameLock()
{
    static CriticalSectionDR* const lock = new CriticalSectionDR();
    return *lock;
}

// Guarded by SystemLogLock: a failure inside the hook must not call the hook again.
bool g_inFailureHook = false;
// Guarded by SystemLogLock: the last write to the server failed, and standard error
// has said so.
bool g_serverFailing = false;

// Once a failure and once the first write after it, on standard error: the console, or
// the journal of a service, which does not share the system log's disk.
void NoteServerWrite(bool failed, const QOString& errorText)
{
    // Only a change of state gets past this test: ten failures in a row print one line, and the
    // next success prints one more. With the flag off the state is not updated either.
    if (failed == g_serverFailing || !SystemLogFailuresToStandardError.load()) {
        return;
    }
    g_serverFailing = failed;
    if (failed) {
        // The system log's own component names its database.
        const char* said = errorText.BeginsWith("The system log") ? "" : "The system log cannot be written: ";
        std::fprintf(stderr, "%s%s\n", said, errorText.Data());
    } else {
        std::fputs("The system log is written again.\n", stderr);
    }
    std::fflush(stderr);
}

const std::regex& ControlCharacters()
{
    // In this C++ literal \b is the backspace character itself, not the regex word boundary.
    static const std::regex pattern("[\n\t\b\r]");
    return pattern;
}

_bstr_t Bstr(const QOString& text)
{
    return _bstr_t(text.View());
}

// Any failing step throws _com_error, so a returned pointer is not null. Each write makes a new
// object, so no pointer to a stopped server is carried over to the next write.
IJournal2Ptr CreateJournal()
{
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(kJournal2ProgId, &clsid);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    IUnknownPtr unknown;
    hr = unknown.CreateInstance(clsid, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    hr = OleRun(unknown);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    IJournal2Ptr journal;
    hr = journal.QueryFrom(unknown);
    if (!journal) {
        // The query can report success and still leave no pointer; E_NOINTERFACE then keeps the
        // exception from carrying a success code.
        throw _com_error(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    return journal;
}

void WriteLogLine(std::ostream& stream, int priority, const QOString& source, const QOString& target,
                  const MSecTime& time, const QOString& text)
{
    // The line is built in full first, so a failure while formatting leaves no half line in the
    // stream.
    QOString line("[");
    line += PriorityLabel(priority);
    line += " ";
    line += source;
    line += " ";
    line += target;
    line += " ";
    line += time.FormatDate();
    line += " ";
    line += time.FormatTime(3);
    line += " ";
    line += text;
    line += "]\n";
    {
        const std::ostream::sentry sentry(stream);
        if (sentry) {
            stream.write(line.Data(), static_cast<std::streamsize>(line.Length()));
        }
    }
    stream.flush();
}

// Steps of a write under SystemLogLock that may fail: the echo and the server call.
HRESULT EchoAndSend(int priority, const QOString& source, int32_t eventCode, uint16_t routing, const QOString& text,
                    const QOString& computer, const QOString& target, QOString& errorText)
{
    // The echo comes first, so an unreachable server does not cost the local line. Exceptions end
    // here as a code and a text, because WriteLocked still has the event log, the hook and the
    // notification to see to.
    try {
        if (routing == SLMessage::LocalEchoOnly || routing == SLMessage::EchoAndSystemLog) {
            const MSecTime now;
            WriteLocalLogLine(priority, source, target, now, text);
        }
        if (routing == SLMessage::EchoAndSystemLog || routing == SLMessage::SystemLogOnly) {
            IJournal2Ptr journal = CreateJournal();
            // This takes ComputerNameLock while SystemLogLock is held. Code that holds
            // ComputerNameLock must therefore not start a write, or two threads could deadlock.
            const QOString sentComputer = computer.IsEmpty() ? CurrentDefaultComputerName() : computer;
            journal->Write(priority, Bstr(source), eventCode, Bstr(text), Bstr(sentComputer), Bstr(target));
            journal.Release();
            SystemLogReached.store(true);
        }
        return S_OK;
    } catch (const _com_error& e) {
        errorText = ComErrorText(e);
        return e.Error();
    } catch (...) {
        errorText = "Failed to write to the system log";
        return E_FAIL;
    }
}

HRESULT WriteLocked(int priority, const QOString& source, int32_t eventCode, uint16_t routing, const QOString& text,
                    const QOString& computer, const QOString& target)
{
    CriticalSectionDR::Acquire guard(SystemLogLock);
    // Independent of the routing and done before the server call, so the line is out even if that
    // call blocks.
    if (priority >= LogPriorityBand::Error && SystemLogErrorStream != nullptr) {
        WriteLogLine(*SystemLogErrorStream, priority, source, target, MSecTime(), text);
    }
    QOString errorText;
    const HRESULT result = EchoAndSend(priority, source, eventCode, routing, text, computer, target, errorText);
    // A local-only write says nothing about the server, so it must not touch the failing state.
    if (routing == SLMessage::EchoAndSystemLog || routing == SLMessage::SystemLogOnly) {
        NoteServerWrite(FAILED(result), errorText);
    }
    if (FAILED(result)) {
        // A server that was never reachable gets one Windows event, for the first
        // write; one that worked once gets an event for every failure.
        if (FirstSystemLogWrite.load() || SystemLogReached.load()) {
            ReportCriticalEvent(priority < LogPriorityBand::Error ? kWarningEvent : kErrorEvent, priority, source,
                                errorText);
        }
        if (SystemLogFailureHook != nullptr && !g_inFailureHook) {
            // The destructor clears the flag even when the hook throws; otherwise one throw would
            // switch the hook off for good.
            struct HookScope
            {
                HookScope() { g_inFailureHook = true; }
                ~HookScope() { g_inFailureHook = false; }
            } scope;
            SystemLogFailureHook(source, errorText);
        }
    }
    // The priority alone decides: 255 gets here after a successful write too, 254 does not. The
    // lock is still held, so waiting for the command would stall every other writer.
    if (priority >= LogPriorityBand::Critical) {
        const QOString command = GetEnvString("QEL_SYSLOG_NOTIFY");
        if (!command.IsEmpty()) {
            SpawnNotifyCommand(command);
        }
    }
    return result;
}

} // namespace

QOString FormatText(const char* format, va_list args)
{
    try {
        char buffer[kFormatLimit + 1] = {};
        // A negative result is an encoding error. Output that is too long returns the length it
        // would have had, so it passes this test and is cut.
        if (format == nullptr || std::vsnprintf(buffer, sizeof buffer, format, args) < 0) {
            return QOString();
        }
        return QOString(buffer, std::strlen(buffer));
    } catch (...) {
        // A text that cannot be formatted goes out empty rather than not at all.
        return QOString();
    }
}

SLMessage::SLMessage(const char* format, ...) : m_routing(EchoAndSystemLog)
{
    va_list args;
    va_start(args, format);
    m_text = FormatText(format, args);
    va_end(args);
}

SLMessage::SLMessage(uint16_t routing, const char* format, ...) : m_routing(routing)
{
    va_list args;
    va_start(args, format);
    m_text = FormatText(format, args);
    va_end(args);
}

SLMessage::~SLMessage() = default;

const char* PriorityLabel(int priority)
{
    // The first row sets a label unconditionally, and each later row replaces it when the priority
    // reaches its lowest. 64 passes DIAG and INFO and ends as WARNING; -3 stays DIAG. This relies
    // on the rows being in ascending order.
    const char* label = nullptr;
#define QEL_LOG_BAND_LABEL(lowest, name, text)                                                                         \
    if (label == nullptr || priority >= (lowest)) {                                                                    \
        label = text;                                                                                                  \
    }
    QEL_LOG_PRIORITY_BANDS(QEL_LOG_BAND_LABEL)
#undef QEL_LOG_BAND_LABEL
    return label;
}

HRESULT WriteSystemLog(int priority, const QOString& source, int32_t eventCode, const SLMessage& message,
                       const QOString& computer, const QOString& target)
{
    HRESULT result = E_FAIL;
    try {
        // Two first writers may both fill the name, which only repeats the work. A name that comes
        // out empty is looked up again by the next write.
        if (CurrentDefaultComputerName().IsEmpty()) {
            InitDefaultComputerName();
        }
        // A copy is cleaned, since the message is const. Each control character becomes one space,
        // so a carriage return and line feed leave two, and the entry stays on one line.
        QOString text = message.Text();
        ReplaceAllMatches(text, ControlCharacters(), " ");
        result = WriteLocked(priority, source, eventCode, message.Routing(), text, computer, target);
    } catch (...) {
        result = E_FAIL;
    }
    // Cleared after a failure too, so a server that has not answered yet gets its Windows event
    // for the first write and not for later ones.
    FirstSystemLogWrite.store(false);
    return result;
}

void WriteLocalLogLine(int priority, const QOString& source, const QOString& target, const MSecTime& time,
                       const QOString& text)
{
    if (std::ostream* stream = SystemLogEchoStream) {
        WriteLogLine(*stream, priority, source, target, time, text);
    }
}

void InitDefaultComputerName()
{
    QOString name;
    try {
        const VersionInfo info;
        name = info.Product();
        // Only the first dot goes: "4.2.1" becomes "42.1", while a lone "." stays.
        if (name.Length() > 1) {
            const uint32_t dot = name.Index(".");
            if (dot != QOString::NPOS) {
                name.Replace(dot, 1, QOString());
            }
        }
    } catch (...) {
        name = "Unknown";
    }
    CriticalSectionDR::Acquire guard(ComputerNameLock());
    DefaultComputerName = name;
}

QOString CurrentDefaultComputerName()
{
    CriticalSectionDR::Acquire guard(ComputerNameLock());
    return DefaultComputerName;
}

void SpawnNotifyCommand(const QOString& commandLine)
{
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessA takes a writable command line, so it gets a buffer of its own.
    std::string command(commandLine.View());
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        // Closing the handles does not stop the program; keeping them would leak two handles for
        // each notification.
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        return;
    }
    const Win32::Exception reason;
    WriteEventLogMessage(kErrorEvent, "Unable to spawn '" + commandLine + "'. Reason: " + reason.Text());
}

void ReportCriticalEvent(WORD eventType, int priority, const QOString& source, const QOString& errorText)
{
    QOString text;
    if (priority >= LogPriorityBand::Critical) {
        text = "CRITICAL ERROR: ";
    }
    text += source;
    text += ": ";
    text += errorText;
    WriteEventLogMessage(eventType, text);
}

bool WriteEventLogMessage(WORD eventType, const QOString& text)
{
    try {
        // The source is registered for this one event and given up on leaving the block. A throw
        // from either step becomes false, so failure paths can call this without a handler.
        QOEventLogWriter writer{QOString()};
        writer.Report(eventType, std::vector<QOString>{text});
        return true;
    } catch (...) {
        // The last fallback: there is nowhere left to report to.
        return false;
    }
}

QOEventLogWriter::QOEventLogWriter(const QOString& server) : m_handle(nullptr)
{
    const QOString source = CurrentDefaultComputerName();
    m_handle = RegisterEventSourceA(server.IsEmpty() ? nullptr : server.Data(), source.Data());
    if (m_handle == nullptr) {
        const DWORD error = GetLastError();
        if (error != 0) {
            SetLastError(0);
            throw W32Xmsg(error);
        }
    }
}

QOEventLogWriter::~QOEventLogWriter()
{
    if (!DeregisterEventSource(m_handle)) {
        std::fputs("QOEventLogWriter::~QOEventLogWriter -- Error Deregistering event source.\n", stderr);
    }
}

void QOEventLogWriter::Report(WORD eventType, const std::vector<QOString>& strings)
{
    // Holds pointers into the caller's strings, so it must not outlive this call.
    std::vector<LPCSTR> texts;
    texts.reserve(strings.size());
    for (const QOString& s : strings) {
        texts.push_back(s.Data());
    }
    if (!ReportEventA(m_handle, eventType, 0, 1000, nullptr, static_cast<WORD>(texts.size()), 0, texts.data(),
                      nullptr)) {
        const DWORD error = GetLastError();
        if (error != 0) {
            SetLastError(0);
            throw W32Xmsg(error);
        }
    }
}
