// Event sources and reports, delivered to syslog(3) or to an installed sink.
#include "KernelObject.h"

#include <syslog.h>

#include <string>

#include "win32/eventlogsink.h"

using namespace Win32Platform;

namespace
{

class EventSourceObject : public KernelObject
{
public:
    explicit EventSourceObject(std::string name) : KernelObject(ObjectKind::Other), source(std::move(name)) {}
    // Not waitable: a wait on it never ends by itself, as for any unsignalled object.
    bool IsSignalledFor(const ThreadRecord*) const override { return false; }
    bool Take(ThreadRecord*) override { return false; }

    const std::string source;
};

// The lock covers the sink as well as the openlog, syslog and closelog sequence, so a sink is not
// replaced while it runs.
struct Delivery
{
    // openlog's ident is process-wide: one event at a time.
    std::mutex lock;
    // Empty means that reports go to syslog.
    EventLogSink sink;
};

Delivery& TheDelivery()
{
    // Allocated once and not destroyed, so a report made during static destruction at exit still
    // finds a usable lock and sink.
    static Delivery* delivery = new Delivery;
    return *delivery;
}

int LevelOf(WORD type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    // Information, success and unknown types are all logged as LOG_INFO.
    default:
        return LOG_INFO;
    }
}

// The source of a handle, or false for a handle that is not an event source.
bool SourceOf(HANDLE handle, std::string& source)
{
    std::lock_guard<std::mutex> lk(TheCore().lock);
    auto* object = dynamic_cast<EventSourceObject*>(LookupLocked(handle, nullptr));
    if (object == nullptr) {
        return false;
    }
    // Copied under the lock, so the caller needs no reference to the object and the handle may be
    // closed right afterwards.
    source = object->source;
    return true;
}

} // namespace

namespace Win32Platform
{

EventLogSink SetEventLogSink(EventLogSink sink)
{
    Delivery& delivery = TheDelivery();
    std::lock_guard<std::mutex> guard(delivery.lock);
    EventLogSink previous = std::move(delivery.sink);
    delivery.sink = std::move(sink);
    return previous;
}

} // namespace Win32Platform

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    // Only the local machine is served, named by null or an empty string.
    if (lpUNCServerName != nullptr && *lpUNCServerName != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (lpSourceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* object = new EventSourceObject(lpSourceName);
    HANDLE handle;
    {
        std::lock_guard<std::mutex> lk(TheCore().lock);
        handle = AddHandleLocked(object);
    }
    if (handle == nullptr) {
        // The table took no reference, so the one from construction is given back here.
        object->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData)
{
    (void)lpUserSid;
    (void)dwDataSize;
    (void)lpRawData;
    EventLogEvent event;
    if (!SourceOf(hEventLog, event.source)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // No strings with a null array is valid and gives an empty text.
    if (wNumStrings > 0 && lpStrings == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Joins the strings with single spaces: "disk" and "full" become "disk full". A null entry
    // fails the whole report before anything is delivered.
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (lpStrings[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (i > 0) {
            event.text += ' ';
        }
        event.text += lpStrings[i];
    }
    event.type = wType;
    event.category = wCategory;
    event.eventId = dwEventID;
    event.level = LevelOf(wType);

    Delivery& delivery = TheDelivery();
    std::lock_guard<std::mutex> guard(delivery.lock);
    if (delivery.sink) {
        // Runs with the lock held, so a sink must not call ReportEventA or SetEventLogSink: the
        // mutex is not recursive.
        delivery.sink(event);
        return TRUE;
    }
    // openlog may keep the pointer instead of copying the name, so event has to outlive the syslog
    // call.
    openlog(event.source.c_str(), LOG_PID, LOG_USER);
    // The text is an argument, never the format.
    syslog(event.level, "%s", event.text.c_str());
    closelog();
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE hEventLog)
{
    KernelObject* object = nullptr;
    {
        std::lock_guard<std::mutex> lk(TheCore().lock);
        // The kind is checked and the handle removed under one lock, so a handle of another kind
        // stays in the table and of two racing calls one gets the object.
        if (dynamic_cast<EventSourceObject*>(LookupLocked(hEventLog, nullptr)) != nullptr) {
            object = RemoveHandleLocked(hEventLog);
        }
    }
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Release();
    return TRUE;
}
