/*
 * Carries text out of the plug-in by two routes. Stream text gathers in a fixed buffer under a
 * lock and goes to a COM console when the buffer is full or the stream is flushed; trace lines go
 * straight to the debugger output if their channel is enabled. Stream writers are not told of
 * console failures, whereas a failure to set up the console throws.
 */
#include "meterbridge/maps/PluginOutput.h"

#include <string>

#include <suite.h>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

// COM must already be initialised on the calling thread, or CoCreateInstance fails.
COMStreamBuf::COMStreamBuf(const QOString& progId)
{
    InitializeCriticalSection(&lock_);
    try {
        if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                                    reinterpret_cast<void**>(&table_))) ||
            table_ == nullptr) {
            table_ = nullptr;
            throw QOXmsg("Could not create reference to GIT");
        }
        CLSID clsid{};
        _bstr_t name(progId.Data());
        if (FAILED(CLSIDFromProgID(name.GetBSTR(), &clsid))) {
            throw QOXmsg("Could not find display console CLSID");
        }
        IWirekeepWriteLogMsg* console = nullptr;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IWirekeepWriteLogMsg::kIID,
                                    reinterpret_cast<void**>(&console))) ||
            console == nullptr) {
            throw QOXmsg("Could not establish display console connection");
        }
        const HRESULT hr = table_->RegisterInterfaceInGlobal(console, IWirekeepWriteLogMsg::kIID, &cookie_);
        // The table holds its own reference after registering, so this one is given up whether or
        // not that worked.
        console->Release();
        if (FAILED(hr)) {
            cookie_ = 0;
            throw QOXmsg("Could not register display console with GIT");
        }
    } catch (const _com_error& e) {
        ReleaseAll();
        throw QOXmsg(QOString(e.ErrorMessage()));
    } catch (...) {
        ReleaseAll();
        throw;
    }
}

COMStreamBuf::~COMStreamBuf()
{
    ReleaseAll();
}

// Runs once per object, as it also deletes the lock: from the constructor's handlers or from the
// destructor, since an object whose constructor threw is not destroyed. The cookie is revoked
// first because that needs the table.
void COMStreamBuf::ReleaseAll() noexcept
{
    if (table_ != nullptr) {
        if (cookie_ != 0) {
            table_->RevokeInterfaceFromGlobal(cookie_);
            cookie_ = 0;
        }
        table_->Release();
        table_ = nullptr;
    }
    DeleteCriticalSection(&lock_);
}

// No put area is set, so each character written arrives here. Of 1025 characters, the first 1024
// fill the buffer; the last one sends them off and becomes the first of the next chunk.
COMStreamBuf::int_type COMStreamBuf::overflow(int_type c)
{
    try {
        std::string full;
        EnterCriticalSection(&lock_);
        if (count_ == kBufferSize) {
            full.assign(buffer_, kBufferSize);
            count_ = 0;
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            buffer_[count_++] = traits_type::to_char_type(c);
        }
        // Sending comes after the lock is released, so a slow console does not hold up other
        // writers.
        LeaveCriticalSection(&lock_);
        if (!full.empty()) {
            Send(full);
        }
    } catch (...) {
        // Text the console cannot take is lost; the writer never sees the failure.
    }
    // Zero differs from eof, so the stream counts this as success and stays usable.
    return 0;
}

int COMStreamBuf::sync()
{
    try {
        std::string text;
        EnterCriticalSection(&lock_);
        if (count_ > 0) {
            text.assign(buffer_, count_);
            count_ = 0;
        }
        LeaveCriticalSection(&lock_);
        if (!text.empty()) {
            Send(text);
        }
    } catch (...) {
        // As in overflow: the text is lost, the writer goes on.
    }
    return 0;
}

void COMStreamBuf::Send(const std::string& text)
{
    BSTR bstr = SysAllocStringLen(text.data(), UINT(text.size()));
    if (bstr == nullptr) {
        return;
    }
    // Fetched from the table for each send, which gives the calling thread a pointer it may use;
    // it must be released each time.
    IWirekeepWriteLogMsg* console = nullptr;
    if (SUCCEEDED(
            table_->GetInterfaceFromGlobal(cookie_, IWirekeepWriteLogMsg::kIID, reinterpret_cast<void**>(&console))) &&
        console != nullptr) {
        console->WriteLogMsg(bstr);
        console->Release();
    }
    SysFreeString(bstr);
}

COMStream::COMStream(const QOString& progId) : std::ostream(nullptr), buffer_(new COMStreamBuf(progId))
{
    // The base started without a buffer, which sets badbit; this call attaches the buffer and
    // clears that state.
    rdbuf(buffer_);
}

COMStream::~COMStream()
{
    // Detached before deletion so the base is not left with a dangling buffer. Nothing is flushed
    // here.
    rdbuf(nullptr);
    delete buffer_;
}

void SystemLogWriteFailed(const QOString& source, const QOString& reason)
{
    // Local output only, so the handler cannot reach the system log and call itself.
    const SLMessage message(SLMessage::LocalEchoOnly, "Unable to write to the System Log. Reason: %s", reason.Data());
    WriteSystemLog(LogPriority::Error, source, LogEventCode::Common, message, "Unknown", QOString());
}

namespace Diagnostic
{

Trace::Trace(const QOString& name, const QOString& separator) : name(name), separator(separator)
{
}

Trace::~Trace() = default;

// With the separator ":", channel TXMOD and text "x" give "TXMOD:x" and a line end; an empty
// channel drops the separator too.
void Trace::Print(const QOString& channel, const QOString& text)
{
    if (!enabled) {
        return;
    }
    QOString line = channel.IsEmpty() ? text : channel + separator + text;
    line += "\n";
    Output(line);
}

void Trace::Output(const QOString& line)
{
    OutputDebugStringA(line.Data());
}

// Built on the first call and shared from then on, as are the channels below. It prints nothing
// until enabled is set.
Trace& TXMOD()
{
    static Trace channel("TXMOD", ":");
    return channel;
}

Trace& Alder()
{
    static Trace channel("Alder");
    return channel;
}

Trace& Birch()
{
    static Trace channel("Birch");
    return channel;
}

Trace& DefaultTrace()
{
    static Trace channel("");
    return channel;
}

} // namespace Diagnostic
